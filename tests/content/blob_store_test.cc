#include "content/blob_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "schema/support/bytes.h"

namespace mirvel::node {
namespace {

namespace fs = std::filesystem;
using schema::blob::Codec;
using schema::blob::GesturePath;
using schema::blob::Recording;
using testing::cat;
using ::testing::ElementsAre;
using testing::hex_of;
using ::testing::IsEmpty;
using testing::Repeat;
using ::testing::UnorderedElementsAreArray;

Identity author() {
  // RFC 8032's first test seed.
  return Identity::from_seed(
      *hex::decode_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
}

Identity someone(uint8_t n) {
  Identity::Seed seed{};
  seed.fill(n);
  return Identity::from_seed(seed);
}

GestureKey key_of(uint8_t b) {
  GestureKey k;
  k.bytes.fill(b);
  return k;
}

SocketAddr host() {
  return *SocketAddr::parse("192.0.2.1:9041");
}

wire::Bytes text(std::string_view s) {
  return wire::Bytes(s.begin(), s.end());
}

wire::Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return wire::Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::span<const uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << p;
}

// Lines of standard error printed while `body` ran, sorted: the loader visits files in the order
// the directory lists them.
template <class F>
std::vector<std::string> stderr_lines(F&& body) {
  ::testing::internal::CaptureStderr();
  body();
  std::istringstream in(::testing::internal::GetCapturedStderr());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class BlobStoreDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "blob_store_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "data" / "blobs";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<BlobStore> open() {
    auto store = BlobStore::persistent(dir_);
    EXPECT_TRUE(store) << (store ? "" : fmt::format("{:#}", store.error()));
    return store ? *store : std::make_shared<BlobStore>();
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path file_of(const Digest& d) const { return dir_ / blob_file_name(d); }

  // A blob of `id` with `payload`, published into a store of its own in `dir_`.
  Digest publish(BlobStore& store, const Identity& id, wire::Bytes payload, uint64_t when = 100) {
    auto r = store.publish(id, key_of(0x11), GesturePath{1}, std::move(payload), when, host());
    EXPECT_TRUE(r);
    return r ? r->digest : Digest{};
  }

  fs::path root_;
  fs::path dir_;
};

// From b3sum over the hand-assembled canonical bytes and libsodium's signature of them.
constexpr std::string_view kAuthorHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kDigestHex =
    "28a6c23054581a7f11638cacca7ee1056d6eb8bda27250e53806abc86c29259e";
constexpr std::string_view kSignatureHex =
    "4491dd63feb3b6980c828b5fe5cc51dd88b13e84b1e8085acef868b52fb49e76"
    "d589821c0164ef35638b13e1fe54bba9bb519527fc92e88d18f6cdb8e7d0410a";

TEST_F(BlobStoreDir, APublishedBlobLandsInItsNamedFile) {
  auto store = open();
  auto r = store->publish(author(), key_of(0x11), Recording{Codec::Opus, 1500}, text("voice"),
                          1700000000, host());
  ASSERT_TRUE(r);
  EXPECT_EQ(hex_of(r->digest), kDigestHex);
  EXPECT_EQ(r->persisted, Persisted::File);
  EXPECT_TRUE(r->survives_restart());
  EXPECT_FALSE(r->persist_error);

  // Only the first 16 digest bytes name the file, and no temporary file is left behind.
  EXPECT_THAT(names(), ElementsAre("28a6c23054581a7f11638cacca7ee105.blob"));
  wire::Bytes summary = cat({Repeat{0x11, 20}, kDigestHex, kAuthorHex, "0000dc0b", "80e2cfaa06",
                             "05", "00 c0000201 d146"});
  wire::Bytes blob =
      cat({kAuthorHex, "80e2cfaa06", "0000dc0b", "05 766f696365", "40", kSignatureHex});
  EXPECT_EQ(hex_of(read_file(dir_ / "28a6c23054581a7f11638cacca7ee105.blob")),
            hex_of(cat({summary, blob})));
}

TEST_F(BlobStoreDir, AReopenedStoreHoldsWhatWasKept) {
  std::vector<Summary> kept;
  {
    auto store = open();
    EXPECT_TRUE(store->is_empty());
    publish(*store, author(), text("one"));
    publish(*store, author(), text("two"));
    auto foreign =
        sign_blob(someone(9), key_of(0x22), Recording{Codec::Opus, 20}, text("three"), 7, host());
    ASSERT_TRUE(foreign);
    auto in = store->ingest(foreign->blob, foreign->summary.digest, key_of(0x33),
                            *SocketAddr::parse("[2001:db8::1]:7"));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->persisted, Persisted::File);
    kept = store->all_summaries();
  }
  ASSERT_EQ(kept.size(), 3u);
  std::vector<std::string> lines;
  std::shared_ptr<BlobStore> store;
  lines = stderr_lines([&] { store = open(); });
  EXPECT_THAT(lines, IsEmpty());
  EXPECT_EQ(store->len(), 3u);
  EXPECT_THAT(store->all_summaries(), UnorderedElementsAreArray(kept));
  for (const auto& s : kept) {
    auto b = store->get(s.digest);
    ASSERT_TRUE(b);
    EXPECT_TRUE(verify_blob(*b, s.digest));
    EXPECT_EQ(store->summary(s.digest), s);
  }
}

TEST_F(BlobStoreDir, LoadingPassesOverBadFilesAndSaysWhy) {
  Digest good_digest;
  fs::path good;
  {
    auto store = open();
    good_digest = publish(*store, author(), text("a good blob"));
    good = file_of(good_digest);
  }
  const wire::Bytes bytes = read_file(good);
  const size_t summary_size = wire::encode(*open()->summary(good_digest)).size();
  // The payload's last byte sits just before the signature's length byte and its 64 bytes.
  const size_t payload_end = bytes.size() - 65;

  auto with = [&](size_t at, uint8_t x) {
    wire::Bytes b = bytes;
    b[at] ^= x;
    return b;
  };
  // A blob whose payload reaches past what any blob file may hold (the file is made that long
  // below, sparsely): it is never read to its end.
  wire::Bytes huge_claim(bytes.begin(),
                         bytes.begin() + static_cast<long>(summary_size + 32 + 1 + 2));
  wire::Writer(huge_claim).varint(kMaxBlobFileBytes + 1);

  struct File {
    std::string name;
    wire::Bytes content;
    // The line printed for it, or empty for a file loaded or passed over silently.
    std::string message;
  } files[] = {
      {"payload-flipped.blob", with(payload_end - 1, 0x01), "verification failed, skipping"},
      {"signature-flipped.blob", with(bytes.size() - 1, 0x80), "verification failed, skipping"},
      {"digest-flipped.blob", with(20, 0x01), "verification failed, skipping"},
      {"truncated.blob", wire::Bytes(bytes.begin(), bytes.end() - 1), "undecodable"},
      {"summary-only.blob",
       wire::Bytes(bytes.begin(), bytes.begin() + static_cast<long>(summary_size)), "undecodable"},
      {"empty.blob", {}, "undecodable"},
      // GesturePath (3) becomes index 5, which names no kind.
      {"bad-kind.blob", with(20 + 32 + 32, 0x06), "undecodable"},
      {"huge-claim.blob", huge_claim, "undecodable"},
      // Passed over without a word: not the extension, or no extension at all.
      {"upper.BLOB", bytes, ""},
      {"x.blob.tmp", bytes, ""},
      {".blob", bytes, ""},
      {"blob", bytes, ""},
  };
  for (const auto& f : files)
    write_file(dir_ / f.name, f.content);
  ASSERT_EQ(::truncate((dir_ / "huge-claim.blob").c_str(), 2 * kMaxBlobFileBytes), 0);
  fs::create_directory(dir_ / "sub.blob");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.blob").c_str(), 0600), 0);

  std::vector<std::string> want;
  for (const auto& f : files)
    if (!f.message.empty())
      want.push_back(fmt::format("blob store: {} {}", f.message, (dir_ / f.name).string()));
  for (const char* name : {"sub.blob", "pipe.blob"})
    want.push_back(fmt::format("blob store: unreadable {}", (dir_ / name).string()));
  std::sort(want.begin(), want.end());

  std::shared_ptr<BlobStore> store;
  EXPECT_EQ(stderr_lines([&] { store = open(); }), want);
  ASSERT_EQ(store->len(), 1u);
  EXPECT_TRUE(store->get(good_digest));
  // Nothing that failed was touched.
  for (const auto& f : files)
    if (f.name != "huge-claim.blob") {
      EXPECT_EQ(read_file(dir_ / f.name), f.content) << f.name;
    }
}

TEST_F(BlobStoreDir, BytesAfterTheBlobDoNotCountAndAreNeverAllRead) {
  Digest d;
  {
    auto store = open();
    d = publish(*store, author(), text("tail"));
  }
  wire::Bytes tail = read_file(file_of(d));
  tail.insert(tail.end(), {1, 2, 3});
  write_file(file_of(d), tail);
  // A sparse gigabyte after it: reading it all would take memory a blob never needs.
  ASSERT_EQ(::truncate(file_of(d).c_str(), off_t{1} << 30), 0);

  std::shared_ptr<BlobStore> store;
  EXPECT_THAT(stderr_lines([&] { store = open(); }), IsEmpty());
  EXPECT_TRUE(store->get(d));
}

TEST_F(BlobStoreDir, OpeningFailsWhenTheDirectoryCannotBeMade) {
  fs::create_directories(dir_.parent_path());
  write_file(dir_, text("a file where the directory should be"));
  auto r = BlobStore::persistent(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("create blob dir {}", dir_.string()));
  EXPECT_EQ(r.error().chain().size(), 2u);
}

TEST_F(BlobStoreDir, TheSameContentAndTimeTwiceIsOneBlob) {
  auto store = open();
  Digest a = publish(*store, author(), text("again"), 42);
  Digest b = publish(*store, author(), text("again"), 42);
  EXPECT_EQ(a, b);
  EXPECT_EQ(store->len(), 1u);
  EXPECT_THAT(names(), ElementsAre(blob_file_name(a)));
  // One second later is another blob.
  EXPECT_NE(publish(*store, author(), text("again"), 43), a);
}

TEST_F(BlobStoreDir, IngestTakesTheBlobsOwnFieldsAndTheAnnouncedPlace) {
  auto store = open();
  auto made =
      sign_blob(someone(5), key_of(0x01), Recording{Codec::Opus, 900}, text("heard"), 77, host());
  ASSERT_TRUE(made);
  const Digest d = made->summary.digest;
  const SocketAddr announced_host = *SocketAddr::parse("198.51.100.4:1234");

  // Wrong digest or a broken signature: nothing kept, no file written.
  Digest wrong = d;
  wrong[0] ^= 1;
  Blob unsigned_blob = made->blob;
  unsigned_blob.signature.pop_back();
  auto bad = store->ingest(made->blob, wrong, key_of(0x02), announced_host);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "digest mismatch");
  bad = store->ingest(unsigned_blob, d, key_of(0x02), announced_host);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "signature is not 64 bytes: 63");
  EXPECT_TRUE(store->is_empty());
  EXPECT_THAT(names(), IsEmpty());

  // The announcement said another author and time; the blob's own values win.
  auto ok = store->ingest(made->blob, d, key_of(0x02), announced_host);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->digest, d);
  Summary want{key_of(0x02), d, someone(5).peer_id(), Recording{Codec::Opus, 900},
               77,           5, announced_host};
  EXPECT_EQ(store->summary(d), want);
  EXPECT_EQ(store->get(d), made->blob);

  // Held already: taken in again under the newer announcement, file and all.
  ok = store->ingest(made->blob, d, key_of(0x03), host());
  ASSERT_TRUE(ok);
  EXPECT_EQ(store->summary(d)->gesture_key, key_of(0x03));
  EXPECT_EQ(store->len(), 1u);
  EXPECT_EQ(open()->summary(d)->gesture_key, key_of(0x03));
}

