// State machines inside the node state: which membership changes reach them as events, in what
// order, with which sender, and when their instances start, restart and stop.
#include <gtest/gtest.h>

#include "node/support/substrate_fixture.h"

namespace mirvel::node {
namespace {

using namespace testing;
using sm::Expr;
using sm::ExprOp;
using sm::Value;
namespace leaf = schema::leaf;

// kMachine is both the manifest's id and the service id carried by its messages, which is how
// is_machine_send picks them out.
const GestureKey kPlace = key_of(0x31);
const GestureKey kElsewhere = key_of(0x52);
const GestureKey kMachine = key_of(0x99);
// Tag of the messages the logger sends. It differs from 4, the tag its Message handler answers.
constexpr uint16_t kTickTag = 13;

// Appends one letter per event to the bytes of "log" (J, L, T, M) and keeps the last sender of each
// kind; on a tick and a join it also sends one message to every member, so that its effects can be
// placed among the others.
sm::Manifest logger() {
  // One state, "on", and a single byte-string variable. Every handler appends to "log", so the
  // log's letters record the order in which events arrived.
  sm::Manifest m;
  m.id = kMachine;
  m.version = 1;
  m.states = {"on"};
  m.initial = "on";
  m.vars = {{"log", Value::bytes({})}};
  // Builds two steps: append the first character of letter to "log", then store the event's sender
  // in the variable named by who. Only letter[0] is used.
  auto note = [](const char* letter, const char* who) {
    return std::vector<sm::Step>{
        sm::step::Set{"log", Expr::add(Expr::var("log"),
                                       Expr::lit(Value::bytes({static_cast<uint8_t>(letter[0])})))},
        sm::step::Set{who, Expr::of(ExprOp::Sender)}};
  };
  // The tick and join step lists get one broadcast Send appended after the note. Their effects
  // then show up in the node's output, where tests check their position.
  auto tick = note("T", "ticked_by");
  tick.push_back(sm::step::Send{sm::target::All{}, kMachine, kTickTag, Expr::lit(Value::text(""))});
  auto joined = note("J", "joined");
  joined.push_back(
      sm::step::Send{sm::target::All{}, kMachine, kTickTag, Expr::lit(Value::text(""))});
  // The Message handler matches service kMachine with tag 4 only. The logger's own sends use
  // kTickTag, so they do not match it.
  m.handlers = {
      sm::Handler{sm::event::Joined{}, {}, joined},
      sm::Handler{sm::event::Left{}, {}, note("L", "left")},
      sm::Handler{sm::event::Tick{}, {}, tick},
      sm::Handler{sm::event::Message{kMachine, 4}, {}, note("M", "messaged_by")},
  };
  return m;
}

// Summary of kind StateMachine version 1 at kPlace, hosted by peer 9. install and the junk-payload
// test ingest under this same digest.
Summary machine_blob() {
  Summary s = summary_of(0x90, kPlace, peer_of(9));
  s.kind = schema::blob::StateMachine{1};
  return s;
}

struct SmNode : TestNode {
  // Registers the logger; at a place it starts there.
  bool install() { return node.on_blob_ingested(machine_blob(), sm::encode(logger())); }
  const sm::Instance* instance() const { return node.registry.instance(kMachine); }
  std::string log() const {
    const sm::Instance* i = instance();
    if (i == nullptr) return "<none>";
    const auto& b = std::get<Value::kBytes>(i->vars().at("log").v);
    return std::string(b.begin(), b.end());
  }
  // Yields a default Value when the variable was never set, e.g. "ticked_by" after a tick, which
  // has no sender. Requires a running instance.
  Value var(const std::string& name) const {
    auto it = instance()->vars().find(name);
    return it == instance()->vars().end() ? Value() : it->second;
  }
};

// Mixes the gtest base with SmNode so test bodies call node, install, log and var directly.
struct SmFixture : ::testing::Test, SmNode {};

// True only for a Send whose frame body is a Service envelope for kMachine. Pings, Rosters and
// other node traffic return false.
bool is_machine_send(const Effect& e) {
  const auto* s = std::get_if<effect::Send>(&e);
  if (s == nullptr) return false;
  const auto* svc = std::get_if<schema::body::Service>(&s->frame.body);
  return svc != nullptr && svc->envelope.service == kMachine;
}

using SubstrateSmTest = SmFixture;

// A StateMachine blob whose bytes do not decode makes ingest return false and registers no
// manifest. The blob is still held in the discovery index.
TEST_F(SubstrateSmTest, APayloadThatIsNoManifestStartsNothing) {
  const wire::Bytes junk{0xff};
  EXPECT_FALSE(node.on_blob_ingested(machine_blob(), junk));
  EXPECT_EQ(node.registry.manifest_count(), 0u);
  EXPECT_TRUE(node.discovery.index().is_held(machine_blob().digest));
}

// Installing with no leaf registers the manifest but creates no instance. The join that creates
// the leaf starts one there.
TEST_F(SubstrateSmTest, AMachineHeldBeforeAnyPlaceStartsAtTheNextPlace) {
  ASSERT_TRUE(install());
  EXPECT_EQ(instance(), nullptr);
  node.join(kPlace, peer_of(1), addr_of(1), now);
  ASSERT_NE(instance(), nullptr);
  EXPECT_EQ(instance()->place(), kPlace);
}

// Peers 1 and 2 are seated and only peer 2 is touched, at 20 s, so the tick at 31 s drops peer 1.
// Left is handled before Tick, giving "LT". The machine's broadcast comes first in the output,
// ahead of the Ping to peer 2 and the closing Roster.
TEST_F(SubstrateSmTest, TheTickDeliversLeftForTheSilentBeforeTickAndItsEffectsComeFirst) {
  seat(kPlace, {1, 2});
  ASSERT_TRUE(install());
  node.leaf->touch(peer_of(2), false, kT0 + 20s);
  const Effects out = node.tick(kT0 + 31s);
  EXPECT_EQ(log(), "LT");
  EXPECT_EQ(var("left"), Value::peer(peer_of(1)));
  EXPECT_EQ(var("ticked_by"), Value());
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(is_machine_send(out.front())) << describe(out.front());
  EXPECT_EQ(describe(out[1]), "Ping>10.0.0.2:9002");
  EXPECT_EQ(describe(out.back()), "Roster>10.0.0.2:9002");
}

// With its only member silent, the leaf goes and the tick returns nothing. The instance is
// stopped, but the manifest stays registered for a later place.
TEST_F(SubstrateSmTest, ATickThatDropsTheLeafDeliversNothingAndStopsTheMachines) {
  seat(kPlace, {1});
  ASSERT_TRUE(install());
  EXPECT_TRUE(node.tick(kT0 + 31s).empty());
  EXPECT_EQ(instance(), nullptr);
  EXPECT_EQ(node.registry.manifest_count(), 1u);
}

// The node starts with member 2, and every frame arrives from address 1. Frames naming a peer
// already in the leaf yield no event. The Roster names member 2 plus newcomers 5 and 6, giving two
// Joined events processed in listed order, so the last sender is peer 6.
TEST_F(SubstrateSmTest, EveryWayOfBecomingAMemberIsOneJoinedWithTheNewMemberAsSender) {
  const struct {
    const char* name;
    schema::Frame frame;
    std::string log;
    Value sender;
  } cases[] = {
      {"a Join", leaf_frame(leaf::Join{kPlace, peer_of(1), {}, 8}), "J", Value::peer(peer_of(1))},
      {"a Ping", leaf_frame(leaf::Ping{kPlace, peer_of(1), false}), "J", Value::peer(peer_of(1))},
      {"a Join from a member", leaf_frame(leaf::Join{kPlace, peer_of(2), {}, 8}), "", Value()},
      {"a Ping from a member", leaf_frame(leaf::Ping{kPlace, peer_of(2), true}), "", Value()},
      {"a trusted Roster, in its order",
       leaf_frame(leaf::Roster{kPlace,
                               {{peer_of(2), {addr_of(2)}, 8, 0},
                                {peer_of(5), {addr_of(5)}, 8, 3},
                                {peer_of(6), {addr_of(6)}, 8, 4}}}),
       "JJ", Value::peer(peer_of(6))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node per case, so one case's log and variables cannot leak into the next.
    SmNode f;
    f.seat(kPlace, {2});
    ASSERT_TRUE(f.install());
    const Effects out = f.in(1, c.frame);
    EXPECT_EQ(f.log(), c.log);
    EXPECT_EQ(f.var("joined"), c.sender);
    // The machine's effects come before the answer to the frame.
    const size_t machine = std::count_if(out.begin(), out.end(), is_machine_send);
    EXPECT_EQ(machine > 0, !c.log.empty());
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_EQ(is_machine_send(out[i]), i < machine) << i;
  }
}

// Peer 3 was never a member, so its Leave adds nothing. When peer 2, the last member, leaves, the
// leaf goes and the instance is stopped rather than given an event.
TEST_F(SubstrateSmTest, ALeaveIsALeftUnlessItEmptiesTheLeaf) {
  seat(kPlace, {1, 2});
  ASSERT_TRUE(install());
  in(1, leaf_frame(leaf::Leave{kPlace, peer_of(1)}));
  EXPECT_EQ(log(), "L");
  EXPECT_EQ(var("left"), Value::peer(peer_of(1)));
  in(1, leaf_frame(leaf::Leave{kPlace, peer_of(3)}));
  EXPECT_EQ(log(), "L") << "not a member";
  in(2, leaf_frame(leaf::Leave{kPlace, peer_of(2)}));
  EXPECT_FALSE(node.leaf);
  EXPECT_EQ(instance(), nullptr);
}

TEST_F(SubstrateSmTest, MessagesReachTheMachineWithTheMemberAtTheSourceAsSender) {
  seat(kPlace, {1});
  ASSERT_TRUE(install());
  // Wraps an EventBody with the given tag in a Service frame for kPlace addressed to kMachine at
  // the given manifest version.
  auto envelope = [](uint16_t version, uint16_t tag) {
    return frame_of(
        schema::body::Service{kPlace, {kMachine, version, sm::encode(sm::EventBody{tag, {}})}});
  };
  in(1, envelope(1, 4));
  EXPECT_EQ(log(), "M");
  EXPECT_EQ(var("messaged_by"), Value::peer(peer_of(1)));
  // Address 7 belongs to no member. The message is still delivered, but with an empty sender.
  in(7, envelope(1, 4));
  EXPECT_EQ(log(), "MM");
  EXPECT_EQ(var("messaged_by"), Value()) << "nobody of the leaf sends from there";
  // The manifest is version 1, so a version-2 envelope is ignored. So is an envelope for
  // kElsewhere.
  in(1, envelope(2, 4));
  EXPECT_EQ(log(), "MM") << "another version";
  node.on_inbound(
      addr_of(1),
      frame_of(schema::body::Service{kElsewhere, {kMachine, 1, sm::encode(sm::EventBody{4, {}})}}),
      now);
  EXPECT_EQ(log(), "MM") << "another leaf";
}

TEST_F(SubstrateSmTest, NewPlacesRestartTheMachinesAndLeavingStopsThemWithoutEvents) {
  seat(kPlace, {1});
  ASSERT_TRUE(install());
  // One tick under the solo leaf gives "T"; moving to kElsewhere then starts an instance with an
  // empty log.
  node.tick(now + 1s);
  EXPECT_EQ(log(), "T");
  node.open_solo(kElsewhere);
  EXPECT_EQ(log(), "") << "fresh at the new place";
  EXPECT_EQ(instance()->place(), kElsewhere);
  node.leave();
  EXPECT_EQ(instance(), nullptr);

  // Switching to a peer's heading of the same place starts afresh there too.
  node.open_solo(heading(kPlace, 0x10));
  // This tick ends the solo leaf, and it is reopened at the same heading. The incoming Join then
  // carries a different heading of kPlace, and the instance reports that heading as its place.
  node.tick(now + 1s);
  node.open_solo(heading(kPlace, 0x10));
  in(1, leaf_frame(leaf::Join{heading(kPlace, 0x20), peer_of(1), {}, 8}));
  EXPECT_EQ(instance()->place(), heading(kPlace, 0x20));
  EXPECT_EQ(log(), "J");
}

TEST_F(SubstrateSmTest, AJoinRecreatingAForgottenLeafStartsTheMachinesThere) {
  // The solo leaf is gone after one tick. Installing then starts nothing until the Join recreates
  // the leaf, and the new instance sees that Join as its first event.
  node.open_solo(kPlace);
  node.tick(now + 1s);
  ASSERT_FALSE(node.leaf);
  ASSERT_TRUE(install());
  EXPECT_EQ(instance(), nullptr);
  in(1, leaf_frame(leaf::Join{kPlace, peer_of(1), {}, 8}));
  ASSERT_NE(instance(), nullptr);
  EXPECT_EQ(log(), "J");
}

TEST_F(SubstrateSmTest, EmptyingAndRefillingTheLeafHandsTheMachinesNoNewPublishes) {
  // Same id and version as the logger, but the only handler publishes an Association blob for each
  // joiner.
  sm::Manifest publisher = logger();
  publisher.handlers = {sm::Handler{
      sm::event::Joined{},
      {},
      {sm::step::Publish{schema::blob::Association{1}, Expr::of(ExprOp::Sender), std::nullopt}}}};
  node.open_solo(kPlace);
  ASSERT_TRUE(node.on_blob_ingested(machine_blob(), sm::encode(publisher)));
  // Each newcomer joins the otherwise empty leaf and leaves it empty again, so that every Join
  // finds the leaf gone and starts the machine anew.
  uint16_t next = 0;
  // Each newcomer joins and then leaves an otherwise empty leaf, so every join restarts the
  // machine. The count of PublishBlobNeeded effects shows whether the publish budget survives
  // those restarts.
  auto churn = [&](int times) {
    size_t published = 0;
    for (int i = 0; i < times; ++i, ++next) {
      PeerId p = peer_of(1);
      // The 16-bit counter fills the first two id bytes, giving all 300 joins across the three
      // churns distinct peers.
      p.bytes[0] = static_cast<uint8_t>(next);
      p.bytes[1] = static_cast<uint8_t>(next >> 8);
      published +=
          all_of<effect::PublishBlobNeeded>(in(1, leaf_frame(leaf::Join{kPlace, p, {}, 8}))).size();
      in(1, leaf_frame(leaf::Leave{kPlace, p}));
      EXPECT_FALSE(node.leaf);
    }
    return published;
  };
  // Two hundred restarts yield only kPublishBurst publishes. One second short of kPublishRefill
  // yields none, and the full interval yields exactly one.
  EXPECT_EQ(churn(200), sm::kPublishBurst);
  now += sm::kPublishRefill - 1s;
  EXPECT_EQ(churn(50), 0u);
  now += 1s;
  EXPECT_EQ(churn(50), 1u) << "time alone refills them";
}

}  // namespace
}  // namespace mirvel::node
