/*
 * Wraps the QUIC runtime in blocking user handles. Each call packages its work into a closure,
 * posts it to the connection's I/O thread through ConnUser::run, and waits on a shared Waiter that
 * the I/O side completes. Connection, SendStream and RecvStream all hold one shared ConnUser,
 * whose destructor posts on_users_gone once the last handle goes. Transport holds a Shared that
 * calls shutdown on the runtime when the last copy is released. Close reasons are rendered as text
 * here, and a peer's Ed25519 key is pulled from certificate DER by a byte scan.
 */
#include "transport/transport.h"

#include <gnutls/gnutls.h>

#include <cstring>

#include <fmt/format.h>

#include "transport/quic_runtime.h"

namespace mirvel::transport {

namespace detail {

// What user handles share: the connection and the runtime it lives on. When the last handle
// (the connection or any of its streams) goes, the connection is closed with code 0.
class ConnUser {
 public:
  ConnUser(std::shared_ptr<Runtime> rt, std::shared_ptr<Conn> c)
      : rt(std::move(rt)), c(std::move(c)) {}
  // The lambda captures its own copy of c, so the Conn stays alive until the posted task runs,
  // even though this ConnUser is already being destroyed.
  ~ConnUser() {
    auto conn = c;
    conn->w->post([conn] { conn->on_users_gone(); });
  }
  ConnUser(const ConnUser&) = delete;
  ConnUser& operator=(const ConnUser&) = delete;

  // Runs `fn` on the connection's I/O thread; false when the runtime has stopped.
  bool run(std::function<void()> fn) const { return c->w->post(std::move(fn)); }
  // Used to describe the failure when run could not post because the runtime has stopped.
  Error gone() const { return c->conn_error(); }

  // Keeps the runtime object alive while any handle exists, even after every Transport copy is
  // gone.
  std::shared_ptr<Runtime> rt;
  std::shared_ptr<Conn> c;
};

}  // namespace detail

using detail::Conn;
using detail::ConnUser;
using detail::Stream;
using detail::Waiter;

namespace {

// A QUIC crypto error carries a TLS alert in its low byte: for code 0x12a the text reads "error
// 42".
std::string crypto_text(uint64_t code, const std::string& reason) {
  std::string s = fmt::format("the cryptographic handshake failed: error {}", code & 0xff);
  if (!reason.empty()) s += ": " + reason;
  return s;
}

// Inclusive range 0x100 to 0x1ff, the QUIC CRYPTO_ERROR codes.
bool is_crypto(uint64_t code) {
  return code >= 0x100 && code <= 0x1ff;
}

}  // namespace

// Peer transport errors are shown in hex and application codes in decimal. For example,
// ConnectionClosed with code 0xa and no reason gives "aborted by peer: error 0xa". TransportError
// outside the crypto range returns the reason alone, which may be empty.
std::string CloseReason::to_string() const {
  switch (kind) {
    case Kind::LocallyClosed:
      return "closed";
    case Kind::ApplicationClosed:
      if (reason.empty()) return fmt::format("closed by peer: code {}", code);
      return fmt::format("closed by peer: {} (code {})", reason, code);
    case Kind::ConnectionClosed:
      if (is_crypto(code)) return "aborted by peer: " + crypto_text(code, reason);
      if (reason.empty()) return fmt::format("aborted by peer: error {:#x}", code);
      return fmt::format("aborted by peer: error {:#x}: {}", code, reason);
    case Kind::TransportError:
      if (is_crypto(code)) return crypto_text(code, reason);
      return reason;
    case Kind::TimedOut:
      return "timed out";
    case Kind::VersionMismatch:
      return "peer doesn't implement any supported version";
  }
  // Reached only for a kind value outside the enumerators.
  return "closed";
}

// ---------------- streams ----------------

SendStream::SendStream(std::shared_ptr<ConnUser> user, std::shared_ptr<Stream> s)
    : user_(std::move(user)), s_(std::move(s)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
// The current contents are moved into a temporary, so its destructor posts the release of the old
// stream before o's stream is taken over.
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    SendStream old(std::move(*this));  // releases the stream held so far
    user_ = std::move(o.user_);
    s_ = std::move(o.s_);
  }
  return *this;
}
// A moved-from handle has a null s_ and releases nothing. The release is posted in the body,
// before the user_ member is destroyed and may post on_users_gone.
SendStream::~SendStream() {
  if (!s_) return;
  auto c = user_->c;
  auto s = std::move(s_);
  user_->run([c, s] { c->release_send(s); });
}

// Empty data returns at once, without a trip to the I/O thread. The closure captures only a view
// of the caller's bytes; this relies on the call blocking on done until the I/O side reports.
Result<void> SendStream::write_all(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  auto done = std::make_shared<Waiter<void>>();
  auto c = user_->c;
  auto s = s_;
  if (!user_->run([c, s, data, done] { c->write(s, data, done); }))
    return fail(user_->gone().context("write_all"));
  if (auto r = done->wait(); !r) return fail(std::move(r.error()).context("write_all"));
  return {};
}

