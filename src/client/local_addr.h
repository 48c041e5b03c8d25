// This machine's own IP address as others on its networks would reach it.
#pragma once

#include <optional>

#include "base/socket_addr.h"

namespace mirvel::client {

// An address of `family` with port 0: the source address the kernel's routing table picks for
// traffic leaving the machine (found by connecting a UDP socket, which sends nothing), or, on a
// network with no route out, the first address of an interface that is up, running and not
// loopback (for IPv6 not link-local either: such an address names no host without its
// interface). None when the machine has neither.
std::optional<SocketAddr> local_ip(SocketAddr::Family family);

}  // namespace mirvel::client
