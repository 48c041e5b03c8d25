/*
 * Builds the GTK widgets of the pages and paints their small cairo pictures. Each picture is a
 * drawing area whose draw function calls a Painter kept on the heap, which the area's destroy
 * notify deletes. Each button posts a fixed Msg through an AppSender when clicked, and the record
 * holding it is deleted with the signal handler. Painters that capture a shared Scene or a Counter
 * read it when they draw, so a redraw shows current values without a rebuild. Rows, grids and
 * chooser entries are built from view data (VoiceRow, PlaceCard, ChooserEntry), and the painters
 * at the end do the drawing.
 */
#include "desktop/pages.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "desktop/app_logic.h"

namespace mirvel::app {

namespace {

// A full turn in radians, used as the end angle of every full circle.
constexpr double kTau = 2.0 * std::numbers::pi;

// Scales 0–255 channels to cairo's 0–1 range; kRec's red of 217 becomes about 0.851.
void set_colour(cairo_t* cr, Rgb c, double alpha) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, alpha);
}

// The draw function GTK calls; `data` is the Painter that `drawing` put on the heap, and the int
// sizes widen to the Painter's doubles.
void paint_thunk(GtkDrawingArea*, cairo_t* cr, int w, int h, gpointer data) {
  (*static_cast<Painter*>(data))(cr, w, h);
}

// What one click handler needs; it lives as long as the signal connection.
struct Click {
  AppSender sender;
  Msg msg;
};

// `c->msg` is passed as an lvalue, so the stored message is kept for every later click.
void clicked(GtkButton*, gpointer data) {
  auto* c = static_cast<Click*>(data);
  c->sender.post(c->msg);
}

}  // namespace

// The content size is a request; the painter receives the size the area is actually given. The
// Painter is moved to the heap, and the destroy notify deletes it when the draw function is
// replaced or the area is finalized.
GtkWidget* drawing(int w, int h, Painter paint) {
  GtkWidget* area = gtk_drawing_area_new();
  gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(area), w);
  gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(area), h);
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area), paint_thunk, new Painter(std::move(paint)),
                                 [](gpointer p) { delete static_cast<Painter*>(p); });
  return area;
}

// The closure's destroy notify deletes the Click when the handler is disconnected or the button
// goes away; flags of zero run the handler before the default one.
void post_on_click(GtkWidget* button, const AppSender& sender, Msg m) {
  g_signal_connect_data(
      button, "clicked", G_CALLBACK(clicked), new Click{sender, std::move(m)},
      [](gpointer p, GClosure*) { delete static_cast<Click*>(p); }, GConnectFlags{});
}

// A null css_class adds no class.
GtkWidget* icon(const char* name, int pixels, const char* css_class) {
  GtkWidget* image = gtk_image_new_from_icon_name(name);
  gtk_image_set_pixel_size(GTK_IMAGE(image), pixels);
  if (css_class) gtk_widget_add_css_class(image, css_class);
  return image;
}

// The -1 ends GTK's variadic list of property and value pairs.
void set_accessible_label(GtkWidget* w, const char* label) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL, label, -1);
}

void add_classes(GtkWidget* w, std::initializer_list<const char*> classes) {
  for (const char* c : classes)
    gtk_widget_add_css_class(w, c);
}

// Starts hidden, with the ok icon in "ink" and the note in "rec"; show_saved_mark decides what is
// shown.
SavedMark saved_mark() {
  SavedMark m{vbox(6), icon("emblem-ok-symbolic", 22, "ink"), gtk_label_new(kKeptForThisRunText)};
  gtk_widget_add_css_class(m.note, "rec");
  gtk_box_append(GTK_BOX(m.box), m.image);
  gtk_box_append(GTK_BOX(m.box), m.note);
  gtk_widget_set_visible(m.box, false);
  return m;
}

