// The exhibit's side windows: each echoes the main screen (neighbouring strokes, or the place's
// own stroke glowing with the sound) and, while nothing is shown, an ornament and a QR card that
// leads visitors to the project's web page.
#pragma once

#include <cairo.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/point.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace mirvel::app {

struct SideScene {
  std::optional<std::vector<Point>> show;  // a unit stroke shown plainly
  std::optional<std::vector<Point>> glow;  // a unit stroke glowing with the level; wins over `show`
  double show_alpha = 0.0;
  double level = 0.0;
  double time = 0.0;
  bool operator==(const SideScene&) const = default;
};

namespace side_msg {
struct Show {
  std::optional<std::vector<Point>> stroke;
  double alpha = 0.0;
};
struct Glow {
  std::optional<std::vector<Point>> stroke;
};
struct Vu {
  double level = 0.0;
  double time = 0.0;
};
}  // namespace side_msg

using SideMsg = std::variant<side_msg::Show, side_msg::Glow, side_msg::Vu>;

// Stores a message's payload in the scene.
void apply(SideScene& scene, SideMsg msg);

namespace side {
void paint(cairo_t* cr, const SideScene& scene, double w, double h);
// Where the idle QR card goes in a `w` × `h` window: its top-left corner and its size.
struct CardPlace {
  double x, y, size;
};
CardPlace card_place(double w, double h);
}  // namespace side

namespace qr {
// The URL on the card: the project's web page.
inline constexpr std::string_view kUrl = "https://mirvel.org/exhibition/";
static_assert(kUrl.size() == 30);

// The card's code: `width` modules square, dark flags row after row. Built once.
struct Matrix {
  int width = 0;
  std::vector<bool> dark;
};
const Matrix& matrix();
// The card with its top-left corner at (`x`, `y`), `size` pixels square, four modules of quiet
// zone on every side.
void draw(cairo_t* cr, double x, double y, double size);
}  // namespace qr

// One side window: its drawing area and scene. Lives as long as the App.
class SideScreen {
 public:
  // Takes `window` as its own: titles it, makes the drawing area its only child, goes fullscreen
  // when asked and presents it.
  SideScreen(GtkWindow* window, const std::string& title, bool fullscreen);
  ~SideScreen();
  SideScreen(const SideScreen&) = delete;
  SideScreen& operator=(const SideScreen&) = delete;

  void update(SideMsg msg);

 private:
  SideScene scene_;
  // Held by a reference of our own: the user may close the window while messages still come.
  GtkWidget* area_ = nullptr;
};

}  // namespace mirvel::app
