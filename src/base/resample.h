// Re-spacing of a stroke to a fixed number of points at equal arc length.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/point.h"

namespace mirvel::resample {

// Returns `n` points spaced equally along the stroke, starting and ending exactly at its ends.
// n = 0 gives nothing; n = 1 or a single input point gives that first point only; an empty
// input gives an empty list for every n (no caller passes one, and there is no first point to
// repeat). When rounding carries the running target past the end of the stroke before n - 1
// points are placed, the missing interior points are dropped and the result is shorter.
std::vector<Point> resample(std::span<const Point> points, size_t n);

}  // namespace mirvel::resample
