// The relay under forged hellos: what it sends to one victim host per byte of hellos forged from
// that host (100 of its ports, a fresh PeerId each, 0.2 s apart), over IPv4 and IPv6 (where the
// victim is also forged from 100 addresses of its /64), next to a few genuine nodes that keep
// saying hello. `amplification` is the ratio the relay lets a forger aim at a third party; the
// goal is at most 3. `newcomer_datagrams` is how many datagrams a genuine newcomer sends the
// relay before the others are told of it: each one more is one more round trip to the relay.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <variant>

#include "relay/relay.h"
#include "schema/frame.h"

namespace {

using namespace mirvel;
using namespace mirvel::relay;
using namespace std::chrono_literals;
namespace bootstrap = schema::bootstrap;

PeerId peer_of(uint32_t n) {
  PeerId p;
  p.bytes.fill(0x42);
  std::memcpy(p.bytes.data(), &n, sizeof n);
  return p;
}

wire::Bytes frame_of(bootstrap::Message m) {
  return *schema::Frame::encode(
      schema::Frame{schema::SCHEMA_VERSION, schema::body::Bootstrap{std::move(m)}});
}

std::optional<bootstrap::Message> message_of(const wire::Bytes& bytes) {
  auto f = schema::Frame::decode(bytes);
  if (!f) return std::nullopt;
  const auto* b = std::get_if<schema::body::Bootstrap>(&f->body);
  if (!b) return std::nullopt;
  return b->message;
}

const Instant kT0 = Instant(1000s);
const SocketAddr kRelayV4 = SocketAddr::v4({198, 51, 100, 1}, kDefaultPort);
const SocketAddr kRelayV6 =
    SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, kDefaultPort);

// A genuine node: it answers the relay's hello with a pong echoing its id, as nodes do.
struct Node {
  PeerId id;
  SocketAddr addr;
  uint32_t hello_id = 1;
};

