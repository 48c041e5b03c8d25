// `mirvel-relay`: the UDP relay that nodes on the internet say hello to. It answers each hello
// with the address the hello came from and the addresses of other nodes heard from lately, so
// that nodes behind NAT learn how they are seen and whom to punch through to. A node heard from
// a new address is introduced to the others at once too, in a pong of their own: a hole opens
// only when both sides send, and the others would otherwise hear of it only at their next hello.
//
// A hello's source can be forged, and an answer listing eight others is several times its size:
// a relay that answered every hello in full, and introduced every source to the others, would
// send a flood of forged hellos back many times over at the forged host, and have the nodes
// punch it too. So a new address is first said hello to, with an id of the relay's own (a node
// answers a hello with a pong that echoes its id, as nodes prove themselves to each other). Only
// once it has echoed that id does it get its answer and its introductions, one round trip later;
// until then, all that goes to its network host stays under three times the hellos from there.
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
#include "schema/bootstrap.h"
#include "transport/udp.h"

namespace mirvel::relay {

inline constexpr uint16_t kDefaultPort = 9041;
// A node is introduced to others for this long after its last hello. Nodes say hello every 20 s
// to keep their NAT's mapping open, so two lost hellos do not drop one; a node whose NAT gave it
// a new port stops being introduced at its old one soon after.
inline constexpr std::chrono::seconds kPeerLifetime{65};
// Addresses in one answer: nodes punch towards at most 8.
inline constexpr size_t kIntroductions = 8;
// Nodes remembered at once, far above what one relay serves; past it the address heard from
// longest ago goes first, so that a flood of hellos from many ports costs a bounded table.
inline constexpr size_t kMaxPeers = 65536;
// Entries one hello looks through for its introductions: a flood of hellos under one id from
// many sources must not make every hello walk the whole table.
inline constexpr size_t kIntroductionScan = 64;
// Addresses of one network host (an IPv4 address, an IPv6 /64) in one answer, and remembered at
// once. A home or an office has a few machines behind its router, while one machine can say
// hello, and echo the relay's, from every port it has and more often than nodes do: since the
// relay lists the nodes heard last, a few of its ports would otherwise fill every answer, and
// nobody would be told of anybody else. Past `kMaxPeersPerHost` the host's address heard from
// longest ago goes.
inline constexpr size_t kIntroductionsPerHost = 2;
inline constexpr size_t kMaxPeersPerHost = 8;
// A source address is answered at most this often (nodes say hello every 20 s), and the relay
// sends at most `kMaxAnswersPerSecond` pongs in all, answers and introductions alike: an answer
// is several times the size of the hello, and a hello's source can be forged, so the relay must
// not become a cheap way to flood someone else's address. Its hellos to new addresses are not
// counted: each is no larger than the hello that drew it, and hellos forged from fresh sources,
// as many as anyone cares to send, would otherwise use up what the nodes it knows are owed.
inline constexpr std::chrono::seconds kAnswerInterval{5};
inline constexpr uint32_t kMaxAnswersPerSecond = 2000;
// A node is sent an introduction of a newcomer at most this often: forged newcomers arrive as
// fast as anyone cares to send them, while a genuine node needs only one pong to start punching.
inline constexpr std::chrono::seconds kIntroductionInterval{1};
// Introductions are logged at most once in this long, with a count of those not shown.
inline constexpr std::chrono::seconds kIntroductionLogInterval{10};
// What goes to an address that has not echoed the relay's hello is at most this many times the
// bytes of the hellos its network host sent (QUIC's limit before a path is validated).
inline constexpr uint64_t kAmplification = 3;
// The id the relay's hello carries is a keyed hash of the address and the current period of
// this length; an echo of this period's or the last one's proves the address.
inline constexpr std::chrono::seconds kCookiePeriod{60};
// Addresses waiting to echo the relay's hello, and network hosts with an allowance, at most;
// past either, the one heard from longest ago goes. Forged sources come by the million; a
// genuine newcomer pushed out says hello again 20 s later.
inline constexpr size_t kMaxNewcomers = 65536;
inline constexpr size_t kMaxHosts = 65536;

// Whether the relay may introduce the nodes at `a` and `b` to each other. A loopback address is
// the relay's own machine, which only nodes there reach at that address; a link-local one names
// a link of the relay's that the wire cannot name (it carries no interface), which nobody else
// reaches.
bool introducible(const SocketAddr& a, const SocketAddr& b);

// The nodes heard from lately that have shown they receive the relay's datagrams, one entry per
// source address (a node cannot displace another one's address by claiming its PeerId), most
// recently heard first.
class PeerTable {
 public:
  // Notes a hello from `peer_id` at `from` and returns the addresses of at most
  // `kIntroductions` other nodes among the `kIntroductionScan` heard last, most recently heard
  // first: never `from` itself, nor another address of the same PeerId, nor a node silent for
  // `kPeerLifetime` or more, nor one not `introducible` with `from`, nor more than
  // `kIntroductionsPerHost` of one network host. None when `from` was answered less than
  // `kAnswerInterval` ago.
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
    // `network_host(addr)`.
    uint64_t host = 0;
  };
  void expire(Instant now);
  // The others a node at `addr` with `peer_id` is told of.
  std::vector<SocketAddr> others_for(const SocketAddr& addr, const PeerId& peer_id) const;
  // `addr` left the table.
  void dropped(const SocketAddr& addr);
  // Makes room for another address of `host` when it has `kMaxPeersPerHost`.
  void make_room_on(uint64_t host);

