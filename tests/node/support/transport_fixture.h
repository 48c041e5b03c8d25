// A node's QUIC endpoint on loopback, for transport tests and benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/identity.h"
#include "node/transport.h"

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

}  // namespace mirvel::transport::test