// nullopt hides the whole mark; true shows the ok icon in ink with the note hidden; false shows
// the warning icon in rec with the note visible. The other colour class is removed first, so the
// image never carries both.
void show_saved_mark(const SavedMark& mark, std::optional<bool> on_disk) {
  gtk_widget_set_visible(mark.box, on_disk.has_value());
  if (!on_disk) return;
  gtk_image_set_from_icon_name(GTK_IMAGE(mark.image),
                               *on_disk ? "emblem-ok-symbolic" : "dialog-warning-symbolic");
  gtk_widget_remove_css_class(mark.image, *on_disk ? "rec" : "ink");
  gtk_widget_add_css_class(mark.image, *on_disk ? "ink" : "rec");
  gtk_widget_set_visible(mark.note, !*on_disk);
}

// An empty box that expands horizontally and pushes the widgets after it to the row's far end.
GtkWidget* spacer() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_hexpand(box, true);
  return box;
}

GtkWidget* hbox(int spacing) {
  return gtk_box_new(GTK_ORIENTATION_HORIZONTAL, spacing);
}
GtkWidget* vbox(int spacing) {
  return gtk_box_new(GTK_ORIENTATION_VERTICAL, spacing);
}

void set_margins(GtkWidget* w, int start, int end, int top, int bottom) {
  gtk_widget_set_margin_start(w, start);
  gtk_widget_set_margin_end(w, end);
  gtk_widget_set_margin_top(w, top);
  gtk_widget_set_margin_bottom(w, bottom);
}

// The path is moved into the painter. Start alignment and no expansion keep the button at its size
// × size square, not stretched by a flow box or row.
GtkWidget* card(std::vector<Point> path, int size, Rgb colour, double line_width) {
  GtkWidget* area = drawing(
      size, size, [path = std::move(path), colour, line_width](cairo_t* cr, double w, double h) {
        draw::mini(cr, path, w, h, colour, 1.0, line_width);
      });
  GtkWidget* button = gtk_button_new();
  gtk_button_set_child(GTK_BUTTON(button), area);
  gtk_widget_add_css_class(button, "mini");
  gtk_widget_set_halign(button, GTK_ALIGN_START);
  gtk_widget_set_valign(button, GTK_ALIGN_START);
  gtk_widget_set_hexpand(button, false);
  return button;
}

GtkWidget* icon_button(const char* icon_name, const char* label, Msg m, const AppSender& sender) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon_name);
  set_accessible_label(button, label);
  add_classes(button, {"flat", "circular"});
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  post_on_click(button, sender, std::move(m));
  return button;
}

// The shared Scene is read at each draw, so the picture follows the current prev or next shape and
// opacity. The arrow sits on the outer side: arrow then picture on the left, picture then arrow on
// the right. The area is returned with the button.
NavButton nav_button(bool left, std::shared_ptr<const Scene> scene, const AppSender& sender) {
  GtkWidget* area = drawing(34, 34, [left, scene](cairo_t* cr, double w, double h) {
    if (left)
      draw::mini(cr, scene->prev_shape, w, h, kInk, scene->prev_opacity, 2.0);
    else
      draw::mini(cr, scene->next_shape, w, h, kInk, scene->next_opacity, 2.0);
  });
  GtkWidget* arrow = icon(left ? "go-previous-symbolic" : "go-next-symbolic", 16, "dim");
  GtkWidget* box = hbox(8);
  gtk_box_append(GTK_BOX(box), left ? arrow : area);
  gtk_box_append(GTK_BOX(box), left ? area : arrow);
  GtkWidget* button = gtk_button_new();
  gtk_button_set_child(GTK_BUTTON(button), box);
  gtk_widget_add_css_class(button, "navbtn");
  set_accessible_label(button, left ? "Previous place" : "Next place");
  post_on_click(button, sender, left ? Msg{msg::StepLeft{}} : Msg{msg::StepRight{}});
  return {button, area};
}

