// The real program on a machine whose name server takes every question and answers none: the
// window must come up while the built-in relay's name is still being looked up, not after the
// lookup gave up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/support/display.h"
#include "lan/support/netlab.h"

namespace mirvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StartUp, TheWindowComesUpWhileTheRelaysNameIsStillBeingLookedUp) {
  if (auto why = netlab::unavailable()) GTEST_SKIP() << *why;
  std::string why;
  auto server = Xvfb::start(1280, 800, &why);
  if (!server) GTEST_SKIP() << why;

  netlab::Lab lab;
  netlab::MachineSetup setup;
  // The resolver waits as long as it ever does for one answer.
  setup.resolv_conf = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  auto machine = lab.add_machine("pc", setup);
  ASSERT_TRUE(machine) << machine.error().full();
  // The name server: it takes the questions and never answers.
  int mute = -1;
  ASSERT_TRUE((*machine)->in_network([&] {
    mute = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(mute, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(mute);
      mute = -1;
    }
  }));
  ASSERT_GE(mute, 0);

  const fs::path home = (*machine)->dir() / "home", run = (*machine)->dir() / "run";
  fs::create_directories(home);
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  std::vector<std::string> env{
      "DISPLAY=" + server->display(),
      "GDK_BACKEND=x11",
      "GTK_A11Y=none",
      "NO_AT_BRIDGE=1",
      "GSETTINGS_BACKEND=memory",
      "HOME=" + home.string(),
      "XDG_RUNTIME_DIR=" + run.string(),
      "MIRVEL_DATA_DIR=" + ((*machine)->dir() / "data").string(),
      "MIRVEL_NO_AUDIO=1",
      "MIRVEL_PEMTO_EMBED=1",
      (*machine)->bus_env(),
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/mirvel-test",
      "PATH=/usr/bin:/bin",
  };
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    env.push_back(std::string("ASAN_OPTIONS=") + asan);
  auto program = (*machine)->start("mirvel", netlab::Program{{MIRVEL_PROGRAM_PATH}, env, false});
  ASSERT_TRUE(program) << program.error().full();
  netlab::Process& p = **program;

  std::vector<WindowInfo> windows;
  ASSERT_TRUE(wait_for([&] {
    windows = find_windows(server->display(), "mirvel");
    return !windows.empty() || !p.running();
  }));
  ASSERT_FALSE(windows.empty()) << p.log();
  EXPECT_EQ(p.log().find("did not resolve"), std::string::npos)
      << "the window waited for the relay's name\n"
      << p.log();
  p.stop();
  ::close(mute);
}

}  // namespace
}  // namespace mirvel::test
