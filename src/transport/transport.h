// The node's QUIC endpoint: one UDP socket that both dials and accepts, TLS 1.3 with
// self-signed Ed25519 certificates, and PeerId pinning instead of a certificate authority. A
// dialler names the PeerId it expects and the handshake fails unless the server proves that key;
// an acceptor learns the dialler's PeerId from its (mandatory) client certificate.
//
// Every operation blocks its calling thread. The QUIC work itself runs on two private I/O
// threads; the calls below hand their work to them and wait. They must never be called from
// those threads (nothing in this module calls back into user code).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/identity.h"
#include "base/socket_addr.h"
#include "transport/udp.h"

namespace mirvel::transport {

namespace detail {
class Runtime;
class Conn;
class Stream;
class ConnUser;
}  // namespace detail

// ALPN of every connection; a peer offering anything else is refused.
inline constexpr std::string_view kAlpn = "mirvel/0";
// The TLS server name a dialler sends; certificates carry it as their only DNS name.
inline constexpr std::string_view kServerName = "mirvel";
// A connection on which nothing happens for this long closes. No keep-alives are sent.
inline constexpr std::chrono::seconds kIdleTimeout{300};
// An incoming handshake that has not finished by then is dropped. Dials have no shorter limit
// than the idle timeout; an acceptor must not let half-finished strangers hold its slots.
inline constexpr std::chrono::seconds kIncomingHandshakeTimeout{10};
// Incoming handshakes in progress at once. Anyone can start one with a single packet, so they
// are capped well below the connection limit; further attempts are dropped until slots free up.
inline constexpr size_t kMaxHalfOpen = 32;
// Incoming connections alive at once, handshaking or established, accepted or still queued for
// `accept`. Each serves one blob fetch; dozens of peers fetching from one desktop at once is
// already far beyond normal use.
inline constexpr size_t kMaxIncomingConnections = 64;
// Bidirectional streams a peer may have open on one connection at once (a fetch uses one).
inline constexpr uint64_t kMaxRemoteStreams = 16;
// Bytes a sender may have buffered on one stream, written but not yet acknowledged; `write_all`
// blocks while the buffer is full.
inline constexpr size_t kSendBufferBytes = 4 << 20;

// Why a connection ended, as `Connection::wait_closed` reports it.
struct CloseReason {
  enum class Kind : uint8_t {
    LocallyClosed,      // this side called `close`, dropped its last handle, or shut down
    ApplicationClosed,  // the peer closed with an application code
    ConnectionClosed,   // the peer aborted with a QUIC transport error
    TransportError,     // this side aborted: protocol or TLS failure
    TimedOut,           // idle timeout or an incoming handshake's time limit
    VersionMismatch,    // the peer speaks no QUIC version we do
  };
  Kind kind = Kind::LocallyClosed;
  uint64_t code = 0;
  std::string reason;  // the close frame's reason bytes, or a description for local failures

  std::string to_string() const;
};

// Knobs for tests and benchmarks. A node uses the defaults.
struct TransportOptions {
  std::chrono::nanoseconds idle_timeout = kIdleTimeout;
  std::chrono::nanoseconds incoming_handshake_timeout = kIncomingHandshakeTimeout;
  // Round-trip time assumed before the first sample; it sets the first retransmission timers,
  // and the effective idle timeout is never below three of those.
  std::chrono::nanoseconds initial_rtt = std::chrono::milliseconds(333);
  // Simulated loss: each datagram sent or received is dropped with this probability, drawn
  // from a generator seeded with `loss_seed`.
  double drop_outgoing = 0;
  double drop_incoming = 0;
  uint64_t loss_seed = 0;
  // To a peer on this host, send datagrams as large as the loopback interface allows; off,
  // loopback traffic is shaped like traffic over a real network.
  bool large_loopback_datagrams = true;

  // Misbehaviour, to show that honest peers refuse it.
  struct Misbehave {
    bool omit_client_certificate = false;  // dial without offering a certificate
    std::string alpn{kAlpn};               // offer (dialling) and accept (serving) this ALPN
    // Sign handshakes with this key while the certificate carries the own one.
    std::optional<Identity> handshake_key;
    // Hide this key in the certificate's subject name, ahead of the real one.
    std::optional<PeerId> planted_key;
    // Dial with this original destination connection ID instead of a random one: the dialler
    // picks it, and a stranger may pick bytes the server's own traffic begins with.
    std::optional<std::vector<uint8_t>> original_dcid;
  } misbehave;
};

class SendStream {
 public:
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  // Dropping a stream that was not finished finishes it after the buffered data.
  ~SendStream();

  // Returns once every byte is in the stream's send buffer (not necessarily acknowledged).
  Result<void> write_all(std::span<const uint8_t> data);
  // Ends the stream after the buffered data. Fails when the stream was already finished, was
  // stopped by the peer, or the connection is gone.
  Result<void> finish();

 private:
  friend class Connection;
  SendStream(std::shared_ptr<detail::ConnUser> user, std::shared_ptr<detail::Stream> s);
  std::shared_ptr<detail::ConnUser> user_;
  std::shared_ptr<detail::Stream> s_;
};

class RecvStream {
 public:
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  // Dropping a stream before its end asks the peer to stop sending.
  ~RecvStream();

