// The bench: one service state machine driven by hand, away from the network. It wraps a fresh
// instance at one place, invents pretend members on demand, feeds it the events the user names
// in text, and reports for each the state before and after, the variables that changed and the
// effects produced, which are only described, never carried out.
//
// Single-threaded: its owner calls it from the UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/gesture_key.h"
#include "base/identity.h"
#include "base/socket_addr.h"
#include "effect/effect.h"
#include "services/instance.h"
#include "services/sm.h"

namespace mirvel::node {

// The bench's own id: the instance's `me`, and the sender of typed events that name no member.
inline constexpr PeerId BENCH_SELF_ID = [] {
  PeerId id;
  id.bytes.fill(0xEE);
  return id;
}();

// A pretend leaf member.
struct BenchPeer {
  // "p1", "p2", ...
  std::string name;
  // 127.0.0.1 at port 7000 + its number.
  SocketAddr addr;
  // 32 bytes, each its number.
  PeerId id;
  friend bool operator==(const BenchPeer&, const BenchPeer&) = default;
};

// A variable that is new or whose value changed during one event.
struct VarChange {
  std::string name;
  // None when the variable is new.
  std::optional<sm::Value> before;
  sm::Value after;
  friend bool operator==(const VarChange&, const VarChange&) = default;
};

// The outcome of one event.
struct Dispatch {
  std::string before;
  std::string after;
  // By name, in byte order.
  std::vector<VarChange> changed;
  Effects effects;
};

class Bench {
 public:
  Bench(sm::Manifest manifest, const GestureKey& place);

  // Adds the next pretend member and dispatches its `Joined`.
  std::pair<BenchPeer, Dispatch> join();
  // Dispatches `Tick` with no sender and an empty payload.
  Dispatch tick();
  // Dispatches the event that `spec` names, sent by the member named `sender` or, with none, by
  // the bench itself. An error text when `spec` does not resolve or no member has that name;
  // nothing changes then.
  expected<Dispatch, std::string> event(std::string_view spec, std::span<const uint8_t> payload,
                                        const std::optional<std::string>& sender);
  // The event a typed spec names: "service-prefix:tag", a tag number, or a declared message name.
  expected<sm::EventTag, std::string> resolve_event(std::string_view spec) const;
  // The message events the handlers react to, in handler order, runs of equal entries reduced to
  // one.
  std::vector<sm::event::Message> handled_events() const;
  // Copies of the variables, by name.
  std::vector<std::pair<std::string, sm::Value>> vars() const;
  // One log line for an effect.
  std::string describe_effect(const Effect& effect) const;
  // The common step of join, tick and event.
  Dispatch dispatch(const sm::EventTag& tag, const std::optional<PeerId>& sender,
                    std::span<const uint8_t> payload);

  const sm::Instance& instance() const { return inst_; }
  const std::vector<BenchPeer>& peers() const { return peers_; }

 private:
  // The display name of a message tag of this machine's own service, if it declares one.
  const std::string* message_name(uint16_t tag) const;

  sm::Instance inst_;
  std::vector<BenchPeer> peers_;
  uint8_t next_ = 1;
};

namespace bench {

// How a value shows on the bench: "[]" for `Unit`, numbers in decimal, short byte strings in
// full hex and long ones cut to 8 bytes, ids by their first 4 bytes, lists in brackets, text as
// it is.
std::string show_value(const sm::Value& v);
// The hex of an id's first 4 bytes followed by "…".
std::string hex20(const GestureKey& id);

}  // namespace bench

}  // namespace mirvel::node
