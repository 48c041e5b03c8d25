/*
 * Drives the desktop window. start() brings up the network, the audio engine and the session.
 * assemble() connects a GTK widget tree to a mailbox, so that gestures, clicks, network events,
 * one-second ticks and frame timers all arrive as a Msg handled by update() on the main loop.
 * update() passes each message to the session, then runs the returned Outputs through apply(),
 * which rebuilds lists or starts morphs. refresh() then matches the widgets to the session,
 * queueing redraws only for what changed. A Scene shared with the draw callbacks holds what is
 * painted, and ensure_anim() starts, retimes or stops the frame timer to fit the current animation
 * state.
 */
#include "desktop/app.h"

#include <adwaita.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/print.h"
#include "base/thread.h"
#include "client/audio.h"
#include "client/bootstrap.h"
#include "client/event.h"
#include "client/net.h"
#include "desktop/draw.h"

namespace mirvel::app {

namespace {

using client::Output;
using client::View;

// The split view collapses below this width, in scaled pixels.
constexpr double kCollapseBelowSp = 680.0;
// The plane's status is asked for at most this often.
constexpr uint64_t kPlanePollSecs = 15;
// Period of the live-audio pump timer. set_talk_pump starts that timer only when the session
// reports that live audio needs pumping.
constexpr unsigned kPumpMs = 20;
// An armed voice is disarmed by a one-shot timer this many milliseconds after msg::Arm. The Disarm
// handler compares digests, so a timer left over from an earlier arm does nothing.
constexpr unsigned kDisarmMs = 4000;
// Morph length when a place arrives from a stroke the user just drew (see arrive()).
constexpr double kArrivalMorphSecs = 0.9;
// Morph length when the place changes without a fresh stroke: the previous place's stroke morphs
// into the new one.
constexpr double kStepMorphSecs = 0.5;
// A reply ghost counts as young for this long. Until then ensure_anim reports it, which can keep
// frames coming.
constexpr double kGhostSecs = 0.45;
// The member dots shown at most.
constexpr size_t kMaxMemberDots = 5;
// Used as the accessible label of both the record button and the talk control while the microphone
// opens.
constexpr const char* kOpeningMicText = "Opening the microphone";
// Tooltip and accessible label of the icon refresh() shows while audio exists but the output state
// is Unheard.
constexpr const char* kUnheardText = "No speakers: voices are not heard";
// Tooltip and accessible label of the icon refresh() shows while the session reports the
// microphone lost.
constexpr const char* kMicLostText = "The microphone went away: recording and talk stopped";

// Gives the view's underlying byte, which is the form ink_mode_for takes.
uint8_t view_byte(View v) {
  return static_cast<uint8_t>(v);
}

// Seconds as a double. The result is negative when `later` precedes `earlier`, which is why
// frame() clamps the recording length at zero.
double secs_between(Instant later, Instant earlier) {
  return std::chrono::duration<double>(later - earlier).count();
}

// A main-loop timer that posts a copy of `m` each time it fires (once when `once`).
guint post_every(unsigned ms, const AppSender& sender, Msg m, bool once) {
  // Allocated once per timer and owned by the GLib source. The destroy notify deletes it when the
  // source goes, whether because the callback returned G_SOURCE_REMOVE or because g_source_remove
  // was called.
  struct Timer {
    AppSender sender;
    Msg msg;
    bool once;
  };
  // Returns the source id. Callers keep it for repeating timers so they can remove them later; ids
  // of one-shot timers are dropped.
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Timer*>(data);
        // The result of post is ignored here, so a repeating timer keeps firing until its id is
        // removed.
        t->sender.post(t->msg);
        // A one-shot timer removes itself after its first post, and that removal frees the Timer
        // through the destroy notify.
        return t->once ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      new Timer{sender, std::move(m), once}, [](gpointer p) { delete static_cast<Timer*>(p); });
}

// Adds one of the two classes and removes the other, so exactly one of "ink" and "dim" remains on
// the widget.
void set_ink_or_dim(GtkWidget* w, bool ink) {
  gtk_widget_add_css_class(w, ink ? "ink" : "dim");
  gtk_widget_remove_css_class(w, ink ? "dim" : "ink");
}

// Starts two detached threads that only post messages. Failing to spawn either one is a warning,
// not an error, and the window then runs without network events or without ticks.
void start_threads(Receiver<client::Event> events, const AppSender& sender,
                   std::shared_ptr<NetGate> gate) {
  // The receiver is moved once into a shared_ptr, so the thread lambda captures a pointer rather
  // than the receiver itself.
  auto rx = std::make_shared<Receiver<client::Event>>(std::move(events));
  auto started = spawn_detached("ui-events", [rx, sender, gate] {
    while (true) {
      // Each turn runs in this order: reserve on the gate, receive, ask the gate to admit, then
      // post. update() calls taken() on the same gate when the Net message is handled.
      gate->reserve();
      auto event = rx->recv();
      // An empty receive ends the thread.
      if (!event) return;
      // An event the gate refuses is dropped, and the loop goes back to reserve.
      if (!gate->admit(*event)) continue;
      // The thread also ends once a post fails.
      if (!sender.post(msg::Net{std::move(*event)})) return;
    }
  });
  if (!started) mirvel::print_to(stderr, "WARN: no event thread: {:#}\n", started.error());
  // The do-while sleeps before its first post, so the first Tick arrives about one second after
  // start.
  started = spawn_detached("ui-tick", [sender] {
    do
      std::this_thread::sleep_for(std::chrono::seconds(1));
    while (sender.post(msg::Tick{}));
  });
  if (!started) mirvel::print_to(stderr, "WARN: no tick thread: {:#}\n", started.error());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Start-up

App::Started App::start(const AppInit& init) {
  // The event sink is installed before the network starts. Its receiver travels out through
  // Started, and assemble() hands it to the ui-events thread.
  auto events = client::install_sink();
  // The inbound sender goes to the network client and the receiver to the audio engine.
  auto [inbound_tx, inbound_rx] = client::audio_channel();
  // A relay named by host is resolved by the relay client: the window never waits for DNS.
  auto net = client::start(init.bind, client::relay_from(init.bootstrap), std::move(inbound_tx));
  // A failed network start is fatal. std::_Exit neither flushes stdio nor runs exit handlers,
  // which is why both streams are flushed by hand first.
  if (!net) {
    mirvel::print_to(stderr, "FATAL: network init failed: {:#}\n", net.error());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(2);
  }
  // Packets made by the audio engine reach the session through this channel: the engine gets the
  // sender, the session the receiver.
  auto [outbound_tx, outbound_rx] = make_channel<client::Packet>();
  std::unique_ptr<client::AudioEngine> engine;
  // Only the variable's presence is checked, so any value disables audio. The engine then stays
  // null, as it does when its start fails, and the session runs without audio.
  if (std::getenv("MIRVEL_NO_AUDIO")) {
    mirvel::print_to(stderr, "MIRVEL_NO_AUDIO \u2014 running without audio\n");
  } else {
    auto started = client::AudioEngine::start(std::move(inbound_rx), std::move(outbound_tx));
    if (started)
      engine = std::move(*started);
    else
      mirvel::print_to(stderr, "WARN: audio init failed (running silent): {:#}\n", started.error());
  }
  // tick() and refresh() observe the check's outcome through client::OUTDATED.
  client::spawn_version_check();
  // kModeOwn selects the own configuration; every other mode gets the default one.
  const client::SessionConfig config = init.mode == kModeOwn
                                           ? client::SessionConfig::own()
                                           : client::SessionConfig::default_config();
  return Started{client::Session::with_config(std::move(*net), std::move(engine),
                                              std::move(outbound_rx), config),
                 std::move(events)};
}

// The order matters: the threads start, the App is built, and only then is the mailbox handler
// installed and the first fill and refresh done. The handler captures a raw pointer, so the caller
// must keep the returned App alive for as long as the mailbox can deliver messages.
std::unique_ptr<App> App::assemble(uint8_t mode, bool fullscreen, client::Session session,
                                   Receiver<client::Event> events, GtkWindow* root,
                                   std::shared_ptr<Mailbox<Msg>> box) {
  AppSender sender(box);
  auto net_gate = std::make_shared<NetGate>();
  start_threads(std::move(events), sender, net_gate);
  // Built with new because the constructor is used directly here, not through make_unique.
  std::unique_ptr<App> app(new App(std::move(session), mode, sender, std::move(net_gate)));
  app->build(root, fullscreen);
  App* self = app.get();
  box->set_handler([self](Msg m) { self->update(std::move(m)); });
  // Saves are announced by posting msg::Saved, so the widget work happens in update() on the main
  // loop rather than in the caller of the callback.
  self->session_.on_saved([sender] { sender.post(msg::Saved{}); });
  // Fills the places page and sets every widget once, before any message arrives.
  self->rebuild_places();
  self->refresh();
  return app;
}

// clock_ is the epoch for the scene time that frame() computes. last_ink_ also starts at
// construction, so the idle time that ensure_anim reports counts from start until the first
// stroke.
App::App(client::Session session, uint8_t mode, AppSender sender, std::shared_ptr<NetGate> net_gate)
    : session_(std::move(session)),
      clock_(MonoClock::now()),
      last_ink_(clock_),
      mode_(mode),
      sender_(std::move(sender)),
      net_gate_(std::move(net_gate)) {}

// Removes only the two repeating timers. One-shot Disarm timers are not tracked; they hold a copy
// of the sender, not the App.
App::~App() {
  for (guint* id : {&frame_timer_, &pump_timer_})
    if (*id) g_source_remove(std::exchange(*id, 0));
}

// The top stack starts with only the surface page. ensure_page() adds the bench and update pages
// when refresh() first asks for them.
void App::build(GtkWindow* root, bool fullscreen) {
  top_stack_ = gtk_stack_new();
  gtk_stack_set_transition_type(GTK_STACK(top_stack_), GTK_STACK_TRANSITION_TYPE_CROSSFADE);
  // The bench and the update pages are built when first shown: every page of the stack is
  // measured and styled before the first frame, shown or not.
  gtk_stack_add_named(GTK_STACK(top_stack_), build_surface(), "surface");
  // Shows the surface page until refresh() chooses a page.
  gtk_stack_set_visible_child_name(GTK_STACK(top_stack_), "surface");

  // The breakpoint: the width is read after allocation and acted on from an idle callback.
  width_watcher_ = std::make_unique<compat::WidthWatcher>(top_stack_, [this](int width) {
    // Whether the split collapses is decided by compat::max_width_applies from the width,
    // kCollapseBelowSp and the current text scale.
    split_->set_collapsed(compat::max_width_applies(width, kCollapseBelowSp, compat::text_scale()));
    split_->fit(width);
  });
  // The watcher's widget wraps top_stack_ and becomes the whole window content.
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(root), width_watcher_->widget());

  // In exhibit mode two extra windows are made. Elsewhere, a non-null left_ is what frame() and
  // refresh() test to decide whether to feed them.
  if (mode_ == kModeExhibit) {
    auto side_window = [&](std::string_view title) {
      GtkWidget* w = gtk_window_new();
      gtk_window_set_default_size(GTK_WINDOW(w), kSideWidth, kSideHeight);
      return std::make_unique<SideScreen>(GTK_WINDOW(w), std::string(title), fullscreen);
    };
    left_ = side_window(kLeftTitle);
    right_ = side_window(kRightTitle);
  }
  // Only the root window is made fullscreen here; the side screens are handed the same flag.
  if (fullscreen) gtk_window_fullscreen(root);
}

// The canvas overlay must be built first, because it sets panel_button_, which the collapse
// callback below captures by value.
GtkWidget* App::build_surface() {
  GtkWidget* content = build_canvas_overlay();
  GtkWidget* sidebar = build_panel();
  // The sidebar sizes are passed to SplitView as they stand.
  split_ =
      std::make_unique<compat::SplitView>(content, sidebar, compat::SidebarSize{280, 380, 0.38});
  // The panel button is visible exactly while the split is collapsed. TogglePanel uses it to show
  // or hide the sidebar.
  split_->on_collapsed_changed(
      [panel = panel_button_](bool collapsed) { gtk_widget_set_visible(panel, collapsed); });
  return split_->widget();
}

namespace {

// A heap box holding a sender copy, one per signal connection. The push-to-talk handlers use it
// too; free_drag_data deletes it when the handler is disconnected.
struct DragData {
  AppSender sender;
};

void drag_begin(GtkGestureDrag*, double x, double y, gpointer data) {
  static_cast<DragData*>(data)->sender.post(msg::InkBegin{x, y});
}

// drag-update reports offsets, so the absolute point is the start point plus the offset. For
// example, a start at (100, 40) and an offset of (5, -3) post (105, 37). Without a start point
// nothing is posted.
void drag_update(GtkGestureDrag* g, double dx, double dy, gpointer data) {
  double x, y;
  if (!gtk_gesture_drag_get_start_point(g, &x, &y)) return;
  static_cast<DragData*>(data)->sender.post(msg::InkMove{x + dx, y + dy});
}

void drag_end(GtkGestureDrag*, double, double, gpointer data) {
  static_cast<DragData*>(data)->sender.post(msg::InkEnd{});
}

// Press begins a talk. Both release and cancel end it, and update() drops the second of any two
// equal requests.
void talk_pressed(GtkGestureClick*, int, double, double, gpointer data) {
  static_cast<DragData*>(data)->sender.post(msg::Talk{true});
}

void talk_released(GtkGestureClick*, int, double, double, gpointer data) {
  static_cast<DragData*>(data)->sender.post(msg::Talk{false});
}

void talk_cancelled(GtkGesture*, GdkEventSequence*, gpointer data) {
  static_cast<DragData*>(data)->sender.post(msg::Talk{false});
}

// Called as the closure's destroy notify, once per connection.
void free_drag_data(gpointer p, GClosure*) {
  delete static_cast<DragData*>(p);
}

// Each connection gets its own DragData, so each handler frees only its own.
template <class F>
void connect(GObject* o, const char* signal, F f, const AppSender& sender) {
  g_signal_connect_data(o, signal, G_CALLBACK(f), new DragData{sender}, free_drag_data,
                        GConnectFlags{});
}

// The user data is a heap-allocated shared_ptr to the Scene. It keeps the Scene alive for as long
// as the drawing area keeps its draw function.
void draw_canvas(GtkDrawingArea*, cairo_t* cr, int w, int h, gpointer data) {
  paint_canvas(cr, **static_cast<std::shared_ptr<Scene>*>(data), w, h);
}

void draw_ring(GtkDrawingArea*, cairo_t* cr, int w, int h, gpointer data) {
  paint_record_ring(cr, **static_cast<std::shared_ptr<Scene>*>(data), w, h);
}

// The destroy notify for those heap-allocated shared_ptrs.
void free_scene_ref(gpointer p) {
  delete static_cast<std::shared_ptr<Scene>*>(p);
}

}  // namespace

// Builds the canvas, with overlays stacked on it: the top bar, the saved mark, the step row and
// the chooser row. All of these except the canvas are shown or hidden by refresh().
GtkWidget* App::build_canvas_overlay() {
  canvas_ = gtk_drawing_area_new();
  gtk_widget_set_hexpand(canvas_, true);
  gtk_widget_set_vexpand(canvas_, true);
  // The canvas gets its own reference to scene_, released by free_scene_ref when the draw function
  // is replaced or the widget is destroyed.
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(canvas_), draw_canvas,
                                 new std::shared_ptr<Scene>(scene_), free_scene_ref);
  // Strokes reach update() as InkBegin, then any number of InkMove, then InkEnd.
  GtkGesture* drag = gtk_gesture_drag_new();
  connect(G_OBJECT(drag), "drag-begin", drag_begin, sender_);
  connect(G_OBJECT(drag), "drag-update", drag_update, sender_);
  connect(G_OBJECT(drag), "drag-end", drag_end, sender_);
  gtk_widget_add_controller(canvas_, GTK_EVENT_CONTROLLER(drag));

