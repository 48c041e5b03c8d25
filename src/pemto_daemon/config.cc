/*
 * Builds the daemon's Config from a caller-supplied getenv, so tests can hand in their own
 * environment instead of the process's. Each path falls back through a chain of variables: the
 * store through PEMTO_STORE, XDG_DATA_HOME and HOME, the socket through PEMTO_SOCKET and
 * XDG_RUNTIME_DIR. A variable set to an empty value counts as unset. Boolean flags and the
 * misbehave switch reject any value they do not recognise instead of falling back to a default.
 */
#include "pemto_daemon/config.h"

#include <unistd.h>

#include <cstdlib>

namespace mirvel::pemto_daemon {

namespace fs = std::filesystem;

namespace {

// The position of each name is its Misbehave enumerator's value, so `name` and the lookup below
// can convert between the two by index.
constexpr std::string_view kMisbehaveNames[] = {"",      "old",       "wrong-kind", "stall",
                                                "close", "never-pin", "alter-bytes"};

Result<bool> flag(const Getenv& getenv, std::string_view var, bool fallback) {
  auto v = getenv(var);
  if (!v) return fallback;
  // Only these spellings are accepted: "TRUE" or "on" is an error, as is a variable set to an
  // empty value, while an unset variable gives the fallback.
  if (*v == "true" || *v == "1" || *v == "yes") return true;
  if (*v == "false" || *v == "0" || *v == "no") return false;
  return fail(fmt::format("{} must be true or false, not {:?}", var, *v), ErrorKind::InvalidInput);
}

std::optional<fs::path> nonempty(const Getenv& getenv, std::string_view var) {
  auto v = getenv(var);
  if (!v || v->empty()) return std::nullopt;
  return fs::path(*v);
}

}  // namespace

std::string_view name(Misbehave m) {
  return kMisbehaveNames[static_cast<size_t>(m)];
}

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<Config> config_from_env(const Getenv& getenv) {
  Config c;
  auto runtime = nonempty(getenv, "XDG_RUNTIME_DIR");

  if (auto store = nonempty(getenv, "PEMTO_STORE")) {
    c.store = *store;
  } else if (auto data = nonempty(getenv, "XDG_DATA_HOME")) {
    c.store = *data / "pemto";
  } else if (auto home = nonempty(getenv, "HOME")) {
    c.store = *home / ".local" / "share" / "pemto";
  } else {
    return fail("no store: set PEMTO_STORE (or XDG_DATA_HOME or HOME)", ErrorKind::InvalidInput);
  }

  if (auto socket = nonempty(getenv, "PEMTO_SOCKET")) {
    c.socket = *socket;
  } else if (runtime) {
    c.socket = *runtime / "pemto.sock";
  } else {
    return fail("no socket: set PEMTO_SOCKET (or XDG_RUNTIME_DIR)", ErrorKind::InvalidInput);
  }

  auto discovery = flag(getenv, "PEMTO_DISCOVERY", true);
  if (!discovery) return unexpected(std::move(discovery.error()));
  c.discovery = *discovery;
  auto wan = flag(getenv, "PEMTO_WAN_UPLOAD", false);
  if (!wan) return unexpected(std::move(wan.error()));
  c.wan_upload = *wan;

  // Not std::filesystem::temp_directory_path: it throws when TMPDIR names no directory. A bad
  // directory here only turns discovery off (with a warning) when the daemon opens it.
  fs::path temp = "/tmp";
  // A relative TMPDIR is ignored so that the discovery directory is always absolute; for example,
  // TMPDIR=tmp leaves /tmp in use.
  if (auto t = nonempty(getenv, "TMPDIR"); t && t->is_absolute()) temp = *t;
  c.discovery_dir =
      runtime ? *runtime / "pemto-peers" : temp / fmt::format("pemto-peers-{}", ::getuid());

  if (auto m = getenv("PEMTO_TEST_MISBEHAVE"); m && !m->empty()) {
    // The search starts at index 1, so None can never be chosen by name, and reaching the end of
    // the table means no name matched.
    size_t i = 1;
    while (i < std::size(kMisbehaveNames) && kMisbehaveNames[i] != *m)
      ++i;
    if (i == std::size(kMisbehaveNames))
      return fail(fmt::format("PEMTO_TEST_MISBEHAVE {:?} is none of old, wrong-kind, stall, "
                              "close, never-pin, alter-bytes",
                              *m),
                  ErrorKind::InvalidInput);
    c.misbehave = static_cast<Misbehave>(i);
  }
  return c;
}

}  // namespace mirvel::pemto_daemon
