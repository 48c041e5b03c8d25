#include "client/recv_loop.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/overloaded.h"
#include "base/print.h"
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

void Punches::start_burst(Entry& e, Instant now) {
  e.burst_began = now;
  e.sent = 0;
  e.next = now;
}

std::vector<SocketAddr> Punches::introduced(const std::vector<SocketAddr>& list, Instant now) {
  std::vector<SocketAddr> fresh;
  for (const auto& a : list) {
    auto [it, inserted] = entries_.try_emplace(a);
    Entry& e = it->second;
    e.listed = now;
    if (inserted) {
      fresh.push_back(a);
      start_burst(e, now);
    } else if (e.next) {
      // A burst is under way.
    } else if (e.answered) {
      if (saturating_since(now, *e.answered) >= kPunchQuiet) start_burst(e, now);
    } else if (saturating_since(now, e.burst_began) >= kPunchRetry) {
      start_burst(e, now);
    }
  }
  std::erase_if(entries_, [&](const auto& entry) {
    const Entry& e = entry.second;
    return !e.next && saturating_since(now, e.listed) >= kPunchForget;
  });
  while (entries_.size() > kMaxPunchEntries)
    entries_.erase(std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.listed < b.second.listed; }));
  return fresh;
}

std::vector<SocketAddr> Punches::due(Instant now) {
  std::vector<SocketAddr> out;
  for (auto& [addr, e] : entries_) {
    if (!e.next || *e.next > now) continue;
    out.push_back(addr);
    ++e.sent;
    // A late loop does not make up for lost time with punches in a row.
    if (e.sent < kPunchTries)
      e.next = std::max(*e.next + kPunchSpacing, now + kPunchSpacing / 2);
    else
      e.next.reset();
  }
  return out;
}

std::optional<Instant> Punches::next_due() const {
  std::optional<Instant> out;
  for (const auto& [addr, e] : entries_)
    if (e.next && (!out || *e.next < *out)) out = e.next;
  return out;
}

bool Punches::answered(const SocketAddr& from, Instant now) {
  auto it = entries_.find(from);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  e.answered = now;
  e.next.reset();
  const bool first = !e.proven;
  e.proven = true;
  return first;
}

std::vector<std::pair<SocketAddr, uint32_t>> Punches::gave_up(Instant now) {
  std::vector<std::pair<SocketAddr, uint32_t>> out;
  for (auto& [addr, e] : entries_) {
    if (e.proven || e.reported || e.next || e.sent == 0) continue;
    const Instant last = e.burst_began + kPunchSpacing * (e.sent - 1);
    if (saturating_since(now, last) < kPunchWait) continue;
    e.reported = true;
    out.emplace_back(addr, e.sent);
  }
  return out;
}

// The socket is shared with the blob endpoint: a frame's first byte is its version, which must
// stay clear of the two bits QUIC packets set in theirs (see `Transport::claims`).
static_assert(SCHEMA_VERSION < 0x40);

RecvLoop::RecvLoop(node::Host host, std::shared_ptr<const RelayAddress> relay,
                   std::optional<transport::Transport> quic)
    : host_(std::move(host)), relay_(std::move(relay)), quic_(std::move(quic)) {}

