/*
 * Tests the stroke geometry helpers with table cases. normalize centres a path on its centroid and
 * divides by the largest radius, and resample spaces points evenly along the arc length.
 * turning_angles and shape_summary describe the shape, and the spline fit and smooth_path pass
 * through the input points. Non-finite inputs must stay bounded rather than trap or loop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/features.h"
#include "base/normalize.h"
#include "base/point.h"
#include "base/resample.h"
#include "base/spline.h"

namespace mirvel {
namespace {

using Path = std::vector<Point>;

constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Compares each coordinate to within a few ulps, so expected values must be computed the same way
// the code computes them; a size mismatch stops the check before indexing.
void ExpectNear(const Path& got, const Path& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_DOUBLE_EQ(got[i].x, want[i].x) << "point " << i;
    EXPECT_DOUBLE_EQ(got[i].y, want[i].y) << "point " << i;
  }
}

TEST(Normalize, CentresAndScalesByLargestRadius) {
  const double r = std::sqrt(73.0) / 3.0;  // (0,0) is farthest from the centroid (8/3, 1)
  // In the three-point case each offset from (8/3, 1) is divided by r. The squared distances are
  // 73/9, 25/9 and 52/9, so r comes from the first point.
  struct Case {
    Path in, want;
  } cases[] = {
      {{}, {}},
      {{{5, -7}}, {{0, 0}}},
      {{{2, 3}, {2, 3}, {2, 3}}, {{0, 0}, {0, 0}, {0, 0}}},
      {{{0, 0}, {2, 0}}, {{-1, 0}, {1, 0}}},
      {{{0, 0}, {4, 0}, {4, 3}},
       {{(-8.0 / 3) / r, -1 / r}, {(4.0 / 3) / r, -1 / r}, {(4.0 / 3) / r, 2 / r}}},
  };
  for (const auto& c : cases)
    ExpectNear(normalize::normalize(c.in), c.want);
}

TEST(Normalize, NanPointDoesNotBecomeTheRadius) {
  // The NaN point poisons the centroid, so everything is NaN, but nothing traps or loops.
  const Path out = normalize::normalize(Path{{0, 0}, {kNaN, 1}, {2, 2}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(std::isnan(out[0].x));
  // A NaN distance must not become the maximum: only (3,4) counts, giving 5.
  EXPECT_EQ(normalize::largest_radius(Path{{kNaN, 0}, {3, 4}}, {0, 0}), 5.0);
}

TEST(Resample, SpacesPointsEquallyAlongTheStroke) {
  const Path line = {{0, 0}, {3, 0}};
  const Path wander = {{0, 0}, {5, 9}, {-3, 2}, {7, 1}};
  struct Case {
    const char* name;
    Path in;
    size_t n;
    Path want;
  } cases[] = {
      {"line to 4", line, 4, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
      {"line to 1", line, 1, {{0, 0}}},
      {"line to 0", line, 0, {}},
      {"single point", {{4, 4}}, 3, {{4, 4}}},
      {"empty input", {}, 3, {}},
      {"coincident", {{2, 1}, {2, 1}, {2, 1}}, 4, {{2, 1}, {2, 1}, {2, 1}, {2, 1}}},
      {"wandering to 2", wander, 2, {{0, 0}, {7, 1}}},
      // Targets land on 1 (end of the first segment) and 2 (inside the last); the zero-length
      // segments between add nothing and never receive a point.
      {"zero-length segments",
       {{0, 0}, {1, 0}, {1, 0}, {1, 0}, {3, 0}},
       4,
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
      {"corner", {{0, 0}, {2, 0}, {2, 2}}, 5, {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}}},
  };
  // Points are spaced total length over n - 1 apart. The corner path has length 4 and five points,
  // so they fall one unit apart, with one landing on the corner itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectNear(resample::resample(c.in, c.n), c.want);
  }
}

TEST(Resample, EndsExactlyAtTheStrokesEnds) {
  const Path in = {{0.1, 0.7}, {3.3, -2.9}, {1e-3, 8.25}, {-4.4, 0.3}};
  // Equality is exact, so accumulated rounding over the segment lengths must not leave the last
  // point a little short of the input's end.
  const Path out = resample::resample(in, 64);
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(out.front(), in.front());
  EXPECT_EQ(out.back(), in.back());
}

TEST(Resample, NonFiniteStrokesStayBounded) {
  for (const Path& in : {Path{{0, 0}, {kNaN, 0}, {1, 1}}, Path{{0, 0}, {kInf, 0}, {1, 1}},
                         Path{{-kInf, kInf}, {kInf, -kInf}}}) {
    // With NaN or infinite lengths the output may hold fewer than n points but never more, and it
    // still ends on the input's last point.
    const Path out = resample::resample(in, 25);
    EXPECT_LE(out.size(), 25u);
    EXPECT_EQ(out.back(), in.back());
  }
}

TEST(Features, TurningAnglesAreSignedPerInteriorVertex) {
  EXPECT_TRUE(features::turning_angles(Path{{0, 0}, {1, 0}}).empty());
  // The left turn at (1,0) is +pi/2, the right turn at (1,1) is -pi/2 and the straight vertex at
  // (2,1) is exactly 0. End points get no angle, so two points give an empty result.
  const std::vector<double> turns =
      features::turning_angles(Path{{0, 0}, {1, 0}, {1, 1}, {2, 1}, {3, 1}});
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_DOUBLE_EQ(turns[0], kPi / 2);
  EXPECT_DOUBLE_EQ(turns[1], -kPi / 2);
  EXPECT_EQ(turns[2], 0.0);
}

// Index 1 is 1 when the stroke ends where it starts. Index 3 is the length over twice the largest
// centroid radius, divided by pi, so the unit segment gives 1 / (2 * 0.5) / pi.
TEST(Features, ShapeSummary) {
  struct Case {
    const char* name;
    Path in;
    std::array<double, 4> want;
  } cases[] = {
      {"empty", {}, {0, 0, 0, 0}},
      {"single", {{3, 3}}, {0, 0, 0, 0}},
      {"segment", {{0, 0}, {1, 0}}, {0, 0, 0, 1 / kPi}},
      {"coincident", {{1, 1}, {1, 1}, {1, 1}}, {0, 1, 0, 0}},
      // Three quarter turns and back to the start: closed, every turn pi/2, no spread; length 4
      // against twice the radius of (1,1) from the centroid (0.4, 0.4), as (0,0) counts twice.
      {"closed square",
       {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}},
       {0, 1, kPi / 2, (4 / (2 * std::sqrt(0.72))) / kPi}},
      // A NaN coordinate makes the length NaN: closure falls to 0 and winding caps at 1.
      {"nan length", {{0, 0}, {kNaN, 0}, {1, 0}}, {kNaN, 0, kNaN, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<double, 4> got = features::shape_summary(c.in);
    for (size_t i = 0; i < 4; ++i) {
      // NaN never equals itself, so expected NaN entries are checked with isnan.
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << i;
      } else {
        EXPECT_DOUBLE_EQ(got[i], c.want[i]) << i;
      }
    }
  }
}

TEST(Spline, FitPassesThroughThePoints) {
  // Two points are too few to fit.
  EXPECT_FALSE(Spline::fit(Path{{0, 0}, {1, 1}}));
  const Path in = {{0, 0}, {2, 1}, {3, -1}, {5, 4}, {6, 0}};
  const auto s = Spline::fit(in);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->control.size(), in.size());
  EXPECT_EQ(s->control.front(), in.front());
  EXPECT_EQ(s->control.back(), in.back());
  // Each interior input point must equal the cubic B-spline blend (a + 4b + c) / 6 of its
  // neighbouring control points, to within 1e-12.
  for (size_t i = 1; i + 1 < in.size(); ++i) {
    const Point& a = s->control[i - 1];
    const Point& b = s->control[i];
    const Point& c = s->control[i + 1];
    EXPECT_NEAR((a.x + 4 * b.x + c.x) / 6, in[i].x, 1e-12);
    EXPECT_NEAR((a.y + 4 * b.y + c.y) / 6, in[i].y, 1e-12);
  }
  // The ghost points mirror the second and second-to-last control points through the end points.
  // Blending (ghost + 4 * first + second) / 6 then gives back the first input point exactly.
  EXPECT_EQ(s->ghost_start, (Point{2 * in[0].x - s->control[1].x, 2 * in[0].y - s->control[1].y}));
  EXPECT_EQ(s->ghost_end, (Point{2 * in[4].x - s->control[3].x, 2 * in[4].y - s->control[3].y}));

  // The smooth path samples each input point at the start of its segment.
  const Path smooth = spline::smooth_path(in, 8);
  // Eight samples for each of four segments, plus the final point, gives 33.
  ASSERT_EQ(smooth.size(), 8 * 4 + 1u);
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_NEAR(smooth[8 * i].x, in[i].x, 1e-12) << i;
    EXPECT_NEAR(smooth[8 * i].y, in[i].y, 1e-12) << i;
  }
  EXPECT_EQ(smooth.back(), in.back());
}

TEST(Spline, SmoothPathEdgeCases) {
  const Path two = {{0, 0}, {1, 1}};
  EXPECT_EQ(spline::smooth_path(two, 8), two);
  EXPECT_EQ(spline::smooth_path(Path{}, 8), Path{});
  const Path three = {{0, 0}, {1, 2}, {2, 4}};
  EXPECT_EQ(spline::smooth_path(three, 0), three);

  // Collinear, evenly spaced points give a straight curve, so two samples per segment land on the
  // input points and the midpoints.
  const Path out = spline::smooth_path(three, 2);
  ExpectNear(out, {{0, 0}, {0.5, 1}, {1, 2}, {1.5, 3}, {2, 4}});
  EXPECT_EQ(out.back(), three.back());
}

}  // namespace
}  // namespace mirvel
