/*
 * Paints the canvas, the recording ring and small strokes with cairo, and provides the point
 * arithmetic behind them. Strokes are kept in unit coordinates. fit maps them to pixels around a
 * centre, scaling by kFitShare of the shorter side, and unfit maps them back. paint_canvas draws
 * its layers from the Scene in a fixed order: background, star sky, the place's stroke or the idle
 * invitation, live ink, then a fading reply ghost. It keeps no state between frames, so the
 * picture depends only on the scene, the size and the time given.
 */
#include "desktop/draw.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/spline.h"

namespace mirvel::app {

namespace {

constexpr double kTau = 2.0 * std::numbers::pi;
// The share of the shorter side that a unit stroke spans.
constexpr double kFitShare = 0.5 * 0.72;

void set_colour(cairo_t* cr, Rgb c, double alpha) {
  // Rgb channels run from 0 to 255 and cairo takes 0 to 1, so 255 becomes 1.0.
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, alpha);
}

void disc(cairo_t* cr, double x, double y, double radius, Rgb c, double alpha) {
  // new_sub_path stops the arc from being joined by a line to the current point of an earlier
  // path.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x, y, radius, 0.0, kTau);
  set_colour(cr, c, alpha);
  cairo_fill(cr);
}

void circle(cairo_t* cr, double x, double y, double radius, Rgb c, double alpha, double width) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x, y, radius, 0.0, kTau);
  set_colour(cr, c, alpha);
  cairo_set_line_width(cr, width);
  cairo_stroke(cr);
}

double seconds_since(Instant now, Instant start) {
  return std::chrono::duration<double>(now - start).count();
}

// The dot that breathes once every 3.6 s while a voice plays or the canvas waits.
void breathing_dot(cairo_t* cr, double time, double x, double y) {
  // k swings from 0 to 1 and back once every 3.6 s. At k=0 the dot has radius 3 and grey 85/255;
  // at k=1 it has radius 6.5 and grey 140/255.
  const double k = 0.5 + 0.5 * std::sin(kTau * time / 3.6);
  const double grey = (85.0 + 55.0 * k) / 255.0;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x, y, 3.0 + 3.5 * k, 0.0, kTau);
  cairo_set_source_rgba(cr, grey, grey, grey, 1.0);
  cairo_fill(cr);
}

void ink(cairo_t* cr, const Scene& scene) {
  // Search and reply ink is bright and 4 px wide, and phrase ink is dim and 3 px wide; any other
  // mode draws nothing.
  if (scene.ink_mode == kInkSearch || scene.ink_mode == kInkReply)
    draw::stroke(cr, scene.live_points, kInk, 1.0, 4.0);
  else if (scene.ink_mode == kInkPhrase)
    draw::stroke(cr, scene.live_points, kDim, 1.0, 3.0);
}

}  // namespace

CanvasLayout canvas_layout(double w, double h) {
  // For 960x640 this gives a centre of (480, (640-40)/2+18 = 318) and a size of 640-150 = 490; the
  // size never drops below 80.
  return {w * 0.5, (h - 40.0) * 0.5 + 18.0, std::max(h - 150.0, 80.0)};
}

void paint_canvas(cairo_t* cr, const Scene& scene, double w, double h) {
  paint_canvas(cr, scene, w, h, MonoClock::now());
}

