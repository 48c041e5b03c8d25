/*
 * Runs the real App inside the test process against a private X display. It builds the client
 * network on loopback, an audio engine fed by the paced fake device unless the options supply one,
 * a session whose wall clock the test can shift, and the GTK window with the App assembled into
 * it. Once the window is mapped, frame-clock handlers count and time its paints into shared
 * counters that the harness reads. Tests drive it by spinning the main loop, finding widgets by
 * walking the widget tree, and sending pointer input through xdotool children at window
 * coordinates derived from widget bounds. LoopbackPeer speaks the leaf protocol to the App's UDP
 * port from a socket of its own.
 */
#include "desktop/support/app_harness.h"

#include <adwaita.h>
#include <arpa/inet.h>
#include <gdk/x11/gdkx.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>

#include "base/clock.h"
#include "base/thread.h"
#include "client/event.h"
#include "client/net.h"
#include "client/saved_lists.h"
#include "client/session.h"
#include "desktop/app.h"
#include "desktop/component.h"
#include "desktop/support/display.h"
#include "schema/frame.h"
#include "schema/leaf.h"

// Read by xdotool below, which copies the test's environment into the child with only DISPLAY
// replaced.
extern char** environ;

namespace mirvel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- The paced device

struct PacedDevice::State {
  // The device thread calls both callbacks while holding this lock, and opening or closing a
  // stream swaps them under it too, so a closing stream never has its callback cleared halfway
  // through a block.
  std::mutex mu;
  // Empty while no microphone stream is open; the device thread skips an empty callback.
  audio::io::CaptureCallback capture;
  audio::io::PlaybackCallback playback;
};

namespace {

constexpr size_t kBlock = 480;  // 10 ms at 48 kHz

// The handle the engine owns for an open stream. Destroying it clears the callback it was opened
// for, which is what stops delivery. It shares State with the device, so the state stays alive
// whichever of the two goes first.
struct PacedStream final : audio::alsa::Stream {
  PacedStream(std::shared_ptr<PacedDevice::State> s, bool c) : state(std::move(s)), capture(c) {}
  ~PacedStream() override {
    std::lock_guard g(state->mu);
    if (capture)
      state->capture = nullptr;
    else
      state->playback = nullptr;
  }
  // Nothing to do here: the device thread runs all the time, so blocks flow as soon as the
  // callback is set.
  Result<void> play() override { return {}; }
  std::shared_ptr<PacedDevice::State> state;
  bool capture;
};

}  // namespace

// The detached thread holds its own shared_ptr to State and never returns, so State lives for the
// rest of the process. Null comes back only when the thread could not be spawned.
std::shared_ptr<PacedDevice> PacedDevice::start() {
  auto device = std::make_shared<PacedDevice>();
  device->state_ = std::make_shared<State>();
  auto started = spawn_detached("paced-device", [state = device->state_] {
    std::vector<float> tone(kBlock), out(kBlock);
    double phase = 0.0;
    auto next = std::chrono::steady_clock::now();
    while (true) {
      // Sleeping until absolute deadlines, rather than sleeping 10 ms after each block, keeps the
      // average rate at one block per 10 ms even when a wakeup comes late.
      next += 10ms;
      std::this_thread::sleep_until(next);

      for (float& s : tone) {
        s = static_cast<float>(0.3 * std::sin(phase));
        // The phase step is 2π·440/48000 ≈ 0.0576 rad per sample, which gives a 440 Hz sine at
        // amplitude 0.3. The phase carries over from block to block, so the tone has no seams.
        phase += 2.0 * std::numbers::pi * 440.0 / 48000.0;
      }
      // Playback gets a fresh zeroed buffer every block, so whatever the engine writes into it is
      // thrown away.
      std::fill(out.begin(), out.end(), 0.0f);
      // The tone is computed before the lock is taken; only the callback calls run under it.
      std::lock_guard g(state->mu);
      if (state->capture) state->capture(tone);
      if (state->playback) state->playback(out);
    }
  });
  if (!started) return nullptr;
  return device;
}

