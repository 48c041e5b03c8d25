// A node that dies while it rewrites the daemon plane's index, or whose disk fills up during the
// rewrite, must start again with every entry.
//
// The child that rewrites the index runs under a file size limit: writing past it kills the
// process with SIGXFSZ right in the middle of the write (or, with the signal ignored, fails the
// write as a full disk would). That hits the write itself every time, where a kill at a random
// moment would nearly always land before or after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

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

enum class Cut { Killed, WriteFails };

// Runs in the forked child: stores one more blob with the index's file size limited to `limit`.
// Exits 0 when the store succeeded but its index could not be written.
[[noreturn]] void store_with_limit(const fs::path& socket, const fs::path& work,
                                   const SignedBlob& blob, rlim_t limit, Cut cut) {
  auto p = Plane::open(PemtoSocket{socket}, work);
  if (!p) ::_exit(10);
  if (cut == Cut::WriteFails) ::signal(SIGXFSZ, SIG_IGN);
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
  auto blob_of = [&](uint8_t n) {
    auto b = sign_blob(id, GestureKey{}, schema::blob::Recording{}, wire::Bytes(64, n), 1000 + n,
                       *SocketAddr::parse("192.0.2.1:9041"));
    EXPECT_TRUE(b);
    return *b;
  };
  {
    // Entries for other blobs, written directly: storing each through the daemon would rewrite
    // an ever longer index hundreds of times.
    SignedBlob model = blob_of(0);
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
  const rlim_t size = fs::file_size(work / "index.json");

  uint8_t n = 1;
  for (rlim_t limit : {rlim_t{1}, size / 3, size / 2, size - 1}) {
    for (Cut cut : {Cut::Killed, Cut::WriteFails}) {
      SCOPED_TRACE(fmt::format("limit {} of {}, {}", limit, size,
                               cut == Cut::Killed ? "killed" : "write fails"));
      SignedBlob blob = blob_of(n++);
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
  SignedBlob blob = blob_of(n);
  auto p = Plane::open(PemtoSocket{d.socket()}, work);
  ASSERT_TRUE(p);
  auto stored = (*p)->ingest(blob.blob, blob.summary);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->persisted, Persisted::File);
  EXPECT_EQ((*Plane::open(PemtoSocket{d.socket()}, work))->len(), size_t{kEntries + 1});
}

}  // namespace
}  // namespace mirvel::node
