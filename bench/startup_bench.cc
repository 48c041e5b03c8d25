// From starting the program to its first painted frame, on a private X server, against the same
// for the least a libadwaita program can show (`minimal_window`: one window of the same size
// filled with the canvas's colour), measured in pairs in the same run. Both run in a network
// namespace of their own, as the window tests run the program, on a data directory that a
// first start has already filled. The frame counts as painted when the canvas's colour shows
// in the middle of the canvas.
//
// `ratio`: the median of the pairs' ratios, each program as it starts by itself (the program
// picks its renderer, the reference takes the toolkit's default); `ratio_same`: the reference
// given the program's own choice of renderer. MIRVEL_STARTUP_PROGRAM names another build of the
// program to measure in its place.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/support/display.h"

namespace mirvel::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned long kCanvas = 0x1e1e23;

void loopback_up() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return;
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &r) == 0) {
    r.ifr_flags |= IFF_UP;
    ::ioctl(s, SIOCSIFFLAGS, &r);
  }
  ::close(s);
}

std::string title_of(Display* d, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

// The viewable top-level window titled `title`, if there is one yet.
std::optional<Window> find(Display* d, const std::string& title) {
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  std::optional<Window> found;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return found;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
        title_of(d, children[i]) == title)
      found = children[i];
  }
  if (children) XFree(children);
  return found;
}

bool painted(Display* d, Window w) {
  XImage* image = XGetImage(d, w, 200, 320, 4, 4, AllPlanes, ZPixmap);
  if (!image) return false;
  bool all = true;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      all = all && (XGetPixel(image, x, y) & 0xffffff) == kCanvas;
  XDestroyImage(image);
  return all;
}

struct Target {
  std::vector<std::string> argv;
  std::string title;
};

// Milliseconds from the start to the first painted frame; none when it never came.
std::optional<double> first_frame(Display* d, const std::string& display, const Target& t,
                                  const fs::path& dir, const std::vector<std::string>& extra) {
  std::vector<std::string> env{
      "DISPLAY=" + display,
      "GDK_BACKEND=x11",
      "NO_AT_BRIDGE=1",
      "GSETTINGS_BACKEND=memory",
      "HOME=" + (dir / "home").string(),
      "XDG_RUNTIME_DIR=" + (dir / "run").string(),
      "MIRVEL_DATA_DIR=" + (dir / "data").string(),
      "MIRVEL_PEMTO_EMBED=1",
      "MIRVEL_BOOTSTRAP=127.0.0.1:9",
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/mirvel-bench",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/mirvel-bench",
      "PATH=/usr/bin:/bin",
  };
  env.insert(env.end(), extra.begin(), extra.end());
  const auto t0 = Clock::now();
  const pid_t pid = spawn_child(t.argv, env, -1, [] {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(97);
    loopback_up();
  });
  if (pid < 0) return std::nullopt;
  std::optional<double> ms;
  std::optional<Window> w;
  while (Clock::now() - t0 < 30s) {
    if (!w) w = find(d, t.title);
    if (w && painted(d, *w)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return std::nullopt;
    std::this_thread::sleep_for(500us);
  }
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  return ms;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_StartUpToFirstFrame(benchmark::State& state) {
  std::string why;
  auto server = Xvfb::start(1280, 800, &why);
  if (!server) {
    state.SkipWithError(why.c_str());
    return;
  }
  Display* d = XOpenDisplay(server->display().c_str());
  const fs::path dir = fs::temp_directory_path() / ("mirvel-startup-" + std::to_string(::getpid()));
  for (const char* sub : {"home", "run", "data"})
    fs::create_directories(dir / sub);
  fs::permissions(dir / "run", fs::perms::owner_all);
  // Another build of the program can be measured in its place (an older one, say).
  const char* other = std::getenv("MIRVEL_STARTUP_PROGRAM");
  const Target program{{other ? other : MIRVEL_PROGRAM_PATH}, "mirvel"};
  const Target reference{{MINIMAL_WINDOW_PATH}, "reference"};

  // A first start fills the data directory (identity, store), as it is on every later start.
  (void)first_frame(d, server->display(), program, dir, {});
  // What the program asks of the toolkit for itself, given to the reference for `ratio_same`.
  const std::vector<std::string> programs_choice{"GSK_RENDERER=cairo", "GDK_DEBUG=gl-disable"};
  const int pairs = static_cast<int>(state.range(0));
  std::vector<double> own, ref, ratios, ref_same, ratios_same;
  for (auto _ : state) {
    for (int i = 0; i < pairs; ++i) {
      auto a = first_frame(d, server->display(), program, dir, {});
      auto b = first_frame(d, server->display(), reference, dir, {});
      auto c = first_frame(d, server->display(), reference, dir, programs_choice);
      if (!a || !b || !c) {
        state.SkipWithError("a program showed no frame");
        break;
      }
      own.push_back(*a);
      ref.push_back(*b);
      ratios.push_back(*a / *b);
      ref_same.push_back(*c);
      ratios_same.push_back(*a / *c);
    }
  }
  XCloseDisplay(d);
  std::error_code ec;
  fs::remove_all(dir, ec);
  state.counters["program_ms"] = median(own);
  state.counters["reference_ms"] = median(ref);
  state.counters["ratio"] = median(ratios);
  state.counters["reference_same_ms"] = median(ref_same);
  state.counters["ratio_same"] = median(ratios_same);
}
BENCHMARK(BM_StartUpToFirstFrame)->Arg(11)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirvel::test
