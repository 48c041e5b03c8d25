// mDNS advertising and browsing. The live test runs a private avahi-daemon, with its own
// dbus-daemon, inside a network namespace that has nothing but `lo`: no multicast leaves it.
#include "client/mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file_io.h"

namespace mirvel::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

TEST(MdnsNames, CarryPortAndProcess) {
  EXPECT_EQ(mdns_instance_name(40123, 777), "exhibit-40123-777");
  EXPECT_EQ(mdns_host_name(40123, 777), "mirvel-40123-777.local.");
  EXPECT_EQ(kMdnsServiceType, std::string(kMdnsAvahiType) + "." + std::string(kMdnsDomain) + ".");
}

TEST(MdnsNames, OwnServiceIsRecognisedByItsInstanceNameInTheFullName) {
  struct Case {
    std::string full;
    bool own;
  };
  const Case cases[] = {
      {"exhibit-40123-777._mirvel._udp.local", true},
      // Another process on the same port whose id begins with ours.
      {"exhibit-40123-7770._mirvel._udp.local", false},
      {"exhibit-40123-777", false},
      {"xexhibit-40123-777._mirvel._udp.local", false},
      {"exhibit-40123-778._mirvel._udp.local", false},
      {"exhibit-40124-777._mirvel._udp.local", false},
      {"exhibit-4012-777._mirvel._udp.local", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_own_service(c.full, "exhibit-40123-777"), c.own) << c.full;
}

// Points this process's D-Bus system bus somewhere for the length of a scope.
class SystemBus {
 public:
  explicit SystemBus(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SystemBus() {
    if (old_)
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
    else
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

 private:
  std::optional<std::string> old_;
};

// In a child process: the D-Bus library reads the bus address once per process.
TEST(Mdns, WithoutADaemonStartFailsWithAClearReason) {
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/mirvel-test-bus", 1);
        auto r = start_mdns(SocketAddr::v4({127, 0, 0, 1}, 40000), [](const SocketAddr&) {});
        std::fprintf(stderr, "%s\n", r ? "started" : r.error().message().c_str());
        std::_Exit(r ? 1 : 0);
      },
      testing::ExitedWithCode(0), "connect to the mDNS daemon: ");
}

// ---- Live ----

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kAvahiDaemon = "/usr/sbin/avahi-daemon";

// Brings `lo` up with multicast on, in the calling process's network namespace.
bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args)
    out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// A network namespace with only `lo`, holding a dbus-daemon and an avahi-daemon whose bus this
