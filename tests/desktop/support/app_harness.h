// The real App in the test process, on the private X server: its network on loopback, an audio
// engine whose device is a paced fake (a tone into the microphone, speakers that take what they
// are given in real time), a data directory of its own and a wall clock the test may move on.
// Input goes through xdotool as a user's would; the test looks at the widgets, the pixels on the
// server and the frames the window paints.
//
// The network and the App run for the rest of the process once started: one App per test
// program run, so each test that uses one runs in a process of its own (ctest runs each test
// case alone).
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/gesture_key.h"
#include "base/identity.h"
#include "base/socket_addr.h"
#include "client/audio.h"
#include "desktop/cli.h"
#include "schema/leaf.h"

namespace mirvel::test {

// A sound card that keeps time: every 10 ms the open microphone delivers 480 samples of a
// steady tone and the open speakers take 480 samples.
class PacedDevice final : public client::StreamOpener,
                          public std::enable_shared_from_this<PacedDevice> {
 public:
  static std::shared_ptr<PacedDevice> start();
  Result<audio::io::OpenStream> open_capture(audio::io::CaptureCallback callback) override;
  Result<audio::io::OpenStream> open_playback(audio::io::PlaybackCallback callback) override;
  // The microphone is open.
  bool capture_open() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct AppOptions {
  uint8_t mode = app::kModeOwn;
  // recents.bin before the App starts, newest first.
  std::vector<GestureKey> recents;
  // The window's size; kiosk windows are fullscreen.
  int width = 960, height = 640;
  // The sound devices; none for the paced card.
  std::shared_ptr<client::StreamOpener> streams;
};

class AppHarness {
 public:
  // Starts the App on `display`; null (with the reason in `why`) when it cannot.
  static std::unique_ptr<AppHarness> start(const std::string& display, AppOptions options,
                                           std::string* why);

  GtkWindow* window() const { return window_; }
  const SocketAddr& udp() const { return udp_; }
  const std::filesystem::path& data_dir() const { return data_; }
  // Moves the session's wall clock on (ages of voices and replies).
  void shift_clock(std::chrono::seconds by) { shift_->fetch_add(by.count()); }
  // Frames the window has painted so far.
  uint64_t frames_painted() const { return *paints_; }
  // Time the window's frames took (from before to after painting), and how many there were.
  struct PaintTimes {
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::duration total{};
    uint64_t frames = 0;
  };
  PaintTimes paint_times() const { return *paint_times_; }

  // Iterates the main loop until `done` holds; false after `limit`.
  bool spin_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Iterates the main loop for `d`.
  void spin_for(std::chrono::milliseconds d);

  // The first widget under the window, depth first, for which `pred` holds.
  GtkWidget* find(const std::function<bool(GtkWidget*)>& pred) const;
  std::vector<GtkWidget*> find_all(const std::function<bool(GtkWidget*)>& pred) const;
  // The mapped button that shows the symbolic icon `name`.
  GtkWidget* button_with_icon(const char* name) const;

  // `w`'s bounds in the window's X coordinates.
  graphene_rect_t bounds(GtkWidget* w) const;
  // A click at the middle of `w`, or at (x, y) of the window.
  bool click(GtkWidget* w);
  bool click_at(double x, double y);
  // Moves the pointer to (x, y) of the window.
  bool move_to(double x, double y);
  // Presses the button at (x, y) of the window and holds it; lets it go where the pointer is.
  bool press_at(double x, double y);
  bool release();
  // Whether the paced card's microphone is open (never, with devices of the test's own).
  bool microphone_open() const { return device_ && device_->capture_open(); }
  // A drag through `points` (window coordinates), 30 ms per move.
  bool drag(const std::vector<std::pair<double, double>>& points);
  // The window's pixels as 0xRRGGBB; the pixel at (x, y) of the window.
  std::vector<uint32_t> pixels(int& width, int& height) const;
  uint32_t pixel(double x, double y) const;

 private:
  AppHarness() = default;
  bool xdotool(std::vector<std::string> args);

  std::string display_;
  GtkWindow* window_ = nullptr;
  unsigned long xid_ = 0;
  SocketAddr udp_;
  std::filesystem::path data_;
  std::shared_ptr<PacedDevice> device_;
  std::shared_ptr<std::atomic<int64_t>> shift_ = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<uint64_t> paints_ = std::make_shared<uint64_t>(0);
  std::shared_ptr<PaintTimes> paint_times_ = std::make_shared<PaintTimes>();
};

// A peer on loopback: a UDP socket with an identity of its own.
class LoopbackPeer {
 public:
  LoopbackPeer();
  ~LoopbackPeer();
  // Tells the node at `to` that this peer joins the leaf of `place`.
  bool join(const GestureKey& place, const SocketAddr& to);
  // ... and that it leaves it.
  bool leave(const GestureKey& place, const SocketAddr& to);
  const PeerId& id() const { return identity_.peer_id(); }

 private:
  bool send(const schema::leaf::Message& m, const SocketAddr& to);

  Identity identity_ = Identity::generate();
  int fd_ = -1;
  SocketAddr addr_;
};

// A gesture key of the current version with the given shape bytes.
GestureKey place_key(uint8_t seed);

}  // namespace mirvel::test
