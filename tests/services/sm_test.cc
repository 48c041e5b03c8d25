/*
 * Checks the state-machine wire format by encoding values, event bodies and manifests, comparing
 * the bytes against hex written out by hand, and decoding them back. Manifests are laid out as a
 * 20-byte id, a varint version, then the state list, the initial state, the variables, the message
 * names and the handlers, each list led by a varint count. Decoding must refuse truncated,
 * mistagged and out-of-range input as `Malformed`. Nesting past `kMaxDepth` must give `TooDeep`,
 * and oversized manifests `TooLarge`.
 */
#include "services/sm.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/support/ids.h"
#include "schema/support/bytes.h"
#include "services/support/sm_print.h"

namespace mirvel::node::sm {
namespace {

using testing::key_of;

using testing::cat;
using testing::hex_of;
using testing::Repeat;

// The worked counter: on every tick, n = n + 1.
Manifest counter() {
  Manifest m;
  m.id = key_of(0xab);
  m.version = 1;
  m.states = {"idle", "on"};
  m.initial = "idle";
  // `n` starts at zero, so its encoding is the Int tag followed by the zigzag form of 0.
  m.vars = {{"n", Value::integer(0)}};
  m.messages = {{1, "ping"}};
  // No guards, so the handler runs on every Tick: its one Set step stores `n + 1` back into `n`.
  m.handlers = {Handler{event::Tick{},
                        {},
                        {step::Set{"n", Expr::add(Expr::var("n"), Expr::lit(Value::integer(1)))}}}};
  return m;
}

// A manifest whose only handler has one guard: `e`.
Manifest with_guard(Expr e) {
  Manifest m;
  m.states = {"s"};
  m.initial = "s";
  // No id, version, vars or messages are set, so every byte of the encoding ahead of the handler
  // is fixed, which the later tests spell out by hand.
  m.handlers = {Handler{event::Tick{}, {std::move(e)}, {}}};
  return m;
}

TEST(SmWire, EncodesTheDocumentedExamples) {
  struct Case {
    const char* what;
    wire::Bytes got;
    const char* want;
  };
  // Integers are zigzagged: -3 becomes 5, and 300 becomes 600, which takes two varint bytes, d8 04
  // (0x58 with the continuation bit, then 4).
  Case cases[] = {
      {"Int -3", encode(Value::integer(-3)), "0105"},
      {"Int 300", encode(Value::integer(300)), "01d804"},
      {"Text on", encode(Value::text("on")), "06026f6e"},
      {"EventBody", encode(EventBody{7, {0x01, 0x0a}}), "0702010a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex_of(c.got), c.want) << c.what;

  // Expressions and steps are seen through a manifest: the guard list and the step list of the
  // one handler sit right before the end.
  Manifest m = with_guard(Expr::eq(Expr::of(ExprOp::State), Expr::lit(Value::text("on"))));
  m.handlers[0].steps = {step::Go{"on"}};
  // id, version, states ["s"], initial "s", no vars, no messages, 1 handler on Tick.
  auto prefix = cat({Repeat{0, 20}, "00 01 0173 0173 00 00 01 03"});
  // One guard, 08 (State compared with Lit Text "on"), then one step, 01 (Go "on").
  EXPECT_EQ(hex_of(encode(m)), hex_of(cat({prefix, "01 08020106026f6e", "01 01026f6e"})));

  GestureKey s = key_of(0x5a);
  m.handlers[0].guards.clear();
  m.handlers[0].steps = {step::Send{target::All{}, s, 300, Expr::of(ExprOp::Payload)}};
  // The Send's 300 is written as the plain varint ac 02, not zigzagged, unlike Int 300 above.
  EXPECT_EQ(
      hex_of(encode(m)),
      hex_of(cat({prefix, "00 01 0201", wire::Bytes(s.bytes.begin(), s.bytes.end()), "ac02 06"})));
}

TEST(SmWire, WorkedCounterManifestRoundTrips) {
  const auto bytes = encode(counter());
  // The bytes add up as 20 (id) + 1 + 9 + 5 + 5 + 7 + 14 = 61.
  EXPECT_EQ(bytes.size(), 61u);
  // The last group is the Set step: 00, name "n", then 0a (Add) over Var "n" (00 016e) and Lit Int
  // 1 (01 01 02, since zigzag turns 1 into 2).
  EXPECT_EQ(hex_of(bytes), hex_of(cat({Repeat{0xab, 20}, "01", "02 0469646c65 026f6e", "0469646c65",
                                       "01 016e 0100", "01 01 0470696e67",
                                       "01 03 00 01 00 016e 0a 00016e 010102"})));
  auto back = decode_manifest(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, counter());

  // Bytes after the manifest are ignored.
  auto longer = cat({bytes, "ffff00"});
  ASSERT_TRUE(decode_manifest(longer));
  EXPECT_EQ(*decode_manifest(longer), counter());
}

TEST(SmWire, EmptyManifestIsTheIdVersionAndFiveZeros) {
  Manifest m;
  m.id = key_of(7);
  m.version = 3;
  auto bytes = encode(m);
  // The five zeros are the state count, the empty initial name's length, and the var, message and
  // handler counts.
  EXPECT_EQ(hex_of(bytes), hex_of(cat({Repeat{7, 20}, "03 00 00 00 00 00"})));
  auto back = decode_manifest(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(SmWire, EveryVariantRoundTrips) {
  GestureKey g = key_of(0x33);
  PeerId p;
  p.bytes.fill(0x44);
  // Covers every Value kind, including both int64 extremes, an empty nested list and an empty
  // text.
  Value everything = Value::list({
      Value::unit(),
      Value::integer(std::numeric_limits<int64_t>::min()),
      Value::integer(std::numeric_limits<int64_t>::max()),
      Value::bytes({1, 2, 3}),
      Value::peer(p),
      Value::gesture(g),
      Value::list({Value::list({}), Value::text("")}),
      Value::text("héllo"),
  });
  Manifest m = counter();
  m.vars.push_back({"all", everything});
  Handler h;
  // 65535 is the largest message tag that decodes; 65536 is refused in RefusesMalformedInput.
  h.on = event::Message{g, 65535};
  for (ExprOp op : {ExprOp::State, ExprOp::Members, ExprOp::SelfId, ExprOp::Sender, ExprOp::Payload,
                    ExprOp::Elapsed})
    h.guards.push_back(Expr::of(op));
  h.guards.push_back(Expr::is_member(Expr::add(Expr::var("x"), Expr::lit(everything))));
  h.steps = {step::Go{"on"}, step::Send{target::Peer{p}, g, 9, Expr::of(ExprOp::Sender)},
             step::Publish{schema::blob::StateMachine{2}, Expr::var("all"), std::nullopt},
             step::Publish{schema::blob::Recording{schema::blob::Codec::Opus, 1500},
                           Expr::lit(Value::unit()), g}};
  m.handlers.push_back(h);
  // Joined and Left handlers make sure every event tag goes through the round trip.
  m.handlers.push_back(Handler{event::Joined{}, {}, {}});
  m.handlers.push_back(Handler{event::Left{}, {}, {}});

  auto back = decode_manifest(encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  // The extreme integers take ten-byte varints.
  EXPECT_EQ(encode(Value::integer(std::numeric_limits<int64_t>::min())).size(), 11u);
  EXPECT_EQ(encode(Value::integer(std::numeric_limits<int64_t>::max())).size(), 11u);
}

TEST(SmWire, LongListsHaveTwoByteCounts) {
  Manifest m = with_guard(Expr::lit(Value::unit()));
  // 128 is the smallest count whose varint takes two bytes (80 01).
  m.handlers[0].guards.assign(128, Expr::of(ExprOp::State));
  m.handlers[0].steps.assign(128, step::Go{"s"});
  auto bytes = encode(m);
  // The guard count follows the handler's tag (03 = Tick) right after the one-entry handler list.
  // Each Go "s" takes three bytes, each State guard one.
  auto at = bytes.size() - 128 * 3 - 2 - 128 - 2;
  EXPECT_EQ(hex_of(std::span(bytes).subspan(at, 2)), "8001");
  auto back = decode_manifest(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  // The handler count is also a varint, so 128 handlers exercise a two-byte count at that level
  // too.
  m.handlers.assign(128, Handler{event::Tick{}, {}, {step::Go{"s"}}});
  back = decode_manifest(encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->handlers.size(), 128u);
}

TEST(SmWire, PublishPlaceMarker) {
  Manifest m = with_guard(Expr::lit(Value::unit()));
  m.handlers[0].guards.clear();
  m.handlers[0].steps = {
      step::Publish{schema::blob::GesturePath{1}, Expr::of(ExprOp::Payload), std::nullopt}};
  auto none = encode(m);
  // kind GesturePath(1) = 03 01, body Payload = 06, then the marker.
  EXPECT_EQ(hex_of(std::span(none).last(4)), "03010600");

  m.handlers[0].steps = {
      step::Publish{schema::blob::GesturePath{1}, Expr::of(ExprOp::Payload), key_of(9)}};
  auto some = encode(m);
  EXPECT_EQ(hex_of(std::span(some).last(21)), hex_of(cat({"01", Repeat{9, 20}})));

  auto bad = none;
  // Only 00 and 01 are valid markers.
  bad.back() = 0x02;
  EXPECT_EQ(decode_manifest(bad).error(), DecodeError::Malformed);
  // The marker is a varint: a two-byte zero still reads as "no place".
  auto padded = none;
  // 80 00 is a two-byte varint whose value is still zero.
  padded.back() = 0x80;
  padded.push_back(0x00);
  ASSERT_TRUE(decode_manifest(padded));
  EXPECT_EQ(*decode_manifest(padded), *decode_manifest(none));
}

TEST(SmWire, RefusesMalformedInput) {
  auto good = encode(counter());
  // Every strict prefix is truncated.
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(decode_manifest(std::span(good).first(n))) << "prefix of " << n;

  Manifest m = with_guard(Expr::lit(Value::unit()));
  // Rebuilds the manifest with a guard spliced in for the lit-unit one: the last three bytes (01
  // 00 and the 00 step count) are cut, leaving the guard count 01 in place.
  auto guard_at = [&](const wire::Bytes& guard) {
    // Handler list ends with: 01 guard, 00 steps.
    auto bytes = encode(m);
    bytes.resize(bytes.size() - 3);  // lit unit guard (01 00) and the empty step list
    return cat({bytes, guard, "00"});
  };
  // The unchanged guard must decode, so each failing case below fails only because of the bytes
  // that differ.
  ASSERT_TRUE(decode_manifest(guard_at(cat({"0100"}))));
  struct Case {
    const char* what;
    wire::Bytes bytes;
  };
  // 808004 is a varint for 65536, one past the largest tag or version accepted; ffffffff0f is a
  // count far beyond the bytes that remain.
  Case cases[] = {
      {"Expr index 11", guard_at(cat({"0b"}))},
      {"Value index 7", guard_at(cat({"0107"}))},
      {"text not UTF-8", guard_at(cat({"0106 02 c328"}))},
      {"Var name not UTF-8", guard_at(cat({"00 01 ff"}))},
      {"EventTag index 4", cat({Repeat{0, 20}, "00 01 0173 0173 00 00 01 04 00 00"})},
      {"Step index 4", cat({Repeat{0, 20}, "00 01 0173 0173 00 00 01 03 00 01 04"})},
      {"Target index 2", cat({Repeat{0, 20}, "00 01 0173 0173 00 00 01 03 00 01 02 02"})},
      {"tag above 65535", cat({Repeat{0, 20}, "00 01 0173 0173 00 01 808004 00 00"})},
      {"version above 65535", cat({Repeat{0, 20}, "808004 00 00 00 00 00"})},
      {"count beyond input", cat({Repeat{0, 20}, "00 ffffffff0f"})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_manifest(c.bytes).error(), DecodeError::Malformed) << c.what;
}

TEST(SmWire, DecodingIsBounded) {
  // Nesting: Add(Add(Add(...))) and lists of lists, one level past the bound.
  auto nested_expr = [](size_t levels) {
    // Builds Add(Add(…Add(Lit unit, Lit unit)…), Lit unit), written prefix-first: the Add tags,
    // then the innermost operand, then each right operand.
    wire::Bytes guard;
    for (size_t i = 1; i < levels; ++i)
      guard.push_back(0x0a);
    guard.insert(guard.end(), {0x01, 0x00});
    for (size_t i = 1; i < levels; ++i)
      guard.insert(guard.end(), {0x01, 0x00});
    // One handler on Tick with one guard, the nested expression, and no steps.
    return cat({Repeat{0, 20}, "00 01 0173 0173 00 00 01 03 01", guard, "00"});
  };
  EXPECT_TRUE(decode_manifest(nested_expr(kMaxDepth - 1)));
  EXPECT_EQ(decode_manifest(nested_expr(kMaxDepth + 1)).error(), DecodeError::TooDeep);

  auto nested_list = [](size_t levels) {
    wire::Bytes v;
    // Each 05 01 opens a one-element list; the 05 00 at the bottom is the empty list.
    for (size_t i = 1; i < levels; ++i)
      v.insert(v.end(), {0x05, 0x01});
    v.insert(v.end(), {0x05, 0x00});
    return v;
  };
  ASSERT_TRUE(decode_value(nested_list(kMaxDepth)));
  // The empty list at the bottom counts as a level, so `levels` lists nest to depth `levels`.
  EXPECT_EQ(depth(*decode_value(nested_list(kMaxDepth))), kMaxDepth);
  EXPECT_EQ(decode_value(nested_list(kMaxDepth + 1)).error(), DecodeError::TooDeep);
  // Far deeper than the stack could follow, yet refused at once.
  EXPECT_EQ(decode_value(nested_list(100'000)).error(), DecodeError::TooDeep);

  // Too many records: a state list of one-byte names.
  Manifest many;
  // Each empty name takes one byte, its zero length, so the item limit is reached long before the
  // byte limit.
  many.states.assign(kMaxManifestItems + 1, "");
  EXPECT_EQ(decode_manifest(encode(many)).error(), DecodeError::TooLarge);
  many.states.resize(kMaxManifestItems);
  EXPECT_TRUE(decode_manifest(encode(many)));

  // Too many bytes: one long state name.
  Manifest big;
  big.states = {std::string(kMaxManifestBytes, 'x')};
  EXPECT_EQ(decode_manifest(encode(big)).error(), DecodeError::TooLarge);
  // The 40 bytes cover the id, the version, the counts and the name's length prefix.
  big.states[0].resize(kMaxManifestBytes - 40);
  EXPECT_TRUE(decode_manifest(encode(big)));
}

TEST(SmWire, EventBodyDecodesAndIgnoresTrailingBytes) {
  auto b = decode_event_body(cat({"0702010a ffff"}));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->tag, 7);
  EXPECT_EQ(hex_of(b->body), "010a");
  // The body claims five bytes but only one follows.
  EXPECT_FALSE(decode_event_body(cat({"07 05 01"})));
  // The tag 65536 is one past the largest allowed.
  EXPECT_FALSE(decode_event_body(cat({"808004 00"})));
}

TEST(SmValue, EqualityIsStructural) {
  PeerId p;
  p.bytes.fill(1);
  GestureKey g = key_of(1);
  EXPECT_EQ(Value::list({Value::integer(1), Value::text("a")}),
            Value::list({Value::integer(1), Value::text("a")}));
  EXPECT_NE(Value::list({Value::integer(1)}), Value::list({Value::integer(1), Value::unit()}));
  EXPECT_NE(Value::integer(1), Value::text("1"));
  // Values of different kinds never compare equal, even when they hold the same bytes.
  EXPECT_NE(Value::bytes(wire::Bytes(p.bytes.begin(), p.bytes.end())), Value::peer(p));
  EXPECT_NE(Value::bytes({}), Value::text(""));
  EXPECT_NE(Value::gesture(g), Value::bytes(wire::Bytes(g.bytes.begin(), g.bytes.end())));
  EXPECT_EQ(Value::unit(), Value());
}

}  // namespace
}  // namespace mirvel::node::sm
