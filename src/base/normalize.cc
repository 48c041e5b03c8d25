#include "base/normalize.h"

#include <cmath>

namespace mirvel::normalize {

// Every node must derive the same gesture key from the same stroke, so these formulas keep their
// operation order exactly: sums run in list order from -0.0, nothing is fused or reassociated.

Point centroid(std::span<const Point> points) {
  double sx = -0.0;
  for (const Point& p : points)
    sx += p.x;
  double sy = -0.0;
  for (const Point& p : points)
    sy += p.y;
  const double count = static_cast<double>(points.size());
  return {sx / count, sy / count};
}

double largest_radius(std::span<const Point> points, Point center) {
  double best = 0.0;
  for (const Point& p : points) {
    const double dx = p.x - center.x;
    const double dy = p.y - center.y;
    const double r = std::sqrt(dx * dx + dy * dy);
    if (r > best) best = r;
  }
  return best;
}

std::vector<Point> normalize(std::span<const Point> points) {
  if (points.empty()) return {};
  const Point c = centroid(points);
  std::vector<Point> out;
  out.reserve(points.size());
  for (const Point& p : points)
    out.push_back({p.x - c.x, p.y - c.y});
  const double r = largest_radius(out, Point{0.0, 0.0});
  if (r > 0.0) {
    // A true division: multiplying by 1/r rounds differently.
    for (Point& p : out)
      p = {p.x / r, p.y / r};
  }
  return out;
}

}  // namespace mirvel::normalize
