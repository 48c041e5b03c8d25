/*
 * Exercises the service state machine in two parts: the expression evaluator `eval`, and
 * `Instance`, which runs one event through `on_event` and returns the effects it produced. The
 * helpers build a three-state manifest for `kService`, wrap steps in tick handlers, and check and
 * decode the event body carried by a `Send` effect. The `Instance` tests cover how variables
 * start, which handler is picked, how steps run in order, where sends and publishes go, and the
 * limits on value size, state size, sends, fuel and publishes over time.
 */
#include "services/instance.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/support/ids.h"
#include "schema/support/bytes.h"
#include "services/support/sm_print.h"

namespace mirvel::node::sm {
namespace {

using testing::key_of;
using testing::peer_of;

using namespace std::chrono_literals;
using testing::hex_of;

// Member i gets address 10.0.0.i, port 9000, so a send's destination can be traced back to its
// member, as `addr_of(2)` is in the peer-target case.
SocketAddr addr_of(uint8_t i) {
  return SocketAddr::v4({10, 0, 0, i}, 9000);
}

// The instance's place: sends carry it as the frame's leaf, and a publish without its own key goes
// there.
const GestureKey kPlace = key_of(0x21);
const GestureKey kService = key_of(0x5e);
const PeerId kMe = peer_of(0xee);
// A default `Instant`, used as the base time; the rate tests move forward from it.
const Instant kT0{};

// Member peers are numbered from 1, so `out[i]` holds peer i+1 and `addr_of(i+1)`.
std::vector<Member> members(size_t n) {
  std::vector<Member> out;
  for (size_t i = 1; i <= n; ++i)
    out.emplace_back(peer_of(static_cast<uint8_t>(i)), addr_of(static_cast<uint8_t>(i)));
  return out;
}

Expr lit_int(int64_t n) {
  return Expr::lit(Value::integer(n));
}

// A machine with states idle, on and done and the given handlers.
Manifest machine(std::vector<Handler> handlers) {
  Manifest m;
  m.id = kService;
  // This version is the one `sent_body` expects by default in a send's envelope.
  m.version = 4;
  m.states = {"idle", "on", "done"};
  m.initial = "idle";
  m.handlers = std::move(handlers);
  return m;
}

// With no guards, the handler runs on every tick it is reached for.
Handler on_tick(std::vector<Step> steps, std::vector<Expr> guards = {}) {
  return Handler{event::Tick{}, std::move(guards), std::move(steps)};
}

// No sender and an empty payload; with the default empty member list, a send to `All` produces no
// effect.
Effects tick(Instance& inst, std::span<const Member> ms = {}, Instant at = kT0) {
  return inst.on_event(event::Tick{}, std::nullopt, {}, ms, at);
}

// The event body carried by a `Send` effect, with the frame's leaf and envelope checked.
EventBody sent_body(const Effect& e, uint16_t version = 4) {
  const auto& send = std::get<effect::Send>(e);
  EXPECT_EQ(send.frame.version, schema::SCHEMA_VERSION);
  const auto& svc = std::get<schema::body::Service>(send.frame.body);
  EXPECT_EQ(svc.leaf, kPlace);
  EXPECT_EQ(svc.envelope.version, version);
  // When decoding fails, the expectation records a failure, and an empty `EventBody` is returned
  // so the caller's comparisons fail instead of reading an empty optional.
  auto body = decode_event_body(svc.envelope.payload);
  EXPECT_TRUE(body);
  return body.value_or(EventBody{});
}

Value eval_with(const Expr& e, std::optional<PeerId> sender = std::nullopt,
                std::span<const Member> ms = {}) {
  // Every `eval_with` call sees state "idle", x = 7, self `kMe` and time `kT0`; members default to
  // none.
  static const std::string state = "idle";
  static const Vars vars = {{"x", Value::integer(7)}};
  return eval(e, Context{state, vars, kMe, sender, {}, ms, kT0});
}

TEST(SmEval, Expressions) {
  auto ms = members(2);
  EXPECT_EQ(eval_with(Expr::var("x")), Value::integer(7));
  // An undeclared variable evaluates to unit rather than failing.
  EXPECT_EQ(eval_with(Expr::var("nope")), Value::unit());
  EXPECT_EQ(eval_with(Expr::of(ExprOp::State)), Value::text("idle"));
  EXPECT_EQ(eval_with(Expr::of(ExprOp::Members), std::nullopt, ms),
            Value::list({Value::peer(peer_of(1)), Value::peer(peer_of(2))}));
  EXPECT_EQ(eval_with(Expr::of(ExprOp::SelfId)), Value::peer(kMe));
  EXPECT_EQ(eval_with(Expr::of(ExprOp::Sender)), Value::unit());
  EXPECT_EQ(eval_with(Expr::of(ExprOp::Sender), peer_of(3)), Value::peer(peer_of(3)));
  EXPECT_EQ(eval_with(Expr::of(ExprOp::Elapsed)), Value::integer(0));
  // `Eq` gives Int 1 or Int 0, not a separate boolean; an absent sender equals the unit literal.
  EXPECT_EQ(eval_with(Expr::eq(Expr::of(ExprOp::Sender), Expr::lit(Value::unit()))),
            Value::integer(1));
  // Values of different kinds are never equal, even when they look alike.
  EXPECT_EQ(eval_with(Expr::eq(lit_int(1), Expr::lit(Value::text("1")))), Value::integer(0));
  // The list holds peers 1 and 2 only, so self is not a member.
  EXPECT_EQ(eval_with(Expr::is_member(Expr::of(ExprOp::SelfId)), std::nullopt, ms),
            Value::integer(0));
  EXPECT_EQ(eval_with(Expr::is_member(Expr::lit(Value::peer(peer_of(2)))), std::nullopt, ms),
            Value::integer(1));
  // Only a `Peer` can be a member, not the same 32 bytes as `Bytes`.
  EXPECT_EQ(
      eval_with(Expr::is_member(Expr::lit(Value::bytes(wire::Bytes(32, 2)))), std::nullopt, ms),
      Value::integer(0));
}

// Rules of `Add`: unit on either side leaves the other operand; Int overflow wraps, so max + 1
// gives min; Bytes and Lists concatenate; a List followed by any other value appends it; every
// other pairing, such as Text + Text, gives unit.
TEST(SmEval, AddTable) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  const Value l1 = Value::list({Value::integer(1)});
  struct Case {
    const char* what;
    Value a, b, want;
  };
  Case cases[] = {
      {"unit + any", Value::unit(), Value::text("t"), Value::text("t")},
      {"int + int", Value::integer(2), Value::integer(-5), Value::integer(-3)},
      {"wraps", Value::integer(max), Value::integer(1), Value::integer(min)},
      {"bytes + bytes", Value::bytes({1}), Value::bytes({2, 3}), Value::bytes({1, 2, 3})},
      {"list + list", l1, Value::list({Value::text("a")}),
       Value::list({Value::integer(1), Value::text("a")})},
      {"list + value", l1, Value::text("a"), Value::list({Value::integer(1), Value::text("a")})},
      {"[] + unit", Value::list({}), Value::unit(), Value::list({Value::unit()})},
      {"int + unit", Value::integer(4), Value::unit(), Value::integer(4)},
      {"peer + unit", Value::peer(kMe), Value::unit(), Value::peer(kMe)},
      {"text + text", Value::text("a"), Value::text("b"), Value::unit()},
      {"peer + peer", Value::peer(kMe), Value::peer(kMe), Value::unit()},
      {"int + bytes", Value::integer(1), Value::bytes({1}), Value::unit()},
      {"bytes + list", Value::bytes({1}), l1, Value::unit()},
  };
  // The case name is streamed into the failure message to show which row broke.
  for (const auto& c : cases)
    EXPECT_EQ(eval_with(Expr::add(Expr::lit(c.a), Expr::lit(c.b))), c.want) << c.what;
}

TEST(SmInstance, StartsInInitialStateWithLaterDuplicateVar) {
  Manifest m = machine({});
  // "a" appears twice; the later entry wins, so the instance holds a = 2 and only one "a".
  m.vars = {{"a", Value::integer(1)}, {"b", Value::text("x")}, {"a", Value::integer(2)}};
  Instance inst(m, kPlace, kMe);
  EXPECT_EQ(inst.state(), "idle");
  EXPECT_EQ(inst.vars(), (Vars{{"a", Value::integer(2)}, {"b", Value::text("x")}}));
}

TEST(SmInstance, FirstApplyingHandlerWithHoldingGuardsRuns) {
  auto set = [](const char* v) { return step::Set{"ran", Expr::lit(Value::text(v))}; };
  struct Case {
    const char* what;
    Expr first_guard;
    const char* want;
  };
  // Only the first handler whose event matches and whose guards all hold runs. Int 0, unit and
  // undeclared variables fail a guard; empty Bytes, an empty List and a negative Int hold. When it
  // holds, "first" stays, so the second handler does not run after it.
  Case cases[] = {
      {"Int 0 fails", lit_int(0), "second"},
      {"Unit fails", Expr::lit(Value::unit()), "second"},
      {"undeclared var fails", Expr::var("nope"), "second"},
      {"empty Bytes holds", Expr::lit(Value::bytes({})), "first"},
      {"empty List holds", Expr::lit(Value::list({})), "first"},
      {"negative Int holds", lit_int(-1), "first"},
  };
  for (const auto& c : cases) {
    // The first handler's guards are Int 1 and the case guard, so the case guard alone decides.
    Instance inst(
        machine({on_tick({set("first")}, {lit_int(1), c.first_guard}), on_tick({set("second")})}),
        kPlace, kMe);
    tick(inst);
    EXPECT_EQ(inst.vars().at("ran"), Value::text(c.want)) << c.what;
  }

  // A handler for another event never runs.
  Instance inst(machine({Handler{event::Joined{}, {}, {set("joined")}}}), kPlace, kMe);
  EXPECT_TRUE(tick(inst).empty());
  // No handler ran and the manifest declares no variables, so nothing was set.
  EXPECT_TRUE(inst.vars().empty());
}

TEST(SmInstance, MessageHandlersMatchServiceAndTag) {
  auto h = Handler{event::Message{kService, 5}, {}, {step::Set{"got", Expr::of(ExprOp::Payload)}}};
  Instance inst(machine({h}), kPlace, kMe);
  const wire::Bytes payload{9, 8};
  // A message handler needs both the service key and the tag to match: here the tag is off by one,
  // and on the next line the service differs.
  inst.on_event(event::Message{kService, 6}, peer_of(1), payload, {}, kT0);
  inst.on_event(event::Message{key_of(1), 5}, peer_of(1), payload, {}, kT0);
  EXPECT_TRUE(inst.vars().empty());
  inst.on_event(event::Message{kService, 5}, peer_of(1), payload, {}, kT0);
  // `Payload` evaluates to the message bytes as a Bytes value.
  EXPECT_EQ(inst.vars().at("got"), Value::bytes(payload));
}

TEST(SmInstance, StepsSeeEarlierSteps) {
  // n = n + 1, then send n: the new value goes out.
  Instance inst(machine({on_tick({step::Set{"n", Expr::add(Expr::var("n"), lit_int(1))},
                                  step::Send{target::All{}, kService, 2, Expr::var("n")}})}),
                kPlace, kMe);
  auto ms = members(1);
  auto fx = tick(inst, ms);
  ASSERT_EQ(fx.size(), 1u);
  // n is undeclared at first, so it reads as unit; unit + Int 1 = Int 1, and that new value is
  // what the send encodes.
  EXPECT_EQ(hex_of(sent_body(fx[0]).body), "0102");  // Int 1

  // Go then read the state: a declared state is entered, an undeclared one skipped.
  for (auto [target, want] : {std::pair{"done", "done"}, std::pair{"nowhere", "idle"}}) {
    // Go to an undeclared state is ignored, so the next step still reads "idle".
    Instance g(machine({on_tick({step::Go{target}, step::Set{"s", Expr::of(ExprOp::State)}})}),
               kPlace, kMe);
    tick(g);
    EXPECT_EQ(g.vars().at("s"), Value::text(want)) << target;
    EXPECT_EQ(g.state(), want);
  }
}

TEST(SmInstance, SendTargetsAndBodies) {
  auto send_all = [](Expr body) {
    return machine({on_tick({step::Send{target::All{}, key_of(0x77), 300, std::move(body)}})});
  };
  {
    Instance inst(send_all(Expr::lit(Value::text("hi"))), kPlace, kMe);
    // With no members, a send to `All` yields no effect at all.
    EXPECT_TRUE(tick(inst).empty());
    auto ms = members(3);
    auto fx = tick(inst, ms);
    // There is one `Send` per member, in member order, each carrying the same frame.
    ASSERT_EQ(fx.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(std::get<effect::Send>(fx[i]).to, ms[i].second);
      EXPECT_EQ(std::get<effect::Send>(fx[i]).frame, std::get<effect::Send>(fx[0]).frame);
    }
    const auto& svc = std::get<schema::body::Service>(std::get<effect::Send>(fx[0]).frame.body);
    EXPECT_EQ(svc.envelope.service, key_of(0x77));
    auto body = sent_body(fx[0]);
    EXPECT_EQ(body.tag, 300);
    EXPECT_EQ(hex_of(body.body), "06026869");
  }
  {
    Instance inst(send_all(Expr::lit(Value::unit())), kPlace, kMe);
    auto ms = members(1);
    auto fx = tick(inst, ms);
    ASSERT_EQ(fx.size(), 1u);
    // A unit body is sent as zero bytes.
    EXPECT_TRUE(sent_body(fx[0]).body.empty());
  }
  {
    Instance inst(send_all(Expr::lit(Value::bytes({1, 2}))), kPlace, kMe);
    auto ms = members(1);
    // A Bytes body goes out as its raw bytes, while Int and Text bodies are value-encoded.
    EXPECT_EQ(hex_of(sent_body(tick(inst, ms)[0]).body), "0102");
  }
  // To one peer: the first entry with that id; nobody when it is not a member.
  auto ms = members(3);
  // A second entry for peer 2 at another address; a peer target picks the first entry,
  // `addr_of(2)`.
  ms.emplace_back(peer_of(2), addr_of(99));
  // Peer 9 is not in the list, so no send is produced.
  for (auto [who, count] : {std::pair{2, 1}, std::pair{9, 0}}) {
    Instance inst(machine({on_tick({step::Send{target::Peer{peer_of(static_cast<uint8_t>(who))},
                                               kService, 1, lit_int(5)}})}),
                  kPlace, kMe);
    auto fx = tick(inst, ms);
    ASSERT_EQ(fx.size(), static_cast<size_t>(count));
    if (count) {
      EXPECT_EQ(std::get<effect::Send>(fx[0]).to, addr_of(2));
    }
  }
}

TEST(SmInstance, PublishAtInstancePlaceOrGivenKey) {
  Instance inst(
      machine({on_tick({step::Publish{schema::blob::GesturePath{1}, lit_int(5), std::nullopt},
                        step::Publish{schema::blob::Association{1}, Expr::lit(Value::bytes({7})),
                                      key_of(0x42)}})}),
      kPlace, kMe);
  auto fx = tick(inst);
  ASSERT_EQ(fx.size(), 2u);
  const auto& here = std::get<effect::PublishBlobNeeded>(fx[0]);
  EXPECT_EQ(here.gesture_key, kPlace);
  EXPECT_EQ(here.kind, schema::blob::Kind(schema::blob::GesturePath{1}));
  // The Int payload is value-encoded; the Bytes payload of the second publish goes out raw as
  // "07".
  EXPECT_EQ(hex_of(here.payload), "010a");
  const auto& there = std::get<effect::PublishBlobNeeded>(fx[1]);
  EXPECT_EQ(there.gesture_key, key_of(0x42));
  EXPECT_EQ(hex_of(there.payload), "07");
}

// A hostile machine cannot make one event run long, send a flood or grow without end.
TEST(SmInstance, OneEventIsBounded) {
  // Doubling a list on every step: refused once it would pass the value cap.
  Manifest grow = machine({});
  // The list starts at one 100-byte entry and each step doubles it. A `Set` that would push the
  // value past `kMaxValueBytes` is refused, so the value stops at the last size that fit, which is
  // more than half the cap.
  grow.vars = {{"l", Value::list({Value::bytes(wire::Bytes(100, 1))})}};
  Handler h = on_tick({});
  for (int i = 0; i < 200; ++i)
    h.steps.push_back(step::Set{"l", Expr::add(Expr::var("l"), Expr::var("l"))});
  grow.handlers = {h};
  Instance g(grow, kPlace, kMe);
  for (int i = 0; i < 5; ++i)
    tick(g);
  EXPECT_LE(encoded_size(g.vars().at("l")), kMaxValueBytes);
  EXPECT_GT(encoded_size(g.vars().at("l")), kMaxValueBytes / 2);

  // Many variables each below the value cap: the state as a whole is capped.
  Manifest wide = machine({});
  Handler w = on_tick({});
  for (int i = 0; i < 40; ++i)
    w.steps.push_back(step::Set{"v" + std::to_string(i),
                                Expr::lit(Value::bytes(wire::Bytes(kMaxValueBytes / 2, 0)))});
  wide.handlers = {w};
  Instance wi(wide, kPlace, kMe);
  tick(wi);
  size_t total = 0;
  for (const auto& [name, v] : wi.vars())
    total += name.size() + encoded_size(v);
  EXPECT_LE(total, kMaxStateBytes);
  EXPECT_GE(wi.vars().size(), 3u);

  // Sends to all of a large member list, many times over: capped per event.
  Manifest flood = machine({on_tick({})});
  for (int i = 0; i < 10; ++i)
    flood.handlers[0].steps.push_back(step::Send{target::All{}, kService, 1, lit_int(1)});
  flood.handlers[0].steps.push_back(step::Set{"after", lit_int(1)});
  Instance f(flood, kPlace, kMe);
  auto ms = members(50);
  EXPECT_EQ(tick(f, ms).size(), kMaxSendsPerEvent);
  // Steps after the cap still run.
  EXPECT_EQ(f.vars().at("after"), Value::integer(1));

  // A long, deep chain of additions on a large value runs out of fuel: the event stops there.
  Manifest slow = machine({});
  // `big` is close to the value cap, so each `Eq` of it with itself is costly. The fuel runs out
  // within the 1000 steps: x was set at least once, but the event stops there and "reached" is
  // never set. Unlike the send cap, running out of fuel drops the rest of the steps.
  slow.vars = {{"big", Value::bytes(wire::Bytes(kMaxValueBytes - 16, 3))}};
  Handler sh = on_tick({});
  for (int i = 0; i < 1000; ++i)
    sh.steps.push_back(step::Set{"x", Expr::eq(Expr::var("big"), Expr::var("big"))});
  sh.steps.push_back(step::Set{"reached", lit_int(1)});
  slow.handlers = {sh};
  Instance s(slow, kPlace, kMe);
  tick(s);
  EXPECT_EQ(s.vars().at("x"), Value::integer(1));
  EXPECT_FALSE(s.vars().contains("reached"));
}

TEST(SmInstance, FuelIsRationedOverTime) {
  // Each tick counts itself, then burns all the fuel it is given.
  Manifest heavy = machine({});
  heavy.vars = {{"big", Value::bytes(wire::Bytes(kMaxValueBytes - 16, 3))}};
  Handler h = on_tick({step::Set{"n", Expr::add(Expr::var("n"), lit_int(1))}});
  for (int i = 0; i < 1000; ++i)
    h.steps.push_back(step::Set{"x", Expr::eq(Expr::var("big"), Expr::var("big"))});
  heavy.handlers = {h};
  Instance inst(heavy, kPlace, kMe);
  auto n = [&] { return inst.vars().at("n"); };
  // How many full events the starting reserve covers. Ticks past that at the same instant do not
  // even run their first step, so n stops at this count. One second later, two ticks add exactly
  // one more.
  const size_t reserve_events = kFuelReserve / kEventFuel;
  for (size_t i = 0; i < reserve_events + 3; ++i)
    tick(inst);
  EXPECT_EQ(n(), Value::integer(static_cast<int64_t>(reserve_events)));
  tick(inst, {}, kT0 + 1s);
  tick(inst, {}, kT0 + 1s);
  EXPECT_EQ(n(), Value::integer(static_cast<int64_t>(reserve_events + 1)));

  // A cheap handler runs thousands of times at one instant before it runs short.
  Instance cheap(machine({on_tick({step::Set{"n", Expr::add(Expr::var("n"), lit_int(1))}})}),
                 kPlace, kMe);
  // Fuel is charged by the work done, so 2000 cheap ticks at one instant all fit.
  for (int i = 0; i < 2000; ++i)
    tick(cheap);
  EXPECT_EQ(cheap.vars().at("n"), Value::integer(2000));
}

TEST(SmInstance, PublishesAreCappedPerEventAndOverTime) {
  Handler h = on_tick({});
  for (int i = 0; i < 5; ++i)
    h.steps.push_back(step::Publish{schema::blob::GesturePath{1}, lit_int(i), std::nullopt});
  Instance inst(machine({h}), kPlace, kMe);
  auto count = [](const Effects& fx) { return fx.size(); };
  // Five publishes per tick: the first event is cut to the per-event cap, and the next takes what
  // is left of the burst. After that the bucket stays empty until a refill period has passed since
  // it was drained; that adds one token, and a second tick at the same instant gets none.
  EXPECT_EQ(count(tick(inst, {}, kT0)), kMaxPublishesPerEvent);
  EXPECT_EQ(count(tick(inst, {}, kT0 + 1s)), kPublishBurst - kMaxPublishesPerEvent);
  EXPECT_EQ(count(tick(inst, {}, kT0 + 2s)), 0u);
  EXPECT_EQ(count(tick(inst, {}, kT0 + 1s + kPublishRefill)), 1u);
  EXPECT_EQ(count(tick(inst, {}, kT0 + 1s + kPublishRefill)), 0u);
  // A long quiet spell refills the bucket, never beyond its size.
  EXPECT_EQ(count(tick(inst, {}, kT0 + 100 * kPublishRefill)), kMaxPublishesPerEvent);
  EXPECT_EQ(count(tick(inst, {}, kT0 + 100 * kPublishRefill)),
            kPublishBurst - kMaxPublishesPerEvent);
}

}  // namespace
}  // namespace mirvel::node::sm
