// A node's QUIC endpoint on loopback, for transport tests and benchmarks.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/identity.h"
#include "transport/transport.h"

namespace mirvel::transport::test {

// Loopback round trips are microseconds; starting the timers from a third of a second would
// make every lost handshake packet cost seconds.
inline TransportOptions fast_options() {
  TransportOptions o;
  o.initial_rtt = std::chrono::milliseconds(10);
  return o;
}

inline Transport make_transport(const Identity& id, const TransportOptions& o) {
  auto t = Transport::create(id, SocketAddr::v4({127, 0, 0, 1}, 0), o);
  if (!t) throw std::runtime_error(t.error().full());
  return std::move(*t);
}

struct Node {
  explicit Node(const TransportOptions& o = fast_options(),
                Identity identity = Identity::generate())
      : id(identity), t(make_transport(identity, o)) {}
  SocketAddr addr() const { return *t.local_addr(); }

  Identity id;
  Transport t;
};

// Bytes that differ at every position and from run to run of `seed`.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = 0x9e3779b9u ^ seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<uint8_t>(x);
  }
  return v;
}

// A UDP middlebox on loopback between one dialler and `server`: dial `addr()` instead of the
// server. Datagrams for which `drop` (direction, size) answers true are lost.
class Relay {
 public:
  Relay(const SocketAddr& server, std::function<bool(bool from_dialler, size_t size)> drop)
      : drop_(std::move(drop)) {
    outer_ = bound_socket();
    inner_ = bound_socket();
    server.to_sockaddr(server_);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(outer_);
    ::close(inner_);
    for (int fd : retired_)
      ::close(fd);
  }
  // Sends on towards the server from a new port, as a NAT that forgot its mapping would.
  void rebind() {
    int fresh = bound_socket();
    std::lock_guard lk(mu_);
    retired_.push_back(inner_);  // closed by the relay's thread, which may be polling it
    inner_ = fresh;
  }
  // From now on the dialler's datagrams for which `which` (size) answers true are kept back, in
  // order, until `release`: a path that is slow rather than lossy.
  void hold(std::function<bool(size_t size)> which) {
    std::lock_guard lk(mu_);
    hold_ = std::move(which);
  }
  void release() {
    std::lock_guard lk(mu_);
    hold_ = nullptr;
    for (const auto& d : held_)
      ::sendto(inner_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&server_),
               sizeof(sockaddr_in));
    held_.clear();
  }
  SocketAddr addr() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ::getsockname(outer_, reinterpret_cast<sockaddr*>(&sa), &len);
    return *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&sa), len);
  }

 private:
  static int bound_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
      throw std::runtime_error("relay socket");
    return fd;
  }
  // The lock is never held while waiting: a test thread calling `rebind`, `hold` or `release`
  // would otherwise queue behind a loop that takes it back at once, for seconds on a busy machine.
  void run() {
    std::vector<uint8_t> buf(65536);
    sockaddr_storage dialler{};
    socklen_t dialler_len = 0;
    while (!stop_) {
      int inner;
      {
        std::lock_guard lk(mu_);
        for (int fd : retired_)
          ::close(fd);
        retired_.clear();
        inner = inner_;
      }
      pollfd fds[2] = {{outer_, POLLIN, 0}, {inner, POLLIN, 0}};
      if (::poll(fds, 2, 10) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        dialler_len = sizeof dialler;
        ssize_t n = ::recvfrom(outer_, buf.data(), buf.size(), 0,
                               reinterpret_cast<sockaddr*>(&dialler), &dialler_len);
        std::lock_guard lk(mu_);
        if (n > 0 && hold_ && hold_(static_cast<size_t>(n)))
          held_.emplace_back(buf.data(), buf.data() + n);
        else if (n > 0 && !drop_(true, static_cast<size_t>(n)))
          ::sendto(inner_, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&server_),
                   sizeof(sockaddr_in));
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = ::recv(inner, buf.data(), buf.size(), 0);
        if (n > 0 && dialler_len && !drop_(false, static_cast<size_t>(n)))
          ::sendto(outer_, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&dialler), dialler_len);
      }
    }
  }

  std::function<bool(bool, size_t)> drop_;
  std::mutex mu_;  // guards `inner_`, `retired_`, `hold_` and `held_` against the test's thread
  std::function<bool(size_t)> hold_;
  std::vector<std::vector<uint8_t>> held_;
  std::vector<int> retired_;
  int outer_ = -1, inner_ = -1;
  sockaddr_storage server_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace mirvel::transport::test
