// Strokes at a place: the verbs, new searches, and the bench over the place's machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/verbs.h"
#include "client/session.h"
#include "support/session_fixture.h"

namespace mirvel::client {
namespace {

using namespace session_test;
using namespace ::testing;
using node::sm::Expr;
using node::sm::Manifest;
using node::sm::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sessions opened at one fixed place, with helpers for a published counter machine and for the
// open bench's log.
class SessionBench : public SessionFixture {
 protected:
  // Every test here opens this key, and counter() gives its machine the same id.
  GestureKey place() {
    GestureKey k;
    k.bytes[0] = 0x20;
    k.bytes[7] = 0x91;
    return k;
  }
  void at_place(SessionConfig config = SessionConfig::own()) {
    make(config);
    s().open_place(place());
  }
  // A counter: "ping" counts and moves to busy; tag 7 and a foreign message are handled too.
  Manifest counter() {
    Manifest m;
    m.id = place();
    m.version = 1;
    m.states = {"idle", "busy"};
    m.initial = "idle";
    m.vars = {{"n", Value::integer(0)}};
    m.messages = {{1, "ping"}};
    // Adds 1 to n and moves to busy, which the log shows as "idle → busy" and "set n = 1 (was 0)".
    node::sm::Handler ping{
        node::sm::event::Message{place(), 1},
        {},
        {node::sm::step::Set{"n", Expr::add(Expr::var("n"), Expr::lit(Value::integer(1)))},
         node::sm::step::Go{"busy"}}};
    // No steps, so sending tag 7 logs "(nothing moved)".
    node::sm::Handler seven{node::sm::event::Message{place(), 7}, {}, {}};
    GestureKey foreign;
    foreign.bytes[0] = 0xab;
    foreign.bytes[1] = 0xcd;
    // A message from another key; the bench lists it by that key's leading bytes and the tag, as
    // "abcd…:3".
    node::sm::Handler other{node::sm::event::Message{foreign, 3}, {}, {}};
    m.handlers = {ping, seven, other};
    return m;
  }
  // Valid only while a bench is open, since bench() is dereferenced.
  const std::vector<std::string>& log() { return s().bench()->log; }
};

TEST(SessionBenchStrokes, TheTestStrokesAreTheVerbs) {
  EXPECT_EQ(verbs::resolve(key_of_stroke(kSidestep)), verbs::SIDESTEP);
  EXPECT_EQ(verbs::resolve(key_of_stroke(kOutAndBack)), verbs::OUT_AND_BACK);
  // A plain arc resolves to no verb, so at a place it starts a new search.
  EXPECT_EQ(verbs::resolve(key_of_stroke(arc(40))), verbs::NO_VERB);
}

TEST_F(SessionBench, PhrasesNeedFourPointsAndAPlace) {
  make();
  // No place is open, so no stroke is phrased.
  EXPECT_THAT(s().phrase_stroke(kOutAndBack), IsEmpty());  // idle
  s().open_place(place());
  // Three points are too few: nothing happens and talk stays off.
  EXPECT_THAT(s().phrase_stroke(std::vector<Point>(kOutAndBack.begin(), kOutAndBack.begin() + 3)),
              IsEmpty());
  EXPECT_FALSE(s().talking());
  EXPECT_THAT(s().phrase_stroke(std::vector<Point>(kOutAndBack.begin(), kOutAndBack.begin() + 4)),
              Not(IsEmpty()));  // a short line out: no verb, a new search
}

TEST_F(SessionBench, OutAndBackTogglesTalk) {
  at_place();
  // Out-and-back returns no outputs but flips talking; a second one flips it back.
  EXPECT_THAT(s().phrase_stroke(kOutAndBack), IsEmpty());
  EXPECT_TRUE(s().talking());
  s().phrase_stroke(kOutAndBack);
  EXPECT_FALSE(s().talking());
}

TEST_F(SessionBench, AnyOtherStrokeAndASidestepWithoutTheBenchStartANewSearch) {
  for (const auto& stroke : {arc(40), kSidestep}) {
    // A fresh session for each stroke, so the second does not start from the first one's search.
    session.reset();
    at_place(SessionConfig::default_for(std::nullopt));
    EXPECT_EQ(s().phrase_stroke(stroke), (Outputs{Output::FlowReset, Output::CandidatesReady}));
    EXPECT_EQ(s().view(), View::Choosing);
    // The first card is the drawn stroke's own key.
    EXPECT_EQ(s().deck().at(0).key, key_of_stroke(stroke));
  }
}

TEST_F(SessionBench, ASidestepOpensAFreshMachineWhereNoneIsPublished) {
  at_place();
  EXPECT_EQ(s().phrase_stroke(kSidestep), Outputs{Output::BenchChanged});
  EXPECT_EQ(s().view(), View::OnBench);
  EXPECT_THAT(log(), ElementsAre("fresh machine at " + Session::short_key(place())));
  EXPECT_EQ(s().bench()->bench.instance().state(), "idle");
  EXPECT_THAT(s().bench()->bench.vars(), IsEmpty());
  EXPECT_THAT(s().bench_events(), IsEmpty());
  // With no published machine, the bench's size on the wire is that of its fresh manifest,
  // encoded.
  EXPECT_EQ(s().bench_wire_len(),
            node::sm::encode(s().bench()->bench.instance().manifest()).size());
  // On the bench strokes mean nothing.
  EXPECT_THAT(s().phrase_stroke(kOutAndBack), IsEmpty());

  EXPECT_THAT(s().bench_tick(), ElementsAre(Output::BenchChanged));
  // A tick on a machine with nothing to do logs two lines: "tick" and "  (nothing moved)".
  EXPECT_THAT(log(), ElementsAre(_, "tick", "  (nothing moved)"));

  EXPECT_EQ(s().close_bench(), (Outputs{Output::BenchChanged, Output::VoicesChanged}));
  EXPECT_EQ(s().view(), View::AtPlace);
  EXPECT_FALSE(s().bench());
  // Closing or ticking once the bench is shut produces nothing.
  EXPECT_THAT(s().close_bench(), IsEmpty());
  EXPECT_THAT(s().bench_tick(), IsEmpty());
  EXPECT_FALSE(s().bench_wire_len());
}

TEST_F(SessionBench, ThePublishedMachineIsDrivenByTypedEvents) {
  make();
  hold(stranger, turned(place(), 5), schema::blob::StateMachine{1}, node::sm::encode(counter()));
  s().open_place(place());
  s().phrase_stroke(kSidestep);
  ASSERT_TRUE(s().bench());
  EXPECT_EQ(log().front(), "opened the machine at " + Session::short_key(place()));
  EXPECT_THAT(s().bench_events(),
              ElementsAre(std::pair<std::string, std::string>{"ping(1)", "ping"},
                          std::pair<std::string, std::string>{"event 7", "7"},
                          std::pair<std::string, std::string>{"abcd…:3", "abcd:3"}));

  // Surrounding spaces, the 0x prefix and mixed case are accepted in the payload.
  s().bench_event("ping", "  0x0a0B ");
  EXPECT_THAT(log(), ElementsAre(_, "ping from self", "  idle → busy", "  set n = 1 (was 0)"));

  s().bench_join();
  s().bench_join();
  // After two joins, the next event is logged as from p1 rather than from self.
  const size_t before = log().size();
  s().bench_event("7", "");
  EXPECT_EQ(log()[before], "7 from p1");
  EXPECT_EQ(log()[before + 1], "  (nothing moved)");

  s().bench_event("nosuch", "");
  // An unknown event name is logged as a line starting with "! ".
  EXPECT_EQ(log().back().substr(0, 2), "! ");
}

TEST_F(SessionBench, TypedPayloadsAreHexBytes) {
  at_place();
  s().phrase_stroke(kSidestep);
  // Accepted: an optional 0x, spaces around, either case, and no digits at all. Refused: an odd
  // number of digits and a non-hex digit.
  const std::pair<const char*, bool> cases[] = {
      {"0x0a0B", true}, {" 0a0b ", true}, {"0A0B", true}, {"0x", true},
      {"", true},       {"abc", false},   {"0g", false},
  };
  for (auto [text, ok] : cases) {
    s().bench_event("1", text);
    if (ok)
      EXPECT_NE(log().back().substr(0, 2), "! ") << text;
    else
      EXPECT_EQ(log().back(), fmt::format("! payload is not hex bytes: {}", text)) << text;
  }
}

TEST_F(SessionBench, TheLogKeepsTheNewest200Lines) {
  at_place();
  s().phrase_stroke(kSidestep);
  for (int i = 0; i < 100; ++i)
    s().bench_tick();  // 1 + 200 lines
  // The opening line plus 100 ticks of two lines each is 201 lines. The limit drops the oldest,
  // the opening line, so the front is a "tick".
  ASSERT_EQ(log().size(), BENCH_LOG_LIMIT);
  EXPECT_EQ(log().front(), "tick");
  EXPECT_EQ(log().back(), "  (nothing moved)");
}

}  // namespace
}  // namespace mirvel::client
