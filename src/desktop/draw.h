// Everything drawn with cairo rather than built from widgets: the canvas, the ring behind the
// record button, and the small stroke pictures of cards, chooser entries and side windows.
#pragma once

#include <cairo.h>

#include <span>
#include <vector>

#include "desktop/scene.h"
#include "base/clock.h"
#include "base/point.h"

namespace mirvel::app {

struct Rgb {
  uint8_t r, g, b;
};

inline constexpr Rgb kInk{237, 237, 237};
inline constexpr Rgb kDim{120, 120, 130};
inline constexpr Rgb kRec{217, 90, 80};
inline constexpr Rgb kBackground{30, 30, 35};

// Where the canvas puts a place's stroke, for an area of `w` × `h` pixels.
struct CanvasLayout {
  double cx, cy, size;
};
CanvasLayout canvas_layout(double w, double h);

// Paint from the scene and the clock; `now` is the instant the morph and the reply ghost are
// measured against.
void paint_canvas(cairo_t* cr, const Scene& scene, double w, double h, Instant now);
void paint_canvas(cairo_t* cr, const Scene& scene, double w, double h);
void paint_record_ring(cairo_t* cr, const Scene& scene, double w, double h);

namespace draw {

// The starry sky: 90 stars from a fixed seed, the same every frame and on every machine.
void sky(cairo_t* cr, double w, double h, double time, double level);
// A polyline with round caps and joins; nothing for fewer than two points.
void stroke(cairo_t* cr, std::span<const Point> points, Rgb colour, double alpha, double width);
// A unit stroke pictured in a `w` × `h` box; a dot when there is no line to draw.
void mini(cairo_t* cr, std::span<const Point> points, double w, double h, Rgb colour, double alpha,
          double width);
// The idle ornament: a logarithmic spiral of the given radius around (`cx`, `cy`).
void swirl(cairo_t* cr, Rgb colour, double cx, double cy, double radius, double alpha,
           double width);

// Both strokes resampled to 64 points, blended by a smoothstep of `t`.
std::vector<Point> morph(std::span<const Point> from, std::span<const Point> to, double t);
// How alike two strokes look, from 0.2 (not at all) to 1 (the same).
double reach(std::span<const Point> a, std::span<const Point> b);
// Unit coordinates to pixels, centred on (`x0`, `y0`) in a `w` × `h` box, and back.
std::vector<Point> fit(std::span<const Point> points, double x0, double y0, double w, double h);
std::vector<Point> unfit(std::span<const Point> points, double x0, double y0, double w, double h);
// The smooth curve through the points, six samples per segment.
std::vector<Point> smooth(std::span<const Point> points);
// `n` points at equal arc length along the polyline.
std::vector<Point> resample(std::span<const Point> points, size_t n);

}  // namespace draw
}  // namespace mirvel::app
