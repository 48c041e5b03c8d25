// Four numbers that summarise the shape of a stroke; they fill the shape bytes of a gesture key.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "base/point.h"

namespace mirvel::features {

// Indices into the shape summary.
inline constexpr size_t kSpread = 0;    // population standard deviation of |turn|
inline constexpr size_t kClosure = 1;   // 1 when the stroke ends where it began, 0 when straight
inline constexpr size_t kMeanTurn = 2;  // mean |turn| in radians
inline constexpr size_t kWinding = 3;   // path length against the radius, 0 to 1

// Signed turn at each interior vertex, in [-pi, pi]; fewer than three points give none.
std::vector<double> turning_angles(std::span<const Point> points);

// Fewer than two points give all zeros.
std::array<double, 4> shape_summary(std::span<const Point> points);

}  // namespace mirvel::features
