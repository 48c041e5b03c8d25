// The daemon content plane against our real daemon over its socket; the daemon's test switches
// stand in for older, broken and hostile daemons.
#include "content/pemto_plane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/file_io.h"
#include "base/hex.h"
#include "base/support/small_tmpfs.h"
#include "content/support/holding_proxy.h"
#include "pemto_daemon/limits.h"
#include "pemto_daemon/support/daemon_process.h"
#include "pemto_daemon/support/fail_dir_sync.h"
#include "pemto_proto/request.h"
#include "schema/blob_json.h"

// The plane runs in this process, and its own directory syncs fail as the daemon's do under
// fail_dir_sync.c: the first sync of a directory into which `fail_next_sync_of` dropped the
// marker takes the marker and fails, as a disk that goes bad after a rename would.
extern "C" int fsync(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
      ::unlinkat(fd, mirvel::pemto_daemon::testing::kFailSyncMarker, 0) == 0) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace mirvel::node {
namespace {

namespace fs = std::filesystem;
using pemto_daemon::testing::DaemonProcess;
using pemto_daemon::testing::TempDir;
using pemto_proto::Request;
using pemto_proto::ResponseData;
using schema::blob::Codec;
using schema::blob::GesturePath;
using schema::blob::Recording;
using test::HoldingProxy;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Plane = Pemto<PemtoSocket>;

const SocketAddr kHost = *SocketAddr::parse("192.0.2.1:9041");
const Recording kVoice{Codec::Opus, 1500};

// Big enough that the middle of the stored bytes lies in the payload.
wire::Bytes payload(uint8_t salt, size_t n = 2048) {
  wire::Bytes out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>(i * 7 + salt);
  return out;
}

GestureKey key_of(uint8_t b) {
  GestureKey k;
  k.bytes.fill(b);
  return k;
}

std::shared_ptr<Plane> open_plane(const fs::path& socket, const fs::path& work,
                                  PemtoOptions options = {}, PemtoSocket call = {}) {
  call.path = socket;
  auto p = Plane::open(std::move(call), work, options);
  EXPECT_TRUE(p) << p.error().full();
  return p ? *p : nullptr;
}

std::shared_ptr<Plane> open_plane(const DaemonProcess& d, const fs::path& work,
                                  PemtoOptions options = {}) {
  return open_plane(d.socket(), work, options);
}

Digest publish(Plane& p, const Identity& id, uint8_t salt, schema::blob::Kind kind = kVoice) {
  auto r = p.publish(id, key_of(salt), kind, payload(salt), 1000 + salt, kHost);
  EXPECT_TRUE(r) << r.error().full();
  if (!r) return {};
  EXPECT_EQ(r->persisted, Persisted::File);
  return r->digest;
}

pemto_proto::HashStatus hash_status(const DaemonProcess& d, const std::string& root) {
  auto r = d.call(Request::Status{root});
  EXPECT_TRUE(r && r->get_if<ResponseData::HashStatus>());
  if (!r || !r->get_if<ResponseData::HashStatus>()) return {};
  return r->get_if<ResponseData::HashStatus>()->status;
}

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

std::vector<Summary> sorted(std::vector<Summary> v) {
  std::sort(v.begin(), v.end(),
            [](const Summary& a, const Summary& b) { return a.digest < b.digest; });
  return v;
}

// The digests a plane lists.
std::set<std::string> listed(Plane& p) {
  std::set<std::string> out;
  for (const auto& s : p.all_summaries())
    out.insert(content::hex(s.digest));
  return out;
}

FetchTarget target_of(const Digest& digest, std::optional<Digest> root, uint8_t key = 9) {
  FetchTarget t;
  t.digest = digest;
  t.host = *SocketAddr::parse("198.51.100.7:4433");
  t.gesture_key = key_of(key);
  t.root = root;
  return t;
}

// What a fresh start on `work` reads of the index is what the daemon keeps: every blob it names
// is pinned there, and readable.
void expect_index_held(const DaemonProcess& d, const fs::path& work) {
  auto cold = open_plane(d, work);
  for (const auto& s : cold->all_summaries()) {
    const std::string root = content::hex(*cold->root(s.digest));
    EXPECT_TRUE(hash_status(d, root).pinned) << root << " listed, not pinned";
    EXPECT_TRUE(cold->get(s.digest)) << root << " listed, not readable";
  }
}

// Every content in the daemon's store as old as the grace a store gives it: collection takes
// what no pin holds, however it came there.
void age_store(const DaemonProcess& d) {
  for (const auto& e : fs::directory_iterator(d.store() / "blobs"))
    fs::last_write_time(
        e.path(), fs::last_write_time(e.path()) - pemto_daemon::kGcGrace - std::chrono::minutes(1));
}

// ---------------------------------------------------------------------------------------------
// Keeping blobs

TEST(PemtoPlane, PublishedBlobsComeBackAfterARestartAndAreReadOnceFromTheDaemon) {
  TempDir dir;
  DaemonProcess d(dir.path(), "d");
  const fs::path work = dir.path() / "work";
  Identity id = Identity::generate();
  auto p = open_plane(d, work);
  Digest a = publish(*p, id, 1);
  Digest b = publish(*p, id, 2);
  Digest c = publish(*p, id, 3, GesturePath{1});
  EXPECT_EQ(p->len(), 3u);
  EXPECT_EQ(p->recordings(), 2u);
  EXPECT_FALSE(p->is_empty());
  // Our own blobs are pinned for the local network.
  auto root_a = p->root(a);
  ASSERT_TRUE(root_a);
  EXPECT_TRUE(hash_status(d, content::hex(*root_a)).pinned);

  auto again = open_plane(d, work);
  EXPECT_EQ(sorted(again->all_summaries()), sorted(p->all_summaries()));
  EXPECT_EQ(again->summary(b), p->summary(b));
  EXPECT_EQ(again->root(c), p->root(c));
  EXPECT_EQ(again->recordings(), 2u);

  // The first read asks the daemon; once it is gone, the cache still answers.
  auto blob = again->get(b);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob, p->get(b));
  EXPECT_EQ(blob->payload, payload(2));
  d.stop();
  EXPECT_EQ(again->get(b), blob);

  auto cold = open_plane(d, work);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(cold->get(b));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              StartsWith(fmt::format("pemto get {} err: connecting to pemto at {}: ",
                                     content::hex(b), d.socket().native())));
  // Nothing of a digest it never held.
  EXPECT_FALSE(cold->get(Digest{}));
  EXPECT_FALSE(cold->summary(Digest{}));
  EXPECT_FALSE(cold->root(Digest{}));
}

TEST(PemtoPlane, RemoveForgetsUnpinsAndHasTheContentCollected) {
  TempDir dir;
  DaemonProcess d(dir.path(), "d");
  Identity id = Identity::generate();
  auto p = open_plane(d, dir.path() / "work");
  Digest a = publish(*p, id, 1);
  publish(*p, id, 2);
  std::string root = content::hex(*p->root(a));

  auto removed = p->remove(a);
  ASSERT_TRUE(removed) << removed.error().full();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(hash_status(d, root).pinned);
  EXPECT_FALSE(p->summary(a));
  EXPECT_FALSE(p->get(a));
  EXPECT_EQ(p->len(), 1u);
  // Gone from the daemon's disk too, and no longer handed out by it, however fresh it was.
  EXPECT_FALSE(hash_status(d, root).complete);
  EXPECT_FALSE(d.call(Request::Read{root}));
  EXPECT_FALSE(fs::exists(d.store() / "blobs" / root));
  // Never held: nothing to do.
  auto twice = p->remove(a);
  ASSERT_TRUE(twice);
  EXPECT_FALSE(*twice);
  EXPECT_EQ(open_plane(d, dir.path() / "work")->len(), 1u);
}