// Delivers `datagram` from `from` and plays the genuine nodes' part in what follows (their pongs
// go to the relay in turn); returns everything the relay sent.
std::vector<Outgoing> deliver(Relay& relay, const wire::Bytes& datagram, const SocketAddr& from,
                              const SocketAddr& local, Instant now,
                              const std::vector<Node>& genuine) {
  std::vector<Outgoing> all = relay.on_datagram(datagram, from, local, now);
  for (size_t i = 0; i < all.size(); ++i) {
    const Outgoing o = all[i];
    const auto node =
        std::find_if(genuine.begin(), genuine.end(), [&](const Node& n) { return n.addr == o.to; });
    if (node == genuine.end()) continue;
    const auto m = message_of(o.bytes);
    const auto* hello = m ? std::get_if<bootstrap::Hello>(&*m) : nullptr;
    if (!hello) continue;
    auto more = relay.on_datagram(frame_of(bootstrap::Pong{hello->id, o.from, {}, node->id}), o.to,
                                  local, now);
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}

bool same_host(const SocketAddr& a, const SocketAddr& b) {
  return a.family() == b.family() && network_host(a) == network_host(b);
}

struct Flood {
  double amplification = 0;
  double newcomer_datagrams = 0;
};

// Genuine nodes say hello every 20 s; 100 hellos are forged from `victim(i)`, 0.2 s apart; then
// a genuine newcomer comes.
Flood flood(const SocketAddr& relay_addr, const std::function<SocketAddr(uint32_t)>& victim,
            const std::function<SocketAddr(uint32_t)>& genuine_addr) {
  Relay relay(peer_of(0xee), [](std::string_view) {});
  std::vector<Node> genuine;
  for (uint32_t i = 0; i < 4; ++i)
    genuine.push_back(Node{peer_of(1000 + i), genuine_addr(i)});
  Instant now = kT0;
  for (Node& n : genuine)
    deliver(relay, frame_of(bootstrap::Hello{n.hello_id, n.id}), n.addr, relay_addr, now, genuine);

  uint64_t in = 0, at_victim = 0;
  for (uint32_t i = 0; i < 100; ++i) {
    now = kT0 + 1s + i * 200ms;
    if (i % 100 == 50)
      for (Node& n : genuine)
        deliver(relay, frame_of(bootstrap::Hello{++n.hello_id, n.id}), n.addr, relay_addr, now,
                genuine);
    const wire::Bytes hello = frame_of(bootstrap::Hello{0x10000 + i, peer_of(i)});
    in += hello.size();
    for (const Outgoing& o : deliver(relay, hello, victim(i), relay_addr, now, genuine))
      if (same_host(o.to, victim(0))) at_victim += o.bytes.size();
  }

  // A newcomer: how many datagrams it sends before a pong tells another node of it.
  Node newcomer{peer_of(2000), genuine_addr(100)};
  genuine.push_back(newcomer);
  now += 1s;
  uint32_t sent = 1;
  std::vector<Outgoing> out =
      relay.on_datagram(frame_of(bootstrap::Hello{7, newcomer.id}), newcomer.addr, relay_addr, now);
  const auto introduced = [&] {
    for (const Outgoing& o : out) {
      const auto m = message_of(o.bytes);
      const auto* pong = m ? std::get_if<bootstrap::Pong>(&*m) : nullptr;
      if (pong && o.to != newcomer.addr &&
          std::find(pong->peers.begin(), pong->peers.end(), newcomer.addr) != pong->peers.end())
        return true;
    }
    return false;
  };
  while (!introduced() && sent < 10) {
    std::vector<Outgoing> next;
    for (const Outgoing& o : out) {
      const auto m = message_of(o.bytes);
      const auto* hello = m ? std::get_if<bootstrap::Hello>(&*m) : nullptr;
      if (o.to != newcomer.addr || !hello) continue;
      ++sent;
      auto more = relay.on_datagram(frame_of(bootstrap::Pong{hello->id, o.from, {}, newcomer.id}),
                                    newcomer.addr, relay_addr, now);
      next.insert(next.end(), more.begin(), more.end());
    }
    if (next.empty()) break;
    out = std::move(next);
  }
  return Flood{static_cast<double>(at_victim) / static_cast<double>(in), introduced() ? sent : 0.0};
}

SocketAddr v4(uint8_t a, uint8_t b, uint16_t port) {
  return SocketAddr::v4({203, 0, a, b}, port);
}
SocketAddr v6(uint8_t net, uint8_t low, uint16_t port) {
  return SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, net, 0, 0, 0, 0, 0, 0, 0, 0, 0, low}, port);
}

void run(benchmark::State& state, const SocketAddr& relay_addr,
         const std::function<SocketAddr(uint32_t)>& victim,
         const std::function<SocketAddr(uint32_t)>& genuine) {
  Flood f;
  for (auto _ : state) {
    f = flood(relay_addr, victim, genuine);
    benchmark::DoNotOptimize(f);
  }
  state.counters["amplification"] = f.amplification;
  state.counters["newcomer_datagrams"] = f.newcomer_datagrams;
}

void BM_ForgedHellosV4Ports(benchmark::State& state) {
  run(
      state, kRelayV4, [](uint32_t i) { return v4(113, 7, static_cast<uint16_t>(20000 + i)); },
      [](uint32_t i) { return v4(1, static_cast<uint8_t>(10 + i), 40000); });
}
BENCHMARK(BM_ForgedHellosV4Ports);

void BM_ForgedHellosV6Ports(benchmark::State& state) {
  run(
      state, kRelayV6, [](uint32_t i) { return v6(7, 7, static_cast<uint16_t>(20000 + i)); },
      [](uint32_t i) { return v6(static_cast<uint8_t>(10 + i), 1, 40000); });
}
BENCHMARK(BM_ForgedHellosV6Ports);

// The victim's /64 holds many addresses: each forged hello names another one.
void BM_ForgedHellosV6Subnet(benchmark::State& state) {
  run(
      state, kRelayV6, [](uint32_t i) { return v6(7, static_cast<uint8_t>(i), 20000); },
      [](uint32_t i) { return v6(static_cast<uint8_t>(10 + i), 1, 40000); });
}
BENCHMARK(BM_ForgedHellosV6Subnet);

}  // namespace
