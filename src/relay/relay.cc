#include "relay/relay.h"

#include <algorithm>
#include <array>
#include <variant>

#include "schema/frame.h"

namespace mirvel::relay {

using namespace mirvel::schema;

void PeerTable::expire(Instant now) {
  while (!recent_.empty() && now - recent_.back().heard >= kPeerLifetime) {
    by_addr_.erase(recent_.back().addr);
    recent_.pop_back();
  }
}

std::optional<std::vector<SocketAddr>> PeerTable::hello(const PeerId& peer_id,
                                                        const SocketAddr& from, Instant now) {
  expire(now);
  if (auto it = by_addr_.find(from);
      it != by_addr_.end() && now - it->second->answered < kAnswerInterval) {
    it->second->heard = now;
    recent_.splice(recent_.begin(), recent_, it->second);
    return std::nullopt;
  }
  std::vector<SocketAddr> others;
  size_t scanned = 0;
  for (auto it = recent_.begin();
       it != recent_.end() && others.size() < kIntroductions && scanned < kIntroductionScan;
       ++it, ++scanned) {
    if (it->addr != from && it->peer_id != peer_id) others.push_back(it->addr);
  }
  if (auto it = by_addr_.find(from); it != by_addr_.end()) {
    recent_.erase(it->second);
    by_addr_.erase(it);
  } else if (by_addr_.size() == kMaxPeers) {
    by_addr_.erase(recent_.back().addr);
    recent_.pop_back();
  }
  recent_.push_front(Entry{from, peer_id, now, now});
  by_addr_.emplace(from, recent_.begin());
  return others;
}

std::optional<std::vector<uint8_t>> Relay::on_datagram(std::span<const uint8_t> datagram,
                                                       const SocketAddr& from, Instant now) {
  auto frame = Frame::decode(datagram);
  if (!frame) return std::nullopt;
  const auto* boot = std::get_if<body::Bootstrap>(&frame->body);
  if (!boot) return std::nullopt;
  const auto* hello = std::get_if<bootstrap::Hello>(&boot->message);
  if (!hello) return std::nullopt;
  if (!budget_since_ || now - *budget_since_ >= std::chrono::seconds(1)) {
    budget_ = kMaxAnswersPerSecond;
    budget_since_ = now;
  }
  if (budget_ == 0) return std::nullopt;
  auto peers = peers_.hello(hello->peer_id, from, now);
  if (!peers) return std::nullopt;
  --budget_;
  bootstrap::Pong pong{hello->id, from, std::move(*peers), own_};
  auto bytes = Frame::encode(Frame{SCHEMA_VERSION, body::Bootstrap{std::move(pong)}});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Result<void> serve(const node::UdpSocket& socket, Relay& relay, const std::atomic<bool>& stop) {
  // A datagram longer than any frame the relay answers is cut and then fails to decode.
  std::array<uint8_t, 2048> buffer;
  while (!stop) {
    auto got = socket.recv_from(buffer, std::chrono::milliseconds(200));
    if (!got) return fail(std::move(got.error()).context("relay receive"));
    if (!*got) continue;
    const auto& [size, from] = **got;
    if (auto answer = relay.on_datagram(std::span(buffer).first(size), from, MonoClock::now()))
      (void)socket.send_to(from, *answer);
  }
  return {};
}

}  // namespace mirvel::relay
