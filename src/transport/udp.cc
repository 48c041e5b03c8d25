#include "transport/udp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace mirvel::node {

namespace {

SocketAddr v4_mapped(const SocketAddr& a) {
  std::array<uint8_t, 16> ip{};
  ip[10] = ip[11] = 0xff;
  const auto v4 = a.ip4();
  std::copy(v4.begin(), v4.end(), ip.begin() + 12);
  return SocketAddr::v6(ip, a.port());
}

// An IPv4 peer seen through an IPv6 socket is named by its IPv4 address, as everywhere else.
SocketAddr unmapped(const SocketAddr& a) {
  if (a.is_v4()) return a;
  const auto& ip = a.ip_bytes();
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return a;
  if (ip[10] != 0xff || ip[11] != 0xff) return a;
  return SocketAddr::v4({ip[12], ip[13], ip[14], ip[15]}, a.port());
}

}  // namespace

Result<std::shared_ptr<UdpSocket>> UdpSocket::bind(const SocketAddr& addr) {
  const int family = addr.is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno(errno, "open UDP socket");
  std::shared_ptr<UdpSocket> socket(new UdpSocket(fd, family == AF_INET6));
  if (family == AF_INET6) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  sockaddr_storage ss{};
  const socklen_t len = addr.to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0)
    return fail_errno(errno, fmt::format("bind UDP {}", addr));
  return socket;
}

UdpSocket::~UdpSocket() {
  ::close(fd_);
}

Result<SocketAddr> UdpSocket::local_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return fail_errno(errno, "read the UDP socket's address");
  auto addr = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  if (!addr) return fail("the UDP socket's address is not an IP address");
  return *addr;
}

Result<void> UdpSocket::send_to(const SocketAddr& to, std::span<const uint8_t> datagram) const {
  sockaddr_storage ss{};
  const socklen_t len = (v6_ && to.is_v4() ? v4_mapped(to) : to).to_sockaddr(ss);
  if (::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&ss), len) < 0)
    return fail(Error::from_errno(errno));
  return {};
}

Result<std::optional<std::pair<size_t, SocketAddr>>> UdpSocket::recv_from(
    std::span<uint8_t> buffer, std::chrono::milliseconds timeout) const {
  pollfd pfd{fd_, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    if (errno == EINTR) return std::nullopt;
    return fail_errno(errno, "wait for a datagram");
  }
  if (ready == 0) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return fail_errno(errno, "receive a datagram");
  }
  auto from = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  if (!from) return std::nullopt;
  return std::pair{std::min(static_cast<size_t>(n), buffer.size()), unmapped(*from)};
}

}  // namespace mirvel::node