namespace {

// A dim 14-pixel icon beside a w × h picture, both centred vertically in the box.
Indicator indicator(const char* icon_name, int w, int h, Painter paint) {
  GtkWidget* box = hbox(5);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(box), icon(icon_name, 14, "dim"));
  GtkWidget* area = drawing(w, h, std::move(paint));
  gtk_widget_set_valign(area, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(box), area);
  return {box, area};
}

}  // namespace

// The Counter is dereferenced at paint time, so each redraw shows its current value.
Indicator dots(Counter cell) {
  return indicator("system-users-symbolic", 30, 14,
                   [cell](cairo_t* cr, double w, double h) { paint_dots(cr, w, h, *cell); });
}

Indicator magnitude(Counter cell) {
  return indicator("audio-x-generic-symbolic", 26, 14,
                   [cell](cairo_t* cr, double w, double h) { paint_magnitude(cr, w, h, *cell); });
}

// A dim swirl of radius 30 in a 96-pixel square, above a 48-pixel update icon.
GtkWidget* update_page() {
  GtkWidget* page = vbox(24);
  gtk_widget_set_halign(page, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(page, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(page), drawing(96, 96, [](cairo_t* cr, double w, double h) {
                   draw::swirl(cr, kDim, w / 2.0, h / 2.0, 30.0, 1.0, 2.4);
                 }));
  gtk_box_append(GTK_BOX(page), icon("software-update-available-symbolic", 48, "ink"));
  return page;
}

// ---- Voice list ----

VoiceRowWidgets voice_row(const VoiceRow& v, const std::string& age_text,
                          std::shared_ptr<const Scene> scene, const AppSender& sender) {
  // Left margin 14, right 8, top and bottom 4.
  GtkWidget* box = hbox(10);
  set_margins(box, 14, 8, 4, 4);
  // Voices younger than kNewSecs, like newer replies below, are drawn in the record colour.
  const bool fresh = v.age_secs < kNewSecs;
  GtkWidget* dot = drawing(12, 12, [own = v.own, fresh](cairo_t* cr, double w, double h) {
    paint_voice_dot(cr, w, h, own, fresh);
  });
  gtk_widget_set_valign(dot, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(box), dot);

  GtkWidget* length = gtk_label_new(length_label(v.duration).c_str());
  add_classes(length, {"numeric", "ink"});
  gtk_box_append(GTK_BOX(box), length);

  // At most kShownReplies reply cards; each one's click travels to that reply's place.
  for (size_t i = 0; i < v.replies.size() && i < kShownReplies; ++i) {
    const ReplyCard& r = v.replies[i];
    GtkWidget* c = card(r.shape, 24, r.age_secs < kNewSecs ? kRec : kDim, 1.4);
    gtk_widget_add_css_class(c, "flat");
    set_accessible_label(c, "Go to the reply's place");
    post_on_click(c, sender, msg::Travel{r.key});
    gtk_box_append(GTK_BOX(box), c);
  }
  // The label holds reply_count itself, the total, not the number of replies left out.
  if (v.reply_count > kShownReplies) {
    GtkWidget* more = gtk_label_new(fmt::format("{}", v.reply_count).c_str());
    add_classes(more, {"dim", "caption"});
    gtk_box_append(GTK_BOX(box), more);
  }
  gtk_box_append(GTK_BOX(box), spacer());

  GtkWidget* age = gtk_label_new(age_text.c_str());
  add_classes(age, {"dim", "caption"});
  gtk_box_append(GTK_BOX(box), age);

  // Deleting one's own voice takes two steps: unarmed, a dim trash button posts Arm; armed, a red
  // trash button posts Redact and an undo button posts Disarm.
  if (v.own) {
    if (v.armed) {
      GtkWidget* del = icon_button("user-trash-symbolic", "Delete this voice now",
                                   msg::Redact{v.digest}, sender);
      gtk_widget_add_css_class(del, "rec");
      gtk_box_append(GTK_BOX(box), del);
      GtkWidget* undo =
          icon_button("edit-undo-symbolic", "Keep this voice", msg::Disarm{v.digest}, sender);
      gtk_widget_add_css_class(undo, "dim");
      gtk_box_append(GTK_BOX(box), undo);
    } else {
      GtkWidget* del =
          icon_button("user-trash-symbolic", "Delete this voice", msg::Arm{v.digest}, sender);
      gtk_widget_add_css_class(del, "dim");
      gtk_box_append(GTK_BOX(box), del);
    }
  }

  // Only the row whose digest equals scene->playing_digest shows progress; every other row draws
  // the bare track.
  GtkWidget* ring = drawing(32, 32, [scene, digest = v.digest](cairo_t* cr, double w, double h) {
    const bool mine = scene->playing_digest && *scene->playing_digest == digest;
    paint_progress_ring(cr, w, h, mine ? scene->progress : 0.0);
  });
  GtkWidget* overlay = gtk_overlay_new();
  gtk_overlay_set_child(GTK_OVERLAY(overlay), ring);
  GtkWidget* glyph = icon(
      v.playing ? "media-playback-pause-symbolic" : "media-playback-start-symbolic", 12, "ink");
  // The glyph is dimmed to 0.55 when the voice is neither held nor playing.
  gtk_widget_set_opacity(glyph, !v.held && !v.playing ? 0.55 : 1.0);
  gtk_widget_set_halign(glyph, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(glyph, GTK_ALIGN_CENTER);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), glyph);
  GtkWidget* play = gtk_button_new();
  gtk_button_set_child(GTK_BUTTON(play), overlay);
  add_classes(play, {"flat", "circular"});
  set_accessible_label(play, v.playing ? "Stop this voice" : "Play this voice");
  gtk_widget_set_valign(play, GTK_ALIGN_CENTER);
  // The same Play message is posted whether the button reads as play or stop.
  post_on_click(play, sender, msg::Play{v.digest});
  gtk_box_append(GTK_BOX(box), play);

  // The row itself is not activatable; only its buttons react to clicks.
  GtkWidget* row = gtk_list_box_row_new();
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), false);
  gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), box);
  return {row, age, ring};
}

