// Small stand-ins for what newer libadwaita offers and Debian's 1.2 lacks: an overlay split view
// (AdwFlap underneath), breakpoints (a width watcher that decides from an idle callback, never
// during size allocation) and emptying containers.
#pragma once

#include <functional>
#include <memory>

typedef struct _GtkWidget GtkWidget;

namespace mirvel::app::compat {

// Removes every child of a box, list box or flow box.
void remove_all(GtkWidget* container);

struct SidebarSize {
  int min_width = 280;
  int max_width = 380;
  double fraction = 0.38;
};
// The sidebar's width in a view `total` pixels wide.
int sidebar_width(int total, const SidebarSize& size);

// A sidebar at the end side of the content; while collapsed it slides over the content and is
// hidden until asked for, otherwise it stands beside it and is shown.
class SplitView {
 public:
  SplitView(GtkWidget* content, GtkWidget* sidebar, SidebarSize size);
  ~SplitView();
  SplitView(const SplitView&) = delete;
  SplitView& operator=(const SplitView&) = delete;

  GtkWidget* widget() const { return flap_; }
  void set_collapsed(bool collapsed);
  bool collapsed() const;
  void set_show_sidebar(bool show);
  bool show_sidebar() const;
  // Runs after every change of the collapsed state.
  void on_collapsed_changed(std::function<void(bool)> callback);
  // Sizes the sidebar for a view `total` pixels wide.
  void fit(int total);

 private:
  static void notify_folded(void* flap, void* pspec, void* self);
  GtkWidget* flap_;
  GtkWidget* sidebar_;
  SidebarSize size_;
  std::function<void(bool)> changed_;
};

// The factor by which the user's text size scales "sp" lengths.
double text_scale();
// Whether "max-width: `max_sp`sp" holds for a width of `width` pixels.
bool max_width_applies(int width, double max_sp, double scale);

// Reports the width `inner` is given, from an idle callback after the allocation that changed
// it (several changes within one main-loop pass are reported once, with the latest width).
// `widget()` is `inner` inside a transparent overlay that takes no input; use it in its place.
class WidthWatcher {
 public:
  WidthWatcher(GtkWidget* inner, std::function<void(int)> on_width);
  ~WidthWatcher();
  WidthWatcher(const WidthWatcher&) = delete;
  WidthWatcher& operator=(const WidthWatcher&) = delete;
  GtkWidget* widget() const { return overlay_; }

  struct State;

 private:
  GtkWidget* overlay_;
  std::shared_ptr<State> state_;
};

}  // namespace mirvel::app::compat