Result<void> SendStream::finish() {
  auto done = std::make_shared<Waiter<void>>();
  auto c = user_->c;
  auto s = s_;
  if (!user_->run([c, s, done] { c->finish(s, done); }))
    return fail(fmt::format("finish: {:#}", user_->gone()));
  if (auto r = done->wait(); !r) return fail(fmt::format("finish: {:#}", r.error()));
  return {};
}

RecvStream::RecvStream(std::shared_ptr<ConnUser> user, std::shared_ptr<Stream> s)
    : user_(std::move(user)), s_(std::move(s)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    RecvStream old(std::move(*this));  // releases the stream held so far
    user_ = std::move(o.user_);
    s_ = std::move(o.s_);
  }
  return *this;
}
RecvStream::~RecvStream() {
  if (!s_) return;
  auto c = user_->c;
  auto s = std::move(s_);
  user_->run([c, s] { c->release_recv(s); });
}

Result<std::vector<uint8_t>> RecvStream::read_to_end(size_t limit) {
  return read_to_end(limit, std::chrono::steady_clock::time_point::max());
}

// A deadline of time_point::max() means waiting without a limit; the one-argument overload passes
// exactly that.
Result<std::vector<uint8_t>> RecvStream::read_to_end(
    size_t limit, std::chrono::steady_clock::time_point deadline) {
  auto done = std::make_shared<Waiter<std::vector<uint8_t>>>();
  auto c = user_->c;
  auto s = s_;
  if (!user_->run([c, s, limit, done] { c->read_to_end(s, limit, done); }))
    return fail(fmt::format("read_to_end: {:#}", user_->gone()));
  auto r = deadline == std::chrono::steady_clock::time_point::max() ? std::optional(done->wait())
                                                                    : done->wait_until(deadline);
  // wait_until gives an empty optional when the deadline passes. The posted read is not withdrawn,
  // and a late result lands in the still-shared Waiter, where nothing reads it.
  if (!r) return fail(Error("read_to_end: timed out", ErrorKind::TimedOut));
  if (!*r) return fail(fmt::format("read_to_end: {:#}", r->error()));
  return std::move(*r);
}

// ---------------- connections ----------------

Connection::Connection(std::shared_ptr<ConnUser> user) : user_(std::move(user)) {
  // remote_id is read once under mu and cached, so remote_peer_id can return a reference without
  // locking.
  std::lock_guard lk(user_->c->mu);
  remote_ = user_->c->remote_id;
}

SocketAddr Connection::remote_address() const {
  return user_->c->remote_addr;
}

const std::vector<std::vector<uint8_t>>& Connection::peer_certificates() const {
  // Written once during the handshake, before any handle exists, and never again.
  return user_->c->chain;
}

// Both directions share one Stream object and one ConnUser, and each half's destructor releases
// only its own direction.
Result<std::pair<SendStream, RecvStream>> Connection::new_stream(bool accept) {
  const char* what = accept ? "accept_bi" : "open_bi";
  auto done = std::make_shared<Waiter<std::shared_ptr<Stream>>>();
  auto c = user_->c;
  if (!user_->run([c, accept, done] { accept ? c->accept_bi(done) : c->open_bi(done); }))
    return fail(user_->gone().context(what));
  auto r = done->wait();
  if (!r) return fail(std::move(r.error()).context(what));
  return std::pair<SendStream, RecvStream>{SendStream(user_, *r), RecvStream(user_, *r)};
}

Result<std::pair<SendStream, RecvStream>> Connection::open_bi() {
  return new_stream(false);
}

Result<std::pair<SendStream, RecvStream>> Connection::accept_bi() {
  return new_stream(true);
}

CloseReason Connection::wait_closed() {
  Conn& c = *user_->c;
  std::unique_lock lk(c.mu);
  // closed and reason are read under the same mutex that the I/O side uses when it sets them.
  c.cv.wait(lk, [&] { return c.closed; });
  return c.reason;
}

// The reason bytes are copied because the closure runs later on the I/O thread, after the caller's
// span may be gone. If the runtime has already stopped, nothing is posted.
void Connection::close(uint64_t code, std::span<const uint8_t> reason) {
  auto c = user_->c;
  std::vector<uint8_t> r(reason.begin(), reason.end());
  user_->run([c, code, r = std::move(r)]() mutable { c->close_app(code, std::move(r)); });
}

// ---------------- transport ----------------

class Transport::Shared {
 public:
  explicit Shared(std::shared_ptr<detail::Runtime> rt) : rt(std::move(rt)) {}
  // Runs when the last Transport copy goes, even while ConnUsers still hold the runtime.
  ~Shared() { rt->shutdown(); }
  std::shared_ptr<detail::Runtime> rt;
};

Result<Transport> Transport::create(const Identity& identity, const SocketAddr& bind,
                                    const TransportOptions& options) {
  auto rt = detail::Runtime::start(identity, bind, options);
  if (!rt) return fail(std::move(rt.error()));
  return Transport(std::make_shared<Shared>(std::move(*rt)));
}

