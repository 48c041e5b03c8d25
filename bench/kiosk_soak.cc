// A day at the kiosk, shortened: visitors one after another through the real App in kiosk mode
// on a private X server with a window manager (fullscreen), each drawing a stroke, recording
// two to three seconds, playing it back and leaving the screen to reset. Reports the process's
// memory as visitors come (resident set, its private pages and the X server's shared memory in it,
// the heap in use and what the allocator holds free) beside the data directory, memory per 100
// visitors after the first 50, and the frames the window paints while nobody is there: on the
// start screen once its idle animation is over, and at a place where nothing moves.
//
//   kiosk_soak [visitors] [--late-output] [--trim]      (default 300; about six seconds each)
//
// With --late-output the App's speakers are the program's own device layers on a private
// PipeWire without a session manager (tests/audio/support), as a kiosk's are at a machine's
// boot: the output is linked to the sink 6 s after the start (ALSA, with only its null device,
// stands in until then). The microphone is the paced card's tone. The sink's monitor is listened
// to, and each visitor's voice is reported heard when something louder than silence came out
// while it played.
//
// With --trim the allocator gives its free pages back to the system after each visitor
// (malloc_trim): the resident set then shows what the process holds rather than what the
// allocator keeps at hand, which swings with the frames the window painted last.
//
// Not one of `make bench`'s runs: it takes half an hour. Built with the benchmarks.
#include <adwaita.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/support/alsa_config.h"
#include "audio/support/private_pipewire.h"
#include "desktop/cli.h"
#include "desktop/support/app_harness.h"
#include "desktop/support/display.h"

namespace mirvel::test {
namespace {

using namespace std::chrono_literals;

// A "<field>: <n> kB" line of /proc/self/status, in MB.
double status_mb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  return 0.0;
}

double rss_mb() {
  return status_mb("VmRSS");
}
// The resident set's private pages (the heap, the threads' stacks), without the mapped files and
// the shared memory in which the X server takes the window's frames: a pool that fills as frames
// use it, up to its size, whatever the visitors leave.
double anon_mb() {
  return status_mb("RssAnon");
}
double shm_mb() {
  return status_mb("RssShmem");
}

double heap_mb() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

// Bytes the allocator holds free in its arenas: freed, not yet given back to the system.
double heap_free_mb() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.fordblks) / (1024.0 * 1024.0);
}

long threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  return 0;
}

// Bytes held under the App's data directory (the store's blobs, its index, the saved lists).
double dir_mb(const std::filesystem::path& dir) {
  std::error_code ec;
  uintmax_t total = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return static_cast<double>(total) / (1024.0 * 1024.0);
}

double cpu_secs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  const auto n = static_cast<double>(x.size());
  if (x.size() < 2) return 0.0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double d = n * sxx - sx * sx;
  return d == 0.0 ? 0.0 : (n * sxy - sx * sy) / d;
}

bool shows_icon(GtkWidget* w, const char* name) {
  const char* shown = GTK_IS_IMAGE(w) ? gtk_image_get_icon_name(GTK_IMAGE(w)) : nullptr;
  return shown && std::strcmp(shown, name) == 0;
}

// The paced card's microphone, and the program's own speakers.
class PacedMicrophone final : public client::StreamOpener {
 public:
  Result<audio::io::OpenStream> open_capture(audio::io::CaptureCallback callback) override {
    return paced_->open_capture(std::move(callback));
  }
  Result<audio::io::OpenStream> open_playback(audio::io::PlaybackCallback callback) override {
    return system_->open_playback(std::move(callback));
  }

 private:
  std::shared_ptr<PacedDevice> paced_ = PacedDevice::start();
  std::shared_ptr<client::StreamOpener> system_ = client::system_streams();
};

struct Soak {
  AppHarness& app;
  SinkMonitor* monitor = nullptr;
  int heard = 0, played = 0;
  // Frames painted while visitors recorded, and the time they took.
  uint64_t recording_frames = 0;
  std::chrono::steady_clock::duration recording_paint{}, recording_time{};

  GtkWidget* record_button() { return app.button_with_icon("audio-input-microphone-symbolic"); }
  bool recording() {
    GtkWidget* rec = record_button();
    if (!rec) return false;
    GtkWidget* column = gtk_widget_get_parent(gtk_widget_get_parent(rec));
    return gtk_widget_get_mapped(gtk_widget_get_last_child(column)) &&
           gtk_widget_get_sensitive(rec);
  }
  bool saved_mark() {
    return app.find([](GtkWidget* w) {
      return shows_icon(w, "emblem-ok-symbolic") && gtk_widget_get_mapped(w);
    }) != nullptr;
  }

