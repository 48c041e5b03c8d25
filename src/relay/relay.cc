#include "relay/relay.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include "schema/frame.h"

namespace mirvel::relay {

using namespace mirvel::schema;

void PeerTable::expire(Instant now) {
  while (!recent_.empty() && now - recent_.back().heard >= kPeerLifetime) {
    by_addr_.erase(recent_.back().addr);
    recent_.pop_back();
  }
}

bool PeerTable::knows(const SocketAddr& from, Instant now) const {
  auto it = by_addr_.find(from);
  return it != by_addr_.end() && now - it->second->heard < kPeerLifetime;
}

std::vector<SocketAddr> PeerTable::others_for(const SocketAddr& addr, const PeerId& peer_id) const {
  std::vector<SocketAddr> others;
  size_t scanned = 0;
  for (auto it = recent_.begin();
       it != recent_.end() && others.size() < kIntroductions && scanned < kIntroductionScan;
       ++it, ++scanned) {
    if (it->addr != addr && it->peer_id != peer_id) others.push_back(it->addr);
  }
  return others;
}

std::optional<std::vector<SocketAddr>> PeerTable::hello(const PeerId& peer_id,
                                                        const SocketAddr& from, Instant now,
                                                        const SocketAddr& local, uint32_t id) {
  expire(now);
  if (auto it = by_addr_.find(from);
      it != by_addr_.end() && now - it->second->answered < kAnswerInterval) {
    it->second->heard = now;
    it->second->local = local;
    it->second->id = id;
    recent_.splice(recent_.begin(), recent_, it->second);
    return std::nullopt;
  }
  std::vector<SocketAddr> others = others_for(from, peer_id);
  std::optional<Instant> introduced;
  if (auto it = by_addr_.find(from); it != by_addr_.end()) {
    introduced = it->second->introduced;
    recent_.erase(it->second);
    by_addr_.erase(it);
  } else if (by_addr_.size() == kMaxPeers) {
    by_addr_.erase(recent_.back().addr);
    recent_.pop_back();
  }
  recent_.push_front(Entry{from, peer_id, now, now, local, id, introduced});
  by_addr_.emplace(from, recent_.begin());
  return others;
}

std::vector<PeerTable::Introduction> PeerTable::introduce(std::span<const SocketAddr> to,
                                                          Instant now, size_t limit) {
  std::vector<Introduction> out;
  for (const SocketAddr& addr : to) {
    if (out.size() == limit) break;
    auto it = by_addr_.find(addr);
    if (it == by_addr_.end()) continue;
    Entry& e = *it->second;
    if (e.introduced && now - *e.introduced < kIntroductionInterval) continue;
    e.introduced = now;
    out.push_back(Introduction{e.addr, e.local, e.id, others_for(e.addr, e.peer_id)});
  }
  return out;
}

Relay::Relay(const PeerId& own, Log log) : own_(own), log_(std::move(log)) {
  if (!log_)
    log_ = [](std::string_view line) {
      fmt::print("{}\n", line);
      std::fflush(stdout);
    };
}

std::optional<std::vector<uint8_t>> Relay::pong(uint32_t id, const SocketAddr& observed,
                                                std::vector<SocketAddr> peers) const {
  auto bytes = Frame::encode(Frame{
      SCHEMA_VERSION, body::Bootstrap{bootstrap::Pong{id, observed, std::move(peers), own_}}});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void Relay::log_introduction(const SocketAddr& newcomer, const PeerId& id, size_t others,
                             Instant now) {
  ++unlogged_;
  if (logged_at_ && now - *logged_at_ < kIntroductionLogInterval) return;
  std::string line = fmt::format("introduced {} ({}) and {} other node(s) to each other", newcomer,
                                 id.short_hex(), others);
  if (unlogged_ > 1) line += fmt::format(" ({} introduction(s) since the last line)", unlogged_);
  log_(line);
  unlogged_ = 0;
  logged_at_ = now;
}

std::vector<Outgoing> Relay::on_datagram(std::span<const uint8_t> datagram, const SocketAddr& from,
                                         const SocketAddr& local, Instant now) {
  std::vector<Outgoing> out;
  auto frame = Frame::decode(datagram);
  if (!frame) return out;
  const auto* boot = std::get_if<body::Bootstrap>(&frame->body);
  if (!boot) return out;
  const auto* hello = std::get_if<bootstrap::Hello>(&boot->message);
  if (!hello) return out;
  if (!budget_since_ || now - *budget_since_ >= std::chrono::seconds(1)) {
    budget_ = kMaxAnswersPerSecond;
    budget_since_ = now;
  }
  if (budget_ == 0) return out;
  const bool newcomer = !peers_.knows(from, now);
  auto peers = peers_.hello(hello->peer_id, from, now, local, hello->id);
  if (!peers) return out;
  auto answer = pong(hello->id, from, *peers);
  if (!answer) return out;
  --budget_;
  out.push_back(Outgoing{from, local, std::move(*answer)});
  if (!newcomer || peers->empty()) return out;

  // The others hear of the newcomer now rather than at their next hello, so that both sides
  // punch at once.
  for (auto& i : peers_.introduce(*peers, now, budget_)) {
    auto bytes = pong(i.id, i.to, std::move(i.peers));
    if (!bytes) continue;
    --budget_;
    out.push_back(Outgoing{i.to, i.local, std::move(*bytes)});
  }
  log_introduction(from, hello->peer_id, peers->size(), now);
  return out;
}

std::optional<std::vector<uint8_t>> Relay::on_datagram(std::span<const uint8_t> datagram,
                                                       const SocketAddr& from, Instant now) {
  auto sent = on_datagram(datagram, from, SocketAddr{}, now);
  if (sent.empty()) return std::nullopt;
  return std::move(sent.front().bytes);
}

Result<void> serve(const node::UdpSocket& socket, Relay& relay, const std::atomic<bool>& stop) {
  // A datagram longer than any frame the relay answers is cut and then fails to decode.
  std::array<uint8_t, 2048> buffer;
  while (!stop) {
    auto got = socket.recv_with_destination(buffer, std::chrono::milliseconds(200));
    if (!got) return fail(std::move(got.error()).context("relay receive"));
    if (!*got) continue;
    const auto& received = **got;
    const SocketAddr local = received.to.value_or(SocketAddr{});
    for (const Outgoing& o : relay.on_datagram(std::span(buffer).first(received.size),
                                               received.from, local, MonoClock::now()))
      (void)socket.send_from(o.from, o.to, o.bytes);
  }
  return {};
}

}  // namespace mirvel::relay
