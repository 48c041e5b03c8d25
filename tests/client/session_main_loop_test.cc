// What the session does on the UI thread stays short whatever the disk, the encoder and the
// index: a recording is encoded and stored on a worker, the lists are synced to disk by one, and
// a stroke sorts the whole index once, however many places it looks at afterwards.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/key.h"
#include "client/saved_lists.h"
#include "client/session.h"
#include "content/blob_store.h"
#include "schema/assoc.h"
#include "support/session_fixture.h"

namespace {

// Which threads sync files: every fsync of this program is noted before it is done.
std::mutex sync_mu;
std::vector<pid_t> sync_threads;

pid_t this_thread() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

std::vector<pid_t> syncs() {
  std::lock_guard g(sync_mu);
  return sync_threads;
}

}  // namespace

// Set, every sync takes this long: a slow disk.
std::atomic<int> sync_delay_ms{0};

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  {
    std::lock_guard g(sync_mu);
    sync_threads.push_back(this_thread());
  }
  if (const int ms = sync_delay_ms.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return real(fd);
}

namespace mirvel::client {
namespace {

using namespace session_test;
using namespace ::testing;

class SessionMainLoop : public SessionFixture {};

// Only a caller that waits on another thread for a publish the test holds meets this: it then
// fails rather than hangs.
constexpr auto kHeldAtMost = std::chrono::minutes(2);

// A store that holds every publish until the test, having checked what the caller did meanwhile,
// lets it go: however long a loaded machine keeps the test from its checks. A publish made on the
// test's own thread goes through at once, as holding it would only hang the test: the checks then
// find it stored before the caller went on.
class HeldStore {
 public:
  explicit HeldStore(RecordingPlane& plane) {
    plane.before_publish = [gate = gate_, caller = this_thread()] {
      gate->storer = this_thread();
      if (gate->storer == caller) return;
      std::unique_lock lk(gate->mu);
      gate->cv.wait_for(lk, kHeldAtMost, [&] { return gate->released; });
    };
  }
  // Whatever the checks did, nothing is held past the test.
  ~HeldStore() { release(); }
  HeldStore(const HeldStore&) = delete;
  HeldStore& operator=(const HeldStore&) = delete;

  // Holds the publishes to come.
  void hold() {
    std::lock_guard g(gate_->mu);
    gate_->released = false;
    gate_->storer = 0;
  }
  void release() {
    {
      std::lock_guard g(gate_->mu);
      gate_->released = true;
    }
    gate_->cv.notify_all();
  }
  // The thread of the latest publish; 0 before any.
  pid_t storer() const { return gate_->storer; }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<pid_t> storer{0};
  };
  // Shared with the plane, which keeps calling it after the test.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(SessionMainLoop, ARecordingIsEncodedAndStoredWhileTheCallerGoesOn) {
  make();
  GestureKey here;
  here.bytes[0] = 0x20;
  s().open_place(here);

  HeldStore held(*plane);

