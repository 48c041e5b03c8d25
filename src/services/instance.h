// One running copy of a service state machine at one place on this node: its current state and
// variables, and the interpreter that turns one event at a time into effects.
//
// Pure like the rest of the node core: the caller hands over the event, the members and the
// event's instant, and carries out the returned effects itself. No lock of its own: the node
// state's mutex guards the registry's instances, the UI thread alone drives the bench's.
//
// A manifest comes from any peer, so one event can only do so much: its evaluation has a fuel
// budget, values and the variables together have a size cap, and the sends and publishes of one
// event are capped. Fuel and publishes are also rationed over time, per manifest, so that
// neither a flood of messages nor the tick can make one machine a steady load. Past a cap the
// offending step is refused (a value too large, no publish left) or the event stops where it is
// (fuel, sends); nothing fails loudly, as nothing in the language does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/gesture_key.h"
#include "base/identity.h"
#include "base/socket_addr.h"
#include "effect/effect.h"
#include "services/sm.h"

namespace mirvel::node::sm {

// A candidate recipient of `Send` steps: a member and its first address.
using Member = std::pair<PeerId, SocketAddr>;
// The variables by name, in byte order of the names.
using Vars = std::map<std::string, Value>;

// A value a step stores, sends or publishes, or that `Add` builds, takes at most this many bytes
// in its compact encoding; a step that would go past it is refused. It keeps a sent body well
// inside one datagram.
inline constexpr size_t kMaxValueBytes = 16 * 1024;
// All variables of an instance, names included, take at most this many bytes; a `Set` that would
// grow them past it is refused. Without it a machine could grow a list on every tick.
inline constexpr size_t kMaxStateBytes = 64 * 1024;
// Work units one event may spend: kNodeFuel per expression evaluated, and for every value copied
// or built one per byte and kValueFuel per value in it. A real handler spends a few hundred; the
// worst event stays well under a millisecond under the node lock.
inline constexpr uint64_t kEventFuel = 64 * 1024;
// An expression costs about as much as copying this many bytes: each makes and drops a value.
inline constexpr uint64_t kNodeFuel = 16;
inline constexpr uint64_t kValueFuel = 8;
// Fuel an instance holds at most, and earns back every second: events arriving faster than that
// at full cost find less and less of it, while cheap handlers never notice.
inline constexpr uint64_t kFuelReserve = 4 * kEventFuel;
inline constexpr uint64_t kFuelPerSecond = kEventFuel;
// Frames one event may send: a `Send` to all members of a full leaf, twice over.
inline constexpr size_t kMaxSendsPerEvent = 64;
// Blobs one event may publish.
inline constexpr size_t kMaxPublishesPerEvent = 2;
// Publishes over time: an instance holds at most this many and earns one back every
// kPublishRefill. A blob is stored and announced for good, and the tick comes every second.
inline constexpr uint64_t kPublishBurst = 4;
inline constexpr Duration kPublishRefill = std::chrono::seconds(30);

// Tokens that come back by `per_period` for every whole `period` that passes, up to `capacity`.
// Time is the caller's: every instant handed in is an event's.
class TokenBucket {
 public:
  TokenBucket(uint64_t capacity, uint64_t per_period, Duration period)
      : capacity_(capacity), per_period_(per_period), period_(period), level_(capacity) {}

  void refill(Instant now);
  uint64_t available() const { return level_; }
  void take(uint64_t n) { level_ -= n < level_ ? n : level_; }

 private:
  uint64_t capacity_;
  uint64_t per_period_;
  Duration period_;
  uint64_t level_;
  // Whole periods are counted from here; none before the first refill.
  std::optional<Instant> since_;
};

// The fuel and publishes an instance rations over time. A registry keeps them per manifest
// across its instances: a peer can empty and refill the leaf at will, and every fresh instance
// would otherwise start with full budgets.
struct Allowance {
  TokenBucket fuel{kFuelReserve, kFuelPerSecond, std::chrono::seconds(1)};
  TokenBucket publishes{kPublishBurst, 1, kPublishRefill};
};

// What an expression may read.
struct Context {
  const std::string& state;
  const Vars& vars;
  const PeerId& me;
  std::optional<PeerId> sender;
  std::span<const uint8_t> payload;
  std::span<const Member> members;
  // The event's instant.
  Instant at;
};

// The value of `e`. Never fails and changes nothing: past the evaluation bounds it gives `Unit`.
Value eval(const Expr& e, const Context& ctx);

// The bytes a `Send` or `Publish` carries for a value: none for `Unit`, the bytes themselves for
// `Bytes`, the value's compact encoding otherwise.
Bytes body_bytes(const Value& v);

class Instance {
 public:
  // In the manifest's initial state with its variables (a name listed twice keeps the later
  // value), spending from `allowance`.
  Instance(Manifest manifest, const GestureKey& place, const PeerId& me, Allowance allowance = {});

  // Runs the first handler that matches the event and whose guards all hold; returns its
  // effects in step order. Nothing runs and nothing changes when none does.
  Effects on_event(const EventTag& tag, const std::optional<PeerId>& sender,
                   std::span<const uint8_t> payload, std::span<const Member> members, Instant at);

  const std::string& state() const { return state_; }
  const Vars& vars() const { return vars_; }
  const Manifest& manifest() const { return manifest_; }
  const GestureKey& place() const { return place_; }
  const PeerId& me() const { return me_; }
  const Allowance& allowance() const { return allowance_; }

 private:
  // The event on `fuel`, which it spends.
  Effects run(const EventTag& tag, const std::optional<PeerId>& sender,
              std::span<const uint8_t> payload, std::span<const Member> members, Instant at,
              uint64_t& fuel);

  Manifest manifest_;
  std::string state_;
  Vars vars_;
  // Bytes the variables take, names included, as counted against kMaxStateBytes.
  size_t state_bytes_ = 0;
  PeerId me_;
  GestureKey place_;
  Allowance allowance_;
};

}  // namespace mirvel::node::sm
