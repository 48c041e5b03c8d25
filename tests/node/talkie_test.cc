/*
 * Tests the talkie relay. They cover how many members a packet goes to for a given list size, how
 * send_audio picks distinct shuffled recipients and numbers packets per leaf only while talking,
 * the relay frame's bytes, the relay body decoder, per-source duplicate windows and their bounded
 * count, and how handle_relay plays a packet first and then forwards it. Helpers place members
 * 1..n at 10.0.0.i:9000+i, seed the talkie for repeatable shuffles, and unpack sent frames back
 * into leaf and body.
 */
#include "node/talkie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#include "base/support/ids.h"
#include "schema/support/bytes.h"

namespace mirvel::node {
namespace {

using namespace std::chrono_literals;
using testing::cat;
using testing::hex_of;
using testing::Repeat;

using testing::key_of;
using testing::peer_of;
SocketAddr addr_of(uint8_t i) {
  return SocketAddr::v4({10, 0, 0, i}, static_cast<uint16_t>(9000 + i));
}

// The frame test expects kLeaf to encode as twenty 0x11 bytes. kOtherLeaf only needs to be a
// different leaf.
const GestureKey kLeaf = key_of(0x11);
const GestureKey kOtherLeaf = key_of(0x12);
const PeerId kMe = peer_of(0xee);
// Every dedup time is an offset from this zero instant, so durations in the tables read as elapsed
// time.
const Instant kT0{};

// Members 1..n, each with its own address.
std::vector<RelayTarget> members(size_t n) {
  std::vector<RelayTarget> out;
  // Counting starts at 1, so in the relay tests member 1 is the recording source and member 2 the
  // relayer.
  for (size_t i = 1; i <= n; ++i) {
    auto b = static_cast<uint8_t>(i);
    out.emplace_back(peer_of(b), addr_of(b));
  }
  return out;
}

// A fixed seed makes the recipient shuffle repeat from run to run.
Talkie talkie(uint64_t seed = 1) {
  return Talkie(kMe, Talkie::Rng(seed));
}

// The default packet is 3 bytes of 0x77. The frame test uses 60 such bytes.
wire::Bytes packet(size_t len = 3, uint8_t fill = 0x77) {
  return wire::Bytes(len, fill);
}

std::vector<effect::Send> sends_of(const Effects& effects) {
  std::vector<effect::Send> out;
  for (const auto& e : effects)
    if (auto* s = std::get_if<effect::Send>(&e)) out.push_back(*s);
  return out;
}

// A set merges repeated addresses, so comparing its size with the number of sends shows whether
// the recipients are distinct.
std::set<SocketAddr> recipients(const Effects& effects) {
  std::set<SocketAddr> out;
  for (const auto& s : sends_of(effects))
    out.insert(s.to);
  return out;
}

// The leaf of the service body and the relay body inside it.
std::pair<GestureKey, schema::talkie::AudioRelayBody> open(const schema::Frame& frame) {
  // std::get throws if the body is not a service body, which ends the test with an error.
  const auto& svc = std::get<schema::body::Service>(frame.body);
  EXPECT_TRUE(is_talkie_envelope(svc.envelope));
  auto body = decode_relay_body(svc.envelope.payload);
  EXPECT_TRUE(body);
  // After a failed decode an empty body is returned, so the caller's checks fail instead of
  // crashing.
  return {svc.leaf, body.value_or(schema::talkie::AudioRelayBody{})};
}

uint64_t seq_of(const Effects& effects) {
  auto sends = sends_of(effects);
  EXPECT_FALSE(sends.empty());
  // The all-ones value stands in when nothing was sent, so the caller's comparison fails rather
  // than reading front() of an empty vector.
  return sends.empty() ? ~uint64_t{0} : open(sends.front().frame).second.seq;
}

// Fanout is log2 of the list size rounded up and held within 1..8. For example, 9 gives 4 and 129
// gives 8. SIZE_MAX checks that huge sizes stay at 8.
TEST(Fanout, LogOfTheListClampedToOneAndEight) {
  const std::pair<size_t, size_t> table[] = {
      {0, 1},  {1, 1},  {2, 1},  {3, 2},  {4, 2},  {5, 3},   {8, 3},   {9, 4},   {16, 4},
      {17, 5}, {32, 5}, {33, 6}, {64, 6}, {65, 7}, {128, 7}, {129, 8}, {200, 8}, {SIZE_MAX, 8},
  };
  for (auto [n, want] : table)
    EXPECT_EQ(fanout(n), want) << "n = " << n;
}

TEST(TalkieSend, SendsOneFrameToFanoutDistinctMembers) {
  // n = 1 sends: a leaf of two peers must carry live talk.
  const std::pair<size_t, size_t> table[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2},
                                             {4, 2}, {8, 3}, {9, 4}, {200, 8}};
  // With no members nothing is sent, although fanout(0) is 1.
  for (auto [n, want] : table) {
    SCOPED_TRACE(n);
    auto t = talkie();
    t.talking = true;
    auto list = members(n);
    auto effects = t.send_audio(kLeaf, list, packet());
    auto sends = sends_of(effects);
    // The effect count must equal the send count, so a send produces no effects other than frames.
    ASSERT_EQ(effects.size(), want);
    ASSERT_EQ(sends.size(), want);
    EXPECT_EQ(recipients(effects).size(), want);
    for (const auto& s : sends) {
      // Every recipient gets the same frame. Only the destination differs.
      EXPECT_EQ(s.frame, sends.front().frame);
      EXPECT_TRUE(std::ranges::any_of(list, [&](auto& m) { return m.second == s.to; }));
    }
  }
}

TEST(TalkieSend, RecipientsAreShuffled) {
  auto t = talkie(7);
  t.talking = true;
  auto list = members(9);
  std::set<SocketAddr> reached;
  // With 9 members each call reaches 4. Reaching all 9 within 50 calls shows the choice is not a
  // fixed prefix of the list.
  for (int i = 0; i < 50; ++i) {
    auto r = recipients(t.send_audio(kLeaf, list, packet()));
    reached.insert(r.begin(), r.end());
  }
  EXPECT_EQ(reached.size(), 9u);
}

TEST(TalkieSend, NumbersCountPerLeafAndOnlyWhileTalking) {
  auto t = talkie();
  auto list = members(3);
  // A refusal while not talking, or with an empty member list, uses up no sequence number.
  EXPECT_TRUE(t.send_audio(kLeaf, list, packet()).empty());
  t.talking = true;
  EXPECT_TRUE(t.send_audio(kLeaf, {}, packet()).empty());
  // Neither refusal used a number.
  EXPECT_EQ(seq_of(t.send_audio(kLeaf, list, packet())), 0u);
  EXPECT_EQ(seq_of(t.send_audio(kLeaf, list, packet())), 1u);
  // Each leaf has its own counter, which starts at 0.
  EXPECT_EQ(seq_of(t.send_audio(kOtherLeaf, list, packet())), 0u);
  // Leaving and coming back: talking stops, numbering continues.
  t.talking = false;
  EXPECT_TRUE(t.send_audio(kLeaf, list, packet()).empty());
  t.talking = true;
  // The counter for kLeaf survives the pause and continues at 2.
  EXPECT_EQ(seq_of(t.send_audio(kLeaf, list, packet())), 2u);
}

TEST(TalkieSend, FrameNamesThisNodeAndCarriesThePacket) {
  auto t = talkie();
  t.talking = true;
  auto effects = t.send_audio(kLeaf, members(1), packet(5, 0x42));
  auto [leaf, body] = open(sends_of(effects).at(0).frame);
  // The leaf is carried twice: once in the service envelope and once inside the relay body.
  EXPECT_EQ(leaf, kLeaf);
  EXPECT_EQ(body.leaf, kLeaf);
  EXPECT_EQ(body.src, kMe);
  EXPECT_EQ(body.opus, packet(5, 0x42));
}

TEST(RelayFrame, SixtyBytePacketWithSeqFiveIs158Bytes) {
  auto frame = make_relay_frame(kLeaf, peer_of(0x22), 5, packet(60));
  EXPECT_EQ(frame.version, schema::SCHEMA_VERSION);
  auto bytes = schema::Frame::encode(frame);
  ASSERT_TRUE(bytes);
  const auto want = cat({"0a 04", Repeat{0x11, 20},
                         // the service id, then envelope version 1 and 114 payload bytes
                         "20 88 88 88 88 88 88 00 00 00 00 00 00 a3 ff 23 9c 00 00 00", "01 72",
                         // the relay body: leaf, source, seq 5, 60 bytes of Opus
                         Repeat{0x11, 20}, Repeat{0x22, 32}, "05 3c", Repeat{0x77, 60}});
  // 158 = 2 frame bytes + 20 leaf bytes + 20 service-id bytes + 2 envelope bytes + 114 body bytes.
  // The body is 20 leaf + 32 source + 1 seq + 1 length + 60 Opus bytes.
  EXPECT_EQ(bytes->size(), 158u);
  EXPECT_EQ(hex_of(*bytes), hex_of(want));
  EXPECT_EQ(TALKIE_SERVICE_ID, verbs::OUT_AND_BACK_KEY);

  // Decoding the encoded bytes must give back an equal frame.
  auto decoded = schema::Frame::decode(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, frame);
}

TEST(RelayPayload, OnlyTheTalkieServiceAtVersionOneAndAWholeBody) {
  const auto body = wire::encode(schema::talkie::AudioRelayBody{kLeaf, peer_of(0x22), 5, packet()});
  // Only this service id at envelope version 1 is accepted.
  EXPECT_TRUE(is_talkie_envelope({TALKIE_SERVICE_ID, 1, body}));
  EXPECT_FALSE(is_talkie_envelope({TALKIE_SERVICE_ID, 2, body}));
  EXPECT_FALSE(is_talkie_envelope({verbs::SIDESTEP_PLUS_KEY, 1, body}));

  auto with_tail = body;
  with_tail.push_back(0x99);
  // Bytes after a whole body are ignored, and the body still decodes with seq 5.
  ASSERT_TRUE(decode_relay_body(with_tail));
  EXPECT_EQ(decode_relay_body(with_tail)->seq, 5u);

  struct Case {
    const char* name;
    wire::Bytes payload;
  };
  const Case bad[] = {
      {"empty", {}},
      {"cut inside the source", wire::Bytes(body.begin(), body.begin() + 30)},
      {"cut inside the packet", wire::Bytes(body.begin(), body.end() - 1)},
      {"seq varint too long", cat({Repeat{0x11, 20}, Repeat{0x22, 32}, "ffffffffffffffffff02 00"})},
      {"packet longer than the payload", cat({Repeat{0x11, 20}, Repeat{0x22, 32}, "05 ff7f"})},
  };
  // Each malformed payload is rejected: an empty payload, one cut short, a seq varint longer than
  // 64 bits, and a length naming more Opus bytes than are left.
  for (const auto& c : bad)
    EXPECT_FALSE(decode_relay_body(c.payload)) << c.name;
}

TEST(SeqDedup, KeepsTheLatestWindowByArrival) {
  SeqDedup d;
  // Sequence 7 arrives first. The loop adds 255 more, filling the 256-entry window exactly.
  EXPECT_TRUE(d.insert(7));
  EXPECT_FALSE(d.insert(7));
  for (uint64_t s = 1000; s < 1000 + SeqDedup::kWindow - 1; ++s)
    ASSERT_TRUE(d.insert(s));
  EXPECT_FALSE(d.insert(7));  // 255 newer numbers: still remembered
  // 5000 is the 257th arrival and pushes out the oldest, 7, even though 7 is the smallest value.
  // Putting 7 back then pushes out 1000. The size stays at kWindow.
  EXPECT_TRUE(d.insert(5000));
  EXPECT_EQ(d.size(), SeqDedup::kWindow);
  EXPECT_TRUE(d.insert(7));  // 256 newer: forgotten, taken again
  EXPECT_EQ(d.size(), SeqDedup::kWindow);
  EXPECT_FALSE(d.contains(1000));
}

TEST(TalkieDedup, WhichPacketsAreNew) {
  const PeerId src = peer_of(1);
  struct Step {
    GestureKey leaf;
    PeerId src;
    uint64_t seq;
    Duration at;
    bool fresh;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"repeated number dropped", {{kLeaf, src, 3, 0ms, true}, {kLeaf, src, 3, 10ms, false}}},
      {"numbers need not arrive in order",
       {{kLeaf, src, 5, 0ms, true}, {kLeaf, src, 4, 0ms, true}, {kLeaf, src, 5, 0ms, false}}},
      {"own packets never played", {{kLeaf, kMe, 0, 0ms, false}, {kLeaf, kMe, 1, 0ms, false}}},
      {"same number from another source",
       {{kLeaf, src, 3, 0ms, true}, {kLeaf, peer_of(2), 3, 0ms, true}}},
      {"talker moved on to another leaf and counts from 0 there",
       {{kLeaf, src, 0, 0ms, true},
        {kLeaf, src, 1, 20ms, true},
        {kOtherLeaf, src, 0, 1s, true},
        {kOtherLeaf, src, 1, 1s, true}}},
      {"restart right after: still a copy",
       {{kLeaf, src, 0, 0ms, true}, {kLeaf, src, 1, 20ms, true}, {kLeaf, src, 0, 5020ms, false}}},
      {"restart after a silence: heard again",
       {{kLeaf, src, 0, 0ms, true},
        {kLeaf, src, 1, 20ms, true},
        {kLeaf, src, 0, 6s, true},
        {kLeaf, src, 1, 6s, true},
        {kLeaf, src, 1, 6s, false}}},
      {"huge jumps are only numbers",
       {{kLeaf, src, 0, 0ms, true},
        {kLeaf, src, UINT64_MAX, 0ms, true},
        {kLeaf, src, uint64_t{1} << 63, 0ms, true},
        {kLeaf, src, 1, 0ms, true},
        {kLeaf, src, UINT64_MAX, 0ms, false},
        {kLeaf, src, 0, 0ms, false}}},
      {"copies keep the window in use",
       {{kLeaf, src, 0, 0ms, true}, {kLeaf, src, 0, 4s, false}, {kLeaf, src, 0, 8s, false}}},
  };
  // From the restart cases, a gap of 5000 ms since a source was last heard still counts as a copy
  // and a gap of 5980 ms does not. The last case shows that a copy also refreshes that time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = talkie();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(t.observe_inbound(s.leaf, s.src, s.seq, kT0 + s.at), s.fresh) << "step " << i;
    }
  }
}