// A blob file's summary is not signed: one that claims another author, kind, time or size (a
// file copied in from elsewhere, or damaged) must not make this node announce someone else's
// blob as its own. What the blob itself says wins, as when a blob is fetched; the place and the
// host are the file's.
TEST_F(BlobStoreDir, AFileWhoseSummaryClaimsAnotherAuthorLoadsAsTheBlobSays) {
  auto made =
      sign_blob(someone(5), key_of(0x01), Recording{Codec::Opus, 900}, text("heard"), 77, host());
  ASSERT_TRUE(made);
  Summary claims = made->summary;
  claims.author = author().peer_id();
  claims.kind = GesturePath{1};
  claims.published = 5;
  claims.bytes = 123'456;
  fs::create_directories(dir_);
  wire::Bytes file = wire::encode(claims);
  wire::encode_into(file, made->blob);
  {
    std::ofstream out(file_of(claims.digest), std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
  }
  auto store = open();
  EXPECT_EQ(store->summary(claims.digest), made->summary);
  EXPECT_EQ(store->get(claims.digest), made->blob);
}

TEST_F(BlobStoreDir, RemoveSaysWhetherTheBlobWasHeldAndWhetherItsFileWent) {
  auto store = open();
  Digest held = publish(*store, author(), text("held"));
  ASSERT_TRUE(fs::exists(file_of(held)));
  auto r = store->remove(held);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(store->get(held));
  EXPECT_FALSE(fs::exists(file_of(held)));
  r = store->remove(held);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  // Not held, yet a file by its name: the file goes all the same.
  Digest stray{};
  stray.fill(0x5a);
  write_file(file_of(stray), text("junk"));
  r = store->remove(stray);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(file_of(stray)));

  // A file that cannot be deleted is a failure: the blob would be back after a restart. It stays
  // held, so that the removal can be tried again once the file can go.
  Digest stuck = publish(*store, author(), text("stuck"));
  fs::remove(file_of(stuck));
  fs::create_directory(file_of(stuck));
  r = store->remove(stuck);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()),
            fmt::format("delete {}: Is a directory (os error 21)", file_of(stuck).string()));
  EXPECT_TRUE(store->get(stuck)) << "a removal that failed can never be tried again";
  fs::remove(file_of(stuck));
  r = store->remove(stuck);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(store->get(stuck));
}

