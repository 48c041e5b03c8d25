// The node's control socket: one UDP socket, shared by every thread that sends, read by the
// receive loop alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/error.h"
#include "base/socket_addr.h"

namespace mirvel::node {

class UdpSocket {
 public:
  // Binds `addr` (port 0 picks a free one). An IPv6 socket also carries IPv4 peers, as mapped
  // addresses.
  static Result<std::shared_ptr<UdpSocket>> bind(const SocketAddr& addr);

  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // The address the socket is bound to, with the port the system chose.
  Result<SocketAddr> local_addr() const;
  // Sends one datagram. Safe from any thread.
  Result<void> send_to(const SocketAddr& to, std::span<const uint8_t> datagram) const;
  // Waits at most `timeout` for one datagram and copies it into `buffer`; none on time-out. A
  // datagram longer than `buffer` is cut (its length is capped at the buffer's).
  Result<std::optional<std::pair<size_t, SocketAddr>>> recv_from(
      std::span<uint8_t> buffer, std::chrono::milliseconds timeout) const;

  int fd() const { return fd_; }

 private:
  UdpSocket(int fd, bool v6) : fd_(fd), v6_(v6) {}
  int fd_;
  // An IPv6 socket reaches IPv4 peers through their mapped addresses.
  bool v6_;
};

}  // namespace mirvel::node