// A removal the daemon did not confirm (it is down, or restarting) changes nothing, here or in
// the index file, and goes through once the daemon is back: until then the content stays
// pinned and listed, never pinned and unlisted for good.
TEST(PemtoPlane, ARemovalTheDaemonDidNotConfirmCanBeTriedAgain) {
  TempDir dir;
  const fs::path work = dir.path() / "work";
  Identity id = Identity::generate();
  auto d = std::make_unique<DaemonProcess>(dir.path(), "d");
  auto p = open_plane(*d, work);
  Digest b = publish(*p, id, 2);
  const std::string root = content::hex(*p->root(b));

  d->stop();
  auto failed = p->remove(b);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().full(), StartsWith("connecting to pemto at"));
  EXPECT_EQ(p->summary(b), open_plane(d->socket(), work)->summary(b));
  EXPECT_TRUE(p->summary(b));

  d = std::make_unique<DaemonProcess>(dir.path(), "d");
  EXPECT_TRUE(hash_status(*d, root).pinned);
  auto again = p->remove(b);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_TRUE(*again);
  EXPECT_FALSE(hash_status(*d, root).pinned);
  EXPECT_EQ(p->len(), 0u);
  EXPECT_EQ(open_plane(*d, work)->len(), 0u);
}

TEST(PemtoPlane, IngestTakesOnlyBlobsMatchingTheirDigestAndDescribesThemByTheBlob) {
  TempDir dir;
  DaemonProcess d(dir.path(), "d");
  Identity author = Identity::generate();
  auto signed_blob =
      sign_blob(author, key_of(4), kVoice, payload(4), 1234, *SocketAddr::parse("[::1]:9"));
  ASSERT_TRUE(signed_blob);
  auto p = open_plane(d, dir.path() / "work");

  // A summary that claims another author and kind: the blob's own word counts.
  Summary claimed = signed_blob->summary;
  claimed.author = Identity::generate().peer_id();
  claimed.kind = GesturePath{7};
  claimed.bytes = 1;
  auto r = p->ingest(signed_blob->blob, claimed);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->digest, signed_blob->summary.digest);
  auto kept = p->summary(r->digest);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, signed_blob->summary);

  Summary wrong = signed_blob->summary;
  wrong.digest[0] ^= 1;
  auto refused = p->ingest(signed_blob->blob, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "digest mismatch");
  EXPECT_EQ(p->len(), 1u);
}

TEST(PemtoPlane, TheCacheIsBoundedAndKeepsTheMostRecentlyUsed) {
  TempDir dir;
  DaemonProcess d(dir.path(), "d");
  Identity id = Identity::generate();
  auto full = open_plane(d, dir.path() / "work");
  Digest a = publish(*full, id, 1);
  auto blob = full->get(a);
  ASSERT_TRUE(blob);
  const size_t one = sizeof(Blob) + blob->payload.size() + blob->signature.size();

  auto p = open_plane(d, dir.path() / "work", PemtoOptions{.cache_bytes = one * 5 / 2});
  Digest b = publish(*p, id, 2);
  Digest c = publish(*p, id, 3);
  ASSERT_TRUE(p->get(a));  // read back: now the most recent, b the least
  Digest e = publish(*p, id, 5);
  d.stop();
  EXPECT_TRUE(p->get(a));
  EXPECT_TRUE(p->get(e));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(p->get(b));
  EXPECT_FALSE(p->get(c));
  ::testing::internal::GetCapturedStderr();
}

TEST(PemtoPlane, RootsDecodeOnlyFrom32BytesOfHexInEitherCase) {
  TempDir dir;
  const std::string good = std::string(62, 'a') + "0F";
  struct Case {
    std::string root;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {good, std::string(62, 'a') + "0f"},
      {std::string(64, 'A'), std::string(64, 'a')},
      {std::string(63, 'a'), std::nullopt},
      {std::string(62, 'a'), std::nullopt},
      {std::string(66, 'a'), std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {"", std::nullopt},
  };
  PemtoIndex index;
  std::vector<Digest> digests;
  for (uint8_t i = 0; i < std::size(cases); ++i) {
    Summary s;
    s.digest.fill(i);
    s.host = kHost;
    index[content::hex(s.digest)] = IndexEntry{cases[i].root, s};
    digests.push_back(s.digest);
  }
  fs::create_directories(dir.path() / "work");
  std::ofstream(dir.path() / "work" / "index.json") << index_to_json(index);
  auto p = open_plane(dir.path() / "absent.sock", dir.path() / "work");
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto root = p->root(digests[i]);
    EXPECT_EQ(root ? std::optional(content::hex(*root)) : std::nullopt, cases[i].decoded)
        << cases[i].root;
  }
}

// ---------------------------------------------------------------------------------------------
// Older daemons

TEST(PemtoPlane, AnOlderDaemonGetsSpoolFilesAndMaterializesAndNothingIsLeftBehind) {
  TempDir dir;
  DaemonProcess d(dir.path(), "d", {{"PEMTO_TEST_MISBEHAVE", "old"}});
  const fs::path work = dir.path() / "work";
  Identity id = Identity::generate();
  auto p = open_plane(d, work);
  Digest a = publish(*p, id, 1);
  EXPECT_EQ(files_in(work), std::set<std::string>{"index.json"});

  // Many readers of one digest at once, on a plane that has to ask the daemon.
  auto cold = open_plane(d, work);
  std::vector<std::thread> readers;
  std::atomic<int> read_back{0};
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      if (auto blob = cold->get(a); blob && blob->payload == payload(1)) ++read_back;
    });
  // And many writers of one blob.
  auto signed_blob = sign_blob(id, key_of(2), kVoice, payload(2), 5, kHost);
  ASSERT_TRUE(signed_blob);
  std::atomic<int> stored{0};
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      if (p->ingest(signed_blob->blob, signed_blob->summary)) ++stored;
    });
  for (auto& t : readers)
    t.join();
  EXPECT_EQ(read_back, 8);
  EXPECT_EQ(stored, 8);
  EXPECT_EQ(files_in(work), std::set<std::string>{"index.json"});
  EXPECT_TRUE(open_plane(d, work)->get(signed_blob->summary.digest));
}

TEST(PemtoPlane, OnlyUnknownRequestErrorsCountAsAnOlderDaemon) {
  EXPECT_TRUE(predates_inline(Error("unknown variant `put`, expected one of `add`")));
  EXPECT_TRUE(predates_inline(Error("pemto error: unknown request").context("outer")));
  EXPECT_TRUE(predates_inline(Error("unknown request").context("pemto error")));
  EXPECT_FALSE(predates_inline(Error("pemto error: unknown hash")));
  EXPECT_FALSE(predates_inline(Error("Unknown Variant")));
}

// ---------------------------------------------------------------------------------------------
// Fetching from other daemons

struct TwoDaemons {
  explicit TwoDaemons(std::string ours_misbehave = "")
      : source(dir.path(), "src"),
        ours(dir.path(), "ours", {{"PEMTO_TEST_MISBEHAVE", ours_misbehave}}) {}
  TempDir dir;
  DaemonProcess source;
  DaemonProcess ours;
  Identity id = Identity::generate();
};

