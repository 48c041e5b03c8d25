// A real `pemto-daemon` as a child process, on a store and socket in a temporary directory. The
// destructor leaves nothing behind: the child is stopped and reaped, the directory removed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "pemto_proto/request.h"
#include "pemto_proto/response.h"

namespace mirvel::pemto_daemon::testing {

// A temporary directory, removed with everything in it. Short, because socket paths inside it
// must fit in 107 bytes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class DaemonProcess {
 public:
  // Starts the daemon with its store at `dir`/`name`, its socket at `dir`/`name`.sock and
  // XDG_RUNTIME_DIR = `dir` (so daemons sharing a directory discover each other), plus `env`.
  // Returns once the daemon listens: it says so on its standard output.
  DaemonProcess(const std::filesystem::path& dir, const std::string& name,
                std::map<std::string, std::string> env = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  const std::filesystem::path& socket() const { return socket_; }
  const std::filesystem::path& store() const { return store_; }
  // Whether it started and listens.
  bool running() const { return pid_ > 0; }
  // What it wrote to standard error so far.
  std::string stderr_text() const;

  // One request; the reply's data or the error (the daemon's message for an error reply).
  Result<pemto_proto::ResponseData> call(const pemto_proto::Request& request) const;

  // Sends it `sig` (SIGSTOP freezes it); true when it was sent.
  bool signal(int sig) const;
  // SIGTERM and wait: the exit status (0 for a clean stop), or -1 if it was not running.
  int stop();
  // SIGKILL and wait, as a crash or a power cut would end it.
  void kill();

 private:
  std::filesystem::path store_, socket_, stderr_path_;
  pid_t pid_ = -1;
};

}  // namespace mirvel::pemto_daemon::testing