TEST(TalkieDedup, OldNumberTakenAgainAfter256Newer) {
  auto t = talkie();
  const PeerId src = peer_of(1);
  // Sequences 0..255 fill the window, so 0 is still remembered. 256 pushes 0 out, and 0 is taken
  // as new again.
  ASSERT_TRUE(t.observe_inbound(kLeaf, src, 0, kT0));
  for (uint64_t s = 1; s < SeqDedup::kWindow; ++s)
    ASSERT_TRUE(t.observe_inbound(kLeaf, src, s, kT0));
  EXPECT_FALSE(t.observe_inbound(kLeaf, src, 0, kT0));
  ASSERT_TRUE(t.observe_inbound(kLeaf, src, SeqDedup::kWindow, kT0));
  EXPECT_TRUE(t.observe_inbound(kLeaf, src, 0, kT0));
}

TEST(TalkieDedup, InventedSourcesCannotGrowTheTable) {
  auto t = talkie();
  // Window i last heard at i ms.
  for (size_t i = 0; i < Talkie::kMaxWindows; ++i) {
    PeerId p;
    p.bytes[0] = static_cast<uint8_t>(i);
    p.bytes[1] = static_cast<uint8_t>(i >> 8);
    // Window i's source is i written into the first two bytes. first and second below are built
    // the same way as the sources of windows 0 and 1.
    ASSERT_TRUE(t.observe_inbound(kLeaf, p, 0, kT0 + std::chrono::milliseconds(i)));
  }
  PeerId first, second;
  second.bytes[0] = 1;
  // The first is heard again (a copy), so the second is now the least recent.
  EXPECT_FALSE(t.observe_inbound(kLeaf, first, 0, kT0 + 1s));
  PeerId newcomer = peer_of(0xab);
  // The newcomer takes the window heard least recently, which is second's. The count stays at
  // kMaxWindows.
  EXPECT_TRUE(t.observe_inbound(kLeaf, newcomer, 0, kT0 + 1s));
  EXPECT_EQ(t.window_count(), Talkie::kMaxWindows);
  EXPECT_FALSE(t.observe_inbound(kLeaf, first, 0, kT0 + 1s));
  // second gets a window again, taking the least recent one from the others.
  EXPECT_TRUE(t.observe_inbound(kLeaf, second, 0, kT0 + 1s));  // its window was given up

  // 4 × kMaxWindows distinct sources, made by copying i into the first four bytes, never grow the
  // table past its cap.
  for (uint32_t i = 0; i < 4 * Talkie::kMaxWindows; ++i) {
    PeerId p = peer_of(0xcc);
    std::memcpy(p.bytes.data(), &i, sizeof i);
    t.observe_inbound(kLeaf, p, i, kT0 + 2s);
  }
  EXPECT_EQ(t.window_count(), Talkie::kMaxWindows);
}

