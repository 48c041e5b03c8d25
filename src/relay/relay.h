// `mirvel-relay`: the UDP relay that nodes on the internet say hello to. It answers each hello
// with the address the hello came from and the addresses of other nodes heard from lately, so
// that nodes behind NAT learn how they are seen and whom to punch through to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/identity.h"
#include "base/socket_addr.h"
#include "transport/udp.h"

namespace mirvel::relay {

inline constexpr uint16_t kDefaultPort = 9041;
// A node is introduced to others for this long after its last hello; nodes say hello every
// 60 s, so one lost hello does not drop them.
inline constexpr std::chrono::seconds kPeerLifetime{180};
// Addresses in one answer: nodes punch towards at most 8.
inline constexpr size_t kIntroductions = 8;
// Addresses remembered at once, far above what one relay serves; past it the address heard from
// longest ago goes first, so a flood of hellos from spoofed sources costs a bounded table.
inline constexpr size_t kMaxPeers = 65536;
// Entries one hello looks through for its introductions: a flood of hellos under one id from
// many sources must not make every hello walk the whole table.
inline constexpr size_t kIntroductionScan = 64;
// A source address is answered at most this often (nodes say hello every 60 s), and the relay
// answers at most `kMaxAnswersPerSecond` hellos in all: an answer is several times the size of
// the hello, and a hello's source can be forged, so the relay must not become a cheap way to
// flood someone else's address.
inline constexpr std::chrono::seconds kAnswerInterval{5};
inline constexpr uint32_t kMaxAnswersPerSecond = 2000;

// The nodes heard from lately, one entry per source address (a node cannot displace another
// one's address by claiming its PeerId), most recently heard first.
class PeerTable {
 public:
  // Notes a hello from `peer_id` at `from` and returns the addresses of at most
  // `kIntroductions` other nodes among the `kIntroductionScan` heard last, most recently heard
  // first: never `from` itself, nor another address of the same PeerId, nor a node silent for
  // `kPeerLifetime` or more. None when `from` was answered less than `kAnswerInterval` ago.
  std::optional<std::vector<SocketAddr>> hello(const PeerId& peer_id, const SocketAddr& from,
                                               Instant now);
  size_t size() const { return by_addr_.size(); }

 private:
  struct Entry {
    SocketAddr addr;
    PeerId peer_id;
    Instant heard;
    Instant answered;
  };
  void expire(Instant now);

  std::list<Entry> recent_;
  std::unordered_map<SocketAddr, std::list<Entry>::iterator> by_addr_;
};

class Relay {
 public:
  explicit Relay(const PeerId& own) : own_(own) {}
  // The answer to one datagram: a Pong to a Hello of this version, within the answer limits.
  // Everything else (other frames, other versions, bytes that are no frame, statistics) gets
  // none.
  std::optional<std::vector<uint8_t>> on_datagram(std::span<const uint8_t> datagram,
                                                  const SocketAddr& from, Instant now);
  size_t peers() const { return peers_.size(); }

 private:
  PeerId own_;
  PeerTable peers_;
  // Answers that may still go out in the current second, and when that second began.
  uint32_t budget_ = kMaxAnswersPerSecond;
  std::optional<Instant> budget_since_;
};

// Answers datagrams on `socket` until `stop` is set (checked at least every 200 ms). A send
// that fails (an unreachable source) is passed over; a failing receive ends the loop.
Result<void> serve(const node::UdpSocket& socket, Relay& relay, const std::atomic<bool>& stop);

}  // namespace mirvel::relay
