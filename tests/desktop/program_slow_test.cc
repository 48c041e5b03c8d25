// The real program under a private X server: it comes up, paints, takes a stroke, honours the
// modes and closes cleanly. It runs in a network namespace of its own, so that nothing it does
// (relay, version check, mDNS) leaves this machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "content/blob_store.h"
#include "desktop/support/display.h"
#include "pemto_daemon/support/daemon_process.h"

namespace mirvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kCannotIsolate = 97;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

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

class Program {
 public:
  // Without `sound` the program runs silent (MIRVEL_NO_AUDIO); with it, ALSA's default device is
  // the tests' clocked card, which takes and delivers samples in real time (no PipeWire answers
  // in the program's runtime directory). Its content is kept in the program, or by the content
  // daemon listening at `pemto_socket` when one is given.
  Program(const std::string& display, std::vector<std::string> args, bool sound = false,
          const fs::path& pemto_socket = {}) {
    char tmpl[] = "/tmp/mirvel-window-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    std::vector<std::string> env{
        "DISPLAY=" + display,
        "GDK_BACKEND=x11",
        "GTK_A11Y=none",
        "NO_AT_BRIDGE=1",
        "GSETTINGS_BACKEND=memory",
        "HOME=" + (dir_ / "home").string(),
        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
        "MIRVEL_DATA_DIR=" + (dir_ / "data").string(),
        pemto_socket.empty() ? "MIRVEL_PEMTO_EMBED=1"
                             : "MIRVEL_PEMTO_SOCKET=" + pemto_socket.string(),
        "MIRVEL_BOOTSTRAP=127.0.0.1:9",
        // Avahi must not reach a system bus: mDNS stays off the real network.
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/mirvel-test",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/mirvel-test",
        "PATH=/usr/bin:/bin",
    };
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      env.push_back(std::string("ASAN_OPTIONS=") + asan);
    if (sound) {
      std::ofstream(dir_ / "asound.conf")
          << "pcm_type.mirvel_clocked { lib \"" CLOCKED_PCM_PATH "\" }\n"
          << "pcm.!default { type mirvel_clocked period_frames 960 }\n";
      env.push_back("ALSA_CONFIG_PATH=" + (dir_ / "asound.conf").string());
    } else {
      env.push_back("MIRVEL_NO_AUDIO=1");
    }
    std::vector<std::string> argv_s{MIRVEL_PROGRAM_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    const std::string out = (dir_ / "out").string(), err = (dir_ / "err").string();
    pid_ = spawn_child(argv_s, env, -1, [out, err] {
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        ::_exit(kCannotIsolate);
      loopback_up();
    });
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The exit status once it has ended, within a generous limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 60s) {
    wait_for([&] { return exited(); }, limit);
    return status_;
  }
  bool exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_)
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_.has_value();
  }
  std::string out() const { return slurp(dir_ / "out"); }
  std::string err() const { return slurp(dir_ / "err"); }
  fs::path data_dir() const { return dir_ / "data"; }
  bool signal(int sig) const { return ::kill(pid_, sig) == 0; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class ProgramOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = Xvfb::start(1280, 800, &why);
    if (!server_) GTEST_SKIP() << why;
  }
  // Waits for `title` to show; skips when the program could not be isolated.
  std::optional<WindowInfo> await_window(Program& p, const std::string& title) {
    std::optional<WindowInfo> found;
    wait_for([&] {
      auto w = find_windows(server_->display(), title);
      if (!w.empty()) found = w.front();
      return found.has_value() || p.exited();
    });
    return found;
  }
  std::unique_ptr<Xvfb> server_;
};

// Share of the pixels of a region that have exactly `colour`, and the count of bright ones.
struct Census {
  double share = 0.0;
  size_t bright = 0;
};
Census census(const std::vector<uint32_t>& px, int width, int x0, int y0, int x1, int y1,
              uint32_t colour) {
  size_t same = 0, all = 0, bright = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const uint32_t p = px[static_cast<size_t>(y) * width + x];
      ++all;
      if (p == colour) ++same;
      if (((p >> 16) & 0xff) > 200 && ((p >> 8) & 0xff) > 200 && (p & 0xff) > 200) ++bright;
    }
  }
  return {all ? static_cast<double>(same) / all : 0.0, bright};
}

constexpr uint32_t kBackground = 0x1e1e23;
// The record button at a place, in the window of 960 x 640: the middle of the panel's width, at
// its top.
constexpr int kRecordX = 777, kRecordY = 56;

