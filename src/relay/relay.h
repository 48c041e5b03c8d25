// `mirvel-relay`: the UDP relay that nodes on the internet say hello to. It answers each hello
// with the address the hello came from and the addresses of other nodes heard from lately, so
// that nodes behind NAT learn how they are seen and whom to punch through to. A node heard from
// a new address is introduced to the others at once too, in a pong of their own: a hole opens
// only when both sides send, and the others would otherwise hear of it only at their next hello.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/identity.h"
#include "base/socket_addr.h"
#include "transport/udp.h"

namespace mirvel::relay {

inline constexpr uint16_t kDefaultPort = 9041;
// A node is introduced to others for this long after its last hello. Nodes say hello every 20 s
// to keep their NAT's mapping open, so two lost hellos do not drop one; a node whose NAT gave it
// a new port stops being introduced at its old one soon after.
inline constexpr std::chrono::seconds kPeerLifetime{65};
// Addresses in one answer: nodes punch towards at most 8.
inline constexpr size_t kIntroductions = 8;
// Addresses remembered at once, far above what one relay serves; past it the address heard from
// longest ago goes first, so a flood of hellos from spoofed sources costs a bounded table.
inline constexpr size_t kMaxPeers = 65536;
// Entries one hello looks through for its introductions: a flood of hellos under one id from
// many sources must not make every hello walk the whole table.
inline constexpr size_t kIntroductionScan = 64;
// A source address is answered at most this often (nodes say hello every 20 s), and the relay
// sends at most `kMaxAnswersPerSecond` datagrams in all, answers and introductions alike: an
// answer is several times the size of the hello, and a hello's source can be forged, so the relay
// must not become a cheap way to flood someone else's address.
inline constexpr std::chrono::seconds kAnswerInterval{5};
inline constexpr uint32_t kMaxAnswersPerSecond = 2000;
// A node is sent an introduction of a newcomer at most this often: forged newcomers arrive as
// fast as anyone cares to send them, while a genuine node needs only one pong to start punching.
inline constexpr std::chrono::seconds kIntroductionInterval{1};
// Introductions are logged at most once in this long, with a count of those not shown.
inline constexpr std::chrono::seconds kIntroductionLogInterval{10};

// The nodes heard from lately, one entry per source address (a node cannot displace another
// one's address by claiming its PeerId), most recently heard first.
class PeerTable {
 public:
  // Notes a hello from `peer_id` at `from` and returns the addresses of at most
  // `kIntroductions` other nodes among the `kIntroductionScan` heard last, most recently heard
  // first: never `from` itself, nor another address of the same PeerId, nor a node silent for
  // `kPeerLifetime` or more. None when `from` was answered less than `kAnswerInterval` ago.
  // `local` is the relay's address the hello was sent to, and `id` the hello's: an introduction
  // sent to this node later leaves from that address and carries that id.
  std::optional<std::vector<SocketAddr>> hello(const PeerId& peer_id, const SocketAddr& from,
                                               Instant now, const SocketAddr& local = {},
                                               uint32_t id = 0);
  // Whether `from` said hello within the lifetime.
  bool knows(const SocketAddr& from, Instant now) const;

  // A pong that tells a node of newcomers: where it goes, from which of the relay's addresses,
  // and whom it introduces (as the node's own hello would be answered now).
  struct Introduction {
    SocketAddr to;
    SocketAddr local;
    uint32_t id = 0;
    std::vector<SocketAddr> peers;
  };
  // Introductions to the nodes at `to` (those a newcomer was just told of), each node at most
  // once per `kIntroductionInterval`; at most `limit` of them.
  std::vector<Introduction> introduce(std::span<const SocketAddr> to, Instant now, size_t limit);
  size_t size() const { return by_addr_.size(); }

 private:
  struct Entry {
    SocketAddr addr;
    PeerId peer_id;
    Instant heard;
    Instant answered;
    SocketAddr local;
    uint32_t id = 0;
    std::optional<Instant> introduced;
  };
  void expire(Instant now);
  // The others a node at `addr` with `peer_id` is told of.
  std::vector<SocketAddr> others_for(const SocketAddr& addr, const PeerId& peer_id) const;

  std::list<Entry> recent_;
  std::unordered_map<SocketAddr, std::list<Entry>::iterator> by_addr_;
};

// One datagram the relay sends: to `to`, from its own address `from` (unspecified: routing
// picks).
struct Outgoing {
  SocketAddr to;
  SocketAddr from;
  std::vector<uint8_t> bytes;
};

class Relay {
 public:
  // Lines about introductions go to `log` (standard output by default).
  using Log = std::function<void(std::string_view line)>;
  explicit Relay(const PeerId& own, Log log = {});
  // What one datagram, sent to the relay's address `local`, makes the relay send: a Pong to a
  // Hello of this version, within the answer limits, from `local`; and when the hello came
  // from a new address, a Pong introducing it to each of the others it was told of. Everything
  // else (other frames, other versions, bytes that are no frame, statistics) gets nothing.
  std::vector<Outgoing> on_datagram(std::span<const uint8_t> datagram, const SocketAddr& from,
                                    const SocketAddr& local, Instant now);
  // Only the answer to the asker, from an unspecified local address.
  std::optional<std::vector<uint8_t>> on_datagram(std::span<const uint8_t> datagram,
                                                  const SocketAddr& from, Instant now);
  size_t peers() const { return peers_.size(); }

 private:
  std::optional<std::vector<uint8_t>> pong(uint32_t id, const SocketAddr& observed,
                                           std::vector<SocketAddr> peers) const;
  void log_introduction(const SocketAddr& newcomer, const PeerId& id, size_t others, Instant now);

  PeerId own_;
  Log log_;
  PeerTable peers_;
  // Datagrams that may still go out in the current second, and when that second began.
  uint32_t budget_ = kMaxAnswersPerSecond;
  std::optional<Instant> budget_since_;
  // Introductions made since the last line about them, and when that line was printed.
  uint64_t unlogged_ = 0;
  std::optional<Instant> logged_at_;
};

// Answers datagrams on `socket` until `stop` is set (checked at least every 200 ms), each from
// the address it was sent to when the socket reports it (`report_destinations`). A send that
// fails (an unreachable source) is passed over; a failing receive ends the loop.
Result<void> serve(const node::UdpSocket& socket, Relay& relay, const std::atomic<bool>& stop);

}  // namespace mirvel::relay
