/*
 * Turns a stroke, given as an ordered run of points, into its turning angles and a four-number
 * shape summary. turning_angles measures the signed angle between each pair of consecutive
 * segments; shape_summary reuses it for the mean and spread of the absolute turns. It adds the
 * path length, the largest radius from the centroid (both from normalize) and the gap between the
 * ends. Both functions only read the span and keep no state.
 */
#include "base/features.h"

#include <cmath>

#include "base/normalize.h"

namespace mirvel::features {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kFloor = 1e-9;

// These two keep NaN handling fixed: a NaN quotient loses against the floor and the cap.
double at_least(double v, double floor) {
  return v > floor ? v : floor;
}
double at_most(double v, double cap) {
  return v < cap ? v : cap;
}

}  // namespace

std::vector<double> turning_angles(std::span<const Point> points) {
  std::vector<double> out;
  // With fewer than three points there is no interior vertex, so the empty vector is returned
  // before the reserve, whose size would wrap below zero.
  if (points.size() < 3) return out;
  out.reserve(points.size() - 2);
  for (size_t i = 1; i + 1 < points.size(); ++i) {
    const double ax = points[i].x - points[i - 1].x;
    const double ay = points[i].y - points[i - 1].y;
    const double bx = points[i + 1].x - points[i].x;
    const double by = points[i + 1].y - points[i].y;
    // atan2 of cross and dot gives the signed angle from segment a to segment b; for a=(1,0),
    // b=(0,1) the cross is 1 and the dot 0, so the turn is +pi/2 (left positive). A repeated point
    // makes a zero vector and atan2(0,0) gives 0.
    out.push_back(std::atan2(ax * by - ay * bx, ax * bx + ay * by));
  }
  return out;
}

std::array<double, 4> shape_summary(std::span<const Point> points) {
  if (points.size() < 2) return {0.0, 0.0, 0.0, 0.0};

  const Point c = normalize::centroid(points);
  const double rmax = normalize::largest_radius(points, c);

  double length = -0.0;
  for (size_t i = 1; i < points.size(); ++i) {
    const double dx = points[i].x - points[i - 1].x;
    const double dy = points[i].y - points[i - 1].y;
    length += std::sqrt(dx * dx + dy * dy);
  }

  double mean = 0.0;
  double spread = 0.0;
  const std::vector<double> turns = turning_angles(points);
  if (!turns.empty()) {
    const double m = static_cast<double>(turns.size());
    double sum = -0.0;
    for (double t : turns)
      sum += std::fabs(t);
    // Divides by m, not m-1: spread is the population deviation, so a single turn gives spread 0.
    mean = sum / m;
    double squares = -0.0;
    for (double t : turns) {
      const double d = std::fabs(t) - mean;
      squares += d * d;
    }
    spread = std::sqrt(squares / m);
  }

  const Point& first = points.front();
  const Point& last = points.back();
  const double gx = first.x - last.x;
  const double gy = first.y - last.y;
  const double gap = std::sqrt(gx * gx + gy * gy);

  // Length is floored at 1e-9 so a stroke of identical points divides 0 by 1e-9 and closes fully
  // (1). Capping at 1 keeps closure in [0,1]: a straight run with gap equal to length gives 0, a
  // closed square with gap 0 gives 1.
  const double closure = 1.0 - at_most(gap / at_least(length, kFloor), 1.0);
  // Length over twice the radius is capped at pi and scaled to [0,1]. For example, a length of 2pi
  // with rmax 1 gives pi, hence 1; anything longer also gives 1.
  const double winding = at_most(length / (2.0 * at_least(rmax, kFloor)), kPi) / kPi;
  return {spread, closure, mean, winding};
}

}  // namespace mirvel::features
