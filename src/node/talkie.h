// Live push-to-talk audio inside a leaf. The talker numbers each 20 ms Opus packet and sends it
// to a few random members; every member that sees a packet for the first time plays it and
// passes it on, unchanged in source and number, to a few others. So a packet spreads through the
// leaf by gossip while no node sends more than eight copies of it.
//
// Pure like the rest of the node core: every operation returns effects, nothing is sent here.
// No lock of its own; the node state that owns it serialises access.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/gesture_key.h"
#include "base/identity.h"
#include "base/socket_addr.h"
#include "base/verbs.h"
#include "effect/effect.h"
#include "schema/service.h"

namespace mirvel::node {

// The service id of live audio in a service envelope: the out-and-back stroke's key.
inline constexpr GestureKey TALKIE_SERVICE_ID = verbs::OUT_AND_BACK_KEY;
// Envelope version of the audio relay body.
inline constexpr uint16_t TALKIE_VERSION = 1;
// No node sends more copies of one packet than this, whatever the size of the leaf.
inline constexpr size_t kMaxFanout = 8;

// One candidate recipient: a member and its first known address.
using RelayTarget = std::pair<PeerId, SocketAddr>;

// A generator seeded from 32 bytes of the operating system's random source; the node cannot
// run without one, so a missing source aborts.
std::mt19937_64 os_seeded_rng();

// How many members a packet goes to from a list of `n`: ceil(log2 n) kept within 1..8.
size_t fanout(size_t n);

// The frame that carries one live packet. Relays build it with the recorder's id and number.
schema::Frame make_relay_frame(const GestureKey& leaf, const PeerId& src, uint64_t seq,
                               wire::Bytes opus);

// Whether an envelope is live audio this node understands.
bool is_talkie_envelope(const schema::service::Envelope& envelope);

// The relay body of a live-audio envelope's payload; none when it does not decode. Bytes after
// the body are ignored.
std::optional<schema::talkie::AudioRelayBody> decode_relay_body(std::span<const uint8_t> payload);

// The sequence numbers of one source that were accepted most recently, by arrival.
class SeqDedup {
 public:
  // Numbers remembered per window: about 5 s of 20 ms packets, far longer than any copy takes to
  // go round a leaf.
  static constexpr size_t kWindow = 256;

  // True when `seq` was not in the window; it is then the newest entry.
  bool insert(uint64_t seq);
  bool contains(uint64_t seq) const { return seen_.contains(seq); }
  size_t size() const { return order_.size(); }

 private:
  // Sequence numbers are peer-chosen: hash them with the process key, not the identity.
  struct SeqHash {
    size_t operator()(uint64_t seq) const noexcept;
  };

  std::deque<uint64_t> order_;
  std::unordered_set<uint64_t, SeqHash> seen_;
};

class Talkie {
 public:
  using Rng = std::mt19937_64;

  // Windows kept at once. Relay frames are not authenticated, so a peer can name any number of
  // invented sources; past this many, the window heard from least recently makes room. A leaf
  // table holds no more members than this, and only a few of them talk at one time. A live
  // talker, heard every 20 ms, goes only when this many invented sources arrive within 20 ms,
  // and then the cost is a copy played twice, never growth.
  static constexpr size_t kMaxWindows = 256;
  // A source silent for this long starts a fresh window. Copies of a packet arrive within a
  // fraction of a second, so nothing this old is a copy; a talker whose numbering restarted (its
  // process was restarted) would otherwise lose every packet whose number the old window still
  // held.
  static constexpr Duration kWindowIdle = std::chrono::seconds(5);

  // The generator is seeded from 32 bytes of the operating system's random source.
  explicit Talkie(const PeerId& me);
  // A generator chosen by the caller, for a reproducible choice of recipients.
  Talkie(const PeerId& me, Rng rng);

  // Originates one packet in `leaf`, sent to `fanout` random entries of `members` (the other
  // members with an address). Nothing while not talking or without members; no number is used
  // then. A single member gets the packet, so that two peers can talk.
  Effects send_audio(const GestureKey& leaf, std::span<const RelayTarget> members,
                     wire::Bytes opus);

  // Accepts, plays and passes on one received packet: `AudioReceived`, then sends to up to
  // `fanout`(members) random members that are neither the source nor at the sender's address
  // `from`. A packet seen before or naming this node as its source yields nothing.
  Effects handle_relay(const GestureKey& leaf, const PeerId& src, uint64_t seq, wire::Bytes opus,
                       std::span<const RelayTarget> members, const SocketAddr& from, Instant now);

  // True when (`leaf`, `src`, `seq`) is new and has now been recorded.
  bool observe_inbound(const GestureKey& leaf, const PeerId& src, uint64_t seq, Instant now);

  const PeerId& me() const { return me_; }
  size_t window_count() const { return windows_.size(); }

  // True while the user holds talk. Written by the node state: set and cleared by the user,
  // cleared whenever the node leaves or loses its leaf.
  bool talking = false;

 private:
  // A window per source and leaf: numbers are counted per leaf by the talker, so a talker who
  // moves on with its listeners starts again from 0 and must not meet its old numbers.
  struct WindowKey {
    GestureKey leaf;
    PeerId src;
    friend bool operator==(const WindowKey&, const WindowKey&) = default;
  };
  struct WindowKeyHash {
    size_t operator()(const WindowKey& k) const noexcept;
  };
  struct Window {
    SeqDedup dedup;
    Instant last_heard;
  };

  std::vector<RelayTarget> shuffled(std::span<const RelayTarget> list);
  void evict_least_recent();

  // The number of the next packet this node originates, per leaf it talked in. Only the user's
  // own talking adds entries, one per place, so peers cannot make it grow.
  std::unordered_map<GestureKey, uint64_t> next_seq_;
  std::unordered_map<WindowKey, Window, WindowKeyHash> windows_;
  PeerId me_;
  Rng rng_;
};

}  // namespace mirvel::node