  GtkWidget* overlay = gtk_overlay_new();
  gtk_overlay_set_child(GTK_OVERLAY(overlay), canvas_);

  // The top bar.
  GtkWidget* bar = hbox(14);
  gtk_widget_set_valign(bar, GTK_ALIGN_START);
  set_margins(bar, 16, 10, 10, 0);
  // The indicators draw from present_cell_ and held_cell_. refresh() writes the new counts into
  // those cells and queues a redraw of the areas kept below.
  Indicator present = dots(present_cell_);
  Indicator held = magnitude(held_cell_);
  dots_area_ = present.area;
  magnitude_area_ = held.area;
  gtk_box_append(GTK_BOX(bar), present.box);
  gtk_box_append(GTK_BOX(bar), held.box);
  gtk_box_append(GTK_BOX(bar), spacer());
  // A device gone, where the user looks and not only on a terminal, shown while it lasts.
  auto device_icon = [&](const char* name, const char* text) {
    GtkWidget* w = icon(name, 18, "dim");
    gtk_widget_set_tooltip_text(w, text);
    set_accessible_label(w, text);
    gtk_widget_set_valign(w, GTK_ALIGN_CENTER);
    gtk_widget_set_visible(w, false);
    gtk_box_append(GTK_BOX(bar), w);
    return w;
  };
  // Voices would otherwise seem to play.
  unheard_icon_ = device_icon("audio-volume-muted-symbolic", kUnheardText);
  // A recording or a talk that ended by itself.
  mic_lost_icon_ = device_icon("microphone-disabled-symbolic", kMicLostText);
  // Hidden unless refresh() finds the view AtPlace with a current place. Its icon and label follow
  // shown_favourite_.
  favourite_button_ =
      icon_button("non-starred-symbolic", "Add to favourites", msg::ToggleFavourite{}, sender_);
  gtk_box_append(GTK_BOX(bar), favourite_button_);
  // Starts hidden; the SplitView collapse callback shows it.
  panel_button_ =
      icon_button("sidebar-show-right-symbolic", "Show the panel", msg::TogglePanel{}, sender_);
  gtk_widget_set_visible(panel_button_, false);
  gtk_box_append(GTK_BOX(bar), panel_button_);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);

  // refresh() updates the mark through show_saved_mark only when the saved state changes.
  saved_mark_ = saved_mark();
  gtk_widget_set_halign(saved_mark_.box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(saved_mark_.box, GTK_ALIGN_START);
  gtk_widget_set_margin_top(saved_mark_.box, 14);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), saved_mark_.box);

  // The left and right step buttons paint the shapes refresh() stores in the scene.
  // right_step_button_ is kept so refresh() can hide it when there is no next shape.
  step_row_ = hbox(0);
  gtk_widget_set_valign(step_row_, GTK_ALIGN_END);
  set_margins(step_row_, 14, 14, 0, 14);
  NavButton left = nav_button(true, scene_, sender_);
  NavButton right = nav_button(false, scene_, sender_);
  left_step_area_ = left.area;
  right_step_area_ = right.area;
  right_step_button_ = right.button;
  gtk_box_append(GTK_BOX(step_row_), left.button);
  gtk_box_append(GTK_BOX(step_row_), spacer());
  gtk_box_append(GTK_BOX(step_row_), right.button);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), step_row_);

  // Filled by rebuild_chooser() and visible only while at a place with a pending choice.
  chooser_row_ = hbox(10);
  gtk_widget_set_valign(chooser_row_, GTK_ALIGN_END);
  gtk_widget_set_halign(chooser_row_, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_bottom(chooser_row_, 14);
  gtk_widget_set_visible(chooser_row_, false);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), chooser_row_);
  return overlay;
}

