/*
 * Tests peer identity keys and the data-directory rules. A key from a fixed seed must match a
 * published test vector, signatures must verify only for the exact message and key, and the PKCS#8
 * output must match a fixed byte layout. load_or_generate_at must create a 0600 key file once and
 * refuse malformed files without touching them. It must also leave nothing after a failed write
 * and give one shared key to racing creators. data_dir_from takes injected environment, home,
 * mount table and host-name file, so each rule is checked without the real system.
 */
#include "base/identity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace mirvel {
namespace {

namespace fs = std::filesystem;

// Decodes fixed-length hex and records a test failure on bad input, returning a value-initialised
// array so the test can keep running.
template <size_t N>
std::array<uint8_t, N> from_hex(std::string_view text) {
  auto bytes = hex::decode_array<N>(text);
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or(std::array<uint8_t, N>{});
}

// RFC 8032, section 7.1, TEST 1.
constexpr std::string_view kSeed1 =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublic1 =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kSignature1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b";

TEST(Identity, MatchesRfc8032FirstVector) {
  Identity id = Identity::from_seed(from_hex<32>(kSeed1));
  EXPECT_EQ(id.peer_id().to_hex(), kPublic1);
  // The vector's message is empty, hence the empty input given to sign and verify.
  Signature sig = id.sign({});
  EXPECT_EQ(hex::encode(sig), kSignature1);
  EXPECT_TRUE(id.peer_id().verify({}, sig));
}

TEST(Identity, VerifyRefusesWhatIsNotExactlySigned) {
  Identity id = Identity::from_seed(from_hex<32>(kSeed1));
  const std::vector<uint8_t> message = {'h', 'e', 'l', 'l', 'o'};
  Signature sig = id.sign(message);
  ASSERT_TRUE(id.peer_id().verify(message, sig));

  Signature flipped = sig;
  // One flipped bit in the signature, the message or the public key must each make verify fail.
  flipped[17] ^= 0x04;
  EXPECT_FALSE(id.peer_id().verify(message, flipped));

  std::vector<uint8_t> other = message;
  other[0] ^= 0x01;
  EXPECT_FALSE(id.peer_id().verify(other, sig));

  PeerId wrong_key = id.peer_id();
  wrong_key.bytes[31] ^= 0x01;
  EXPECT_FALSE(wrong_key.verify(message, sig));

  // y = 2 has no matching x on the curve: the key does not decode at all.
  PeerId not_a_point;
  not_a_point.bytes[0] = 2;
  EXPECT_FALSE(not_a_point.verify(message, sig));
}

TEST(Identity, Pkcs8DocumentCarriesSeedAndPublicKey) {
  Identity id = Identity::from_seed(from_hex<32>(kSeed1));
  // The expected DER is built around the seed and public-key constants, so only the framing bytes
  // are spelled out.
  std::string expected =
      "3051"                  // SEQUENCE of 81 bytes
      "020101"                // INTEGER 1: version v2
      "300506032b6570"        // SEQUENCE { OID 1.3.101.112 }
      "04220420" +            // OCTET STRING { OCTET STRING (32) }
      std::string(kSeed1) +   //
      "812100" +              // [1] primitive, 33 bytes, no unused bits
      std::string(kPublic1);  //
  EXPECT_EQ(hex::encode(id.to_pkcs8_der()), expected);
}

TEST(PeerId, TextForms) {
  PeerId p;
  // The short form is the first four bytes. The full form is all 32 bytes as 64 hex digits, so the
  // 27 zero bytes between give 54 zeros.
  p.bytes[0] = 0x0a;
  p.bytes[1] = 0x1b;
  p.bytes[2] = 0x2c;
  p.bytes[3] = 0x3d;
  p.bytes[31] = 0xff;
  EXPECT_EQ(p.short_hex(), "0a1b2c3d");
  EXPECT_EQ(fmt::format("{}", p), "0a1b2c3d");
  EXPECT_EQ(fmt::format("{:?}", p), "PeerId(0a1b2c3d)");
  EXPECT_EQ(p.to_hex(), "0a1b2c3d" + std::string(54, '0') + "ff");
}

class KeyFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mirvel-key-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Fixes the umask so that the mode checks do not depend on the environment running the tests;
    // TearDown restores the old value.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(root_);
  }

  static std::vector<uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
  mode_t old_umask_ = 0;
};