void paint_canvas(cairo_t* cr, const Scene& scene, double w, double h, Instant now) {
  const auto [cx, cy, size] = canvas_layout(w, h);
  set_colour(cr, kBackground, 1.0);
  // The background covers the whole surface first, so nothing from the previous frame shows
  // through.
  cairo_paint(cr);
  draw::sky(cr, w, h, scene.time, scene.level);

  if (scene.at_place) {
    std::vector<Point> shape;
    // Without a morph the fraction is 1, which selects the plain stroke below.
    const double morphed =
        scene.morph ? seconds_since(now, scene.morph->start) / scene.morph->duration : 1.0;
    // A zero duration gives infinity or NaN, neither below 1: the plain stroke.
    if (scene.morph && morphed < 1.0)
      shape = draw::morph(scene.morph->from, scene.place_stroke, morphed);
    else
      shape = scene.place_stroke;
    const auto mapped = draw::fit(shape, cx, cy, w, size);
    // b saturates at 1 from a level of about 0.56. The three passes go from a wide faint halo to a
    // narrow opaque core, and all of them widen and brighten with b.
    const double b = std::clamp(1.8 * scene.level, 0.0, 1.0);
    draw::stroke(cr, mapped, kInk, 0.06 + 0.26 * b, 14.0 + 30.0 * b);
    draw::stroke(cr, mapped, kInk, 0.12 + 0.34 * b, 7.0 + 14.0 * b);
    draw::stroke(cr, mapped, kInk, 1.0, 3.2 + 1.6 * b);
    // The breathing dot appears only while playing with no ink in progress, 96 px above the bottom
    // edge.
    if (scene.playing && scene.ink_mode == kInkNone) breathing_dot(cr, scene.time, cx, h - 96.0);
    ink(cr, scene);
  } else if (scene.ink_mode == kInkNone) {
    if (scene.invite_ghost) {
      // Drift periods of 17 s and 23 s keep the ghost's path from repeating soon. The ghost is
      // drawn at 0.62 of the usual scale, and a red dot marks its first point.
      const double dx = 10.0 * std::sin(kTau * scene.time / 17.0);
      const double dy = 8.0 * std::cos(kTau * scene.time / 23.0);
      const auto mapped = draw::fit(*scene.invite_ghost, cx + dx, cy + dy, 0.62 * w, 0.62 * size);
      draw::stroke(cr, mapped, kInk, 0.22, 3.0);
      if (!mapped.empty()) disc(cr, mapped.front().x, mapped.front().y, 3.0, kRec, 0.85);
    }
    // With nothing placed and no ink, the breathing dot sits at the canvas centre.
    breathing_dot(cr, scene.time, cx, cy);
  } else {
    ink(cr, scene);
  }

  if (scene.reply_ghost) {
    // The reply ghost loses opacity and width linearly over 0.45 s from its start. After that it
    // is not drawn, even while it stays in the scene.
    const double u = seconds_since(now, scene.reply_ghost->start) / 0.45;
    if (u < 1.0) {
      const auto mapped = draw::fit(scene.reply_ghost->stroke, cx, cy, w, size);
      draw::stroke(cr, mapped, kInk, 1.0 - u, 4.0 * (1.0 - u));
    }
  }
}