// The callback is stored before the stream is handed out. A second open_capture replaces the
// earlier callback.
Result<audio::io::OpenStream> PacedDevice::open_capture(audio::io::CaptureCallback callback) {
  std::lock_guard g(state_->mu);
  state_->capture = std::move(callback);
  return audio::io::OpenStream{audio::io::StreamHandle(std::make_unique<PacedStream>(state_, true)),
                               "paced"};
}

Result<audio::io::OpenStream> PacedDevice::open_playback(audio::io::PlaybackCallback callback) {
  std::lock_guard g(state_->mu);
  state_->playback = std::move(callback);
  return audio::io::OpenStream{
      audio::io::StreamHandle(std::make_unique<PacedStream>(state_, false)), "paced"};
}

// True from open_capture until the stream it returned is destroyed.
bool PacedDevice::capture_open() const {
  std::lock_guard g(state_->mu);
  return static_cast<bool>(state_->capture);
}

// ---- The App

std::unique_ptr<AppHarness> AppHarness::start(const std::string& display, AppOptions options,
                                              std::string* why) {
  // Built with new because the constructor is private.
  std::unique_ptr<AppHarness> h(new AppHarness);
  h->display_ = display;
  // mkdtemp fills in the XXXXXX in place. The directory becomes data_ and is exported as
  // MIRVEL_DATA_DIR for the App.
  char tmpl[] = "/tmp/mirvel-app-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    *why = "no temporary directory";
    return nullptr;
  }
  h->data_ = tmpl;
  {
    // Keys are written back to back, kSize bytes each, in the options' order; an empty list still
    // creates an empty file. The block closes the stream before anything reads the file.
    std::ofstream recents(h->data_ / client::kRecentsFileName, std::ios::binary);
    for (const GestureKey& k : options.recents)
      recents.write(reinterpret_cast<const char*>(k.bytes.data()), GestureKey::kSize);
  }
  ::setenv("MIRVEL_DATA_DIR", h->data_.c_str(), 1);
  ::unsetenv("MIRVEL_PEMTO_SOCKET");
  // Avahi must not reach a system bus: mDNS stays off the real network.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/mirvel-test", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mirvel-test", 1);

  // The event sink is handed to App::assemble further down.
  auto events = client::install_sink();
  // The network pushes the audio it receives into this channel, and the engine reads from it.
  auto [inbound_tx, inbound_rx] = client::audio_channel();
  // Port 0 lets the system pick a free port. The port actually bound is read back into udp_, so
  // tests and peers know where to send.
  auto net = client::start(SocketAddr::v4({127, 0, 0, 1}, 0), std::nullopt, std::move(inbound_tx));
  if (!net) {
    *why = "the network did not start: " + net.error().full();
    return nullptr;
  }
  h->udp_ = net->local_addr;
  // With devices of the test's own, device_ stays null and microphone_open reports false.
  std::shared_ptr<client::StreamOpener> device = options.streams;
  if (!device) {
    h->device_ = PacedDevice::start();
    if (!h->device_) {
      *why = "no device thread";
      return nullptr;
    }
    device = h->device_;
  }
  auto [outbound_tx, outbound_rx] = make_channel<client::Packet>();
  auto engine =
      client::AudioEngine::start(std::move(inbound_rx), std::move(outbound_tx), std::move(device));
  if (!engine) {
    *why = "the audio engine did not start: " + engine.error().full();
    return nullptr;
  }
  // Only kModeOwn gets SessionConfig::own; every other mode gets default_for(nullopt).
  const client::SessionConfig config = options.mode == app::kModeOwn
                                           ? client::SessionConfig::own()
                                           : client::SessionConfig::default_for(std::nullopt);
  // The clock captures the same atomic that shift_clock adds to, and keeps it alive on its own.
  // For example, after shift_clock(3600s) the session reads unix_secs() + 3600.
  auto shift = h->shift_;
  client::SessionClock clock{
      [] { return MonoClock::now(); },
      [shift] { return unix_secs() + static_cast<uint64_t>(shift->load()); }};
  auto session =
      client::Session::with_parts(std::move(*net), std::move(*engine), std::move(outbound_rx),
                                  config, client::SavedLists(h->data_), std::move(clock));

  adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_FORCE_DARK);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, app::kStyleSheet.data(),
                                  static_cast<gssize>(app::kStyleSheet.size()));
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The display takes its own reference when the provider is added, so dropping this one leaves
  // the stylesheet in force.
  g_object_unref(css);
  // NON_UNIQUE keeps registration from trying to become or to find a primary instance.
  AdwApplication* application =
      adw_application_new("org.mirvel.WindowTest", G_APPLICATION_NON_UNIQUE);
  // Registered but never run: the harness turns the main loop itself.
  g_application_register(G_APPLICATION(application), nullptr, nullptr);
  GtkWidget* window = adw_application_window_new(GTK_APPLICATION(application));
  gtk_window_set_title(GTK_WINDOW(window), std::string(app::kMainTitle).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  h->window_ = GTK_WINDOW(window);
  auto inbox = app::Mailbox<app::Msg>::create();
  // Lives as long as the process, as the program's own App does.
  app::App::assemble(options.mode, options.mode != app::kModeOwn, std::move(session),
                     std::move(events), GTK_WINDOW(window), inbox)
      .release();
  // The surface and its XID exist only once the window is mapped, which may take up to 60 s here.
  gtk_window_present(GTK_WINDOW(window));
  if (!h->spin_until([&] { return gtk_widget_get_mapped(window); }, 60s)) {
    *why = "the window was not mapped";
    return nullptr;
  }
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  // xid_ is the target of every xdotool --window move and of every pixel read.
  h->xid_ = gdk_x11_surface_get_xid(surface);
  GdkFrameClock* frame_clock = gdk_surface_get_frame_clock(surface);
  // The window outlives this harness (and goes on painting while later tests spin the loop):
  // each handler keeps the times it writes alive.
  using Times = std::shared_ptr<PaintTimes>;
  // GLib calls this when a handler is disconnected or the frame clock is finalized. It deletes the
  // heap shared_ptr and drops that handler's reference to PaintTimes.
  auto release = +[](gpointer data, GClosure*) { delete static_cast<Times*>(data); };
  g_signal_connect_data(frame_clock, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                          (*static_cast<Times*>(data))->started = std::chrono::steady_clock::now();
                        }),
                        new Times(h->paint_times_), release, GConnectFlags{});
  // It adds the time since before-paint stamped `started`. For example, a paint from t to t+4 ms
  // adds 4 ms and one frame, so total/frames is the mean paint time.
  g_signal_connect_data(frame_clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                          PaintTimes& t = **static_cast<Times*>(data);
                          t.total += std::chrono::steady_clock::now() - t.started;
                          ++t.frames;
                        }),
                        new Times(h->paint_times_), release, GConnectFlags{});
  g_signal_connect_data(
      gdk_surface_get_frame_clock(surface), "paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
        // Counts every paint into paints_, which frames_painted reads.
        ++**static_cast<std::shared_ptr<uint64_t>*>(data);
      }),
      new std::shared_ptr<uint64_t>(h->paints_),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<uint64_t>*>(p); },
      GConnectFlags{});
  // Lets the first frames after mapping run before the harness is handed back.
  h->spin_for(300ms);
  return h;
}