TEST(PemtoPlane, FetchPinsTheAnnouncedRootAndIndexesWhatItGot) {
  TwoDaemons t;
  auto theirs = open_plane(t.source, t.dir.path() / "theirs");
  Digest a = publish(*theirs, t.id, 1);
  Digest root = *theirs->root(a);
  auto ticket = theirs->export_provider(root);
  ASSERT_TRUE(ticket);

  auto p = open_plane(t.ours, t.dir.path() / "work");
  ASSERT_TRUE(p->import_provider(*ticket));
  auto blob = p->fetch(target_of(a, root));
  ASSERT_TRUE(blob) << blob.error().full();
  EXPECT_EQ(blob->payload, payload(1));
  auto s = p->summary(a);
  ASSERT_TRUE(s);
  // Place and holder from the announcement, the rest from the blob.
  EXPECT_EQ(s->gesture_key, key_of(9));
  EXPECT_EQ(s->host, *SocketAddr::parse("198.51.100.7:4433"));
  EXPECT_EQ(s->author, t.id.peer_id());
  EXPECT_EQ(s->published, 1001u);
  EXPECT_EQ(s->bytes, payload(1).size());
  EXPECT_EQ(p->root(a), root);
  auto st = hash_status(t.ours, content::hex(root));
  EXPECT_TRUE(st.complete);
  EXPECT_TRUE(st.pinned);
  EXPECT_EQ(open_plane(t.ours, t.dir.path() / "work")->summary(a), s);

  // Held: a second fetch is answered from the plane.
  t.source.stop();
  EXPECT_TRUE(p->fetch(target_of(a, std::nullopt)));
  // Without a root nothing can be asked for.
  Digest unknown{};
  unknown.fill(0x42);
  auto none = p->fetch(target_of(unknown, std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), fmt::format("no pemto root known for digest {} and none announced",
                                             content::hex(unknown)));
}

TEST(PemtoPlane, AlteredBytesAreNeitherReturnedNorKeptNorLeftPinned) {
  TwoDaemons t("alter-bytes");
  auto theirs = open_plane(t.source, t.dir.path() / "theirs");
  Digest a = publish(*theirs, t.id, 1);
  Digest root = *theirs->root(a);

  // Our own blob read back altered.
  auto p = open_plane(t.ours, t.dir.path() / "work");
  Digest own = publish(*p, t.id, 2);
  auto cold = open_plane(t.ours, t.dir.path() / "work");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(cold->get(own));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("pemto get {} err: digest mismatch\n", content::hex(own)));
  // It is still ours: the pin stays.
  EXPECT_TRUE(hash_status(t.ours, content::hex(*p->root(own))).pinned);

  // Someone else's blob, obtained through their ticket.
  ASSERT_TRUE(p->import_provider(*theirs->export_provider(root)));
  auto blob = p->fetch(target_of(a, root));
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().full(), "digest mismatch");
  EXPECT_FALSE(p->summary(a));
  EXPECT_EQ(p->len(), 1u);
  EXPECT_FALSE(hash_status(t.ours, content::hex(root)).pinned);
  t.ours.stop();
  EXPECT_FALSE(p->get(a));  // not cached either
  EXPECT_EQ(open_plane(t.ours, t.dir.path() / "work")->len(), 1u);
}

TEST(PemtoPlane, AFetchThatNeverCompletesTimesOutAndUnpins) {
  TwoDaemons t("never-pin");
  auto theirs = open_plane(t.source, t.dir.path() / "theirs");
  Digest a = publish(*theirs, t.id, 1);
  Digest root = *theirs->root(a);
  auto p = open_plane(t.ours, t.dir.path() / "work",
                      PemtoOptions{.fetch_deadline = 300ms, .fetch_poll = 20ms});
  // A ticket's import leaves no hold of its own: only the fetch holds what it gets.
  ASSERT_TRUE(p->import_provider(*theirs->export_provider(root)));
  EXPECT_FALSE(hash_status(t.ours, content::hex(root)).pinned);
  auto blob = p->fetch(target_of(a, root));
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().full(),
            fmt::format("timed out waiting for {} to complete", content::hex(root)));
  EXPECT_FALSE(hash_status(t.ours, content::hex(root)).pinned);
  EXPECT_EQ(p->len(), 0u);
  EXPECT_FALSE(fs::exists(p->index_path()));
}

TEST(PemtoPlane, AFailedFetchOfOneOfOurOwnRootsLeavesItPinned) {
  TwoDaemons t;
  auto p = open_plane(t.ours, t.dir.path() / "work");
  Digest own = publish(*p, t.id, 2);
  Digest root = *p->root(own);
  // A peer announces our root for a digest it does not hold.
  Digest other{};
  other.fill(7);
  ASSERT_FALSE(p->fetch(target_of(other, root)));
  EXPECT_TRUE(hash_status(t.ours, content::hex(root)).pinned);
}

// On a full disk the index cannot be rewritten: a removal or a fetch is then reported as failed
// and leaves the file naming exactly what the daemon keeps pinned for this plane.
TEST(PemtoPlane, WhatTheIndexFileCannotRecordIsNotReportedDone) {
  mirvel::testing::SmallTmpfs disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  TwoDaemons t;
  auto theirs = open_plane(t.source, t.dir.path() / "theirs");
  Digest theirs_blob = publish(*theirs, t.id, 1);
  Digest their_root = *theirs->root(theirs_blob);

  const fs::path work = disk.path() / "work";
  auto p = open_plane(t.ours, work);
  Digest own = publish(*p, t.id, 2);
  ASSERT_TRUE(disk.fill());

  ::testing::internal::CaptureStderr();
  auto removed = p->remove(own);
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error().full(), StartsWith("pemto index persist failed: "));
  EXPECT_TRUE(p->summary(own));

  ASSERT_TRUE(p->import_provider(*theirs->export_provider(their_root)));
  auto fetched = p->fetch(target_of(theirs_blob, their_root));
  ASSERT_FALSE(fetched);
  EXPECT_THAT(fetched.error().full(), StartsWith("pemto index persist failed: "));
  EXPECT_FALSE(p->summary(theirs_blob));
  EXPECT_FALSE(hash_status(t.ours, content::hex(their_root)).pinned);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("pemto index persist failed"));

  auto reopened = open_plane(t.ours, work);
  EXPECT_TRUE(reopened->summary(own));
  EXPECT_FALSE(reopened->summary(theirs_blob));

  // With room again both go through.
  disk.free();
  ASSERT_TRUE(p->remove(own));
  ASSERT_TRUE(p->fetch(target_of(theirs_blob, their_root)));
  reopened = open_plane(t.ours, work);
  EXPECT_FALSE(reopened->summary(own));
  EXPECT_TRUE(reopened->summary(theirs_blob));
}

// A removal reported as failed leaves the content as it was, pinned: a later removal has the
// daemon collect what is unpinned, and must not take with it a voice this node still lists and
// offers to its peers.
TEST(PemtoPlane, ARemovalReportedFailedLeavesTheContentPinned) {
  mirvel::testing::SmallTmpfs disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  TempDir dir;
  DaemonProcess d(dir.path(), "d");
  Identity id = Identity::generate();
  const fs::path work = disk.path() / "work";
  auto p = open_plane(d, work);
  const Digest kept = publish(*p, id, 1);
  const Digest later = publish(*p, id, 2);
  const std::string root = content::hex(*p->root(kept));
  ASSERT_TRUE(disk.fill());

  ::testing::internal::CaptureStderr();
  auto refused = p->remove(kept);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().full(), StartsWith("pemto index persist failed: "));
  EXPECT_TRUE(hash_status(d, root).pinned);

  // Room again: another withdrawal goes through, and the daemon collects after it.
  disk.free();
  ASSERT_TRUE(p->remove(later));
  EXPECT_TRUE(hash_status(d, root).complete) << "collected while still listed";
  EXPECT_TRUE(open_plane(d, work)->get(kept));
  // And the first can still be withdrawn.
  ASSERT_TRUE(p->remove(kept));
  EXPECT_FALSE(hash_status(d, root).complete);
  EXPECT_FALSE(open_plane(d, work)->summary(kept));
}

