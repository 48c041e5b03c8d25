/*
 * Tests the draw module. The draw:: geometry helpers are checked by value, while paint_canvas and
 * paint_record_ring paint into offscreen cairo ARGB32 images that are compared byte for byte or
 * read pixel by pixel. Picture owns a surface and its context, and flushes before each read so
 * pending drawing is included.
 */
#include "desktop/draw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace mirvel::app {
namespace {

// A painted picture, for comparing frames and reading pixels.
class Picture {
 public:
  // Members are destroyed in reverse order, so the context is destroyed before the surface it
  // draws on.
  Picture(int w, int h)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h), cairo_surface_destroy),
        cr_(cairo_create(surface_.get()), cairo_destroy) {}
  cairo_t* cr() { return cr_.get(); }
  std::vector<uint8_t> bytes() {
    cairo_surface_flush(surface_.get());
    const int h = cairo_image_surface_get_height(surface_.get());
    const int stride = cairo_image_surface_get_stride(surface_.get());
    const uint8_t* data = cairo_image_surface_get_data(surface_.get());
    // Copies height × stride bytes, row padding included, so two pictures of the same size compare
    // as whole buffers.
    return {data, data + static_cast<size_t>(h) * stride};
  }
  struct Pixel {
    int a, r, g, b;
  };
  Pixel at(int x, int y) {
    cairo_surface_flush(surface_.get());
    const int stride = cairo_image_surface_get_stride(surface_.get());
    uint32_t v;
    // Cairo ARGB32 keeps each pixel as one native-endian 32-bit word, so reading it as uint32_t
    // puts alpha in the top byte on any byte order; the colour parts are premultiplied by alpha.
    std::memcpy(&v, cairo_image_surface_get_data(surface_.get()) + y * stride + x * 4, 4);
    return {int(v >> 24), int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)};
  }

 private:
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface_;
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr_;
};

constexpr int kW = 480, kH = 360;

// A new picture each call, so frames never share state.
std::vector<uint8_t> canvas(const Scene& scene, Instant now) {
  Picture p(kW, kH);
  paint_canvas(p.cr(), scene, kW, kH, now);
  return p.bytes();
}

std::vector<Point> zigzag() {
  return {{-0.8, -0.5}, {-0.2, 0.6}, {0.3, -0.4}, {0.9, 0.5}};
}

// ---------------- geometry ----------------

TEST(Draw, ResampleSpacesPointsEquallyAlongThePath) {
  struct Case {
    const char* name;
    std::vector<Point> in;
    size_t n;
    std::vector<Point> want;
  };
  // Resampling places n points at equal distances along the path. Empty input stays empty, and a
  // single point comes back once, not n times. A path with no length gives n copies. Lengths 1 + 3
  // = 4 with n = 5 give a spacing of 1. The corner's total length is 4, so 3 points fall at 0, 2
  // and 4. A zero-length segment adds nothing.
  const Case cases[] = {
      {"nothing", {}, 5, {}},
      {"one point", {{1, 2}}, 5, {{1, 2}}},
      {"no length", {{1, 2}, {1, 2}, {1, 2}}, 3, {{1, 2}, {1, 2}, {1, 2}}},
      {"uneven segments", {{0, 0}, {1, 0}, {4, 0}}, 5, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}},
      {"a corner", {{0, 0}, {2, 0}, {2, 2}}, 3, {{0, 0}, {2, 0}, {2, 2}}},
      {"a repeated point", {{0, 0}, {0, 0}, {2, 0}}, 3, {{0, 0}, {1, 0}, {2, 0}}},
  };
  for (const auto& c : cases) {
    auto got = draw::resample(c.in, c.n);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].x, c.want[i].x, 1e-12) << c.name << " " << i;
      EXPECT_NEAR(got[i].y, c.want[i].y, 1e-12) << c.name << " " << i;
    }
  }
}

