/*
 * Wraps one UDP datagram socket: `bind` opens it, and the send and receive methods convert between
 * the addresses the rest of the node uses and the ones the socket works in. On an IPv6 socket,
 * outgoing IPv4 addresses are written in mapped form, and incoming mapped addresses are handed
 * back as plain IPv4. Every receive first waits in `readable` for at most the timeout and then
 * reads without blocking. A timeout, an interrupted wait, or a datagram gone before the read all
 * come back as no datagram rather than an error. `recv_with_destination` learns the local address
 * a datagram reached only after `report_destinations`, and `send_from` can then answer from it.
 */
#include "transport/udp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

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
  // Only that exact prefix is unmapped; any other IPv6 address, such as ::1, is returned
  // unchanged.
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
  // The shared pointer owns the descriptor before any later step can fail, so an early return from
  // a failed bind closes it through the destructor.
  std::shared_ptr<UdpSocket> socket(new UdpSocket(fd, family == AF_INET6));
  if (family == AF_INET6) {
    // Clearing IPV6_V6ONLY before bind lets the IPv6 socket reach IPv4 peers through mapped
    // addresses, which `send_to` and the receive methods rely on.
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
  // For a socket bound to port 0, this is where the port the system picked becomes known.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return fail_errno(errno, "read the UDP socket's address");
  auto addr = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  if (!addr) return fail("the UDP socket's address is not an IP address");
  return *addr;
}

Result<void> UdpSocket::send_to(const SocketAddr& to, std::span<const uint8_t> datagram) const {
  sockaddr_storage ss{};
  // An IPv6 socket takes only IPv6 sockaddrs, so an IPv4 destination is first converted to its
  // mapped form.
  const socklen_t len = (v6_ && to.is_v4() ? v4_mapped(to) : to).to_sockaddr(ss);
  if (::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&ss), len) < 0)
    return fail(Error::from_errno(errno));
  return {};
}

Result<bool> UdpSocket::readable(std::chrono::milliseconds timeout) const {
  pollfd pfd{fd_, POLLIN, 0};
  // A zero timeout returns at once, and a negative one waits without limit.
  const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    // An interrupted wait is reported like a timeout, so the caller simply waits again.
    if (errno == EINTR) return false;
    return fail_errno(errno, "wait for a datagram");
  }
  return ready > 0;
}

Result<std::optional<std::pair<size_t, SocketAddr>>> UdpSocket::recv_from(
    std::span<uint8_t> buffer, std::chrono::milliseconds timeout) const {
  auto ready = readable(timeout);
  if (!ready) return fail(std::move(ready.error()));
  if (!*ready) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // MSG_TRUNC makes the call return the datagram's full length even when it was cut, hence the cap
  // below: a 1500-byte datagram into a 1024-byte buffer gives n = 1500 and a reported size of
  // 1024. MSG_DONTWAIT keeps the read from blocking if the datagram has gone since poll.
  const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return fail_errno(errno, "receive a datagram");
  }
  auto from = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  // A sender whose address is not IP is dropped as if nothing arrived.
  if (!from) return std::nullopt;
  return std::pair{std::min(static_cast<size_t>(n), buffer.size()), unmapped(*from)};
}

Result<void> UdpSocket::report_destinations() {
  const int on = 1;
  if (v6_) {
    // On an IPv6 socket, only the IPv6 request has to succeed.
    if (::setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)
      return fail_errno(errno, "ask for IPv6 destination addresses");
    // IPv4 datagrams on a dual-stack socket come with their own kind of report.
    (void)::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  } else if (::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    return fail_errno(errno, "ask for IPv4 destination addresses");
  }
  return {};
}

Result<std::optional<UdpSocket::Received>> UdpSocket::recv_with_destination(
    std::span<uint8_t> buffer, std::chrono::milliseconds timeout) const {
  auto ready = readable(timeout);
  if (!ready) return fail(std::move(ready.error()));
  if (!*ready) return std::nullopt;
  sockaddr_storage ss{};
  iovec iov{buffer.data(), buffer.size()};
  // This has room for one report of each kind, since a dual-stack socket may deliver either.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = sizeof ss;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return fail_errno(errno, "receive a datagram");
  }
  auto from = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), msg.msg_namelen);
  if (!from) return std::nullopt;
  Received out{std::min(static_cast<size_t>(n), buffer.size()), unmapped(*from), std::nullopt};
  uint16_t port = 0;
  // The reports carry only the destination IP, so the port comes from the socket's own address. It
  // stays 0 if that address cannot be read.
  if (auto local = local_addr()) port = local->port();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      std::array<uint8_t, 4> ip;
      // ipi_addr is the destination address from the datagram's header.
      std::memcpy(ip.data(), &info.ipi_addr, 4);
      out.to = SocketAddr::v4(ip, port);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      std::array<uint8_t, 16> ip;
      std::memcpy(ip.data(), &info.ipi6_addr, 16);
      // The IPv6 report names an IPv4 destination in mapped form, so it is unmapped to match
      // `from`.
      out.to = unmapped(SocketAddr::v6(ip, port));
    }
  }
  return out;
}

Result<void> UdpSocket::send_from(const SocketAddr& from, const SocketAddr& to,
                                  std::span<const uint8_t> datagram) const {
  if (from.is_unspecified()) return send_to(to, datagram);
  sockaddr_storage ss{};
  const socklen_t len = (v6_ && to.is_v4() ? v4_mapped(to) : to).to_sockaddr(ss);
  iovec iov{const_cast<uint8_t*>(datagram.data()), datagram.size()};
  // The buffer is zeroed and sized for the larger IPv6 report. msg_controllen is then set to the
  // size actually written, so exactly one control message is passed.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
  if (v6_) {
    // An IPv4 source on a dual-stack socket is named by its mapped form; the system takes it.
    const SocketAddr source = from.is_v4() ? v4_mapped(from) : from;
    in6_pktinfo info{};
    std::memcpy(&info.ipi6_addr, source.ip_bytes().data(), 16);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    msg.msg_controllen = CMSG_SPACE(sizeof info);
  } else {
    in_pktinfo info{};
    // ipi_spec_dst chooses the source address, while ipi_ifindex stays 0 so routing still picks
    // the interface.
    std::memcpy(&info.ipi_spec_dst, from.ip_bytes().data(), 4);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    msg.msg_controllen = CMSG_SPACE(sizeof info);
  }
  if (::sendmsg(fd_, &msg, MSG_NOSIGNAL) < 0) return fail(Error::from_errno(errno));
  return {};
}

}  // namespace mirvel::node
