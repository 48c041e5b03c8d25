// A daemon whose disk fails one sync of a directory, chosen by the test: the daemon runs with
// fail_dir_sync.c preloaded (`fail_dir_sync_env`), and the next fsync of a directory into which
// `fail_next_sync_of` dropped the marker fails with EIO. Only test targets that define
// FAIL_DIR_SYNC_PATH (the daemon's tests, see CMakeLists.txt) include this.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace mirvel::pemto_daemon::testing {

inline constexpr const char* kFailSyncMarker = "fail-next-sync";

// The environment of a daemon (`DaemonProcess`) that fails the syncs it is told to. Its sanitizer
// runtime must let the preloaded library come first.
inline std::map<std::string, std::string> fail_dir_sync_env() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan && *asan ? std::string(asan) + ":" : "";
  return {{"LD_PRELOAD", FAIL_DIR_SYNC_PATH},
          {"MIRVEL_FAIL_DIR_SYNC", kFailSyncMarker},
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

}  // namespace mirvel::pemto_daemon::testing
