// Service state machines: the little language that anybody can publish as a blob and that every
// node holding the blob runs at its current place, and its compact wire form.
//
// A `Manifest` names the service, declares its states, initial state, variables and the display
// names of its message tags, and lists `Handler`s. A handler reacts to one kind of event, tests
// its guards and, when all hold, carries out its steps: set a variable, go to a state, send a
// message to members of the leaf, publish a blob. Expressions evaluate to `Value`s.
//
// Manifests and messages come from any peer, so decoding is bounded: nesting depth, the bytes a
// manifest may take and the number of records it may hold are capped, and nothing is reserved
// that the input does not back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "base/gesture_key.h"
#include "base/identity.h"
#include "schema/blob.h"
#include "schema/wire.h"

namespace mirvel::node::sm {

using wire::Bytes;
using wire::WireError;

// Expressions and values nested deeper than this are refused, when decoded and when built by
// `Add` at run time: it bounds the recursion of every walk over them (decoding, evaluation,
// encoding, comparison, destruction). Real machines nest a handful of levels.
inline constexpr size_t kMaxDepth = 48;
// A manifest that takes more bytes than this is refused. The worked counter machine takes 61;
// a machine of this size would already be hundreds of handlers.
inline constexpr size_t kMaxManifestBytes = 64 * 1024;
// A manifest that holds more records than this (expressions, values, steps, handlers, names and
// list entries, each counted once) is refused: decoded records are far larger in memory than
// their one or two bytes on the wire.
inline constexpr size_t kMaxManifestItems = 8192;

// ---------------------------------------------------------------------------------------------
// Values

class Value {
 public:
  using List = std::vector<Value>;
  // Wire index of each variant, which is also its index in `v`.
  enum Kind : uint8_t { kUnit, kInt, kBytes, kPeer, kGesture, kList, kText };
  using Repr = std::variant<std::monostate, int64_t, Bytes, PeerId, GestureKey, List, std::string>;

  Value() = default;
  static Value unit() { return Value(); }
  static Value integer(int64_t n) { return Value(Repr(std::in_place_index<kInt>, n)); }
  static Value bytes(Bytes b) { return Value(Repr(std::in_place_index<kBytes>, std::move(b))); }
  static Value peer(const PeerId& p) { return Value(Repr(std::in_place_index<kPeer>, p)); }
  static Value gesture(const GestureKey& g) {
    return Value(Repr(std::in_place_index<kGesture>, g));
  }
  static Value list(List items) {
    return Value(Repr(std::in_place_index<kList>, std::move(items)));
  }
  static Value text(std::string s) { return Value(Repr(std::in_place_index<kText>, std::move(s))); }

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool is_unit() const { return kind() == kUnit; }

  // Structural: the same variant with equal payloads; different variants are never equal.
  friend bool operator==(const Value&, const Value&) = default;

  Repr v;

 private:
  explicit Value(Repr r) : v(std::move(r)) {}
};

// Bytes of the compact encoding of `v`, variant index first.
size_t encoded_size(const Value& v);
// Levels of nesting: 1 for anything but a list, one more than its deepest element for a list.
size_t depth(const Value& v);

// ---------------------------------------------------------------------------------------------
// Expressions

enum class ExprOp : uint8_t {
  Var,       // a variable's value, `Unit` when undeclared
  Lit,       // a literal value
  State,     // the current state name as `Text`
  Members,   // the members as a `List` of `Peer`
  SelfId,    // the node's own id as `Peer`
  Sender,    // the event's sender as `Peer`, or `Unit`
  Payload,   // the event's payload as `Bytes`
  Elapsed,   // whole seconds, an `Int`
  Eq,        // `Int` 1 when both sides are equal, else 0
  IsMember,  // `Int` 1 when the operand is a member's `Peer`, else 0
  Add,       // sum, concatenation or append
};
inline constexpr size_t kExprOps = 11;

// One node of an expression tree; each owns its operands outright, so copying is a deep copy.
struct Expr {
  ExprOp op = ExprOp::Lit;
  // The variable of `Var`.
  std::string name;
  // The literal of `Lit`.
  Value value;
  // The operands: two for `Eq` and `Add`, one for `IsMember`, none otherwise.
  std::vector<Expr> args;