// The panel is a two-page stack, "places" and "voices". refresh() shows voices only while the view
// is AtPlace with a current place.
GtkWidget* App::build_panel() {
  panel_stack_ = gtk_stack_new();
  gtk_stack_set_transition_type(GTK_STACK(panel_stack_), GTK_STACK_TRANSITION_TYPE_CROSSFADE);
  gtk_widget_add_css_class(panel_stack_, "panel");

  places_box_ = vbox(18);
  set_margins(places_box_, 16, 16, 18, 18);
  GtkWidget* places = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(places), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(places), places_box_);
  gtk_stack_add_named(GTK_STACK(panel_stack_), places, "places");

  // The voices page is the talk and record controls above a scrolling list of recordings.
  GtkWidget* voices = vbox(0);
  GtkWidget* controls = hbox(40);
  gtk_widget_set_halign(controls, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_top(controls, 14);
  gtk_widget_set_margin_bottom(controls, 8);

  // A box that is pressed and held like a button, and is one to a screen reader.
  talk_control_ =
      GTK_WIDGET(g_object_new(GTK_TYPE_BOX, "orientation", GTK_ORIENTATION_VERTICAL, "spacing", 6,
                              "accessible-role", GTK_ACCESSIBLE_ROLE_BUTTON, nullptr));
  // refresh() changes this label to kOpeningMicText while talk is opening.
  set_accessible_label(talk_control_, "Hold to talk");
  gtk_widget_set_valign(talk_control_, GTK_ALIGN_CENTER);
  // Stays hidden until refresh() sees audio and at least one member.
  gtk_widget_set_visible(talk_control_, false);
  member_box_ = hbox(5);
  gtk_widget_set_halign(member_box_, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(talk_control_), member_box_);
  // refresh() sets this icon's opacity from the talk state: 1.0 while talking, 0.8 while opening,
  // 0.55 otherwise.
  speaker_icon_ = icon("audio-speakers-symbolic", 34, "ink");
  gtk_widget_set_opacity(speaker_icon_, 0.55);
  gtk_box_append(GTK_BOX(talk_control_), speaker_icon_);
  // Push-to-talk ends when the press is released or taken away, never on the gesture's
  // "stopped", which comes after a short hold.
  GtkGesture* press = gtk_gesture_click_new();
  // None of the three handlers is connected to the gesture's "stopped" signal.
  connect(G_OBJECT(press), "pressed", talk_pressed, sender_);
  connect(G_OBJECT(press), "released", talk_released, sender_);
  connect(G_OBJECT(press), "cancel", talk_cancelled, sender_);
  gtk_widget_add_controller(talk_control_, GTK_EVENT_CONTROLLER(press));
  gtk_box_append(GTK_BOX(controls), talk_control_);

  GtkWidget* record_column = vbox(2);
  GtkWidget* record_overlay = gtk_overlay_new();
  // The ring is painted from the shared Scene. frame() redraws it while recording, refresh() when
  // the audio, saving or recording state changes.
  record_ring_ = gtk_drawing_area_new();
  gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(record_ring_), 84);
  gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(record_ring_), 84);
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(record_ring_), draw_ring,
                                 new std::shared_ptr<Scene>(scene_), free_scene_ref);
  gtk_overlay_set_child(GTK_OVERLAY(record_overlay), record_ring_);
  record_button_ = gtk_button_new();
  gtk_button_set_child(GTK_BUTTON(record_button_), icon("audio-input-microphone-symbolic", 28));
  add_classes(record_button_, {"circular", "flat", "ink"});
  gtk_widget_set_tooltip_text(record_button_, "Record a voice");
  set_accessible_label(record_button_, "Record a voice");
  gtk_widget_set_halign(record_button_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(record_button_, GTK_ALIGN_CENTER);
  // Each click posts RecordToggle. The button's sensitivity and classes follow the session in
  // refresh().
  post_on_click(record_button_, sender_, msg::RecordToggle{});
  gtk_overlay_add_overlay(GTK_OVERLAY(record_overlay), record_button_);
  gtk_box_append(GTK_BOX(record_column), record_overlay);
  // Shows the length of the recording. frame() sets the text, and refresh() makes it visible while
  // recording or saving.
  record_caption_ = gtk_label_new("");
  add_classes(record_caption_, {"dim", "numeric", "caption"});
  gtk_box_append(GTK_BOX(record_column), record_caption_);
  gtk_box_append(GTK_BOX(controls), record_column);
  gtk_box_append(GTK_BOX(voices), controls);

  // rebuild_voices() fills this list.
  voice_list_ = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(voice_list_), GTK_SELECTION_NONE);
  gtk_widget_add_css_class(voice_list_, "voices");
  GtkWidget* scroller = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scroller, true);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), voice_list_);
  gtk_box_append(GTK_BOX(voices), scroller);
  gtk_stack_add_named(GTK_STACK(panel_stack_), voices, "voices");
  // The places page is shown first.
  gtk_stack_set_visible_child_name(GTK_STACK(panel_stack_), "places");
  return panel_stack_;
}

