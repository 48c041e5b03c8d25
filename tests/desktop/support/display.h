// A private X server for the tests that need a display, and the few X requests they make:
// finding a window by title, reading its pixels, asking it to close. Input goes through xdotool,
// as a user's would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirvel::test {

// Starts `argv` (looked up in PATH) with `env` (the test's own when empty), its input and, unless
// `in_child` arranges them, its outputs on /dev/null; `in_child` runs in the child just before
// the exec. The child is killed when the test process ends, however it ends. -1 when it cannot
// start.
pid_t spawn_child(std::vector<std::string> argv, std::vector<std::string> env, int close_fd,
                  const std::function<void()>& in_child = {});

class Xvfb {
 public:
  // A server on a free display number; none (with the reason in `why`) when it cannot start.
  static std::unique_ptr<Xvfb> start(int width, int height, std::string* why);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N".
  const std::string& display() const { return display_; }
  // Starts openbox on the server and waits until it manages windows: fullscreen needs one.
  bool start_window_manager();

 private:
  Xvfb() = default;
  pid_t server_ = -1;
  pid_t wm_ = -1;
  std::string display_;
};

// Waits for `done` with a generous limit, checking every 50 ms.
bool wait_for(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(60));

struct WindowInfo {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};
// Top-level windows whose title is `title`, mapped and viewable.
std::vector<WindowInfo> find_windows(const std::string& display, const std::string& title);
// The window's pixels as 0xRRGGBB, row after row; empty when it cannot be read.
std::vector<uint32_t> window_pixels(const std::string& display, unsigned long window, int& width,
                                    int& height);
// Asks the window to close, as the window manager's close button does.
bool request_close(const std::string& display, unsigned long window);

// Runs xdotool with `args` on `display`; true when it succeeded.
bool xdotool(const std::string& display, const std::vector<std::string>& args);

}  // namespace mirvel::test