bool AppHarness::spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // One dispatch at a time: a loop that always has something due (frames) must not keep the
  // condition from being looked at.
  while (!done()) {
    // done is checked before the deadline, so a condition that already holds succeeds even with a
    // zero limit.
    if (std::chrono::steady_clock::now() > until) return false;
    // A non-blocking iteration that dispatched nothing sleeps 1 ms rather than spinning hot.
    if (!g_main_context_iteration(nullptr, false)) g_usleep(1000);
  }
  return true;
}

void AppHarness::spin_for(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  // The extra second keeps the limit from firing before the deadline condition does, so this
  // returns after about `d`.
  spin_until([&] { return std::chrono::steady_clock::now() >= until; }, d + 1s);
}

namespace {

// Pre-order walk. A false from visit skips that widget's children, while its siblings are still
// visited through the caller's loop.
void walk(GtkWidget* w, const std::function<bool(GtkWidget*)>& visit) {
  if (!visit(w)) return;
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
    walk(c, visit);
}

bool shows_icon(GtkWidget* w, const char* name) {
  if (!GTK_IS_IMAGE(w)) return false;
  const char* shown = gtk_image_get_icon_name(GTK_IMAGE(w));
  return shown && std::strcmp(shown, name) == 0;
}

}  // namespace

GtkWidget* AppHarness::find(const std::function<bool(GtkWidget*)>& pred) const {
  GtkWidget* found = nullptr;
  walk(GTK_WIDGET(window_), [&](GtkWidget* w) {
    // After a match, every later call returns false, so nothing more is descended. A parent that
    // matches therefore wins over its children.
    if (found) return false;
    if (pred(w)) found = w;
    return found == nullptr;
  });
  return found;
}

