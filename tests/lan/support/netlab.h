// Machines on a network, for tests: each machine is a network namespace of its own, with a mount
// namespace of its own (so it has its own /run, /etc/resolv.conf and, when asked, /etc/hosts);
// cables between machines are veth pairs; programs run inside a machine as children of the test.
//
// A machine is held by one process that does nothing but keep its namespaces alive, so they go
// away with it whatever happens to the test. The lab stops every process it started by pid, its
// own holders last, when it is dropped. The ends of a cable are made inside the two machines, so
// no interface of the lab ever appears on the test machine's own network.
//
// Routers are machines too: give one cables to two networks, `set_forwarding(true)` and the
// routes and firewall rules it needs through `run` (for example `iptables -t nat ...`).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mirvel::netlab {

using namespace std::chrono_literals;

// Why machines cannot be made here (not root, no `ip`), or none when they can.
std::optional<std::string> unavailable();

// What to run inside a machine.
struct Program {
  // argv[0] is the program's path.
  std::vector<std::string> argv;
  // The whole environment of the program.
  std::vector<std::string> env;
  // The program takes lines on its standard input and answers each on file descriptor 3.
  bool talk = false;
};

// A program running inside a machine. Its standard output and error go to its log file.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& label() const { return label_; }
  const std::filesystem::path& log_path() const { return log_; }
  std::string log() const;

  // One line to the program's standard input (a line break is added). False when it is gone.
  bool send(std::string_view line);
  // The next line it answered on file descriptor 3, waiting at most `limit`.
  std::optional<std::string> reply(std::chrono::milliseconds limit = 30s);
  // `send`, then `reply`.
  std::optional<std::string> ask(std::string_view line, std::chrono::milliseconds limit = 30s);

  // Whether it still runs; an ended program is reaped.
  bool running();
  // How it ended ("exit 0", "signal 9"), or none while it runs.
  std::optional<std::string> ended();
  // SIGTERM, then SIGKILL when it has not ended within `grace`; waits for it either way.
  void stop(std::chrono::milliseconds grace = 5s);

 private:
  friend class Machine;
  Process(std::string label, pid_t pid, std::filesystem::path log, int control);

  std::string label_;
  pid_t pid_ = -1;
  std::filesystem::path log_;
  int control_ = -1;  // our end of the command socket, or -1
  std::string pending_;
  std::optional<int> status_;
};

// What a machine looks like inside, besides its cables.
struct MachineSetup {
  // Its /etc/resolv.conf. By default it names a server on the machine's own loopback, where
  // nothing answers: names fail at once instead of leaving the machine.
  std::string resolv_conf = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  // Its /etc/hosts, when given; otherwise the test machine's.
  std::optional<std::string> hosts;
};

class Machine {
 public:
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const std::string& name() const { return name_; }
  // A directory of the machine's own on the test machine's file system: logs, data, sockets.
  const std::filesystem::path& dir() const { return dir_; }

  // Runs `argv` inside the machine to its end: its output (standard output and error) on
  // success, an error naming the command, its status and its output otherwise.
  Result<std::string> run(const std::vector<std::string>& argv);
  // `ip` with these arguments, inside the machine.
  Result<std::string> ip(const std::vector<std::string>& args);
  Result<void> default_route(std::string_view via);
  // Whether the machine passes IPv4 packets on between its cables (off in a new machine).
  Result<void> set_forwarding(bool on);

  // Starts `program` inside the machine; `label` names its log. The machine keeps it and stops
  // it when the lab goes.
  Result<Process*> start(std::string label, Program program);

  // A dbus-daemon and an avahi-daemon of the machine's own, up and answering. Programs started
  // afterwards reach them with `bus_env()` in their environment.
  Result<void> start_mdns();
  // "DBUS_SYSTEM_BUS_ADDRESS=..." of the machine's own bus.
  std::string bus_env() const;

  // Runs `fn` on a thread of its own inside the machine's network: sockets it opens live there
  // (and stay there when the thread ends). False when the thread could not enter.
  bool in_network(const std::function<void()>& fn);

  // Every log of the machine's programs, each under its label, for a failing test's message.
  std::string logs() const;

 private:
  friend class Lab;
  Machine(std::string name, std::filesystem::path dir);
  Result<void> hold(const MachineSetup& setup);
  void shut_down();

  std::string name_;
  std::filesystem::path dir_;
  pid_t holder_ = -1;
  int net_fd_ = -1;
  int mnt_fd_ = -1;
  std::vector<std::unique_ptr<Process>> processes_;
};

class Lab {
 public:
  // Makes the lab's directory; `unavailable()` should be checked first.
  Lab();
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // A new machine with only `lo`, up.
  Result<Machine*> add_machine(std::string name, MachineSetup setup = {});
  // A cable between two machines: a veth pair, one end in each, each end given its address
  // ("10.77.1.1/24"; none for an empty text, as for a port of a bridge) and brought up. Returns
  // the interface names (in `a`, in `b`).
  Result<std::pair<std::string, std::string>> connect(Machine& a, std::string_view a_cidr,
                                                      Machine& b, std::string_view b_cidr);

  const std::filesystem::path& dir() const { return dir_; }
  // The logs of every machine.
  std::string logs() const;

 private:
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<Machine>> machines_;
  int cables_ = 0;
};

// Waits for `done`, checking every 20 ms; false when `limit` passed first.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s);

}  // namespace mirvel::netlab
