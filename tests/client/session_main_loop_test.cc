// What the session does on the UI thread stays short whatever the disk: the
// lists are synced to disk by a worker.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "client/session.h"
#include "schema/assoc.h"
#include "support/session_fixture.h"

namespace {

// Which threads sync files: every fsync of this program is noted before it is
// done.
std::mutex sync_mu;
std::vector<pid_t> sync_threads;

pid_t this_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::vector<pid_t> syncs() {
  std::lock_guard g(sync_mu);
  return sync_threads;
}

} // namespace

extern "C" int fsync(int fd) {
  static const auto real =
      reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  {
    std::lock_guard g(sync_mu);
    sync_threads.push_back(this_thread());
  }
  return real(fd);
}

namespace mirvel::client {
namespace {

using namespace session_test;
using namespace ::testing;

class SessionMainLoop : public SessionFixture {};

TEST_F(SessionMainLoop, ListChangesAreSyncedToDiskByAnotherThread) {
  make();
  const pid_t ui = this_thread();
  GestureKey a, b;
  a.bytes[0] = b.bytes[0] = 0x20;
  b.bytes[2] = 0x33;
  const Summary link = hold(stranger, b, schema::blob::Association{1},
                            schema::assoc::encode({{}, b, a, 100}));
  (void)link;
  const size_t before = syncs().size();
  s().open_place(a);
  s().finish_stroke(arc(30)); // ignored at a place; touches nothing on disk
  s().open_place(b);          // recents, and the reply link seen there
  s().toggle_favourite(b);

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

} // namespace
} // namespace mirvel::client