// process uses. Both daemons are this process's children, stopped by pid at the end.
class MdnsNamespace : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to create a private network namespace for avahi-daemon";
    if (::access(kDbusDaemon, X_OK) != 0 || ::access(kAvahiDaemon, X_OK) != 0)
      GTEST_SKIP() << "needs dbus-daemon and avahi-daemon (scripts/install-deps installs them)";

    dir_ = fs::temp_directory_path() / fs::path(file_io::unique_temp_sibling("mdns-ns")).filename();
    fs::create_directories(dir_);
    const std::string bus_path = (dir_ / "bus").string();
    std::ofstream(dir_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=)" << bus_path << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
    std::ofstream(dir_ / "avahi.conf") << "[server]\nhost-name=mirvel-test\nuse-ipv4=yes\n"
                                          "use-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n"
                                          "[wide-area]\nenable-wide-area=no\n"
                                          "[publish]\npublish-hinfo=no\npublish-workstation=no\n";

    // Everything the children need is made before forking: after fork only system calls.
    std::vector<std::string> dbus_args = {kDbusDaemon, "--nofork",
                                          "--config-file=" + (dir_ / "bus.conf").string()};
    std::vector<std::string> avahi_args = {
        kAvahiDaemon,     "-f",          (dir_ / "avahi.conf").string(),
        "--no-drop-root", "--no-chroot", "--no-rlimits",
        "--no-proc-title"};
    std::string bus_env = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + bus_path;
    std::vector<char*> dbus_argv = argv_of(dbus_args);
    std::vector<char*> avahi_argv = argv_of(avahi_args);
    char* env[] = {bus_env.data(), nullptr};
    const std::string dbus_log = (dir_ / "dbus.log").string();
    const std::string avahi_log = (dir_ / "avahi.log").string();

    dbus_pid_ = ::fork();
    ASSERT_GE(dbus_pid_, 0);
    if (dbus_pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(90);
      // A private /run, so that avahi-daemon's pid file and socket are this test's own.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(91);
      if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) ::_exit(92);
      if (::mkdir("/run/avahi-daemon", 0755) != 0) ::_exit(93);
      if (!loopback_up()) ::_exit(94);
      const int log = ::open(dbus_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execve(kDbusDaemon, dbus_argv.data(), env);
      ::_exit(95);
    }
    // The bus socket appears once dbus-daemon runs inside the namespace.
    ASSERT_TRUE(wait_for([&] { return fs::exists(bus_path) || exited(dbus_pid_); }));
    ASSERT_FALSE(exited(dbus_pid_)) << "dbus-daemon ended, status " << status_ << "\n"
                                    << log(dbus_log);

    const int net = ::open(fmt::format("/proc/{}/ns/net", dbus_pid_).c_str(), O_RDONLY);
    const int mnt = ::open(fmt::format("/proc/{}/ns/mnt", dbus_pid_).c_str(), O_RDONLY);
    ASSERT_GE(net, 0);
    ASSERT_GE(mnt, 0);
    avahi_pid_ = ::fork();
    ASSERT_GE(avahi_pid_, 0);
    if (avahi_pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::setns(net, CLONE_NEWNET) != 0 || ::setns(mnt, CLONE_NEWNS) != 0) ::_exit(96);
      if (::chdir("/") != 0) ::_exit(97);
      const int log = ::open(avahi_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execve(kAvahiDaemon, avahi_argv.data(), env);
      ::_exit(98);
    }
    ::close(net);
    ::close(mnt);
    avahi_log_ = avahi_log;
    bus_.emplace("unix:path=" + bus_path);
  }

  void TearDown() override {
    bus_.reset();
    for (pid_t* pid : {&avahi_pid_, &dbus_pid_}) {
      if (*pid <= 0) continue;
      ::kill(*pid, SIGTERM);
      int status;
      ::waitpid(*pid, &status, 0);
      *pid = -1;
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  template <class Pred>
  static bool wait_for(Pred pred, Duration limit = 30s) {
    const auto end = MonoClock::now() + limit;
    while (!pred()) {
      if (MonoClock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  bool exited(pid_t pid) { return ::waitpid(pid, &status_, WNOHANG) == pid; }

  static std::string log(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The daemon needs a moment to claim its bus name: until then the start fails. The namespace
  // has only `lo`, so nodes state its address.
  Result<MdnsHandle> start(uint16_t port, PeerFound found) {
    Result<MdnsHandle> r = fail("not tried");
    wait_for([&] {
      r = start_mdns(SocketAddr::v4({127, 0, 0, 1}, port), found);
      return r.has_value() || exited(avahi_pid_);
    });
    return r;
  }

  fs::path dir_;
  pid_t dbus_pid_ = -1;
  pid_t avahi_pid_ = -1;
  int status_ = 0;
  std::string avahi_log_;
  std::optional<SystemBus> bus_;
};

struct Found {
  std::mutex mu;
  std::vector<SocketAddr> peers;

  PeerFound sink() {
    return [this](const SocketAddr& a) {
      std::lock_guard lock(mu);
      peers.push_back(a);
    };
  }
  bool has(const SocketAddr& a) {
    std::lock_guard lock(mu);
    return std::find(peers.begin(), peers.end(), a) != peers.end();
  }
  bool any_port(uint16_t port) {
    std::lock_guard lock(mu);
    return std::any_of(peers.begin(), peers.end(),
                       [&](const SocketAddr& a) { return a.port() == port; });
  }
};

// A service record published by this test, as another process on the machine publishes its
// own; withdrawn when dropped.
class OtherRecord {
 public:
  OtherRecord(const std::string& instance, const std::string& host, uint16_t port) {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return;
    int error = 0;
    client_ = avahi_client_new(
        avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0),
        [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &error);
    if (!client_) return;
    AvahiEntryGroup* group = avahi_entry_group_new(
        client_, [](AvahiEntryGroup*, AvahiEntryGroupState, void*) {}, nullptr);
    const std::string type(kMdnsAvahiType), domain(kMdnsDomain);
    ok_ = group &&
          avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                        static_cast<AvahiPublishFlags>(0), instance.c_str(),
                                        type.c_str(), domain.c_str(), host.c_str(), port, "v=1",
                                        nullptr) == 0 &&
          avahi_entry_group_commit(group) == 0 && avahi_threaded_poll_start(poll_) == 0;
  }
  ~OtherRecord() {
    if (poll_) avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_threaded_poll_free(poll_);
  }
  OtherRecord(const OtherRecord&) = delete;
  OtherRecord& operator=(const OtherRecord&) = delete;
  bool ok() const { return ok_; }

 private:
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool ok_ = false;
};

TEST_F(MdnsNamespace, TwoNodesFindEachOtherAndNeverThemselves) {
  Found found_a, found_b;
  testing::internal::CaptureStdout();
  auto a = start(40001, found_a.sink());
  const std::string said = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(a) << a.error().full() << "\n" << log(avahi_log_);
  auto b = start(40002, found_b.sink());
  ASSERT_TRUE(b) << b.error().full();
  const std::string ip = fmt::format("{}", a->address());
  EXPECT_THAT(said, HasSubstr(fmt::format("mDNS advertise: exhibit-40001-{}  ({}:40001)\n",
                                          ::getpid(), ip.substr(0, ip.rfind(':')))));
  EXPECT_EQ(a->instance_name(), mdns_instance_name(40001, ::getpid()));

  SocketAddr addr_a = a->address(), addr_b = b->address();
  EXPECT_EQ(addr_a.port(), 40001);
  EXPECT_EQ(addr_b.port(), 40002);
  EXPECT_TRUE(wait_for([&] { return found_a.has(addr_b) && found_b.has(addr_a); }))
      << log(avahi_log_);
  EXPECT_FALSE(found_a.any_port(40001));
  EXPECT_FALSE(found_b.any_port(40002));

  // A node that starts later finds the others already there.
  Found found_c;
  auto c = start(40003, found_c.sink());
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_TRUE(wait_for([&] { return found_c.has(addr_a) && found_c.has(addr_b); }));
  EXPECT_FALSE(found_c.any_port(40003));

  // A process on A's port whose id begins with this one's digits advertises an instance name
  // that begins with A's: it is another node all the same, and found. (Published here, at
  // another port, since the process is this one; the daemon's client library keeps the first
  // bus it was given, so every live check of this file runs in this one test.)
  OtherRecord other(a->instance_name() + "0", mdns_host_name(40001, ::getpid()), 40011);
  ASSERT_TRUE(other.ok()) << log(avahi_log_);
  EXPECT_TRUE(wait_for([&] { return found_a.any_port(40011); })) << log(avahi_log_);
  EXPECT_FALSE(found_a.any_port(40001));
}

}  // namespace
}  // namespace mirvel::client