// A list row holding only the dashed empty mark, in a 40 × 56 area.
GtkWidget* empty_voice_row() {
  GtkWidget* row = gtk_list_box_row_new();
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), false);
  gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), drawing(40, 56, paint_empty_mark));
  return row;
}

// ---- Place grids ----

std::vector<GestureKey> recents_without_favourites(std::span<const GestureKey> recents,
                                                   std::span<const GestureKey> favourites) {
  // Keeps the order of `recents` and drops each key found in `favourites`; duplicates within
  // `recents` stay. Each key is a linear search, so the cost is recents × favourites.
  std::vector<GestureKey> out;
  for (const GestureKey& k : recents)
    if (std::find(favourites.begin(), favourites.end(), k) == favourites.end()) out.push_back(k);
  return out;
}

namespace {

// A dim icon heading a flow box of 64-pixel cards, at most six per line, none selectable; each
// card posts OpenPlace for its key.
GtkWidget* place_section(const char* icon_name, const std::vector<PlaceCard>& cards,
                         const AppSender& sender) {
  GtkWidget* section = vbox(8);
  GtkWidget* mark = icon(icon_name, 14, "dim");
  gtk_widget_set_halign(mark, GTK_ALIGN_START);
  gtk_box_append(GTK_BOX(section), mark);
  GtkWidget* flow = gtk_flow_box_new();
  gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(flow), GTK_SELECTION_NONE);
  gtk_flow_box_set_homogeneous(GTK_FLOW_BOX(flow), false);
  gtk_widget_set_valign(flow, GTK_ALIGN_START);
  gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(flow), 6);
  gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(flow), 10);
  gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(flow), 10);
  for (const PlaceCard& p : cards) {
    GtkWidget* c = card(p.shape, 64, kInk, 2.0);
    set_accessible_label(c, "Go to this place");
    post_on_click(c, sender, msg::OpenPlace{p.key});
    gtk_flow_box_insert(GTK_FLOW_BOX(flow), c, -1);
  }
  gtk_box_append(GTK_BOX(section), flow);
  return section;
}

}  // namespace

