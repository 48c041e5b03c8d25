/*
 * Tests the page painters and widget builders. Each painter draws onto a small RGB24 image
 * surface, and the test checks single pixels or compares whole byte buffers across inputs. Widget
 * tests run under the OnDisplay fixture: they build a voice row, place grids, the chooser or the
 * saved mark, then walk GTK's direct-child lists to count buttons and read label texts. Each built
 * widget is ref-sunk before it is inspected and unreffed at the end, so the test owns the floating
 * reference. The chooser test binds a Mailbox to the default main context and spins it until the
 * clicks' messages arrive.
 */
#include "desktop/pages.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstring>
#include <string>
#include <vector>

#include "desktop/compat.h"
#include "desktop/support/gtk_fixture.h"

// GTK, fontconfig and pango keep process-wide caches that they never free; in a test that
// starts the toolkit they would drown anything of ours.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace mirvel::app {
namespace {

// ---- Painters, on an image surface ----

struct Surface {
  // An RGB24 image surface and a context that draws into it. The destructor frees the context
  // before the surface it targets.
  Surface(int w, int h)
      : s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)), cr(cairo_create(s)) {}
  ~Surface() {
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
  // Flushes so that pending drawing reaches memory. RGB24 keeps each pixel in 32 bits, so pixel
  // (x, y) starts at y × stride + 4x. The mask drops the unused top byte and leaves 0xRRGGBB.
  uint32_t at(int x, int y) {
    cairo_surface_flush(s);
    uint32_t v;
    std::memcpy(&v, cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) + x * 4,
                4);
    return v & 0xffffff;
  }
  // Copies the whole buffer, row padding included, so two results compare equal only when every
  // row matches.
  std::vector<uint8_t> bytes() {
    cairo_surface_flush(s);
    const uint8_t* d = cairo_image_surface_get_data(s);
    return {d, d + cairo_image_surface_get_stride(s) * cairo_image_surface_get_height(s)};
  }
  cairo_surface_t* s;
  cairo_t* cr;
};

