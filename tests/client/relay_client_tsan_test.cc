// The relay client against a UDP socket of the test playing the relay.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/support/stderr_pipe.h"
#include "client/bootstrap.h"
#include "dht/support/manual_clock.h"
#include "dht/table.h"

namespace mirvel::client {
namespace {

using namespace std::chrono_literals;
namespace bs = schema::bootstrap;
using ::testing::HasSubstr;

const Instant kT0 = Instant(1'000'000s);

using mirvel::testing::ManualClock;

PeerId peer(uint8_t n) {
  PeerId p;
  p.bytes[0] = n;
  p.bytes[31] = 0x77;
  return p;
}

class UdpSocket {
 public:
  UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("bind");
    // A generous bound so that a missing datagram fails the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpSocket() { ::close(fd_); }

  SocketAddr addr() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  }
  Result<void> send(const SocketAddr& to, std::span<const uint8_t> bytes) const {
    sockaddr_storage ss;
    const socklen_t len = to.to_sockaddr(ss);
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0)
      return fail(Error::from_errno(errno));
    return {};
  }
  // The next datagram as a bootstrap message, with where it came from.
  std::pair<bs::Message, SocketAddr> receive() const {
    std::vector<uint8_t> buf(65536);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) throw std::runtime_error("nothing arrived at the relay");
    auto frame = schema::Frame::decode(std::span(buf.data(), static_cast<size_t>(n)));
    if (!frame) throw std::runtime_error("undecodable datagram at the relay");
    auto* b = std::get_if<schema::body::Bootstrap>(&frame->body);
    if (!b) throw std::runtime_error("not a bootstrap frame");
    return {b->message, *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len)};
  }
  bool nothing_waiting() const {
    uint8_t b;
    return ::recv(fd_, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

 private:
  int fd_;
};

class RelayClientTest : public ::testing::Test {
 protected:
  RelayClientTest()
      : node_(node::make_shared_substrate(kMe, node_socket_->addr(), kT0)),
        dht_(node::DhtClient::create([](const SocketAddr&, std::span<const uint8_t>) {},
                                     node_socket_->addr(), kMe, node::dht_of(node_),
                                     std::make_shared<ManualClock>(kT0), {})) {}

  DatagramSender sender() {
    // The relay thread is detached and may outlive the test: it shares the socket, so the
    // socket is closed by whichever of them lets go last, never under a send.
    return [socket = node_socket_](const SocketAddr& to, std::span<const uint8_t> bytes) {
      return socket->send(to, bytes);
    };
  }

  // Two verified peers and one heard of, and three provider records under two keys.
  void fill_tables() {
    auto s = node_->lock();
    for (uint8_t i = 1; i <= 2; ++i)
      s->dht.table.observe(
          {kT0, SocketAddr::v4({127, 0, 0, 1}, 4000 + i), peer(i), dht::node_key(peer(i))});
    s->dht.table.hear_of(
        {kT0, SocketAddr::v4({127, 0, 0, 1}, 4003), peer(3), dht::node_key(peer(3))}, kT0);
    GestureKey k1, k2;
    k1.bytes[0] = 0x21;
    k2.bytes[0] = 0x22;
    for (uint8_t i = 1; i <= 3; ++i) {
      schema::dht::Provider p;
      p.peer_id = peer(i);
      p.root[0] = i;
      s->dht.store.put(i == 3 ? k2 : k1, p, kT0);
    }
  }

  const PeerId kMe = peer(0xaa);
  UdpSocket relay_;
  std::shared_ptr<UdpSocket> node_socket_ = std::make_shared<UdpSocket>();
  node::SharedSubstrate node_;
  std::shared_ptr<node::DhtClient> dht_;
};

template <class T>
T as(const bs::Message& m) {
  const T* v = std::get_if<T>(&m);
  if (!v) throw std::runtime_error("unexpected message kind");
  return *v;
}

// Every round says hello to keep the NAT's mapping to the relay open; every third one (once a
// minute) also reports the activity since the previous report. Each hello carries a fresh random
// id, noted for the receive loop before it goes (a pong of the relay must echo one of the last
// few), so that nobody who has not read the hellos can answer for the relay.
TEST_F(RelayClientTest,
       EachRoundSaysHelloUnderAFreshIdAndEveryThirdSendsTheStatisticsSinceTheLast) {
  fill_tables();
  auto known = std::make_shared<RelayAddress>(relay_.addr());
  RelayClient client(known, sender(), dht_, node_, kMe);

  // Activity before the first round: three probes sent, none answered.
  std::vector<schema::dht::Contact> contacts;
  for (uint8_t i = 1; i <= 3; ++i)
    contacts.push_back({dht::node_key(peer(i)), peer(i), SocketAddr::v4({127, 0, 0, 1}, 9)});
  dht_->probe(contacts);

  std::vector<uint32_t> ids;
  client.round();
  auto [hello, from] = relay_.receive();
  EXPECT_EQ(as<bs::Hello>(hello).peer_id, kMe);
  ids.push_back(as<bs::Hello>(hello).id);
  EXPECT_EQ(from, node_socket_->addr()) << "the relay must see the node's own socket";
  bs::Stats first = as<bs::Stats>(relay_.receive().first);
  EXPECT_EQ(first.peer_id, kMe);
  EXPECT_EQ(first.probes, 3u);
  EXPECT_EQ(first.probe_answers, 0u);
  EXPECT_EQ(first.table, 3u);
  EXPECT_EQ(first.table_verified, 2u);
  EXPECT_EQ(first.providers, 3u);

  // Hellos only, until the third round after the report.
  for (uint32_t round = 1; round < kStatsEveryRounds; ++round) {
    client.round();
    ids.push_back(as<bs::Hello>(relay_.receive().first).id);
    EXPECT_TRUE(relay_.nothing_waiting()) << round;
  }

  // Nothing happened since: the activity is zero, the sizes are what the tables hold now.
  client.round();
  ids.push_back(as<bs::Hello>(relay_.receive().first).id);
  bs::Stats second = as<bs::Stats>(relay_.receive().first);
  EXPECT_EQ(second, (bs::Stats{kMe, 0, 0, 0, 0, 0, 0, 0, 0, 3, 2, 3}));
  EXPECT_EQ(client.counter(), kStatsEveryRounds + 1);
  EXPECT_TRUE(relay_.nothing_waiting());

  // The ids: none 0, no two alike, and those of the last few hellos are what a pong may echo.
  ASSERT_EQ(ids.size(), kRelayHellosRemembered);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_NE(ids[i], 0u) << i;
    EXPECT_TRUE(known->answers(ids[i])) << i;
    for (size_t j = 0; j < i; ++j)
      EXPECT_NE(ids[i], ids[j]) << i << " " << j;
  }
  EXPECT_FALSE(known->answers(0));
  client.round();
  EXPECT_FALSE(known->answers(ids[0])) << "the oldest is forgotten";
  EXPECT_TRUE(known->answers(ids[1]));
  EXPECT_TRUE(known->answers(as<bs::Hello>(relay_.receive().first).id));
}

