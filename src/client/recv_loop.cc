#include "client/recv_loop.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <variant>

#include "base/overloaded.h"
#include "base/thread.h"
#include "client/event.h"

namespace mirvel::client {

using schema::Frame;
using schema::SCHEMA_VERSION;
namespace body = schema::body;
namespace bootstrap = schema::bootstrap;
namespace sdht = schema::dht;
namespace sblob = schema::blob;

std::vector<SocketAddr> introductions(std::span<const SocketAddr> peers) {
  std::vector<SocketAddr> out;
  for (const auto& p : peers) {
    if (out.size() == kMaxIntroductions) break;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::vector<SocketAddr> Punches::introduced(const std::vector<SocketAddr>& list, Instant now) {
  std::erase_if(last_answer_, [&](const auto& entry) {
    return std::find(list.begin(), list.end(), entry.first) == list.end();
  });
  std::vector<SocketAddr> punch;
  for (const auto& a : list) {
    auto [it, fresh] = last_answer_.try_emplace(a, std::nullopt);
    const auto& last = it->second;
    if (!last || whole_secs_since(now, *last) >= 30) punch.push_back(a);
  }
  return punch;
}

void Punches::answered(const SocketAddr& from, Instant now) {
  if (auto it = last_answer_.find(from); it != last_answer_.end()) it->second = now;
}

RecvLoop::RecvLoop(node::Host host, std::shared_ptr<const RelayAddress> relay)
    : host_(std::move(host)), relay_(std::move(relay)) {}

RecvLoop::RecvLoop(node::Host host, std::optional<SocketAddr> relay)
    : RecvLoop(std::move(host), std::make_shared<const RelayAddress>(relay)) {}

void RecvLoop::handle(std::span<const uint8_t> datagram, const SocketAddr& from, Instant now) {
  auto decoded = Frame::decode(datagram);
  if (!decoded) return;
  const Frame& frame = *decoded;
  std::optional<Event> event;

  // Hands the frame to the node and carries out what it asks, after the lock is released.
  auto to_node = [&] {
    node::Effects effects;
    {
      auto node = host_.substrate->lock();
      effects = node->on_inbound(from, frame, now, datagram.size());
    }
    host_.apply_from_network(std::move(effects));
  };
  auto observe = [&](const PeerId& peer) { host_.substrate->lock()->dht_observe(peer, from, now); };
  // A DHT answer the lookup took proves its source, which may be owed answers of its own.
  auto answered = [&](bool taken) {
    if (!taken) return;
    node::Effects effects;
    {
      auto node = host_.substrate->lock();
      effects = node->on_answer(from, now);
    }
    host_.apply_from_network(std::move(effects));
  };
  // Relay traffic between peers: the node decides what is answered and whether the client
  // hears of the peer.
  auto heard = [&](node::Substrate::Heard what) {
    host_.apply_from_network(std::move(what.effects));
    if (what.discovered) event = DiscoveredPeer{from, DiscoveredPeer::Via::Hello};
  };

  std::visit(Overloaded{
                 [&](const body::Leaf&) { to_node(); },
                 [&](const body::Service&) { to_node(); },
                 [&](const body::Blob& b) {
                   to_node();
                   if (auto* a = std::get_if<sblob::Announce>(&b.message))
                     event = NearbyIndexed{a->summary.gesture_key};
                 },
                 [&](const body::Dht& d) {
                   std::visit(Overloaded{
                                  [&](const sdht::Announce& a) {
                                    observe(a.peer_id);
                                    event = Announce{a.key, a.path, a.from, a.peer_id};
                                  },
                                  [&](const sdht::Nodes& n) {
                                    if (host_.dht)
                                      answered(host_.dht->deliver(
                                          n.query_id, from, node::DhtClient::Nodes{n.contacts}));
                                  },
                                  [&](const sdht::Providers& p) {
                                    if (host_.dht)
                                      answered(host_.dht->deliver(
                                          p.query_id, from,
                                          node::DhtClient::Providers{p.providers, p.closer}));
                                  },
                                  [&](const sdht::Listing& l) {
                                    to_node();
                                    event = NearbyIndexed{l.summary.gesture_key};
                                  },
                                  [&](const auto&) { to_node(); },
                              },
                              d.message);
                 },
                 [&](const body::Bootstrap& b) {
                   std::visit(Overloaded{
                                  [&](const bootstrap::Hello& h) {
                                    if (h.peer_id == host_.own_id()) return;
                                    node::Substrate::Heard h2;
                                    {
                                      auto node = host_.substrate->lock();
                                      h2 = node->on_hello(from, h, datagram.size(), now);
                                    }
                                    heard(std::move(h2));
                                  },
                                  [&](const bootstrap::Pong& p) {
                                    if (const std::optional<SocketAddr> relay = relay_->get();
                                        relay && from == *relay) {
                                      if (p.peer_id) observe(*p.peer_id);
                                      on_relay_pong(p, now);
                                      event = Pong{p.observed, introductions(p.peers)};
                                      return;
                                    }
                                    punches_.answered(from, now);
                                    node::Substrate::Heard h2;
                                    {
                                      auto node = host_.substrate->lock();
                                      h2 = node->on_pong(from, p, datagram.size(), now);
                                    }
                                    heard(std::move(h2));
                                  },
                                  [&](const auto&) {},
                              },
                              b.message);
                 },
             },
             frame.body);

  if (event) forward(std::move(*event));
}

void RecvLoop::on_relay_pong(const bootstrap::Pong& pong, Instant now) {
  const auto targets = punches_.introduced(introductions(pong.peers), now);
  std::vector<Frame> punches;
  {
    auto node = host_.substrate->lock();
    if (pong.peer_id) node->relay_peer = *pong.peer_id;
    // A punch is a probe too: the pong of an introduced peer proves its address.
    for (const auto& to : targets)
      punches.push_back(node->probe_frame(to, now));
  }
  for (size_t i = 0; i < targets.size(); ++i)
    host_.send_frame(punches[i], targets[i]);
}

void RecvLoop::run() {
  for (;;) {
    auto got = host_.socket->recv_from(*buffer_, std::chrono::milliseconds(1000));
    if (!got) {
      std::fprintf(stderr, "udp recv err: %s\n", got.error().message().c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!*got) continue;
    const auto& [len, from] = **got;
    handle(std::span<const uint8_t>(buffer_->data(), len), from, MonoClock::now());
  }
}

Result<void> spawn_recv_loop(node::Host host, std::shared_ptr<const RelayAddress> relay) {
  auto loop = std::make_shared<RecvLoop>(std::move(host), std::move(relay));
  return spawn_detached("", [loop] { loop->run(); });
}

}  // namespace mirvel::client
