// A daemon whose disk fails one sync of a directory, chosen by the test: the daemon runs with
// fail_dir_sync.c preloaded (`fail_dir_sync_env`), and the next fsync of a directory into which
// `fail_next_sync_of` dropped the marker fails with EIO. Such a daemon also holds the next sync
// of a file in a directory that a `HeldFileSync` names, until the test lets it go on or fail.
// Only test targets that define FAIL_DIR_SYNC_PATH (the daemon's tests, see CMakeLists.txt)
// include this.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace mirvel::pemto_daemon::testing {

inline constexpr const char* kFailSyncMarker = "fail-next-sync";
inline constexpr const char* kHoldSyncFifo = "hold-next-file-sync";

// The environment of a daemon (`DaemonProcess`) that fails the syncs it is told to. Its sanitizer
// runtime must let the preloaded library come first.
inline std::map<std::string, std::string> fail_dir_sync_env() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan && *asan ? std::string(asan) + ":" : "";
  return {{"LD_PRELOAD", FAIL_DIR_SYNC_PATH},
          {"MIRVEL_FAIL_DIR_SYNC", kFailSyncMarker},
          {"MIRVEL_HOLD_FILE_SYNC", kHoldSyncFifo},
          {"ASAN_OPTIONS", options + "verify_asan_link_order=0"}};
}

// The next sync of `dir` fails; true when the marker is in place.
inline bool fail_next_sync_of(const std::filesystem::path& dir) {
  std::ofstream(dir / kFailSyncMarker) << "";
  return std::filesystem::exists(dir / kFailSyncMarker);
}

// Whether the sync that `fail_next_sync_of(dir)` chose has failed (and taken its marker).
inline bool sync_failed(const std::filesystem::path& dir) {
  return !std::filesystem::exists(dir / kFailSyncMarker);
}

// The next sync of a file in `dir` (in the store's root: a rewrite of meta.json), held on its way
// before the rename, so that the test can act while the write is under way.
class HeldFileSync {
 public:
  explicit HeldFileSync(const std::filesystem::path& dir) : fifo_(dir / kHoldSyncFifo) {
    made_ = ::mkfifo(fifo_.c_str(), 0600) == 0;
  }
  ~HeldFileSync() {
    // A sync still held fails as the write end goes, and so does one only now coming.
    if (end_ < 0) end_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (end_ >= 0) ::close(end_);
    ::unlink(fifo_.c_str());
  }
  HeldFileSync(const HeldFileSync&) = delete;
  HeldFileSync& operator=(const HeldFileSync&) = delete;

  // Waits (a minute at most) until a sync is held: the daemon opens the FIFO for reading, and
  // only then can it be opened for writing without waiting.
  bool arrived() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (made_ && end_ < 0) {
      end_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (end_ >= 0) break;
      if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return end_ >= 0;
  }
  // Lets the held sync go on, or fail with EIO.
  void release(bool pass) {
    const char verdict = pass ? 'p' : 'f';
    if (end_ >= 0) (void)!::write(end_, &verdict, 1);
    if (end_ >= 0) ::close(end_);
    end_ = -1;
  }

 private:
  std::filesystem::path fifo_;
  bool made_ = false;
  int end_ = -1;
};

}  // namespace mirvel::pemto_daemon::testing