  std::list<Entry> recent_;
  std::unordered_map<SocketAddr, std::list<Entry>::iterator> by_addr_;
  // The addresses of each network host in the table.
  std::unordered_map<uint64_t, std::vector<SocketAddr>> by_host_;
};

// New addresses that said hello and have not yet echoed the relay's hello, most recently heard
// first.
class Newcomers {
 public:
  struct Newcomer {
    PeerId peer_id;
    // The relay's address its hello went to, and that hello's id.
    SocketAddr local;
    uint32_t id = 0;
  };
  // Notes a hello from `peer_id` at `from`. True when the relay is to say hello to `from` now:
  // it has not done so within `kAnswerInterval`.
  bool hello(const PeerId& peer_id, const SocketAddr& from, Instant now, const SocketAddr& local,
             uint32_t id);
  // The id of the relay's hello to `to` now; never 0, which punches carry.
  uint32_t cookie(const SocketAddr& to, Instant now) const;
  // A pong carrying `id` came from `from`: when that is the id of the relay's hello to `from`
  // (of this period or the last), the newcomer there, taken out.
  std::optional<Newcomer> echoed(const SocketAddr& from, uint32_t id, Instant now);
  size_t size() const { return by_addr_.size(); }

 private:
  struct Entry {
    SocketAddr addr;
    Newcomer newcomer;
    Instant heard;
    std::optional<Instant> asked;
  };
  void expire(Instant now);
  uint32_t cookie_of(const SocketAddr& to, uint64_t period) const;

  std::list<Entry> recent_;
  std::unordered_map<SocketAddr, std::list<Entry>::iterator> by_addr_;
};

// What may still go to the addresses of each network host (an IPv4 address, an IPv6 /64) that
// have not echoed the relay's hello: `kAmplification` times the hellos from there, less what
// went there.
class HostAllowances {
 public:
  void received(const SocketAddr& from, size_t bytes);
  // Whether `bytes` may go to `to`; spends them when they may.
  bool spend(const SocketAddr& to, size_t bytes);
  size_t size() const { return by_host_.size(); }

 private:
  struct Account {
    uint64_t allowance = 0;
    std::list<uint64_t>::iterator age;
  };
  std::unordered_map<uint64_t, Account> by_host_;
  // Least recently heard first.
  std::list<uint64_t> age_;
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
  // What one datagram, sent to the relay's address `local`, makes the relay send, within the
  // answer limits: to a Hello of this version from an address that has echoed the relay's
  // hello, a Pong from `local`; to one from a new address, a Hello of the relay's own, within
  // the allowance of its host. To a Pong that echoes that hello, the Pong answering the hello
  // it was sent for (from the address that hello went to) and a Pong introducing the newcomer
  // to each of the others it was told of. Everything else (other frames, other versions, bytes
  // that are no frame, statistics) gets nothing.
  std::vector<Outgoing> on_datagram(std::span<const uint8_t> datagram, const SocketAddr& from,
                                    const SocketAddr& local, Instant now);
  // Only the first datagram that goes back to the asker (the relay's hello, or the answer to
  // its hello), from an unspecified local address.
  std::optional<std::vector<uint8_t>> on_datagram(std::span<const uint8_t> datagram,
                                                  const SocketAddr& from, Instant now);
  size_t peers() const { return peers_.size(); }
  size_t newcomers() const { return newcomers_.size(); }

 private:
  std::optional<std::vector<uint8_t>> pong(uint32_t id, const SocketAddr& observed,
                                           std::vector<SocketAddr> peers) const;
  void on_hello(const schema::bootstrap::Hello& hello, size_t bytes, const SocketAddr& from,
                const SocketAddr& local, Instant now, std::vector<Outgoing>& out);
  void on_pong(const schema::bootstrap::Pong& pong, const SocketAddr& from, Instant now,
               std::vector<Outgoing>& out);
  void log_introduction(const SocketAddr& newcomer, const PeerId& id, size_t others, Instant now);

  PeerId own_;
  Log log_;
  PeerTable peers_;
  Newcomers newcomers_;
  HostAllowances hosts_;
  // Pongs that may still go out in the current second, and when that second began.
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