namespace {

// The recorded length as an arc from the top, clockwise: a full circle at 60 s.
void length_arc(cairo_t* cr, double x, double y, double rec_secs, double alpha) {
  // !(r > 0) also rejects zero and NaN, and beyond 60 s the arc stays a full circle. For example,
  // 15 s gives a quarter arc from the top round to the right.
  const double r = rec_secs / 60.0;
  if (!(r > 0.0)) return;
  cairo_new_sub_path(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_arc(cr, x, y, 34.0, -std::numbers::pi / 2.0,
            kTau * std::min(r, 1.0) - std::numbers::pi / 2.0);
  set_colour(cr, kInk, alpha);
  cairo_set_line_width(cr, 2.0);
  cairo_stroke(cr);
}

}  // namespace

void paint_record_ring(cairo_t* cr, const Scene& scene, double w, double h) {
  const double x = w / 2.0, y = h / 2.0;
  if (scene.has_audio && scene.saving && !scene.recording) {
    // Still and half lit: the recording is done and on its way to the store.
    circle(cr, x, y, 34.0, kInk, 0.4, 2.0);
    length_arc(cr, x, y, scene.rec_secs, 0.5);
    return;
  }
  // The idle ring is dim without audio and ink with audio, at 0.4 opacity either way.
  if (!(scene.has_audio && scene.recording)) {
    circle(cr, x, y, 34.0, scene.has_audio ? kInk : kDim, 0.4, 2.0);
    return;
  }
  // While recording, a soft outer ring and the main ring both thicken and brighten with the level.
  const double l = std::clamp(scene.level, 0.0, 1.0);
  circle(cr, x, y, 36.0, kInk, 0.08 + 0.18 * l, 6.0 + 8.0 * l);
  circle(cr, x, y, 34.0, kInk, 0.55 + 0.45 * l, 2.0 + 5.0 * l);
  length_arc(cr, x, y, scene.rec_secs, 0.9);
  // The dot at the top blinks: it is shown during the first half of each recorded second.
  if (scene.rec_secs - std::floor(scene.rec_secs) < 0.5) disc(cr, x, y - 34.0, 3.2, kInk, 1.0);
}

namespace draw {

void sky(cairo_t* cr, double w, double h, double time, double level) {
  // The fixed seed replays the same sequence on every call, so each star keeps its place and size;
  // only the twinkle changes with time and level.
  uint64_t s = 1'592'597'029;
  auto draw_u = [&s] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits of the state, scaled by 2^-53, give a double in [0, 1).
    return static_cast<double>(s >> 11) * 0x1.0p-53;
  };
  for (int star = 0; star < 90; ++star) {
    // Each star takes six draws in a fixed order; taking a different number would move every later
    // star.
    const double u1 = draw_u(), u2 = draw_u(), u3 = draw_u(), u4 = draw_u(), u5 = draw_u(),
                 u6 = draw_u();
    const double x = u1 * w, y = u2 * h;
    const double brightness = 0.12 + 0.34 * u3;
    const double radius = (0.5 + 1.1 * u4) * (1.0 + 0.35 * level);
    const double twinkle = 0.55 + 0.45 * std::sin(kTau * u6 + (u5 + 0.25) * time);
    const double alpha = std::min(twinkle * brightness * (0.85 + 0.55 * level), 1.0);
    // A faint halo 2.4 times the radius is drawn under each star.
    disc(cr, x, y, 2.4 * radius, kInk, 0.1 * alpha);
    disc(cr, x, y, radius, kInk, alpha);
  }
}

void stroke(cairo_t* cr, std::span<const Point> points, Rgb colour, double alpha, double width) {
  // Fewer than two points make no line, so nothing is drawn.
  if (points.size() < 2) return;
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  set_colour(cr, colour, alpha);
  cairo_set_line_width(cr, width);
  // new_path drops any leftover path, so the stroke contains only these points.
  cairo_new_path(cr);
  cairo_move_to(cr, points[0].x, points[0].y);
  for (size_t i = 1; i < points.size(); ++i)
    cairo_line_to(cr, points[i].x, points[i].y);
  cairo_stroke(cr);
}

void mini(cairo_t* cr, std::span<const Point> points, double w, double h, Rgb colour, double alpha,
          double width) {
  // A single point, or none, is shown as a small disc in the middle instead.
  if (points.size() < 2) {
    disc(cr, w / 2.0, h / 2.0, 2.4, colour, alpha);
    return;
  }
  // The box is enlarged by 1.08, so a unit stroke comes out slightly larger than fit would draw
  // it.
  const double s = std::min(1.08 * w, 1.08 * h) * kFitShare;
  std::vector<Point> mapped;
  mapped.reserve(points.size());
  for (const auto& p : points)
    mapped.push_back({w / 2.0 + p.x * s, h / 2.0 + p.y * s});
  stroke(cr, mapped, colour, alpha, width);
}

void swirl(cairo_t* cr, Rgb colour, double cx, double cy, double radius, double alpha,
           double width) {
  constexpr double kStart = 2.792526803190927;  // 160 degrees
  std::vector<Point> points;
  points.reserve(97);
  for (int i = 0; i <= 96; ++i) {
    // This gives 97 points over 1.9 turns, with the radius starting at 0.05 and growing by a
    // factor of e^0.3 per radian.
    const double theta = kStart + (i / 96.0) * 1.9 * kTau;
    const double rho = 0.05 * std::exp(0.3 * (theta - kStart));
    points.push_back({rho * std::cos(theta), rho * std::sin(theta)});
  }
  auto [minx, maxx] = std::minmax_element(points.begin(), points.end(),
                                          [](const Point& a, const Point& b) { return a.x < b.x; });
  auto [miny, maxy] = std::minmax_element(points.begin(), points.end(),
                                          [](const Point& a, const Point& b) { return a.y < b.y; });
  const double bx = (minx->x + maxx->x) / 2.0, by = (miny->y + maxy->y) / 2.0;
  // The spiral is centred on its bounding box and scaled so that its larger side is 2*radius
  // around (cx, cy).
  const double e = 2.0 * radius / std::max(maxx->x - minx->x, maxy->y - miny->y);
  for (auto& p : points)
    p = {(p.x - bx) * e + cx, (p.y - by) * e + cy};
  stroke(cr, points, colour, alpha, width);
}

std::vector<Point> resample(std::span<const Point> points, size_t n) {
  if (points.empty()) return {};
  if (points.size() == 1) return {points[0]};
  // d[i] is the arc length from the first point to point i.
  std::vector<double> d(points.size(), 0.0);
  for (size_t i = 1; i < points.size(); ++i)
    d[i] = d[i - 1] + std::hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y);
  const double total = d.back();
  // When all points coincide, or the length is NaN, the result is n copies of the first point.
  if (!(total > 0.0)) return std::vector<Point>(n, points[0]);
  std::vector<Point> out;
  out.reserve(n);
  const size_t last = points.size() - 1;
  size_t k = 1;
  for (size_t j = 0; j < n; ++j) {
    // Targets are spaced evenly from 0 to the full length, both ends included, and n=1 gives only
    // the start. For example, a length of 10 with n=3 gives targets 0, 5 and 10.
    const double g = n > 1 ? static_cast<double>(j) * total / static_cast<double>(n - 1) : 0.0;
    // Targets only rise, so k only moves forward. It stops at the last segment, where the final
    // target lands exactly on the end.
    while (k < last && g > d[k])
      ++k;
    // A zero-length segment gives f=0 instead of a division by zero.
    const double f = d[k] > d[k - 1] ? (g - d[k - 1]) / (d[k] - d[k - 1]) : 0.0;
    out.push_back({points[k - 1].x + f * (points[k].x - points[k - 1].x),
                   points[k - 1].y + f * (points[k].y - points[k - 1].y)});
  }
  return out;
}