  const auto returned = s().publish_recording(std::vector<float>(48000 * 5, 0.1f));
  const bool stored_before_return = plane->all_summaries().size() > 0;
  EXPECT_FALSE(stored_before_return) << "the caller waited for the store";
  EXPECT_EQ(returned, Outputs{Output::VoicesChanged});
  EXPECT_TRUE(s().saving());
  EXPECT_FALSE(s().saved_at());
  held.release();
  s().settle();
  EXPECT_NE(held.storer(), this_thread());
  EXPECT_FALSE(s().saving());
  EXPECT_EQ(s().take_saved(), (Outputs{Output::RecordingSaved, Output::VoicesChanged}));
  EXPECT_EQ(s().saved_at(), t);
  EXPECT_EQ(s().list_recordings().size(), 1u);
  EXPECT_THAT(s().take_saved(), IsEmpty());
}

// A stroke that opens a new place stores the place's sketch, and a reply bound to a drawn stroke
// stores its link and the new place's sketch: with the content daemon, a call that may take up
// to its reply timeout. The caller goes on meanwhile; the outcome comes as a recording's does.
TEST_F(SessionMainLoop, SketchesAndReplyLinksAreStoredWhileTheCallerGoesOn) {
  struct Case {
    const char* what;
    bool reply;
    Outputs returned, taken;
  };
  const Case cases[] = {
      {"a new place", false, {Output::Arrived, Output::VoicesChanged}, {}},
      {"a reply to a drawn stroke",
       true,
       {Output::ChooserChanged},
       {Output::ReplyPublished, Output::VoicesChanged}},
  };
  make();
  GestureKey here;
  here.bytes[0] = 0x20;
  here.bytes[5] = 0x52;
  const Summary voice = hold(stranger, here, recording_kind(900));

  HeldStore held(*plane);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    held.hold();
    s().reset_flow();
    const auto stroke = arc(40, c.reply ? 2.0 : 5.0);
    const GestureKey drawn = key_of_stroke(stroke);
    Outputs returned;
    if (c.reply) {
      s().open_place(here);
      ASSERT_EQ(s().reply_request(voice.digest, stroke), Outputs{Output::ChooserChanged});
      returned = s().reply_bind(0);
    } else {
      ASSERT_EQ(s().finish_stroke(stroke), Outputs{Output::CandidatesReady});
      returned = s().pick(0);
    }
    EXPECT_FALSE(s().sketch_summary(drawn)) << "the caller waited for the store";
    EXPECT_EQ(returned, c.returned);
    EXPECT_THAT(s().take_saved(), IsEmpty());
    held.release();
    s().settle();
    EXPECT_NE(held.storer(), 0);
    EXPECT_NE(held.storer(), this_thread());
    EXPECT_EQ(s().take_saved(), c.taken);
    EXPECT_TRUE(s().sketch_summary(drawn)) << "the sketch was never stored";
  }
}

TEST_F(SessionMainLoop, ASaveFinishingElsewhereLeavesNoMarkThere) {
  make(SessionConfig::default_for(std::nullopt));
  GestureKey here, there;
  here.bytes[0] = there.bytes[0] = 0x20;
  there.bytes[4] = 0x61;
  s().open_place(here);
  s().publish_recording(std::vector<float>(24000, 0.1f));
  s().open_place(there);
  s().settle();
  EXPECT_EQ(s().take_saved(), Outputs{Output::VoicesChanged});
  EXPECT_FALSE(s().saved_at()) << "the mark, and the kiosk's reset, came to another place";
  // The voice itself is kept where it was recorded.
  s().open_place(here);
  EXPECT_EQ(s().list_recordings().size(), 1u);
}

TEST_F(SessionMainLoop, ListChangesAreSyncedToDiskByAnotherThread) {
  make();
  const pid_t ui = this_thread();
  GestureKey a, b;
  a.bytes[0] = b.bytes[0] = 0x20;
  b.bytes[2] = 0x33;
  const Summary link =
      hold(stranger, b, schema::blob::Association{1}, schema::assoc::encode({{}, b, a, 100}));
  (void)link;
  const size_t before = syncs().size();
  s().open_place(a);
  s().finish_stroke(arc(30));  // ignored at a place; touches nothing on disk
  s().open_place(b);           // recents, and the reply link seen there
  s().toggle_favourite(b);
  s().settle();

  // Everything is on disk once the writer is done...
  s().saved_lists().flush();
  EXPECT_EQ(SavedLists(dir).recents(), (std::vector{b, a}));
  EXPECT_EQ(SavedLists(dir).favourites(), std::vector{b});
  EXPECT_EQ(SavedLists(dir).seen_reply_count(), 1u);
  // ... and none of it was synced on the caller's thread.
  const std::vector<pid_t> after = syncs();
  ASSERT_GT(after.size(), before);
  for (size_t i = before; i < after.size(); ++i)
    EXPECT_NE(after[i], ui) << "sync " << i - before << " ran on the UI thread";
}

