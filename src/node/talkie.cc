#include "node/talkie.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/keyed_hash.h"
#include "base/saturate.h"

namespace mirvel::node {

std::mt19937_64 os_seeded_rng() {
  // randombytes_buf cannot fail once libsodium is initialised; a failed initialisation leaves
  // the node without a usable random source, which it cannot run without.
  if (sodium_init() < 0) std::abort();
  std::array<uint32_t, 8> seed;
  randombytes_buf(seed.data(), sizeof seed);
  std::seed_seq seq(seed.begin(), seed.end());
  return std::mt19937_64(seq);
}

size_t fanout(size_t n) {
  // log2(0) is -inf, which saturates to 0; the lower clamp then gives 1.
  const auto log = saturating_cast<size_t>(std::ceil(std::log2(static_cast<double>(n))));
  return std::min(std::max(std::min(log, n), size_t{1}), kMaxFanout);
}

schema::Frame make_relay_frame(const GestureKey& leaf, const PeerId& src, uint64_t seq,
                               wire::Bytes opus) {
  const schema::talkie::AudioRelayBody body{leaf, src, seq, std::move(opus)};
  schema::service::Envelope envelope{TALKIE_SERVICE_ID, TALKIE_VERSION, wire::encode(body)};
  return schema::Frame{schema::SCHEMA_VERSION, schema::body::Service{leaf, std::move(envelope)}};
}

bool is_talkie_envelope(const schema::service::Envelope& envelope) {
  return envelope.service == TALKIE_SERVICE_ID && envelope.version == TALKIE_VERSION;
}

std::optional<schema::talkie::AudioRelayBody> decode_relay_body(std::span<const uint8_t> payload) {
  auto body = wire::decode<schema::talkie::AudioRelayBody>(payload);
  if (!body) return std::nullopt;
  return std::move(*body);
}

size_t SeqDedup::SeqHash::operator()(uint64_t seq) const noexcept {
  std::array<uint8_t, sizeof seq> bytes;
  std::memcpy(bytes.data(), &seq, sizeof seq);
  return keyed_hash(bytes);
}

bool SeqDedup::insert(uint64_t seq) {
  if (!seen_.insert(seq).second) return false;
  order_.push_back(seq);
  while (order_.size() > kWindow) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

size_t Talkie::WindowKeyHash::operator()(const WindowKey& k) const noexcept {
  std::array<uint8_t, GestureKey::kSize + PeerId::kSize> bytes;
  std::memcpy(bytes.data(), k.leaf.bytes.data(), GestureKey::kSize);
  std::memcpy(bytes.data() + GestureKey::kSize, k.src.bytes.data(), PeerId::kSize);
  return keyed_hash(bytes);
}

Talkie::Talkie(const PeerId& me) : Talkie(me, os_seeded_rng()) {}

Talkie::Talkie(const PeerId& me, Rng rng) : me_(me), rng_(std::move(rng)) {}

std::vector<RelayTarget> Talkie::shuffled(std::span<const RelayTarget> list) {
  std::vector<RelayTarget> out(list.begin(), list.end());
  std::shuffle(out.begin(), out.end(), rng_);
  return out;
}

Effects Talkie::send_audio(const GestureKey& leaf, std::span<const RelayTarget> members,
                           wire::Bytes opus) {
  if (!talking || members.empty()) return {};
  const size_t count = fanout(members.size());
  const uint64_t seq = next_seq_[leaf]++;
  const auto targets = shuffled(members);
  const auto frame = make_relay_frame(leaf, me_, seq, std::move(opus));
  Effects out;
  const size_t n = std::min(count, targets.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i)
    out.push_back(effect::Send{targets[i].second, frame});
  return out;
}

Effects Talkie::handle_relay(const GestureKey& leaf, const PeerId& src, uint64_t seq,
                             wire::Bytes opus, std::span<const RelayTarget> members,
                             const SocketAddr& from, Instant now) {
  if (!observe_inbound(leaf, src, seq, now)) return {};
  Effects out;
  out.push_back(effect::AudioReceived{src, seq, opus});
  if (members.size() < 2) return out;
  const size_t count = fanout(members.size());

  // Never back to the recorder, nor to the member this copy came from; never to ourselves
  // either, which the member list should not hold but would turn into a loop if it did.
  std::vector<RelayTarget> eligible;
  eligible.reserve(members.size());
  for (const auto& m : members) {
    if (m.first == src || m.first == me_ || m.second == from) continue;
    eligible.push_back(m);
  }
  if (eligible.empty()) return out;

  std::shuffle(eligible.begin(), eligible.end(), rng_);
  const auto frame = make_relay_frame(leaf, src, seq, std::move(opus));
  const size_t n = std::min(count, eligible.size());
  out.reserve(1 + n);
  for (size_t i = 0; i < n; ++i)
    out.push_back(effect::Send{eligible[i].second, frame});
  return out;
}

bool Talkie::observe_inbound(const GestureKey& leaf, const PeerId& src, uint64_t seq, Instant now) {
  if (src == me_) return false;
  const WindowKey key{leaf, src};
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    if (windows_.size() >= kMaxWindows) evict_least_recent();
    it = windows_.emplace(key, Window{{}, now}).first;
  } else if (saturating_since(now, it->second.last_heard) > kWindowIdle) {
    it->second.dedup = SeqDedup{};
  }
  // A duplicate counts as hearing the source: the window is still in use.
  it->second.last_heard = std::max(it->second.last_heard, now);
  return it->second.dedup.insert(seq);
}

void Talkie::evict_least_recent() {
  // A linear scan: it runs only when a new source arrives while the table is full, over at most
  // kMaxWindows entries.
  auto oldest = windows_.begin();
  for (auto it = windows_.begin(); it != windows_.end(); ++it)
    if (it->second.last_heard < oldest->second.last_heard) oldest = it;
  if (oldest != windows_.end()) windows_.erase(oldest);
}

}  // namespace mirvel::node