TEST_F(RelayClientTest, AHelloThatCannotBeSentIsReportedAndTheRoundGoesOn) {
  int sends = 0;
  RelayClient client(
      std::make_shared<RelayAddress>(relay_.addr()),
      [&](const SocketAddr&, std::span<const uint8_t>) -> Result<void> {
        ++sends;
        return fail(Error::from_errno(ENETUNREACH));
      },
      dht_, node_, kMe);
  ::testing::internal::CaptureStderr();
  client.round();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "bootstrap send err: Network is unreachable (os error 101)\n");
  EXPECT_EQ(sends, 2) << "the statistics still go out, and their failure is silent";
  EXPECT_EQ(client.counter(), 1u);
}

// The pauses between rounds, handed out one at a time by the test.
class PauseGate {
 public:
  bool pause(Duration d) {
    std::unique_lock lock(mu_);
    asked_.push_back(d);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ > 0 || closed_; });
    if (closed_) {
      ended_ = true;
      cv_.notify_all();
      return false;
    }
    --released_;
    return true;
  }
  void release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  // Ends the loop at its next pause and waits until it has ended.
  void close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return ended_; });
  }
  std::vector<Duration> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int released_ = 0;
  bool closed_ = false;
  bool ended_ = false;
  std::vector<Duration> asked_;
};

