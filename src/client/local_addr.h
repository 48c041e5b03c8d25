// This machine's own IP address as others on its networks would reach it.
#pragma once

#include <optional>

#include "base/socket_addr.h"

namespace mirvel::client {

// The source address the kernel's routing table picks for traffic leaving the machine (IPv4
// first, then IPv6), with port 0. Found by connecting a UDP socket, which sends nothing. None
// when the machine has no route out.
std::optional<SocketAddr> local_ip();

}  // namespace mirvel::client
