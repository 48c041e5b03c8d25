/*
 * Re-spaces a stroke by measuring each segment and the total length, then advancing a running
 * target one step per output point and interpolating inside the segment that holds it; the two
 * ends are copied unchanged.
 */
#include "base/resample.h"

#include <cmath>

namespace mirvel::resample {

std::vector<Point> resample(std::span<const Point> points, size_t n) {
  if (n == 0 || points.empty()) return {};
  if (n == 1 || points.size() < 2) return {points.front()};

  const size_t count = points.size();
  std::vector<double> len(count - 1);
  double total = -0.0;
  for (size_t i = 1; i < count; ++i) {
    const double dx = points[i - 1].x - points[i].x;
    const double dy = points[i - 1].y - points[i].y;
    len[i - 1] = std::sqrt(dx * dx + dy * dy);
    total += len[i - 1];
  }
  // All points coincide, so there is no length to divide into steps: the first point is repeated n
  // times.
  if (total == 0.0) return std::vector<Point>(n, points.front());

  const double step = total / (static_cast<double>(n) - 1.0);
  std::vector<Point> out;
  out.reserve(n);
  out.push_back(points.front());
  size_t k = 0;
  double acc = 0.0;
  // Targets are accumulated by repeated addition (never j * step): that is the rounding every
  // node reproduces.
  double target = step;
  size_t j = 1;
  bool walked_off = false;
  while (j < n - 1 && k < count - 1) {
    // Moves k past whole segments until the target lies in segment k; e.g. one segment of length
    // 10 with n = 3 gives step 5, t = 0.5 and the midpoint.
    while (target > acc + len[k]) {
      acc = acc + len[k];
      ++k;
      if (k == count - 1) {
        walked_off = true;
        break;
      }
    }
    if (walked_off) break;
    double t = (target - acc) / len[k];
    if (t < 0.0) t = 0.0;
    if (t > 1.0) t = 1.0;
    const Point& a = points[k];
    const Point& b = points[k + 1];
    out.push_back({t * (b.x - a.x) + a.x, t * (b.y - a.y) + a.y});
    ++j;
    target = target + step;
  }
  out.push_back(points.back());
  return out;
}

}  // namespace mirvel::resample
