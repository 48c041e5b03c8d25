/*
 * Checks the point-sketch codec and the association-edge codec byte for byte. A sketch is a varint
 * count followed by two signed bytes per point. Encoding scales each coordinate by 127, rounds it
 * and clamps it; decoding divides by 127 again. The tests pin the rounding, clamping and
 * truncation cases, then bound round-trip drift over seeded random points. An edge is 72 fixed
 * bytes followed by a varint duration, and its tests check exact bytes, total lengths and the
 * error each short or overlong input yields.
 */
#include "schema/sketch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "schema/assoc.h"
#include "support/bytes.h"

namespace mirvel::schema {
namespace {

using testing::cat;
using testing::hex_of;
using testing::Repeat;

// Non-finite inputs: the cases expect NaN to encode as 0 and both infinities to clamp like any
// out-of-range value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Worked case: 0.1·127 = 12.7 → 13 (0d), 0.2·127 = 25.4 → 25 (19), 0.3·127 = 38.1 → 38 (26),
// −0.9·127 = −114.3 → −114 (8e). Values past ±1 clamp to 7f and 81, that is ±127, never −128.
TEST(Sketch, EncodesPointsAsQuantisedPairs) {
  struct Case {
    std::vector<sketch::Point> points;
    std::string_view bytes;
  } cases[] = {
      {{}, "00"},
      {{{0.0, 0.0}}, "010000"},
      {{{1.0, -1.0}}, "017f81"},
      {{{2.5, -7.0}}, "017f81"},
      {{{kInf, -kInf}}, "017f81"},
      {{{0.5, -0.5}}, "0140c0"},  // 63.5 rounds away from zero
      {{{0.5 / 127, -0.5 / 127}}, "0101ff"},
      {{{0.49 / 127, -0.49 / 127}}, "010000"},
      {{{kNaN, 0.25}}, "010020"},
      {{{-0.0, 1e-300}}, "010000"},
      {{{0.1, 0.2}, {0.3, -0.9}}, "020d19268e"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex_of(sketch::encode(c.points)), c.bytes) << c.bytes;
  // The count is a varint: 128 points take two count bytes.
  EXPECT_EQ(sketch::encode(std::vector<sketch::Point>(128)).size(), 2u + 256u);
}

// Decoding maps a signed byte b to b/127, so 0x80 yields −128/127, a value encode never writes. A
// count of 2 backed by one byte, and input lacking even the count, both end in UnexpectedEnd.
TEST(Sketch, DecodesPairsAsFractionsOf127) {
  EXPECT_EQ(*sketch::decode(cat({"017f81"})), (std::vector<sketch::Point>{{1.0, -1.0}}));
  EXPECT_EQ(*sketch::decode(cat({"010102ff"})),
            (std::vector<sketch::Point>{{1 / 127.0, 2 / 127.0}}));
  EXPECT_EQ(*sketch::decode(cat({"0180ff"})),
            (std::vector<sketch::Point>{{-128 / 127.0, -1 / 127.0}}));
  EXPECT_TRUE(sketch::decode(cat({"00"}))->empty());
  EXPECT_EQ(sketch::decode(cat({"027f"})).error(), WireError::UnexpectedEnd);
  EXPECT_EQ(sketch::decode(cat({})).error(), WireError::UnexpectedEnd);
}

// Encode rounds to the nearest multiple of 1/127, so no coordinate may move by more than half a
// step; 1e-12 absorbs floating-point error. The fixed seed keeps the run reproducible.
TEST(Sketch, RoundTripMovesANormalisedCoordinateByAtMostHalfAStep) {
  std::mt19937_64 rng(2105);
  std::uniform_real_distribution<double> coord(-1.0, 1.0);
  std::vector<sketch::Point> points;
  for (int i = 0; i < 2000; ++i)
    points.emplace_back(coord(rng), coord(rng));
  // The uniform distribution never yields exactly 1.0, so the extremes are added by hand.
  points.emplace_back(1.0, -1.0);
  auto back = sketch::decode(sketch::encode(points));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_LE(std::abs((*back)[i].first - points[i].first), 0.5 / 127 + 1e-12);
    EXPECT_LE(std::abs((*back)[i].second - points[i].second), 0.5 / 127 + 1e-12);
  }
}

// Fills digest and both places with the same byte runs that the tests' raw prefix spells out, so
// only the duration differs between cases.
assoc::Edge edge(uint32_t duration_ms) {
  assoc::Edge e;
  e.digest.fill(0x44);
  e.place.bytes.fill(0x11);
  e.reply_place.bytes.fill(0x12);
  e.duration_ms = duration_ms;
  return e;
}

// 1500 = 0x5dc: the low seven bits 0x5c plus the continuation bit give dc, and 1500 >> 7 = 11
// gives 0b. 32 + 20 + 20 fixed bytes plus two varint bytes make 74; zero takes one byte and the
// largest 32-bit value takes five.
TEST(Assoc, EdgeBytes) {
  const auto raw = cat({Repeat{0x44, 32}, Repeat{0x11, 20}, Repeat{0x12, 20}});
  struct Case {
    uint32_t duration_ms;
    wire::Bytes bytes;
  } cases[] = {
      {1500, cat({raw, "dc0b"})},  // 74 bytes in all
      {0, cat({raw, "00"})},
      {4294967295, cat({raw, "ffffffff0f"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_of(assoc::encode(edge(c.duration_ms))), hex_of(c.bytes));
    EXPECT_EQ(*assoc::decode(c.bytes), edge(c.duration_ms));
  }
  EXPECT_EQ(assoc::encode(edge(1500)).size(), 74u);
  EXPECT_EQ(assoc::encode(edge(0)).size(), 73u);
}

// 71 bytes cut into the fixed part and 72 lack the duration. A fifth byte of 1f carries more than
// the four bits a 32-bit value has left, 8f asks for a sixth byte, and four ff bytes stop
// mid-varint. Bytes after a complete edge are ignored.
TEST(Assoc, MalformedEdges) {
  const auto raw = cat({Repeat{0x44, 32}, Repeat{0x11, 20}, Repeat{0x12, 20}});
  EXPECT_EQ(assoc::decode(std::span(raw).first(71)).error(), WireError::UnexpectedEnd);
  EXPECT_EQ(assoc::decode(raw).error(), WireError::UnexpectedEnd);
  EXPECT_EQ(assoc::decode(cat({raw, "ffffffff1f"})).error(), WireError::BadVarint);
  EXPECT_EQ(assoc::decode(cat({raw, "ffffffff8f"})).error(), WireError::BadVarint);
  EXPECT_EQ(assoc::decode(cat({raw, "ffffffff"})).error(), WireError::UnexpectedEnd);
  EXPECT_EQ(assoc::decode(cat({raw, "05 ffff"}))->duration_ms, 5u);
}

}  // namespace
}  // namespace mirvel::schema
