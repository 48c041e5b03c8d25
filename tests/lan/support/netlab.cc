/*
 * Builds a lab of virtual machines on one host for tests: each Machine is a fresh network and
 * mount namespace kept alive by a forked holder process that only pauses, while the parent keeps
 * descriptors to both namespaces. Machine::start forks children that join those namespaces with
 * setns, log to a file in the machine's directory and may talk over a socket pair. Machine::run,
 * and through it ip, default_route and set_forwarding, build on start. Lab owns the machines and
 * their directory, and connect joins two machines with a veth pair. A machine must be held before
 * anything runs in it; add_machine does that.
 */
#include "lan/support/netlab.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

namespace mirvel::netlab {

namespace fs = std::filesystem;

namespace {

// Searched in this order and the first executable path wins; Machine::ip takes the result without
// checking it, so unavailable must have found one first.
constexpr const char* kIpPaths[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kAvahiDaemon = "/usr/sbin/avahi-daemon";
// What a failing test shows of each log: its end.
constexpr size_t kLogTail = 6000;

// access checks with the real user and group ids of this process.
std::optional<std::string> ip_path() {
  for (const char* p : kIpPaths)
    if (::access(p, X_OK) == 0) return p;
  return std::nullopt;
}

// A file that cannot be opened gives an empty range, so a log not yet written reads as an empty
// string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A failure from opening, writing or closing all show in the stream state after close, so a
// missing directory is reported here too.
Result<void> write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return fail(fmt::format("cannot write {}", path.string()));
  return {};
}

// The pointers point into the strings of `v`, so `v` must outlive the result and not change; the
// trailing null ends the list as execve expects.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads the current flags first so only IFF_UP is added; run in the holder after unshare, it
// raises the new namespace's loopback, which starts down.
bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Where a file of the machine is bind-mounted: the file `path` names, links followed. When that
// lies under /run (a resolver's stub file, say), the machine's fresh /run lacks it, so the
// directories and an empty file are made there first.
struct BindTarget {
  std::string source;
  std::string target;
  std::vector<std::string> make_dirs;
  bool make_file = false;
};

// For a path resolving to /run/a/b/f: the loop starts at "a" (past "/" and "run"), pushes /run/a
// and /run/a/b, stops before the last part "f", and make_file is set.
BindTarget bind_target(const fs::path& source, const fs::path& path) {
  BindTarget t;
  t.source = source.string();
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  // When resolving fails the path is used as given.
  if (ec || real.empty()) real = path;
  t.target = real.string();
  // rfind at position 0 is a prefix test.
  if (real.string().rfind("/run/", 0) == 0) {
    fs::path dir = "/run";
    for (auto it = std::next(real.begin(), 2); it != real.end(); ++it) {
      if (std::next(it) == real.end()) break;
      dir /= *it;
      t.make_dirs.push_back(dir.string());
    }
    t.make_file = true;
  }
  return t;
}

// In the holder, after fork: system calls only. False when the file could not be put in place.
bool bind_into_place(const BindTarget& t) {
  // mkdir errors are ignored since a directory may already exist; only the mount below decides the
  // result.
  for (const auto& d : t.make_dirs)
    (void)::mkdir(d.c_str(), 0755);
  if (t.make_file) {
    const int fd = ::open(t.target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  return ::mount(t.source.c_str(), t.target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// run compares this text against "exit 0" to tell success.
std::string describe(int status) {
  if (WIFEXITED(status)) return fmt::format("exit {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

// A 10000-byte log becomes "..." followed by its last 6000 bytes.
std::string tail(const std::string& text) {
  if (text.size() <= kLogTail) return text;
  return "..." + text.substr(text.size() - kLogTail);
}

// Together with the pid, gives each Lab of this process a directory of its own.
std::atomic<int> lab_counter{0};

// Whether this process may make the namespaces a machine needs: a container may refuse them even
// to root. Tried once, in a child that ends at once.
bool namespaces_allowed() {
  // A function-local static, so the fork happens at most once per process; the child repeats the
  // holder's first three steps so this process's own namespaces stay untouched, and a failed fork
  // counts as refused.
  static const bool allowed = [] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const bool ok = ::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0;
      ::_exit(ok ? 0 : 1);
    }
    int st = 0;
    return pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }();
  return allowed;
}

}  // namespace

// Checks run in order and the first failing reason is returned; nullopt means a lab can be built.
std::optional<std::string> unavailable() {
  if (::geteuid() != 0) return "needs root to make network namespaces";
  if (!ip_path()) return "needs `ip` (iproute2) to make virtual cables";
  if (!namespaces_allowed()) return "this machine refuses new network and mount namespaces";
  return std::nullopt;
}

// Polls every 20 ms; `done` is tried at least once even with a zero limit, and true is returned
// only if it held before the deadline passed.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---- Process

Process::Process(std::string label, pid_t pid, fs::path log, int control)
    : label_(std::move(label)), pid_(pid), log_(std::move(log)), control_(control) {}

// stop reaps the child before the control socket is closed.
Process::~Process() {
  stop();
  if (control_ >= 0) ::close(control_);
}

std::string Process::log() const {
  return slurp(log_);
}

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error here instead of a
// SIGPIPE to the test process.
bool Process::send(std::string_view line) {
  if (control_ < 0) return false;
  std::string data(line);
  data += '\n';
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(control_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Bytes past the first newline stay in pending_ for the next call; on timeout or end of stream a
// partial line also stays there. The remaining time is recomputed on each pass, so retries after
// EINTR do not extend the limit.
std::optional<std::string> Process::reply(std::chrono::milliseconds limit) {
  if (control_ < 0) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto at = pending_.find('\n'); at != std::string::npos) {
      std::string line = pending_.substr(0, at);
      pending_.erase(0, at + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{control_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(control_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Lines are paired with questions by order alone: a line left over from an earlier ask that timed
// out is the first one returned.
std::optional<std::string> Process::ask(std::string_view line, std::chrono::milliseconds limit) {
  if (!send(line)) return std::nullopt;
  return reply(limit);
}

// waitpid reaps the child, so its status is kept in status_ and later calls answer from it without
// another wait.
bool Process::running() {
  if (status_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

std::optional<std::string> Process::ended() {
  if (running()) return std::nullopt;
  return status_ ? describe(*status_) : "gone";
}

// SIGTERM first, then SIGKILL after `grace`, followed by a blocking wait so the child is reaped.
void Process::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || !running()) return;
  ::kill(pid_, SIGTERM);
  if (wait_for([&] { return !running(); }, grace)) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
}

// ---- Machine

Machine::Machine(std::string name, fs::path dir) : name_(std::move(name)), dir_(std::move(dir)) {}

Machine::~Machine() {
  shut_down();
}

// Each Process destructor stops its own child; the holder goes last, then the namespace
// descriptors.
void Machine::shut_down() {
  // Daemons started later may lean on earlier ones (avahi on dbus): the newest go first.
  while (!processes_.empty())
    processes_.pop_back();
  // holder_ and the descriptors are reset to -1, so a second call, as from the destructor after an
  // explicit shut_down, does nothing.
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    int st;
    ::waitpid(holder_, &st, 0);
    holder_ = -1;
  }
  for (int* fd : {&net_fd_, &mnt_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// The files and bind targets are prepared before the fork so the holder only makes system calls.
Result<void> Machine::hold(const MachineSetup& setup) {
  if (auto w = write_file(dir_ / "resolv.conf", setup.resolv_conf); !w) return w;
  const BindTarget resolv = bind_target(dir_ / "resolv.conf", "/etc/resolv.conf");
  std::optional<BindTarget> hosts;
  if (setup.hosts) {
    if (auto w = write_file(dir_ / "hosts", *setup.hosts); !w) return w;
    hosts = bind_target(dir_ / "hosts", "/etc/hosts");
  }

  // The holder writes one byte on this pipe: '+' when ready, or the letter of the step that
  // failed. If it dies without writing, the read sees end of file.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return fail(Error::from_errno(errno).context("pipe"));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return fail(Error::from_errno(errno).context("fork"));
  }
  if (pid == 0) {
    // The holder: makes the namespaces, reports, then only keeps them alive.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto give_up = [&](char step) {
      (void)!::write(ready[1], &step, 1);
      ::_exit(1);
    };
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) give_up('u');
    // Making / recursively private keeps the mounts below from propagating to the host's mount
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) give_up('p');
    // A /run of its own: daemons keep their pid files and sockets there.
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) give_up('r');
    // The fresh /run is empty, so the directory avahi-daemon uses there, started later by
    // start_mdns, is made here.
    if (::mkdir("/run/avahi-daemon", 0755) != 0) give_up('a');
    if (!bind_into_place(resolv)) give_up('d');
    if (hosts && !bind_into_place(*hosts)) give_up('h');
    if (!loopback_up()) give_up('l');
    const char ok = '+';
    (void)!::write(ready[1], &ok, 1);
    ::close(ready[1]);
    // The holder lives until shut_down kills it or, through PDEATHSIG, until its parent dies.
    for (;;)
      ::pause();
  }
  ::close(ready[1]);
  // Recorded before the read so shut_down reaps the holder even when setup failed.
  holder_ = pid;
  char got = 0;
  ssize_t n;
  do
    n = ::read(ready[0], &got, 1);
  while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  // A holder that failed at unshare sends 'u', giving "failed at step 'u'"; a holder that died
  // silently gives '?'.
  if (n != 1 || got != '+')
    return fail(fmt::format("machine {}: the namespace holder failed at step '{}'", name_,
                            n == 1 ? got : '?'));
  // These descriptors are what start and in_network pass to setns.
  net_fd_ = ::open(fmt::format("/proc/{}/ns/net", pid).c_str(), O_RDONLY | O_CLOEXEC);
  mnt_fd_ = ::open(fmt::format("/proc/{}/ns/mnt", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (net_fd_ < 0 || mnt_fd_ < 0) return fail(fmt::format("machine {}: namespaces gone", name_));
  return {};
}

Result<Process*> Machine::start(std::string label, Program program) {
  if (program.argv.empty()) return fail("no program to start");
  const fs::path log_path = dir_ / (label + ".log");
  // O_TRUNC: starting another program under the same label overwrites its log.
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) return fail(Error::from_errno(errno).context("open " + log_path.string()));
  // Without talk both ends stay -1, so the Process gets no control socket and its send and reply
  // fail at once.
  int pair[2] = {-1, -1};
  if (program.talk && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ::close(log);
    return fail(Error::from_errno(errno).context("socketpair"));
  }
  // Everything the child needs is made before the fork: after it, system calls only.
  std::vector<char*> argv = c_strings(program.argv);
  std::vector<char*> envp = c_strings(program.env);
  const int dev_null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Copied to locals before the fork so the child touches only its own stack.
  const int net = net_fd_, mnt = mnt_fd_;
  const bool talk = program.talk;

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Exit codes 120, 121 and 122 show, through describe, which step failed in the child; 127
    // means execve failed.
    if (::setns(net, CLONE_NEWNET) != 0) ::_exit(120);
    if (::setns(mnt, CLONE_NEWNS) != 0) ::_exit(121);
    if (::chdir("/") != 0) ::_exit(122);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // The socket goes on stdin and descriptor 3. dup2 onto the same number would keep FD_CLOEXEC,
    // so when it already is 3 the flag is cleared directly; a dup2 to another number yields a
    // descriptor without it.
    if (talk) {
      ::dup2(pair[1], 0);
      if (pair[1] == 3)
        ::fcntl(3, F_SETFD, 0);
      else
        ::dup2(pair[1], 3);
    } else {
      ::dup2(dev_null, 0);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Saved before the closes below, which may change errno.
  const int fork_errno = errno;
  ::close(log);
  if (dev_null >= 0) ::close(dev_null);
  // With the parent's copy closed, only the child holds its end, so reply sees end of stream once
  // the child exits.
  if (pair[1] >= 0) ::close(pair[1]);
  if (pid < 0) {
    if (pair[0] >= 0) ::close(pair[0]);
    return fail(Error::from_errno(fork_errno).context("fork"));
  }
  // The Machine owns the Process; the returned pointer stays valid until run erases it or
  // shut_down.
  processes_.push_back(
      std::unique_ptr<Process>(new Process(std::move(label), pid, log_path, pair[0])));
  return processes_.back().get();
}

Result<std::string> Machine::run(const std::vector<std::string>& argv) {
  static std::atomic<int> runs{0};
  // The static counter gives each command in this process its own log name; the environment is
  // only PATH, and the output is stdout and stderr together.
  auto started = start(fmt::format("run-{}", runs++),
                       Program{argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, false});
  if (!started) return fail(std::move(started.error()));
  Process* p = *started;
  // A command still running after 30 s is stopped and then reported as failed.
  if (!wait_for([&] { return !p->running(); }, 30s)) p->stop();
  const std::string output = p->log();
  const std::string how = p->ended().value_or("still running");
  // The record of a finished command is of no further use.
  std::erase_if(processes_, [&](const auto& q) { return q.get() == p; });
  // Any other end, including a signal or a stop, fails with the command, machine, status and
  // output.
  if (how != "exit 0") {
    std::string cmd;
    for (const auto& a : argv)
      cmd += (cmd.empty() ? "" : " ") + a;
    return fail(fmt::format("{} in {}: {}: {}", cmd, name_, how, output));
  }
  return output;
}

Result<std::string> Machine::ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{*ip_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

Result<void> Machine::default_route(std::string_view via) {
  auto r = ip({"route", "add", "default", "via", std::string(via)});
  if (!r) return fail(std::move(r.error()));
  return {};
}

// /proc/sys/net belongs to the network namespace, so this changes forwarding for this machine
// only.
Result<void> Machine::set_forwarding(bool on) {
  auto r =
      run({"/bin/sh", "-c", fmt::format("echo {} > /proc/sys/net/ipv4/ip_forward", on ? 1 : 0)});
  if (!r) return fail(std::move(r.error()));
  return {};
}

std::string Machine::bus_env() const {
  return "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir_ / "bus").string();
}

// dbus-daemon must be listening before avahi-daemon starts, since the avahi configuration enables
// D-Bus and avahi gets the bus address from bus_env.
Result<void> Machine::start_mdns() {
  if (::access(kDbusDaemon, X_OK) != 0 || ::access(kAvahiDaemon, X_OK) != 0)
    return fail("needs dbus-daemon and avahi-daemon (scripts/install-deps installs them)");
  const fs::path bus = dir_ / "bus";
  if (auto w = write_file(dir_ / "bus.conf", fmt::format(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)",
                                                         bus.string()));
      !w)
    return w;
  // Host names must differ between the machines of one link, and between labs on one machine
  // they cannot meet anyway.
  if (auto w = write_file(dir_ / "avahi.conf",
                          fmt::format("[server]\nhost-name={}-{}\nuse-ipv4=yes\nuse-ipv6=no\n"
                                      "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                                      "[publish]\npublish-hinfo=no\npublish-workstation=no\n",
                                      name_, ::getpid()));
      !w)
    return w;

  auto dbus = start(
      "dbus",
      Program{
          {kDbusDaemon, "--nofork", "--config-file=" + (dir_ / "bus.conf").string()}, {}, false});
  if (!dbus) return fail(std::move(dbus.error()));
  // The second running() check makes a daemon that exited a failure even if its socket appeared.
  if (!wait_for([&] { return fs::exists(bus) || !(*dbus)->running(); }) || !(*dbus)->running())
    return fail(fmt::format("dbus-daemon in {} did not come up: {}", name_, (*dbus)->log()));

  auto avahi =
      start("avahi", Program{{kAvahiDaemon, "-f", (dir_ / "avahi.conf").string(), "--no-drop-root",
                              "--no-chroot", "--no-rlimits", "--no-proc-title"},
                             {bus_env()},
                             false});
  if (!avahi) return fail(std::move(avahi.error()));
  Process* a = *avahi;
  // Ready means the startup line appeared in avahi's log while it is still running.
  if (!wait_for([&] {
        return a->log().find("Server startup complete") != std::string::npos || !a->running();
      }) ||
      !a->running())
    return fail(fmt::format("avahi-daemon in {} did not come up: {}", name_, a->log()));
  return {};
}

// setns on a network namespace changes only the calling thread, so a fresh thread enters it and
// the caller stays where it was; `fn` runs only when entry succeeded.
bool Machine::in_network(const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    entered = ::setns(net_fd_, CLONE_NEWNET) == 0;
    if (entered) fn();
  });
  t.join();
  return entered;
}

// Only processes still recorded appear; commands from run are erased once finished.
std::string Machine::logs() const {
  std::string out;
  for (const auto& p : processes_)
    out += fmt::format("--- {}/{} ---\n{}\n", name_, p->label(), tail(p->log()));
  return out;
}

// ---- Lab

Lab::Lab() {
  // Pid plus counter keeps labs of one process and of concurrent processes apart; a leftover
  // directory of an earlier process with the same pid is removed first.
  dir_ = fs::temp_directory_path() /
         fmt::format("mirvel-lab-{}-{}", ::getpid(), lab_counter.fetch_add(1));
  std::error_code ec;
  fs::remove_all(dir_, ec);
  fs::create_directories(dir_);
}

Lab::~Lab() {
  // Machines go newest first, and all of them before the directory is removed.
  while (!machines_.empty())
    machines_.pop_back();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Result<Machine*> Lab::add_machine(std::string name, MachineSetup setup) {
  const fs::path dir = dir_ / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("cannot make {}: {}", dir.string(), ec.message()));
  machines_.push_back(std::unique_ptr<Machine>(new Machine(std::move(name), dir)));
  Machine* m = machines_.back().get();
  // Popping the failed machine runs its destructor, which reaps its holder; its directory stays
  // until the lab goes.
  if (auto held = m->hold(setup); !held) {
    machines_.pop_back();
    return fail(std::move(held.error()));
  }
  return m;
}

Result<std::pair<std::string, std::string>> Lab::connect(Machine& a, std::string_view a_cidr,
                                                         Machine& b, std::string_view b_cidr) {
  // Unique on this machine (the pid), at most 15 bytes: "v" + 7 digits + "x" + 2 + 1.
  const int n = cables_++;
  const std::string name_a = fmt::format("v{}x{}a", ::getpid(), n);
  const std::string name_b = fmt::format("v{}x{}b", ::getpid(), n);
  // The veth pair is made inside a's namespace and its peer is moved into b's namespace, named by
  // b's holder pid.
  auto made = a.ip({"link", "add", name_a, "type", "veth", "peer", "name", name_b, "netns",
                    std::to_string(b.holder_)});
  if (!made) return fail(std::move(made.error()));
  for (auto [m, ifname, cidr] : {std::tuple{&a, name_a, a_cidr}, std::tuple{&b, name_b, b_cidr}}) {
    // An empty cidr leaves that end without an address, as for a port joined to a bridge; an empty
    // result stands in for the skipped command.
    if (auto r = cidr.empty() ? Result<std::string>(std::string())
                              : m->ip({"addr", "add", std::string(cidr), "dev", ifname});
        !r)
      return fail(std::move(r.error()));
    if (auto r = m->ip({"link", "set", ifname, "up"}); !r) return fail(std::move(r.error()));
  }
  // The first name is a's end, the second b's.
  return std::pair{name_a, name_b};
}

std::string Lab::logs() const {
  std::string out;
  for (const auto& m : machines_)
    out += m->logs();
  return out;
}

}  // namespace mirvel::netlab
