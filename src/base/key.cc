/*
 * Builds version-2 gesture keys from a stroke and turns keys of either version back into drawable
 * strokes. gesture_key_from_path normalises and resamples the stroke to 25 points and reads three
 * things from that path: the 24 segment directions relative to a circular-mean reference heading
 * (packed as nibbles), the four shape-summary values, and the absolute start heading. decode_key
 * reverses this. It unpacks the nibbles, walks unit steps, normalises the result and rotates it by
 * byte 17. Version-1 keys are redrawn from two turn histograms joined end to end.
 */
#include "base/key.h"

#include <cmath>

#include "base/features.h"
#include "base/normalize.h"
#include "base/resample.h"
#include "base/saturate.h"

namespace mirvel::key {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Clamps to [0, 1] and lets NaN through, so that the saturating byte conversion decides it.
double unit_clamp(double v) {
  if (v < 0.0) return 0.0;
  if (v > 1.0) return 1.0;
  return v;
}

// Maps [0, 1] to 0..255 with round-half-away-from-zero, so 0.5 gives round(127.5) = 128.
uint8_t shape_byte(double v) {
  return saturating_cast<uint8_t>(std::round(unit_clamp(v) * 255.0));
}

// Every code, heading and shape value of a new key is read from this 25-point path.
std::vector<Point> coarse(std::span<const Point> points) {
  return resample::resample(normalize::normalize(points), kCoarsePoints);
}

double segment_heading(const Point& from, const Point& to) {
  return std::atan2(to.y - from.y, to.x - from.x);
}

// Counter-clockwise rotation by the angle whose cosine is c and sine is s; the operation order is
// fixed like the rest of the arithmetic.
Point rotate(const Point& p, double c, double s) {
  return {p.x * c - p.y * s, p.y * c + p.x * s};
}

}  // namespace

// Inverse of the packing in gesture_key_from_path: byte 1 + i holds code 2i in its high nibble, so
// a byte 0xA3 yields codes 10 then 3.
Codes codes_of(const GestureKey& k) {
  Codes codes{};
  for (size_t i = 0; i < kCodes / 2; ++i) {
    codes[2 * i] = k.bytes[1 + i] >> 4;
    codes[2 * i + 1] = k.bytes[1 + i] & 0x0f;
  }
  return codes;
}

// Each group of three bytes (24 bits) holds four 6-bit values, most significant bits first. Groups
// start at bytes 1, 4, 7 and 10, covering bytes 1-12. For example, bytes 0xFC 0x00 0x00 give 63,
// 0, 0, 0.
std::array<uint8_t, 16> v1_values(const GestureKey& k) {
  std::array<uint8_t, 16> v{};
  for (size_t g = 0; g < 4; ++g) {
    const uint8_t b0 = k.bytes[1 + 3 * g];
    const uint8_t b1 = k.bytes[2 + 3 * g];
    const uint8_t b2 = k.bytes[3 + 3 * g];
    v[4 * g] = b0 >> 2;
    v[4 * g + 1] = static_cast<uint8_t>(((b0 & 0x03) << 4) | (b1 >> 4));
    v[4 * g + 2] = static_cast<uint8_t>(((b1 & 0x0f) << 2) | (b2 >> 6));
    v[4 * g + 3] = b2 & 0x3f;
  }
  return v;
}

// Only the first seven points are read, but 25 are required. Summing unit vectors rather than
// angles keeps headings near plus and minus pi from cancelling: a path along +x gives 0.
double heading_of_coarse(std::span<const Point> points) {
  if (points.size() < kCoarsePoints) return 0.0;
  double c = 0.0;
  double s = 0.0;
  for (size_t k = 0; k < 6; ++k) {
    const double a = segment_heading(points[k], points[k + 1]);
    c += std::cos(a);
    s += std::sin(a);
  }
  return std::atan2(s, c);
}

double reference_heading(std::span<const Point> points) {
  if (points.size() < 2) return 0.0;
  return heading_of_coarse(coarse(points));
}

