/*
 * Keeps and paints the state of one side window. Each message from the App is folded into a
 * SideScene, and a repaint is queued only when the scene really changed. Painting puts one layer
 * over the sky background: a glowing stroke when `glow` is set, otherwise a plain stroke when
 * `show` has at least two points, otherwise the swirl ornament with the QR card in the lower right
 * corner. The QR matrix is encoded on first use and reused by every later paint.
 */
#include "desktop/side.h"

#include <gtk/gtk.h>
#include <qrencode.h>

#include <algorithm>
#include <cstdlib>
#include <numbers>

#include <fmt/format.h>

#include "base/print.h"
#include "desktop/draw.h"

namespace mirvel::app {

namespace {

// Fewer than two points draw no line: such a stroke leaves the window idle.
bool drawable(const std::optional<std::vector<Point>>& stroke) {
  return stroke && stroke->size() >= 2;
}

}  // namespace

// Each message replaces only the fields it carries, so a Show or Glow with an empty stroke clears
// that layer. The last branch can be reached only by Vu, the one alternative left in the variant.
void apply(SideScene& scene, SideMsg msg) {
  if (auto* show = std::get_if<side_msg::Show>(&msg)) {
    scene.show = std::move(show->stroke);
    scene.show_alpha = show->alpha;
  } else if (auto* glow = std::get_if<side_msg::Glow>(&msg)) {
    scene.glow = std::move(glow->stroke);
  } else {
    const auto& vu = std::get<side_msg::Vu>(msg);
    scene.level = vu.level;
    scene.time = vu.time;
  }
}

namespace side {

CardPlace card_place(double w, double h) {
  // The card side is 16% of the shorter window edge, but at least 96 pixels, and the card sits 32
  // pixels in from the right and bottom edges. For example, 1920 × 1080 gives u = 172.8 and a
  // top-left corner at (1715.2, 875.2).
  const double u = std::max(0.16 * std::min(w, h), 96.0);
  return {w - u - 32.0, h - u - 32.0, u};
}

void paint(cairo_t* cr, const SideScene& scene, double w, double h) {
  cairo_set_source_rgb(cr, kBackground.r / 255.0, kBackground.g / 255.0, kBackground.b / 255.0);
  cairo_paint(cr);
  draw::sky(cr, w, h, scene.time, scene.level);
  // The glow is checked before `show` and is drawn as three strokes along one path, widest and
  // faintest first. b follows the level and reaches 1 at a level of about 0.56. At b = 0 the halos
  // are 14 and 7 px wide at alphas 0.06 and 0.12; at b = 1 they are 44 and 21 px at 0.32 and 0.46,
  // with a core from 3.2 to 4.8 px.
  if (scene.glow) {
    const auto mapped = draw::fit(*scene.glow, w / 2.0, h / 2.0, w, h);
    const double b = std::clamp(1.8 * scene.level, 0.0, 1.0);
    draw::stroke(cr, mapped, kInk, 0.06 + 0.26 * b, 14.0 + 30.0 * b);
    draw::stroke(cr, mapped, kInk, 0.12 + 0.34 * b, 7.0 + 14.0 * b);
    draw::stroke(cr, mapped, kInk, 1.0, 3.2 + 1.6 * b);
    return;
  }
  if (drawable(scene.show)) {
    draw::stroke(cr, draw::fit(*scene.show, w / 2.0, h / 2.0, w, h), kInk, scene.show_alpha, 4.0);
    return;
  }
  // Idle view: the swirl is centred a little above the middle, with a radius of 12% of the shorter
  // edge, and the card goes where card_place puts it.
  draw::swirl(cr, kInk, w / 2.0, 0.45 * h, 0.12 * std::min(w, h), 0.55, 3.0);
  const CardPlace card = card_place(w, h);
  qr::draw(cr, card.x, card.y, card.size);
}

}  // namespace side

namespace qr {

// The function-local static encodes once, on the first call, and concurrent first callers wait for
// that one initialisation. Version 0 lets libqrencode pick the smallest symbol that fits at
// error-correction level M in 8-bit mode. Only bit 0 of each libqrencode byte marks a dark module,
// so the other bits are masked off. An encoding failure aborts the program.
const Matrix& matrix() {
  static const Matrix built = [] {
    const std::string url(kUrl);
    QRcode* code = QRcode_encodeString(url.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) {
      mirvel::print_to(stderr, "static URL always encodes\n");
      std::abort();
    }
    Matrix m;
    m.width = code->width;
    m.dark.resize(static_cast<size_t>(code->width) * code->width);
    for (size_t i = 0; i < m.dark.size(); ++i)
      m.dark[i] = code->data[i] & 1;
    QRcode_free(code);
    return m;
  }();
  return built;
}

void draw(cairo_t* cr, double x, double y, double size) {
  constexpr double kPi = std::numbers::pi;
  const Matrix& m = matrix();
  // The symbol plus four quiet-zone modules on each side spans width + 8 modules. A 25-module code
  // on a 264-pixel card gives 8-pixel modules and a corner radius of 16.
  const double module = size / (m.width + 8);
  const double r = 2.0 * module;
  // The four arcs trace a rounded square clockwise from the top-right corner; cairo joins each arc
  // to the previous one with a straight edge.
  cairo_new_path(cr);
  cairo_arc(cr, x + size - r, y + r, r, -kPi / 2.0, 0.0);
  cairo_arc(cr, x + size - r, y + size - r, r, 0.0, kPi / 2.0);
  cairo_arc(cr, x + r, y + size - r, r, kPi / 2.0, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 1.5 * kPi);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.5, 0.49, 0.46);
  cairo_fill(cr);