TEST_F(SessionMainLoop, AStrokeSortsTheIndexOnceWhateverItLooksAtAfterwards) {
  make();
  const auto stroke = arc(40);
  const GestureKey drawn = key_of_stroke(stroke);
  // Seven places near the stroke, each with a voice and its published sketch (not held), and
  // many more further off.
  std::vector<GestureKey> near_places;
  std::map<GestureKey, Digest> voice_of;
  uint8_t tag = 1;
  for (uint32_t d = 8; d <= 56; d += 8) {
    const GestureKey k = key_near(drawn, d);
    near_places.push_back(k);
    voice_of[k] = announced(stranger.peer_id(), k, recording_kind(), tag++).digest;
    announced(stranger.peer_id(), k, schema::blob::GesturePath{1}, tag++);
  }
  for (uint32_t i = 0; i < 100; ++i) {
    // Every direction code half a turn away: far from the stroke whatever the shape bytes.
    GestureKey far = drawn;
    for (size_t b = 1; b <= 12; ++b)
      far.bytes[b] ^= 0x88;
    far.bytes[13] = static_cast<uint8_t>(i);
    announced(stranger.peer_id(), far, recording_kind(), tag++);
  }
  // The sketches' holder has answered this node before: every anchor's sketch may be fetched
  // from it, not only as many as the rate for unproven hosts allows.
  answers_probe(other_addr);
  auto scans = [&] { return host().substrate->lock()->discovery.index().scans(); };

  const uint64_t before = scans();
  ASSERT_EQ(s().finish_stroke(stroke), Outputs{Output::CandidatesReady});
  ASSERT_EQ(s().deck().size(), 8u);
  s().pick(1);
  const auto rows = s().list_recordings();
  for (const Candidate& c : s().deck())
    s().shape_for(c.key);
  s().settle();
  // One for the deck; one, on a worker, to announce the user's own voices near the place.
  EXPECT_LE(scans() - before, 2u);

  // What it found is the nearest places, nearest first.
  std::vector<GestureKey> expected = near_places;
  std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
    return key::key_distance(drawn, a) < key::key_distance(drawn, b);
  });
  for (size_t i = 1; i < s().deck().size(); ++i) {
    EXPECT_EQ(s().deck()[i].key, expected[i - 1]) << i;
    EXPECT_EQ(s().deck()[i].distance, key::key_distance(drawn, expected[i - 1])) << i;
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].digest, voice_of.at(s().current()->key));
  // The anchors' sketches were asked for, from their own places.
  host().workers->wait_idle();
  EXPECT_EQ(plane->fetched().size(), 7u);
}

// The program ends as `main` ends it once its loop is over: the exit hook, then `_Exit`, with no
// destructors. What the user did just before must be there when the program starts again on the
// same data directory.
class SessionAtExit : public SessionMainLoop {
 protected:
  // In a child process: a session on a store in the data directory, `act`, the exit hook, `_Exit`.
  // Returns once the child has ended; its stderr must match `said`.
  void end_at_once(const std::function<void(Session&)>& act, const std::string& said) {
    EXPECT_EXIT(
        {
          plane->store = *node::BlobStore::persistent(dir / "blobs");
          make();
          act(s());
          s().finish_before_exit();
          std::fflush(stdout);
          std::fflush(stderr);
          std::_Exit(0);
        },
        ExitedWithCode(0), said);
  }
  GestureKey here() const {
    GestureKey k;
    k.bytes[0] = 0x20;
    k.bytes[3] = 0x41;
    return k;
  }
};

TEST_F(SessionAtExit, ARecordingStillBeingSavedIsThereAfterARestart) {
  end_at_once(
      [&](Session& s) {
        s.open_place(here());
        // A store that takes its time, as the content daemon may.
        plane->before_publish = [] { std::this_thread::sleep_for(300ms); };
        s.publish_recording(std::vector<float>(48000, 0.1f));
      },
      "finishing 1 recording\\(s\\) before closing");
  auto store = node::BlobStore::persistent(dir / "blobs");
  ASSERT_TRUE(store);
  size_t voices = 0;
  for (const Summary& sum : (*store)->all_summaries())
    voices += same_place(sum.gesture_key, here()) &&
              std::holds_alternative<schema::blob::Recording>(sum.kind);
  EXPECT_EQ(voices, 1u) << "the voice was lost at the end of the program";
}

TEST_F(SessionAtExit, TheListsLatestChangesAreThereAfterARestart) {
  end_at_once(
      [&](Session& s) {
        // A disk that takes its time over each sync.
        sync_delay_ms = 200;
        s.open_place(here());
        s.toggle_favourite(here());
      },
      "");
  EXPECT_EQ(SavedLists(dir).favourites(), std::vector{here()});
  EXPECT_EQ(SavedLists(dir).recents(), std::vector{here()});
}

