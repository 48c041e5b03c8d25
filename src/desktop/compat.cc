/*
 * Implements the compat helpers on GTK 4 and libadwaita. SplitView drives an AdwFlap that it owns
 * through a sunk reference. WidthWatcher lays a non-interactive drawing area over the watched
 * widget to learn its width. That width arrives through the drawing area's resize signal and is
 * passed on from a high-priority idle source, so width callbacks never run during size allocation.
 * The watcher, the signal handler and any pending idle source each hold a shared_ptr to one State,
 * so memory stays valid for whichever of them lasts longest.
 */
#include "desktop/compat.h"

#include <adwaita.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace mirvel::app::compat {

// Each pass removes the current first child with the call that matches the container type, and the
// loop ends when no child is left. An unsupported container gets a critical log message and keeps
// its children.
void remove_all(GtkWidget* container) {
  while (GtkWidget* child = gtk_widget_get_first_child(container)) {
    if (GTK_IS_LIST_BOX(container)) {
      gtk_list_box_remove(GTK_LIST_BOX(container), child);
    } else if (GTK_IS_FLOW_BOX(container)) {
      gtk_flow_box_remove(GTK_FLOW_BOX(container), child);
    } else if (GTK_IS_BOX(container)) {
      gtk_box_remove(GTK_BOX(container), child);
    } else {
      g_critical("remove_all: %s is not a box", G_OBJECT_TYPE_NAME(container));
      return;
    }
  }
}

int sidebar_width(int total, const SidebarSize& size) {
  // A negative total counts as 0, and the result is clamped to [min_width, max_width]. With the
  // defaults, 1000 gives floor(380) = 380, 500 gives 190 raised to 280, and 2000 gives 760 cut to
  // 380.
  const double wanted = std::floor(size.fraction * std::max(total, 0));
  return static_cast<int>(
      std::clamp(wanted, static_cast<double>(size.min_width), static_cast<double>(size.max_width)));
}

SplitView::SplitView(GtkWidget* content, GtkWidget* sidebar, SidebarSize size)
    : flap_(GTK_WIDGET(g_object_ref_sink(adw_flap_new()))), sidebar_(sidebar), size_(size) {
  AdwFlap* flap = ADW_FLAP(flap_);
  adw_flap_set_content(flap, content);
  adw_flap_set_flap(flap, sidebar);
  adw_flap_set_flap_position(flap, GTK_PACK_END);
  // The flap starts unfolded and revealed, so the sidebar stands beside the content until
  // set_collapsed(true) is called.
  adw_flap_set_fold_policy(flap, ADW_FLAP_FOLD_POLICY_NEVER);
  adw_flap_set_transition_type(flap, ADW_FLAP_TRANSITION_TYPE_OVER);
  adw_flap_set_modal(flap, true);
  adw_flap_set_swipe_to_open(flap, true);
  adw_flap_set_swipe_to_close(flap, true);
  adw_flap_set_reveal_flap(flap, true);
  // Until fit is called, the sidebar asks only for its minimum width.
  gtk_widget_set_size_request(sidebar, size.min_width, -1);
  g_signal_connect(flap_, "notify::folded", G_CALLBACK(&SplitView::notify_folded), this);
}

SplitView::~SplitView() {
  // Disconnecting first stops a later notify from calling into a destroyed SplitView, even if a
  // parent still keeps the flap alive.
  g_signal_handlers_disconnect_by_data(flap_, this);
  g_object_unref(flap_);
}

void SplitView::notify_folded(void* flap, void*, void* self) {
  auto* view = static_cast<SplitView*>(self);
  // The callback is optional; when none is set, fold changes go unreported.
  if (view->changed_) view->changed_(adw_flap_get_folded(ADW_FLAP(flap)));
}