TEST_F(KeyFile, CreatedOnceThenReadBack) {
  // The key sits two levels under directories that do not exist yet, so load_or_generate_at must
  // create the parents.
  fs::path dir = root_ / "a" / "b";
  fs::path key = dir / "peer.key";
  auto first = Identity::load_or_generate_at(key);
  ASSERT_TRUE(first) << fmt::format("{:#}", first.error());

  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file holds just the raw 32-byte seed, with no other file left next to it.
  auto bytes = read_bytes(key);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), first->seed().begin()));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"peer.key"});

  // The second call must load, not regenerate: the peer id is the same and the file bytes are
  // unchanged.
  auto second = Identity::load_or_generate_at(key);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->peer_id(), first->peer_id());
  EXPECT_EQ(read_bytes(key), bytes);
}

TEST_F(KeyFile, MalformedKeyIsRefusedAndKept) {
  // Lengths around 32, plus empty and much larger, each in its own directory. Each must be refused
  // with InvalidData, left byte for byte as it was, and no extra file may appear.
  for (size_t len : {0, 31, 33, 4096}) {
    SCOPED_TRACE(len);
    fs::path key = root_ / fmt::format("d{}", len) / "peer.key";
    fs::create_directories(key.parent_path());
    std::vector<uint8_t> content(len, 0x5a);
    std::ofstream(key, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), len);

    auto r = Identity::load_or_generate_at(key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(fmt::format("{:#}", r.error()),
              fmt::format("malformed peer.key at {}: expected 32 bytes", key.string()));
    EXPECT_EQ(read_bytes(key), content);
    EXPECT_EQ(names_in(key.parent_path()), std::vector<std::string>{"peer.key"});
  }
}

TEST_F(KeyFile, OtherFailuresComeBackUnchanged) {
  // The parent "directory" is a file.
  std::ofstream(root_ / "plain") << "x";
  auto under_file = Identity::load_or_generate_at(root_ / "plain" / "peer.key");
  ASSERT_FALSE(under_file);
  // A chain of one entry means the error comes back without added context.
  EXPECT_EQ(under_file.error().chain().size(), 1u);

  // A directory where the key should be cannot be read, and is left alone.
  fs::create_directories(root_ / "d" / "peer.key");
  auto is_dir = Identity::load_or_generate_at(root_ / "d" / "peer.key");
  ASSERT_FALSE(is_dir);
  // Reading a directory fails with EISDIR, which must come through as the OS error.
  EXPECT_EQ(is_dir.error().os_error(), EISDIR);
  EXPECT_TRUE(fs::is_directory(root_ / "d" / "peer.key"));
}

// A full disk (here: a file-size limit) while writing the first key must not leave a short
// key behind that would refuse every later start.
TEST_F(KeyFile, FailedFirstWriteLeavesNothingBehind) {
  fs::path key = root_ / "peer.key";
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // SIGXFSZ is ignored so that going over the size limit makes the write fail with EFBIG instead
  // of killing the test process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Ten bytes is below the 32-byte key, so the first write cannot finish.
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Both the limit and the handler are put back right after this call, before any ASSERT could
  // leave the test with them still in place.
  auto r = Identity::load_or_generate_at(key);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error(), EFBIG);
  // Nothing may remain, neither a short key nor a temporary file, and a retry with the limit
  // lifted must succeed.
  EXPECT_TRUE(names_in(root_).empty());
  auto retry = Identity::load_or_generate_at(key);
  ASSERT_TRUE(retry) << fmt::format("{:#}", retry.error());
  EXPECT_EQ(read_bytes(key).size(), 32u);
}

// Starts racing to create the same key must all end with the key that is on disk.
TEST_F(KeyFile, RacingCreatorsAgreeOnOneKey) {
  constexpr int kRounds = 20;
  constexpr int kRacers = 6;
  // Twenty rounds, each in a fresh directory with six threads calling at once. Every result must
  // carry the seed that ended up on disk, so threads that lose the race must end with the winner's
  // key rather than their own.
  for (int round = 0; round < kRounds; ++round) {
    fs::path key = root_ / fmt::format("r{}", round) / "peer.key";
    // Each slot starts as a failure, so a thread that never stored its result would show up as
    // one.
    std::vector<Result<Identity>> results(kRacers, fail("not run"));
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i)
      racers.emplace_back([&, i] { results[i] = Identity::load_or_generate_at(key); });
    for (auto& t : racers)
      t.join();

    auto on_disk = read_bytes(key);
    ASSERT_EQ(on_disk.size(), 32u);
    for (const auto& r : results) {
      ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
      EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.end(), r->seed().begin()));
    }
    EXPECT_EQ(names_in(key.parent_path()), std::vector<std::string>{"peer.key"});
  }
}

