// A node that dies while it rewrites the daemon plane's index, or whose disk fills up during the
// rewrite, must start again with every entry; so must one killed at any moment while it stores
// and forgets blobs, each of which rewrites the index.
//
// The child that rewrites the index runs under a file size limit: writing past it kills the
// process with SIGXFSZ right in the middle of the write (or, with the signal ignored, fails the
// write as a full disk would). That hits the write itself every time, where a kill at a random
// moment would nearly always land before or after it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "content/pemto_plane.h"
#include "pemto_daemon/support/daemon_process.h"

namespace mirvel::node {
namespace {

namespace fs = std::filesystem;
using pemto_daemon::testing::DaemonProcess;
using pemto_daemon::testing::TempDir;
using Plane = Pemto<PemtoSocket>;

// Entries in the index to begin with: a few hundred kilobytes of JSON.
constexpr int kEntries = 300;
constexpr int kKills = 20;

// An index of `kEntries` entries for blobs like `model`, written directly: storing each through
// the daemon would rewrite an ever longer index hundreds of times.
void write_index(const fs::path& work, const SignedBlob& model) {
  PemtoIndex index;
  for (int i = 0; i < kEntries; ++i) {
    IndexEntry e{std::string(64, 'a'), model.summary};
    e.summary.digest[0] = static_cast<uint8_t>(i);
    e.summary.digest[1] = static_cast<uint8_t>(i >> 8);
    index[content::hex(e.summary.digest)] = e;
  }
  fs::create_directories(work);
  std::ofstream(work / "index.json") << index_to_json(index);
}

SignedBlob blob_of(const Identity& id, uint8_t n) {
  auto b = sign_blob(id, GestureKey{}, schema::blob::Recording{}, wire::Bytes(64, n), 1000 + n,
                     *SocketAddr::parse("192.0.2.1:9041"));
  EXPECT_TRUE(b);
  return *b;
}

// How the rewrite is cut: the process is killed, or the write fails as on a full disk, with the
// node's standard error on that full disk too (a log file beside the data), so that what it says
// of the failure cannot be written either.
enum class Cut { Killed, WriteFails, WriteFailsAndSoDoesStderr };

// Runs in the forked child: stores one more blob with the index's file size limited to `limit`.
// Exits 0 when the store succeeded but its index could not be written.
[[noreturn]] void store_with_limit(const fs::path& socket, const fs::path& work,
                                   const SignedBlob& blob, rlim_t limit, Cut cut) {
  auto p = Plane::open(PemtoSocket{socket}, work);
  if (!p) ::_exit(10);
  if (cut != Cut::Killed) ::signal(SIGXFSZ, SIG_IGN);
  if (cut == Cut::WriteFailsAndSoDoesStderr) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0 || ::dup2(full, STDERR_FILENO) < 0) ::_exit(13);
  }
  rlimit r{limit, limit};
  if (::setrlimit(RLIMIT_FSIZE, &r) != 0) ::_exit(11);
  auto stored = (*p)->ingest(blob.blob, blob.summary);
  ::_exit(stored && stored->persisted == Persisted::Failed ? 0 : 12);
}

TEST(PemtoPlaneCrash, ADeathOrFullDiskDuringAnIndexRewriteLeavesAnIndexThatLoads) {
  TempDir dir;
  DaemonProcess d(dir.path(), "d");
  const fs::path work = dir.path() / "work";
  Identity id = Identity::generate();
  write_index(work, blob_of(id, 0));
  const rlim_t size = fs::file_size(work / "index.json");

  uint8_t n = 1;
  for (rlim_t limit : {rlim_t{1}, size / 3, size / 2, size - 1}) {
    for (Cut cut : {Cut::Killed, Cut::WriteFails, Cut::WriteFailsAndSoDoesStderr}) {
      SCOPED_TRACE(fmt::format("limit {} of {}, {}", limit, size,
                               cut == Cut::Killed       ? "killed"
                               : cut == Cut::WriteFails ? "write fails"
                                                        : "write fails, and so does stderr"));
      SignedBlob blob = blob_of(id, n++);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) store_with_limit(d.socket(), work, blob, limit, cut);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (cut == Cut::Killed) {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
      } else {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
      auto p = Plane::open(PemtoSocket{d.socket()}, work);
      ASSERT_TRUE(p) << p.error().full();
      EXPECT_EQ((*p)->len(), size_t{kEntries});
      EXPECT_FALSE((*p)->summary(blob.summary.digest));
    }
  }
  // Unhindered, the same store goes through.
  SignedBlob blob = blob_of(id, n);
  auto p = Plane::open(PemtoSocket{d.socket()}, work);
  ASSERT_TRUE(p);
  auto stored = (*p)->ingest(blob.blob, blob.summary);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->persisted, Persisted::File);
  EXPECT_EQ((*Plane::open(PemtoSocket{d.socket()}, work))->len(), size_t{kEntries + 1});
}

// Runs in the forked child: stores and forgets `blob` over and over, each step a rewrite of the
// index, announcing the end of the first round on `ready`, until it is killed.
[[noreturn]] void store_and_forget_forever(const fs::path& socket, const fs::path& work,
                                           const SignedBlob& blob, int ready) {
  auto p = Plane::open(PemtoSocket{socket}, work);
  if (!p) ::_exit(10);
  for (bool first = true;; first = false) {
    auto stored = (*p)->ingest(blob.blob, blob.summary);
    if (!stored || stored->persisted != Persisted::File) ::_exit(11);
    if (!(*p)->remove(blob.summary.digest)) ::_exit(12);
    if (first && ::write(ready, "x", 1) != 1) ::_exit(13);
  }
}

TEST(PemtoPlaneCrash, AKillAtAnyMomentOfIndexRewritesLeavesAnIndexThatLoads) {
  TempDir dir;
  DaemonProcess d(dir.path(), "d");
  const fs::path work = dir.path() / "work";
  Identity id = Identity::generate();
  write_index(work, blob_of(id, 0));
  const SignedBlob blob = blob_of(id, 1);

  std::mt19937 rng(7);
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE(kill);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      store_and_forget_forever(d.socket(), work, blob, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    char byte;
    const bool ready = ::read(pipe_fds[0], &byte, 1) == 1;
    ::close(pipe_fds[0]);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution(0, 30000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(ready) << "child exited early with status " << status;
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with status " << status;

    ::testing::internal::CaptureStderr();
    auto p = Plane::open(PemtoSocket{d.socket()}, work);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(p) << p.error().full();
    // Every entry it began with, and the blob either stored or forgotten, never half of it.
    const size_t held = (*p)->len();
    EXPECT_TRUE(held == size_t{kEntries} || held == size_t{kEntries + 1}) << held;
    EXPECT_EQ((*p)->summary(blob.summary.digest).has_value(), held == size_t{kEntries + 1});
  }
}

}  // namespace
}  // namespace mirvel::node