  // A stroke on the canvas, a different one for each visitor.
  std::vector<std::pair<double, double>> stroke(int visitor) {
    GtkWidget* canvas = app.find([](GtkWidget* w) {
      return GTK_IS_DRAWING_AREA(w) && gtk_widget_get_mapped(w) && gtk_widget_get_width(w) > 400;
    });
    const graphene_rect_t r = app.bounds(canvas);
    const double cx = r.origin.x + r.size.width / 2, cy = r.origin.y + r.size.height / 2;
    const double turn = 1.5 + (visitor % 11) * 0.4, wob = (visitor % 7) * 0.08;
    std::vector<std::pair<double, double>> out;
    for (int i = 0; i <= 24; ++i) {
      const double a = turn * std::numbers::pi * i / 24;
      const double rad = 140 * (1 + wob * std::sin(3 * a));
      out.emplace_back(cx + rad * std::cos(a), cy + 0.8 * rad * std::sin(a));
    }
    return out;
  }

  // One visitor; false when something did not happen as it should (`missed` says what).
  bool visit(int n) {
    auto miss = [&](const char* step) {
      missed = step;
      return false;
    };
    if (!app.drag(stroke(n))) return miss("the stroke");
    if (!app.spin_until([&] { return record_button() != nullptr; }, 20s))
      return miss("the place's voices");
    // A visitor takes a moment to find the button; the panel has crossfaded by then.
    app.spin_for(700ms);
    if (!app.click(record_button())) return miss("the record click");
    if (!app.spin_until([&] { return recording(); }, 10s)) return miss("the recording's start");
    const auto pt0 = app.paint_times();
    const auto started = std::chrono::steady_clock::now();
    app.spin_for(std::chrono::milliseconds(2000 + (n % 3) * 400));
    recording_time += std::chrono::steady_clock::now() - started;
    const auto pt1 = app.paint_times();
    recording_frames += pt1.frames - pt0.frames;
    recording_paint += pt1.total - pt0.total;
    if (!app.click(record_button())) return miss("the stop click");
    if (!app.spin_until([&] { return saved_mark(); }, 10s)) return miss("the saved mark");
    GtkWidget* play = app.button_with_icon("media-playback-start-symbolic");
    const uint64_t loud_before = monitor ? monitor->heard() : 0;
    if (play) {
      app.click(play);
      ++played;
    }
    // The kiosk resets on its own 3 s after the voice was saved.
    if (!app.spin_until([&] { return record_button() == nullptr; }, 20s)) return miss("the reset");
    app.spin_for(500ms);
    if (monitor && play && monitor->heard() > loud_before) ++heard;
    return true;
  }
  const char* missed = "";

  // Frames painted per second over `d` with nothing done.
  double idle_fps(std::chrono::seconds d) {
    const uint64_t before = app.frames_painted();
    app.spin_for(d);
    return static_cast<double>(app.frames_painted() - before) / static_cast<double>(d.count());
  }
};