std::vector<GtkWidget*> AppHarness::find_all(const std::function<bool(GtkWidget*)>& pred) const {
  std::vector<GtkWidget*> out;
  walk(GTK_WIDGET(window_), [&](GtkWidget* w) {
    // Never prunes, so the descendants of a match are collected too.
    if (pred(w)) out.push_back(w);
    return true;
  });
  return out;
}

GtkWidget* AppHarness::button_with_icon(const char* name) const {
  return find([&](GtkWidget* w) {
    // Only mapped buttons count. The button's own subtree, the button included, is searched for an
    // image with that icon name, stopping at the first hit.
    if (!GTK_IS_BUTTON(w) || !gtk_widget_get_mapped(w)) return false;
    bool has = false;
    walk(w, [&](GtkWidget* c) {
      has = has || shows_icon(c, name);
      return !has;
    });
    return has;
  });
}

graphene_rect_t AppHarness::bounds(GtkWidget* w) const {
  graphene_rect_t r;
  // A widget that cannot be placed relative to the window yields an empty rectangle at the origin,
  // which is still shifted below.
  if (!gtk_widget_compute_bounds(w, GTK_WIDGET(window_), &r)) graphene_rect_init(&r, 0, 0, 0, 0);
  double sx = 0, sy = 0;
  // The surface transform is the offset of the window widget inside its X surface. For example, a
  // widget at (10, 20) in a window with a transform of (12, 12) is at (22, 32) in X coordinates.
  gtk_native_get_surface_transform(GTK_NATIVE(window_), &sx, &sy);
  r.origin.x += static_cast<float>(sx);
  r.origin.y += static_cast<float>(sy);
  return r;
}

