// What the program makes of its command line and environment before the toolkit starts: the
// start-up payload, the usage text, the probe for the content daemon's socket and the form in
// which a command-line error is printed. Nothing here touches the toolkit, so all of it can be
// checked without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/socket_addr.h"

namespace mirvel::app {

// The three ways the program runs.
inline constexpr uint8_t kModeOwn = 0;      // windowed, nothing resets
inline constexpr uint8_t kModeKiosk = 1;    // one fullscreen screen reset for the next visitor
inline constexpr uint8_t kModeExhibit = 2;  // the kiosk plus two side windows

inline constexpr std::string_view kMainTitle = "mirvel";
inline constexpr std::string_view kLeftTitle = "mirvel \u2014 left";
inline constexpr std::string_view kRightTitle = "mirvel \u2014 right";
inline constexpr int kMainWidth = 960;
inline constexpr int kMainHeight = 640;
inline constexpr int kSideWidth = 960;
inline constexpr int kSideHeight = 720;

// The App's start-up payload, as the command line sets it.
struct AppInit {
  std::optional<SocketAddr> bind = std::nullopt;
  std::optional<SocketAddr> bootstrap = std::nullopt;
  bool fullscreen = false;
  uint8_t mode = kModeOwn;

  bool operator==(const AppInit&) const = default;
};

// "-h" or "--help" was met: the usage text is wanted and nothing else.
struct HelpWanted {
  bool operator==(const HelpWanted&) const = default;
};

// Reads the arguments after the program's own path, strictly left to right: a help option ends
// the reading at once, a bad argument fails before anything after it is looked at.
Result<std::variant<AppInit, HelpWanted>> parse_args(std::span<const std::string_view> args);

// Five lines, each ended by a newline.
std::string usage_text();

// "Error: <message>", then, when the error has causes, an empty line, "Caused by:" and the causes
// indented by four spaces (numbered when there are several); ends with a newline.
std::string format_cli_error(const Error& e);

// Reads one environment variable; none when it is not set (an empty value is set).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

// Where the content daemon's socket may be, in the order they are tried.
std::vector<std::string> socket_candidates(const EnvLookup& env);

// The outcome of looking for the content daemon's socket.
struct SocketProbe {
  enum class Outcome {
    Skipped,   // the environment already decided: a socket named, or the embedded store asked for
    Found,     // `path` exists; the network start is to use it
    NotFound,  // no candidate exists: the program runs on the embedded store
  };
  Outcome outcome = Outcome::Skipped;
  std::string path;
};

// A candidate counts when its metadata can be read (links followed, any file type).
SocketProbe probe_daemon_socket(const EnvLookup& env,
                                const std::function<bool(const std::string&)>& exists);
bool path_exists(const std::string& path);

// The line printed when no daemon socket was found.
inline constexpr std::string_view kNoSocketWarning =
    "WARN: no pemto socket - running on the embedded store (to keep recordings in pemto-daemon "
    "instead, see the README)";

// The toolkit renderer the windows are drawn with, when the user names none in GSK_RENDERER:
// the cairo renderer. Everything on the windows is cairo drawing; that renderer paints it
// straight into the window and only where something changed, where the GL renderer repaints
// the whole window into textures each frame, in software where there is no GPU (at 1920 x 1080
// that is 85-90 ms a frame, the main loop's whole time while anything moves).
inline constexpr std::string_view kRenderer = "cairo";
// Unless GSK_RENDERER is set: sets it to `kRenderer`, and tells the toolkit not to prepare GL
// (GDK_DEBUG=gl-disable, unless GDK_DEBUG is set). Before the toolkit starts.
void choose_renderer();

// The one style sheet of the whole display.
extern const std::string_view kStyleSheet;

}  // namespace mirvel::app