// Adds a lazily built page the first time it is named. A name already in the stack returns at
// once, and any name other than "bench" or "update" adds nothing.
void App::ensure_page(const char* name) {
  GtkStack* stack = GTK_STACK(top_stack_);
  if (gtk_stack_get_child_by_name(stack, name)) return;
  if (std::string_view(name) == "bench")
    gtk_stack_add_named(stack, build_bench_page(), name);
  else if (std::string_view(name) == "update")
    gtk_stack_add_named(stack, update_page(), name);
}

// bench_label_, payload_entry_, bench_event_box_ and bench_list_ exist only after this has run,
// which is why rebuild_bench() calls ensure_page("bench") before touching them.
GtkWidget* App::build_bench_page() {
  GtkWidget* page = vbox(12);
  set_margins(page, 24, 24, 24, 24);
  bench_label_ = gtk_label_new("");
  gtk_widget_set_halign(bench_label_, GTK_ALIGN_START);
  add_classes(bench_label_, {"monospace", "ink"});
  gtk_box_append(GTK_BOX(page), bench_label_);

  GtkWidget* row = hbox(8);
  GtkWidget* join = gtk_button_new_with_label("join");
  post_on_click(join, sender_, msg::BenchJoin{});
  gtk_box_append(GTK_BOX(row), join);
  GtkWidget* tick = gtk_button_new_with_label("tick");
  post_on_click(tick, sender_, msg::BenchTick{});
  gtk_box_append(GTK_BOX(row), tick);
  // The entry's text is read when a bench event button is clicked, not when it is typed.
  payload_entry_ = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(payload_entry_), "payload hex");
  gtk_editable_set_max_width_chars(GTK_EDITABLE(payload_entry_), 14);
  gtk_box_append(GTK_BOX(row), payload_entry_);
  gtk_box_append(GTK_BOX(page), row);

  bench_event_box_ = hbox(8);
  gtk_box_append(GTK_BOX(page), bench_event_box_);

  bench_list_ = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(bench_list_), GTK_SELECTION_NONE);
  // Aligned to the end, so a short log sits at the bottom of the scroller.
  gtk_widget_set_valign(bench_list_, GTK_ALIGN_END);
  GtkWidget* scroller = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scroller, true);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), bench_list_);
  gtk_box_append(GTK_BOX(page), scroller);

  GtkWidget* close = gtk_button_new_from_icon_name("edit-undo-symbolic");
  set_accessible_label(close, "Close the bench");
  gtk_widget_add_css_class(close, "flat");
  gtk_widget_set_halign(close, GTK_ALIGN_CENTER);
  post_on_click(close, sender_, msg::BenchClose{});
  gtk_box_append(GTK_BOX(page), close);
  return page;
}

// ---------------------------------------------------------------------------------------------
// Messages

void App::before_exit() {
  // Hands the exit to the session; nothing on the widget side changes here.
  session_.finish_before_exit();
}

