// Two real nodes that know each other only through the relay: the second hears of the first in
// the relay's answer, the first of the second in an introduction, the second punches through to
// the first, and the first sees it arrive.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "client/net.h"
#include "relay/relay.h"

namespace mirvel::relay {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

SocketAddr lo(uint16_t port) {
  return SocketAddr::v4({127, 0, 0, 1}, port);
}

// Exit codes: 0 met; 10 + n a start-up step failed; 20 + what happened on time (1 B was told
// of A, 2 A was told of B, 4 B reached A) when not all of it did.
[[noreturn]] void nodes_meet_through_the_relay(const fs::path& dir) {
  auto socket = node::UdpSocket::bind(lo(0));
  if (!socket) ::_exit(10);
  const SocketAddr relay_addr = *(*socket)->local_addr();
  static Relay relay(PeerId{});
  static std::atomic<bool> stop{false};
  std::thread([s = *socket] { (void)serve(*s, relay, stop); }).detach();

  ::unsetenv("MIRVEL_PEMTO_SOCKET");
  auto events = client::install_sink();
  auto [audio_a, audio_a_rx] = client::audio_channel();
  auto [audio_b, audio_b_rx] = client::audio_channel();
  ::setenv("MIRVEL_DATA_DIR", (dir / "a").c_str(), 1);
  auto a = client::start(lo(0), relay_addr, audio_a);
  if (!a) ::_exit(11);
  // The second node starts once the relay has answered the first one's hello.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (bool answered = false; !answered;) {
    if (std::chrono::steady_clock::now() > deadline) ::_exit(13);
    auto e = events.recv_for(100ms);
    auto* p = e ? std::get_if<client::Pong>(&*e) : nullptr;
    answered = p && p->observed == a->local_addr;
  }
  ::setenv("MIRVEL_DATA_DIR", (dir / "b").c_str(), 1);
  auto b = client::start(lo(0), relay_addr, audio_b);
  if (!b) ::_exit(12);

  // B is told of A in the answer to its hello, and A of B in a pong of its own at that moment.
  bool introduced = false, told = false, arrived = false;
  while (!(introduced && told && arrived) && std::chrono::steady_clock::now() < deadline) {
    auto e = events.recv_for(100ms);
    if (!e) continue;
    if (auto* p = std::get_if<client::Pong>(&*e)) {
      for (const SocketAddr& peer : p->peers) {
        introduced |= peer == a->local_addr && p->observed == b->local_addr;
        told |= peer == b->local_addr && p->observed == a->local_addr;
      }
    } else if (auto* d = std::get_if<client::DiscoveredPeer>(&*e)) {
      arrived |= d->addr == b->local_addr;
    }
  }
  ::_exit(introduced && told && arrived ? 0 : 20 + introduced + 2 * told + 4 * arrived);
}

// The network side runs for the rest of the process once started, so it runs in a child.
TEST(RelayNodes, TwoNodesMeetThroughTheRelay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string tmpl = (fs::temp_directory_path() / "relay_nodes.XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  EXPECT_EXIT(nodes_meet_through_the_relay(tmpl), ::testing::ExitedWithCode(0), "");
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace mirvel::relay