// A NAT forgets a quiet UDP mapping after 30 s (Linux conntrack, many home routers): the hellos
// come often enough to keep it.
TEST_F(RelayClientTest, TheThreadGreetsAtOnceAndThenOftenEnoughToKeepANatMappingOpen) {
  auto gate = std::make_shared<PauseGate>();
  auto known = std::make_shared<RelayAddress>(relay_.addr());
  ASSERT_TRUE(spawn_bootstrap_client(known, sender(), dht_, node_, kMe, kRelayInterval,
                                     [gate](Duration d) { return gate->pause(d); }));
  EXPECT_TRUE(known->answers(as<bs::Hello>(relay_.receive().first).id));
  as<bs::Stats>(relay_.receive().first);
  gate->release();
  EXPECT_TRUE(known->answers(as<bs::Hello>(relay_.receive().first).id));
  gate->close();
  const auto asked = gate->asked();
  ASSERT_EQ(asked.size(), 2u);
  for (Duration d : asked) {
    EXPECT_EQ(d, kRelayInterval);
    EXPECT_LE(d, 25s);
  }
  EXPECT_TRUE(relay_.nothing_waiting());
}

// A relay given by name is resolved on the client's own thread, in the socket's family; a name
// that does not resolve yet is tried again each round, and the address is known from the first
// hello on.
TEST_F(RelayClientTest, ARelayByNameIsResolvedOnTheThreadAndRetriedUntilItResolves) {
  auto gate = std::make_shared<PauseGate>();
  auto known = std::make_shared<RelayAddress>();
  struct Asked {
    std::string text;
    SocketAddr::Family family;
    bool quiet;
  };
  auto asked = std::make_shared<PoisonMutex<std::vector<Asked>>>();
  const SocketAddr relay = relay_.addr();
  ASSERT_TRUE(spawn_relay_client(
      RelaySpec::named("relay.example:9041"), SocketAddr::Family::V4, known, sender(), dht_, node_,
      kMe, kRelayInterval, [gate](Duration d) { return gate->pause(d); },
      [asked, relay](std::string_view text, SocketAddr::Family family,
                     bool quiet) -> std::optional<SocketAddr> {
        auto a = asked->lock();
        a->push_back({std::string(text), family, quiet});
        if (a->size() < 3) return std::nullopt;
        return relay;
      }));
  gate->release();
  EXPECT_FALSE(known->get()) << "no address before the name resolved";
  gate->release();
  EXPECT_TRUE(known->answers(as<bs::Hello>(relay_.receive().first).id));
  EXPECT_EQ(known->get(), relay);
  as<bs::Stats>(relay_.receive().first);
  gate->close();
  const auto a = *asked->lock();
  ASSERT_EQ(a.size(), 3u);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].text, "relay.example:9041");
    EXPECT_EQ(a[i].family, SocketAddr::Family::V4);
    EXPECT_EQ(a[i].quiet, i > 0) << "a failure is said once";
  }
  EXPECT_EQ(gate->asked(), (std::vector<Duration>{kRelayInterval, kRelayInterval, kRelayInterval}));
}

TEST_F(RelayClientTest, APoisonedNodeLockEndsTheThreadAfterItsHello) {
  try {
    auto s = node_->lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  std::atomic<bool> paused{false};
  mirvel::testing::StderrPipe err;
  auto known = std::make_shared<RelayAddress>(relay_.addr());
  ASSERT_TRUE(
      spawn_bootstrap_client(known, sender(), dht_, node_, kMe, kRelayInterval, [&](Duration) {
        paused = true;
        return false;
      }));
  EXPECT_TRUE(known->answers(as<bs::Hello>(relay_.receive().first).id));
  const std::string said = err.read_until("\n");
  EXPECT_THAT(said, HasSubstr("lock poisoned"));
  EXPECT_FALSE(paused);
  EXPECT_TRUE(relay_.nothing_waiting());
}

}  // namespace
}  // namespace mirvel::client
