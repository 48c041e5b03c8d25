/*
 * Drives Bench, a harness that runs one state-machine manifest at a fixed place: joining numbered
 * pretend peers, ticks, events named by text, effect descriptions and value formatting. Each test
 * builds a manifest with machine() from handlers made by on() or on_message(), often using
 * record() steps that copy the sender and payload into variables so the dispatch can be read back
 * through instance().vars(). The dispatch results carry the state before and after, the variables
 * that changed and the effects emitted, and the tests compare them field by field.
 */
#include "services/bench.h"

#include <gtest/gtest.h>

#include "base/support/ids.h"
#include "schema/support/bytes.h"
#include "services/support/sm_print.h"

namespace mirvel::node {
namespace {

using sm::Expr;
using sm::ExprOp;
using sm::Value;
using testing::cat;
using testing::key_of;
using testing::peer_of;

const GestureKey kPlace = key_of(0x21);

// A service id whose hex begins with the two given bytes.
GestureKey service(uint8_t a, uint8_t b) {
  // Bytes after the first two stay 0x99, so short hex forms read like "a3ff9999…".
  GestureKey k = key_of(0x99);
  k.bytes[0] = a;
  k.bytes[1] = b;
  return k;
}

sm::Handler on(sm::EventTag tag, std::vector<sm::Step> steps = {}) {
  return sm::Handler{std::move(tag), {}, std::move(steps)};
}

sm::Handler on_message(const GestureKey& svc, uint16_t tag, std::vector<sm::Step> steps = {}) {
  return on(sm::event::Message{svc, tag}, std::move(steps));
}

// Records the last event's tag marker, sender and payload.
std::vector<sm::Step> record(const char* marker) {
  // The steps set last, from and got in that order; the join test expects the changes reported as
  // from, got, last.
  return {sm::step::Set{"last", Expr::lit(Value::text(marker))},
          sm::step::Set{"from", Expr::of(ExprOp::Sender)},
          sm::step::Set{"got", Expr::of(ExprOp::Payload)}};
}

sm::Manifest machine(std::vector<sm::Handler> handlers,
                     std::vector<std::pair<uint16_t, std::string>> messages = {}) {
  sm::Manifest m;
  // Bytes of 0x5e make this the machine's own service; the messages list names tags of this
  // service only.
  m.id = key_of(0x5e);
  m.version = 1;
  m.states = {"idle", "on"};
  m.initial = "idle";
  m.messages = std::move(messages);
  m.handlers = std::move(handlers);
  return m;
}

TEST(Bench, JoinMakesPretendPeersAndDispatchesJoined) {
  Bench b(machine({on(sm::event::Joined{}, record("joined"))}), kPlace);
  EXPECT_TRUE(b.peers().empty());
  auto [p1, d] = b.join();
  EXPECT_EQ(p1, (BenchPeer{"p1", *SocketAddr::parse("127.0.0.1:7001"), peer_of(1)}));
  EXPECT_EQ(b.instance().vars().at("from"), Value::peer(peer_of(1)));
  EXPECT_EQ(b.instance().vars().at("got"), Value::bytes({}));
  EXPECT_EQ(d.before, "idle");
  EXPECT_EQ(d.after, "idle");
  ASSERT_EQ(d.changed.size(), 3u);
  EXPECT_EQ(d.changed[0].name, "from");
  EXPECT_EQ(d.changed[1].name, "got");
  EXPECT_EQ(d.changed[2], (VarChange{"last", std::nullopt, Value::text("joined")}));

  // The same values again are no change.
  auto [p2, again] = b.join();
  EXPECT_EQ(p2.name, "p2");
  // Only from differs: got stays empty and last stays "joined".
  ASSERT_EQ(again.changed.size(), 1u);
  EXPECT_EQ(again.changed[0],
            (VarChange{"from", Value::peer(peer_of(1)), Value::peer(peer_of(2))}));

  // Numbers wrap after 255: names, addresses and ids repeat.
  for (int i = 3; i <= 256; ++i)
    b.join();
  // Numbering wraps after 255, so the 256th join is p0 on port 7000, and the 257th repeats p1
  // exactly.
  EXPECT_EQ(b.peers().back().name, "p0");
  EXPECT_EQ(b.peers().back().addr.port(), 7000);
  const BenchPeer first = b.peers()[0];
  EXPECT_EQ(b.join().first, first);
}

// Go switches state without touching variables or producing effects.
TEST(Bench, TickAndStateChange) {
  Bench b(machine({on(sm::event::Tick{}, {sm::step::Go{"on"}})}), kPlace);
  auto d = b.tick();
  EXPECT_EQ(d.before, "idle");
  EXPECT_EQ(d.after, "on");
  EXPECT_TRUE(d.changed.empty());
  EXPECT_TRUE(d.effects.empty());
}

// A spec is either "service:tag", where the service is a case-insensitive hex prefix with an
// optional lowercase 0x and the tag may carry a plus sign, or a bare tag, or a declared message
// name matched case-insensitively.
TEST(Bench, ResolvesTypedEvents) {
  const GestureKey a3 = service(0xa3, 0xff);
  const GestureKey c12 = service(0x0c, 0x12);
  const GestureKey own = key_of(0x5e);
  Bench b(machine({on_message(a3, 5), on_message(c12, 5), on_message(own, 7), on_message(a3, 5),
                   on_message(own, 9)},
                  {{3, "greet"}, {7, "Poke"}}),
          kPlace);
  auto msg = [](const GestureKey& s, uint16_t t) { return sm::EventTag(sm::event::Message{s, t}); };

  struct Ok {
    const char* spec;
    sm::EventTag want;
  };
  Ok oks[] =
      {
          {"0xA3:5", msg(a3, 5)}, {"a3:5", msg(a3, 5)},  {"A3FF:+5", msg(a3, 5)},
          {"0c:5", msg(c12, 5)},  {"7", msg(own, 7)},    {"+9", msg(own, 9)},
          {"42", msg(own, 42)},  // unhandled numbers go to the machine's own service
          {"GREET", msg(own, 3)}, {"poke", msg(own, 7)},
      };
  for (const auto& c : oks) {
    auto got = b.resolve_event(c.spec);
    ASSERT_TRUE(got) << c.spec << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.spec;
  }

  struct Err {
    const char* spec;
    const char* want;
  };
  // A bare 5 is handled on two foreign services, so it is ambiguous; an empty prefix matches every
  // service that handles 5. Tags above 65535 or negative are refused, and "0XA3" is read as hex
  // digits, so no service matches. A number that fails as a tag falls back to name lookup.
  Err errs[] = {
      {"5", "tag 5 is handled for several services — say which: a3ff:5, 0c12:5"},
      {":5", "service prefix … is ambiguous"},
      {"x:", "not an event tag: "},
      {"x:70000", "not an event tag: 70000"},
      {"a3:-5", "not an event tag: -5"},
      {"ff:5", "no handled event 5 on a service ff…"},
      {"0XA3:5", "no handled event 5 on a service 0xa3…"},
      {"-", "unknown event `-` — this service declares: greet, Poke"},
      {"65536", "unknown event `65536` — this service declares: greet, Poke"},
  };
  for (const auto& c : errs) {
    auto got = b.resolve_event(c.spec);
    ASSERT_FALSE(got) << c.spec;
    EXPECT_EQ(got.error(), c.want) << c.spec;
  }

  // With no declared messages the error lists "(none)".
  Bench bare(machine({}), kPlace);
  EXPECT_EQ(bare.resolve_event("hello").error(),
            "unknown event `hello` — this service declares: (none)");
  EXPECT_EQ(bare.resolve_event("").error(), "unknown event `` — this service declares: (none)");
}

// Non-message handlers are skipped and only back-to-back duplicates collapse, so s:1, s:1, tick,
// s:2, s:1 becomes s:1, s:2, s:1.
TEST(Bench, HandledEventsDropOnlyConsecutiveRepeats) {
  const GestureKey s = service(1, 2);
  Bench b(machine({on_message(s, 1), on_message(s, 1), on(sm::event::Tick{}), on_message(s, 2),
                   on_message(s, 1)}),
          kPlace);
  auto h = b.handled_events();
  std::vector<sm::event::Message> want{{s, 1}, {s, 2}, {s, 1}};
  EXPECT_EQ(h, want);
  // The entry that appears twice is still one event to resolve.
  ASSERT_TRUE(b.resolve_event("1"));
  ASSERT_TRUE(b.resolve_event("0102:1"));
}

TEST(Bench, TypedEventsAndSenders) {
  Bench b(machine({on_message(key_of(0x5e), 5, record("five"))}), kPlace);
  // Before any join, the bench itself sends.
  auto d = b.event("5", cat({"0a0b"}), std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(b.instance().vars().at("from"), Value::peer(BENCH_SELF_ID));
  EXPECT_EQ(b.instance().vars().at("got"), Value::bytes({0x0a, 0x0b}));

  b.join();
  ASSERT_TRUE(b.event("5", {}, "p1"));
  EXPECT_EQ(b.instance().vars().at("from"), Value::peer(peer_of(1)));

  // Failures change nothing.
  const auto before = b.vars();
  // Member names are case-sensitive, and a failed event must leave every variable as it was.
  EXPECT_EQ(b.event("5", {}, "P1").error(), "no such member: P1 (see `peers`)");
  EXPECT_EQ(b.event("x:", {}, "p1").error(), "not an event tag: ");
  EXPECT_EQ(b.vars(), before);
}

// Tag 3 of the own service prints by its declared name; the same tag on another service does not.
// A publish without a place shows "here", and one with a place shows its short hex.
TEST(Bench, DescribesEffects) {
  const GestureKey own = key_of(0x5e);
  const GestureKey other = service(0xab, 0xcd);
  Bench b(
      machine(
          {on(sm::event::Tick{},
              {sm::step::Send{sm::target::All{}, own, 3, Expr::lit(Value::text("hi"))},
               sm::step::Send{sm::target::All{}, own, 4, Expr::lit(Value::unit())},
               sm::step::Send{sm::target::All{}, other, 3, Expr::lit(Value::bytes({1}))},
               sm::step::Publish{schema::blob::StateMachine{2}, Expr::lit(Value::bytes({1, 2})),
                                 std::nullopt},
               sm::step::Publish{schema::blob::GesturePath{1}, Expr::lit(Value::unit()), other}})},
          {{3, "greet"}}),
      kPlace);
  b.join();
  auto d = b.tick();
  std::vector<std::string> lines;
  for (const auto& e : d.effects)
    lines.push_back(b.describe_effect(e));
  std::vector<std::string> want{
      "send greet(3) (4 byte payload) to p1",
      "send event 4 of service 5e5e5e5e… (0 byte payload) to p1",
      "send event 3 of service abcd9999… (1 byte payload) to p1",
      "publish blob StateMachine { version: 2 } at here (2 bytes)",
      "publish blob GesturePath { version: 1 } at abcd9999… (0 bytes)",
  };
  EXPECT_EQ(lines, want);

  // A service body that is no event body, to a pretend peer and to an outside address.
  schema::Frame opaque{schema::SCHEMA_VERSION,
                       schema::body::Service{kPlace, {own, 1, cat({"05"})}}};
  // A service frame whose body is not an event is shown as opaque; its target is named when it is
  // a pretend peer's address and printed raw otherwise.
  EXPECT_EQ(b.describe_effect(effect::Send{b.peers()[0].addr, opaque}),
            "send opaque service payload to p1");
  EXPECT_EQ(b.describe_effect(effect::Send{*SocketAddr::parse("10.0.0.5:9000"), opaque}),
            "send opaque service payload to 10.0.0.5:9000");
  // Any other effect is its debug form.
  EXPECT_EQ(b.describe_effect(effect::AllowPushFrom{{1, 2}}), "AllowPushFrom { ticket: [1, 2] }");
}

// Byte values up to eight bytes print in full, while longer ones show the first eight plus a
// count. Peer and gesture keys show their first four bytes. Unit and an empty list both print as
// [], and text prints unquoted.
TEST(Bench, ShowsValues) {
  PeerId p = peer_of(0xab);
  struct Case {
    Value v;
    const char* want;
  };
  Case cases[] = {
      {Value::unit(), "[]"},
      {Value::integer(-42), "-42"},
      {Value::bytes({}), "0x"},
      {Value::bytes(wire::Bytes(8, 0x1f)), "0x1f1f1f1f1f1f1f1f"},
      {Value::bytes(cat({"0001020304050607 08"})), "0x0001020304050607… (9 bytes)"},
      {Value::peer(p), "peer abababab…"},
      {Value::gesture(service(0x12, 0x34)), "gesture 12349999…"},
      {Value::list({Value::integer(1), Value::list({}), Value::unit(), Value::text("a b")}),
       "[1, [], [], a b]"},
      {Value::text(""), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bench::show_value(c.v), c.want);
  EXPECT_EQ(bench::hex20(service(0xde, 0xad)), "dead9999…");
}

}  // namespace
}  // namespace mirvel::node
