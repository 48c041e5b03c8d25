/*
 * Runs the daemon binary as a child with posix_spawn, its environment being the current one
 * overridden by the test's settings. The constructor returns only after the daemon's first line of
 * standard output. pid_ holds the child while it lives; stop and kill reap it and reset pid_ to
 * -1, so the destructor SIGKILLs only a child still running. call goes through the socket path,
 * not the pid. TempDir makes a directory under /tmp and removes it recursively, ignoring errors.
 */
#include "pemto_daemon/support/daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "pemto_daemon/client.h"

extern char** environ;

namespace mirvel::pemto_daemon::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  char tmpl[] = "/tmp/pemto-XXXXXX";
  // mkdtemp fills in the XXXXXX in place. If the directory cannot be made, the whole test run
  // aborts.
  if (!::mkdtemp(tmpl)) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

DaemonProcess::DaemonProcess(const fs::path& dir, const std::string& name,
                             std::map<std::string, std::string> env)
    : store_(dir / name), socket_(dir / (name + ".sock")), stderr_path_(dir / (name + ".err")) {
  // try_emplace adds each default only when the caller's env lacks that name, so callers can
  // override store, socket, runtime directory or discovery.
  env.try_emplace("PEMTO_STORE", store_.native());
  env.try_emplace("PEMTO_SOCKET", socket_.native());
  env.try_emplace("XDG_RUNTIME_DIR", dir.native());
  env.try_emplace("PEMTO_DISCOVERY", "false");
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // Inherited variables are copied only when env does not name them, so each name appears once
    // in the child's environment.
    if (!env.contains(std::string(v.substr(0, v.find('='))))) vars.emplace_back(v);
  }
  for (const auto& [k, v] : env)
    if (!(k == "PEMTO_TEST_MISBEHAVE" && v.empty())) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars)
    envp.push_back(v.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::string program = PEMTO_DAEMON_PATH;
  std::string arg = "--user";
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return;
  }
  // The daemon's first line says it listens; end of file says it died first.
  char c;
  bool line = false;
  // Reads byte by byte up to the first newline. End of file or an error first means the daemon
  // exited before it listened.
  while (::read(out[0], &c, 1) == 1) {
    if (c == '\n') {
      line = true;
      break;
    }
  }
  ::close(out[0]);
  pid_ = pid;
  // A child that never wrote its line is stopped and reaped, leaving pid_ at -1 so running() is
  // false.
  if (!line) stop();
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string DaemonProcess::stderr_text() const {
  std::ifstream in(stderr_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<pemto_proto::ResponseData> DaemonProcess::call(const pemto_proto::Request& request) const {
  return pemto_daemon::call(socket_, request, std::chrono::seconds(120));
}

bool DaemonProcess::signal(int sig) const {
  return pid_ > 0 && ::kill(pid_, sig) == 0;
}

int DaemonProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // Death by a signal maps to 128 plus its number; SIGKILL (9), for example, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void DaemonProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace mirvel::pemto_daemon::testing