// xdotool's commands for a drag through `points` (screen pixels), its moves 30 ms apart.
std::vector<std::string> drag(const std::vector<std::pair<int, int>>& points) {
  std::vector<std::string> cmd;
  for (size_t i = 0; i < points.size(); ++i) {
    cmd.insert(cmd.end(),
               {"mousemove", std::to_string(points[i].first), std::to_string(points[i].second)});
    if (i == 0) cmd.insert(cmd.end(), {"mousedown", "1"});
    cmd.insert(cmd.end(), {"sleep", "0.03"});
  }
  cmd.insert(cmd.end(), {"mouseup", "1"});
  return cmd;
}

// A figure of eight in the middle of the canvas: no verb.
std::vector<std::pair<int, int>> loop_stroke(const WindowInfo& window) {
  std::vector<std::pair<int, int>> out;
  const int cx = window.x + 290, cy = window.y + 330;
  for (int i = 0; i <= 40; ++i) {
    const double a = 2.0 * std::numbers::pi * i / 40.0;
    out.emplace_back(cx + static_cast<int>(150.0 * std::cos(a)),
                     cy + static_cast<int>(110.0 * std::sin(2.0 * a)));
  }
  return out;
}

TEST_F(ProgramOnDisplay, ComesUpPaintsTakesAStrokeAndClosesCleanly) {
  Program p(server_->display(), {});
  auto window = await_window(p, "mirvel");
  if (p.exited() && p.wait_exit() == kCannotIsolate)
    GTEST_SKIP() << "needs a private network namespace (root or user namespaces)";
  ASSERT_TRUE(window) << "no window; stderr:\n" << p.err();
  EXPECT_EQ(window->width, 960);
  EXPECT_EQ(window->height, 640);

  // The canvas (left of the sidebar) is the dark sky, painted.
  int w = 0, h = 0;
  Census before;
  ASSERT_TRUE(wait_for([&] {
    auto px = window_pixels(server_->display(), window->id, w, h);
    if (px.empty() || w < 600 || h < 600) return false;
    before = census(px, w, 40, 120, 540, 520, kBackground);
    return before.share > 0.8;
  })) << "canvas share of background "
      << before.share;

  // A stroke: a loop drawn with the mouse.
  const std::vector<std::string> cmd = drag(loop_stroke(*window));
  ASSERT_TRUE(xdotool(server_->display(), cmd));

  // The stroke became a place: the session says so, and its stroke glows on the canvas.
  ASSERT_TRUE(wait_for([&] {
    const std::string out = p.out();
    return out.find("drew ") != std::string::npos && out.find("engaged ") != std::string::npos;
  })) << "stdout:\n"
      << p.out() << "\nstderr:\n"
      << p.err();
  EXPECT_NE(p.out().find(" \u2014 1 candidate(s)\n"), std::string::npos) << p.out();
  EXPECT_NE(p.out().find("(solo)\n"), std::string::npos) << p.out();
  Census after;
  EXPECT_TRUE(wait_for([&] {
    auto px = window_pixels(server_->display(), window->id, w, h);
    if (px.empty()) return false;
    after = census(px, w, 40, 120, 540, 520, kBackground);
    return after.bright > before.bright + 200;
  })) << "bright pixels before "
      << before.bright << ", after " << after.bright;

  // At a place, a stroke that is no verb is a phrase that starts a new search from itself.
  ASSERT_TRUE(xdotool(server_->display(), cmd));
  EXPECT_TRUE(wait_for([&] { return count(p.out(), "engaged ") == 2; })) << "stdout:\n" << p.out();
  EXPECT_EQ(count(p.out(), "drew "), 2u) << p.out();

  // The left step button at the deck's first entry starts over: the place goes, the sky stays.
  ASSERT_TRUE(
      xdotool(server_->display(), {"mousemove", std::to_string(window->x + 40),
                                   std::to_string(window->y + window->height - 43), "click", "1"}));
  Census reset;
  EXPECT_TRUE(wait_for([&] {
    auto px = window_pixels(server_->display(), window->id, w, h);
    if (px.empty()) return false;
    reset = census(px, w, 40, 120, 540, 520, kBackground);
    return reset.bright + 100 < after.bright && reset.share > 0.8;
  })) << "bright pixels at the place "
      << after.bright << ", after starting over " << reset.bright;

  ASSERT_TRUE(request_close(server_->display(), window->id));
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

// The pixels around the record button's place in `window`; none when it cannot be read.
std::vector<uint32_t> record_button_pixels(const std::string& display, const WindowInfo& window) {
  constexpr int kReach = 20;
  int w = 0, h = 0;
  const std::vector<uint32_t> px = window_pixels(display, window.id, w, h);
  if (px.empty() || w < kRecordX + kReach || h < kRecordY + kReach) return {};
  std::vector<uint32_t> out;
  for (int y = kRecordY - kReach; y < kRecordY + kReach; ++y)
    for (int x = kRecordX - kReach; x < kRecordX + kReach; ++x)
      out.push_back(px[static_cast<size_t>(y) * w + x]);
  return out;
}

// A stroke opens a place, whose panel shows the record button at its top; a press of it records
// a second or so of voice, long enough to be saved, which the clocked card delivers as its clock
// goes.
//
// Pointer input is taken by what the window last laid out: on a busy machine a stroke or a click
// sent as soon as the window maps, or as soon as a place is engaged, meets a window that has not
// yet shown what it is aimed at, and is lost. So each is sent once the window shows its target.
void record_a_voice(const std::string& display, Program& p, const WindowInfo& window) {
  ASSERT_TRUE(wait_for([&] {
    int w = 0, h = 0;
    auto px = window_pixels(display, window.id, w, h);
    return !px.empty() && w >= 600 && h >= 600 &&
           census(px, w, 40, 120, 540, 520, kBackground).share > 0.8;
  })) << "the canvas was never painted";
  const std::vector<uint32_t> before_place = record_button_pixels(display, window);
  ASSERT_FALSE(before_place.empty());

  ASSERT_TRUE(xdotool(display, drag(loop_stroke(window))));
  ASSERT_TRUE(wait_for([&] { return p.out().find("engaged ") != std::string::npos; }))
      << "stdout:\n"
      << p.out() << "\nstderr:\n"
      << p.err();
  // The place's panel has come in (its fade over) once two looks in a row agree.
  std::vector<uint32_t> shown;
  ASSERT_TRUE(wait_for([&] {
    std::vector<uint32_t> now = record_button_pixels(display, window);
    const bool settled = !now.empty() && now != before_place && now == shown;
    shown = std::move(now);
    return settled;
  })) << "the record button never showed";
  ASSERT_TRUE(xdotool(display, {"mousemove", std::to_string(window.x + kRecordX),
                                std::to_string(window.y + kRecordY), "click", "1"}));
  ASSERT_TRUE(wait_for([&] { return p.out().find("audio capture: ") != std::string::npos; }))
      << "the microphone never opened; stdout:\n"
      << p.out() << "\nstderr:\n"
      << p.err();
  std::this_thread::sleep_for(1500ms);
}

// The recordings held in `data_dir`'s store, as the next start would find them.
size_t recordings_on_disk(const fs::path& data_dir) {
  auto store = node::BlobStore::persistent(data_dir / "blobs");
  if (!store) return 0;
  size_t n = 0;
  for (const auto& s : (*store)->all_summaries())
    n += std::holds_alternative<schema::blob::Recording>(s.kind);
  return n;
}

// Told to end while a voice is being recorded, by its window or by a signal (a service manager's
// SIGTERM, a terminal's SIGINT), the program stops the recording, saves it, says so and ends
// cleanly, the same way each time.
TEST_F(ProgramOnDisplay, ARecordingUnderWayIsSavedWhenTheProgramIsToldToEnd) {
  struct Case {
    const char* how;
    int signal;  // 0: the window is closed
  };
  const Case cases[] = {{"window closed", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Program p(server_->display(), {}, /*sound=*/true);
    auto window = await_window(p, "mirvel");
    if (p.exited() && p.wait_exit() == kCannotIsolate)
      GTEST_SKIP() << "needs a private network namespace (root or user namespaces)";
    ASSERT_TRUE(window) << "no window; stderr:\n" << p.err();

    record_a_voice(server_->display(), p, *window);
    if (::testing::Test::HasFatalFailure()) return;

    if (c.signal == 0)
      ASSERT_TRUE(request_close(server_->display(), window->id));
    else
      ASSERT_TRUE(p.signal(c.signal));
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    EXPECT_NE(p.err().find("stopping the recording under way and saving it before closing"),
              std::string::npos)
        << p.err();
    EXPECT_NE(p.out().find("recording saved at "), std::string::npos) << "stdout:\n"
                                                                      << p.out() << "\nstderr:\n"
                                                                      << p.err();
    EXPECT_EQ(recordings_on_disk(p.data_dir()), 1u);
  }
}

// While the program waits for a save at its end (here one the content daemon holds up, frozen,
// for as long as its reply timeout), a further stop signal ends it at once: the user can always
// cut the wait short.
TEST_F(ProgramOnDisplay, AFurtherStopSignalEndsTheWaitForSavesAtOnce) {
  struct Case {
    const char* how;
    int first;  // 0: the window is closed
    int second;
  };
  const Case cases[] = {{"window closed, then SIGTERM", 0, SIGTERM},
                        {"SIGTERM twice", SIGTERM, SIGTERM},
                        {"SIGINT twice", SIGINT, SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    pemto_daemon::testing::TempDir dir;
    // Killed (stopped or not) by its destructor, however the case ends.
    pemto_daemon::testing::DaemonProcess daemon(dir.path(), "d");
    ASSERT_TRUE(daemon.running()) << daemon.stderr_text();
    Program p(server_->display(), {}, /*sound=*/true, daemon.socket());
    auto window = await_window(p, "mirvel");
    if (p.exited() && p.wait_exit() == kCannotIsolate)
      GTEST_SKIP() << "needs a private network namespace (root or user namespaces)";
    ASSERT_TRUE(window) << "no window; stderr:\n" << p.err();
    ASSERT_NE(p.out().find("content plane: pemto at "), std::string::npos) << p.out();

    record_a_voice(server_->display(), p, *window);
    if (::testing::Test::HasFatalFailure()) return;

    // The daemon stops answering: the recording's save waits for its reply.
    ASSERT_TRUE(daemon.signal(SIGSTOP));
    if (c.first == 0)
      ASSERT_TRUE(request_close(server_->display(), window->id));
    else
      ASSERT_TRUE(p.signal(c.first));
    ASSERT_TRUE(wait_for([&] {
      return p.err().find("finishing 1 recording(s) before closing") != std::string::npos;
    })) << p.err();
    ASSERT_FALSE(p.exited()) << p.err();

    ASSERT_TRUE(p.signal(c.second));
    // Far less than the save's wait, which lasts as long as the daemon's reply timeout.
    EXPECT_EQ(p.wait_exit(60s), 128 + c.second) << p.err();
  }
}

TEST_F(ProgramOnDisplay, EachModeFillsItsScreens) {
  ASSERT_TRUE(server_->start_window_manager());
  struct Case {
    std::vector<std::string> args;
    bool fullscreen;
    bool sides;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"--fullscreen"}, true, false},
      {{"--kiosk"}, true, false},
      {{"--exhibit"}, true, true},
  };
  auto is_fullscreen = [](const WindowInfo& w) { return w.width == 1280 && w.height == 800; };
  for (const Case& c : cases) {
    const std::string mode = c.args.empty() ? "own" : c.args.front();
    Program p(server_->display(), c.args);
    auto main_window = await_window(p, "mirvel");
    if (p.exited() && p.wait_exit() == kCannotIsolate)
      GTEST_SKIP() << "needs a private network namespace (root or user namespaces)";
    ASSERT_TRUE(main_window) << mode << ": " << p.err();
    std::vector<std::string> titles{"mirvel"};
    if (c.sides) titles.insert(titles.end(), {"mirvel \u2014 left", "mirvel \u2014 right"});
    for (const std::string& title : titles) {
      std::optional<WindowInfo> shown;
      EXPECT_TRUE(wait_for([&] {
        auto found = find_windows(server_->display(), title);
        if (found.empty()) return false;
        shown = found.front();
        return is_fullscreen(*shown) == c.fullscreen;
      })) << mode
          << ": " << title << " is "
          << (shown ? std::to_string(shown->width) + "x" + std::to_string(shown->height)
                    : "absent");
    }
    if (!c.fullscreen) {
      // Still the size it asked for, some time after it was mapped.
      std::this_thread::sleep_for(300ms);
      auto found = find_windows(server_->display(), "mirvel");
      ASSERT_FALSE(found.empty());
      EXPECT_EQ(found.front().width, 960) << mode;
    }
    if (!c.sides) {
      EXPECT_TRUE(find_windows(server_->display(), "mirvel \u2014 left").empty()) << mode;
      EXPECT_TRUE(find_windows(server_->display(), "mirvel \u2014 right").empty()) << mode;
    }
    ASSERT_TRUE(request_close(server_->display(), main_window->id));
    EXPECT_EQ(p.wait_exit(), 0) << mode << ": " << p.err();
  }
}

TEST_F(ProgramOnDisplay, ANetworkThatCannotStartEndsWithStatusTwoBeforeAnyWindow) {
  // No interface of the private namespace has this address.
  Program p(server_->display(), {"--bind", "192.0.2.1:9"});
  const auto status = p.wait_exit();
  if (status == kCannotIsolate)
    GTEST_SKIP() << "needs a private network namespace (root or user namespaces)";
  EXPECT_EQ(status, 2) << p.err();
  EXPECT_EQ(p.err().rfind("FATAL: network init failed: ", 0), 0u) << p.err();
  EXPECT_TRUE(find_windows(server_->display(), "mirvel").empty());
}

}  // namespace
}  // namespace mirvel::test