int run(int visitors, bool late_output, bool trim) {
  std::optional<PrivatePipeWire> pipewire;
  std::optional<AlsaConfig> alsa;
  if (late_output) {
    pipewire.emplace();
    if (!pipewire->ok()) {
      std::fprintf(stderr, "no private PipeWire\n");
      return 1;
    }
    alsa.emplace(kNullAlsa);
  }
  std::string why;
  auto server = Xvfb::start(1920, 1080, &why);
  if (!server) {
    std::fprintf(stderr, "no X server: %s\n", why.c_str());
    return 1;
  }
  if (!server->start_window_manager()) std::fprintf(stderr, "WARN: no window manager\n");
  ::setenv("DISPLAY", server->display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  // As the program chooses it (GSK_RENDERER, when set, still wins: "gl" shows what it was).
  app::choose_renderer();
  if (!gtk_init_check()) return 1;
  adw_init();
  AppOptions options;
  options.mode = app::kModeKiosk;
  if (late_output) options.streams = std::make_shared<PacedMicrophone>();
  const auto app_started = std::chrono::steady_clock::now();
  auto app = AppHarness::start(server->display(), options, &why);
  if (!app) {
    std::fprintf(stderr, "no App: %s\n", why.c_str());
    return 1;
  }
  std::optional<SinkMonitor> monitor;
  if (late_output) {
    app->spin_until([&] { return std::chrono::steady_clock::now() >= app_started + 6s; }, 10s);
    auto linked = std::async(std::launch::async, [] { return PrivatePipeWire::link_output(); });
    app->spin_until([&] { return linked.wait_for(0s) == std::future_status::ready; }, 60s);
    if (!linked.get()) std::fprintf(stderr, "WARN: the App's output could not be linked\n");
    monitor.emplace([](float x) { return std::abs(x) > 1e-4f; });
    if (!monitor->ok()) std::fprintf(stderr, "WARN: the sink's monitor could not be linked\n");
  }
  app->spin_until([&] { return gtk_widget_get_width(GTK_WIDGET(app->window())) >= 1900; }, 10s);
  Soak soak{*app};
  if (monitor) soak.monitor = &*monitor;

  const auto app_ready = std::chrono::steady_clock::now();
  auto report = [&](int n) {
    std::fprintf(
        stderr, "%7d  %5.0f  %6.1f  %7.1f  %6.1f  %7.1f  %7.1f  %7.2f  %7ld  %5.1f\n", n,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - app_ready).count(),
        rss_mb(), anon_mb(), shm_mb(), heap_mb(), heap_free_mb(), dir_mb(app->data_dir()),
        threads(), cpu_secs());
  };
  std::fprintf(
      stderr,
      "visitor  secs  rss_mb  anon_mb  shm_mb  heap_mb  free_mb  data_mb  threads  cpu_s\n");
  report(0);
  double rss_at_50 = 0, heap_at_50 = 0, data_at_50 = 0;
  // From the 50th on, after each visitor: the resident set swings by tens of megabytes as the
  // allocator takes pages and gives them back, so its trend is a line fitted through every
  // visitor rather than the difference of two moments.
  std::vector<double> after_50, rss_after_50, anon_after_50, heap_after_50;
  int failed = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int n = 1; n <= visitors; ++n) {
    const auto came = std::chrono::steady_clock::now();
    const bool ok = soak.visit(n);
    if (trim) ::malloc_trim(0);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - came).count();
    if (!ok)
      std::fprintf(stderr, "visitor %d: %s never came (%.1f s)\n", n, soak.missed, took);
    else if (took > 20.0)
      std::fprintf(stderr, "visitor %d took %.1f s\n", n, took);
    if (!ok) {
      ++failed;
      // Back to the start screen before the next one.
      app->spin_until([&] { return soak.record_button() == nullptr; }, 60s);
    }
    if (n == 50) {
      rss_at_50 = rss_mb();
      heap_at_50 = heap_mb();
      data_at_50 = dir_mb(app->data_dir());
    }
    if (n >= 50) {
      after_50.push_back(n);
      rss_after_50.push_back(rss_mb());
      anon_after_50.push_back(anon_mb());
      heap_after_50.push_back(heap_mb());
    }
    if (n % 10 == 0 || n == visitors) {
      report(n);
    }
    std::fflush(stdout);
  }
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60.0;
  const double rss_end = rss_mb(), heap_end = heap_mb(), data_end = dir_mb(app->data_dir());

  // Nobody there: the start screen, first while its animation after the last stroke runs, then
  // after it; then a place where nothing moves.
  const double anim_fps = soak.idle_fps(5s);
  app->spin_for(90s);
  const double cpu0 = cpu_secs();
  const double start_fps = soak.idle_fps(10s);
  const double start_cpu = (cpu_secs() - cpu0) / 10.0;
  app->drag(soak.stroke(1));
  app->spin_until([&] { return soak.record_button() != nullptr; }, 20s);
  app->spin_for(3s);
  const double cpu1 = cpu_secs();
  const double place_fps = soak.idle_fps(10s);
  const double place_cpu = (cpu_secs() - cpu1) / 10.0;
  std::fprintf(stderr, "after the quiet screens:\n");
  report(visitors);

  std::fprintf(stderr, "\n%d visitors in %.1f min, %d not as scripted\n", visitors, minutes,
               failed);
  if (monitor)
    std::fprintf(stderr, "voices heard on the sink: %d of %d played\n", soak.heard, soak.played);
  if (visitors > 50) {
    const double per = 100.0 / (visitors - 50);
    std::fprintf(stderr,
                 "after the first 50: resident %+.1f MB per 100 visitors, heap %+.1f MB per 100, "
                 "data directory %+.2f MB per 100\n",
                 (rss_end - rss_at_50) * per, (heap_end - heap_at_50) * per,
                 (data_end - data_at_50) * per);
    std::fprintf(stderr,
                 "fitted through each visitor after the first 50: resident %+.1f MB per 100 (its "
                 "private pages %+.1f), heap %+.1f MB per 100\n",
                 slope(after_50, rss_after_50) * 100.0, slope(after_50, anon_after_50) * 100.0,
                 slope(after_50, heap_after_50) * 100.0);
  }
  if (soak.recording_frames > 0)
    std::fprintf(stderr, "while recording: %.1f frames a second, %.1f ms each\n",
                 static_cast<double>(soak.recording_frames) /
                     std::chrono::duration<double>(soak.recording_time).count(),
                 std::chrono::duration<double, std::milli>(soak.recording_paint).count() /
                     static_cast<double>(soak.recording_frames));
  std::fprintf(stderr,
               "frames painted per second: start screen animating %.1f, start screen quiet %.1f "
               "(cpu %.3f cores), quiet place %.1f (cpu %.3f cores)\n",
               anim_fps, start_fps, start_cpu, place_fps, place_cpu);
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace mirvel::test

int main(int argc, char** argv) {
  int visitors = 300;
  bool late_output = false, trim = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--late-output") == 0)
      late_output = true;
    else if (std::strcmp(argv[i], "--trim") == 0)
      trim = true;
    else if (std::atoi(argv[i]) > 0)
      visitors = std::atoi(argv[i]);
  }
  const int status = mirvel::test::run(visitors, late_output, trim);
  std::fflush(stdout);
  std::fflush(stderr);
  // The App's network and threads run until the process ends.
  std::_Exit(status);
}
