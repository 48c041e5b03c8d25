// The smooth curve through a drawn stroke, for display.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/point.h"

namespace mirvel {

// Control polygon of a uniform cubic B-spline that passes through the fitted points, with its
// ends pinned to the first and last point.
struct Spline {
  std::vector<Point> control;  // one per fitted point
  Point ghost_start;           // 2 * control[0] - control[1]
  Point ghost_end;             // 2 * control[n-1] - control[n-2]

  // Absent below three points.
  static std::optional<Spline> fit(std::span<const Point> points);

  bool operator==(const Spline&) const = default;
};

namespace spline {

// `n` samples per segment followed by the last point: n * (count - 1) + 1 points. Fewer than
// three points, or n = 0, give a copy of the input.
std::vector<Point> smooth_path(std::span<const Point> points, size_t n);

}  // namespace spline
}  // namespace mirvel