// Each Msg alternative has one branch, and most end by falling through to refresh(). InkMove,
// Frame, PumpLive and Net messages carrying only Level outputs return early: they arrive many
// times a second, and each of them needs at most a redraw or a timer check.
void App::update(Msg m) {
  const Instant now = MonoClock::now();
  std::visit(
      [&](auto&& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, msg::PlaneStatus>) {
          // Stored for bench_label(). The bench is rebuilt only while it is on screen.
          plane_status_ = std::move(v.status);
          if (session_.view() == View::OnBench) rebuild_bench();
        } else if constexpr (std::is_same_v<T, msg::InkBegin>) {
          session_.touch();
          // Marks the last ink time; ensure_anim reports the seconds since it.
          last_ink_ = now;
          const bool playing = session_.playing().has_value();
          const uint8_t mode = ink_mode_for(view_byte(session_.view()), playing);
          // The reply target is the voice playing when the stroke begins, kept until ink_end()
          // consumes it.
          if (mode == kInkReply) reply_target_ = session_.playing();
          scene_->ink_mode = mode;
          // The stroke restarts from the single press point.
          scene_->live_points.assign(1, Point{v.x, v.y});
        } else if constexpr (std::is_same_v<T, msg::InkMove>) {
          // A move after no stroke, or after ink_end() reset the mode, is ignored.
          if (scene_->ink_mode == kInkNone) return;
          scene_->live_points.push_back(Point{v.x, v.y});
          gtk_widget_queue_draw(canvas_);
          return;
        } else if constexpr (std::is_same_v<T, msg::InkEnd>) {
          ink_end();
        } else if constexpr (std::is_same_v<T, msg::StepLeft>) {
          // step_left and step_right turn the deck position into a Step, which step() carries out.
          step(step_left(session_.current().has_value(), current_deck_index()));
        } else if constexpr (std::is_same_v<T, msg::StepRight>) {
          step(step_right(current_deck_index(), session_.deck().size()));
        } else if constexpr (std::is_same_v<T, msg::ToggleFavourite>) {
          if (const auto& cur = session_.current()) {
            // The key is copied out of the session's current place before the session is asked to
            // change its favourites.
            const GestureKey key = cur->key;
            apply(session_.toggle_favourite(key));
            rebuild_places();
          }
        } else if constexpr (std::is_same_v<T, msg::OpenPlace>) {
          apply(session_.open_place(v.key));
        } else if constexpr (std::is_same_v<T, msg::RecordToggle>) {
          apply(session_.record_toggle());
        } else if constexpr (std::is_same_v<T, msg::Talk>) {
          // A request equal to the present state is dropped. For example, if release and cancel
          // both fire, the second Talk{false} finds talk already off. An opening talk counts as
          // on.
          if (v.on == (session_.talking() || session_.talk_opening())) return;
          // The pump starts or stops only after the session has been told.
          apply(session_.set_talking(v.on));
          set_talk_pump(v.on);
        } else if constexpr (std::is_same_v<T, msg::Play>) {
          apply(session_.play(v.digest));
        } else if constexpr (std::is_same_v<T, msg::Arm>) {
          // Only one voice is armed at a time. Arming A and then B a second later: the Disarm for
          // A, four seconds after A, no longer matches and does nothing, and the one for B clears
          // it.
          armed_ = v.digest;
          rebuild_voices();
          post_every(kDisarmMs, sender_, msg::Disarm{v.digest}, true);
        } else if constexpr (std::is_same_v<T, msg::Disarm>) {
          if (armed_ == v.digest) {
            armed_.reset();
            rebuild_voices();
          }
        } else if constexpr (std::is_same_v<T, msg::Redact>) {
          // Any arm is dropped, and the list is rebuilt after the redaction.
          armed_.reset();
          apply(session_.redact(v.digest));
          rebuild_voices();
        } else if constexpr (std::is_same_v<T, msg::Travel>) {
          apply(session_.travel(v.key));
        } else if constexpr (std::is_same_v<T, msg::ReplyBind>) {
          // The chooser is rebuilt for both bind and cancel.
          apply(session_.reply_bind(v.index));
          rebuild_chooser();
        } else if constexpr (std::is_same_v<T, msg::ReplyCancel>) {
          apply(session_.reply_cancel());
          rebuild_chooser();
        } else if constexpr (std::is_same_v<T, msg::TogglePanel>) {
          split_->set_show_sidebar(!split_->show_sidebar());
        } else if constexpr (std::is_same_v<T, msg::BenchJoin>) {
          apply(session_.bench_join());
        } else if constexpr (std::is_same_v<T, msg::BenchTick>) {
          apply(session_.bench_tick());
        } else if constexpr (std::is_same_v<T, msg::BenchEvent>) {
          // The payload is whatever the entry holds at the moment the event button was clicked.
          const std::string payload = gtk_editable_get_text(GTK_EDITABLE(payload_entry_));
          apply(session_.bench_event(v.name, payload));
        } else if constexpr (std::is_same_v<T, msg::BenchClose>) {
          apply(session_.close_bench());
        } else if constexpr (std::is_same_v<T, msg::Net>) {
          // The gate is told before the event is handled, matching the reserve and admit done on
          // the event thread.
          net_gate_->taken(v.event);
          const client::Outputs outs = session_.handle_event(std::move(v.event));
          // all_of is true for an empty list, so an event with no outputs also skips apply() and
          // refresh(). Only a non-empty list of levels checks the frame timer.
          const bool only_levels = std::all_of(
              outs.begin(), outs.end(), [](const Output& o) { return o.kind == Output::Level; });
          if (only_levels) {
            if (!outs.empty()) ensure_anim();
            return;
          }
          apply(outs);
        } else if constexpr (std::is_same_v<T, msg::Tick>) {
          tick();
        } else if constexpr (std::is_same_v<T, msg::Frame>) {
          // frame() already ends by calling ensure_anim(), so refresh() is skipped.
          frame();
          return;
        } else if constexpr (std::is_same_v<T, msg::PumpLive>) {
          session_.pump_live_audio();
          return;
        } else if constexpr (std::is_same_v<T, msg::Saved>) {
          // Collects the outputs of the save that the on_saved callback announced.
          apply(session_.take_saved());
        }
        // Reached by every branch that did not return, and after every apply().
        refresh();
      },
      m);
}

// Position of the current place in the deck, found by a linear search on its key. Returns nullopt
// when there is no current place or it is not in the deck.
std::optional<size_t> App::current_deck_index() const {
  const auto& cur = session_.current();
  if (!cur) return std::nullopt;
  const auto& deck = session_.deck();
  for (size_t i = 0; i < deck.size(); ++i)
    if (deck[i].key == cur->key) return i;
  return std::nullopt;
}

// A Step of any other kind does nothing.
void App::step(Step s) {
  if (s.kind == Step::StartOver) apply(session_.start_over());
  if (s.kind == Step::Pick) apply(session_.pick(s.index));
}

// Safe to call repeatedly. Turning it on twice keeps a single timer, and turning it off with no
// timer does nothing.
void App::set_talk_pump(bool on) {
  // The session's own thread sends each live packet as it is made; a timer here would be idle
  // work, woken every 20 ms for nothing.
  if (on && !session_.live_needs_pump()) return;
  // The pump posts PumpLive every kPumpMs, and update() turns each one into
  // session_.pump_live_audio() without a refresh.
  if (on && pump_timer_ == 0) pump_timer_ = post_every(kPumpMs, sender_, msg::PumpLive{}, false);
  if (!on && pump_timer_ != 0) g_source_remove(std::exchange(pump_timer_, 0));
}

// The mode and the points are taken out of the scene first, so the scene is cleared even when the
// stroke is then discarded.
void App::ink_end() {
  const uint8_t mode = std::exchange(scene_->ink_mode, kInkNone);
  std::vector<Point> points = std::exchange(scene_->live_points, {});
  gtk_widget_queue_draw(canvas_);
  // Strokes with fewer than kMinStrokePoints points are discarded without telling the session.
  if (points.size() < kMinStrokePoints) return;
  const double w = gtk_widget_get_width(canvas_);
  const double h = gtk_widget_get_height(canvas_);
  // The layout comes from the canvas's current allocation, the same size the points were drawn in.
  const CanvasLayout at = canvas_layout(w, h);
  switch (mode) {
    case kInkSearch:
    case kInkPhrase: {
      // last_stroke_ is set only while the session call and apply() run. If an Arrived output
      // comes back, arrive() morphs from this stroke; it is reset afterwards so later arrivals
      // morph from the previous place instead.
      last_stroke_ = draw::unfit(points, at.cx, at.cy, w, at.size);
      apply(mode == kInkSearch ? session_.finish_stroke(points) : session_.phrase_stroke(points));
      last_stroke_.reset();
      break;
    }
    case kInkReply: {
      // The target is consumed. A reply stroke with no recorded target is dropped after the scene
      // was cleared.
      const std::optional<Digest> target = std::exchange(reply_target_, std::nullopt);
      if (!target) return;
      // The outputs are collected before the ghost is set, and applied after it, so anything they
      // trigger already sees the new ghost.
      const client::Outputs outs = session_.reply_request(*target, points);
      scene_->reply_ghost =
          ReplyGhost{draw::unfit(points, at.cx, at.cy, w, at.size), MonoClock::now()};
      apply(outs);
      break;
    }
    default:
      break;
  }
}

// Carries out each output in order. CandidatesReady can call apply() again with the outputs of
// pick(). Level, PeersChanged and RecordingSaved need nothing here, because frames and refresh()
// pick them up.
void App::apply(const client::Outputs& outputs) {
  for (const Output& o : outputs) {
    switch (o.kind) {
      case Output::CandidatesReady:
        // The first candidate is picked automatically, at the index first_pick gives, but only
        // while choosing with a non-empty deck.
        if (session_.view() == View::Choosing && !session_.deck().empty())
          apply(session_.pick(first_pick(session_.deck().size())));
        break;
      case Output::Arrived:
        // An arrival with no current place is ignored.
        if (session_.current()) arrive();
        break;
      case Output::VoicesChanged:
      case Output::ReplyPublished:
        rebuild_voices();
        break;
      case Output::FlowReset:
        flow_reset();
        break;
      case Output::ChooserChanged:
        rebuild_chooser();
        break;
      case Output::BenchChanged:
        rebuild_bench();
        break;
      case Output::RecordingSaved:
      case Output::Level:
      case Output::PeersChanged:
        break;
    }
  }
}

