/*
 * Finds this machine's own IP by two routes, each giving an address with port 0 for the caller to
 * fill in. It first asks the routing table, through a connected UDP socket that sends nothing,
 * which source address it would use towards a documentation address of the wanted family. When
 * that fails, it walks the interface list for the first usable address of that family.
 */
#include "client/local_addr.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/file_io.h"

namespace mirvel::client {

namespace {

// Documentation addresses (RFC 5737, RFC 3849): nothing is ever sent there, a UDP connect only
// asks the routing table which source address would be used.
std::optional<SocketAddr> source_towards(const SocketAddr& remote) {
  // SOCK_CLOEXEC keeps the descriptor out of any child process, and UniqueFd closes it on every
  // return path below.
  file_io::UniqueFd fd(::socket(remote.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_storage ss;
  const socklen_t len = remote.to_sockaddr(ss);
  // Connecting a datagram socket sends no packet but fails when no route reaches the remote. For
  // example, a host with no IPv6 route returns none here, and local_ip falls back to the
  // interfaces.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
    return std::nullopt;
  auto addr = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&local), local_len);
  // An unspecified source names no host, so it counts as no answer rather than as an address.
  if (!addr || addr->is_unspecified()) return std::nullopt;
  addr->set_port(0);
  return addr;
}

// Tests for fe80::/10: the first byte is 0xfe and the top two bits of the second are 10. For
// example, fe80:: gives 0x80 & 0xc0 = 0x80, which matches, while fec0:: gives 0xc0, which does
// not.
bool is_link_local_v6(const SocketAddr& a) {
  return !a.is_v4() && a.ip_bytes()[0] == 0xfe && (a.ip_bytes()[1] & 0xc0) == 0x80;
}

std::optional<SocketAddr> interface_address(SocketAddr::Family family) {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::optional<SocketAddr> found;
  // The `!found` condition stops the walk at the first address that passes, so interface order
  // decides which one is returned.
  for (const ifaddrs* i = all; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    const unsigned flags = i->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    // Entries of any other family get length 0 and are skipped, because from_sockaddr is given
    // only the two sizes it can read.
    const socklen_t len = i->ifa_addr->sa_family == AF_INET    ? sizeof(sockaddr_in)
                          : i->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                               : 0;
    if (len == 0) continue;
    auto addr = SocketAddr::from_sockaddr(i->ifa_addr, len);
    if (!addr || addr->family() != family || addr->is_unspecified() || addr->is_loopback() ||
        is_link_local_v6(*addr))
      continue;
    addr->set_port(0);
    found = addr;
  }
  ::freeifaddrs(all);
  return found;
}

}  // namespace

std::optional<SocketAddr> local_ip(SocketAddr::Family family) {
  const SocketAddr probe =
      family == SocketAddr::Family::V4
          ? SocketAddr::v4({192, 0, 2, 1}, 9)
          : SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9);
  // The routed answer comes first because it is the address traffic actually leaves from; the
  // interface walk only serves a machine with no route out.
  if (auto routed = source_towards(probe)) return routed;
  return interface_address(family);
}

}  // namespace mirvel::client
