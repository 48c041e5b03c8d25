/*
 * Turns the command line into an AppInit or a help request, builds the usage text and the printed
 * form of an error chain, and decides from the environment and the file system whether a
 * content-daemon socket is to be used. parse_args walks the arguments once and hands the value
 * after --bind or --bootstrap to parse_addr. probe_daemon_socket reads variables through an
 * EnvLookup such as process_env and tests socket_candidates in order with an existence check such
 * as path_exists. choose_renderer edits the process environment, so it must run before the toolkit
 * reads it.
 */
#include "desktop/cli.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

namespace mirvel::app {

namespace {

// Turns a failed SocketAddr::parse into an error whose context names the option and the text, such
// as "parse --bind foo"; a successful parse is returned as it is.
Result<SocketAddr> parse_addr(std::string_view option, std::string_view text) {
  if (auto addr = SocketAddr::parse(text)) return *addr;
  return fail(
      Error("invalid socket address syntax").context(fmt::format("parse {} {}", option, text)));
}

}  // namespace

Result<std::variant<AppInit, HelpWanted>> parse_args(std::span<const std::string_view> args) {
  AppInit init;
  // Later options overwrite earlier ones: "--kiosk --exhibit" leaves kModeExhibit, and a second
  // --bind replaces the first.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Help is honoured only when it comes before any bad argument, since every error returns at
    // once.
    if (arg == "-h" || arg == "--help") return HelpWanted{};
    if (arg == "--kiosk") {
      init.mode = kModeKiosk;
    } else if (arg == "--exhibit") {
      init.mode = kModeExhibit;
    } else if (arg == "--fullscreen") {
      init.fullscreen = true;
    } else if (arg == "--bind" || arg == "--bootstrap") {
      // An address option given as the last argument has no value to read; otherwise ++i consumes
      // the value, so it is never itself read as an option.
      if (i + 1 == args.size()) return fail(fmt::format("{} needs an address", arg));
      auto addr = parse_addr(arg, args[++i]);
      if (!addr) return fail(std::move(addr.error()));
      (arg == "--bind" ? init.bind : init.bootstrap) = *addr;
    } else {
      return fail(fmt::format("unknown argument: {} (try --help)", arg));
    }
  }
  return init;
}

std::string usage_text() {
  return fmt::format(
      "Usage: mirvel [--kiosk | --exhibit] [--fullscreen] [--bind <addr>] [--bootstrap <addr>]\n"
      "  (default)    your own: windowed, nothing resets\n"
      "  --kiosk      one fullscreen screen that resets for the next visitor\n"
      "  --exhibit    the kiosk plus two side windows (\"{}\" / \"{}\")\n"
      "  MIRVEL_PEMTO_SOCKET=<path> uses a pemto daemon instead of the in-process core\n",
      kLeftTitle, kRightTitle);
}

std::string format_cli_error(const Error& e) {
  const auto& chain = e.chain();
  // The front of the chain is the top message. A single cause is printed without a number; two or
  // more are numbered from 0, so a chain of three gives lines "    0: ..." and "    1: ...".
  std::string out = fmt::format("Error: {}\n", chain.front());
  if (chain.size() == 2) {
    out += fmt::format("\nCaused by:\n    {}\n", chain[1]);
  } else if (chain.size() > 2) {
    out += "\nCaused by:\n";
    for (size_t i = 1; i < chain.size(); ++i)
      out += fmt::format("    {}: {}\n", i - 1, chain[i]);
  }
  return out;
}

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a NUL-terminated name, which a string_view need not provide, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

void choose_renderer() {
  // A user's own GSK_RENDERER, even an empty one, is left alone, and GDK_DEBUG is then not touched
  // either.
  if (std::getenv("GSK_RENDERER")) return;
  ::setenv("GSK_RENDERER", std::string(kRenderer).c_str(), 1);
  // Nothing here draws with GL then: the toolkit need not open a GL context (in software, where
  // there is no GPU) just to open the display.
  ::setenv("GDK_DEBUG", "gl-disable", 0);
}

std::vector<std::string> socket_candidates(const EnvLookup& env) {
  // The system-wide path comes first, so it wins over the per-user one when both exist.
  std::vector<std::string> out{"/run/pemto/pemto.sock"};
  if (auto runtime = env("XDG_RUNTIME_DIR")) {
    // Joined as a path: an empty directory names the file relative to the working directory.
    if (runtime->empty())
      out.push_back("pemto.sock");
    else if (runtime->back() == '/')
      out.push_back(*runtime + "pemto.sock");
    else
      out.push_back(*runtime + "/pemto.sock");
  }
  return out;
}

SocketProbe probe_daemon_socket(const EnvLookup& env,
                                const std::function<bool(const std::string&)>& exists) {
  // Either variable being set, even to an empty value, skips the probe and returns the default
  // Skipped outcome with an empty path.
  if (env("MIRVEL_PEMTO_SOCKET") || env("MIRVEL_PEMTO_EMBED")) return {};
  for (auto& path : socket_candidates(env))
    if (exists(path)) return {SocketProbe::Outcome::Found, std::move(path)};
  return {SocketProbe::Outcome::NotFound, {}};
}

bool path_exists(const std::string& path) {
  struct stat st;
  // Any successful stat counts, whatever the file type; a failure for any reason, including lack
  // of permission, counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

// .numeric asks for tabular figures, so digits keep their widths as values change.
const std::string_view kStyleSheet = R"(
window, .surface { background-color: #1e1e23; }
.panel { background-color: #18181d; }
.ink { color: #ededed; }
.dim { color: #787882; }
.rec { color: #d95a50; }
.numeric { font-feature-settings: "tnum"; }
.mini {
  background-color: #18181d;
  border: 1px solid alpha(#787882, 0.25);
  border-radius: 12px;
  padding: 2px;
}
.navbtn {
  background-color: alpha(#18181d, 0.92);
  border: 1px solid alpha(#18181d, 0.6);
  border-radius: 15px;
  padding: 6px 10px;
}
list.voices, list.voices row { background-color: transparent; }
list.voices row { border-bottom: 1px solid #18181d; }
)";

}  // namespace mirvel::app