// Only the first 25 points are read. The segment headings are taken from the points as given,
// while the reference comes from re-normalising and resampling them.
Codes encode_chain(std::span<const Point> points) {
  Codes codes{};
  if (points.size() <= kCodes) return codes;
  std::array<double, kCodes> h;
  for (size_t i = 0; i < kCodes; ++i)
    h[i] = segment_heading(points[i], points[i + 1]);
  const double ref = reference_heading(points);
  for (size_t i = 0; i < kCodes; ++i) {
    // Wraps the relative angle into (-pi, pi]: fmod leaves it in (-2pi, 2pi), the first step moves
    // it into [0, 2pi) and the second subtracts 2pi above pi. For example, d = 0 gives round(8) =
    // code 8, and d = pi/2 gives code 12.
    double d = std::fmod(h[i] - ref, kTwoPi);
    if (d < 0.0) d = d + kTwoPi;
    if (d > kPi) d = d + (-kTwoPi);
    // d = pi rounds to 16, which is the same direction as code 0.
    codes[i] = saturating_cast<uint8_t>(std::round(((d + kPi) / kTwoPi) * 16.0)) % 16;
  }
  return codes;
}

GestureKey gesture_key_from_path(std::span<const Point> points) {
  GestureKey key;
  // Version 2 sits in the high nibble. A stroke of fewer than two points gets only this byte set
  // here.
  key.bytes[0] = 0x20;
  if (points.size() < 2) return key;

  const std::vector<Point> q = coarse(points);
  // The codes' reference heading runs q through normalise and resample once more; the heading
  // byte below is read from q itself. Both are part of the key's definition.
  const Codes codes = encode_chain(q);
  // Two codes per byte, earlier code high, for bytes 1-12.
  for (size_t i = 0; i < kCodes / 2; ++i) {
    key.bytes[1 + i] = static_cast<uint8_t>((codes[2 * i] << 4) | codes[2 * i + 1]);
  }
  const std::array<double, 4> s = features::shape_summary(q);
  for (size_t i = 0; i < 4; ++i)
    key.bytes[13 + i] = shape_byte(s[i]);

  // h lies in [-pi, pi], so u lies in [0, 1]. h = 0 gives round(127) + 1 = 128, h = -pi gives 1
  // and h = pi gives 255. A real heading never encodes as 0, which decode_key reads as no heading.
  const double h = heading_of_coarse(q);
  const double u = unit_clamp((h + kPi) / kTwoPi);
  // At most 254 before the +1, so the sum stays in a byte; NaN gives byte 1.
  key.bytes[17] = static_cast<uint8_t>(saturating_cast<uint8_t>(std::round(u * 254.0)) + 1);
  return key;
}

namespace detail {

// L1 distance of the sixteen 6-bit values, plus three quarters (rounded down) of each shape byte
// gap: a gap of 10 adds 30 >> 2 = 7. The largest possible total is 16*63 + 4*191 = 1772, well
// below kVersionMismatchDistance.
uint32_t distance_v1(const GestureKey& a, const GestureKey& b) {
  auto gap = [](uint8_t x, uint8_t y) -> uint32_t { return x > y ? x - y : y - x; };
  const auto va = v1_values(a);
  const auto vb = v1_values(b);
  uint32_t sum = 0;
  for (size_t i = 0; i < va.size(); ++i)
    sum += gap(va[i], vb[i]);
  for (size_t i = 13; i <= 16; ++i)
    sum += (3 * gap(a.bytes[i], b.bytes[i])) >> 2;
  return sum;
}

}  // namespace detail

std::vector<Point> decode_chain(const Codes& codes) {
  std::vector<Point> out;
  out.reserve(kCoarsePoints);
  out.push_back({0.0, 0.0});
  for (size_t i = 0; i < kCodes; ++i) {
    // Code c points (c/16)*2pi - pi from the reference heading: code 8 steps along +x and code 0
    // along -x. The reference itself is not stored, so decode_key restores orientation separately.
    const double theta = ((static_cast<double>(codes[i]) * 0.0625) * kTwoPi) + (-kPi);
    const Point& prev = out.back();
    out.push_back({prev.x + std::cos(theta), prev.y + std::sin(theta)});
  }
  return out;
}

