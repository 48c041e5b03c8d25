// pemto-daemon --user: the content daemon of one user, configured by its environment (see
// pemto_daemon/config.h).
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "base/print.h"
#include "pemto_daemon/config.h"
#include "pemto_daemon/daemon.h"

int main(int argc, char** argv) {
  using namespace mirvel::pemto_daemon;
  if (argc != 2 || std::string_view(argv[1]) != "--user") {
    mirvel::print_to(stderr, "usage: pemto-daemon --user\n");
    return 2;
  }
  auto config = config_from_env(process_env);
  if (!config) {
    mirvel::print_to(stderr, "FATAL: {:#}\n", config.error());
    return 2;
  }
  auto daemon = Daemon::open(std::move(*config));
  if (!daemon) {
    mirvel::print_to(stderr, "FATAL: {:#}\n", daemon.error());
    return 1;
  }
  auto served = (*daemon)->serve();
  if (!served) {
    mirvel::print_to(stderr, "FATAL: {:#}\n", served.error());
    std::fflush(nullptr);
    // Threads still at work hold the daemon; ending here spares them a torn-down process.
    std::_Exit(1);
  }
  return 0;
}