// Packs a colour the same way at() returns one: r 0x12, g 0x34, b 0x56 gives 0x123456.
constexpr uint32_t rgb(Rgb c) {
  return (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b;
}

TEST(Painters, TheVoiceDotIsRedWhileNewFilledWhenOwn) {
  struct Case {
    bool own, fresh;
    uint32_t centre, ring;  // the centre pixel and one on the outline (radius 3.6)
  };
  const Case cases[] = {
      {true, true, rgb(kRec), 0},
      {true, false, rgb(kInk), 0},
      {false, true, 0, rgb(kRec)},
      {false, false, 0, rgb(kDim)},
  };
  for (const Case& c : cases) {
    Surface out(12, 12);
    paint_voice_dot(out.cr, 12, 12, c.own, c.fresh);
    // A new image surface starts out zeroed. So a filled dot shows its colour at the centre, while
    // an outline leaves the centre at 0 and marks (9, 6), three pixels out, near the 3.6 radius.
    if (c.own) {
      EXPECT_EQ(out.at(6, 6), c.centre) << c.own << c.fresh;
    } else {
      EXPECT_EQ(out.at(6, 6), 0u) << "an outline leaves the centre empty";
      EXPECT_NE(out.at(9, 6), 0u);
    }
  }
}

TEST(Painters, TheProgressRingFillsClockwiseFromTheTop) {
  // Samples (16, 3) near the top of the circle and (29, 16) at its right edge on a 32 × 32
  // surface.
  auto ring = [](double p) {
    Surface out(32, 32);
    paint_progress_ring(out.cr, 32, 32, p);
    return std::pair(out.at(16, 3), out.at(29, 16));  // top and right of the circle
  };
  // A pixel counts as lit only if all three channels are above 200.
  auto bright = [](uint32_t p) {
    return ((p >> 16) & 0xff) > 200 && ((p >> 8) & 0xff) > 200 && (p & 0xff) > 200;
  };
  const auto idle = ring(0.0);
  // Progress below zero must draw like zero, and 7.0 like 1.0.
  EXPECT_EQ(ring(-1.0), idle);
  EXPECT_FALSE(bright(idle.first));
  EXPECT_FALSE(bright(idle.second));
  // A progress of 0.1 is 36°, past the top sample but short of the right one at 90°. A progress of
  // 0.3 is 108°, so it covers both.
  const auto short_arc = ring(0.1);  // from the top, not yet at three o'clock
  EXPECT_TRUE(bright(short_arc.first));
  EXPECT_FALSE(bright(short_arc.second));
  const auto quarter = ring(0.3);
  EXPECT_TRUE(bright(quarter.first));
  EXPECT_TRUE(bright(quarter.second));
  const auto beyond = ring(7.0);
  EXPECT_EQ(beyond, ring(1.0));
}

TEST(Painters, IndicatorsShowTheirCounts) {
  auto dots_at = [](uint64_t n) {
    Surface out(30, 14);
    paint_dots(out.cr, 30, 14, n);
    return out.bytes();
  };
  // Any dot count from 0 to 6 draws differently from its neighbour, but 6 and 9 draw the same, so
  // the picture stops changing at six.
  EXPECT_NE(dots_at(0), dots_at(1));
  EXPECT_EQ(dots_at(6), dots_at(9));
  EXPECT_NE(dots_at(5), dots_at(6));
  auto bar_at = [](uint64_t n) {
    Surface out(26, 14);
    paint_magnitude(out.cr, 26, 14, n);
    return out.at(20, 7);
  };
  // The bar stops changing at 64, and at that count the pixel at (20, 7) has the dim colour.
  EXPECT_NE(bar_at(1), bar_at(64));
  EXPECT_EQ(bar_at(64), bar_at(200));
  EXPECT_EQ(bar_at(64), rgb(kDim));
}

// ---- Widgets ----

using test::OnDisplay;

// Lists direct children only, in order, by following first-child and next-sibling links.
std::vector<GtkWidget*> children(GtkWidget* w) {
  std::vector<GtkWidget*> out;
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
    out.push_back(c);
  return out;
}

// The instance type check also matches subtypes, so widgets derived from the given type are
// counted too.
int count_type(GtkWidget* box, GType type) {
  int n = 0;
  for (GtkWidget* c : children(box))
    if (G_TYPE_CHECK_INSTANCE_TYPE(c, type)) ++n;
  return n;
}

std::vector<std::string> labels(GtkWidget* box) {
  std::vector<std::string> out;
  for (GtkWidget* c : children(box))
    if (GTK_IS_LABEL(c)) out.push_back(gtk_label_get_text(GTK_LABEL(c)));
  return out;
}

// Builds a reply card from a two-point stroke (0,0) to (1,1), the given age, and a key filled with
// byte b.
ReplyCard reply(uint8_t b, uint64_t age) {
  GestureKey k;
  k.bytes.fill(b);
  return {{{0, 0}, {1, 1}}, age, k};
}

TEST_F(OnDisplay, AVoiceRowShowsThreeReplyCardsAndCountsMore) {
  auto scene = std::make_shared<Scene>();
  auto inbox = Mailbox<Msg>::create();
  AppSender sender(inbox);
  struct Case {
    size_t replies;
    bool own, armed;
    int buttons;  // reply cards, delete and undo, play
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {3, false, false, 3 + 0 + 1, {"2.5s", "7 s"}},
      {4, false, false, 3 + 0 + 1, {"2.5s", "4", "7 s"}},
      {0, true, false, 0 + 1 + 1, {"2.5s", "7 s"}},
      {0, true, true, 0 + 2 + 1, {"2.5s", "7 s"}},
  };
  for (const Case& c : cases) {
    VoiceRow v;
    v.digest.fill(9);
    v.duration = 2500;
    v.own = c.own;
    v.armed = c.armed;
    v.reply_count = c.replies;
    // The row gets at most three reply cards, while reply_count keeps the full number. With four
    // replies the row shows three cards plus a "4" label. The 2500 duration appears as "2.5s".
    for (size_t i = 0; i < std::min<size_t>(c.replies, 3); ++i)
      v.replies.push_back(reply(1, 5));
    VoiceRowWidgets w = voice_row(v, "7 s", scene, sender);
    // Takes ownership of the floating row so that the unref below frees it.
    g_object_ref_sink(w.row);
    GtkWidget* box = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(w.row));
    EXPECT_EQ(count_type(box, GTK_TYPE_BUTTON), c.buttons) << c.replies << c.own << c.armed;
    EXPECT_EQ(labels(box), c.texts);
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(w.age)), std::string("7 s"));
    g_object_unref(w.row);
  }
}

