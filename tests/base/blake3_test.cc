#include "base/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/hex.h"

namespace mirvel::blake3 {
namespace {

// The input of the published test vectors: byte i is i mod 251.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v)
    b = static_cast<uint8_t>(rng());
  return v;
}

std::string hex_of(const Digest& d) {
  return hex::encode(d);
}

// Feeds `data` in pieces whose sizes `next_piece` chooses, and returns the digest.
Digest hash_in_pieces(std::span<const uint8_t> data, const std::function<size_t()>& next_piece) {
  Hasher h;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t n = std::min(next_piece(), data.size() - pos);
    h.update(data.subspan(pos, n));
    pos += n;
  }
  return h.finalize();
}

struct Split {
  const char* name;
  std::function<std::function<size_t()>()> make;
};

// Splits that put update boundaries on, just before and just after block and chunk edges, plus
// random ones with a fixed seed.
std::vector<Split> splits() {
  auto fixed = [](size_t n) { return [n] { return std::function<size_t()>([n] { return n; }); }; };
  return {
      {"1", fixed(1)},
      {"63", fixed(63)},
      {"64", fixed(64)},
      {"65", fixed(65)},
      {"1023", fixed(1023)},
      {"1024", fixed(1024)},
      {"1025", fixed(1025)},
      {"8193", fixed(8193)},
      {"random small",
       [] {
         auto rng = std::make_shared<std::mt19937>(7);
         return std::function<size_t()>([rng] { return (*rng)() % 200; });
       }},
      {"random large",
       [] {
         auto rng = std::make_shared<std::mt19937>(11);
         return std::function<size_t()>([rng] { return (*rng)() % 20000; });
       }},
  };
}

struct Vector {
  size_t len;
  const char* digest;
};