Result<Transport> Transport::create_on(const Identity& identity,
                                       std::shared_ptr<node::UdpSocket> socket,
                                       const TransportOptions& options) {
  auto rt = detail::Runtime::start_on(identity, std::move(socket), options);
  if (!rt) return fail(std::move(rt.error()));
  return Transport(std::make_shared<Shared>(std::move(*rt)));
}

bool Transport::claims(std::span<const uint8_t> datagram) const {
  return s_->rt->claims(datagram.data(), datagram.size());
}

bool Transport::deliver(std::span<const uint8_t> datagram, const SocketAddr& from) const {
  return s_->rt->deliver(datagram.data(), datagram.size(), from);
}

Result<SocketAddr> Transport::local_addr() const {
  // Asks the kernel about the runtime's fd, so a bind to port 0 reports the port actually
  // assigned. An address family that from_sockaddr cannot represent is reported as EAFNOSUPPORT.
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(s_->rt->fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0)
    return fail(Error::from_errno(errno));
  auto a = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&sa), len);
  if (!a) return fail(Error::from_errno(EAFNOSUPPORT));
  return *a;
}

const PeerId& Transport::peer_id() const {
  return s_->rt->own_id;
}

const std::vector<uint8_t>& Transport::certificate() const {
  return s_->rt->creds->certificate_der();
}

Result<Connection> Transport::connect(const PeerId& expected, const SocketAddr& addr) {
  auto c = s_->rt->connect(expected, addr);
  if (!c) return fail(std::move(c.error()));
  // Each connection gets its own ConnUser; copies of the returned Connection share it.
  return Connection(std::make_shared<ConnUser>(s_->rt, std::move(*c)));
}

Result<Connection> Transport::connect(const PeerId& expected, const SocketAddr& addr,
                                      std::chrono::nanoseconds handshake_limit) {
  auto c = s_->rt->connect(expected, addr, handshake_limit);
  if (!c) return fail(std::move(c.error()));
  return Connection(std::make_shared<ConnUser>(s_->rt, std::move(*c)));
}

Result<Connection> Transport::accept() {
  auto c = s_->rt->accept();
  if (!c) return fail(std::move(c.error()));
  return Connection(std::make_shared<ConnUser>(s_->rt, std::move(*c)));
}

Result<Connection> Transport::accept_for(std::chrono::nanoseconds timeout) {
  // The relative timeout becomes an absolute steady_clock deadline, truncated to the clock's tick.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  auto c = s_->rt->accept(deadline);
  if (!c) return fail(std::move(c.error()));
  return Connection(std::make_shared<ConnUser>(s_->rt, std::move(*c)));
}

size_t Transport::failed_handshakes() const {
  return s_->rt->failed_handshakes();
}

Result<std::string> Transport::wait_handshake_failure(size_t count) const {
  return s_->rt->wait_handshake_failure(count);
}

// ---------------- certificate scan ----------------

Result<PeerId> peer_id_from_cert_bytes(std::span<const uint8_t> der) {
  static constexpr uint8_t kEd25519Oid[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
  const size_t len = der.size();
  // Input shorter than 32 bytes is refused before any scan.
  if (len < 32) return fail("cert DER too short");
  size_t from = 0;
  // Each OID hit whose key header does not follow sends the scan past that hit, so an earlier
  // planted OID does not end the search.
  while (from + sizeof kEd25519Oid <= len) {
    size_t p = from;
    bool found = false;
    for (; p + sizeof kEd25519Oid <= len; ++p) {
      if (std::memcmp(der.data() + p, kEd25519Oid, sizeof kEd25519Oid) == 0) {
        found = true;
        break;
      }
    }
    if (!found) break;
    // When no 0x03 appears in bytes p+5 to p+12, k stays at p+13, clamped to len, and the check
    // below fails. In a usual key field, 06 03 2b 65 70 03 21 00 …, the first 0x03 sits at p+5, so
    // k = p+5.
    size_t k = std::min(p + 13, len);
    for (size_t i = p + 5; i < std::min(p + 13, len); ++i) {
      if (der[i] == 0x03) {
        k = i;
        break;
      }
    }
    // k+35 covers the three header bytes and the 32 key bytes.
    if (k + 35 <= len && der[k] == 0x03 && der[k + 1] == 0x21 && der[k + 2] == 0x00) {
      PeerId id;
      std::memcpy(id.bytes.data(), der.data() + k + 3, PeerId::kSize);
      return id;
    }
    // Resumes the search just past this OID.
    from = p + 5;
  }
  return fail("Ed25519 pubkey BIT STRING not found in cert");
}

Result<PeerId> peer_id_from_connection(const Connection& conn) {
  const auto& chain = conn.peer_certificates();
  if (chain.empty()) return fail("no peer identity");
  // Only the end-entity certificate, the front of the chain, is scanned.
  return peer_id_from_cert_bytes(chain.front());
}

}  // namespace mirvel::transport