TEST(TalkieRelay, PlaysFirstThenPassesOnAwayFromSourceAndSender) {
  const PeerId src = peer_of(1);
  const SocketAddr src_addr = addr_of(1);
  const SocketAddr relayer_addr = addr_of(2);
  struct Case {
    const char* name;
    std::vector<RelayTarget> members;
    SocketAddr from;
    std::set<SocketAddr> want;
  };
  // big_others holds members 3..200: everyone except source 1 and relayer 2.
  auto big = members(200);
  std::set<SocketAddr> big_others;
  for (size_t i = 2; i < big.size(); ++i)
    big_others.insert(big[i].second);
  const Case cases[] = {
      {"no members", {}, src_addr, {}},
      {"only the sender", {{src, src_addr}}, src_addr, {}},
      {"one member, not the sender", {{peer_of(3), addr_of(3)}}, src_addr, {}},
      {"source and X, from the source", members(2), src_addr, {addr_of(2)}},
      {"source, relayer, X, Y, from the relayer",
       members(4),
       relayer_addr,
       {addr_of(3), addr_of(4)}},
      {"source unknown, relayer and X",
       {{peer_of(2), relayer_addr}, {peer_of(3), addr_of(3)}},
       relayer_addr,
       {addr_of(3)}},
      {"another member at the sender's address",
       {{src, src_addr}, {peer_of(9), relayer_addr}, {peer_of(3), addr_of(3)}},
       relayer_addr,
       {addr_of(3)}},
      {"this node in the list",
       {{src, src_addr}, {kMe, addr_of(50)}, {peer_of(3), addr_of(3)}},
       src_addr,
       {addr_of(3)}},
      {"200 members", big, relayer_addr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = talkie();
    // Every case delivers the same packet from source 1 with sequence 42. The first effect must be
    // the audio, and every other effect a send.
    auto effects = t.handle_relay(kLeaf, src, 42, packet(4, 0x55), c.members, c.from, kT0);
    ASSERT_FALSE(effects.empty());
    EXPECT_EQ(std::get<effect::AudioReceived>(effects.front()),
              (effect::AudioReceived{src, 42, packet(4, 0x55)}));
    auto sends = sends_of(effects);
    EXPECT_EQ(sends.size(), effects.size() - 1);
    auto got = recipients(effects);
    EXPECT_EQ(got.size(), sends.size());
    // With 200 members the choice is random, so only the count (kMaxFanout) and membership are
    // checked.
    if (c.members.size() == 200) {
      EXPECT_EQ(sends.size(), kMaxFanout);
      for (const auto& a : got)
        EXPECT_TRUE(big_others.contains(a)) << a.to_string();
    } else {
      // The cases show that handle_relay never sends to the sender's address (even under another
      // member's id), to the source's address, or to this node.
      EXPECT_EQ(got, c.want);
    }
    for (const auto& s : sends) {
      // The recorder's leaf, id and number, never the relaying node's.
      auto [leaf, body] = open(s.frame);
      EXPECT_EQ(leaf, kLeaf);
      EXPECT_EQ(body.src, src);
      EXPECT_EQ(body.seq, 42u);
      EXPECT_EQ(body.opus, packet(4, 0x55));
    }
  }
}

TEST(TalkieRelay, DropsCopiesAndOwnPackets) {
  auto t = talkie();
  const PeerId src = peer_of(1);
  auto list = members(4);
  // Three effects: the audio, plus forwards to members 3 and 4. Source 1 and sender 2 are skipped.
  EXPECT_EQ(t.handle_relay(kLeaf, src, 9, packet(), list, addr_of(2), kT0).size(), 3u);
  // The same packet again, from the same member and from another one.
  EXPECT_TRUE(t.handle_relay(kLeaf, src, 9, packet(), list, addr_of(2), kT0).empty());
  EXPECT_TRUE(t.handle_relay(kLeaf, src, 9, packet(), list, addr_of(3), kT0).empty());
  // A packet naming this node as its recorder, come back round.
  EXPECT_TRUE(t.handle_relay(kLeaf, kMe, 0, packet(), list, addr_of(2), kT0).empty());
  // Only source 1 has a window: packets naming this node as their recorder create none.
  EXPECT_EQ(t.window_count(), 1u);
}

TEST(TalkieRelay, ReceivedPacketDoesNotUseOwnNumbers) {
  auto t = talkie();
  t.talking = true;
  t.handle_relay(kLeaf, peer_of(1), 30, packet(), members(3), addr_of(1), kT0);
  // Relaying someone's packet numbered 30 leaves this node's own count for the leaf untouched.
  EXPECT_EQ(seq_of(t.send_audio(kLeaf, members(3), packet())), 0u);
}

}  // namespace
}  // namespace mirvel::node