  // All dark modules go into one path and one fill. Each square is a quarter pixel larger than a
  // module so that neighbouring modules overlap and their antialiased edges leave no seams.
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.12);
  for (int i = 0; i < m.width; ++i)
    for (int j = 0; j < m.width; ++j)
      if (m.dark[static_cast<size_t>(i) * m.width + j])
        cairo_rectangle(cr, x + (j + 4) * module, y + (i + 4) * module, module + 0.25,
                        module + 0.25);
  cairo_fill(cr);
}

}  // namespace qr

namespace {

// The GTK draw callback; `data` is the `scene_` member of the SideScreen that registered it.
void draw_side(GtkDrawingArea*, cairo_t* cr, int width, int height, gpointer data) {
  side::paint(cr, *static_cast<const SideScene*>(data), width, height);
}

}  // namespace

SideScreen::SideScreen(GtkWindow* window, const std::string& title, bool fullscreen) {
  // g_object_ref_sink takes the floating reference as this object's own, so the area stays alive
  // after the window lets go of its child.
  area_ = GTK_WIDGET(g_object_ref_sink(gtk_drawing_area_new()));
  gtk_widget_set_hexpand(area_, true);
  gtk_widget_set_vexpand(area_, true);
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area_), draw_side, &scene_, nullptr);
  gtk_window_set_child(window, area_);
  gtk_window_set_title(window, title.c_str());
  if (fullscreen) gtk_window_fullscreen(window);
  gtk_window_present(window);
}

SideScreen::~SideScreen() {
  // The draw function is unset before the last reference is dropped, so no repaint can reach
  // `scene_` once this object is gone.
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area_), nullptr, nullptr, nullptr);
  g_object_unref(area_);
}

void SideScreen::update(SideMsg msg) {
  // The App tells both windows what they show at every refresh: only a change is painted.
  const SideScene before = scene_;
  apply(scene_, std::move(msg));
  // SideScene's defaulted == compares every field, including the strokes point by point, so a
  // repeated Vu with the same level and time queues nothing.
  if (!(scene_ == before)) gtk_widget_queue_draw(area_);
}

}  // namespace mirvel::app
