// The settings of `pemto-daemon`, all from its environment.
//
//   PEMTO_STORE       the store directory: `blobs/` (one file per content, named by its hash)
//                     and `meta.json` (node id and pins). Default: $XDG_DATA_HOME/pemto, else
//                     ~/.local/share/pemto.
//   PEMTO_SOCKET      the unix socket to answer on. Default: $XDG_RUNTIME_DIR/pemto.sock.
//   PEMTO_DISCOVERY   "true" (default) or "false": whether this daemon announces itself to the
//                     user's other daemons on this machine, and asks them for content it is told
//                     to pin without a ticket.
//   PEMTO_WAN_UPLOAD  "true" or "false" (default): accepted and shown at start; this daemon has
//                     no relays and never sends content off this machine, so it changes nothing.
//
// Test switch, never for normal use: PEMTO_TEST_MISBEHAVE makes the daemon fault on purpose (see
// `Misbehave`).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mirvel::pemto_daemon {

// The ways the daemon can be told to fault, for the tests of its clients.
enum class Misbehave {
  None,
  // "old": answers as a daemon from before inline transfer: "put" and "read" are unknown.
  Old,
  // "wrong-kind": every successful reply has a kind other than the one the request calls for.
  WrongKind,
  // "stall": reads the request and never answers, holding the connection until the client
  // leaves.
  Stall,
  // "close": reads the request and closes the connection without a word.
  Close,
  // "never-pin": accepts pins but never obtains content it does not hold.
  NeverPin,
  // "alter-bytes": "read" and "materialize" hand out the content with its middle byte changed
  // (past any header a client puts in front of its data, so the change reaches the data itself).
  AlterBytes,
};

struct Config {
  std::filesystem::path store;
  std::filesystem::path socket;
  bool discovery = true;
  bool wan_upload = false;
  // Where the user's daemons on this machine announce their sockets to each other:
  // $XDG_RUNTIME_DIR/pemto-peers, else pemto-peers-<uid> in $TMPDIR (or /tmp).
  std::filesystem::path discovery_dir;
  Misbehave misbehave = Misbehave::None;
};

using Getenv = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the settings; a value that is not understood is an error, never silently a default.
Result<Config> config_from_env(const Getenv& getenv);
// The process environment.
std::optional<std::string> process_env(std::string_view name);

std::string_view name(Misbehave m);

}  // namespace mirvel::pemto_daemon
