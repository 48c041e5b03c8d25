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
#include "client/event.h"
#include "node/host.h"
#include "transport/transport.h"

namespace mirvel::client {

// Addresses a relay pong may introduce at once; the rest of its list is ignored.
inline constexpr size_t kMaxIntroductions = 8;

// Punching: a NAT lets a peer's datagrams in only once we have sent it one, and the first
// datagrams of two peers punching at once can cross and be dropped by both NATs. So an
// introduced address gets a burst of punches, a few over a few seconds, until it answers.
inline constexpr uint32_t kPunchTries = 5;
inline constexpr Duration kPunchSpacing = std::chrono::milliseconds(600);
// A burst whose last punch is this old without an answer has given up.
inline constexpr Duration kPunchWait = std::chrono::seconds(2);
// An introduced peer that answered within this long is not punched again: the path is open.
inline constexpr Duration kPunchQuiet = std::chrono::seconds(30);
// An address whose burst gave up gets a new one at a relay pong this long after the last began:
// the peer may have been slow to hear of us.
inline constexpr Duration kPunchRetry = std::chrono::seconds(60);
// An address the relay no longer lists is remembered this long after it was last listed. The
// relay lists the few others it heard from last, so among more nodes each pong names a mostly
// different few: a path punched and proven must not be punched, said and reported anew each
// time its address comes back, nor a burst be cut short by the next list.
inline constexpr Duration kPunchForget = kPunchRetry;
// Introduced addresses remembered at once; past this the one listed longest ago goes first. A
// relay pong can be forged, and each may name addresses the last did not.
inline constexpr size_t kMaxPunchEntries = 64;

// The distinct addresses of `peers` in order of first appearance, at most 8.
std::vector<SocketAddr> introductions(std::span<const SocketAddr> peers);

// The addresses the relay introduces and the state of punching towards each. Only the receive
// loop touches it; every operation takes the time from its caller.
class Punches {
 public:
  // A relay pong listed `list`: a burst starts for each new address, for one whose answer is
  // `kPunchQuiet` old, and for one whose last burst gave up `kPunchRetry` ago. Addresses not
  // listed for `kPunchForget` whose burst is over are forgotten, and the ones listed longest ago
  // beyond `kMaxPunchEntries`. Returns the new addresses.
  std::vector<SocketAddr> introduced(const std::vector<SocketAddr>& list, Instant now);
  // The punches that fall due by `now`, one per address.
  std::vector<SocketAddr> due(Instant now);
  // When the next punch falls due, if any does.
  std::optional<Instant> next_due() const;
  // A hello or pong came from `from`. True when it is the first from an introduced address since
  // it was introduced: a punched path now works both ways.
  bool answered(const SocketAddr& from, Instant now);
  // Introduced addresses that never answered a whole burst, each reported once, with the number
  // of punches sent.
  std::vector<std::pair<SocketAddr, uint32_t>> gave_up(Instant now);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Instant listed{};                 // the last relay pong that listed it
    std::optional<Instant> answered;  // the last answer
    bool proven = false;              // answered since introduced
    Instant burst_began{};
    uint32_t sent = 0;  // punches of the current burst
    std::optional<Instant> next;
    bool reported = false;  // its giving up was said
  };
  static void start_burst(Entry& e, Instant now);
  std::unordered_map<SocketAddr, Entry> entries_;
};

class RecvLoop {
 public:
  // The largest datagram UDP carries.
  static constexpr size_t kBufferBytes = 65536;

  // `relay` is where the relay answers from, once the relay client knows it, and the ids of the
  // hellos its pongs may echo. `quic` is the blob endpoint on the same socket, which gets the
  // datagrams that are QUIC's.
  RecvLoop(node::Host host, std::shared_ptr<const RelayAddress> relay,
           std::optional<transport::Transport> quic = std::nullopt);

  // One datagram from `from`, as received at `now`.
  void handle(std::span<const uint8_t> datagram, const SocketAddr& from, Instant now);
  // Sends the punches due by `now` and says which bursts gave up. `run` calls it between
  // datagrams; it is due again after `wait(now)` at the latest.
  void tick(Instant now);
  std::chrono::milliseconds wait(Instant now) const;
  // Receives and handles datagrams for ever.
  [[noreturn]] void run();

  const Punches& punches() const { return punches_; }

 private:
  // Punches through to the peers a pong of the relay introduces.
  void on_relay_pong(const schema::bootstrap::Pong& pong, Instant now);
  // After a hello or pong from `from` (whose id it named, if any): when `from` is an introduced
  // peer now proven to answer for the first time since its introduction, the punched path
  // works, and the peer is told what a newcomer is told (this node's listings here, the place
  // the user is at through the event, which says so).
  void after_answer(const SocketAddr& from, const std::optional<PeerId>& peer, Instant now,
                    std::optional<Event>& event);

  node::Host host_;
  std::shared_ptr<const RelayAddress> relay_;
  std::optional<transport::Transport> quic_;
  Punches punches_;
  std::unique_ptr<std::array<uint8_t, kBufferBytes>> buffer_ =
      std::make_unique<std::array<uint8_t, kBufferBytes>>();
};

// Starts the receive loop on its own thread.
Result<void> spawn_recv_loop(node::Host host, std::shared_ptr<const RelayAddress> relay,
                             std::optional<transport::Transport> quic = std::nullopt);

}  // namespace mirvel::client
