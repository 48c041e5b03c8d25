/*
 * Tests the side window's scene, its painting and the QR card shown on it. A SideScene is changed
 * only through apply() with side_msg messages. The test checks each result by painting the scene
 * on a 400 × 300 surface and comparing the raw bytes against a reference painting. Card placement
 * is checked against worked coordinates, the QR matrix against the symbol's fixed layout, and the
 * drawn card by decoding it with zbarimg.
 */
#include "desktop/side.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace mirvel::app {
namespace {

// Unlike the surface in the page tests, this one frees through unique_ptr deleters. Members are
// destroyed in reverse order of declaration, so the context goes before its surface.
struct Surface {
  Surface(int w, int h)
      : s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h), cairo_surface_destroy),
        cr(cairo_create(s.get()), cairo_destroy) {}
  std::vector<uint8_t> bytes() {
    cairo_surface_flush(s.get());
    const uint8_t* d = cairo_image_surface_get_data(s.get());
    return {d,
            d + cairo_image_surface_get_stride(s.get()) * cairo_image_surface_get_height(s.get())};
  }
  // Reads pixel (x, y) at y × stride + 4x after a flush, as 0xRRGGBB with the unused top byte
  // masked off.
  uint32_t rgb(int x, int y) {
    cairo_surface_flush(s.get());
    uint32_t v;
    std::memcpy(
        &v,
        cairo_image_surface_get_data(s.get()) + y * cairo_image_surface_get_stride(s.get()) + x * 4,
        4);
    return v & 0xffffff;
  }
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> s;
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr;
};

std::vector<uint8_t> painted(const SideScene& scene) {
  Surface out(400, 300);
  side::paint(out.cr.get(), scene, 400, 300);
  return out.bytes();
}

const std::vector<Point> kStroke{{-0.6, 0.2}, {0.0, -0.5}, {0.7, 0.4}};

TEST(SideWindow, AStrokeWithoutALineLeavesTheWindowIdle) {
  const auto idle = painted(SideScene{});
  // A Show with no stroke, or with a single point, must paint exactly like the idle scene. A
  // three-point stroke must paint differently.
  for (auto stroke :
       {std::optional<std::vector<Point>>{}, std::optional(std::vector<Point>{{0.1, 0.1}})}) {
    SideScene scene;
    apply(scene, side_msg::Show{stroke, 0.8});
    EXPECT_EQ(painted(scene), idle);
  }
  SideScene shown;
  apply(shown, side_msg::Show{kStroke, 0.8});
  EXPECT_NE(painted(shown), idle);
}

TEST(SideWindow, WhileAStrokeGlowsShowChangesNothingUntilTheGlowIsCleared) {
  SideScene scene;
  apply(scene, side_msg::Glow{kStroke});
  const auto glowing = painted(scene);
  // While a glow is on, a Show leaves the painting unchanged.
  apply(scene, side_msg::Show{std::vector<Point>{{-1, -1}, {1, 1}}, 1.0});
  EXPECT_EQ(painted(scene), glowing);
  // Once the glow is cleared, the scene paints like a fresh scene that got the same Show, so the
  // Show made during the glow still took effect.
  apply(scene, side_msg::Glow{});
  SideScene shown;
  apply(shown, side_msg::Show{std::vector<Point>{{-1, -1}, {1, 1}}, 1.0});
  EXPECT_EQ(painted(scene), painted(shown));
}

TEST(SideWindow, TheStarsMoveOnlyWithVu) {
  SideScene scene;
  const auto before = painted(scene);
  // Painting the same scene twice gives identical bytes, so only the Vu message can change the
  // picture.
  EXPECT_EQ(painted(scene), before);
  apply(scene, side_msg::Vu{0.5, 3.0});
  EXPECT_EQ(scene.level, 0.5);
  EXPECT_EQ(scene.time, 3.0);
  EXPECT_NE(painted(scene), before);
}

TEST(QrCard, SitsThirtyTwoPixelsFromTheCornerAndNeverBelowNinetySixPixels) {
  struct Case {
    double w, h, x, y, size;
  };
  // For 1920 × 1080 the card is 172.8 wide, at 1920 − 32 − 172.8 = 1715.2 and 1080 − 32 − 172.8 =
  // 875.2. For smaller windows the card is held at 96, so 800 × 599 gives 800 − 32 − 96 = 672 and
  // 599 − 32 − 96 = 471.
  const Case cases[] = {
      {1920, 1080, 1715.2, 875.2, 172.8},
      {800, 599, 672, 471, 96},
      {300, 200, 172, 72, 96},
  };
  for (const auto& c : cases) {
    auto got = side::card_place(c.w, c.h);
    EXPECT_NEAR(got.x, c.x, 1e-9);
    EXPECT_NEAR(got.y, c.y, 1e-9);
    EXPECT_NEAR(got.size, c.size, 1e-9);
  }
}

