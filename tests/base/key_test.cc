#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/key.h"
#include "base/normalize.h"
#include "base/resample.h"
#include "base/verbs.h"

namespace mirvel {
namespace {

using Path = std::vector<Point>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

GestureKey K(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  auto bytes = hex::decode_array<GestureKey::kSize>(digits);
  EXPECT_TRUE(bytes) << text;
  return GestureKey{bytes.value_or(std::array<uint8_t, GestureKey::kSize>{})};
}

// Sets code `i` (0..23) of bytes 1-12.
GestureKey WithCode(GestureKey k, size_t i, uint8_t code) {
  uint8_t& b = k.bytes[1 + i / 2];
  b = (i % 2 == 0) ? static_cast<uint8_t>((b & 0x0f) | (code << 4))
                   : static_cast<uint8_t>((b & 0xf0) | code);
  return k;
}

GestureKey WithByte(GestureKey k, size_t i, uint8_t v) {
  k.bytes[i] = v;
  return k;
}

// Packs sixteen 6-bit values most significant bit first into a version-1 key.
GestureKey V1(const std::array<uint8_t, 16>& values, std::array<uint8_t, 4> shape = {}) {
  GestureKey k;
  k.bytes[0] = 0x10;
  for (size_t v = 0; v < 16; ++v) {
    for (size_t bit = 0; bit < 6; ++bit) {
      if (values[v] >> (5 - bit) & 1) {
        const size_t pos = v * 6 + bit;
        k.bytes[1 + pos / 8] |= static_cast<uint8_t>(0x80 >> (pos % 8));
      }
    }
  }
  for (size_t i = 0; i < 4; ++i)
    k.bytes[13 + i] = shape[i];
  return k;
}

const GestureKey kStraight = K("20 888888888888888888888888 00000051 80 0000");

TEST(GestureKey, FromStrokes) {
  struct Case {
    const char* name;
    Path stroke;
    const char* key;
  } cases[] = {
      {"empty", {}, "20 000000000000000000000000 00000000 00 0000"},
      {"one point", {{4, -2}}, "20 000000000000000000000000 00000000 00 0000"},
      {"coincident", {{3, 3}, {3, 3}, {3, 3}}, "20 888888888888888888888888 00ff0000 80 0000"},
      {"right", {{0, 0}, {1, 0}}, "20 888888888888888888888888 00000051 80 0000"},
      // u * 254 = 190.5 and 63.5: halves round away from zero.
      {"up", {{0, 0}, {0, 1}}, "20 888888888888888888888888 00000051 c0 0000"},
      {"down", {{0, 0}, {0, -1}}, "20 888888888888888888888888 00000051 41 0000"},
      {"out and back", {{0, 0}, {1, 0}, {0, 0}}, "20 888888888888000000000000 a3ff239c 80 0000"},
      {"sidestep plus",
       {{0, 0}, {1, 0}, {1, 1}, {2, 1}},
       "20 88888888cccccccc88888888 7141236d 80 0000"},
      {"sidestep minus",
       {{0, 0}, {1, 0}, {1, -1}, {2, -1}},
       "20 888888884444444488888888 7141236d 80 0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key::gesture_key_from_path(c.stroke), K(c.key));
  }
}

TEST(GestureKey, DisplayForms) {
  EXPECT_EQ(fmt::format("{}", kStraight), "2088888888888888888888888800000051800000");
  EXPECT_EQ(fmt::format("{:?}", kStraight), "GestureKey(2088888888888888888888888800000051800000)");
}

// Pinned keys of irregular strokes: any change in operation order, rounding or libm use shows
// up here as a changed byte.
TEST(GestureKey, GoldenStrokes) {
  // An octagonal spiral with jitter, from integers only, so the input itself is exact.
  Path spiral;
  static constexpr int kDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
  static constexpr int kDy[8] = {0, 1, 1, 1, 0, -1, -1, -1};
  for (int i = 0; i < 64; ++i) {
    const double r = 1 + i / 4.0;
    spiral.push_back({r * kDx[i % 8] + (i % 3) * 0.25, r * kDy[i % 8] - (i % 5) * 0.125});
  }
  // A scribble of pseudo-random decimal coordinates.
  Path scribble;
  uint32_t s = 12345;
  for (int i = 0; i < 40; ++i) {
    s = s * 1103515245u + 12345u;
    const double x = (s >> 8) % 1000 / 10.0;
    s = s * 1103515245u + 12345u;
    scribble.push_back({x, (s >> 8) % 1000 / 10.0});
  }
  // The session's way: a densely sampled arc, resampled to 64, normalised, then keyed.
  Path arc;
  for (int i = 0; i < 150; ++i)
    arc.push_back({i * 2.0, (i * i) / 75.0 - i * 0.5});
  const Path session = normalize::normalize(resample::resample(arc, 64));

  struct Case {
    const char* name;
    const Path& stroke;
    const char* key;
  } cases[] = {
      {"spiral", spiral, "20 5e806c27c049c048be148bd0 92f1ffff 1b 0000"},
      {"scribble", scribble, "20 a3d6e4b5ae29c615e50915c5 9efaffff 3c 0000"},
      {"session arc", session, "20 7888899999aaaaaaaaaaaaaa 09110e54 83 0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GestureKey k = key::gesture_key_from_path(c.stroke);
    EXPECT_EQ(k, K(c.key)) << k.to_hex();
  }
}

// Non-finite coordinates are not rejected; they must give a well-defined key (NaN shape values
// become byte 0, a NaN heading byte 1) without tripping the sanitizers.
TEST(GestureKey, NonFiniteStrokes) {
  // Every coordinate is NaN after normalising: codes 0, shape NaN except winding (capped at 1),
  // heading NaN.
  const char* kPoisoned = "20 000000000000000000000000 000000ff 01 0000";
  struct Case {
    const char* name;
    Path stroke;
    const char* key;
  } cases[] = {
      {"nan point", {{0, 0}, {kNaN, 1}, {2, 2}}, kPoisoned},
      {"all nan", {{kNaN, kNaN}, {kNaN, kNaN}}, kPoisoned},
      {"inf point", {{0, 0}, {kInf, 0}, {1, 1}}, kPoisoned},
      {"opposite infinities", {{-kInf, 0}, {kInf, 0}}, kPoisoned},
      // Radii overflow to infinity, so normalising collapses every point onto the origin.
      {"huge",
       {{-1e308, 0}, {1e308, 1e308}, {0, -1e308}},
       "20 888888888888888888888888 00ff0000 80 0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GestureKey k = key::gesture_key_from_path(c.stroke);
    EXPECT_EQ(k, K(c.key)) << k.to_hex();
    EXPECT_EQ(key::decode_key(k).size(), 25u);
  }
}

TEST(KeyDistance, Examples) {
  const GestureKey zero = K("20 000000000000000000000000 00000000 00 0000");
  const GestureKey far = K("20 888888888888888888888888 ffffffff 00 0000");
  struct Case {
    const char* name;
    GestureKey a, b;
    uint32_t want;
  } cases[] = {
      {"equal", far, far, 0},
      {"nibbles 15 and 1", WithCode(zero, 5, 15), WithCode(zero, 5, 1), 2},
      {"nibbles 0 and 8", WithCode(zero, 23, 0), WithCode(zero, 23, 8), 8},
      {"nibbles 0 and 9", WithCode(zero, 0, 0), WithCode(zero, 0, 9), 7},
      {"shape byte, shifted by 3", WithByte(zero, 14, 15), zero, 1},
      {"v2 maximum", zero, far, 316},
      {"version 1 against 2", V1({}), zero, 65536},
      {"versions 2 and 3", zero, WithByte(zero, 0, 0x30), 65536},
      {"low nibble of byte 0 ignored", WithByte(far, 0, 0x2f), far, 0},
      {"bytes 17-19 never count", K("20 000000000000000000000000 00000000 80 ffff"), zero, 0},
      {"unknown version measured as 2", WithByte(zero, 0, 0x70),
       WithByte(WithCode(WithCode(zero, 3, 12), 4, 15), 0, 0x77), 4 + 1},
      {"v1 values", V1({63, 0, 5}), V1({0, 63, 1}), 63 + 63 + 4},
      {"v1 shape bytes, 3/4", V1({}, {4, 0, 1, 255}), V1({}, {0, 4, 0, 0}), 3 + 3 + 0 + 191},
      {"v1 maximum",
       V1({63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63}, {255, 255, 255, 255}),
       V1({}), 1772},
      {"verb keys", verbs::OUT_AND_BACK_KEY, verbs::SIDESTEP_PLUS_KEY, 134},
      {"verb keys", verbs::OUT_AND_BACK_KEY, verbs::SIDESTEP_MINUS_KEY, 134},
      {"verb keys", verbs::SIDESTEP_PLUS_KEY, verbs::SIDESTEP_MINUS_KEY, 64},
      {"straight stroke", kStraight, verbs::OUT_AND_BACK_KEY, 160},
      {"straight stroke", kStraight, verbs::SIDESTEP_PLUS_KEY, 57},
      {"straight stroke", kStraight, verbs::SIDESTEP_MINUS_KEY, 57},
      {"sidestep stroke", K("20 88888888cccccccc88888888 7141236d 80 0000"),
       verbs::OUT_AND_BACK_KEY, 130},
      {"sidestep stroke", K("20 88888888cccccccc88888888 7141236d 80 0000"),
       verbs::SIDESTEP_PLUS_KEY, 2},
      {"mirrored sidestep", K("20 888888884444444488888888 7141236d 80 0000"),
       verbs::SIDESTEP_MINUS_KEY, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key::key_distance(c.a, c.b), c.want);
    EXPECT_EQ(key::key_distance(c.b, c.a), c.want);
  }
}

// The distance is computed with word-wide tricks; check it against the rule applied one
// nibble and one value at a time.
uint32_t SlowDistance(const GestureKey& a, const GestureKey& b) {
  if (a.version() != b.version()) return 65536;
  uint32_t sum = 0;
  if (a.version() == 1) {
    const auto va = key::v1_values(a);
    const auto vb = key::v1_values(b);
    for (size_t i = 0; i < 16; ++i)
      sum += std::abs(va[i] - vb[i]);
    for (size_t i = 13; i <= 16; ++i)
      sum += (3 * std::abs(a.bytes[i] - b.bytes[i])) >> 2;
    return sum;
  }
  const key::Codes ca = key::codes_of(a);
  const key::Codes cb = key::codes_of(b);
  for (size_t i = 0; i < 24; ++i) {
    const int d = ((ca[i] - cb[i]) % 16 + 16) % 16;
    sum += std::min(d, 16 - d);
  }
  for (size_t i = 13; i <= 16; ++i)
    sum += std::abs(a.bytes[i] - b.bytes[i]) >> 3;
  return sum;
}

TEST(KeyDistance, MatchesTheRuleOnRandomKeys) {
  std::mt19937_64 rng(7);
  static constexpr uint8_t kByte0[] = {0x10, 0x1a, 0x20, 0x25, 0x30, 0x00, 0xf0};
  auto random_key = [&] {
    GestureKey k;
    for (uint8_t& b : k.bytes)
      b = static_cast<uint8_t>(rng());
    k.bytes[0] = kByte0[rng() % std::size(kByte0)];
    return k;
  };
  for (int i = 0; i < 20000; ++i) {
    const GestureKey a = random_key();
    // Often a near neighbour, so small distances are exercised too.
    GestureKey b = random_key();
    if (i % 2 == 0) {
      b = a;
      b.bytes[1 + rng() % 16] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    const uint32_t want = SlowDistance(a, b);
    ASSERT_EQ(key::key_distance(a, b), want) << a.to_hex() << " " << b.to_hex();
    if (a.version() == b.version() && a.version() != 1) {
      // Both forms of the version-2 distance, whichever one this machine uses.
      ASSERT_EQ(key::detail::distance_v2_words(a, b), want);
#ifdef __SSE2__
      ASSERT_EQ(key::detail::distance_v2_sse2(a, b), want);
#endif
    }
  }
  EXPECT_EQ(key::v1_values(V1({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 63})),
            (std::array<uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 63}));
}

TEST(Verbs, Resolve) {
  const GestureKey oab = verbs::OUT_AND_BACK_KEY;
  const GestureKey plus = verbs::SIDESTEP_PLUS_KEY;
  // Five codes flipped by 8 put a key at exactly 40 from out-and-back; a shape byte moved by 8
  // adds one more.
  GestureKey oab40 = oab;
  for (size_t i = 0; i < 5; ++i)
    oab40 = WithCode(oab40, i, 0);
  // Three codes flipped by 8 and a shape byte moved by 16 make 26 from a sidestep key.
  auto at26 = [](GestureKey k) {
    for (size_t i = 0; i < 3; ++i)
      k = WithCode(k, i, 0);
    return WithByte(k, 16, k.bytes[16] + 16);
  };
  const GestureKey plus26 = at26(plus);
  const GestureKey minus26 = at26(verbs::SIDESTEP_MINUS_KEY);

  struct Case {
    const char* name;
    GestureKey k;
    uint8_t want;
  } cases[] = {
      {"out and back", oab, verbs::OUT_AND_BACK},
      {"out-and-back stroke, heading ignored", K("20 888888888888000000000000 a3ff239c 80 0000"),
       verbs::OUT_AND_BACK},
      {"at 40", oab40, verbs::OUT_AND_BACK},
      {"at 41", WithByte(oab40, 13, oab40.bytes[13] + 8), verbs::NO_VERB},
      {"sidestep plus", plus, verbs::SIDESTEP},
      {"sidestep minus", verbs::SIDESTEP_MINUS_KEY, verbs::SIDESTEP},
      {"sidestep stroke", K("20 88888888cccccccc88888888 7141236d 80 0000"), verbs::SIDESTEP},
      {"mirrored stroke", K("20 888888884444444488888888 7141236d 80 0000"), verbs::SIDESTEP},
      {"at 26", plus26, verbs::SIDESTEP},
      {"at 27", WithByte(plus26, 16, plus26.bytes[16] + 8), verbs::NO_VERB},
      {"minus at 26", minus26, verbs::SIDESTEP},
      {"straight stroke", kStraight, verbs::NO_VERB},
      {"version 1", V1({}), verbs::NO_VERB},
  };
  ASSERT_EQ(key::key_distance(oab40, oab), 40u);
  ASSERT_EQ(key::key_distance(plus26, plus), 26u);
  ASSERT_EQ(key::key_distance(minus26, verbs::SIDESTEP_MINUS_KEY), 26u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verbs::resolve(c.k), c.want);
  }
}

TEST(DecodeKey, VersionTwo) {
  // Code 8 is a unit step along +x: the straight key decodes to 25 evenly spaced points on the
  // x axis from -1 to 1. Heading byte 128 is a rotation by exactly 0.
  for (uint8_t heading : {0, 128}) {
    const Path p = key::decode_key(WithByte(kStraight, 17, heading));
    ASSERT_EQ(p.size(), 25u);
    for (size_t i = 0; i < p.size(); ++i) {
      EXPECT_DOUBLE_EQ(p[i].x, (static_cast<double>(i) - 12) / 12) << i;
      EXPECT_EQ(p[i].y, 0.0) << i;
    }
  }
  // An unknown version decodes as version 2, and heading 0 leaves the chain unrotated.
  const GestureKey plus = verbs::SIDESTEP_PLUS_KEY;
  const Path chain = key::normalize_path(key::decode_chain(key::codes_of(plus)));
  EXPECT_EQ(key::decode_key(plus), chain);
  EXPECT_EQ(key::decode_key(WithByte(plus, 0, 0x90)), chain);

  // Byte 0xc0 turns the straight key to point (nearly) along +y.
  const Path up = key::decode_key(WithByte(kStraight, 17, 0xc0));
  EXPECT_NEAR(up.front().x, 0, 0.05);
  EXPECT_NEAR(up.front().y, -1, 0.01);
  EXPECT_NEAR(up.back().y, 1, 0.01);
}

TEST(DecodeKey, NormalizePathLeavesTinyShapesUnscaled) {
  EXPECT_EQ(key::normalize_path(Path{}), Path{});
  EXPECT_EQ(key::normalize_path(Path{{1, 1}, {1 + 1e-13, 1}}).back().x,
            (1 + 1e-13) - (1 + (1 + 1e-13)) / 2);
  EXPECT_EQ(key::normalize_path(Path{{0, 0}, {4, 0}}), (Path{{-1, 0}, {1, 0}}));
}

TEST(DecodeKey, VersionOne) {
  // Empty histograms turn by every bin in order (each twice per half), from uniform cumulative
  // values.
  const Path empty = key::decode_key(V1({}));
  ASSERT_EQ(empty.size(), 33u);
  const Path half = key::histogram_to_path(std::array<double, 8>{});
  ASSERT_EQ(half.size(), 17u);
  EXPECT_DOUBLE_EQ(half[1].x, -1.0);  // first turn is pi
  for (const Point& p : empty)
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));

  // All weight in bin 4 (no turn) for both halves: one straight run of 32 unit steps.
  const Path straight = key::decode_key(V1({0, 0, 0, 0, 63, 0, 0, 0, 0, 0, 0, 0, 63, 0, 0, 0}));
  ASSERT_EQ(straight.size(), 33u);
  for (size_t i = 0; i < straight.size(); ++i) {
    EXPECT_DOUBLE_EQ(straight[i].x, (static_cast<double>(i) - 16) / 16) << i;
    EXPECT_EQ(straight[i].y, 0.0) << i;
  }
  // Heading bytes are not read for version 1.
  EXPECT_EQ(key::decode_key(WithByte(V1({5, 9}), 17, 0x40)), key::decode_key(V1({5, 9})));
}

TEST(Chain, StepsOnShortInput) {
  const Path few(24, Point{1, 2});
  EXPECT_EQ(key::encode_chain(few), key::Codes{});
  EXPECT_EQ(key::heading_of_coarse(few), 0.0);
  EXPECT_EQ(key::reference_heading(Path{{1, 1}}), 0.0);
  // A stroke heading up-left: every code is 8 relative to its own reference, which is 3pi/4.
  const Path diag = {{0, 0}, {-1, 1}};
  EXPECT_DOUBLE_EQ(key::reference_heading(diag), 3 * 3.141592653589793 / 4);
  const Path coarse = resample::resample(normalize::normalize(diag), 25);
  key::Codes eights;
  eights.fill(8);
  EXPECT_EQ(key::encode_chain(coarse), eights);
  EXPECT_EQ(key::decode_chain(eights).back(), (Point{24, 0}));
}

}  // namespace
}  // namespace mirvel
