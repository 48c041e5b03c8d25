// The App: the one component behind the main window. It owns the user's session, the scene the
// canvas paints, the handles of every widget it changes later, its timers and, in exhibit mode,
// the two side windows. Everything here runs on the UI thread; threads and timers only post.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "client/session.h"
#include "desktop/app_logic.h"
#include "desktop/cli.h"
#include "desktop/compat.h"
#include "desktop/msg.h"
#include "desktop/pages.h"
#include "desktop/scene.h"
#include "desktop/side.h"

namespace mirvel::app {

class App {
 public:
  // What runs before there is a window: the network, the audio and the session, and the
  // receiver of the client's events (`client::install_sink`).
  struct Started {
    client::Session session;
    Receiver<client::Event> events;
  };
  // Starts the network, the audio and the session; ends the process with status 2 when the
  // network cannot start. Touches no toolkit object, so it may run on any thread (while the
  // toolkit loads its styles, say).
  static Started start(const AppInit& init);
  // The App around a session already running: builds the window's content under `root` (and the
  // side windows in exhibit mode) and starts the threads that post client `events` (the receiver
  // of `client::install_sink`) and the ticks.
  static std::unique_ptr<App> assemble(uint8_t mode, bool fullscreen, client::Session session,
                                       Receiver<client::Event> events, GtkWindow* root,
                                       std::shared_ptr<Mailbox<Msg>> box);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void update(Msg m);
  // The main loop has ended and the process is about to end without destructors: a recording
  // under way is stopped, it and the recordings still being saved are finished and reported, and
  // the saved lists written.
  void before_exit();

 private:
  App(client::Session session, uint8_t mode, AppSender sender, std::shared_ptr<NetGate> net_gate);

  // ---- Building
  void build(GtkWindow* root, bool fullscreen);
  GtkWidget* build_surface();
  GtkWidget* build_canvas_overlay();
  GtkWidget* build_panel();
  GtkWidget* build_bench_page();
  // Builds the top page `name` ("bench" or "update") unless it is there already.
  void ensure_page(const char* name);

  // ---- Handling
  void apply(const client::Outputs& outputs);
  void arrive();
  void flow_reset();
  void ink_end();
  void tick();
  void frame();
  void refresh();
  void ensure_anim();
  // What the canvas shows besides what moves by frames (time, level).
  struct CanvasLook {
    bool at_place = false;
    std::vector<Point> place_stroke;
    std::optional<Instant> morph;
    std::optional<std::vector<Point>> invite_ghost;
    std::optional<Instant> reply_ghost;
    uint8_t ink_mode = 0;
    size_t ink_points = 0;
    bool playing = false;
    bool operator==(const CanvasLook&) const = default;
  };
  CanvasLook canvas_look() const;
  // Brings the scene's playing voice in line with the session's and redraws the rings it moves.
  void sync_playing();
  std::optional<uint32_t> playing_length(const Digest& digest);
  void poll_plane();
  void set_talk_pump(bool on);
  void step(Step s);
  std::optional<size_t> current_deck_index() const;

  // ---- Rebuilding
  void rebuild_voices();
  void rebuild_places();
  void rebuild_chooser();
  void rebuild_bench();

  void post_side(SideWhich to, SideMsg m);

  client::Session session_;
  std::shared_ptr<Scene> scene_ = std::make_shared<Scene>();
  std::optional<node::PlaneStatus> plane_status_;
  std::optional<std::vector<Point>> last_stroke_;
  std::optional<VoiceSig> voice_sig_;
  std::vector<std::pair<Digest, GtkWidget*>> age_labels_;
  std::vector<std::pair<Digest, GtkWidget*>> rings_;
  // What the window shows now, so that a refresh that changes nothing paints nothing.
  std::optional<CanvasLook> shown_canvas_;
  std::optional<bool> shown_favourite_;
  std::optional<std::string_view> shown_record_label_;
  std::optional<std::string_view> shown_talk_label_;
  // The saved mark as shown: absent, or whether the voice is on disk.
  std::optional<std::optional<bool>> shown_saved_;
  // The member dots shown, one talking flag each.
  std::vector<bool> member_dots_;
  // The length of the voice playing, read once when it starts: the progress ring needs it every
  // frame.
  std::optional<std::pair<Digest, std::optional<uint32_t>>> playing_length_;
  Instant clock_;
  Instant last_ink_;
  std::optional<Instant> last_plane_poll_;
  guint frame_timer_ = 0;
  unsigned frame_period_ = 0;
  guint pump_timer_ = 0;
  uint32_t outdated_ticks_ = 0;
  std::optional<Digest> reply_target_;
  std::optional<Digest> armed_;
  std::unique_ptr<SideScreen> left_, right_;
  double side_vu_ = 0.0;
  uint8_t mode_;
  AppSender sender_;
  std::shared_ptr<NetGate> net_gate_;

  Counter present_cell_ = std::make_shared<uint64_t>(0);
  Counter held_cell_ = std::make_shared<uint64_t>(0);

  std::unique_ptr<compat::SplitView> split_;
  std::unique_ptr<compat::WidthWatcher> width_watcher_;
  GtkWidget* top_stack_ = nullptr;
  GtkWidget* canvas_ = nullptr;
  GtkWidget* panel_stack_ = nullptr;
  GtkWidget* places_box_ = nullptr;
  GtkWidget* voice_list_ = nullptr;
  GtkWidget* record_ring_ = nullptr;
  GtkWidget* record_caption_ = nullptr;
  GtkWidget* record_button_ = nullptr;
  GtkWidget* talk_control_ = nullptr;
  GtkWidget* member_box_ = nullptr;
  GtkWidget* speaker_icon_ = nullptr;
  GtkWidget* dots_area_ = nullptr;
  GtkWidget* magnitude_area_ = nullptr;
  GtkWidget* favourite_button_ = nullptr;
  // Shown while nothing the window plays can be heard.
  GtkWidget* unheard_icon_ = nullptr;
  GtkWidget* mic_lost_icon_ = nullptr;
  GtkWidget* panel_button_ = nullptr;
  SavedMark saved_mark_{};
  GtkWidget* step_row_ = nullptr;
  GtkWidget* right_step_button_ = nullptr;
  GtkWidget* left_step_area_ = nullptr;
  GtkWidget* right_step_area_ = nullptr;
  GtkWidget* chooser_row_ = nullptr;
  GtkWidget* bench_label_ = nullptr;
  GtkWidget* bench_event_box_ = nullptr;
  GtkWidget* bench_list_ = nullptr;
  GtkWidget* payload_entry_ = nullptr;
};

}  // namespace mirvel::app
