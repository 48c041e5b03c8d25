// Double to integer conversion that is defined for every input. Gesture keys are computed from
// whatever a peer or a pointer device hands us, NaN and infinities included, and a plain cast of
// those is undefined behaviour; here NaN becomes 0 and everything else is clamped to the range.
#pragma once

#include <cmath>
#include <limits>
#include <type_traits>

namespace mirvel {

template <typename Int>
constexpr Int saturating_cast(double v) {
  static_assert(std::is_integral_v<Int>);
  if (std::isnan(v)) return 0;
  // The bounds are compared as doubles; the upper one may round up to a power of two, which is
  // why reaching it (not only exceeding it) saturates.
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
  if (v <= lo) return std::numeric_limits<Int>::min();
  if (v >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

}  // namespace mirvel
