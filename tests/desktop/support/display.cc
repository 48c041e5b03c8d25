/*
 * Starts and stops the X side of the desktop tests: a private Xvfb server whose display number is
 * read from a pipe, an optional openbox window manager, and child processes launched by a
 * fork/exec helper that ties them to the test's lifetime. It also queries that server directly
 * through Xlib, with each query opening and closing a connection of its own: finding viewable
 * windows by title, reading a window's pixels, and asking a window to close. Polling waits and
 * PATH lookups support the start-up steps.
 */
#include "desktop/support/display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace mirvel::test {

namespace {

using namespace std::chrono_literals;

// Ends a child we started and reaps it.
void stop(pid_t& pid) {
  // pid <= 0 means nothing is running. SIGTERM gets up to 100 polls of 50 ms, 5 s in all, before
  // SIGKILL and a blocking reap. pid ends at -1 either way, so a second call does nothing.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  pid = -1;
}

struct DisplayHandle {
  // Null when the server cannot be reached; every user checks it first.
  Display* d;
  explicit DisplayHandle(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
  ~DisplayHandle() {
    if (d) XCloseDisplay(d);
  }
};

std::string title_of(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  // The length is counted in 32-bit units, so 1024 asks for up to 4096 bytes of _NET_WM_NAME as
  // UTF-8. If that is absent it falls back to WM_NAME, and to an empty string if neither is set.
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    return out;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

void collect(Display* d, Window w, const std::string& title, std::vector<WindowInfo>& out) {
  XWindowAttributes a;
  // A window matches only when it is viewable and its title is exactly `title`. Its position is
  // translated into root coordinates.
  if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && title_of(d, w) == title) {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    out.push_back({w, x, y, a.width, a.height});
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  // Children are searched whether or not their parent matched, so the whole tree under the root is
  // covered.
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n; ++i)
      collect(d, children[i], title, out);
    if (children) XFree(children);
  }
}

}  // namespace

bool in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // Using <= also examines the empty entry after a trailing colon. For example, "/usr/bin:/bin"
  // (13 characters) checks /usr/bin/name, then /bin/name, and stops when start reaches 14.
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string file = dirs.substr(start, end - start) + "/" + name;
    if (::access(file.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

pid_t spawn_child(std::vector<std::string> argv, std::vector<std::string> env, int close_fd,
                  const std::function<void()>& in_child) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) {
    // The parent gets the child's pid, or -1 when fork failed.
    return pid < 0 ? -1 : pid;
  }
  // Whatever happens to the test, its servers and programs end with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Checking the parent after prctl covers a parent that died before the death signal was armed.
  if (::getppid() != parent) ::_exit(127);
  // Lets the child drop the parent's end of a pipe, such as the read end Xvfb must not hold.
  if (close_fd >= 0) ::close(close_fd);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  // stdin always reads /dev/null. stdout and stderr do too, unless in_child is given, which can
  // set them up itself.
  if (!in_child) {
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  if (in_child) in_child();
  std::vector<char*> args, envp;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  // An empty env means the child inherits the test's environment.
  if (env.empty())
    ::execvp(args[0], args.data());
  else
    ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

std::unique_ptr<Xvfb> Xvfb::start(int width, int height, std::string* why) {
  int fds[2];
  if (::pipe(fds) != 0) {
    *why = "pipe failed";
    return nullptr;
  }
  // With -displayfd, Xvfb writes its display number and a newline to this descriptor.
  const std::string fd = std::to_string(fds[1]);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  if (!in_path("Xvfb")) {
    ::close(fds[0]);
    ::close(fds[1]);
    *why = "Xvfb is not installed (scripts/install-deps installs it)";
    return nullptr;
  }
  std::vector<std::string> args{"Xvfb", "-displayfd", fd,    "-screen", "0",
                                screen, "-nolisten",  "tcp", "-noreset"};
  const pid_t pid = spawn_child(args, {}, fds[0]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    *why = "Xvfb is not installed (scripts/install-deps installs it)";
    return nullptr;
  }
  // From here on a failed return destroys x, and its destructor ends the server already started.
  std::unique_ptr<Xvfb> x(new Xvfb);
  x->server_ = pid;
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < limit && number.find('\n') == std::string::npos) {
    // Polls in 1 s slices until a newline arrives, EOF comes, or 60 s pass.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (number.empty() || number.find('\n') == std::string::npos) {
    *why = "Xvfb did not report its display";
    return nullptr;
  }
  // For example, "99\n" becomes the display ":99".
  number.resize(number.find('\n'));
  x->display_ = ":" + number;
  return x;
}

Xvfb::~Xvfb() {
  // The window manager is stopped before the server it runs on.
  stop(wm_);
  stop(server_);
}

bool Xvfb::start_window_manager() {
  std::vector<std::string> env_strings{"DISPLAY=" + display_};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_strings.push_back(*e);
  if (!in_path("openbox")) return false;
  wm_ = spawn_child({"openbox", "--sm-disable"}, env_strings, -1);
  if (wm_ < 0) return false;
  // Ready once the root window's _NET_SUPPORTING_WM_CHECK holds exactly one window. Each poll
  // opens a fresh connection.
  return wait_for([&] {
    DisplayHandle h(display_);
    if (!h.d) return false;
    Atom check = XInternAtom(h.d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    const bool ok = XGetWindowProperty(h.d, DefaultRootWindow(h.d), check, 0, 1, False, XA_WINDOW,
                                       &type, &format, &n, &after, &data) == Success &&
                    n == 1;
    if (data) XFree(data);
    return ok;
  });
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // done is tested before the deadline, so a condition that already holds succeeds at once;
  // otherwise it is retested every 50 ms.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<WindowInfo> find_windows(const std::string& display, const std::string& title) {
  DisplayHandle h(display);
  std::vector<WindowInfo> out;
  if (h.d) collect(h.d, DefaultRootWindow(h.d), title, out);
  return out;
}

std::vector<uint32_t> window_pixels(const std::string& display, unsigned long window, int& width,
                                    int& height) {
  DisplayHandle h(display);
  std::vector<uint32_t> out;
  if (!h.d) return out;
  XWindowAttributes a;
  if (!XGetWindowAttributes(h.d, window, &a)) return out;
  // The image covers the whole window in ZPixmap format.
  XImage* image = XGetImage(h.d, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return out;
  // width and height are written only when the image was read.
  width = a.width;
  height = a.height;
  out.reserve(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      out.push_back(XGetPixel(image, x, y) & 0xffffff);
  XDestroyImage(image);
  return out;
}

bool request_close(const std::string& display, unsigned long window) {
  DisplayHandle h(display);
  if (!h.d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(h.d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  // WM_DELETE_WINDOW goes straight to the window as a WM_PROTOCOLS client message, not through a
  // window manager.
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(h.d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool ok = XSendEvent(h.d, window, False, NoEventMask, &e) != 0;
  // Pushes the event to the server before the handle closes the connection.
  XFlush(h.d);
  return ok;
}

bool xdotool(const std::string& display, const std::vector<std::string>& args) {
  std::string cmd = "DISPLAY=" + display + " xdotool";
  for (const auto& a : args)
    cmd += " '" + a + "'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace mirvel::test