std::vector<Point> normalize_path(std::span<const Point> points) {
  if (points.empty()) return {};
  const Point c = normalize::centroid(points);
  std::vector<Point> out;
  out.reserve(points.size());
  for (const Point& p : points)
    out.push_back({p.x - c.x, p.y - c.y});
  const double r = normalize::largest_radius(out, Point{0.0, 0.0});
  // After centring and scaling, the farthest point lies at radius 1. A path of coincident points
  // stays at the origin instead of being divided by a near-zero radius.
  if (r >= 1e-12) {
    for (Point& p : out)
      p = {p.x / r, p.y / r};
  }
  return out;
}

std::vector<Point> decode_key(const GestureKey& k) {
  if (k.version() == 1) return decode_key_v1(k);
  std::vector<Point> path = normalize_path(decode_chain(codes_of(k)));
  // Byte 0 means no stored heading: the path keeps the orientation of its codes.
  if (k.bytes[17] == 0) return path;
  // Inverse of the byte 17 encoding: byte 128 gives angle 0 (no rotation) and byte 1 gives -pi.
  // The path is already centred, so the rotation keeps its centroid at the origin.
  const double angle = ((static_cast<double>(k.bytes[17] - 1)) / 254.0) * kTwoPi + (-kPi);
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  for (Point& p : path)
    p = rotate(p, c, s);
  return path;
}

std::vector<Point> histogram_to_path(std::span<const double, 8> bins) {
  // The turn each bin stands for. Three of them are deliberately not the nearest doubles to
  // pi/4, pi/2 and 3pi/4: version-1 keys were drawn with exactly these.
  static constexpr std::array<double, 8> kTurn = {
      3.141592653589793,  -2.356194490192345, -1.5707963267948966, -0.7853981633974483, 0.0,
      0.7853981633974478, 1.570796326794897,  2.3561944901923444,
  };
  // Defaults used when every bin is (near) zero: evenly spaced, so each bin drives two of the 16
  // steps.
  std::array<double, 7> cumulative = {0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875};
  double total = -0.0;
  for (double b : bins)
    total += b;
  if (total > 1e-12) {
    cumulative[0] = bins[0] / total + 0.0;
    for (size_t k = 1; k < 7; ++k)
      cumulative[k] = cumulative[k - 1] + bins[k] / total;
  }

  std::vector<Point> out;
  out.reserve(17);
  out.push_back({0.0, 0.0});
  double heading = 0.0;
  // Step i takes the turn of the first bin whose cumulative share exceeds i/16, or bin 7 when none
  // does. With all weight in bin 4, every cumulative from index 4 on is 1, so every step turns by
  // 0 and the path is a straight line along +x.
  for (size_t i = 0; i < 16; ++i) {
    const double g = static_cast<double>(i) * 0.0625;
    size_t k = 0;
    while (k < 7 && !(cumulative[k] > g))
      ++k;
    heading = heading + kTurn[k];
    const Point& prev = out.back();
    out.push_back({prev.x + std::cos(heading), prev.y + std::sin(heading)});
  }
  return out;
}

std::vector<Point> decode_key_v1(const GestureKey& k) {
  const std::array<uint8_t, 16> values = v1_values(k);
  std::array<double, 16> bins;
  for (size_t i = 0; i < 16; ++i)
    bins[i] = static_cast<double>(values[i]) / 63.0;
  const std::vector<Point> a = histogram_to_path(std::span<const double, 8>(bins.data(), 8));
  const std::vector<Point> b = histogram_to_path(std::span<const double, 8>(bins.data() + 8, 8));

  std::vector<Point> joined = a;
  joined.reserve(a.size() + b.size() - 1);
  const Point& end = a.back();
  // Path b is shifted so that its start coincides with a's end, and its first point is dropped,
  // giving 17 + 16 = 33 points. The heading of b restarts at 0 rather than continuing a's.
  for (size_t i = 1; i < b.size(); ++i) {
    joined.push_back({(b[i].x - b[0].x) + end.x, (b[i].y - b[0].y) + end.y});
  }
  return normalize_path(joined);
}

}  // namespace mirvel::key
