// Centring and scaling of a stroke, so that strokes drawn at different places and sizes compare.
#pragma once

#include <span>
#include <vector>

#include "base/point.h"

namespace mirvel::normalize {

// The mean of the points: each coordinate summed in list order from negative zero, then divided
// by the count. Must not be called with no points.
Point centroid(std::span<const Point> points);

// The largest distance of a point from `center`. Starts at 0 and only a strictly greater radius
// replaces it, so NaN radii never count and the result is never NaN.
double largest_radius(std::span<const Point> points, Point center);

// Moves the centroid to the origin and divides by the largest radius when that is above zero.
// All points equal (or a single point) come back as the origin. Same length as the input.
std::vector<Point> normalize(std::span<const Point> points);

}  // namespace mirvel::normalize