  // Everything the peer sends up to the end of the stream. More than `limit` bytes fail with
  // "read_to_end: stream too long" and the peer is asked to stop.
  Result<std::vector<uint8_t>> read_to_end(size_t limit);
  // The same, giving up with "read_to_end: timed out" (kind TimedOut) when the end has not come
  // by `deadline`: a peer that trickles bytes keeps a connection alive forever, so a reader that
  // must finish sets one. The stream is of no further use afterwards.
  Result<std::vector<uint8_t>> read_to_end(size_t limit,
                                           std::chrono::steady_clock::time_point deadline);

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<detail::ConnUser> user, std::shared_ptr<detail::Stream> s);
  std::shared_ptr<detail::ConnUser> user_;
  std::shared_ptr<detail::Stream> s_;
};

// One QUIC connection. Copies share the connection; when the last copy and the last of its
// streams are released, the connection is closed with code 0.
class Connection {
 public:
  const PeerId& remote_peer_id() const { return remote_; }
  SocketAddr remote_address() const;

  Result<std::pair<SendStream, RecvStream>> open_bi();
  Result<std::pair<SendStream, RecvStream>> accept_bi();
  // Blocks until the connection is closed, for whatever reason.
  CloseReason wait_closed();
  // Closes at once with an application code and reason; never fails.
  void close(uint64_t code, std::span<const uint8_t> reason);
  void close(uint64_t code, std::string_view reason) {
    close(code, std::span(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
  }

  // The DER certificates the peer presented, end-entity first.
  const std::vector<std::vector<uint8_t>>& peer_certificates() const;

 private:
  friend class Transport;
  explicit Connection(std::shared_ptr<detail::ConnUser> user);
  Result<std::pair<SendStream, RecvStream>> new_stream(bool accept);
  std::shared_ptr<detail::ConnUser> user_;
  PeerId remote_;
};

// The node's QUIC endpoint. Copies share it; releasing the last copy closes every connection
// with code 0 and reason "shutdown", waits until they have drained and ends the I/O threads.
class Transport {
 public:
  static Result<Transport> create(const Identity& identity, const SocketAddr& bind,
                                  const TransportOptions& options = {});
  // An endpoint on a socket that its owner reads: the owner hands over the datagrams the endpoint
  // `claims` with `deliver`, and the endpoint sends on the socket itself. So the endpoint is
  // reached at the owner's address, through the NAT mappings the owner's own traffic keeps open,
  // and its dials leave from there too. The owner's own datagrams must start below 0x40.
  static Result<Transport> create_on(const Identity& identity,
                                     std::shared_ptr<node::UdpSocket> socket,
                                     const TransportOptions& options = {});
  // Whether a datagram on a shared socket is this endpoint's. A QUIC packet has the form bit (long
  // header, version negotiation included) or the fixed bit (short header, stateless reset) of its
  // first byte set, except where a peer greases the fixed bit (RFC 9287, which ngtcp2 always
  // offers): a short header that starts below 0x40 is ours only when it names a connection ID
  // this endpoint issued, which the owner's datagrams do only by a 2^-128 chance.
  bool claims(std::span<const uint8_t> datagram) const;
  // One datagram from `from` that the owner of the shared socket read. False when it was dropped:
  // the endpoint is overloaded (as a full socket buffer would drop it) or closed.
  bool deliver(std::span<const uint8_t> datagram, const SocketAddr& from) const;

  // The bound address, with the real port when port 0 was asked.
  Result<SocketAddr> local_addr() const;
  const PeerId& peer_id() const;
  // The own certificate's DER bytes, minted anew at every start from the identity key.
  const std::vector<uint8_t>& certificate() const;

  // Dials `addr` and completes the handshake; fails unless the server proves `expected`.
  Result<Connection> connect(const PeerId& expected, const SocketAddr& addr);
  // The same, giving up (kind TimedOut) when the handshake has not completed within
  // `handshake_limit`: for a dial that has another address to try when this one is silent.
  Result<Connection> connect(const PeerId& expected, const SocketAddr& addr,
                             std::chrono::nanoseconds handshake_limit);
  // The next incoming connection whose handshake completed. Handshakes run concurrently in the
  // background, so one stalled stranger never holds up the others; ones that fail are counted
  // (see `failed_handshakes`) rather than returned, since anyone can make them fail and the
  // accepting thread would pay for each. After the endpoint closed: "endpoint closed".
  Result<Connection> accept();
  // The same, giving up after `timeout` with an error of kind TimedOut, so an accept loop can
  // stop without closing the endpoint.
  Result<Connection> accept_for(std::chrono::nanoseconds timeout);

  // Diagnostics: incoming handshakes that failed so far (refused, timed out, abandoned), and
  // a wait until at least `count` have, giving the text of the most recent one ("endpoint
  // closed" if that never comes).
  size_t failed_handshakes() const;
  Result<std::string> wait_handshake_failure(size_t count) const;

 private:
  class Shared;
  explicit Transport(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

// The Ed25519 key of a certificate found by a byte scan rather than an ASN.1 parse: the first
// algorithm identifier 06 03 2B 65 70 that is followed (within 8 bytes, at the first 0x03) by
// the BIT STRING header 03 21 00 and 32 key bytes.
Result<PeerId> peer_id_from_cert_bytes(std::span<const uint8_t> der);
// The key in the peer's end-entity certificate.
Result<PeerId> peer_id_from_connection(const Connection& conn);

}  // namespace mirvel::transport
