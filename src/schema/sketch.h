// The sketch of a place: its stroke reduced to pairs of signed bytes, a byte b standing for
// b / 127 in the normalised stroke space.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "schema/common.h"

namespace mirvel::schema::sketch {

using Point = std::pair<double, double>;

// One coordinate as a signed byte: clamped to [-1, 1], times 127, rounded half away from zero;
// a NaN gives 0. Never -128.
int8_t quantise(double v);

// A sequence of (x, y) byte pairs. Cannot fail.
Bytes encode(std::span<const Point> points);
// Bytes after the last pair are ignored.
wire::Decoded<std::vector<Point>> decode(std::span<const uint8_t> bytes);

}  // namespace mirvel::schema::sketch