// Folding closes a revealed flap and unfolding opens it again, since the flap is not locked.
void SplitView::set_collapsed(bool collapsed) {
  adw_flap_set_fold_policy(ADW_FLAP(flap_),
                           collapsed ? ADW_FLAP_FOLD_POLICY_ALWAYS : ADW_FLAP_FOLD_POLICY_NEVER);
}

bool SplitView::collapsed() const {
  return adw_flap_get_folded(ADW_FLAP(flap_));
}

void SplitView::set_show_sidebar(bool show) {
  adw_flap_set_reveal_flap(ADW_FLAP(flap_), show);
}

bool SplitView::show_sidebar() const {
  return adw_flap_get_reveal_flap(ADW_FLAP(flap_));
}

void SplitView::on_collapsed_changed(std::function<void(bool)> callback) {
  changed_ = std::move(callback);
}

void SplitView::fit(int total) {
  gtk_widget_set_size_request(sidebar_, sidebar_width(total, size_), -1);
}

double text_scale() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return 1.0;
  int dpi = -1;
  g_object_get(settings, "gtk-xft-dpi", &dpi, nullptr);
  // gtk-xft-dpi is in 1024ths of a dot per inch, with 96 as the unscaled size. 98304 gives 1.0 and
  // 122880 gives 1.25, while -1 or an unset value gives 1.0.
  return dpi > 0 ? dpi / (96.0 * 1024.0) : 1.0;
}

bool max_width_applies(int width, double max_sp, double scale) {
  // The bound is inclusive: at scale 1.25, 600sp admits widths up to 750 pixels.
  return width <= max_sp * scale;
}

// width is the latest allocated width, and idle is the id of the pending report source, or 0 when
// none is pending.
struct WidthWatcher::State {
  std::function<void(int)> on_width;
  int width = -1;
  guint idle = 0;
};

namespace {

gboolean report_width(gpointer data) {
  auto& state = **static_cast<std::shared_ptr<WidthWatcher::State>*>(data);
  // Clearing the id before calling on_width lets a resize caused by the callback schedule a fresh
  // report.
  state.idle = 0;
  state.on_width(state.width);
  return G_SOURCE_REMOVE;
}

void on_resize(GtkDrawingArea*, int width, int, gpointer data) {
  auto& holder = *static_cast<std::shared_ptr<WidthWatcher::State>*>(data);
  holder->width = width;
  // A pending report will read the width just stored, so a burst of resizes becomes one call.
  if (holder->idle != 0) return;
  // The source holds its own shared_ptr copy, which the destroy notify deletes when the source
  // ends, whether it ran or was removed.
  holder->idle = g_idle_add_full(
      G_PRIORITY_HIGH_IDLE, report_width, new std::shared_ptr<WidthWatcher::State>(holder),
      [](gpointer p) { delete static_cast<std::shared_ptr<WidthWatcher::State>*>(p); });
}

}  // namespace

WidthWatcher::WidthWatcher(GtkWidget* inner, std::function<void(int)> on_width)
    : overlay_(GTK_WIDGET(g_object_ref_sink(gtk_overlay_new()))),
      state_(std::make_shared<State>()) {
  state_->on_width = std::move(on_width);
  gtk_overlay_set_child(GTK_OVERLAY(overlay_), inner);
  // The probe: allocated the overlay's whole size, draws nothing, takes no input.
  GtkWidget* probe = gtk_drawing_area_new();
  gtk_widget_set_can_target(probe, false);
  gtk_widget_set_can_focus(probe, false);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), probe);
  // The handler's shared_ptr copy is freed when the signal handler is destroyed along with the
  // probe.
  g_signal_connect_data(
      probe, "resize", G_CALLBACK(on_resize), new std::shared_ptr<State>(state_),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<State>*>(p); },
      GConnectFlags{});
}

WidthWatcher::~WidthWatcher() {
  // Removing a pending report means on_width is never called after the watcher is gone.
  if (state_->idle != 0) g_source_remove(state_->idle);
  g_object_unref(overlay_);
}

}  // namespace mirvel::app::compat