// --- where the data directory is ---

constexpr std::string_view kNfsHome =
    "rootfs / ext4 rw 0 0\n"
    "srv:/home /home nfs4 rw 0 0\n"
    "/dev/sdb1 /home/ann/.local/share/x ext4 rw 0 0\n";
// A mount table with only a local root, so the per-user directory is used without a host suffix.
constexpr std::string_view kLocalOnly = "/dev/sda1 / ext4 rw 0 0\n";

// One data-dir case. Each empty optional source stands for an absent or unreadable source, and an
// empty want means the lookup must fail with NotFound.
struct DirCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::optional<std::string> home;
  std::optional<std::string> mounts;
  std::optional<std::string> etc_hostname;
  std::optional<std::string> want;  // nothing: "no platform data dir"
};

TEST(DataDir, Rules) {
  // An explicit MIRVEL_DATA_DIR is taken as it is. Otherwise an absolute XDG_DATA_HOME or the
  // home's .local/share gets mirvel appended. If the deepest mount holding that path has an
  // exactly matched network type, hosts/<name> is added. The name comes from the hostname file,
  // else from HOSTNAME, and only when it is one safe path component.
  const std::string nfs(kNfsHome);
  const std::string local(kLocalOnly);
  const std::string ann = "/home/ann";
  const std::string base = "/home/ann/.local/share/mirvel";
  const std::string box = base + "/hosts/box-1";
  // Builds a mount table with /home on the given file system type, for the list of network type
  // names.
  auto on_type = [](const std::string& type) { return "srv:/x /home " + type + " rw 0 0\n"; };

  // In the deepest-prefix case, /home is nfs4 and is the longest mount point that is a
  // whole-component prefix of the data path. The deeper ext4 mount covers a different directory,
  // so the host directory is added. Between equal-length mount points the first listed wins, and
  // mount points are compared after unescaping \040 and dropping a trailing slash.
  const std::vector<DirCase> cases = {
      // The explicit directory is taken as it is, whatever lies under it.
      {"explicit",
       {{"MIRVEL_DATA_DIR", "/tmp/x"}},
       ann,
       "srv:/t /tmp nfs rw 0 0\n",
       "box-1",
       "/tmp/x"},
      {"explicit but empty", {{"MIRVEL_DATA_DIR", ""}}, ann, nfs, "box-1", ""},
      {"explicit without a home", {{"MIRVEL_DATA_DIR", "rel"}}, {}, {}, {}, "rel"},

      // The per-user data directory.
      {"home, local", {}, ann, local, "box-1", base},
      {"XDG absolute", {{"XDG_DATA_HOME", "/data/u"}}, ann, local, {}, "/data/u/mirvel"},
      {"XDG relative is ignored", {{"XDG_DATA_HOME", "rel/u"}}, ann, local, {}, base},
      {"XDG empty is ignored", {{"XDG_DATA_HOME", ""}}, ann, local, {}, base},
      {"no home, no XDG", {}, {}, local, {}, {}},
      {"empty home", {}, "", local, {}, {}},

      // Which mount holds the directory.
      {"deepest prefix mount decides", {}, ann, nfs, "  box-1\n", box},
      {"mounts unreadable", {}, ann, {}, "box-1", base},
      {"root mount covers everything", {}, ann, "srv:/ / nfs rw 0 0\n", "box-1", box},
      {"deeper local mount wins",
       {},
       ann,
       "srv:/ / nfs rw 0 0\n/dev/a /home ext4 rw 0 0\n",
       "box-1",
       base},
      {"partial component is no prefix",
       {},
       ann,
       "/dev/a / ext4 rw 0 0\nsrv:/h /ho nfs rw 0 0\n",
       "box-1",
       base},
      {"first of equal length wins",
       {},
       ann,
       "/dev/a / ext4 rw 0 0\nsrv:/h /home nfs rw 0 0\n/dev/b /home ext4 rw 0 0\n",
       "box-1",
       box},
      {"first of equal length wins, other order",
       {},
       ann,
       "/dev/b /home ext4 rw 0 0\nsrv:/h /home nfs rw 0 0\n",
       "box-1",
       base},
      {"trailing slash on the mount point", {}, ann, "srv:/h /home/ nfs rw 0 0\n", "box-1", box},
      {"escaped space in the mount point",
       {{"XDG_DATA_HOME", "/mnt/my share/d"}},
       ann,
       "/dev/a / ext4 rw 0 0\nsrv:/s /mnt/my\\040share cifs rw 0 0\n",
       "box-1",
       "/mnt/my share/d/mirvel/hosts/box-1"},
      {"unescaped path does not match",
       {{"XDG_DATA_HOME", "/mnt/my\\040share/d"}},
       ann,
       "/dev/a / ext4 rw 0 0\nsrv:/s /mnt/my\\040share cifs rw 0 0\n",
       "box-1",
       "/mnt/my\\040share/d/mirvel"},
      {"short lines skipped, CRLF and tabs",
       {},
       ann,
       "junk\r\nsrv:/h /home\r\n/dev/a\t/\text4 rw\r\nsrv:/h\t /home  \tnfs\r\n",
       "box-1",
       box},
      {"last line without newline",
       {},
       ann,
       "/dev/a / ext4 rw 0 0\nsrv:/h /home nfs rw 0 0",
       "box-1",
       box},

      // Network types are matched exactly.
      {"9p", {}, ann, on_type("9p"), "box-1", box},
      {"nfs", {}, ann, on_type("nfs"), "box-1", box},
      {"afs", {}, ann, on_type("afs"), "box-1", box},
      {"cifs", {}, ann, on_type("cifs"), "box-1", box},
      {"smb3", {}, ann, on_type("smb3"), "box-1", box},
      {"ceph", {}, ann, on_type("ceph"), "box-1", box},
      {"glusterfs", {}, ann, on_type("glusterfs"), "box-1", box},
      {"fuse.sshfs", {}, ann, on_type("fuse.sshfs"), "box-1", box},
      {"NFS", {}, ann, on_type("NFS"), "box-1", base},
      {"nfs3", {}, ann, on_type("nfs3"), "box-1", base},
      {"fuse.sshfs2", {}, ann, on_type("fuse.sshfs2"), "box-1", base},
      {"smbfs", {}, ann, on_type("smbfs"), "box-1", base},

      // The host name.
      {"hostname file wins", {{"HOSTNAME", "env"}}, ann, nfs, "box-1\r\n", box},
      {"whitespace-only file falls back",
       {{"HOSTNAME", "env"}},
       ann,
       nfs,
       " \t\n",
       base + "/hosts/env"},
      {"unreadable file falls back", {{"HOSTNAME", "env"}}, ann, nfs, {}, base + "/hosts/env"},
      {"HOSTNAME taken unchanged", {{"HOSTNAME", " env "}}, ann, nfs, {}, base + "/hosts/ env "},
      {"no host name at all", {}, ann, nfs, {}, base},
      {"empty HOSTNAME", {{"HOSTNAME", ""}}, ann, nfs, "", base},
      {"HOSTNAME not text", {{"HOSTNAME", "b\xff"}}, ann, nfs, {}, base},

      // A host name must stay one directory below "hosts".
      {"file with a slash falls back",
       {{"HOSTNAME", "env"}},
       ann,
       nfs,
       "../../x\n",
       base + "/hosts/env"},
      {"file with dot falls back", {{"HOSTNAME", "env"}}, ann, nfs, ".\n", base + "/hosts/env"},
      {"file with dot-dot falls back", {{"HOSTNAME", "env"}}, ann, nfs, "..", base + "/hosts/env"},
      {"absolute HOSTNAME", {{"HOSTNAME", "/etc"}}, ann, nfs, {}, base},
      {"dot-dot HOSTNAME", {{"HOSTNAME", ".."}}, ann, nfs, {}, base},
      {"dot HOSTNAME", {{"HOSTNAME", "."}}, ann, nfs, {}, base},
      {"NUL in the file", {}, ann, nfs, std::string("bo\0x", 4), base},
      {"dots inside a name are fine", {}, ann, nfs, "box.lan", base + "/hosts/box.lan"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each source comes straight from the case; env looks names up in the case's map and reports
    // missing ones as nullopt.
    identity::DataDirSources sources;
    sources.env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    sources.home = c.home;
    sources.mounts = c.mounts;
    sources.etc_hostname = c.etc_hostname;
    auto got = identity::data_dir_from(sources);
    if (c.want) {
      ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
      // Compared as the native string, so the path must match character for character.
      EXPECT_EQ(got->native(), *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), ErrorKind::NotFound);
      // Every failure case expects the same NotFound message with no context added around it.
      EXPECT_EQ(fmt::format("{:#}", got.error()), "no platform data dir");
    }
  }
}

}  // namespace
}  // namespace mirvel