// A removal that fails keeps the blob, and keeps it throughout: a reader that looked while the
// removal was under way and found it gone would take it for let go (a fetch would have the node
// forget it and withdraw its record) though the store goes on holding it.
TEST_F(BlobStoreDir, ABlobWhoseRemovalFailsIsNeverSeenGone) {
  auto store = open();
  const Digest stuck = publish(*store, author(), text("stuck"));
  fs::remove(file_of(stuck));
  fs::create_directories(file_of(stuck) / "inside");

  std::atomic<bool> removing{true};
  std::atomic<int> seen_gone{0};
  std::thread reader([&] {
    while (removing)
      if (!store->summary(stuck) || !store->get(stuck)) ++seen_gone;
  });
  int failed = 0;
  for (int i = 0; i < 2000; ++i)
    failed += !store->remove(stuck);
  removing = false;
  reader.join();
  EXPECT_EQ(failed, 2000);
  EXPECT_EQ(seen_gone, 0) << "a reader found the blob gone while a removal that failed ran";
}

TEST_F(BlobStoreDir, AFailedWriteKeepsTheBlobForThisRunAndSaysSo) {
  auto store = open();
  fs::remove_all(dir_);
  std::vector<std::string> lines;
  Result<Accepted> r;
  lines = stderr_lines([&] {
    r = store->publish(author(), key_of(0x11), GesturePath{1}, text("homeless"), 5, host());
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->persisted, Persisted::Failed);
  EXPECT_FALSE(r->survives_restart());
  ASSERT_TRUE(r->persist_error);
  EXPECT_EQ(r->persist_error->kind(), ErrorKind::NotFound);
  EXPECT_THAT(lines, ElementsAre(fmt::format("blob store: persist {} failed: {}",
                                             file_of(r->digest).string(), *r->persist_error)));
  EXPECT_TRUE(store->get(r->digest));
  EXPECT_EQ(store->len(), 1u);
}

TEST_F(BlobStoreDir, ABlobTooBigForItsFileIsHeldButNotWritten) {
  auto store = open();
  Result<Accepted> r;
  auto lines = stderr_lines([&] {
    r = store->publish(author(), key_of(0x11), GesturePath{1}, wire::Bytes(kMaxBlobFileBytes, 0x42),
                       5, host());
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->persisted, Persisted::Failed);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_THAT(names(), IsEmpty());
  EXPECT_TRUE(store->get(r->digest));
}

TEST(BlobStoreMemory, KeepsBlobsWithoutTouchingAnyFile) {
  std::string tmpl = (fs::temp_directory_path() / "blob_store_cwd.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path before = fs::current_path();
  fs::current_path(tmpl);

  BlobStore store;
  EXPECT_TRUE(store.is_empty());
  EXPECT_FALSE(store.directory());
  auto r = store.publish(author(), key_of(0x11), GesturePath{1}, text("ephemeral"), 1, host());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->persisted, Persisted::MemoryOnly);
  EXPECT_FALSE(r->survives_restart());
  EXPECT_EQ(store.len(), 1u);
  EXPECT_EQ(store.all_summaries().size(), 1u);
  EXPECT_EQ(store.get(r->digest)->payload, text("ephemeral"));
  auto removed = store.remove(r->digest);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(*store.remove(r->digest));
  EXPECT_TRUE(store.is_empty());

  EXPECT_TRUE(fs::is_empty(tmpl));
  fs::current_path(before);
  fs::remove_all(tmpl);
}

TEST_F(BlobStoreDir, AFileNamedOtherwiseTakesItsDigestsNameSoRemoveReachesIt) {
  Digest d;
  {
    auto store = open();
    d = publish(*store, author(), text("renamed"));
  }
  fs::copy_file(file_of(d), dir_ / "copy.blob");
  fs::rename(file_of(d), dir_ / "Old Name.blob");
  auto store = open();
  ASSERT_TRUE(store->get(d));
  EXPECT_THAT(names(), ElementsAre(blob_file_name(d)));
  ASSERT_TRUE(*store->remove(d));
  EXPECT_THAT(names(), IsEmpty());
  EXPECT_TRUE(open()->is_empty());
}

// Files under names that other blobs' digests give: moving a file onto its own name, or tidying
// away a stray copy, must never take the only copy of another blob.
TEST_F(BlobStoreDir, NoBlobLosesItsFileToAnothersName) {
  Digest first;
  Digest second;
  {
    auto store = open();
    first = publish(*store, author(), text("first"));
    second = publish(*store, author(), text("second"));
  }
  const fs::path saved = root_ / "saved";
  fs::create_directory(saved);
  for (const Digest& d : {first, second})
    fs::copy_file(file_of(d), saved / blob_file_name(d));

  struct Layout {
    const char* name;
    // Puts the saved files `a` and `b` (of digests `da` and `db`) into `dir` under its names.
    void (*arrange)(const fs::path& dir, const fs::path& a, const fs::path& b, const Digest& da,
                    const Digest& db);
  };
  const Layout layouts[] = {
      {"each under the other's name",
       [](const fs::path& dir, const fs::path& a, const fs::path& b, const Digest& da,
          const Digest& db) {
         fs::copy_file(a, dir / blob_file_name(db));
         fs::copy_file(b, dir / blob_file_name(da));
       }},
      {"one elsewhere with a stray copy under the other's name, the other elsewhere",
       [](const fs::path& dir, const fs::path& a, const fs::path& b, const Digest&,
          const Digest& db) {
         fs::copy_file(a, dir / "a.blob");
         fs::copy_file(a, dir / blob_file_name(db));
         fs::copy_file(b, dir / "b.blob");
       }},
  };
  for (const Layout& layout : layouts) {
    // Both ways round, so that either digest is the first one the loader settles.
    for (bool flipped : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, flipped {}", layout.name, flipped));
      fs::remove_all(dir_);
      fs::create_directory(dir_);
      const Digest& da = flipped ? second : first;
      const Digest& db = flipped ? first : second;
      layout.arrange(dir_, saved / blob_file_name(da), saved / blob_file_name(db), da, db);
      for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        auto store = open();
        EXPECT_TRUE(store->get(first));
        EXPECT_TRUE(store->get(second));
      }
    }
  }
}

TEST_F(BlobStoreDir, OldTemporaryFilesAreClearedAndYoungOnesLeftAlone) {
  Digest d;
  {
    auto store = open();
    d = publish(*store, author(), text("crashed"));
  }
  std::string stem = blob_file_name(d);
  fs::path old_tmp = dir_ / (stem + ".0123456789abcdef.tmp");
  fs::path young_tmp = dir_ / (stem + ".fedcba9876543210.tmp");
  fs::path foreign_tmp = dir_ / "notes.blob.0123456789abcdef.tmp";
  for (const auto& p : {old_tmp, young_tmp, foreign_tmp})
    fs::copy_file(file_of(d), p);
  struct timeval two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimes(old_tmp.c_str(), two_hours_ago), 0);
  ASSERT_EQ(::utimes(foreign_tmp.c_str(), two_hours_ago), 0);

  std::shared_ptr<BlobStore> store;
  EXPECT_THAT(stderr_lines([&] { store = open(); }), IsEmpty());
  EXPECT_EQ(store->len(), 1u);
  EXPECT_FALSE(fs::exists(old_tmp));
  EXPECT_TRUE(fs::exists(young_tmp));
  EXPECT_TRUE(fs::exists(foreign_tmp));
}