// The new place's sketch, smoothed, becomes the target. The morph starts from the stroke just
// drawn (kArrivalMorphSecs) if there is one; otherwise from the previous place stroke
// (kStepMorphSecs) if at a place with at least two points; otherwise there is no morph.
void App::arrive() {
  std::vector<Point> target = draw::smooth(session_.current()->sketch);
  const Instant now = MonoClock::now();
  if (last_stroke_) {
    scene_->morph = Morph{std::move(*last_stroke_), now, kArrivalMorphSecs};
    last_stroke_.reset();
  } else if (scene_->at_place && scene_->place_stroke.size() >= 2) {
    scene_->morph = Morph{scene_->place_stroke, now, kStepMorphSecs};
  } else {
    scene_->morph.reset();
  }
  scene_->place_stroke = std::move(target);
  scene_->at_place = true;
  armed_.reset();
  // Clearing the signature makes rebuild_voices() rebuild the list even if the new rows happen to
  // match the old.
  voice_sig_.reset();
  rebuild_voices();
  rebuild_chooser();
}

// Clears everything tied to a place: strokes, morph, live ink, arm and voice signature. The talk
// pump is stopped, and places and chooser are rebuilt.
void App::flow_reset() {
  scene_->at_place = false;
  scene_->place_stroke.clear();
  scene_->morph.reset();
  scene_->ink_mode = kInkNone;
  scene_->live_points.clear();
  armed_.reset();
  voice_sig_.reset();
  set_talk_pump(false);
  rebuild_places();
  rebuild_chooser();
}

// Runs once per Tick, about every second.
void App::tick() {
  const Instant now = MonoClock::now();
  // The plane is polled only while the bench is showing, and poll_plane() throttles it further.
  if (session_.view() == View::OnBench) poll_plane();
  apply(session_.tick(now));
  // Age labels are updated in place rather than by rebuilding the list. Rows are matched by
  // digest, and a label whose digest is no longer listed is left as it is.
  if (!age_labels_.empty()) {
    const std::vector<client::RowVM> rows = session_.list_recordings();
    for (const auto& shown : age_labels_) {
      auto row = std::find_if(rows.begin(), rows.end(),
                              [&](const client::RowVM& r) { return r.digest == shown.first; });
      if (row == rows.end()) continue;
      const std::string text = client::Session::age_str(row->age_secs);
      // The label is set only when its text changed.
      if (text != gtk_label_get_text(GTK_LABEL(shown.second)))
        gtk_label_set_text(GTK_LABEL(shown.second), text.c_str());
    }
  }
  // The outdated line is printed only outside own mode, where refresh() shows the update page
  // instead. outdated_line_due decides, from the counter it is given, which ticks print.
  if (client::OUTDATED.load() && mode_ != kModeOwn && outdated_line_due(outdated_ticks_))
    mirvel::print_to(stderr, "{}\n", kOutdatedLine);
  const std::vector<client::ReplyInvite> invites = session_.pending_replies();
  std::vector<uint64_t> ages;
  for (const auto& i : invites)
    ages.push_back(i.age_secs);
  // ages runs parallel to invites, so the index youngest returns points at the matching invite.
  // With no invites, the ghost is cleared.
  if (auto pick = youngest(ages))
    scene_->invite_ghost = draw::smooth(invites[*pick].shape);
  else
    scene_->invite_ghost.reset();
}

// Runs on each frame-timer tick and updates the time-driven fields of the scene: time, level,
// playback progress and recording length.
void App::frame() {
  const Instant now = MonoClock::now();
  // Seconds since the App was built; the scene uses it as its animation time.
  const double t = secs_between(now, clock_);
  const auto& playing = session_.playing();
  double progress = 0.0;
  // Progress needs both a playing digest and a start time, otherwise it stays 0. The voice's
  // length comes from playing_length()'s cache.
  if (playing && session_.play_started()) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        saturating_since(now, *session_.play_started()));
    progress = playback_progress(static_cast<uint64_t>(elapsed.count()), playing_length(*playing));
  }
  const bool active =
      playing || session_.recording() || session_.talking() || session_.hearing_live();
  scene_->time = t;
  // next_level moves the level from its previous value, given whether anything is active and the
  // session's meter reading.
  scene_->level = next_level(scene_->level, active, session_.vu());
  scene_->playing = playing.has_value();
  scene_->recording = session_.recording();
  // While the recording is saved, the ring and the caption keep its length.
  if (session_.record_started())
    scene_->rec_secs = std::max(secs_between(now, *session_.record_started()), 0.0);
  else if (!session_.saving())
    scene_->rec_secs = 0.0;
  scene_->playing_digest = playing;
  scene_->progress = progress;
  gtk_widget_queue_draw(canvas_);
  // The record ring and caption are repainted frame by frame only while recording.
  if (session_.recording()) {
    gtk_widget_queue_draw(record_ring_);
    const std::string caption = record_caption(scene_->rec_secs);
    if (caption != gtk_label_get_text(GTK_LABEL(record_caption_)))
      gtk_label_set_text(GTK_LABEL(record_caption_), caption.c_str());
  }
  // Only the ring of the playing voice is redrawn each frame.
  if (playing) {
    for (const auto& [digest, ring] : rings_)
      if (digest == *playing) gtk_widget_queue_draw(ring);
  }
  // The VU keeps being posted while the level is above zero or anything is active. side_vu_ holds
  // the last level sent, so once the level falls to 0 one more post carries that 0, and posting
  // then stops.
  if (left_ && (scene_->level > 0.0 || active || side_vu_ > 0.0)) {
    post_side(SideWhich::Left, side_msg::Vu{scene_->level, t});
    post_side(SideWhich::Right, side_msg::Vu{scene_->level, t});
    side_vu_ = scene_->level;
  }
  // Called last, so the frame period fits the state this frame left behind.
  ensure_anim();
}

// Caches one digest's length, so only a change of digest triggers a search of the recordings. A
// digest not found is cached as nullopt too.
std::optional<uint32_t> App::playing_length(const Digest& digest) {
  if (!playing_length_ || playing_length_->first != digest) {
    std::optional<uint32_t> duration;
    for (const client::RowVM& r : session_.list_recordings()) {
      if (r.digest == digest) {
        duration = r.duration;
        break;
      }
    }
    playing_length_.emplace(digest, duration);
  }
  return playing_length_->second;
}

// Brings the scene's playing fields in line with the session. The progress restarts at 0 when the
// playing voice changes.
void App::sync_playing() {
  const std::optional<Digest>& playing = session_.playing();
  if (scene_->playing_digest == playing) return;
  const std::optional<Digest> was = std::exchange(scene_->playing_digest, playing);
  scene_->playing = playing.has_value();
  scene_->progress = 0.0;
  // A ring shows the progress of the voice that plays, and of no other: the one that stopped
  // is cleared now, not at a later frame that may never come.
  for (const auto& [digest, ring] : rings_)
    if (digest == was || digest == playing) gtk_widget_queue_draw(ring);
}

