// Gesture keys: the 20-byte name of a place, derived from the stroke a user draws.
//
// Version 2 (the only one produced): byte 0 = 0x20; bytes 1-12 = 24 four-bit direction codes,
// earlier code in the high nibble, code c meaning (c/16)*2pi - pi against the stroke's reference
// heading; bytes 13-16 = the shape summary scaled to 0..255; byte 17 = absolute start heading
// (0 = none, else 1..255, 128 = along +x); bytes 18-19 = 0. Version 1 (read and measured only)
// packs two eight-bin turn histograms as sixteen 6-bit values into bytes 1-12, then four shape
// bytes. Any other version is treated as version 2.
//
// Every node must compute the same key from the same points, so all arithmetic here is plain
// binary64 in a fixed operation order (no FMA, no reassociation) with libm's atan2/sin/cos/fmod.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/gesture_key.h"
#include "base/point.h"

namespace mirvel::key {

inline constexpr size_t kCodes = 24;
// Points of the coarse path that codes and headings are read from: one more than the codes.
inline constexpr size_t kCoarsePoints = kCodes + 1;
// Keys of different versions are this far apart: farther than any two keys of one version.
inline constexpr uint32_t kVersionMismatchDistance = 65536;

using Codes = std::array<uint8_t, kCodes>;

GestureKey gesture_key_from_path(std::span<const Point> points);

// Symmetric, 0 for equal keys; byte 17 and later never count. Hot: the blob index scans every
// stored key with it, so the common case is inline below.
inline uint32_t key_distance(const GestureKey& a, const GestureKey& b);

// A normalised drawable stroke: 25 points for version 2 (and unknown versions), 33 for version 1.
std::vector<Point> decode_key(const GestureKey& k);

// Steps of the above, exposed for tests.

// Circular mean direction of the first six segments; fewer than 25 points give 0.
double heading_of_coarse(std::span<const Point> points);
// heading_of_coarse of the points normalised and resampled to 25; fewer than 2 points give 0.
double reference_heading(std::span<const Point> points);
// Direction codes of the first 24 segments against the reference heading; 24 points or fewer
// give all zeros.
Codes encode_chain(std::span<const Point> points);
// Unit steps in the coded directions from the origin: 25 points.
std::vector<Point> decode_chain(const Codes& codes);
// Centre and scale like normalize::normalize, but leave tiny shapes (radius below 1e-12)
// unscaled.
std::vector<Point> normalize_path(std::span<const Point> points);
std::vector<Point> decode_key_v1(const GestureKey& k);
// Eight histogram bins, each standing for one turn angle, to a 17-point path.
std::vector<Point> histogram_to_path(std::span<const double, 8> bins);

// The 24 codes of bytes 1-12 and the sixteen 6-bit values of a version-1 key.
Codes codes_of(const GestureKey& k);
std::array<uint8_t, 16> v1_values(const GestureKey& k);

namespace detail {

uint32_t distance_v1(const GestureKey& a, const GestureKey& b);

// The version-2 distance of bytes 1-16, portable form: nibble lanes in 64-bit words.
inline uint32_t distance_v2_words(const GestureKey& a, const GestureKey& b) {
  // Sum over the nibble lanes of min(d, 16 - d), d = (x - y) mod 16 per lane.
  auto circular = [](uint64_t x, uint64_t y) {
    constexpr uint64_t kHigh = 0x8888888888888888ull;
    constexpr uint64_t kLowNibbles = 0x0f0f0f0f0f0f0f0full;
    // Lane-wise subtraction without borrows crossing lanes: set each lane's top bit in the
    // minuend, clear it in the subtrahend, then repair the top bits.
    const uint64_t d = ((x | kHigh) - (y & ~kHigh)) ^ ((x ^ ~y) & kHigh);
    const uint64_t neg = (kHigh - (d & ~kHigh)) ^ (~d & kHigh);
    const uint64_t upper = ((d & kHigh) >> 3) * 0xf;  // lanes with d >= 8 take 16 - d
    const uint64_t r = (d & ~upper) | (neg & upper);
    const uint64_t bytes = (r & kLowNibbles) + ((r >> 4) & kLowNibbles);
    return static_cast<uint32_t>((bytes * 0x0101010101010101ull) >> 56);
  };
  uint64_t a0, b0;
  uint32_t a1, b1;
  std::memcpy(&a0, &a.bytes[1], 8);
  std::memcpy(&b0, &b.bytes[1], 8);
  std::memcpy(&a1, &a.bytes[9], 4);
  std::memcpy(&b1, &b.bytes[9], 4);
  uint32_t sum = circular(a0, b0) + circular(a1, b1);
  for (size_t i = 13; i <= 16; ++i) {
    sum += static_cast<uint32_t>(a.bytes[i] > b.bytes[i] ? a.bytes[i] - b.bytes[i]
                                                         : b.bytes[i] - a.bytes[i]) >>
           3;
  }
  return sum;
}

#ifdef __SSE2__
// The same with one byte lane per nibble or shape byte: about a quarter of the instructions.
inline uint32_t distance_v2_sse2(const GestureKey& a, const GestureKey& b) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&a.bytes[1]));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&b.bytes[1]));
  const __m128i low = _mm_set1_epi8(0x0f);
  const __m128i sixteen = _mm_set1_epi8(16);
  // Lanes 0-11 hold the codes (bytes 1-12), lanes 12-15 the shape bytes (13-16).
  const __m128i codes = _mm_setr_epi32(-1, -1, -1, 0);
  auto circular = [&](__m128i xn, __m128i yn) {
    const __m128i d = _mm_and_si128(_mm_sub_epi8(xn, yn), low);
    return _mm_min_epu8(d, _mm_sub_epi8(sixteen, d));
  };
  const __m128i lo = circular(_mm_and_si128(x, low), _mm_and_si128(y, low));
  const __m128i hi =
      circular(_mm_and_si128(_mm_srli_epi16(x, 4), low), _mm_and_si128(_mm_srli_epi16(y, 4), low));
  const __m128i gap = _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
  const __m128i shape = _mm_and_si128(_mm_srli_epi16(gap, 3), _mm_set1_epi8(0x1f));
  const __m128i lanes =
      _mm_or_si128(_mm_and_si128(codes, _mm_add_epi8(lo, hi)), _mm_andnot_si128(codes, shape));
  const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
  return static_cast<uint32_t>(_mm_cvtsi128_si32(sums) +
                               _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
}
#endif

}  // namespace detail

inline uint32_t key_distance(const GestureKey& a, const GestureKey& b) {
  const unsigned version = a.bytes[0] >> 4;
  if (version != static_cast<unsigned>(b.bytes[0] >> 4)) return kVersionMismatchDistance;
  if (version == 1) [[unlikely]]
    return detail::distance_v1(a, b);
#ifdef __SSE2__
  return detail::distance_v2_sse2(a, b);
#else
  return detail::distance_v2_words(a, b);
#endif
}

}  // namespace mirvel::key
