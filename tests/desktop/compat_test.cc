/*
 * Tests compat's sizing helpers as plain arithmetic, then, under the OnDisplay fixture, real
 * widgets. A SplitView wrapped in a WidthWatcher collapses when the reported window width is
 * narrow, and remove_all empties a box, a list box and a flow box.
 */
#include "desktop/compat.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "desktop/support/gtk_fixture.h"

// GTK, fontconfig and pango keep process-wide caches that they never free; in a test that
// starts the toolkit they would drown anything of ours.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace mirvel::app::compat {
namespace {

TEST(SidebarWidth, AFractionOfTheViewWithinItsBounds) {
  // The sidebar width is the fraction times the view width, held between 280 and 380. For example
  // 960 × 0.38 = 364.8 gives 364, 600 gives 228 and is raised to 280, and 1920 gives 729.6 and is
  // cut to 380.
  const SidebarSize size{280, 380, 0.38};
  EXPECT_EQ(sidebar_width(0, size), 280);
  EXPECT_EQ(sidebar_width(600, size), 280);
  EXPECT_EQ(sidebar_width(960, size), 364);
  EXPECT_EQ(sidebar_width(1920, size), 380);
  // True when the width is at most the limit times the scale: 700 ≤ 680 × 1.25 = 850, but 681 >
  // 680 × 1.0.
  EXPECT_TRUE(max_width_applies(680, 680, 1.0));
  EXPECT_FALSE(max_width_applies(681, 680, 1.0));
  EXPECT_FALSE(max_width_applies(700, 680, 1.0));
  EXPECT_TRUE(max_width_applies(700, 680, 1.25));  // larger text: "sp" grow
}

using test::OnDisplay;

TEST_F(OnDisplay, ANarrowWindowCollapsesTheSplitViewAndHidesTheSidebar) {
  struct Case {
    int width;
    bool collapsed;
  };
  // 600 is at most 680 and collapses; 960 does not.
  for (const Case c : {Case{600, true}, Case{960, false}}) {
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), c.width, 400);
    SplitView split(gtk_label_new("content"), gtk_label_new("sidebar"), {});
    int changes = 0;
    split.on_collapsed_changed([&](bool) { ++changes; });
    int reported = -1;
    WidthWatcher watcher(split.widget(), [&](int w) {
      reported = w;
      split.set_collapsed(max_width_applies(w, 680, 1.0));
      split.fit(w);
    });
    gtk_window_set_child(GTK_WINDOW(window), watcher.widget());
    gtk_window_present(GTK_WINDOW(window));
    // The width reaches the watcher only after the window is laid out, so the test spins the main
    // loop until the reported width matches.
    ASSERT_TRUE(spin_until([&] { return reported == c.width; })) << "reported " << reported;
    ASSERT_TRUE(spin_until([&] { return split.collapsed() == c.collapsed; })) << c.width;
    EXPECT_EQ(split.show_sidebar(), !c.collapsed) << c.width;
    // The collapsed-changed callback fires only on a real change, so the uncollapsed 960 case sees
    // none.
    EXPECT_EQ(changes, c.collapsed ? 1 : 0) << c.width;
    if (c.collapsed) {
      split.set_show_sidebar(true);
      EXPECT_TRUE(split.show_sidebar());
    }
    gtk_window_destroy(GTK_WINDOW(window));
    // Drains pending events so the destroyed window's work finishes before the next case.
    spin_until([] { return !g_main_context_pending(nullptr); });
  }
}

TEST_F(OnDisplay, RemoveAllEmptiesEveryKindOfBox) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* list = gtk_list_box_new();
  GtkWidget* flow = gtk_flow_box_new();
  // These widgets are never parented, so ref_sink takes ownership of their floating references;
  // the unref in the loop below releases them.
  g_object_ref_sink(box);
  g_object_ref_sink(list);
  g_object_ref_sink(flow);
  for (int i = 0; i < 3; ++i) {
    gtk_box_append(GTK_BOX(box), gtk_label_new("x"));
    gtk_list_box_append(GTK_LIST_BOX(list), gtk_label_new("x"));
    gtk_flow_box_insert(GTK_FLOW_BOX(flow), gtk_label_new("x"), -1);
  }
  for (GtkWidget* w : {box, list, flow}) {
    ASSERT_NE(gtk_widget_get_first_child(w), nullptr);
    remove_all(w);
    EXPECT_EQ(gtk_widget_get_first_child(w), nullptr) << G_OBJECT_TYPE_NAME(w);
    g_object_unref(w);
  }
}

}  // namespace
}  // namespace mirvel::app::compat
