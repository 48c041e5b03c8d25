#include "client/local_addr.h"

#include <sys/socket.h>
#include <unistd.h>

#include "base/file_io.h"

namespace mirvel::client {

namespace {

// Documentation addresses (RFC 5737, RFC 3849): nothing is ever sent there, a UDP connect only
// asks the routing table which source address would be used.
std::optional<SocketAddr> source_towards(const SocketAddr& remote) {
  file_io::UniqueFd fd(::socket(remote.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_storage ss;
  const socklen_t len = remote.to_sockaddr(ss);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
    return std::nullopt;
  auto addr = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&local), local_len);
  if (!addr || addr->is_unspecified()) return std::nullopt;
  addr->set_port(0);
  return addr;
}

}  // namespace

std::optional<SocketAddr> local_ip() {
  if (auto v4 = source_towards(SocketAddr::v4({192, 0, 2, 1}, 9))) return v4;
  return source_towards(
      SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9));
}

}  // namespace mirvel::client