TEST(Draw, MorphRunsFromTheFirstStrokeToTheSecond) {
  const std::vector<Point> from{{0, 0}, {1, 0}}, to{{0, 2}, {1, 4}};
  // morph works on both strokes resampled to 64 points. A t of 7.0 equals t = 1, so the blend does
  // not run past the target.
  const auto rf = draw::resample(from, 64), rt = draw::resample(to, 64);
  const auto start = draw::morph(from, to, 0.0), end = draw::morph(from, to, 1.0),
             mid = draw::morph(from, to, 0.5), past = draw::morph(from, to, 7.0);
  ASSERT_EQ(mid.size(), 64u);
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(start[i], rf[i]);
    EXPECT_EQ(end[i], rt[i]);
    EXPECT_EQ(past[i], rt[i]);
    EXPECT_NEAR(mid[i].x, (rf[i].x + rt[i].x) / 2, 1e-12);
    EXPECT_NEAR(mid[i].y, (rf[i].y + rt[i].y) / 2, 1e-12);
  }
  // Without two points on both sides there is nothing to blend: the target as it is.
  EXPECT_EQ(draw::morph({{{0, 0}}}, to, 0.5), to);
  // If either side has fewer than two points, the target is returned as it stands, whatever t is.
  EXPECT_EQ(draw::morph(from, {{{3, 3}}}, 0.5), (std::vector<Point>{{3, 3}}));
}

TEST(Draw, ReachIsOneForTheSameStrokeAndNeverBelowAFifth) {
  const auto s = zigzag();
  // Identical strokes give 1, strokes far apart or containing NaN give the floor of 0.2, and a
  // one-point stroke gives 1.
  EXPECT_DOUBLE_EQ(draw::reach(s, s), 1.0);
  std::vector<Point> far;
  for (const auto& p : s)
    far.push_back({p.x + 50, p.y - 80});
  EXPECT_DOUBLE_EQ(draw::reach(s, far), 0.2);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_DOUBLE_EQ(draw::reach(s, {{{nan, 0}, {1, nan}}}), 0.2);
  EXPECT_DOUBLE_EQ(draw::reach(s, {{{0, 0}}}), 1.0);  // one point: nothing to compare
  std::vector<Point> near = s;
  near[0].x += 0.05;
  const double r = draw::reach(s, near);
  EXPECT_GT(r, 0.2);
  EXPECT_LT(r, 1.0);
}

TEST(Draw, FitAndUnfitAreInverseAndUnfitNeverDividesByLessThanOne) {
  const auto layout = canvas_layout(kW, kH);
  const auto s = zigzag();
  const auto back = draw::unfit(draw::fit(s, layout.cx, layout.cy, kW, layout.size), layout.cx,
                                layout.cy, kW, layout.size);
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_NEAR(back[i].x, s[i].x, 1e-12);
    EXPECT_NEAR(back[i].y, s[i].y, 1e-12);
  }
  // A 2 × 2 canvas: a scale of 0.72 would blow the ink up; it stays at 1.
  const auto tiny = draw::unfit({{{3, 5}}}, 1, 1, 2, 2);
  EXPECT_EQ(tiny[0], (Point{2, 4}));
  // A zero-sized canvas leaves the point unchanged.
  const auto zero = draw::unfit({{{3, 5}}}, 0, 0, 0, 0);
  EXPECT_EQ(zero[0], (Point{3, 5}));
}

// ---------------- the canvas ----------------

TEST(Canvas, TheSkyIsTheSameEveryTimeForTheSameMoment) {
  Scene scene;
  scene.time = 12.5;
  scene.level = 0.3;
  const Instant now{};
  // Painting is determined by the scene and `now`; changing only scene.time changes the picture.
  EXPECT_EQ(canvas(scene, now), canvas(scene, now));
  Scene later = scene;
  later.time = 13.5;
  EXPECT_NE(canvas(scene, now), canvas(later, now));
}