// A save ends in every case: the record button waits for it.
TEST_F(SessionMainLoop, ASaveThatThrowsEndsAndSaysSo) {
  make();
  GestureKey here;
  here.bytes[0] = 0x20;
  s().open_place(here);
  plane->before_publish = [] { throw std::runtime_error("the store fell over"); };
  testing::internal::CaptureStderr();
  s().publish_recording(std::vector<float>(24000, 0.1f));
  s().settle();
  EXPECT_FALSE(s().saving()) << "the record button would stay off for good";
  EXPECT_EQ(s().take_saved(), Outputs{Output::VoicesChanged});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("recording not saved: saving failed: the store fell over"));
  EXPECT_FALSE(s().saved_at());
  EXPECT_THAT(s().list_recordings(), IsEmpty());
}

// The new voice is announced to the members of the place it was recorded at, even when the user
// has gone elsewhere before the store was done.
TEST_F(SessionMainLoop, ANewVoiceIsAnnouncedWhereItWasRecorded) {
  make();
  GestureKey a, b;
  a.bytes[0] = b.bytes[0] = 0x20;
  b.bytes[4] = 0x61;
  Identity at_a = Identity::generate(), at_b = Identity::generate();
  PeerSocket peer_a, peer_b;

  HeldStore held(*plane);

  s().open_place(a);
  member_joins(at_a.peer_id(), peer_a.addr, a);
  s().publish_recording(std::vector<float>(24000, 0.1f));
  s().open_place(b);
  member_joins(at_b.peer_id(), peer_b.addr, b);
  // Arriving at B re-announces the own voices near it to its members, on a thread of its own;
  // done before the voice is stored, what B's members hear of the voice can come only from its
  // save.
  s().settle_announcements();
  held.release();
  s().settle();
  const Outputs done = s().take_saved();
  ASSERT_EQ(done, Outputs{Output::VoicesChanged});

  auto voices_announced = [](const std::vector<schema::Frame>& frames) {
    std::vector<GestureKey> out;
    for (const auto& f : frames)
      if (auto* blob = std::get_if<schema::body::Blob>(&f.body))
        if (auto* ann = std::get_if<schema::blob::Announce>(&blob->message))
          if (std::holds_alternative<schema::blob::Recording>(ann->summary.kind))
            out.push_back(ann->summary.gesture_key);
    return out;
  };
  EXPECT_THAT(voices_announced(peer_a.drain()), ElementsAre(a));
  EXPECT_THAT(voices_announced(peer_b.drain()), IsEmpty())
      << "the voice recorded at A was announced to B's members";
}

// A busy place (a kiosk after its first hundred visitors) lists what was left last, the voice
// just recorded first of all.
TEST_F(SessionMainLoop, ABusyPlaceListsItsNewestVoices) {
  make();
  GestureKey here;
  here.bytes[0] = 0x20;
  hold(stranger, here, schema::blob::GesturePath{1});
  std::vector<Summary> visitors;
  for (int i = 0; i < 100; ++i) {
    const Identity visitor = Identity::generate();
    visitors.push_back(hold(visitor, here, recording_kind(), {static_cast<uint8_t>(i), 1, 2},
                            unix_t - 1000 + static_cast<uint64_t>(i)));
  }
  s().open_place(here);
  ASSERT_THAT(save(std::vector<float>(24000, 0.1f)), Contains(Output::RecordingSaved));

  const auto rows = s().list_recordings();
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(rows.front().own) << "the voice just recorded is not in the list";
  EXPECT_LE(rows.size(), kNearSummaries);
  const bool newest_visitor_listed = std::any_of(
      rows.begin(), rows.end(), [&](const RowVM& r) { return r.digest == visitors.back().digest; });
  const bool oldest_visitor_listed = std::any_of(rows.begin(), rows.end(), [&](const RowVM& r) {
    return r.digest == visitors.front().digest;
  });
  EXPECT_TRUE(newest_visitor_listed);
  EXPECT_FALSE(oldest_visitor_listed);
  // Its sketch, the oldest summary there, is still found.
  EXPECT_TRUE(s().sketch_summary(here));
}

}  // namespace
}  // namespace mirvel::client