TEST(QrCard, TheCodeIsAQrSymbolWithItsFinderPatterns) {
  const qr::Matrix& m = qr::matrix();
  ASSERT_GE(m.width, 21);
  // A QR symbol is 17 + 4 × version modules wide, with 21 for the smallest version.
  ASSERT_EQ((m.width - 17) % 4, 0);
  ASSERT_EQ(m.dark.size(), size_t(m.width) * m.width);
  auto dark = [&](int row, int col) { return bool(m.dark[size_t(row) * m.width + col]); };
  // The three finder patterns: a dark ring, a light ring, a dark 3 × 3 core.
  for (auto [r0, c0] : {std::pair{0, 0}, {0, m.width - 7}, {m.width - 7, 0}}) {
    for (int i = 0; i < 7; ++i) {
      EXPECT_TRUE(dark(r0, c0 + i) && dark(r0 + 6, c0 + i) && dark(r0 + i, c0) &&
                  dark(r0 + i, c0 + 6));
    }
    EXPECT_FALSE(dark(r0 + 1, c0 + 1) || dark(r0 + 1, c0 + 5) || dark(r0 + 5, c0 + 3));
    EXPECT_TRUE(dark(r0 + 3, c0 + 3));
  }
  // A second call returns the same object, so the matrix is built once and kept.
  EXPECT_EQ(&qr::matrix(), &m);  // built once
}

TEST(QrCard, KeepsFourModulesOfCardAroundTheCode) {
  const int n = qr::matrix().width;
  constexpr int kModule = 4;  // pixels, so that modules fall on whole pixels
  // Four modules of quiet zone on each side. For a 21-module code: size 116, inner0 16, inner1
  // 101, and corner squares of 16 pixels skipped where the card is rounded.
  const int size = (n + 8) * kModule;
  Surface card(size, size);
  qr::draw(card.cr.get(), 0, 0, size);
  // The card colour is sampled mid-way along the top edge, inside the quiet zone.
  const uint32_t card_colour = card.rgb(size / 2, 1);
  // Outside the rounded corners, every pixel of the quiet zone is card colour. A module's
  // rectangle reaches a quarter pixel further, into the first pixel past the code.
  const int inner0 = 4 * kModule, inner1 = (n + 4) * kModule + 1;
  const int corner = 2 * 2 * kModule;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const bool in_code = x >= inner0 && x < inner1 && y >= inner0 && y < inner1;
      const bool in_corner =
          (x < corner || x >= size - corner) && (y < corner || y >= size - corner);
      if (!in_code && !in_corner) {
        ASSERT_EQ(card.rgb(x, y), card_colour) << x << "," << y;
      }
    }
  }
  // The top-left finder pattern starts right at the quiet zone's edge.
  EXPECT_NE(card.rgb(inner0 + 1, inner0 + 1), card_colour);
}

// What a phone sees: the drawn card, at whole-pixel modules and at a size that is not, read by
// a real QR decoder.
TEST(QrCard, ADecoderReadsTheUrlOffTheDrawnCard) {
  const int n = qr::matrix().width;
  // The first size puts modules on whole pixels, while 301 does not, so the decoder also meets
  // blended edges.
  for (int size : {(n + 8) * 4, 301}) {
    Surface card(size, size);
    qr::draw(card.cr.get(), 0, 0, size);
    const auto png =
        std::filesystem::temp_directory_path() / ("qr_card_" + std::to_string(::getpid()) + ".png");
    ASSERT_EQ(cairo_surface_write_to_png(card.s.get(), png.c_str()), CAIRO_STATUS_SUCCESS);
    std::string read;
    // If popen fails, read stays empty and the check after the loop fails.
    if (FILE* p = ::popen(("zbarimg --raw -q '" + png.string() + "' 2>/dev/null").c_str(), "r")) {
      char buf[256];
      while (size_t got = std::fread(buf, 1, sizeof buf, p))
        read.append(buf, got);
      EXPECT_EQ(::pclose(p), 0) << "zbarimg found no code at " << size << " px";
    }
    std::filesystem::remove(png);
    // zbarimg --raw prints just the decoded text followed by a newline.
    EXPECT_EQ(read, std::string(qr::kUrl) + "\n") << size << " px";
  }
}

}  // namespace
}  // namespace mirvel::app
