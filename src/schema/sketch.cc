#include "schema/sketch.h"

#include <algorithm>
#include <cmath>

namespace mirvel::schema::sketch {

int8_t quantise(double v) {
  // Written out rather than with std::max, which would turn a NaN into -1.
  double c = v < -1.0 ? -1.0 : v;
  if (c > 1.0) return 127;
  // std::round rounds half away from zero.
  double e = std::round(c * 127.0);
  // Converting a NaN to an integer would be undefined.
  if (std::isnan(e)) return 0;
  return static_cast<int8_t>(std::clamp(e, -128.0, 127.0));
}

Bytes encode(std::span<const Point> points) {
  Bytes out;
  out.reserve(10 + 2 * points.size());
  wire::Writer w(out);
  w.varint(points.size());
  for (const auto& [x, y] : points) {
    w.u8(static_cast<uint8_t>(quantise(x)));
    w.u8(static_cast<uint8_t>(quantise(y)));
  }
  return out;
}

wire::Decoded<std::vector<Point>> decode(std::span<const uint8_t> bytes) {
  auto pairs = wire::decode<std::vector<std::pair<int8_t, int8_t>>>(bytes);
  if (!pairs) return unexpected(pairs.error());
  std::vector<Point> points;
  points.reserve(pairs->size());
  for (auto [x, y] : *pairs)
    points.emplace_back(x / 127.0, y / 127.0);
  return points;
}

}  // namespace mirvel::schema::sketch
