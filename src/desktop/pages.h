// The widgets around the canvas: the voice list, the place grids, the reply chooser, the step
// buttons, the indicators and the update page. Builders read plain values and wire each control
// to one App message; they never change the session.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/gesture_key.h"
#include "base/point.h"
#include "desktop/draw.h"
#include "desktop/msg.h"
#include "desktop/scene.h"

typedef struct _GtkWidget GtkWidget;

namespace mirvel::app {

// ---- Helpers ----

using Painter = std::function<void(cairo_t*, double w, double h)>;
// A drawing area of `w` × `h` pixels painted by `paint`, which it owns.
GtkWidget* drawing(int w, int h, Painter paint);
// Every click of `button` posts a copy of `m`.
void post_on_click(GtkWidget* button, const AppSender& sender, Msg m);
GtkWidget* icon(const char* name, int pixels, const char* css_class = nullptr);
// The name a screen reader gives `w`: the controls here show icons and strokes, no text.
void set_accessible_label(GtkWidget* w, const char* label);
void add_classes(GtkWidget* w, std::initializer_list<const char*> classes);
GtkWidget* spacer();
GtkWidget* hbox(int spacing);
GtkWidget* vbox(int spacing);
void set_margins(GtkWidget* w, int start, int end, int top, int bottom);

// ---- Builders ----

// A button with a square picture of `path` (`draw::mini`), class "mini".
GtkWidget* card(std::vector<Point> path, int size, Rgb colour, double line_width);
// A flat circular button with a symbolic icon that posts `m`; `label` is its accessible name.
GtkWidget* icon_button(const char* icon_name, const char* label, Msg m, const AppSender& sender);

struct NavButton {
  GtkWidget* button;
  GtkWidget* area;  // redrawn when the neighbours change
};
NavButton nav_button(bool left, std::shared_ptr<const Scene> scene, const AppSender& sender);

// The indicators read their count from a cell shared with the App.
using Counter = std::shared_ptr<uint64_t>;
struct Indicator {
  GtkWidget* box;
  GtkWidget* area;
};
Indicator dots(Counter cell);
Indicator magnitude(Counter cell);

GtkWidget* update_page();

// The mark shown over the canvas after a recording was kept: a tick when it is on disk; a
// warning and a line saying so when it is kept in memory only and lost when the program ends.
inline constexpr const char* kKeptForThisRunText =
    "Not saved to disk: this voice is lost when the program closes";
struct SavedMark {
  GtkWidget* box;
  GtkWidget* image;
  GtkWidget* note;
};
SavedMark saved_mark();
// Shows the mark of a recording on disk (`on_disk` true) or in memory only (false); hides it
// for none.
void show_saved_mark(const SavedMark& mark, std::optional<bool> on_disk);

// ---- Voice list ----

struct ReplyCard {
  std::vector<Point> shape;  // smoothed
  uint64_t age_secs = 0;
  GestureKey key;
};
struct VoiceRow {
  Digest digest{};
  uint64_t age_secs = 0;
  uint32_t duration = 0;  // ms
  bool own = false;
  bool held = false;
  bool playing = false;
  bool armed = false;
  size_t reply_count = 0;
  std::vector<ReplyCard> replies;  // the first three
};
struct VoiceRowWidgets {
  GtkWidget* row;   // the list-box row
  GtkWidget* age;   // the age label
  GtkWidget* ring;  // the progress ring
};
// One row of the voice list; `age_text` is the label's first text.
VoiceRowWidgets voice_row(const VoiceRow& v, const std::string& age_text,
                          std::shared_ptr<const Scene> scene, const AppSender& sender);
// The row shown for a place without voices.
GtkWidget* empty_voice_row();

// ---- Place grids ----

struct PlaceCard {
  GestureKey key;
  std::vector<Point> shape;  // smoothed
};
// Fills the places box: favourites, then recents (without the favourites), or the swirl.
void fill_places(GtkWidget* box, const std::vector<PlaceCard>& favourites,
                 const std::vector<PlaceCard>& recents, const AppSender& sender);
// The recents that are not favourites, in recents order.
std::vector<GestureKey> recents_without_favourites(std::span<const GestureKey> recents,
                                                   std::span<const GestureKey> favourites);

// ---- Reply chooser ----

struct ChooserEntry {
  std::vector<Point> path;  // raw
  bool drawn = false;
};
// The opacity of each entry: by likeness to the drawn entry's stroke.
std::vector<double> chooser_opacities(const std::vector<ChooserEntry>& entries);
void fill_chooser(GtkWidget* box, const std::vector<ChooserEntry>& entries,
                  const AppSender& sender);

// ---- Painters ----

void paint_voice_dot(cairo_t* cr, double w, double h, bool own, bool fresh);
void paint_progress_ring(cairo_t* cr, double w, double h, double progress);
void paint_empty_mark(cairo_t* cr, double w, double h);
void paint_dots(cairo_t* cr, double w, double h, uint64_t n);
void paint_magnitude(cairo_t* cr, double w, double h, uint64_t n);
void paint_chooser_entry(cairo_t* cr, double w, double h, std::span<const Point> path,
                         double opacity, bool drawn);

}  // namespace mirvel::app