// Appends to `box` without clearing it. Only non-empty lists get a section, and the faint swirl
// appears only when both lists are empty.
void fill_places(GtkWidget* box, const std::vector<PlaceCard>& favourites,
                 const std::vector<PlaceCard>& recents, const AppSender& sender) {
  if (!favourites.empty())
    gtk_box_append(GTK_BOX(box), place_section("starred-symbolic", favourites, sender));
  if (!recents.empty())
    gtk_box_append(GTK_BOX(box), place_section("document-open-recent-symbolic", recents, sender));
  if (favourites.empty() && recents.empty()) {
    GtkWidget* swirl = drawing(64, 64, [](cairo_t* cr, double w, double h) {
      draw::swirl(cr, kDim, w / 2.0, h / 2.0, 22.0, 0.6, 2.0);
    });
    gtk_widget_set_halign(swirl, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(swirl, 24);
    gtk_box_append(GTK_BOX(box), swirl);
  }
}

// ---- Reply chooser ----

std::vector<double> chooser_opacities(const std::vector<ChooserEntry>& entries) {
  // The reference is the smoothed path of the first drawn entry. Drawn entries get 1, and so does
  // every entry when there is no reference. The others get reach against it (0.2 to 1), so places
  // less like the drawing are fainter.
  std::vector<Point> reference;
  for (const ChooserEntry& e : entries) {
    if (e.drawn) {
      reference = draw::smooth(e.path);
      break;
    }
  }
  std::vector<double> out;
  for (const ChooserEntry& e : entries)
    out.push_back(e.drawn || reference.empty() ? 1.0
                                               : draw::reach(reference, draw::smooth(e.path)));
  return out;
}

// Button i posts ReplyBind{i}, so the index is the entry's position in `entries`. Each path is
// smoothed once, here, and captured by the painter.
void fill_chooser(GtkWidget* box, const std::vector<ChooserEntry>& entries,
                  const AppSender& sender) {
  const std::vector<double> opacity = chooser_opacities(entries);
  for (size_t i = 0; i < entries.size(); ++i) {
    GtkWidget* area = drawing(
        44, 44,
        [path = draw::smooth(entries[i].path), o = opacity[i], drawn = entries[i].drawn](
            cairo_t* cr, double w, double h) { paint_chooser_entry(cr, w, h, path, o, drawn); });
    GtkWidget* button = gtk_button_new();
    gtk_button_set_child(GTK_BUTTON(button), area);
    gtk_widget_add_css_class(button, "navbtn");
    set_accessible_label(button,
                         entries[i].drawn ? "Reply with the drawn place" : "Reply with this place");
    post_on_click(button, sender, msg::ReplyBind{i});
    gtk_box_append(GTK_BOX(box), button);
  }
  // The cancel button always comes after the entries.
  GtkWidget* cancel =
      icon_button("edit-undo-symbolic", "Cancel the reply", msg::ReplyCancel{}, sender);
  add_classes(cancel, {"navbtn", "dim"});
  gtk_box_append(GTK_BOX(box), cancel);
}

// ---- Painters ----

void paint_voice_dot(cairo_t* cr, double w, double h, bool own, bool fresh) {
  // Own voices are a filled dot of radius 4; others are a ring of radius 3.6 and width 1.4. Fresh
  // ones of either kind are red.
  cairo_new_path(cr);
  if (own) {
    cairo_arc(cr, w / 2.0, h / 2.0, 4.0, 0.0, kTau);
    set_colour(cr, fresh ? kRec : kInk, 1.0);
    cairo_fill(cr);
  } else {
    cairo_arc(cr, w / 2.0, h / 2.0, 3.6, 0.0, kTau);
    set_colour(cr, fresh ? kRec : kDim, 1.0);
    cairo_set_line_width(cr, 1.4);
    cairo_stroke(cr);
  }
}

// A faint full track first, then the played part from the top. With cairo's y-down angles the arc
// runs clockwise: progress 0.25 spans −π/2 to 0, from top to right. Values above 1 are clamped,
// and `!(progress > 0.0)` also turns away NaN.
void paint_progress_ring(cairo_t* cr, double w, double h, double progress) {
  cairo_new_path(cr);
  cairo_arc(cr, w / 2.0, h / 2.0, 13.0, 0.0, kTau);
  set_colour(cr, kDim, 0.35);
  cairo_set_line_width(cr, 2.0);
  cairo_stroke(cr);
  if (!(progress > 0.0)) return;
  const double top = -std::numbers::pi / 2.0;
  cairo_new_path(cr);
  cairo_arc(cr, w / 2.0, h / 2.0, 13.0, top, top + kTau * std::min(progress, 1.0));
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  set_colour(cr, kInk, 1.0);
  cairo_set_line_width(cr, 2.0);
  cairo_stroke(cr);
}

void paint_empty_mark(cairo_t* cr, double w, double h) {
  const double dash[] = {2.0, 4.0};
  cairo_new_path(cr);
  cairo_set_dash(cr, dash, 2, 0.0);
  cairo_arc(cr, w / 2.0, h / 2.0, 8.0, 0.0, kTau);
  set_colour(cr, kDim, 0.8);
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);
  // Clears the dash, since the cairo context keeps it for whatever is drawn with it later.
  cairo_set_dash(cr, nullptr, 0, 0.0);
}

