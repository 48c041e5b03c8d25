// mirvel-relay [--bind <addr>] [--key <file>]: the relay nodes say hello to. Stops on SIGINT or
// SIGTERM.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/identity.h"
#include "base/print.h"
#include "base/socket_addr.h"
#include "relay/relay.h"
#include "transport/udp.h"

namespace {

// The signal handler writes this flag, and `relay::serve` receives it.
std::atomic<bool> stop_requested{false};
// The assertion guarantees that the atomic is lock-free, which is what lets the signal handler set
// it.
static_assert(std::atomic<bool>::is_always_lock_free);

void on_stop_signal(int) {
  stop_requested = true;
}

constexpr std::string_view kUsage =
    "usage: mirvel-relay [--bind <addr>] [--key <file>]\n"
    "  --bind <addr>  UDP socket address to answer on (default [::]:9041, IPv4 and IPv6)\n"
    "  --key <file>   the relay's key, created when missing (default relay.key in mirvel's\n"
    "                 data directory)\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace mirvel;
  // The default binds the unspecified IPv6 address on the relay's default port.
  SocketAddr bind = SocketAddr::v6({}, relay::kDefaultPort);
  std::optional<std::filesystem::path> key_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      mirvel::print_to(stdout, "{}", kUsage);
      return 0;
    }
    // A flag in last position has no value after it, so it fails this test and is reported below
    // as an unexpected argument. Exit code 2 marks usage errors and 1 marks runtime failures.
    if ((arg == "--bind" || arg == "--key") && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (arg == "--key") {
        key_path = std::filesystem::path(value);
      } else if (auto addr = SocketAddr::parse(value)) {
        bind = *addr;
      } else {
        mirvel::print_to(stderr, "FATAL: --bind {:?} is no socket address\n{}", value, kUsage);
        return 2;
      }
      continue;
    }
    mirvel::print_to(stderr, "FATAL: unexpected argument {:?}\n{}", arg, kUsage);
    return 2;
  }
  if (!key_path) {
    auto dir = identity::default_data_dir();
    if (!dir) {
      mirvel::print_to(stderr, "FATAL: {:#}\n", dir.error());
      return 1;
    }
    key_path = *dir / "relay.key";
  }
  std::error_code ec;
  // The error_code overload does not throw. Its result is not checked; whether the key can be read
  // or written is decided by `load_or_generate_at` below.
  if (key_path->has_parent_path()) std::filesystem::create_directories(key_path->parent_path(), ec);
  auto id = Identity::load_or_generate_at(*key_path);
  if (!id) {
    mirvel::print_to(stderr, "FATAL: relay key {}: {:#}\n", key_path->string(), id.error());
    return 1;
  }
  auto socket = node::UdpSocket::bind(bind);
  if (!socket) {
    mirvel::print_to(stderr, "FATAL: bind {}: {:#}\n", bind, socket.error());
    return 1;
  }
  // Answers leave from the address each hello was sent to; without that, a relay with several
  // addresses may answer from one the asker's NAT does not expect.
  if (auto r = (*socket)->report_destinations(); !r)
    mirvel::print_to(stderr, "WARN: {:#}: answers leave from the address routing picks\n",
                     r.error());
  // The handlers are installed only after the key and the socket are ready. `sa_flags` stays zero,
  // and the handler does nothing but set the flag.
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  // The socket's own address is printed when it can be read, because it may differ from the
  // requested one (for example, a port 0 bind). Otherwise the requested address is printed.
  auto local = (*socket)->local_addr();
  mirvel::print_to(stdout, "mirvel-relay {} answering on {}\n", id->peer_id().to_hex(),
                   local ? local->to_string() : bind.to_string());
  // Flushing here makes the startup line appear before `serve` blocks, even when stdout is a pipe
  // or a file.
  std::fflush(stdout);
  relay::Relay relay(id->peer_id());
  if (auto served = relay::serve(**socket, relay, stop_requested); !served) {
    mirvel::print_to(stderr, "FATAL: {:#}\n", served.error());
    return 1;
  }
  mirvel::print_to(stdout, "mirvel-relay stopped\n");
  return 0;
}