bool AppHarness::xdotool(std::vector<std::string> args) {
  std::vector<std::string> env{"DISPLAY=" + display_};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.push_back(*e);
  args.insert(args.begin(), "xdotool");
  const pid_t pid = spawn_child(args, env, -1);
  if (pid < 0) return false;
  int status = 0;
  // The App answers the input on this thread's main loop, which turns while xdotool runs.
  spin_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool AppHarness::click(GtkWidget* w) {
  // What changed is laid out at the next frame: the widget is where it will be clicked only
  // then, as it is for a user's hand.
  spin_for(std::chrono::milliseconds(250));
  const graphene_rect_t r = bounds(w);
  // For example, a rectangle at origin (100, 40) with size 80×30 gets a click at (140, 55).
  return click_at(r.origin.x + r.size.width / 2.0, r.origin.y + r.size.height / 2.0);
}

bool AppHarness::click_at(double x, double y) {
  // lround rounds halves away from zero, and --window makes the coordinates relative to the App's
  // X window.
  return xdotool({"mousemove", "--window", std::to_string(xid_), std::to_string(std::lround(x)),
                  std::to_string(std::lround(y)), "click", "1"});
}

bool AppHarness::move_to(double x, double y) {
  return xdotool({"mousemove", "--window", std::to_string(xid_), std::to_string(std::lround(x)),
                  std::to_string(std::lround(y))});
}

bool AppHarness::press_at(double x, double y) {
  return xdotool({"mousemove", "--window", std::to_string(xid_), std::to_string(std::lround(x)),
                  std::to_string(std::lround(y)), "mousedown", "1"});
}

bool AppHarness::release() {
  // There is no move here, so the button comes up wherever the pointer already is.
  return xdotool({"mouseup", "1"});
}

bool AppHarness::drag(const std::vector<std::pair<double, double>>& points) {
  std::vector<std::string> cmd;
  for (size_t i = 0; i < points.size(); ++i) {
    cmd.insert(cmd.end(), {"mousemove", "--window", std::to_string(xid_),
                           std::to_string(std::lround(points[i].first)),
                           std::to_string(std::lround(points[i].second))});
    // The button goes down only after the first move, there is a 30 ms sleep after every point,
    // and it comes up at the last point. For example, three points give move, down, sleep, move,
    // sleep, move, sleep, up; no points give only mouseup.
    if (i == 0) cmd.insert(cmd.end(), {"mousedown", "1"});
    cmd.insert(cmd.end(), {"sleep", "0.03"});
  }
  cmd.insert(cmd.end(), {"mouseup", "1"});
  return xdotool(cmd);
}

std::vector<uint32_t> AppHarness::pixels(int& width, int& height) const {
  return window_pixels(display_, xid_, width, height);
}

uint32_t AppHarness::pixel(double x, double y) const {
  int w = 0, h = 0;
  // The whole window is read on every call.
  const std::vector<uint32_t> px = pixels(w, h);
  const long ix = std::lround(x), iy = std::lround(y);
  // Outside the window, or with no image, the result is 0, the same value as a black pixel.
  if (px.empty() || ix < 0 || iy < 0 || ix >= w || iy >= h) return 0;
  // Row-major indexing: (3, 2) in a window 960 wide is index 2·960 + 3 = 1923.
  return px[static_cast<size_t>(iy) * static_cast<size_t>(w) + static_cast<size_t>(ix)];
}

// ---- A peer

LoopbackPeer::LoopbackPeer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Binding to port 0 lets the system choose; getsockname reads back which port it chose.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  // addr_ is the address this peer advertises in Join.
  addr_ = SocketAddr::v4({127, 0, 0, 1}, ntohs(a.sin_port));
}

LoopbackPeer::~LoopbackPeer() {
  if (fd_ >= 0) ::close(fd_);
}

bool LoopbackPeer::join(const GestureKey& place, const SocketAddr& to) {
  return send(schema::leaf::Join{place, id(), {addr_}, 8}, to);
}

bool LoopbackPeer::leave(const GestureKey& place, const SocketAddr& to) {
  return send(schema::leaf::Leave{place, id()}, to);
}

bool LoopbackPeer::send(const schema::leaf::Message& m, const SocketAddr& to) {
  // The frame carries the current schema version. The result is false when encoding fails or when
  // fewer bytes than the whole frame are sent.
  const schema::Frame f{schema::SCHEMA_VERSION, schema::body::Leaf{m}};
  auto encoded = schema::Frame::encode(f);
  if (!encoded) return false;
  const wire::Bytes& bytes = *encoded;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to.port());
  // Only to.port() is used; the destination host is always loopback.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(bytes.size());
}

GestureKey place_key(uint8_t seed) {
  GestureKey k;
  // Only bytes 0 to 16 are set; any further bytes keep what GestureKey's construction gave them.
  k.bytes[0] = 0x20;
  for (size_t i = 1; i < 17; ++i)
    k.bytes[i] = static_cast<uint8_t>(seed * 37 + i * 11);
  return k;
}

}  // namespace mirvel::test
