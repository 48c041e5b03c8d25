// The UDP receive loop: the one thread that reads the node's control socket. Each datagram is
// decoded and dispatched: most frames go to the node state and their effects to the host, DHT
// replies to the waiting lookup, hellos get a pong, the relay's pongs drive hole punching, and a
// few kinds are reported to the UI as events.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/socket_addr.h"
#include "client/bootstrap.h"
#include "node/host.h"

namespace mirvel::client {

// Addresses a relay pong may introduce at once; the rest of its list is ignored.
inline constexpr size_t kMaxIntroductions = 8;
// An introduced peer that answered within this long is not punched again.
inline constexpr Duration kPunchQuiet = std::chrono::seconds(30);

// The distinct addresses of `peers` in order of first appearance, at most 8.
std::vector<SocketAddr> introductions(std::span<const SocketAddr> peers);

// Introduced addresses and when each last answered a punch. Only the receive loop touches it.
class Punches {
 public:
  // Forgets addresses no longer introduced and returns those of `list` to punch now: never
  // answered, or not for 30 s.
  std::vector<SocketAddr> introduced(const std::vector<SocketAddr>& list, Instant now);
  // A pong came from `from`: when it was introduced, it answered now.
  void answered(const SocketAddr& from, Instant now);
  size_t size() const { return last_answer_.size(); }

 private:
  std::unordered_map<SocketAddr, std::optional<Instant>> last_answer_;
};

class RecvLoop {
 public:
  // The largest datagram UDP carries.
  static constexpr size_t kBufferBytes = 65536;

  // `relay` is where the relay answers from, once the relay client knows it.
  RecvLoop(node::Host host, std::shared_ptr<const RelayAddress> relay);
  RecvLoop(node::Host host, std::optional<SocketAddr> relay);

  // One datagram from `from`, as received at `now`.
  void handle(std::span<const uint8_t> datagram, const SocketAddr& from, Instant now);
  // Receives and handles datagrams for ever.
  [[noreturn]] void run();

  const Punches& punches() const { return punches_; }

 private:
  // Punches through to the peers a pong of the relay introduces.
  void on_relay_pong(const schema::bootstrap::Pong& pong, Instant now);

  node::Host host_;
  std::shared_ptr<const RelayAddress> relay_;
  Punches punches_;
  std::unique_ptr<std::array<uint8_t, kBufferBytes>> buffer_ =
      std::make_unique<std::array<uint8_t, kBufferBytes>>();
};

// Starts the receive loop on its own thread.
Result<void> spawn_recv_loop(node::Host host, std::shared_ptr<const RelayAddress> relay);

}  // namespace mirvel::client