// Collects the animation state and asks wanted_frame_period for a period, where 0 means no frames.
// A running timer with the same period is kept. Otherwise it is removed and, for a non-zero
// period, restarted at the new one.
void App::ensure_anim() {
  const Instant now = MonoClock::now();
  AnimState s;
  s.morph_running =
      scene_->morph && secs_between(now, scene_->morph->start) < scene_->morph->duration;
  s.ghost_young = scene_->reply_ghost && secs_between(now, scene_->reply_ghost->start) < kGhostSecs;
  s.level = scene_->level;
  s.playing = session_.playing().has_value();
  s.recording = session_.recording();
  s.talking = session_.talking();
  s.hearing_live = session_.hearing_live();
  s.at_place = scene_->at_place;
  s.secs_since_ink = whole_secs_since(now, last_ink_);
  const unsigned wanted = wanted_frame_period(s);
  if (frame_timer_ != 0 && frame_period_ == wanted) return;
  if (frame_timer_ != 0) {
    g_source_remove(std::exchange(frame_timer_, 0));
    // The period is cleared together with the timer, so after a removal frame_period_ never
    // describes a timer that no longer runs.
    frame_period_ = 0;
  }
  if (wanted == 0) return;
  frame_timer_ = post_every(wanted, sender_, msg::Frame{}, false);
  frame_period_ = wanted;
}

// Asks at most once per kPlanePollSecs of whole seconds; the first call always asks. This also
// bounds the loop in which PlaneStatus rebuilds the bench, which polls again: a status arriving
// 0.2 s later finds 0 < 15 and returns.
void App::poll_plane() {
  const Instant now = MonoClock::now();
  if (last_plane_poll_ && whole_secs_since(now, *last_plane_poll_) < kPlanePollSecs) return;
  last_plane_poll_ = now;
  // The status is fetched on a detached thread holding the content handle and a sender. The answer
  // returns as msg::PlaneStatus.
  auto started = spawn_detached("plane-status", [content = session_.content(), sender = sender_] {
    sender.post(msg::PlaneStatus{content->status()});
  });
  if (!started)
    mirvel::print_to(stderr, "WARN: cannot ask the store for its status: {:#}\n", started.error());
}

// A missing screen is skipped, so outside exhibit mode this does nothing.
void App::post_side(SideWhich to, SideMsg m) {
  SideScreen* screen = to == SideWhich::Left ? left_.get() : right_.get();
  if (screen) screen->update(std::move(m));
}

void App::refresh() {
  // Top page.
  const char* page = client::OUTDATED.load() && mode_ == kModeOwn ? "update"
                     : session_.view() == View::OnBench           ? "bench"
                                                                  : "surface";
  ensure_page(page);
  gtk_stack_set_visible_child_name(GTK_STACK(top_stack_), page);

  // Indicators, redrawn only when their counts changed.
  const uint64_t present = session_.present_count();
  const uint64_t held = session_.held_voices();
  // exchange returns the old count, so each indicator redraws only when its count changed.
  if (std::exchange(*present_cell_, present) != present) gtk_widget_queue_draw(dots_area_);
  if (std::exchange(*held_cell_, held) != held) gtk_widget_queue_draw(magnitude_area_);

  const auto& cur = session_.current();
  // Being at a place needs both the AtPlace view and a current place.
  const bool at_place = session_.view() == View::AtPlace && cur.has_value();
  gtk_stack_set_visible_child_name(GTK_STACK(panel_stack_), at_place ? "voices" : "places");
  gtk_widget_set_visible(favourite_button_, at_place);
  if (cur) {
    const bool fav = session_.is_favourite(cur->key);
    // shown_favourite_ changes only while a current place exists, so the icon keeps its last state
    // while none does.
    if (std::exchange(shown_favourite_, fav) != fav) {
      gtk_button_set_icon_name(GTK_BUTTON(favourite_button_),
                               fav ? "starred-symbolic" : "non-starred-symbolic");
      set_ink_or_dim(favourite_button_, fav);
      set_accessible_label(favourite_button_, fav ? "Remove from favourites" : "Add to favourites");
    }
  }
  // Three states: nullopt when nothing was saved, true when saved to disk, false when saved for
  // this run only. shown_saved_ starts empty, so the first refresh always sets the mark.
  const std::optional<bool> saved_on_disk =
      session_.saved_at() ? std::optional<bool>(!session_.saved_for_this_run_only()) : std::nullopt;
  if (!shown_saved_ || *shown_saved_ != saved_on_disk) {
    show_saved_mark(saved_mark_, saved_on_disk);
    shown_saved_ = saved_on_disk;
  }

  // The neighbours on the deck.
  std::optional<std::vector<Point>> prev_path, next_path;
  // The previous and next deck entries give the neighbour sketches, and an end of the deck gives
  // none.
  if (const auto at = current_deck_index()) {
    const auto& deck = session_.deck();
    if (*at > 0) prev_path = deck[*at - 1].sketch;
    if (*at + 1 < deck.size()) next_path = deck[*at + 1].sketch;
  }
  StepShapes shapes = step_shapes(scene_->place_stroke, prev_path, next_path);
  const bool pending = session_.pending().has_value();
  // While a choice is pending at a place, the chooser row replaces the step row.
  gtk_widget_set_visible(step_row_, at_place && !pending);
  gtk_widget_set_visible(right_step_button_, shapes.next.has_value());
  std::vector<Point> next = shapes.next ? std::move(*shapes.next) : std::vector<Point>{};
  // The step buttons are painted again only when what they show changed.
  if (shapes.prev != scene_->prev_shape || shapes.prev_opacity != scene_->prev_opacity) {
    scene_->prev_shape = std::move(shapes.prev);
    scene_->prev_opacity = shapes.prev_opacity;
    gtk_widget_queue_draw(left_step_area_);
  }
  if (next != scene_->next_shape || shapes.next_opacity != scene_->next_opacity) {
    scene_->next_shape = std::move(next);
    scene_->next_opacity = shapes.next_opacity;
    gtk_widget_queue_draw(right_step_area_);
  }
  gtk_widget_set_visible(chooser_row_, at_place && pending);

  // Recording, and saving what was recorded: the button waits for the save, and the ring and
  // the caption keep showing the recording's length meanwhile.
  const bool saving = session_.saving();
  const bool recording_now = session_.recording();
  // While the microphone opens the button stays pressable (a second press changes the mind).
  const bool mic_opening = session_.record_opening();
  // The button is disabled while a save runs, and without audio. It keeps the "ink" look unless
  // the microphone is opening or there is no audio.
  gtk_widget_set_sensitive(record_button_, session_.has_audio() && !saving);
  set_ink_or_dim(record_button_, session_.has_audio() && !mic_opening);
  gtk_widget_set_visible(record_caption_, recording_now || saving);
  // The ring moves by frames while recording; otherwise it changes only with these.
  const bool ring_changed =
      std::exchange(scene_->has_audio, session_.has_audio()) != session_.has_audio() ||
      std::exchange(scene_->saving, saving) != saving ||
      std::exchange(scene_->recording, recording_now) != recording_now;
  // The exchanges above run for every flag, so the scene's copy is up to date even when the redraw
  // is skipped.
  if (ring_changed) gtk_widget_queue_draw(record_ring_);
  const std::string_view record_label = recording_now ? "Stop recording"
                                        : mic_opening ? kOpeningMicText
                                                      : "Record a voice";
  // The accessible label is set only when the chosen text differs from the last one set.
  if (std::exchange(shown_record_label_, record_label) != record_label)
    set_accessible_label(record_button_, record_label.data());
  // The unheard icon appears only with audio present, so running without audio shows no warning.
  gtk_widget_set_visible(unheard_icon_, session_.has_audio() && session_.output_state() ==
                                                                    client::OutputState::Unheard);
  gtk_widget_set_visible(mic_lost_icon_, session_.microphone_lost());

  sync_playing();

  // Members and talk. While recording the talk control is hidden but keeps its place: the
  // record button beside it must stay under the pointer that is about to stop the recording.
  const std::vector<bool> talking = session_.member_talking();
  // While recording, visibility is left untouched and only opacity and targeting change, so the
  // control keeps its space in the row.
  const bool recording = session_.recording();
  if (!recording) gtk_widget_set_visible(talk_control_, session_.has_audio() && !talking.empty());
  gtk_widget_set_opacity(talk_control_, recording ? 0.0 : 1.0);
  gtk_widget_set_can_target(talk_control_, !recording);
  // The session ends a talk by itself when the place empties.
  if (!session_.talking()) set_talk_pump(false);
  // Full opacity while talking, 0.8 while the microphone opens, and the resting 0.55 otherwise.
  gtk_widget_set_opacity(speaker_icon_, session_.talking()        ? 1.0
                                        : session_.talk_opening() ? 0.8
                                                                  : 0.55);
  const std::string_view talk_label = session_.talk_opening() ? kOpeningMicText : "Hold to talk";
  if (std::exchange(shown_talk_label_, talk_label) != talk_label)
    set_accessible_label(talk_control_, talk_label.data());
  // At most kMaxMemberDots dots: with eight members, only the first five states are shown. The box
  // is rebuilt only when the list differs from the one shown.
  std::vector<bool> dots(talking.begin(), talking.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                talking.size(), kMaxMemberDots)));
  if (dots != member_dots_) {
    compat::remove_all(member_box_);
    for (bool talks : dots)
      gtk_box_append(GTK_BOX(member_box_), talks ? icon("media-record-symbolic", 8, "ink")
                                                 : icon("radio-symbolic", 8, "dim"));
    member_dots_ = std::move(dots);
  }

  // Side windows.
  if (left_) {
    // The side screens glow while anything sounds locally or any member talks.
    const bool glowing = session_.playing() || session_.recording() || session_.talking() ||
                         session_.hearing_live() ||
                         std::any_of(talking.begin(), talking.end(), [](bool b) { return b; });
    for (SidePost& p :
         side_refresh(scene_->at_place, scene_->place_stroke, glowing, scene_->prev_shape,
                      scene_->prev_opacity, scene_->next_shape, scene_->next_opacity))
      post_side(p.to, std::move(p.msg));
  }

  // The canvas moves by frames while anything moves; otherwise it is painted again only when
  // what it shows changed.
  if (CanvasLook look = canvas_look(); look != shown_canvas_) {
    // Only a changed look triggers this repaint. Frames repaint the canvas anyway while something
    // moves.
    shown_canvas_ = std::move(look);
    gtk_widget_queue_draw(canvas_);
  }
  // Called last, so the frame timer fits the state this refresh produced.
  ensure_anim();
}