TEST(Canvas, ASinglePointDrawsNoLineButTheBreathingDotStillShows) {
  Scene empty;
  empty.at_place = true;
  Scene one = empty;
  one.place_stroke = {{0.1, 0.1}};
  const Instant now{};
  // One point draws nothing that the empty scene does not, as long as nothing is playing.
  EXPECT_EQ(canvas(one, now), canvas(empty, now));

  one.playing = true;
  Picture p(kW, kH);
  paint_canvas(p.cr(), one, kW, kH, now);
  // Once playing, a grey dot, with red equal to green, shows at the horizontal centre 96 pixels
  // above the bottom.
  const auto dot = p.at(kW / 2, kH - 96);
  EXPECT_GE(dot.r, 84);  // grey between 85 and 140, over any star
  EXPECT_EQ(dot.r, dot.g);
}

TEST(Canvas, AMorphThatHasRunItsCourseDrawsThePlainStroke) {
  Scene plain;
  plain.at_place = true;
  plain.place_stroke = zigzag();
  const Instant start = Instant{} + std::chrono::seconds(100);
  Scene morphing = plain;
  morphing.morph = Morph{{{-1, 0}, {1, 0}}, start, 0.9};
  // A 0.9 s morph looks like the plain stroke 1 s after it starts, but not at 300 ms.
  EXPECT_EQ(canvas(morphing, start + std::chrono::seconds(1)), canvas(plain, start));
  EXPECT_NE(canvas(morphing, start + std::chrono::milliseconds(300)), canvas(plain, start));
  // A zero duration is over at once rather than a division by zero.
  morphing.morph->duration = 0.0;
  EXPECT_EQ(canvas(morphing, start), canvas(plain, start));
}

TEST(Canvas, TheReplyGhostFadesWithinItsTime) {
  Scene base;
  const Instant start = Instant{} + std::chrono::seconds(5);
  Scene ghost = base;
  ghost.reply_ghost = ReplyGhost{zigzag(), start};
  EXPECT_NE(canvas(ghost, start + std::chrono::milliseconds(100)), canvas(base, start));
  // The reply ghost still shows at 100 ms and has vanished by 450 ms.
  EXPECT_EQ(canvas(ghost, start + std::chrono::milliseconds(450)), canvas(base, start));
}

// ---------------- the record ring ----------------

struct RingPixels {
  int right, left;
};

// The ring is read by its alpha at two points 34 pixels right and left of the centre of an 84 × 84
// picture.
RingPixels ring(const Scene& scene) {
  Picture p(84, 84);
  paint_record_ring(p.cr(), scene, 84, 84);
  // Points on the ring: right (x + 34, y) and left (x - 34, y).
  return {p.at(42 + 34, 42).a, p.at(42 - 34, 42).a};
}

TEST(RecordRing, ProgressCoversTheRightHalfAtThirtySecondsAndAllAtSixty) {
  Scene scene;
  scene.has_audio = true;
  scene.recording = true;
  scene.rec_secs = 30.7;  // past the blink, so only ring and arc are drawn
  auto half = ring(scene);
  EXPECT_GT(half.right, half.left);
  // 75.7 s is past sixty, so the arc covers the whole ring: the two sides end up nearly equal.
  scene.rec_secs = 75.7;
  auto full = ring(scene);
  EXPECT_NEAR(full.right, full.left, 8);  // anti-aliasing differs a little by side
  EXPECT_GT(full.left, half.left);
}

TEST(RecordRing, WithoutAnAudioEngineItIsADimCircleWhateverRecordingSays) {
  Scene off;
  Scene rec = off;
  rec.recording = true;
  rec.rec_secs = 10;
  Picture a(84, 84), b(84, 84);
  paint_record_ring(a.cr(), off, 84, 84);
  paint_record_ring(b.cr(), rec, 84, 84);
  // Without has_audio the recording flags change nothing; both pictures are identical.
  EXPECT_EQ(a.bytes(), b.bytes());
  const auto px = a.at(42 + 34, 42);
  EXPECT_GT(px.b, px.r);  // the dim colour is bluish grey
}

}  // namespace
}  // namespace mirvel::app