  static Expr var(std::string name);
  static Expr lit(Value value);
  static Expr of(ExprOp op);  // State, Members, SelfId, Sender, Payload or Elapsed
  static Expr eq(Expr a, Expr b);
  static Expr is_member(Expr a);
  static Expr add(Expr a, Expr b);

  friend bool operator==(const Expr&, const Expr&) = default;
};

// ---------------------------------------------------------------------------------------------
// Events, targets, steps, handlers, manifests

namespace event {
// A service message with this service id and tag arrived.
struct Message {
  GestureKey service;
  uint16_t tag = 0;
  MIRVEL_RECORD(Message, service, tag);
};
// A member joined the leaf; the sender is the new member.
struct Joined {
  MIRVEL_UNIT(Joined);
};
// A member left the leaf or fell silent; the sender is that member.
struct Left {
  MIRVEL_UNIT(Left);
};
// The node's once-a-second tick; no sender.
struct Tick {
  MIRVEL_UNIT(Tick);
};
}  // namespace event

using EventTag = std::variant<event::Message, event::Joined, event::Left, event::Tick>;

namespace target {
struct Peer {
  PeerId id;
  friend bool operator==(const Peer&, const Peer&) = default;
};
struct All {
  friend bool operator==(const All&, const All&) = default;
};
}  // namespace target

using Target = std::variant<target::Peer, target::All>;

namespace step {
// Sets a variable, creating it when new.
struct Set {
  std::string var;
  Expr value;
  friend bool operator==(const Set&, const Set&) = default;
};
// Changes to a declared state; an undeclared one is skipped.
struct Go {
  std::string state;
  friend bool operator==(const Go&, const Go&) = default;
};
// Sends a service message to one member or to all.
struct Send {
  Target to;
  GestureKey service;
  uint16_t tag = 0;
  Expr body;
  friend bool operator==(const Send&, const Send&) = default;
};
// Publishes a blob of this node, at `place` or at the instance's place.
struct Publish {
  schema::blob::Kind kind;
  Expr body;
  std::optional<GestureKey> place;
  friend bool operator==(const Publish&, const Publish&) = default;
};
}  // namespace step

using Step = std::variant<step::Set, step::Go, step::Send, step::Publish>;

struct Handler {
  EventTag on;
  // All must hold for the handler to run; none always holds.
  std::vector<Expr> guards;
  std::vector<Step> steps;
  friend bool operator==(const Handler&, const Handler&) = default;
};

struct Manifest {
  // The service id: instances are keyed by it and its envelopes name it.
  GestureKey id;
  // Written into every envelope the service sends and compared with every one it receives.
  uint16_t version = 0;
  std::vector<std::string> states;
  std::string initial;
  std::vector<std::pair<std::string, Value>> vars;
  // Display names of message tags, for the bench.
  std::vector<std::pair<uint16_t, std::string>> messages;
  // Tried in order.
  std::vector<Handler> handlers;
  friend bool operator==(const Manifest&, const Manifest&) = default;

  bool declares_state(std::string_view name) const;
};

// The payload of a service envelope addressed to a state machine.
struct EventBody {
  uint16_t tag = 0;
  Bytes body;
  MIRVEL_RECORD(EventBody, tag, body);
};

// ---------------------------------------------------------------------------------------------
// Wire form

// Why a manifest or value was refused.
enum class DecodeError : uint8_t {
  // Not the encoding of the record: truncated, an unknown variant, a varint out of its type's
  // range, a place marker other than 0 or 1, text that is not UTF-8.
  Malformed,
  // Nested deeper than kMaxDepth.
  TooDeep,
  // Longer than kMaxManifestBytes or more records than kMaxManifestItems.
  TooLarge,
};

std::string_view message(DecodeError e);

Bytes encode(const Manifest& m);
Bytes encode(const Value& v);
Bytes encode(const EventBody& b);
void encode_into(Bytes& out, const Value& v);

// Each decodes from the front of `in`; bytes after the record are ignored.
expected<Manifest, DecodeError> decode_manifest(std::span<const uint8_t> in);
expected<Value, DecodeError> decode_value(std::span<const uint8_t> in);
std::optional<EventBody> decode_event_body(std::span<const uint8_t> in);

}  // namespace mirvel::node::sm