TEST_F(OnDisplay, PlaceGridsHoldFavouritesThenRecentsOrTheSwirl) {
  auto inbox = Mailbox<Msg>::create();
  AppSender sender(inbox);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  g_object_ref_sink(box);
  auto card = [](uint8_t b) {
    GestureKey k;
    k.bytes.fill(b);
    return PlaceCard{k, {{0, 0}, {1, 0}}};
  };
  // With no places at all, the box holds a single drawing area. With favourites only, it holds one
  // section; with both kinds, two sections.
  fill_places(box, {}, {}, sender);
  ASSERT_EQ(children(box).size(), 1u);
  EXPECT_TRUE(GTK_IS_DRAWING_AREA(children(box)[0]));
  // Clears the box between calls, so each count sees only one fill.
  compat::remove_all(box);
  fill_places(box, {card(1)}, {}, sender);
  EXPECT_EQ(children(box).size(), 1u);
  compat::remove_all(box);
  fill_places(box, {card(1), card(2)}, {card(3)}, sender);
  ASSERT_EQ(children(box).size(), 2u);
  // Each section: its mark, then a flow box with one child per place.
  auto flow = children(children(box)[0])[1];
  EXPECT_EQ(children(flow).size(), 2u);
  g_object_unref(box);
}

TEST_F(OnDisplay, TheChooserEndsWithCancelAndPostsEachEntrysIndex) {
  GMainContext* context = g_main_context_default();
  auto inbox = Mailbox<Msg>::create(context);
  std::vector<Msg> got;
  inbox->set_handler([&](Msg m) { got.push_back(std::move(m)); });
  AppSender sender(inbox);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  g_object_ref_sink(box);
  // Two entries plus a trailing cancel control make three children.
  fill_chooser(box, {{{{0, 0}, {1, 1}}, true}, {{{0, 1}, {1, 0}}, false}}, sender);
  auto entries = children(box);
  ASSERT_EQ(entries.size(), 3u);
  // Clicking the entry at index 1 must post ReplyBind with index 1, and clicking the last child
  // must post ReplyCancel.
  g_signal_emit_by_name(entries[1], "clicked");
  g_signal_emit_by_name(entries[2], "clicked");
  // The messages reach the handler only when the default main context runs, so this spins it until
  // both have arrived.
  ASSERT_TRUE(spin_until([&] { return got.size() == 2; }));
  EXPECT_EQ(std::get<msg::ReplyBind>(got[0]).index, 1u);
  EXPECT_TRUE(std::holds_alternative<msg::ReplyCancel>(got[1]));
  compat::remove_all(box);
  fill_chooser(box, {}, sender);
  EXPECT_EQ(children(box).size(), 1u) << "only the cancel control";
  g_object_unref(box);
}

// The mark after a recording: a tick when it is on disk; a warning and a line saying it is lost at
// the end of the run when it is held in memory only.
TEST_F(OnDisplay, TheSavedMarkSaysWhenAVoiceIsKeptInMemoryOnly) {
  SavedMark mark = saved_mark();
  g_object_ref_sink(mark.box);
  auto icon_of = [&] { return std::string(gtk_image_get_icon_name(GTK_IMAGE(mark.image))); };
  EXPECT_FALSE(gtk_widget_get_visible(mark.box));

  show_saved_mark(mark, false);
  EXPECT_TRUE(gtk_widget_get_visible(mark.box));
  EXPECT_EQ(icon_of(), "dialog-warning-symbolic");
  EXPECT_TRUE(gtk_widget_has_css_class(mark.image, "rec"));
  EXPECT_TRUE(gtk_widget_get_visible(mark.note));
  EXPECT_EQ(labels(mark.box), std::vector<std::string>{
                                  "Not saved to disk: this voice is lost when the program closes"});

  show_saved_mark(mark, true);
  EXPECT_TRUE(gtk_widget_get_visible(mark.box));
  EXPECT_EQ(icon_of(), "emblem-ok-symbolic");
  EXPECT_TRUE(gtk_widget_has_css_class(mark.image, "ink"));
  EXPECT_FALSE(gtk_widget_has_css_class(mark.image, "rec"));
  EXPECT_FALSE(gtk_widget_get_visible(mark.note));

  // An empty optional hides the whole mark.
  show_saved_mark(mark, std::nullopt);
  EXPECT_FALSE(gtk_widget_get_visible(mark.box));
  g_object_unref(mark.box);
}

}  // namespace
}  // namespace mirvel::app