// A snapshot of what needs a repaint when it changes. The morph and reply ghost are represented by
// their start instants and live ink by its point count; time, level and progress are left out
// because frames repaint them.
App::CanvasLook App::canvas_look() const {
  const Scene& s = *scene_;
  return CanvasLook{s.at_place,
                    s.place_stroke,
                    s.morph ? std::optional<Instant>(s.morph->start) : std::nullopt,
                    s.invite_ghost,
                    s.reply_ghost ? std::optional<Instant>(s.reply_ghost->start) : std::nullopt,
                    s.ink_mode,
                    s.live_points.size(),
                    s.playing};
}

// ---------------------------------------------------------------------------------------------
// Rebuilding

void App::rebuild_voices() {
  // Builds a signature of every row (digest, held, playing, armed, age and reply ages) and
  // rebuilds the whole list only when it differs from the last one.
  const std::vector<client::RowVM> rows = session_.list_recordings();
  VoiceSig sig;
  for (const client::RowVM& r : rows) {
    std::vector<uint64_t> reply_ages;
    for (const client::ReplyVM& reply : r.replies)
      reply_ages.push_back(reply.age_secs);
    sig.push_back(
        voice_sig_entry(r.digest, r.held, r.playing, armed_ == r.digest, r.age_secs, reply_ages));
  }
  if (voice_sig_ == sig) return;
  voice_sig_ = std::move(sig);
  compat::remove_all(voice_list_);
  age_labels_.clear();
  rings_.clear();
  // An empty list gets a single placeholder row. Age labels and rings stay empty, so tick() and
  // frame() have nothing to update.
  if (rows.empty()) {
    gtk_list_box_append(GTK_LIST_BOX(voice_list_), empty_voice_row());
    return;
  }
  for (const client::RowVM& r : rows) {
    VoiceRow v{r.digest,  r.age_secs,         r.duration,       r.own, r.held,
               r.playing, armed_ == r.digest, r.replies.size(), {}};
    // At most kShownReplies reply cards are built, while the row still carries the full reply
    // count.
    for (size_t i = 0; i < r.replies.size() && i < kShownReplies; ++i)
      v.replies.push_back(ReplyCard{draw::smooth(session_.shape_for(r.replies[i].key)),
                                    r.replies[i].age_secs, r.replies[i].key});
    VoiceRowWidgets w = voice_row(v, client::Session::age_str(r.age_secs), scene_, sender_);
    // The age label and ring of each row are kept by digest, so tick() and frame() can update them
    // without a rebuild.
    age_labels_.emplace_back(r.digest, w.age);
    rings_.emplace_back(r.digest, w.ring);
    gtk_list_box_append(GTK_LIST_BOX(voice_list_), w.row);
  }
}

// Always rebuilt from scratch: favourites first, then recents with any favourites removed.
void App::rebuild_places() {
  compat::remove_all(places_box_);
  auto cards = [&](std::span<const GestureKey> keys) {
    std::vector<PlaceCard> out;
    for (const GestureKey& k : keys)
      out.push_back({k, draw::smooth(session_.shape_for(k))});
    return out;
  };
  const auto& favourites = session_.favourites();
  fill_places(places_box_, cards(favourites),
              cards(recents_without_favourites(session_.recents(), favourites)), sender_);
}

// The row is always emptied first. With nothing pending it stays empty, and refresh() keeps it
// hidden.
void App::rebuild_chooser() {
  compat::remove_all(chooser_row_);
  const auto& pending = session_.pending();
  if (!pending) return;
  std::vector<ChooserEntry> entries;
  for (const client::Candidate& c : pending->deck)
    entries.push_back({c.sketch, c.drawn});
  fill_chooser(chooser_row_, entries, sender_);
}

// Does nothing while no bench is open. Otherwise it makes sure the bench page exists before
// writing to the bench widgets.
void App::rebuild_bench() {
  const auto& open = session_.bench();
  if (!open) return;
  ensure_page("bench");
  BenchView view;
  view.state = open->bench.instance().state();
  for (const auto& [name, value] : open->bench.vars())
    view.vars.emplace_back(name, node::bench::show_value(value));
  view.wire_len = session_.bench_wire_len();
  view.members = open->bench.peers().size();
  gtk_label_set_text(GTK_LABEL(bench_label_), bench_label(view, plane_status_).c_str());
  // Throttled inside poll_plane(), so rebuilding on each bench change does not start a fetch each
  // time.
  poll_plane();

  compat::remove_all(bench_event_box_);
  // Each button carries its event spec. The payload is added from the entry only when the button
  // is clicked.
  for (const auto& [label, spec] : session_.bench_events()) {
    GtkWidget* button = gtk_button_new_with_label(label.c_str());
    gtk_widget_add_css_class(button, "pill");
    post_on_click(button, sender_, msg::BenchEvent{spec});
    gtk_box_append(GTK_BOX(bench_event_box_), button);
  }
  compat::remove_all(bench_list_);
  // One non-activatable row per log line, styled by the class bench_line_class picks for it.
  for (const std::string& line : open->log) {
    GtkWidget* label = gtk_label_new(line.c_str());
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    add_classes(label, {"monospace", bench_line_class(line)});
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), false);
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), label);
    gtk_list_box_append(GTK_LIST_BOX(bench_list_), row);
  }
}

}  // namespace mirvel::app