// Programs that share one daemon (two users' on one machine, the socket both find by default)
// hold its content each for itself: whatever one of them does with content another lists, and
// whatever collection follows, the other keeps it.
TEST(PemtoPlane, AnotherPlaneOnTheDaemonNeverLetsGoOfWhatThisOneLists) {
  struct Case {
    const char* name;
    // What the other plane does with our blob, given its digest and root.
    std::function<void(Plane& other, Plane& ours, const Digest& digest, const Digest& root)> act;
  };
  const Case cases[] = {
      {"fetched it, then let it go",
       [](Plane& other, Plane&, const Digest& digest, const Digest& root) {
         ASSERT_TRUE(other.fetch(target_of(digest, root)));
         ASSERT_TRUE(other.remove(digest));
       }},
      {"took a ticket for it",
       [](Plane& other, Plane& ours, const Digest&, const Digest& root) {
         ASSERT_TRUE(other.import_provider(*ours.export_provider(root)));
       }},
      {"fetched it as another digest, which it is not",
       [](Plane& other, Plane&, const Digest&, const Digest& root) {
         Digest claimed{};
         claimed.fill(0x5a);
         ASSERT_FALSE(other.fetch(target_of(claimed, root)));
       }},
      {"fetched it into a full index",
       [](Plane&, Plane& ours, const Digest& digest, const Digest& root) {
         TempDir full;
         auto other = open_plane(ours.socket().path, full.path(), PemtoOptions{.max_entries = 0});
         ASSERT_TRUE(other->import_provider(*ours.export_provider(root)));
         ASSERT_FALSE(other->fetch(target_of(digest, root)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DaemonProcess d(dir.path(), "d");
    Identity id = Identity::generate();
    auto ours = open_plane(d, dir.path() / "ours");
    auto other = open_plane(d, dir.path() / "other");
    const Digest voice = publish(*ours, id, 1);
    const Digest root = *ours->root(voice);
    c.act(*other, *ours, voice, root);
    // The collection any removal has the daemon run.
    ASSERT_TRUE(d.call(Request::Gc{}));
    EXPECT_TRUE(hash_status(d, content::hex(root)).pinned);
    expect_index_held(d, dir.path() / "ours");
    // Held once, by us: our own removal lets it go.
    ASSERT_TRUE(ours->remove(voice));
    EXPECT_FALSE(hash_status(d, content::hex(root)).complete);
  }
}

// A removal whose unpin the daemon is slow to answer (it may take minutes): until the daemon let
// go, the voice is held, and every read of the plane says so, though the index file already no
// longer names it. Taken for gone meanwhile, a fetch of it would have the node forget a voice
// that a failed removal then keeps. It goes only once the daemon let go of it.
TEST(PemtoPlane, AVoiceIsHeldUntilTheDaemonLetsGoOfIt) {
  struct Read {
    const char* name;
    bool (*held)(Plane& p, const Digest& voice);
  };
  const Read reads[] = {
      {"summary", [](Plane& p, const Digest& voice) { return p.summary(voice).has_value(); }},
      {"get", [](Plane& p, const Digest& voice) { return p.get(voice).has_value(); }},
      {"root", [](Plane& p, const Digest& voice) { return p.root(voice).has_value(); }},
      {"all_summaries",
       [](Plane& p, const Digest& voice) { return listed(p).contains(content::hex(voice)); }},
      {"len", [](Plane& p, const Digest&) { return p.len() == 2; }},
  };
  struct Case {
    const char* name;
    // Whether the unpin reaches the daemon; otherwise it fails as if the daemon went away, and
    // the removal, which cannot tell whether the daemon let go, keeps the voice.
    bool unpinned;
  };
  for (const Case c : {Case{"the unpin fails", false}, Case{"the unpin goes through", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DaemonProcess d(dir.path(), "d");
    HoldingProxy proxy(dir.path() / "proxy.sock", d.socket());
    Identity id = Identity::generate();
    const fs::path work = dir.path() / "work";
    // Nothing cached, so that a read asks the daemon.
    auto p = open_plane(proxy.path(), work, PemtoOptions{.cache_bytes = 0});
    const Digest voice = publish(*p, id, 1);
    publish(*p, id, 2);
    proxy.hold("unpin");

    auto removal = std::async(std::launch::async, [&] { return p->remove(voice); });
    ASSERT_TRUE(proxy.arrived("unpin", 1));
    for (const Read& r : reads)
      EXPECT_TRUE(r.held(*p, voice)) << r.name << " takes it for gone while the daemon holds it";
    // Stopped now, the node would not list it again, as the daemon may have let it go.
    EXPECT_FALSE(open_plane(d, work)->summary(voice));

    proxy.release("unpin", c.unpinned);
    ::testing::internal::CaptureStderr();
    auto removed = removal.get();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(removed.has_value(), c.unpinned);
    for (const Read& r : reads)
      EXPECT_EQ(r.held(*p, voice), !c.unpinned) << r.name;
    EXPECT_EQ(open_plane(d, work)->summary(voice).has_value(), !c.unpinned);
    expect_index_held(d, work);
  }
}

// A read of a voice that began while its removal waited for the daemon's unpin, and whose answer
// comes once the removal is over, leaves nothing of it behind: a removed voice kept in the cache
// would be played, and taken as held by a fetch, which would then never fetch it again.
TEST(PemtoPlane, AReadDuringARemovalLeavesNothingOfTheRemovedVoice) {
  TempDir dir;
  DaemonProcess d(dir.path(), "d");
  HoldingProxy proxy(dir.path() / "proxy.sock", d.socket());
  Identity id = Identity::generate();
  const fs::path work = dir.path() / "work";
  Digest voice, root;
  {
    auto first = open_plane(d, work);
    voice = publish(*first, id, 1);
    root = *first->root(voice);
  }
  // Opened again: nothing cached yet.
  auto p = open_plane(proxy.path(), work, PemtoOptions{.fetch_deadline = 1s, .fetch_poll = 20ms});
  proxy.hold("unpin");
  proxy.hold("gc");
  proxy.hold("read");
  auto removal = std::async(std::launch::async, [&] { return p->remove(voice); });
  ASSERT_TRUE(proxy.arrived("unpin", 1));
  auto reader = std::async(std::launch::async, [&] { return p->get(voice); });
  ASSERT_TRUE(proxy.arrived("read", 1));
  proxy.release("unpin", true);
  // The removal is over but for its collection; then the read's answer comes.
  ASSERT_TRUE(proxy.arrived("gc", 1));
  proxy.release("read", true);
  EXPECT_TRUE(reader.get()) << "the voice was held when the read began";
  proxy.release("gc", true);
  ::testing::internal::CaptureStderr();
  auto removed = removal.get();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(removed && *removed);

  EXPECT_FALSE(p->summary(voice));
  EXPECT_FALSE(p->get(voice)) << "the removed voice is still served";
  ::testing::internal::CaptureStderr();
  auto fetched = p->fetch(target_of(voice, root));
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fetched) << "a fetch found the removed voice without holding it";
}

// A fetch of a blob while its removal is on its way (an announcement of it, a play): in whichever
// order the two end, a blob the index names is one the daemon keeps. Until the daemon let go the
// blob is held and the fetch reads it as such; it finds the blob gone once the unpin is done, with
// the removal's collection still to come.
TEST(PemtoPlane, AFetchDuringARemovalLeavesWhatTheIndexNamesHeld) {
  struct Case {
    const char* name;
    // The fetch's pin waits until the removal is over; otherwise the removal's collection waits
    // until the fetch has read the blob.
    bool removal_first;
  };
  for (const Case c : {Case{"the removal's collection comes last", false},
                       Case{"the fetch's pin comes last", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DaemonProcess d(dir.path(), "d");
    HoldingProxy proxy(dir.path() / "proxy.sock", d.socket());
    Identity id = Identity::generate();
    const fs::path work = dir.path() / "work";
    // Nothing cached, so that the fetch asks the daemon.
    auto p = open_plane(proxy.path(), work,
                        PemtoOptions{.fetch_deadline = 1s, .fetch_poll = 20ms, .cache_bytes = 0});
    const Digest voice = publish(*p, id, 1);
    const Digest root = *p->root(voice);
    proxy.hold("gc");
    if (c.removal_first) proxy.hold("pin");

    auto removal = std::async(std::launch::async, [&] { return p->remove(voice); });
    ASSERT_TRUE(proxy.arrived("gc", 1));
    auto fetch = std::async(std::launch::async, [&] { return p->fetch(target_of(voice, root)); });
    if (c.removal_first) {
      ASSERT_TRUE(proxy.arrived("pin", 2));
      proxy.release("gc", true);
      ASSERT_TRUE(removal.get());
      proxy.release("pin", true);
      // Gone before the fetch asked for it again: nobody has it to give.
      EXPECT_FALSE(fetch.get());
      EXPECT_FALSE(p->summary(voice));
    } else {
      // The fetch has the blob read; it may be entering it.
      ASSERT_TRUE(proxy.arrived("read", 1));
      proxy.release("gc", true);
      ASSERT_TRUE(removal.get());
      auto fetched = fetch.get();
      ASSERT_TRUE(fetched) << fetched.error().full();
      EXPECT_TRUE(p->summary(voice));
      EXPECT_TRUE(hash_status(d, content::hex(root)).pinned);
    }
    expect_index_held(d, work);
  }
}

// A pin or an unpin that the daemon could not record (its disk is full) is an error, and the
// plane reports the store failed: the index and the daemon's pins agree after the daemon
// restarts.
TEST(PemtoPlane, PinsAndUnpinsTheDaemonCouldNotRecordAreNotReportedDone) {
  mirvel::testing::SmallTmpfs disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  TempDir dir;
  const fs::path work = dir.path() / "work";
  Identity id = Identity::generate();
  std::optional<DaemonProcess> d;
  d.emplace(disk.path(), "d");
  auto p = open_plane(*d, work);
  const Digest kept = publish(*p, id, 1);

  // Room for the blob's file, none for rewriting the daemon's pins.
  ASSERT_TRUE(disk.fill_leaving(4096));
  auto published = p->publish(id, key_of(2), kVoice, payload(2), 1002, kHost);
  ASSERT_FALSE(published) << "a publish reported done";
  EXPECT_THAT(published.error().full(), HasSubstr("No space left on device"));
  EXPECT_EQ(p->len(), 1u);

  auto removed = p->remove(kept);
  ASSERT_FALSE(removed) << "a removal reported done";
  EXPECT_THAT(removed.error().full(), HasSubstr("No space left on device"));
  EXPECT_TRUE(p->summary(kept));

  ASSERT_EQ(d->stop(), 0);
  disk.free();
  d.emplace(disk.path(), "d");
  EXPECT_EQ(open_plane(*d, work)->len(), 1u);
  expect_index_held(*d, work);
  auto pins = d->call(Request::List{});
  ASSERT_TRUE(pins && pins->get_if<ResponseData::Pins>());
  EXPECT_EQ(pins->get_if<ResponseData::Pins>()->pins.size(), 1u);
}

// A removal whose unpin fails after the disk filled up leaves the index file as it was, so
// that a restart finds the blob listed, as the daemon keeps it pinned and the caller was told.
TEST(PemtoPlane, ARemovalRefusedOnAFullDiskPutsTheIndexFileBack) {
  mirvel::testing::SmallTmpfs disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  TempDir dir;
  DaemonProcess d(dir.path(), "d");
  HoldingProxy proxy(dir.path() / "proxy.sock", d.socket());
  Identity id = Identity::generate();
  const fs::path work = disk.path() / "work";
  auto p = open_plane(proxy.path(), work);
  const Digest voice = publish(*p, id, 1);
  const Digest other = publish(*p, id, 2);
  proxy.hold("unpin");

  auto removal = std::async(std::launch::async, [&] { return p->remove(voice); });
  ASSERT_TRUE(proxy.arrived("unpin", 1));
  ASSERT_TRUE(disk.fill());
  proxy.release("unpin", false);
  ::testing::internal::CaptureStderr();
  auto removed = removal.get();
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(removed);
  EXPECT_TRUE(p->summary(voice));

  auto cold = open_plane(d, work);
  EXPECT_TRUE(cold->summary(voice)) << "pinned, but no longer listed after a restart";
  EXPECT_TRUE(cold->summary(other));
  expect_index_held(d, work);
  disk.free();
  EXPECT_THAT(files_in(work), ::testing::ElementsAre("index.json"));
}

// A publish that replaces an entry of the same digest under another root (the same voice again
// at another place within its second) while index.json cannot be written: the file still names
// the old root, so the old root's hold must stay until the file stops naming it. Given back at
// once, the next collection takes the content that the index a restart reads lists.
TEST(PemtoPlane, AnEntryReplacedWhileTheIndexFileCannotBeWrittenKeepsTheOldRootHeld) {
  mirvel::testing::SmallTmpfs disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  TempDir dir;
  DaemonProcess d(dir.path(), "d");
  Identity id = Identity::generate();
  const fs::path work = disk.path() / "work";
  auto p = open_plane(d, work);
  const Digest voice = publish(*p, id, 1);
  const std::string old_root = content::hex(*p->root(voice));
  ASSERT_TRUE(disk.fill());

  ::testing::internal::CaptureStderr();
  // The digest covers author, time, kind and payload, not the place: the same digest again.
  auto again = p->publish(id, key_of(2), kVoice, payload(1), 1001, kHost);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again) << again.error().full();
  ASSERT_EQ(again->digest, voice);
  ASSERT_EQ(again->persisted, Persisted::Failed);
  ASSERT_NE(content::hex(*p->root(voice)), old_root);

  // Any removal has the daemon collect; then the node restarts.
  ASSERT_TRUE(d.call(Request::Gc{}));
  auto cold = open_plane(d, work);
  ASSERT_TRUE(cold->entry(voice));
  EXPECT_EQ(cold->entry(voice)->root, old_root);
  EXPECT_TRUE(hash_status(d, old_root).pinned) << "the index file names it, unpinned";
  EXPECT_TRUE(cold->get(voice)) << "listed after a restart, collected";
}

// A removal's unpin that the daemon recorded but whose answer never came (the daemon killed
// between writing meta.json and answering, or answering after the plane gave up waiting): the
// outcome is unknown, so the voice is listed again only with a hold the daemon surely has, on
// content it holds complete; when that cannot be had, it stays removed. The daemon answers the pin
// after the unpin as made even for content a collection took in between (another removal's, or
// another program's), since it may yet obtain it elsewhere: that pin is given back. Never listed
// with nothing holding it, nor listed and unreadable.
TEST(PemtoPlane, ARemovalWhoseUnpinWentThroughUnansweredLeavesNothingListedUnheld) {
  struct Case {
    const char* name;
    std::vector<std::string> unanswered;
    // Whether a collection comes between the unpin and the pin after it.
    bool collected;
    bool listed;  // the removal is refused and the voice listed again
  };
  for (const Case& c :
       {Case{"the unpin", {"unpin"}, false, true},
        Case{"the unpin and the pin after it", {"unpin", "pin"}, false, false},
        Case{"the unpin, and a collection before the pin after it", {"unpin"}, true, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DaemonProcess d(dir.path(), "d");
    HoldingProxy proxy(dir.path() / "proxy.sock", d.socket());
    Identity id = Identity::generate();
    const fs::path work = dir.path() / "work";
    auto p = open_plane(proxy.path(), work, PemtoOptions{.cache_bytes = 0});
    const Digest voice = publish(*p, id, 1);
    const std::string root = content::hex(*p->root(voice));
    for (const auto& type : c.unanswered)
      proxy.lose_replies(type);
    if (c.collected) proxy.hold("pin");

    ::testing::internal::CaptureStderr();
    auto removing = std::async(std::launch::async, [&] { return p->remove(voice); });
    if (c.collected) {
      // The publish sent the first pin.
      EXPECT_TRUE(proxy.arrived("pin", 2));
      EXPECT_TRUE(d.call(Request::Gc{}));
      proxy.release("pin", true);
    }
    auto removed = removing.get();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(removed.has_value(), !c.listed);
    EXPECT_EQ(p->summary(voice).has_value(), c.listed);
    if (p->summary(voice)) {
      EXPECT_TRUE(p->get(voice)) << "listed by the live plane, not readable";
    }
    if (c.collected) {
      EXPECT_FALSE(hash_status(d, root).pinned) << "the pin after the unpin was kept";
    }
    // The collection another removal, or another program's, has the daemon run.
    ASSERT_TRUE(d.call(Request::Gc{}));
    expect_index_held(d, work);
    EXPECT_EQ(open_plane(d, work)->summary(voice).has_value(), c.listed);
  }
}

// A removal whose unpin, or a publish whose pin, the daemon wrote to meta.json but could not sync
// (a disk going bad), however the daemon answers: after the daemon restarts, and a collection
// that takes whatever no pin holds, every voice the index lists is still held and readable.
TEST(PemtoPlane, PinsAndUnpinsWhoseSyncFailedLeaveNothingListedUnheld) {
  struct Case {
    const char* name;
    std::function<void(Plane& p, const Identity& id, const Digest& voice)> act;
  };
  const Case cases[] = {
      {"a removal", [](Plane& p, const Identity&, const Digest& voice) { (void)p.remove(voice); }},
      {"a publish",
       [](Plane& p, const Identity& id, const Digest&) {
         (void)p.publish(id, key_of(2), kVoice, payload(2), 1002, kHost);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path work = dir.path() / "work";
    Identity id = Identity::generate();
    std::optional<DaemonProcess> d;
    d.emplace(dir.path(), "d", pemto_daemon::testing::fail_dir_sync_env());
    ASSERT_TRUE(d->running()) << d->stderr_text();
    auto p = open_plane(*d, work, PemtoOptions{.cache_bytes = 0});
    const Digest voice = publish(*p, id, 1);

    ASSERT_TRUE(pemto_daemon::testing::fail_next_sync_of(d->store()));
    ::testing::internal::CaptureStderr();
    c.act(*p, id, voice);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(pemto_daemon::testing::sync_failed(d->store())) << "no sync of meta.json failed";

    ASSERT_EQ(d->stop(), 0) << d->stderr_text();
    d.emplace(dir.path(), "d");
    age_store(*d);
    ASSERT_TRUE(d->call(Request::Gc{}));
    expect_index_held(*d, work);
  }
}

// An index rewrite whose new file took the old one's place, but whose directory could not be
// synced after it (a disk going bad): a restart reads the new file, so the plane lists what that
// file names, and holds it. A fetch that dropped its entry then and gave its hold back left the
// next start listing a voice that the next collection took; a removal that listed its voice
// again left the file no longer naming it.
TEST(PemtoPlane, IndexRewritesWhoseSyncFailedListWhatTheFileNamesAndHoldIt) {
  struct Case {
    const char* name;
    // Acts while the next sync of the plane's work directory fails; gives the voice it concerns.
    std::function<Digest(TwoDaemons& t, Plane& p, Plane& theirs, const Digest& own)> act;
  };
  const Case cases[] = {
      {"a fetch",
       [](TwoDaemons& t, Plane& p, Plane& theirs, const Digest&) {
         const Digest voice = publish(theirs, t.id, 2);
         const Digest root = *theirs.root(voice);
         EXPECT_TRUE(p.import_provider(*theirs.export_provider(root)));
         // Listed and held: the fetch is done, as the node takes it for.
         auto got = p.fetch(target_of(voice, root));
         EXPECT_TRUE(got) << got.error().full();
         return voice;
       }},
      {"a publish",
       [](TwoDaemons& t, Plane& p, Plane&, const Digest&) {
         auto r = p.publish(t.id, key_of(3), kVoice, payload(3), 1003, kHost);
         EXPECT_TRUE(r) << r.error().full();
         return r ? r->digest : Digest{};
       }},
      {"a removal",
       [](TwoDaemons&, Plane& p, Plane&, const Digest& own) {
         (void)p.remove(own);
         return own;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDaemons t;
    const fs::path work = t.dir.path() / "work";
    auto theirs = open_plane(t.source, t.dir.path() / "theirs");
    auto p = open_plane(t.ours, work, PemtoOptions{.cache_bytes = 0});
    const Digest own = publish(*p, t.id, 1);

    ASSERT_TRUE(pemto_daemon::testing::fail_next_sync_of(work));
    ::testing::internal::CaptureStderr();
    const Digest voice = c.act(t, *p, *theirs, own);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(pemto_daemon::testing::sync_failed(work)) << "no sync of the work dir failed";
    EXPECT_TRUE(p->summary(voice));
    EXPECT_EQ(listed(*p), listed(*open_plane(t.ours, work)))
        << "what the plane lists is not what a restart reads";

    // The collection any removal has the daemon run, once every grace is over.
    age_store(t.ours);
    ASSERT_TRUE(t.ours.call(Request::Gc{}));
    expect_index_held(t.ours, work);
  }
}

// A blob this plane stores while its content goes from the daemon: another program on the daemon
// holds the same content and lets it go (its retention, as this node takes the voice in), or the
// grace of this plane's put runs out (the clock jumped) and a collection comes, both between the
// put and its pin. The daemon answers the pin as made either way, since it may yet obtain the
// content elsewhere; the plane lists the blob only once the daemon holds it complete.
TEST(PemtoPlane, AStoreListsOnlyWhatTheDaemonHoldsComplete) {
  struct Case {
    const char* name;
    // Whether the other program holds the blob before this plane stores it.
    bool other_holds;
    std::function<void(DaemonProcess& d, Plane& other, const Digest& voice)> meanwhile;
  };
  const Case cases[] = {
      {"another program let it go", true,
       [](DaemonProcess&, Plane& other, const Digest& voice) { ASSERT_TRUE(other.remove(voice)); }},
      {"its grace ran out before the pin", false,
       [](DaemonProcess& d, Plane&, const Digest&) {
         age_store(d);
         ASSERT_TRUE(d.call(Request::Gc{}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DaemonProcess d(dir.path(), "d");
    HoldingProxy proxy(dir.path() / "proxy.sock", d.socket());
    Identity id = Identity::generate();
    const fs::path work = dir.path() / "work";
    auto p = open_plane(proxy.path(), work, PemtoOptions{.cache_bytes = 0});
    auto other = open_plane(d, dir.path() / "other");
    auto voice = sign_blob(id, key_of(1), kVoice, payload(1), 1001, kHost);
    ASSERT_TRUE(voice);
    if (c.other_holds) {
      ASSERT_TRUE(other->ingest(voice->blob, voice->summary));
    }
    proxy.hold("pin");

    auto stored =
        std::async(std::launch::async, [&] { return p->ingest(voice->blob, voice->summary); });
    ASSERT_TRUE(proxy.arrived("pin", 1));
    c.meanwhile(d, *other, voice->summary.digest);
    proxy.release("pin", true);
    ::testing::internal::CaptureStderr();
    auto result = stored.get();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_TRUE(p->summary(voice->summary.digest));
    expect_index_held(d, work);
  }
}

// A recording pushed to another daemon is handed over, not held there: the program there
// fetches it and later lets it go, and that daemon then collects it rather than keep every voice
// ever pushed to it.
TEST(PemtoPlane, AVoicePushedToAnotherDaemonGoesThereOnceItsProgramLetsItGo) {
  TwoDaemons t;
  auto theirs = open_plane(t.source, t.dir.path() / "theirs");
  Digest their_blob = publish(*theirs, t.id, 1);
  auto their_ticket = theirs->export_provider(*theirs->root(their_blob));
  ASSERT_TRUE(their_ticket);
  auto p = open_plane(t.ours, t.dir.path() / "work");
  const Digest a = publish(*p, t.id, 2);
  const Digest root = *p->root(a);
  ASSERT_TRUE(p->push_to(root, *their_ticket, kPushTtlSecs));
  ASSERT_TRUE(theirs->fetch(target_of(a, root)));
  ASSERT_TRUE(theirs->remove(a));
  EXPECT_FALSE(hash_status(t.source, content::hex(root)).pinned) << "pinned for nobody";
  EXPECT_FALSE(hash_status(t.source, content::hex(root)).complete) << "kept for nobody";
}

// ---------------------------------------------------------------------------------------------
// Tickets and pushes

TEST(PemtoPlane, PushesReachTheDaemonThatATicketNames) {
  TwoDaemons t;
  auto theirs = open_plane(t.source, t.dir.path() / "theirs");
  Digest their_blob = publish(*theirs, t.id, 1);
  auto their_ticket = theirs->export_provider(*theirs->root(their_blob));
  ASSERT_TRUE(their_ticket);

  auto p = open_plane(t.ours, t.dir.path() / "work");
  Digest a = publish(*p, t.id, 2);
  Digest root = *p->root(a);
  auto pushed = p->push_to(root, *their_ticket, kPushTtlSecs);
  ASSERT_TRUE(pushed) << pushed.error().full();
  EXPECT_TRUE(hash_status(t.source, content::hex(root)).complete);
  // They now fetch it from their own daemon.
  auto got = theirs->fetch(target_of(a, root));
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(got->payload, payload(2));

  // Allowances take a ticket or a raw node id.
  EXPECT_TRUE(p->allow_push_from(*their_ticket, kPushTtlSecs));
  Digest node_id{};
  node_id.fill(0xab);
  EXPECT_TRUE(p->allow_push_from(node_id, kPushTtlSecs));
  // A bare node id says nothing of where that daemon answers.
  auto unreachable = p->push_to(root, node_id, kPushTtlSecs);
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().full(),
              HasSubstr(fmt::format("no socket known for peer {}", content::hex(node_id))));

  const uint8_t not_text[] = {0xff, 0xfe, 0x00};
  auto bad = p->allow_push_from(not_text, kPushTtlSecs);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "ticket is not a string: invalid utf-8 sequence");
  auto bad_push = p->push_to(root, not_text, kPushTtlSecs);
  ASSERT_FALSE(bad_push);
  EXPECT_EQ(bad_push.error().message(), "ticket is not a string");
  auto bad_import = p->import_provider(not_text);
  ASSERT_FALSE(bad_import);
  EXPECT_EQ(bad_import.error().message(), "provider handle is not a valid pemto ticket string");

  // A ticket for content the daemon does not hold is not given.
  EXPECT_FALSE(p->export_provider(Digest{}));
}

TEST(PemtoPlane, PeersAreNamedByTicketTextOrRawNodeId) {
  Digest raw{};
  raw.fill(0x0c);
  EXPECT_EQ(peer_name(raw), hex::encode(raw));
  std::string ticket = "pemto1:" + std::string(64, 'a') + ":" + std::string(64, 'b') + ":/run/s";
  EXPECT_EQ(peer_name(std::span(reinterpret_cast<const uint8_t*>(ticket.data()), ticket.size())),
            ticket);
  std::string id(64, 'c');
  EXPECT_EQ(peer_name(std::span(reinterpret_cast<const uint8_t*>(id.data()), id.size())), id);
}

// ---------------------------------------------------------------------------------------------
// Status and failing daemons

TEST(PemtoPlane, StatusTellsNodeIdPinsAndRelays) {
  TempDir dir;
  DaemonProcess d(dir.path(), "d");
  auto p = open_plane(d, dir.path() / "work");
  publish(*p, Identity::generate(), 1);
  auto s = p->status();
  ASSERT_TRUE(s);
  auto daemon = d.call(Request::Status{});
  ASSERT_TRUE(daemon);
  EXPECT_EQ(*s,
            (PlaneStatus{"pemto", daemon->get_if<ResponseData::Status>()->status.node_id, 1, {}}));
  d.stop();
  EXPECT_FALSE(p->status());

  using pemto_proto::RelayInfo;
  const std::pair<RelayInfo, std::string> relays[] = {
      {{"r", true, "late", "no key"}, "denied: no key"},
      {{"r", false, "late", "no key"}, "denied: no key"},
      {{"r", true, "late", std::nullopt}, "connected"},
      {{"r", false, "late", std::nullopt}, "down: late"},
      {{"r", false, std::nullopt, std::nullopt}, "connecting"},
  };
  for (const auto& [relay, text] : relays)
    EXPECT_EQ(relay_state(relay), text);
}

TEST(PemtoPlane, DaemonFailuresAreErrorsWithTheirContextAndChangeNothing) {
  struct Case {
    std::string misbehave;
    PemtoSocket call;
    std::string error;
  };
  const Case cases[] = {
      {"stall", {{}, 200ms}, "reading pemto reply: timed out"},
      {"close", {}, "parsing pemto reply: "},
      {"wrong-kind", {}, "unexpected put reply: Done"},
      {"", {{}, kPemtoReadTimeout, 64}, "reading pemto reply: reply longer than 64 bytes"},
      {"absent", {}, "connecting to pemto at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.misbehave);
    TempDir dir;
    std::optional<DaemonProcess> d;
    fs::path socket = dir.path() / "absent.sock";
    if (c.misbehave != "absent") {
      d.emplace(dir.path(), "d",
                std::map<std::string, std::string>{{"PEMTO_TEST_MISBEHAVE", c.misbehave}});
      socket = d->socket();
    }
    auto p = open_plane(socket, dir.path() / "work", {}, c.call);
    auto r = p->publish(Identity::generate(), key_of(1), kVoice, payload(1), 1, kHost);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().full(), StartsWith(c.error));
    EXPECT_EQ(p->len(), 0u);
    EXPECT_FALSE(fs::exists(p->index_path()));
    EXPECT_FALSE(p->status());
  }

  // The daemon's own refusal carries its message.
  TempDir dir;
  DaemonProcess d(dir.path(), "d");
  auto r = PemtoSocket{d.socket()}.call(Request::Read{"nonsense"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().full(), StartsWith("pemto error: invalid hash \"nonsense\""));
}

// ---------------------------------------------------------------------------------------------
// The index file

IndexEntry entry_of(uint8_t n) {
  Summary s;
  s.gesture_key = key_of(n);
  s.digest.fill(n);
  s.author = Identity::from_seed(Identity::Seed{n}).peer_id();
  s.kind = kVoice;
  s.published = 100 + n;
  s.bytes = n;
  s.host = kHost;
  return IndexEntry{std::string(64, 'a' + n % 6), s};
}

TEST(PemtoIndexFile, WritesPrettyJsonAndReadsItBack) {
  EXPECT_EQ(index_to_json({}), "{}");
  PemtoIndex index;
  for (uint8_t n = 1; n <= 3; ++n)
    index[content::hex(entry_of(n).summary.digest)] = entry_of(n);
  std::string text = index_to_json(index);
  EXPECT_EQ(text.back(), '}');
  EXPECT_THAT(text, StartsWith("{\n  \""));
  EXPECT_THAT(text, HasSubstr(fmt::format("\": {{\n    \"root\": \"{}\",\n    \"summary\": {{\n",
                                          entry_of(1).root)));
  auto back = index_from_json(text);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, index);
  EXPECT_EQ(index_from_json("{}"), PemtoIndex{});
}

TEST(PemtoIndexFile, ReadsEntriesAsObjectsOrPairsAndRefusesMalformedOnes) {
  std::string summary = schema::blob::to_json(entry_of(1).summary, "", 0);
  auto doc = [](std::string_view body) { return fmt::format("{{\"k\": {}}}", body); };
  struct Case {
    std::string text;
    std::optional<std::string> root;  // or the error's start
    std::string error;
  };
  const Case cases[] = {
      {doc(fmt::format(R"({{"summary": {}, "x": [1, {{}}], "root": "r"}})", summary)), "r", ""},
      {doc(fmt::format(R"(["r", {}])", summary)), "r", ""},
      {fmt::format(R"({{"k": ["a", {0}], "k": ["b", {0}]}} )", summary), "b", ""},
      {doc(R"(["r"])"), std::nullopt,
       "invalid length 1, expected struct IndexEntry with 2 elements"},
      {doc(fmt::format(R"(["r", {}, 3])", summary)), std::nullopt,
       "invalid length 3, expected struct IndexEntry with 2 elements"},
      {doc(R"("r")"), std::nullopt, "invalid type: string \"r\", expected struct IndexEntry"},
      {doc(R"({"root": "r"})"), std::nullopt, "missing field `summary`"},
      {doc(fmt::format(R"({{"root": "r", "root": "s", "summary": {}}})", summary)), std::nullopt,
       "duplicate field `root`"},
      {doc(fmt::format(R"({{"root": "r", "summary": {}}})", summary)) + " x", std::nullopt,
       "trailing characters"},
      {"[]", std::nullopt, "invalid type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = index_from_json(c.text);
    if (c.root) {
      ASSERT_TRUE(r) << r.error().full();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(r->at("k").root, *c.root);
      EXPECT_EQ(r->at("k").summary, entry_of(1).summary);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().full(), StartsWith(c.error));
    }
  }
}

// An entry of index.json takes over a kilobyte however small its blob, so the entries the index
// takes are bounded, few enough that the file never grows past what opening reads: past them a
// store or a fetch is refused before anything is pinned.
TEST(PemtoIndexFile, TheIndexNamesNoMoreBlobsThanItsFileMayHold) {
  Summary widest;
  widest.gesture_key.bytes.fill(0xff);
  widest.digest.fill(0xff);
  widest.author.bytes.fill(0xff);
  widest.kind = Recording{Codec::Opus, std::numeric_limits<uint32_t>::max()};
  widest.published = std::numeric_limits<uint64_t>::max();
  widest.bytes = std::numeric_limits<uint32_t>::max();
  std::array<uint8_t, 16> ip;
  ip.fill(0xff);
  widest.host = SocketAddr::v6(ip, 65535, std::numeric_limits<uint32_t>::max());
  const PemtoIndex one{{std::string(64, 'f'), IndexEntry{std::string(64, 'f'), widest}}};
  EXPECT_LE(index_to_json(one).size(), kMaxIndexEntryBytes);
  EXPECT_LE(kMaxIndexEntries * kMaxIndexEntryBytes, kMaxIndexFileBytes);

  TwoDaemons t;
  auto theirs = open_plane(t.source, t.dir.path() / "theirs");
  const Digest their_blob = publish(*theirs, t.id, 1);
  const Digest their_root = *theirs->root(their_blob);
  auto p = open_plane(t.ours, t.dir.path() / "work", PemtoOptions{.max_entries = 2});
  const Digest first = publish(*p, t.id, 2);
  publish(*p, t.id, 3);
  const std::string full = "the pemto index names 2 blobs, as many as it may";
  auto refused = p->publish(t.id, key_of(4), kVoice, payload(4), 1004, kHost);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), full);
  ASSERT_TRUE(p->import_provider(*theirs->export_provider(their_root)));
  auto not_fetched = p->fetch(target_of(their_blob, their_root));
  ASSERT_FALSE(not_fetched);
  EXPECT_EQ(not_fetched.error().full(), full);
  EXPECT_FALSE(hash_status(t.ours, content::hex(their_root)).pinned);
  EXPECT_EQ(p->len(), 2u);
  // Room again once one goes.
  ASSERT_TRUE(p->remove(first));
  EXPECT_TRUE(p->fetch(target_of(their_blob, their_root)));
}

TEST(PemtoIndexFile, OpeningCreatesTheWorkDirAndRefusesAnIndexItCannotRead) {
  TempDir dir;
  const fs::path sock = dir.path() / "absent.sock";
  // Missing: empty, and nothing is written until something changes.
  auto p = Plane::open(PemtoSocket{sock}, dir.path() / "a" / "b");
  ASSERT_TRUE(p);
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
  EXPECT_EQ((*p)->len(), 0u);
  EXPECT_FALSE(fs::exists((*p)->index_path()));

  fs::create_directories(dir.path() / "bad");
  std::ofstream(dir.path() / "bad" / "index.json") << "{\"k\": ";
  auto bad = Plane::open(PemtoSocket{sock}, dir.path() / "bad");
  ASSERT_FALSE(bad);
  EXPECT_THAT(
      bad.error().full(),
      StartsWith(fmt::format("parsing {}: ", (dir.path() / "bad" / "index.json").native())));

  // An index that is there but cannot be read is not taken for an empty one.
  fs::create_directories(dir.path() / "odd" / "index.json");
  auto odd = Plane::open(PemtoSocket{sock}, dir.path() / "odd");
  ASSERT_FALSE(odd);
  EXPECT_THAT(odd.error().full(), StartsWith("reading "));

  std::ofstream(dir.path() / "file") << "x";
  auto not_dir = Plane::open(PemtoSocket{sock}, dir.path() / "file" / "work");
  ASSERT_FALSE(not_dir);
  EXPECT_THAT(not_dir.error().full(), StartsWith("creating pemto work dir "));
}

TEST(PemtoIndexFile, ScratchFilesLeftByACrashAreClearedOnceOld) {
  TempDir dir;
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  const std::string hex64(64, 'e');
  const std::string scratch[] = {hex64 + ".0123456789abcdef.blob", hex64 + ".0123456789abcdef.out",
                                 "index.json.0123456789abcdef.tmp"};
  // Not our scratch names, or still young: left alone.
  const std::string others[] = {"notes.txt", hex64 + ".blob", "index.json.tmp",
                                "index.json.0123456789abcdef.bak"};
  const std::string young = hex64 + ".fedcba9876543210.blob";
  auto make = [&](const std::string& name, bool old) {
    std::ofstream(work / name) << "x";
    timeval t[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    if (old) {
      ASSERT_EQ(::utimes((work / name).c_str(), t), 0);
    }
  };
  for (const auto& n : scratch)
    make(n, true);
  for (const auto& n : others)
    make(n, true);
  make(young, false);
  std::set<std::string> kept(std::begin(others), std::end(others));
  kept.insert(young);
  ASSERT_TRUE(Plane::open(PemtoSocket{dir.path() / "absent.sock"}, work));
  EXPECT_EQ(files_in(work), kept);
}

}  // namespace
}  // namespace mirvel::node