// The published hash-mode test vectors; the digests are what b3sum prints for these inputs.
constexpr Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {2, "7b7015bb92cf0b318037702a6cdd81dee41224f734684c2c122cd6359cb1ee63"},
    {3, "e1be4d7a8ab5560aa4199eea339849ba8e293d55ca0a81006726d184519e647f"},
    {4, "f30f5ab28fe047904037f77b6da4fea1e27241c5d132638d8bedce9d40494f32"},
    {5, "b40b44dfd97e7a84a996a91af8b85188c66c126940ba7aad2e7ae6b385402aa2"},
    {6, "06c4e8ffb6872fad96f9aaca5eee1553eb62aed0ad7198cef42e87f6a616c844"},
    {7, "3f8770f387faad08faa9d8414e9f449ac68e6ff0417f673f602a646a891419fe"},
    {8, "2351207d04fc16ade43ccab08600939c7c1fa70a5c0aaca76063d04c3228eaeb"},
    {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"},
    {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
    {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
    {127, "d81293fda863f008c09e92fc382a81f5a0b4a1251cba1634016a0f86a6bd640d"},
    {128, "f17e570564b26578c33bb7f44643f539624b05df1a76c81f30acd548c44b45ef"},
    {129, "683aaae9f3c5ba37eaaf072aed0f9e30bac0865137bae68b1fde4ca2aebdcb12"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

TEST(Blake3, EmptyInputHasTheWellKnownDigest) {
  constexpr char kEmpty[] = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  EXPECT_EQ(hex_of(hash({})), kEmpty);
  EXPECT_EQ(hex_of(Hasher().finalize()), kEmpty);
  Hasher h;
  h.update({});
  h.update({});
  EXPECT_EQ(hex_of(h.finalize()), kEmpty);
}

// Forces one instruction set for the life of the object, then lets the widest back in.
class ForcedSimd {
 public:
  explicit ForcedSimd(Simd simd) : ok_(force_simd(simd)) {}
  ~ForcedSimd() { force_simd(std::nullopt); }
  ForcedSimd(const ForcedSimd&) = delete;
  ForcedSimd& operator=(const ForcedSimd&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

const char* simd_name(Simd simd) {
  switch (simd) {
    case Simd::Portable:
      return "Portable";
    case Simd::Sse41:
      return "Sse41";
    case Simd::Avx2:
      return "Avx2";
    case Simd::Avx512:
      return "Avx512";
  }
  return "?";
}

// Each case runs with one instruction set forced; a CPU without it skips the case.
class Blake3Simd : public testing::TestWithParam<Simd> {
 protected:
  void SetUp() override {
    forced_.emplace(GetParam());
    if (!forced_->ok()) GTEST_SKIP() << "this CPU does not run " << simd_name(GetParam());
  }
  void TearDown() override { forced_.reset(); }

 private:
  std::optional<ForcedSimd> forced_;
};

INSTANTIATE_TEST_SUITE_P(EachPath, Blake3Simd,
                         testing::Values(Simd::Portable, Simd::Sse41, Simd::Avx2, Simd::Avx512),
                         [](const testing::TestParamInfo<Simd>& info) {
                           return std::string(simd_name(info.param));
                         });

TEST_P(Blake3Simd, PublishedVectorsOneShotAndInEverySplit) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.len);
    auto input = pattern(v.len);
    EXPECT_EQ(hex_of(hash(input)), v.digest);
    for (const Split& s : splits()) {
      SCOPED_TRACE(s.name);
      EXPECT_EQ(hex_of(hash_in_pieces(input, s.make())), v.digest);
    }
  }
}

// Lengths at the edges the wide paths care about: whole batches of 4, 8 and 16 chunks and one
// chunk either side, subtrees of 2^k chunks up to and past the largest hashed at once (512), and
// a few random ones; each hashed whole and in pieces that leave the hasher at odd chunk counts,
// so that subtrees start at every alignment. Every path must give what the portable one gives.
TEST_P(Blake3Simd, AgreesWithThePortablePathAtTreeEdges) {
  std::vector<size_t> lens;
  for (size_t chunks : {1,  3,  4,  5,  7,   8,   9,   15,  16,  17,   31,   32,  33,
                        48, 63, 64, 65, 255, 256, 511, 512, 513, 1023, 1024, 1025})
    for (size_t len : {chunks * 1024 - 1, chunks * 1024, chunks * 1024 + 1})
      lens.push_back(len);
  std::mt19937 rng(5);
  for (int i = 0; i < 6; ++i)
    lens.push_back(rng() % (3 << 19));
  const auto data = random_bytes(3 << 19, 99);
  std::vector<Digest> expected;
  {
    const ForcedSimd portable(Simd::Portable);
    for (size_t len : lens)
      expected.push_back(hash(std::span(data).first(len)));
  }
  const ForcedSimd forced(GetParam());
  for (size_t i = 0; i < lens.size(); ++i) {
    SCOPED_TRACE(lens[i]);
    std::span<const uint8_t> input(data.data(), lens[i]);
    EXPECT_EQ(hash(input), expected[i]);
    // Pieces of one chunk and a byte, three chunks less a byte, and random sizes up to 40 chunks.
    EXPECT_EQ(hash_in_pieces(input, [] { return size_t{1025}; }), expected[i]);
    EXPECT_EQ(hash_in_pieces(input, [] { return size_t{3 * 1024 - 1}; }), expected[i]);
    EXPECT_EQ(hash_in_pieces(input, [&] { return rng() % (40 * 1024); }), expected[i]);
  }
}

// Extended output beyond 32 bytes, as b3sum --length 131 prints it for the same inputs.
TEST(Blake3, ExtendedOutputMatchesPublishedPrefixes) {
  struct Case {
    size_t len;
    const char* out;
  };
  constexpr Case kCases[] = {
      {0,
       "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd"
       "333050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91"
       "f476f9ffdbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d"},
      {1,
       "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20cdb535f8d1a"
       "5ffb86342d9c0b64aca3bce1d31f60adfa137b358ad4d79f97b47c3d5e79f179df87a3b9776ef8325f8329886b"
       "a42f07fb138bb502f4081cbcec3195c5871e6c23e2cc97d3c69a613eba131e5f1351f3f1da786545e5"},
      {1025,
       "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52"
       "bf255de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cdc98d"
       "16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a"},
      {8193,
       "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3bb2282aa69be089359ea1154b9a"
       "9286c4a56af4de975a9aa4a5c497654914d279bea60bb6d2cf7225a2fa0ff5ef56bbe4b149f3ed15860f78b4e2"
       "ad04e158e375c1e0c0b551cd7dfc82f1b155c11b6b3ed51ec9edb30d133653bb5709d1dbd55f4e1ff6"},
      {102400,
       "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085e01c59dab908c04c3342b81694"
       "1a26d69c2605ebee5ec5291cc55e15b76146e6745f0601156c3596cb75065a9c57f35585a52e1ac70f69131c23"
       "d611ce11ee4ab1ec2c009012d236648e77be9295dd0426f29b764d65de58eb7d01dd42248204f45f8e"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.len);
    Hasher h;
    h.update(pattern(c.len));
    std::vector<uint8_t> out(131);
    h.finalize_xof(out);
    EXPECT_EQ(hex::encode(out), c.out);
    // Any shorter request is a prefix of the longer one.
    for (size_t n : {0, 1, 32, 63, 64, 65, 128}) {
      std::vector<uint8_t> part(n);
      h.finalize_xof(part);
      EXPECT_EQ(hex::encode(part), std::string(c.out).substr(0, 2 * n));
    }
  }
}

TEST(Blake3, FinalizeLeavesTheHasherUsableAndResetStartsOver) {
  auto input = pattern(5000);
  std::span<const uint8_t> all(input);
  Hasher h;
  size_t done = 0;
  // Stop at a chunk edge, mid-block and on a block edge: each finalize must see its prefix only.
  for (size_t cut : {1024, 1500, 2048 + 64, 5000}) {
    h.update(all.subspan(done, cut - done));
    done = cut;
    EXPECT_EQ(h.finalize(), hash(all.first(cut))) << cut;
    EXPECT_EQ(h.finalize(), hash(all.first(cut))) << cut;
  }
  h.reset();
  EXPECT_EQ(h.finalize(), hash({}));
  h.update(all.first(3073));
  EXPECT_EQ(h.finalize(), hash(all.first(3073)));
}

// ---- Against the b3sum program, an independent implementation. ----

bool have_b3sum() {
  return std::system("command -v b3sum >/dev/null 2>&1") == 0;
}

// Runs b3sum on `data` through a temporary file and returns its hex output of `length` bytes.
std::optional<std::string> b3sum(std::span<const uint8_t> data, size_t length = kDigestSize) {
  std::string path = testing::TempDir() + "blake3_test_XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return std::nullopt;
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(fd);
  std::optional<std::string> result;
  if (written == data.size()) {
    std::string cmd =
        "b3sum --no-names --length " + std::to_string(length) + " '" + path + "' 2>&1";
    if (FILE* f = popen(cmd.c_str(), "r")) {
      std::string out;
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
      if (pclose(f) == 0) {
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
          out.pop_back();
        result = out;
      }
    }
  }
  unlink(path.c_str());
  return result;
}

TEST(Blake3, EveryPathAgreesWithB3sumOnRandomInputs) {
  if (!have_b3sum()) GTEST_SKIP() << "b3sum is not installed";
  // Lengths around the edges of the groups of chunks that are hashed side by side, plus a few
  // large inputs whose trees are deep and lopsided.
  constexpr size_t kLens[] = {0,
                              65,
                              1024 * 4 - 1,
                              1024 * 8,
                              1024 * 8 + 1,
                              1024 * 9 + 1,
                              1024 * 16,
                              1024 * 17 + 700,
                              1024 * 23 - 1,
                              54321,
                              1 << 20,
                              (16 << 20) + 1};
  std::mt19937 rng(2024);
  for (size_t len : kLens) {
    SCOPED_TRACE(len);
    auto input = random_bytes(len, static_cast<uint32_t>(len));
    auto expected = b3sum(input);
    ASSERT_TRUE(expected);
    for (Simd simd : supported_simd()) {
      SCOPED_TRACE(simd_name(simd));
      const ForcedSimd forced(simd);
      EXPECT_EQ(hex_of(hash(input)), *expected);
      // Random pieces of up to three chunks, so the side-by-side path starts at odd chunk counts.
      EXPECT_EQ(hex_of(hash_in_pieces(input, [&] { return rng() % 3100; })), *expected);
    }
  }
  // Random lengths that end anywhere in a block, a chunk or a subtree.
  for (int i = 0; i < 8; ++i) {
    size_t len = rng() % 40000;
    SCOPED_TRACE(len);
    auto input = random_bytes(len, rng());
    auto expected = b3sum(input);
    ASSERT_TRUE(expected);
    EXPECT_EQ(hex_of(hash(input)), *expected);
  }
}

TEST(Blake3, ExtendedOutputAgreesWithB3sum) {
  if (!have_b3sum()) GTEST_SKIP() << "b3sum is not installed";
  for (size_t len : {0, 100, 1024, 20000}) {
    for (size_t out_len : {1, 64, 200, 1000}) {
      SCOPED_TRACE(testing::Message() << len << " bytes in, " << out_len << " out");
      auto input = random_bytes(len, static_cast<uint32_t>(len + out_len));
      auto expected = b3sum(input, out_len);
      ASSERT_TRUE(expected);
      Hasher h;
      h.update(input);
      std::vector<uint8_t> out(out_len);
      h.finalize_xof(out);
      EXPECT_EQ(hex::encode(out), *expected);
    }
  }
}

}  // namespace
}  // namespace mirvel::blake3