std::vector<Point> morph(std::span<const Point> from, std::span<const Point> to, double t) {
  // With fewer than two points on either side there is nothing to blend, so the target is returned
  // as it is.
  if (from.size() < 2 || to.size() < 2) return {to.begin(), to.end()};
  const auto a = resample(from, 64), b = resample(to, 64);
  double k = std::clamp(t, 0.0, 1.0);
  // Smoothstep easing makes the blend start and end slowly: t=0.5 stays 0.5, while t=0.25 gives
  // 0.15625.
  k = k * k * (3.0 - 2.0 * k);
  std::vector<Point> out;
  const size_t n = std::min(a.size(), b.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i)
    out.push_back({a[i].x + (b[i].x - a[i].x) * k, a[i].y + (b[i].y - a[i].y) * k});
  return out;
}

double reach(std::span<const Point> a, std::span<const Point> b) {
  // Resampling both strokes to 48 points by arc length pairs points at equal shares of each
  // stroke's length.
  const auto ra = resample(a, 48), rb = resample(b, 48);
  const size_t n = std::min(ra.size(), rb.size());
  // Fewer than two points on either side gives 1.
  if (n < 2) return 1.0;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i)
    sum += std::hypot(ra[i].x - rb[i].x, ra[i].y - rb[i].y);
  const double m = sum / static_cast<double>(n);
  // NaN coordinates would make the comparison false: they count as unlike as can be.
  const double r = 1.0 - 62.0 * m / 150.0;
  // The result falls linearly from 1 at mean distance 0 to a floor of 0.2. A mean of 1 gives about
  // 0.587, and any mean from about 1.94 up gives 0.2.
  return r > 0.2 ? r : 0.2;
}

std::vector<Point> fit(std::span<const Point> points, double x0, double y0, double w, double h) {
  // On a 960x490 area the scale is 0.36*490 = 176.4 pixels per unit.
  const double s = std::min(w, h) * kFitShare;
  std::vector<Point> out;
  out.reserve(points.size());
  for (const auto& p : points)
    out.push_back({x0 + p.x * s, y0 + p.y * s});
  return out;
}

std::vector<Point> unfit(std::span<const Point> points, double x0, double y0, double w, double h) {
  // This is the inverse of fit, with the scale kept at least 1 so that a tiny or degenerate area
  // cannot divide by zero or flip signs.
  const double s = std::max(std::min(w, h) * kFitShare, 1.0);
  std::vector<Point> out;
  out.reserve(points.size());
  for (const auto& p : points)
    out.push_back({(p.x - x0) / s, (p.y - y0) / s});
  return out;
}

std::vector<Point> smooth(std::span<const Point> points) {
  return spline::smooth_path(points, 6);
}

}  // namespace draw
}  // namespace mirvel::app
