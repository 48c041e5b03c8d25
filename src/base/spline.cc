/*
 * Fits a uniform cubic B-spline through a stroke and samples it. fit solves a tridiagonal system
 * for the interior control points, pins the end ones to the first and last points and mirrors them
 * into ghost points; smooth_path evaluates the curve segment by segment, reading control points
 * beyond either end as those ghosts.
 */
#include "base/spline.h"

#include <cmath>

#include "base/saturate.h"

namespace mirvel {

std::optional<Spline> Spline::fit(std::span<const Point> points) {
  const size_t n = points.size();
  if (n < 3) return std::nullopt;

  // Interior control points solve c[i-1] + 4 c[i] + c[i+1] = 6 P[i]: a tridiagonal system,
  // solved by the Thomas algorithm for x and y together (they never mix).
  const size_t m = n - 2;
  std::vector<Point> r(m);
  for (size_t j = 0; j < m; ++j)
    r[j] = {6.0 * points[j + 1].x, 6.0 * points[j + 1].y};
  // The end control points are known, so their terms move to the right-hand side; with three
  // points m = 1 and both hit r[0]: x of (0,0),(1,1),(2,0) gives 6 - 0 - 2 = 4, so c1.x = 1.
  r[0] = {r[0].x - points[0].x, r[0].y - points[0].y};
  r[m - 1] = {r[m - 1].x - points[n - 1].x, r[m - 1].y - points[n - 1].y};

  std::vector<double> cp(m);
  std::vector<Point> dp(m);
  cp[0] = 0.25;
  dp[0] = {r[0].x * 0.25, r[0].y * 0.25};
  for (size_t j = 1; j < m; ++j) {
    const double den = 4.0 - cp[j - 1];
    cp[j] = 1.0 / den;
    dp[j] = {(r[j].x - dp[j - 1].x) / den, (r[j].y - dp[j - 1].y) / den};
  }

  Spline s;
  s.control.resize(n);
  s.control[0] = points[0];
  s.control[n - 1] = points[n - 1];
  // Back-substitution: unknown j is control point j + 1, so cp and dp are read one index lower;
  // the last unknown needs no later term.
  s.control[n - 2] = dp[n - 3];
  for (size_t k = n - 3; k >= 1; --k) {
    s.control[k] = {dp[k - 1].x - cp[k - 1] * s.control[k + 1].x,
                    dp[k - 1].y - cp[k - 1] * s.control[k + 1].y};
  }
  const Point& c0 = s.control[0];
  const Point& c1 = s.control[1];
  const Point& cl = s.control[n - 1];
  const Point& cl1 = s.control[n - 2];
  // Mirroring makes the first segment at u = 0, (ghost + 4 c0 + c1) / 6, equal c0 and so the first
  // point; the end works alike.
  s.ghost_start = {(c0.x + c0.x) - c1.x, (c0.y + c0.y) - c1.y};
  s.ghost_end = {(cl.x + cl.x) - cl1.x, (cl.y + cl.y) - cl1.y};
  return s;
}

namespace spline {

std::vector<Point> smooth_path(std::span<const Point> points, size_t n) {
  if (points.size() < 3 || n == 0) return {points.begin(), points.end()};
  const Spline s = *Spline::fit(points);
  const size_t segments = points.size() - 1;
  const double last_t = static_cast<double>(segments);

  // Control point k, extended by the ghosts one step beyond either end.
  auto control = [&](ptrdiff_t k) -> const Point& {
    if (k < 0) return s.ghost_start;
    if (static_cast<size_t>(k) > segments) return s.ghost_end;
    return s.control[static_cast<size_t>(k)];
  };

  std::vector<Point> out;
  out.reserve(n * segments + 1);
  const double per = static_cast<double>(n);
  for (size_t seg = 0; seg < segments; ++seg) {
    for (size_t j = 0; j < n; ++j) {
      // Sample j sits at t = seg + j / n; at u = 0 the weights are 1, 4, 1, 0, so each segment's
      // first sample lands on fitted point i. Three points with n = 4 give 4 * 2 + 1 = 9 points.
      double t = static_cast<double>(j) / per + static_cast<double>(seg);
      if (!(t < last_t)) t = last_t;
      size_t i = saturating_cast<size_t>(std::floor(t));
      if (i > segments - 1) i = segments - 1;
      const double u = t - static_cast<double>(i);
      const double u2 = u * u;
      const double u3 = u * u2;
      const double b0 = ((1.0 - u) * (1.0 - u)) * (1.0 - u);
      const double b1 = (3.0 * u3 - 6.0 * u2) + 4.0;
      const double b2 = ((3.0 * u) + (3.0 * u2 - 3.0 * u3)) + 1.0;
      const double b3 = u3;
      const ptrdiff_t ii = static_cast<ptrdiff_t>(i);
      const Point& p0 = control(ii - 1);
      const Point& p1 = control(ii);
      const Point& p2 = control(ii + 1);
      const Point& p3 = control(ii + 2);
      out.push_back({(((b0 * p0.x + b1 * p1.x) + b2 * p2.x) + b3 * p3.x) / 6.0,
                     (((b0 * p0.y + b1 * p1.y) + b2 * p2.y) + b3 * p3.y) / 6.0});
    }
  }
  out.push_back(points.back());
  return out;
}

}  // namespace spline
}  // namespace mirvel