TEST_F(BlobStoreDir, RacingCallsForOneDigestLeaveMapAndDirectoryAgreeing) {
  auto store = open();
  auto made = sign_blob(author(), key_of(0x11), GesturePath{1}, wire::Bytes(3000, 0x33), 9, host());
  ASSERT_TRUE(made);
  const Digest d = made->summary.digest;
  const SignedBlob& it = *made;

  // Each round starts one call of each kind on the one digest, plus a second removal, the
  // removals a little staggered so that they land anywhere inside the writes (which take about a
  // millisecond with their syncs); whatever order the calls end in, the digest must be held
  // exactly when its file exists.
  constexpr int kRounds = 200;
  constexpr int kCalls = 4;
  std::mt19937 rng(7);
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::barrier start(kCalls);
    std::array<int, kCalls> delay_us;
    for (auto& us : delay_us)
      us = std::uniform_int_distribution(0, 3000)(rng);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int call = 0; call < kCalls; ++call) {
      threads.emplace_back([&, call] {
        start.arrive_and_wait();
        bool ok = true;
        int kind = (call + round) % kCalls;
        if (kind >= 2) std::this_thread::sleep_for(std::chrono::microseconds(delay_us[call]));
        switch (kind) {
          case 0: {
            auto r =
                store->publish(author(), key_of(0x11), GesturePath{1}, it.blob.payload, 9, host());
            ok = r && r->persisted == Persisted::File;
            break;
          }
          case 1: {
            auto r = store->ingest(it.blob, d, key_of(0x12), host());
            ok = r && r->persisted == Persisted::File;
            break;
          }
          default:
            ok = store->remove(d).has_value();
        }
        if (!ok) ++failed;
      });
    }
    for (auto& th : threads)
      th.join();
    failures += failed.load();
    bool held = store->get(d).has_value();
    ASSERT_EQ(held, fs::exists(file_of(d))) << "round " << round;
  }
  EXPECT_EQ(failures, 0);
  // Nothing but the blob's own file is ever left behind.
  for (const auto& name : names())
    EXPECT_EQ(name, blob_file_name(d));
}

}  // namespace
}  // namespace mirvel::node
