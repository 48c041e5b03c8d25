// One running copy of a service state machine at one place on this node: its current state and
// variables, and the interpreter that turns one event at a time into effects.
//
// Pure like the rest of the node core: the caller hands over the event, the members and the
// event's instant, and carries out the returned effects itself. No lock of its own: the node
// state's mutex guards the registry's instances, the UI thread alone drives the bench's.
//
// A manifest comes from any peer, so one event can only do so much: its evaluation has a fuel
// budget, values and the variables together have a size cap, and the sends and publishes of one
// event are capped, publishes also over time. Past a cap the offending step is refused (a value
// too large) or the event stops where it is (fuel, sends); nothing fails loudly, as nothing in
// the language does.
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
#include "node/effect.h"
#include "node/sm.h"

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
// Work units one event may spend: one per expression evaluated and one per byte of every value
// copied or built. A real handler spends well under a thousand; this keeps the worst event to
// a few milliseconds under the node lock.
inline constexpr uint64_t kEventFuel = 128 * 1024;
// Frames one event may send: a `Send` to all members of a full leaf, twice over.
inline constexpr size_t kMaxSendsPerEvent = 64;
// Blobs one event may publish.
inline constexpr size_t kMaxPublishesPerEvent = 2;
// Publishes over time: an instance holds at most this many and earns one back every
// kPublishRefill. A blob is stored and announced for good, and the tick comes every second.
inline constexpr size_t kPublishBurst = 4;
inline constexpr Duration kPublishRefill = std::chrono::seconds(30);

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
  // value).
  Instance(Manifest manifest, const GestureKey& place, const PeerId& me);

  // Runs the first handler that matches the event and whose guards all hold; returns its
  // effects in step order. Nothing runs and nothing changes when none does.
  Effects on_event(const EventTag& tag, const std::optional<PeerId>& sender,
                   std::span<const uint8_t> payload, std::span<const Member> members, Instant at);

  const std::string& state() const { return state_; }
  const Vars& vars() const { return vars_; }
  const Manifest& manifest() const { return manifest_; }
  const GestureKey& place() const { return place_; }
  const PeerId& me() const { return me_; }

 private:
  struct Run;

  void refill_publishes(Instant at);

  Manifest manifest_;
  std::string state_;
  Vars vars_;
  // Bytes the variables take, names included, as counted against kMaxStateBytes.
  size_t state_bytes_ = 0;
  PeerId me_;
  GestureKey place_;
  size_t publish_tokens_ = kPublishBurst;
  std::optional<Instant> refilled_at_;
};

}  // namespace mirvel::node::sm
