// A node killed while it rewrites blob files must find every blob it held at its next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "content/blob_store.h"

namespace mirvel::node {
namespace {

namespace fs = std::filesystem;
using schema::blob::Codec;
using schema::blob::Recording;

constexpr int kBlobs = 4;
// 256 KiB per payload, with each payload filled with its blob's index byte.
constexpr size_t kPayloadBytes = 256 << 10;
constexpr int kKills = 30;

// Runs in the forked child: rewrites every blob's file over and over, announcing the end of the
// first full pass on `ready`, until it is killed.
[[noreturn]] void rewrite_forever(const fs::path& dir, int ready) {
  auto store = BlobStore::persistent(dir);
  // Each failing step exits with its own code (10 to 13), which the parent prints from the wait
  // status.
  if (!store) ::_exit(10);
  auto summaries = (*store)->all_summaries();
  // The child must find exactly the blobs the parent published, or it stops before rewriting
  // anything.
  if (summaries.size() != kBlobs) ::_exit(11);
  for (bool first = true;; first = false) {
    for (const auto& s : summaries) {
      auto blob = (*store)->get(s.digest);
      // Ingesting a blob that is already held takes it in again, file and all, so each pass
      // rewrites every blob's file.
      if (!blob || !(*store)->ingest(std::move(*blob), s.digest, s.gesture_key, s.host))
        ::_exit(12);
    }
    // The byte goes out once, after the first full pass, so the parent never kills before every
    // file has been rewritten at least once.
    if (first && ::write(ready, "x", 1) != 1) ::_exit(13);
  }
}

TEST(BlobStoreCrash, AKillDuringRewritesNeverCostsAHeldBlob) {
  std::string tmpl = (fs::temp_directory_path() / "blob_store_crash.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = fs::path(tmpl) / "blobs";

  std::vector<Summary> held;
  {
    auto store = BlobStore::persistent(dir);
    ASSERT_TRUE(store);
    Identity id = Identity::generate();
    for (int i = 0; i < kBlobs; ++i) {
      // Timestamps 1000 + i and payload bytes i keep the four digests distinct, so all four are
      // held.
      auto r = (*store)->publish(id, GestureKey{}, Recording{Codec::Opus, 1000},
                                 wire::Bytes(kPayloadBytes, static_cast<uint8_t>(i)), 1000 + i,
                                 *SocketAddr::parse("192.0.2.1:9041"));
      ASSERT_TRUE(r);
      // Each blob must be on disk before any child starts, or a kill could not be blamed for a
      // loss.
      ASSERT_EQ(r->persisted, Persisted::File);
    }
    held = (*store)->all_summaries();
  }

  // A fixed seed makes the sequence of kill delays the same on every run.
  std::mt19937 rng(3);
  for (int kill = 0; kill < kKills; ++kill) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      rewrite_forever(dir, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    char byte;
    // The parent has closed its write end, so this read returns 0 rather than hanging if the child
    // exits before writing.
    bool ready = ::read(pipe_fds[0], &byte, 1) == 1;
    ::close(pipe_fds[0]);
    // Kill at a varying point of some later pass.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution(0, 20000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(ready) << "child exited early with status " << status;
    // Only a signal counts here, since an exit code means a step in the child failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with status " << status;

    ::testing::internal::CaptureStderr();
    auto reopened = BlobStore::persistent(dir);
    std::string complaints = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reopened);
    // Any line on standard error, such as a file passed over, fails this kill.
    EXPECT_EQ(complaints, "") << "after kill " << kill;
    EXPECT_EQ((*reopened)->len(), held.size()) << "after kill " << kill;
    for (const auto& s : held) {
      auto blob = (*reopened)->get(s.digest);
      ASSERT_TRUE(blob) << "after kill " << kill;
      EXPECT_TRUE(verify_blob(*blob, s.digest));
      EXPECT_EQ((*reopened)->summary(s.digest), s);
    }
  }
  // The whole temporary root goes, not just the blob directory inside it.
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace mirvel::node