void RecvLoop::handle(std::span<const uint8_t> datagram, const SocketAddr& from, Instant now) {
  if (quic_ && quic_->claims(datagram)) {
    (void)quic_->deliver(datagram, from);
    return;
  }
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
  // The relay's hello asks for nothing but the pong that shows this node receives it.
  auto relay_hello = [&](const bootstrap::Hello& h) {
    const std::optional<SocketAddr> relay = relay_->get();
    if (!relay || from != *relay) return false;
    node::Effects effects;
    {
      auto node = host_.substrate->lock();
      effects = node->on_relay_hello(from, h, datagram.size(), now);
    }
    host_.apply_from_network(std::move(effects));
    return true;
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
                                    // Nobody passes a here-announcement on: it comes from its
                                    // sender's socket, and that is where the sender is reached from
                                    // here. The address it names is where the relay sees it, which
                                    // a peer behind the same NAT cannot reach (NATs seldom loop
                                    // back), and which anyone could point at a third party.
                                    event = Announce{a.key, a.path, from, a.peer_id};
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
                                    if (h.peer_id == host_.own_id() || relay_hello(h)) return;
                                    node::Substrate::Heard h2;
                                    {
                                      auto node = host_.substrate->lock();
                                      h2 = node->on_hello(from, h, datagram.size(), now);
                                    }
                                    heard(std::move(h2));
                                    after_answer(from, h.peer_id, now, event);
                                  },
                                  [&](const bootstrap::Pong& p) {
                                    if (const std::optional<SocketAddr> relay = relay_->get();
                                        relay && from == *relay) {
                                      // The relay's address is no proof: anyone can send from
                                      // it. Only the relay has read our hellos, so a pong that
                                      // echoes none is ignored; it would move where this node's
                                      // summaries say its blobs are, and aim punches.
                                      if (!relay_->answers(p.id)) return;
                                      if (p.peer_id) observe(*p.peer_id);
                                      on_relay_pong(p, now);
                                      event = Pong{p.observed, introductions(p.peers)};
                                      return;
                                    }
                                    node::Substrate::Heard h2;
                                    {
                                      auto node = host_.substrate->lock();
                                      h2 = node->on_pong(from, p, datagram.size(), now);
                                    }
                                    heard(std::move(h2));
                                    after_answer(from, p.peer_id, now, event);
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
  const SocketAddr before = host_.blob_addr();
  const bool moved = host_.observed->set(pong.observed);
  {
    auto node = host_.substrate->lock();
    if (pong.peer_id) node->relay_peer = *pong.peer_id;
    // Joins and rosters offer it from now on, not only once the session has heard of it.
    if (moved) node->observed = pong.observed;
  }
  if (moved) mirvel::print_to(stdout, "relay sees this node at {}\n", pong.observed);
  // Peers are told where to fetch this node's blobs: from now on at the new address.
  if (host_.blob_addr() != before &&
      !host_.workers->content.post([host = host_] { host.rehome(); }))
    mirvel::print_to(stderr, "WARN: the blobs of this node could not be told at {}: busy\n",
                     host_.blob_addr());
  for (const SocketAddr& peer : punches_.introduced(introductions(pong.peers), now))
    mirvel::print_to(stdout, "relay introduced {}: punching\n", peer);
  tick(now);
}

void RecvLoop::after_answer(const SocketAddr& from, const std::optional<PeerId>& peer, Instant now,
                            std::optional<Event>& event) {
  node::Effects effects;
  {
    auto node = host_.substrate->lock();
    // Only an address that echoed one of our hellos counts: any datagram can name any source.
    if (!node->guard().is_proven(from, now) || !punches_.answered(from, now)) return;
    if (peer) effects = node->welcome_newcomer(*peer, from, now);
  }
  mirvel::print_to(stdout, "punched through to {}{}\n", from,
                   peer ? fmt::format(" ({})", peer->short_hex()) : std::string());
  host_.apply_from_network(std::move(effects));
  event = DiscoveredPeer{from, DiscoveredPeer::Via::Punch};
}

void RecvLoop::tick(Instant now) {
  const std::vector<SocketAddr> due = punches_.due(now);
  if (!due.empty()) {
    // A punch is a probe too: the pong of an introduced peer proves its address. One the rate
    // for unproven addresses has no room for is skipped; the burst has more.
    std::vector<std::pair<SocketAddr, Frame>> punches;
    {
      auto node = host_.substrate->lock();
      for (const SocketAddr& to : due)
        if (auto f = node->punch_frame(to, now)) punches.emplace_back(to, std::move(*f));
    }
    for (const auto& [to, f] : punches)
      host_.send_frame(f, to);
  }
  for (const auto& [addr, sent] : punches_.gave_up(now))
    mirvel::print_to(stdout, "no path to {}: {} punches unanswered\n", addr, sent);
}

std::chrono::milliseconds RecvLoop::wait(Instant now) const {
  constexpr std::chrono::milliseconds kLongest{1000};
  const auto due = punches_.next_due();
  if (!due) return kLongest;
  const auto until = std::chrono::ceil<std::chrono::milliseconds>(saturating_since(*due, now));
  return std::min(kLongest, until);
}

void RecvLoop::run() {
  for (;;) {
    tick(MonoClock::now());
    auto got = host_.socket->recv_from(*buffer_, wait(MonoClock::now()));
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

Result<void> spawn_recv_loop(node::Host host, std::shared_ptr<const RelayAddress> relay,
                             std::optional<transport::Transport> quic) {
  auto loop = std::make_shared<RecvLoop>(std::move(host), std::move(relay), std::move(quic));
  return spawn_detached("", [loop] { loop->run(); });
}

}  // namespace mirvel::client
