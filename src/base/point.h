// A point of a drawn stroke, in the stroke's own coordinate units.
#pragma once

namespace mirvel {

struct Point {
  double x = 0.0;
  double y = 0.0;

  bool operator==(const Point&) const = default;
};

}  // namespace mirvel
