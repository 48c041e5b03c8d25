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

  // For a socket bound to an unspecified address on a machine with several addresses: each
  // datagram is received with the address it was sent to, and an answer can leave from that
  // address. Left to routing, an answer leaves from whichever address faces the asker, and a
  // NAT in front of the asker drops it, since it expects the address it sent to.
  Result<void> report_destinations();
  struct Received {
    size_t size = 0;
    SocketAddr from;
    // The address the datagram was sent to, with this socket's port; none when the system did
    // not say (`report_destinations` was not called).
    std::optional<SocketAddr> to;
  };
  Result<std::optional<Received>> recv_with_destination(std::span<uint8_t> buffer,
                                                        std::chrono::milliseconds timeout) const;
  // Sends one datagram from the local address `from` (its port is this socket's own and is not
  // looked at); an unspecified `from` leaves the choice to routing, as `send_to` does.
  Result<void> send_from(const SocketAddr& from, const SocketAddr& to,
                         std::span<const uint8_t> datagram) const;

  int fd() const { return fd_; }

 private:
  UdpSocket(int fd, bool v6) : fd_(fd), v6_(v6) {}
  // Waits for the socket to be readable; false on time-out or interruption.
  Result<bool> readable(std::chrono::milliseconds timeout) const;
  int fd_;
  // An IPv6 socket reaches IPv4 peers through their mapped addresses.
  bool v6_;
};

}  // namespace mirvel::node