// With no count, a faint hollow circle of radius 2 sits 2.5 pixels in from the right edge.
// Otherwise dots_layout gives the positions, and all dots are added as sub-paths and filled at
// once.
void paint_dots(cairo_t* cr, double w, double h, uint64_t n) {
  cairo_new_path(cr);
  if (n == 0) {
    cairo_arc(cr, w - 2.5, h / 2.0, 2.0, 0.0, kTau);
    set_colour(cr, kDim, 0.55);
    cairo_set_line_width(cr, 1.0);
    cairo_stroke(cr);
    return;
  }
  set_colour(cr, kDim, 1.0);
  for (const Dot& d : dots_layout(n, w, h)) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, d.x, d.y, d.r, 0.0, kTau);
  }
  cairo_fill(cr);
}

// A faint full-width track at alpha 0.28, then a solid bar out to magnitude_fraction(n) × w; a
// count of zero leaves only the track.
void paint_magnitude(cairo_t* cr, double w, double h, uint64_t n) {
  const std::vector<Point> full{{0.0, h / 2.0}, {w, h / 2.0}};
  draw::stroke(cr, full, kDim, 0.28, 3.0);
  if (n == 0) return;
  const std::vector<Point> part{{0.0, h / 2.0}, {magnitude_fraction(n) * w, h / 2.0}};
  draw::stroke(cr, part, kDim, 1.0, 3.0);
}

// The drawn entry gets a red dot of radius 3 at (6, 6) in the top-left corner.
void paint_chooser_entry(cairo_t* cr, double w, double h, std::span<const Point> path,
                         double opacity, bool drawn) {
  draw::mini(cr, path, w, h, kInk, opacity, 2.0);
  if (!drawn) return;
  cairo_new_path(cr);
  cairo_arc(cr, 6.0, 6.0, 3.0, 0.0, kTau);
  set_colour(cr, kRec, 0.85);
  cairo_fill(cr);
}

}  // namespace mirvel::app
