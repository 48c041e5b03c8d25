/*
 * Runs one QUIC connection on ngtcp2, with GnuTLS as its TLS layer. A Conn is set up as client or
 * server and then fed datagrams and timer expiries. ngtcp2 calls back through the free functions
 * here, which update stream records and complete the waiters of open, accept, write, finish and
 * read requests. write_packets drains ngtcp2 into batched sends through the worker. The phase goes
 * from Handshake to Open and ends in Gone, passing through Closing or Draining when it lingers.
 * Connection ids are shared with the runtime's routing map under its cid_mu, and the close flag,
 * reason and peer identity sit under the Conn's own mu.
 */
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "transport/quic_runtime.h"

namespace mirvel::transport::detail {

namespace {

// A read reserves room for up to this much of its answer at once.
constexpr size_t kReadReserve = 16 << 20;
// Packets one connection writes per turn before the I/O thread looks at the socket again.
constexpr size_t kPacketsPerTurn = 256;
// Handshake datagrams keep the ordinary size even where larger ones may follow.
constexpr size_t kHandshakePayload = 1452;

// Recovers the Conn from the user data that ngtcp2 and the crypto ref carry; both are set to the
// Conn itself.
Conn* C(void* user_data) {
  return static_cast<Conn*>(user_data);
}

// `len` must not exceed the id buffer's capacity; callers pass 18 or kCidLen, or ngtcp2's
// requested length.
ngtcp2_cid random_cid(size_t len) {
  ngtcp2_cid c;
  c.datalen = len;
  random_bytes(c.data, len);
  return c;
}

std::string bytes_text(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Maps the close a peer sent, as ngtcp2 recorded it, to a CloseReason. Application codes, version
// negotiation and idle close get their own kinds, and everything else becomes ConnectionClosed.
// The reason bytes are kept as they came.
CloseReason reason_from(const ngtcp2_connection_close_error& e) {
  CloseReason r;
  r.code = e.error_code;
  if (e.reason) r.reason = bytes_text(e.reason, e.reasonlen);
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      r.kind = CloseReason::Kind::ApplicationClosed;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      r.kind = CloseReason::Kind::VersionMismatch;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      r.kind = CloseReason::Kind::TimedOut;
      break;
    default:
      r.kind = CloseReason::Kind::ConnectionClosed;
  }
  return r;
}

// ---- ngtcp2 callbacks ----

int cb_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                        size_t len, void* ud, void*) {
  return C(ud)->on_stream_data(flags, id, data, len);
}
int cb_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  C(ud)->on_acked(id, offset, len);
  return 0;
}
int cb_stream_open(ngtcp2_conn*, int64_t id, void* ud) {
  C(ud)->on_stream_open(id);
  return 0;
}
int cb_stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void*) {
  C(ud)->on_stream_close(id);
  return 0;
}
int cb_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  C(ud)->on_stream_reset(id, code);
  return 0;
}
int cb_more_local_bidi(ngtcp2_conn*, uint64_t, void* ud) {
  C(ud)->on_more_local_streams();
  return 0;
}
void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  *cid = random_cid(cidlen);
  // The stateless reset token is derived from the runtime's secret and the new id, so it can be
  // produced again from the secret without being stored.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, C(ud)->rt->reset_secret.data(),
                                                   C(ud)->rt->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // Registers the id with the runtime so that packets carrying it reach this connection.
  C(ud)->add_cid(*cid);
  return 0;
}
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  C(ud)->remove_cid(*cid);
  return 0;
}
// A nonzero return, from a failed ALPN check, makes ngtcp2 abort the handshake.
int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  return C(ud)->on_handshake_completed();
}
int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  C(ud)->on_handshake_confirmed();
  return 0;
}

// Lets the ngtcp2 crypto layer find the connection from the TLS session, whose pointer setup_tls
// sets to `ref`.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return C(ref->user_data)->qc;
}

Conn* conn_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return C(ref->user_data);
}

// Runs once the peer's certificate chain has arrived; a negative result fails the handshake.
int verify_cb(gnutls_session_t session) {
  return conn_of(session)->verify_peer(session);
}

// The server settles the protocol right after the ClientHello: a dialler that offers anything
// but ours gets "no application protocol" before any certificate moves.
int alpn_hook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  // Compares byte for byte against the configured protocol, which tests may change through
  // `misbehave`. The text goes into cert_error so that handle_error can report it.
  Conn* c = conn_of(session);
  gnutls_datum_t sel{};
  const std::string& want = c->rt->opts.misbehave.alpn;
  if (gnutls_alpn_get_selected_protocol(session, &sel) != 0 || sel.size != want.size() ||
      std::memcmp(sel.data, want.data(), want.size()) != 0) {
    c->cert_error = "no application protocol";
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

}  // namespace

void random_bytes(void* p, size_t n) {
  randombytes_buf(p, n);
}

// Monotonic nanoseconds, the timestamp given to ngtcp2 everywhere: 2 s and 5 ns read as
// 2000000005.
Tstamp now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Tstamp>(ts.tv_sec) * 1000000000ull + static_cast<Tstamp>(ts.tv_nsec);
}

// Copies at most the key's capacity; a longer id is truncated to that length.
CidKey::CidKey(const uint8_t* p, size_t n) {
  len = static_cast<uint8_t>(std::min(n, data.size()));
  std::memcpy(data.data(), p, len);
}

// ======================= Conn =======================

Conn::Conn(Runtime* rt_, Worker* w_, bool server_) : rt(rt_), w(w_), server(server_) {
  // The crypto ref points back at this Conn and its address goes into the TLS session, so the Conn
  // must not move while the session lives.
  ref.get_conn = get_conn;
  ref.user_data = this;
}

// Frees the ngtcp2 and GnuTLS state unless release_native has already done so.
Conn::~Conn() {
  if (qc) ngtcp2_conn_del(qc);
  if (tls) gnutls_deinit(tls);
}

// The path points into this Conn's own address storage, so it follows later changes to remote_sa
// and is valid only while the Conn lives.
ngtcp2_path Conn::path() {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<sockaddr*>(&local_sa);
  p.local.addrlen = local_len;
  p.remote.addr = reinterpret_cast<sockaddr*>(&remote_sa);
  p.remote.addrlen = remote_len;
  return p;
}

// Must run after the ngtcp2 connection exists, because it ends by handing the session to `qc`.
// NO_END_OF_EARLY_DATA matches QUIC, which has no EndOfEarlyData message, and NO_TICKETS turns
// session tickets off.
Result<void> Conn::setup_tls() {
  unsigned flags =
      (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  if (int rv = gnutls_init(&tls, flags); rv < 0) {
    // Nulled so that the destructor does not deinit a handle that a failed gnutls_init left
    // undefined.
    tls = nullptr;
    return fail(Error(gnutls_strerror(rv)).context("TLS session"));
  }
  if (int rv = gnutls_priority_set(tls, rt->priority); rv < 0)
    return fail(Error(gnutls_strerror(rv)).context("protocol versions"));
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
                  : ngtcp2_crypto_gnutls_configure_client_session(tls);
  if (rv != 0) return fail(server ? "QUIC server configuration" : "QUIC client configuration");
  gnutls_session_set_ptr(tls, &ref);
  const Credentials& cr = server ? *rt->creds : rt->client_creds();
  if (int e = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cr.get()); e < 0)
    return fail(
        Error(gnutls_strerror(e)).context(server ? "own server certificate" : "client auth cert"));
  const std::string& alpn = rt->opts.misbehave.alpn;
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  // With mandatory ALPN, GnuTLS fails a handshake that agrees on no protocol; both sides also
  // check the choice again in on_handshake_completed.
  if (int e = gnutls_alpn_set_protocols(tls, &proto, 1, GNUTLS_ALPN_MANDATORY); e < 0)
    return fail(Error(gnutls_strerror(e)).context("ALPN"));
  if (server) {
    // A dialler without a certificate cannot connect: its PeerId is what we learn from it.
    gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
    // The hook runs after the ClientHello is processed, once the selected protocol is known.
    gnutls_handshake_set_hook_function(tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       alpn_hook);
  } else {
    // The client sends kServerName as its SNI.
    if (int e =
            gnutls_server_name_set(tls, GNUTLS_NAME_DNS, kServerName.data(), kServerName.size());
        e < 0)
      return fail(Error(gnutls_strerror(e)).context("server name"));
  }
  // Both sides verify through verify_peer; no certificate authority is consulted.
  gnutls_session_set_verify_function(tls, verify_cb);
  ngtcp2_conn_set_tls_native_handle(qc, tls);
  return {};
}

// verify_peer fails the handshake unless the server's certificate names exactly `pin`. A handshake
// limit, when given, replaces the timeout from fill_settings.
Result<void> Conn::init_client(const PeerId& pin, const SocketAddr& to,
                               std::optional<std::chrono::nanoseconds> handshake_limit) {
  expected = pin;
  remote_addr = to;
  local_sa = rt->local_sa;
  local_len = rt->local_len;
  if (to.is_v4() && !rt->local.is_v4()) {
    auto v4 = to.ip4();
    std::array<uint8_t, 16> mapped{0, 0, 0,    0,    0,     0,     0,     0,
                                   0, 0, 0xff, 0xff, v4[0], v4[1], v4[2], v4[3]};
    remote_len = SocketAddr::v6(mapped, to.port()).to_sockaddr(remote_sa);
  } else {
    remote_len = to.to_sockaddr(remote_sa);
  }
  // The initial destination id is 18 random bytes. A test override is used only when its length
  // lies within the range ngtcp2 accepts; otherwise it is ignored.
  ngtcp2_cid dcid = random_cid(18);
  if (const auto& chosen = rt->opts.misbehave.original_dcid;
      chosen && chosen->size() >= NGTCP2_MIN_INITIAL_DCIDLEN && chosen->size() <= NGTCP2_MAX_CIDLEN)
    ngtcp2_cid_init(&dcid, chosen->data(), chosen->size());
  ngtcp2_cid scid = random_cid(kCidLen);
  ngtcp2_callbacks cb = rt->callbacks(false);
  ngtcp2_settings settings;
  rt->fill_settings(settings, false, remote_addr);
  if (handshake_limit)
    settings.handshake_timeout = static_cast<ngtcp2_duration>(handshake_limit->count());
  ngtcp2_transport_params params;
  rt->fill_params(params);
  ngtcp2_path p = path();
  // Passing `this` as user data is how every callback above finds the Conn.
  if (int rv = ngtcp2_conn_client_new(&qc, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                      &params, nullptr, this);
      rv != 0) {
    // Nulled so that the destructor skips a handle the failed call left undefined.
    qc = nullptr;
    return fail(Error(ngtcp2_strerror(rv)).context("QUIC client configuration"));
  }
  // If TLS setup fails, qc already exists and the destructor frees it; the source id is then never
  // registered.
  if (auto r = setup_tls(); !r) return r;
  add_cid(scid);
  return {};
}

// Sets up an accepted connection from the client's first packet header. The client's source id
// becomes our destination id, and the id the client chose as destination goes back in the
// transport parameters.
Result<void> Conn::init_server(const ngtcp2_pkt_hd& hd, const sockaddr* from, socklen_t fromlen) {
  local_sa = rt->local_sa;
  local_len = rt->local_len;
  std::memcpy(&remote_sa, from, fromlen);
  remote_len = fromlen;
  // An address that does not convert leaves remote_addr unchanged; the raw sockaddr copied above
  // is still what packets are read and sent with.
  if (auto a = SocketAddr::from_sockaddr(from, fromlen)) remote_addr = *a;
  ngtcp2_cid scid = random_cid(kCidLen);
  ngtcp2_callbacks cb = rt->callbacks(true);
  ngtcp2_settings settings;
  rt->fill_settings(settings, true, remote_addr);
  ngtcp2_transport_params params;
  rt->fill_params(params);
  params.original_dcid = hd.dcid;
  ngtcp2_path p = path();
  if (int rv = ngtcp2_conn_server_new(&qc, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params,
                                      nullptr, this);
      rv != 0) {
    qc = nullptr;
    return fail(Error(ngtcp2_strerror(rv)).context("QUIC server configuration"));
  }
  if (auto r = setup_tls(); !r) return r;
  add_cid(scid);
  return {};
}

// shared_from_this requires that a shared_ptr already owns the Conn. The runtime's map and issued
// set are shared, hence the lock; the local list lets make_gone remove every id later.
void Conn::add_cid(const ngtcp2_cid& cid) {
  CidKey k(cid);
  {
    std::lock_guard lk(rt->cid_mu);
    rt->cids[k] = shared_from_this();
    rt->issued.insert(k);
  }
  cids.push_back(k);
}

// Erases the runtime entry only while it still points at this Conn, so an id now owned by another
// connection is left alone.
void Conn::remove_cid(const ngtcp2_cid& cid) {
  CidKey k(cid);
  {
    std::lock_guard lk(rt->cid_mu);
    auto it = rt->cids.find(k);
    if (it != rt->cids.end() && it->second.get() == this) {
      rt->cids.erase(it);
      rt->issued.erase(k);
    }
  }
  std::erase(cids, k);
}

// Accepts the peer only when the leaf certificate yields a PeerId, its parsed subject key is that
// same PeerId, and, when a pin is set, the PeerId equals the pin. Each refusal records a message
// in cert_error, which handle_error later reports.
int Conn::verify_peer(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) {
    cert_error = "empty cert chain";
    return -1;
  }
  // The chain is copied out of GnuTLS so that it can be kept in `chain` after this call.
  std::vector<std::vector<uint8_t>> got;
  for (unsigned i = 0; i < n; ++i)
    got.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  auto scanned = peer_id_from_cert_bytes(got[0]);
  if (!scanned) {
    cert_error = fmt::format("peer_id extract: {}", scanned.error().full());
    return -1;
  }
  // The handshake signature is checked by the TLS layer against the certificate's real subject
  // key. A scanned key that is not that key would let a certificate name one node while
  // proving another, so the two must agree.
  auto subject = subject_public_key(got[0]);
  if (!subject) {
    cert_error = fmt::format("peer_id extract: {}", subject.error().full());
    return -1;
  }
  if (*subject != *scanned) {
    cert_error = fmt::format("peer_id extract: certificate names {} but its subject key is {}",
                             *scanned, *subject);
    return -1;
  }
  if (expected && *scanned != *expected) {
    cert_error = fmt::format("peer_id mismatch: expected {}, got {}", *expected, *scanned);
    return -1;
  }
  // remote_id and chain are written under mu, the same lock that guards the close flag and reason.
  std::lock_guard lk(mu);
  remote_id = *scanned;
  chain = std::move(got);
  return 0;
}

// Runs on both sides when TLS finishes. A wrong protocol forces alert 120, so handle_error closes
// with that alert and the recorded text. A server becomes Open here and is handed to the runtime,
// while a client waits for confirmation below.
int Conn::on_handshake_completed() {
  gnutls_datum_t sel{};
  const std::string& want = rt->opts.misbehave.alpn;
  if (gnutls_alpn_get_selected_protocol(tls, &sel) != 0 || sel.size != want.size() ||
      std::memcmp(sel.data, want.data(), want.size()) != 0) {
    cert_error = "no application protocol";
    forced_alert = 120;  // no_application_protocol
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (server) {
    phase = Phase::Open;
    rt->handshake_done(shared_from_this());
  }
  return 0;
}

// Only a client acts on confirmation: it becomes Open, and a pending dial waiter completes with
// success.
void Conn::on_handshake_confirmed() {
  if (server) return;
  phase = Phase::Open;
  if (dial) {
    dial->set({});
    dial.reset();
  }
}

// ---- receiving ----

void Conn::on_datagram(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen) {
  // Closing, draining and gone connections feed no packets to ngtcp2, except while a close is
  // held, which still needs ngtcp2 to progress before its packet fits.
  switch (phase) {
    case Phase::Gone:
    case Phase::Draining:
      return;
    case Phase::Closing:
      if (held_close) {
        advance_held_close(data, len, from, fromlen);
        return;
      }
      // Answer a peer that keeps talking with our close again, ever more sparingly.
      ++packets_while_closing;
      // The close is resent when the count is a power of two, that is after the 1st, 2nd, 4th, 8th
      // and 16th packet, so a chatty peer gets replies at doubling gaps.
      if ((packets_while_closing & (packets_while_closing - 1)) == 0) resend_close();
      return;
    default:
      break;
  }
  // The path carries the sender's actual address, so ngtcp2 sees a peer that has moved.
  ngtcp2_path p = path();
  p.remote.addr = const_cast<sockaddr*>(from);
  p.remote.addrlen = fromlen;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(qc, &p, &pi, data, len, now_ns());
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  // Flags the connection with the worker after each change that may need packets written.
  w->mark_dirty(this);
}

// In Closing or Draining, the timer serves the close: it ends the period, retries a held close, or
// repeats a sent close.
void Conn::on_expiry() {
  Tstamp now = now_ns();
  if (phase == Phase::Closing || phase == Phase::Draining) {
    if (now >= period_end) {
      make_gone();
    } else if (held_close) {
      advance_held_close(nullptr, 0, nullptr, 0);
    } else if (phase == Phase::Closing && now >= next_repeat) {
      // A close is never acknowledged, and a peer that missed it would wait out its idle
      // timeout: say it again after one and after two probe timeouts.
      resend_close();
      // repeats counts the resends: at one PTO it becomes 1 and the next repeat moves one PTO
      // later; at two PTOs it becomes 2 and repeats stop, leaving period_end at three PTOs to end
      // the connection.
      next_repeat = ++repeats < 2 ? next_repeat + close_pto : std::numeric_limits<Tstamp>::max();
    }
    return;
  }
  if (phase == Phase::Gone) return;
  if (int rv = ngtcp2_conn_handle_expiry(qc, now); rv != 0) {
    handle_error(rv);
    return;
  }
  w->mark_dirty(this);
}

// The next time on_expiry must run: never once gone, ngtcp2's own timer while live or while a
// close is held, otherwise the earlier of the period end and the next repeat.
Tstamp Conn::expiry() const {
  switch (phase) {
    case Phase::Gone:
      return std::numeric_limits<Tstamp>::max();
    case Phase::Closing:
      if (held_close) return ngtcp2_conn_get_expiry(qc);
      return std::min(period_end, next_repeat);
    case Phase::Draining:
      return period_end;
    default:
      return ngtcp2_conn_get_expiry(qc);
  }
}

// Creates the record the first time a peer's bidirectional stream shows up; a local id not in the
// map, or a unidirectional id, gives null. A new stream goes straight to the oldest accept waiter
// with both handles taken, or waits in the queue, flagged so that maybe_retire keeps it.
std::shared_ptr<Stream> Conn::remote_stream(int64_t id) {
  auto it = streams.find(id);
  if (it != streams.end()) return it->second;
  if (ngtcp2_conn_is_local_stream(qc, id) || !ngtcp2_is_bidi_stream(id)) return nullptr;
  auto s = std::make_shared<Stream>();
  s->id = id;
  s->remote = true;
  streams.emplace(id, s);
  if (!accept_waiters.empty()) {
    auto waiter = std::move(accept_waiters.front());
    accept_waiters.pop_front();
    s->send_handle = s->recv_handle = true;
    waiter->set(s);
  } else {
    s->queued = true;
    incoming_streams.push_back(s);
  }
  return s;
}

void Conn::on_stream_open(int64_t id) {
  if (auto s = remote_stream(id)) s->opened = true;
}

// Bytes go straight into the pending read only when nothing older is buffered, which keeps them in
// order, and their credit is returned at once. Buffered bytes get their credit back when deliver
// moves them, so unread data stays within the flow-control window.
int Conn::on_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  auto s = remote_stream(id);
  if (!s || s->read_done || s->recv_error) {
    // Nobody will read these bytes; give their connection credit back at once.
    ngtcp2_conn_extend_max_offset(qc, len);
    return 0;
  }
  if (s->read && s->unread.empty()) {
    s->read->out.insert(s->read->out.end(), data, data + len);
    ngtcp2_conn_extend_max_stream_offset(qc, id, len);
    ngtcp2_conn_extend_max_offset(qc, len);
  } else {
    s->unread.insert(s->unread.end(), data, data + len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  deliver(*s);
  return 0;
}

// Moves buffered bytes into the pending read, then settles it in this order: over the limit, a
// receive error, end of stream, a closed connection. If none applies, the read stays pending.
void Conn::deliver(Stream& s) {
  if (!s.read) return;
  auto& r = *s.read;
  if (!s.unread.empty()) {
    size_t n = s.unread.size();
    if (r.out.empty()) {
      // Swapping avoids a copy when the read holds nothing yet.
      r.out.swap(s.unread);
    } else {
      r.out.insert(r.out.end(), s.unread.begin(), s.unread.end());
    }
    s.unread.clear();
    // A connection that is gone has no credit left to give, and maybe no ngtcp2 state either.
    if (phase_usable()) {
      ngtcp2_conn_extend_max_stream_offset(qc, s.id, n);
      ngtcp2_conn_extend_max_offset(qc, n);
      w->mark_dirty(this);
    }
  }
  // The check follows the append, so `out` may already hold more than `limit` when the read fails
  // and the rest of the stream is refused.
  if (r.out.size() > r.limit) {
    auto done = std::move(r.done);
    s.read.reset();
    abandon_read(s);
    done->set(fail("stream too long"));
    return;
  }
  if (s.recv_error) {
    auto done = std::move(r.done);
    s.read.reset();
    done->set(fail(*s.recv_error));
    return;
  }
  if (s.fin_received) {
    auto done = std::move(r.done);
    auto out = std::move(r.out);
    // With 16 MiB reserved and 1 KiB received, far more than 64 KiB stays unused, so the buffer is
    // shrunk before it is handed over.
    if (out.capacity() - out.size() > (64 << 10)) out.shrink_to_fit();
    s.read.reset();
    s.read_done = true;
    done->set(std::move(out));
    return;
  }
  // Checked last, so data and a FIN that arrived before the close still reach the reader.
  if (closed_flag()) {
    auto done = std::move(r.done);
    s.read.reset();
    done->set(fail(conn_error()));
  }
}

// Stops reading for good, once per stream. The peer is asked to stop sending, with code 0, unless
// the stream already ended, and the connection credit of discarded bytes is returned.
void Conn::abandon_read(Stream& s) {
  if (s.read_done) return;
  s.read_done = true;
  if (!s.fin_received && !s.recv_error && !s.closed && phase_usable())
    ngtcp2_conn_shutdown_stream_read(qc, s.id, 0);
  if (!s.unread.empty() && phase_usable()) ngtcp2_conn_extend_max_offset(qc, s.unread.size());
  // Swapping with an empty vector frees the buffer's memory, which clear would keep.
  std::vector<uint8_t>().swap(s.unread);
  w->mark_dirty(this);
}

// A peer's reset fails the current or next read with the code in its message; buffered bytes are
// dropped and their connection credit is returned.
void Conn::on_stream_reset(int64_t id, uint64_t code) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  Stream& s = *it->second;
  s.recv_error = fmt::format("reset by peer: code {}", code);
  if (!s.unread.empty()) ngtcp2_conn_extend_max_offset(qc, s.unread.size());
  std::vector<uint8_t>().swap(s.unread);
  deliver(s);
}

// ngtcp2 is done with the stream. A pending write fails, later writes and finishes report the send
// error unless FIN already went out, an unfinished read fails, and the record is dropped if no
// handle holds it.
void Conn::on_stream_close(int64_t id) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  auto s = it->second;
  s->closed = true;
  if (s->write) {
    auto done = std::move(s->write->done);
    s->write.reset();
    done->set(fail("stopped by peer"));
  }
  if (!s->send_error && !s->fin_sent) s->send_error = "stopped by peer";
  if (s->read && !s->fin_received && !s->recv_error) s->recv_error = "stream closed";
  deliver(*s);
  maybe_retire(s);
}

// A stream leaves the map only once ngtcp2 has closed it, neither handle is held and it is not
// waiting in the accept queue.
void Conn::maybe_retire(const std::shared_ptr<Stream>& s) {
  if (!s->closed || s->send_handle || s->recv_handle || s->queued) return;
  streams.erase(s->id);
  // The peer may open another stream in its place.
  if (s->remote && s->opened && phase_usable()) {
    ngtcp2_conn_extend_max_streams_bidi(qc, 1);
    w->mark_dirty(this);
  }
}

// `acked` is the furthest acknowledged end. A chunk is recycled only once its whole range is
// acked: chunk 0 spans [0, kChunk), so an ack reaching kChunk frees it and first_chunk becomes 1.
// The freed room lets pump_write copy more of a pending write.
void Conn::on_acked(int64_t id, uint64_t offset, uint64_t len) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  Stream& s = *it->second;
  s.acked = std::max(s.acked, offset + len);
  while (!s.chunks.empty() && (s.first_chunk + 1) * kChunk <= s.acked) {
    w->recycle(std::move(s.chunks.front()));
    s.chunks.pop_front();
    ++s.first_chunk;
  }
  pump_write(s);
}

// Opens one stream per waiting opener, oldest first, until ngtcp2 reports the stream limit; the
// rest wait for ngtcp2 to call back when the peer raises it. Any other error fails just that
// waiter.
void Conn::on_more_local_streams() {
  while (!open_waiters.empty()) {
    int64_t id;
    int rv = ngtcp2_conn_open_bidi_stream(qc, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    auto waiter = std::move(open_waiters.front());
    open_waiters.pop_front();
    if (rv != 0) {
      waiter->set(fail(ngtcp2_strerror(rv)));
      continue;
    }
    auto s = std::make_shared<Stream>();
    s->id = id;
    s->send_handle = s->recv_handle = true;
    streams.emplace(id, s);
    waiter->set(s);
  }
}

// ---- user requests ----

void Conn::open_bi(std::shared_ptr<Waiter<std::shared_ptr<Stream>>> waiter) {
  // A refused request completes its waiter at once, with the close reason.
  if (!phase_usable() || closed_flag()) {
    waiter->set(fail(conn_error()));
    return;
  }
  open_waiters.push_back(std::move(waiter));
  on_more_local_streams();
}

// Queued streams are handed out before the phase check, so streams the peer opened before a close
// can still be accepted.
void Conn::accept_bi(std::shared_ptr<Waiter<std::shared_ptr<Stream>>> waiter) {
  if (!incoming_streams.empty()) {
    auto s = std::move(incoming_streams.front());
    incoming_streams.pop_front();
    s->queued = false;
    s->send_handle = s->recv_handle = true;
    waiter->set(std::move(s));
    return;
  }
  if (!phase_usable() || closed_flag()) {
    waiter->set(fail(conn_error()));
    return;
  }
  accept_waiters.push_back(std::move(waiter));
}

// Copies the pending write into chunks until it is all in or kSendBufferBytes of unacked data is
// held. The write completes when its last byte is copied, not when it is acked. `buffered` picks
// the place: at two and a half chunks, chunk_no is 2 and in is half a chunk, and a new chunk is
// fetched once chunk_no passes the last one held.
void Conn::pump_write(Stream& s) {
  if (!s.write) return;
  auto& wr = *s.write;
  while (wr.copied < wr.data.size()) {
    uint64_t held = s.buffered - s.acked;
    if (held >= kSendBufferBytes) break;
    uint64_t chunk_no = s.buffered / kChunk;
    size_t in = s.buffered % kChunk;
    if (chunk_no >= s.first_chunk + s.chunks.size()) s.chunks.push_back(w->chunk());
    size_t n = std::min(
        {kChunk - in, static_cast<size_t>(kSendBufferBytes - held), wr.data.size() - wr.copied});
    std::memcpy(s.chunks[chunk_no - s.first_chunk].get() + in, wr.data.data() + wr.copied, n);
    wr.copied += n;
    s.buffered += n;
  }
  w->mark_dirty(this);
  if (wr.copied == wr.data.size()) {
    auto done = std::move(wr.done);
    s.write.reset();
    done->set({});
  }
}

// Refuses after a send error, after finish, or on an unusable or closed connection; otherwise the
// request replaces the stream's write slot.
void Conn::write(std::shared_ptr<Stream> s, std::span<const uint8_t> data,
                 std::shared_ptr<Waiter<void>> done) {
  if (s->send_error) {
    done->set(fail(*s->send_error));
    return;
  }
  if (s->fin_wanted) {
    done->set(fail("closed stream"));
    return;
  }
  if (!phase_usable() || closed_flag()) {
    done->set(fail(conn_error()));
    return;
  }
  s->write = Stream::WriteReq{data, 0, std::move(done)};
  pump_write(*s);
}

// Only marks the FIN as wanted and succeeds at once; write_packets sends it with the last buffered
// byte.
void Conn::finish(std::shared_ptr<Stream> s, std::shared_ptr<Waiter<void>> done) {
  if (s->send_error) {
    done->set(fail(*s->send_error));
    return;
  }
  if (s->fin_wanted) {
    done->set(fail("closed stream"));
    return;
  }
  if (!phase_usable() || closed_flag()) {
    done->set(fail(conn_error()));
    return;
  }
  s->fin_wanted = true;
  w->mark_dirty(this);
  done->set({});
}

// A finished or abandoned read fails; otherwise the request at once takes whatever is already
// buffered, through deliver.
void Conn::read_to_end(std::shared_ptr<Stream> s, size_t limit,
                       std::shared_ptr<Waiter<std::vector<uint8_t>>> done) {
  if (s->read_done) {
    done->set(fail("closed stream"));
    return;
  }
  s->read = Stream::ReadReq{limit, {}, std::move(done)};
  // Room for the whole answer up front saves copying it on every growth; the pages are only
  // committed as they fill.
  s->read->out.reserve(std::min(limit, kReadReserve));
  deliver(*s);
}

// Dropping the send handle without finishing still ends the stream with a FIN, unless sending
// failed or the connection is no longer usable.
void Conn::release_send(std::shared_ptr<Stream> s) {
  s->send_handle = false;
  if (!s->fin_wanted && !s->send_error && phase_usable()) {
    s->fin_wanted = true;
    w->mark_dirty(this);
  }
  maybe_retire(s);
}

// Dropping the receive handle abandons the rest of the stream.
void Conn::release_recv(std::shared_ptr<Stream> s) {
  s->recv_handle = false;
  abandon_read(*s);
  maybe_retire(s);
}

// Streams that nobody accepted leave the queue, and the connection closes with application code 0
// and an empty reason.
void Conn::on_users_gone() {
  for (auto& s : incoming_streams)
    s->queued = false;
  incoming_streams.clear();
  close_app(0, {});
}

// The reason bytes go both into the close frame and into the CloseReason; enter_closing keeps its
// own copy if the close has to wait.
void Conn::close_app(uint64_t code, std::vector<uint8_t> reason) {
  if (!phase_usable()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reason.data(), reason.size());
  CloseReason why;
  why.kind = CloseReason::Kind::LocallyClosed;
  why.code = code;
  why.reason = bytes_text(reason.data(), reason.size());
  enter_closing(ccerr, std::move(why));
}

// ---- closing ----

bool Conn::closed_flag() const {
  std::lock_guard lk(mu);
  return closed;
}

// The close reason as text, which every request failed by the close receives.
Error Conn::conn_error() const {
  return Error(close_reason().to_string());
}

// Draining means the peer closed. Timeouts, version negotiation, dropped connections and retries
// end the connection at once, with no close packet. Anything else sends a transport close,
// carrying a TLS alert when there is one.
void Conn::handle_error(int liberr) {
  CloseReason why;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
      enter_draining();
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      why.kind = CloseReason::Kind::TimedOut;
      set_closed(std::move(why));
      make_gone();
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      why.kind = CloseReason::Kind::VersionMismatch;
      set_closed(std::move(why));
      make_gone();
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      why.kind = CloseReason::Kind::TransportError;
      why.reason = ngtcp2_strerror(liberr);
      set_closed(std::move(why));
      make_gone();
      return;
    default:
      break;
  }
  // A forced alert wins; otherwise a crypto error takes the TLS alert, or internal_error 80 when
  // GnuTLS gave none. The code is the crypto error base combined with the alert, so 120 for a
  // missing protocol.
  uint8_t alert = forced_alert;
  if (!alert && liberr == NGTCP2_ERR_CRYPTO) alert = ngtcp2_conn_get_tls_alert(qc);
  if (liberr == NGTCP2_ERR_CRYPTO && !alert) alert = 80;  // internal_error
  why.kind = CloseReason::Kind::TransportError;
  if (alert) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    why.code = NGTCP2_CRYPTO_ERROR | alert;
    if (!cert_error.empty()) {
      why.reason = cert_error;
    } else {
      const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      why.reason = name ? name : "TLS alert";
    }
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    why.code = ccerr.error_code;
    why.reason = ngtcp2_strerror(liberr);
  }
  // After a fatal error ngtcp2 allows nothing but the close itself.
  enter_closing(ccerr, std::move(why), !ngtcp2_err_is_fatal(liberr));
}

// Records why, sends the close, then lingers to repeat it or becomes gone. If ngtcp2 has no room
// for the close and lingering is allowed, the close is held for retry; its reason bytes are copied
// because the caller's buffer ends with this call.
void Conn::enter_closing(const ngtcp2_connection_close_error& ccerr, CloseReason why,
                         bool may_linger) {
  set_closed(std::move(why));
  if (send_close(ccerr) == NGTCP2_ERR_NOBUF && may_linger) {
    held_reason.assign(ccerr.reason, ccerr.reason + ccerr.reasonlen);
    held_close = ccerr;
    held_close->reason = held_reason.data();
  }
  // Stay around for three probe timeouts to repeat the close to a peer that missed it; a held
  // close waits for as long as ngtcp2 would wait for the peer, its idle timeout.
  if (may_linger)
    linger(Phase::Closing);
  else
    make_gone();
  // linger may already have made the connection gone, so the phase is checked before the period is
  // made open-ended.
  if (held_close && phase == Phase::Closing) period_end = std::numeric_limits<Tstamp>::max();
}

// Writes one close packet into the worker's buffer and keeps a copy for resend_close; a negative
// result, such as no buffer room, sends nothing.
ngtcp2_ssize Conn::send_close(const ngtcp2_connection_close_error& ccerr) {
  std::vector<uint8_t>& buf = w->txbuf();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      qc, &ps.path, &pi, buf.data(), NGTCP2_MAX_UDP_PAYLOAD_SIZE, &ccerr, now_ns());
  if (n > 0) {
    close_packet.assign(buf.data(), buf.data() + n);
    // The peer may have moved since the handshake (a NAT's new mapping): the close, and every
    // repeat of it, goes where ngtcp2 now sends.
    std::memcpy(&remote_sa, ps.path.remote.addr, ps.path.remote.addrlen);
    remote_len = ps.path.remote.addrlen;
    w->send_batch(reinterpret_cast<sockaddr*>(&remote_sa), remote_len, close_packet.data(),
                  close_packet.size(), close_packet.size());
  }
  return n;
}

// Called from on_datagram with the packet, or from on_expiry with none. Either call lets ngtcp2
// progress, and then the held close is tried again; once it is written, the usual three-PTO period
// and repeats start.
void Conn::advance_held_close(const uint8_t* data, size_t len, const sockaddr* from,
                              socklen_t fromlen) {
  int rv;
  if (data) {
    ngtcp2_path p = path();
    p.remote.addr = const_cast<sockaddr*>(from);
    p.remote.addrlen = fromlen;
    ngtcp2_pkt_info pi{};
    rv = ngtcp2_conn_read_pkt(qc, &p, &pi, data, len, now_ns());
  } else {
    rv = ngtcp2_conn_handle_expiry(qc, now_ns());
  }
  if (rv != 0) {
    // The peer closed as well, or the connection broke: nothing of ours can reach it now.
    held_close.reset();
    if (rv == NGTCP2_ERR_DRAINING) {
      phase = Phase::Draining;
      period_end = now_ns() + 3 * close_pto;
    } else {
      make_gone();
    }
    return;
  }
  ngtcp2_ssize n = send_close(*held_close);
  if (n == NGTCP2_ERR_NOBUF) return;
  held_close.reset();
  Tstamp now = now_ns();
  period_end = now + 3 * close_pto;
  // When nothing was written, whether ngtcp2 wrote zero bytes or failed, no repeat is scheduled.
  next_repeat = n > 0 ? now + close_pto : std::numeric_limits<Tstamp>::max();
}

// The peer closed, so its reason becomes ours and nothing is sent back.
void Conn::enter_draining() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(qc, &ccerr);
  set_closed(reason_from(ccerr));
  // Stay around for three probe timeouts so that the peer's last packets find us quiet.
  linger(Phase::Draining);
}

// Only a connection that was Open may linger, and only while the runtime admits another lingering
// connection; any other is gone at once. The period lasts three PTOs, with a close's first repeat
// after one PTO.
void Conn::linger(Phase p) {
  // A closed connection no longer counts against the incoming limit; lingering ones have a
  // bound of their own, past which they are dropped at once.
  leave_incoming();
  if (phase != Phase::Open || !rt->try_linger()) {
    make_gone();
    return;
  }
  lingering = true;
  phase = p;
  Tstamp now = now_ns();
  close_pto = ngtcp2_conn_get_pto(qc);
  period_end = now + 3 * close_pto;
  next_repeat = p == Phase::Closing ? now + close_pto : std::numeric_limits<Tstamp>::max();
}

// Nothing is repeated when the close was never written.
void Conn::resend_close() {
  if (close_packet.empty()) return;
  w->send_batch(reinterpret_cast<sockaddr*>(&remote_sa), remote_len, close_packet.data(),
                close_packet.size(), close_packet.size());
}

// Reports the end of an incoming connection to the runtime once; a half-open one passes its close
// reason as the failure.
void Conn::leave_incoming() {
  if (!incoming) return;
  incoming = false;
  std::optional<std::string> failure;
  if (half_open) failure = close_reason().to_string();
  rt->incoming_gone(*this, std::move(failure));
  half_open = false;
}

// The first reason wins and later calls do nothing. Waiters on cv are woken outside the lock, and
// then every pending request fails.
void Conn::set_closed(CloseReason why) {
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    reason = std::move(why);
  }
  cv.notify_all();
  fail_all();
}

// Fails the dial, every accept and open waiter, every pending write and, through deliver, every
// pending read, all with the close reason; reads see it because `closed` is already set.
void Conn::fail_all() {
  if (dial) {
    auto d = std::move(dial);
    d->set(fail(conn_error().context("complete connect")));
  }
  // Both waiter lists are emptied before any waiter is completed.
  auto waiters = std::move(accept_waiters);
  for (auto& x : open_waiters)
    waiters.push_back(std::move(x));
  open_waiters.clear();
  for (auto& x : waiters)
    x->set(fail(conn_error()));
  for (auto& [id, s] : streams) {
    if (s->write) {
      auto done = std::move(s->write->done);
      s->write.reset();
      done->set(fail(conn_error()));
    }
    deliver(*s);
  }
}

// Runs once. It marks the connection closed if nothing has yet, fails what is pending, unregisters
// every id that still points here, leaves the incoming count and the linger bound, and releases
// queued streams.
void Conn::make_gone() {
  if (phase == Phase::Gone) return;
  phase = Phase::Gone;
  if (!closed_flag()) {
    CloseReason why;
    why.kind = CloseReason::Kind::TransportError;
    why.reason = "connection dropped";
    set_closed(std::move(why));
  }
  fail_all();
  {
    std::lock_guard lk(rt->cid_mu);
    for (const auto& k : cids) {
      auto it = rt->cids.find(k);
      if (it != rt->cids.end() && it->second.get() == this) {
        rt->cids.erase(it);
        rt->issued.erase(k);
      }
    }
  }
  cids.clear();
  leave_incoming();
  if (lingering) {
    lingering = false;
    rt->end_linger();
  }
  for (auto& [id, s] : streams)
    s->queued = false;
  incoming_streams.clear();
  w->mark_dirty(this);
}

// Streams are dropped before the native state they name by id is freed; qc and tls are nulled so
// that the destructor does not free them again.
void Conn::release_native() {
  streams.clear();
  if (qc) ngtcp2_conn_del(qc);
  qc = nullptr;
  if (tls) gnutls_deinit(tls);
  tls = nullptr;
}

// ---- sending ----

std::shared_ptr<Stream> Conn::pick_stream() {
  // Round robin by stream id: the search starts after the last stream that sent and wraps around,
  // so one busy stream cannot hold the connection.
  if (streams.empty()) return nullptr;
  auto start = streams.upper_bound(rr_last);
  for (auto it = start; it != streams.end(); ++it)
    if (it->second->wants_send()) return it->second;
  for (auto it = streams.begin(); it != start; ++it)
    if (it->second->wants_send()) return it->second;
  return nullptr;
}

// ndata is negative when the packet carried none of the stream's bytes. The FIN counts as sent
// only when it went with the last buffered byte.
void Conn::sent_stream_data(Stream& s, ngtcp2_ssize n, bool fin) {
  if (n < 0) return;
  s.sent += static_cast<uint64_t>(n);
  if (fin && s.sent == s.buffered) s.fin_sent = true;
  rr_last = s.id;
}

// Writes until ngtcp2 has nothing more, gathering packets for one address into batches for the
// worker. Returns false after kPacketsPerTurn packets, with more possibly left, so the I/O thread
// can read the socket; otherwise returns true, even after an error closed the connection.
bool Conn::write_packets() {
  if (phase != Phase::Handshake && phase != Phase::Open) return true;
  Tstamp ts = now_ns();
  size_t mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(qc);
  // Handshake datagrams keep the ordinary size even where larger ones may follow: ngtcp2 pads
  // an Initial to the full buffer it is given.
  if (phase == Phase::Handshake) mtu = std::min(mtu, kHandshakePayload);
  std::vector<uint8_t>& buf = w->txbuf();
  // A batch holds at most kMaxGsoSegments packets and kMaxGsoBytes, further cut to what the send
  // quantum allows, and never fewer than one packet.
  size_t max_batch = std::max<size_t>(1, std::min(kMaxGsoSegments, kMaxGsoBytes / mtu));
  size_t quantum = ngtcp2_conn_get_send_quantum(qc) / mtu;
  max_batch = std::max<size_t>(1, std::min(max_batch, quantum));

  // blocked_this_round is set below when flow control stops a stream; clearing it here gives every
  // stream a fresh try on each call.
  for (auto& [id, s] : streams)
    s->blocked_this_round = false;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  size_t batch_len = 0, segment = 0, count = 0, total = 0;
  sockaddr_storage to{};
  socklen_t tolen = 0;

  auto flush = [&] {
    if (batch_len)
      w->send_batch(reinterpret_cast<sockaddr*>(&to), tolen, buf.data(), batch_len, segment);
    batch_len = segment = count = 0;
  };

  for (;;) {
    auto s = pick_stream();
    ngtcp2_vec v[2];
    size_t nv = 0;
    int64_t sid = -1;
    // MORE has ngtcp2 return WRITE_MORE while the packet still has room, so data from the next
    // stream can join it.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      uint64_t off = s->sent;
      uint64_t covered = off;
      // Two vectors cover the rest of the current chunk and the following one.
      while (nv < 2 && covered < s->buffered) {
        uint64_t chunk_no = covered / kChunk;
        size_t in = covered % kChunk;
        size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk - in, s->buffered - covered));
        v[nv].base = s->chunks[chunk_no - s->first_chunk].get() + in;
        v[nv].len = n;
        ++nv;
        covered += n;
      }
      // The FIN goes only when the vectors reach the end of the buffered data.
      if (s->fin_wanted && covered == s->buffered) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndata = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(qc, &ps.path, &pi, buf.data() + batch_len, mtu,
                                               &ndata, flags, sid, v, nv, ts);
    if (n < 0) {
      // The packet is still open: record what went in, then add more before it is finished.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        sent_stream_data(*s, ndata, flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
        continue;
      }
      // This stream is out of credit; picking moves on, and the packet is filled with other data.
      if (s && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked_this_round = true;
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->send_error = "stopped by peer";
        if (s->write) {
          auto done = std::move(s->write->done);
          s->write.reset();
          done->set(fail("stopped by peer"));
        }
        continue;
      }
      // Any other error is fatal: what is batched goes out first, and then the connection closes.
      flush();
      handle_error(static_cast<int>(n));
      return true;
    }
    if (s) sent_stream_data(*s, ndata, flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
    // Zero means ngtcp2 has nothing to send now.
    if (n == 0) break;
    bool same_path = count > 0 && ps.path.remote.addrlen == tolen &&
                     std::memcmp(ps.path.remote.addr, &to, tolen) == 0;
    // A batch needs one address and equal segment sizes, with only the last segment allowed to be
    // shorter, so a different path or a larger packet starts a new batch.
    if (count > 0 && (!same_path || static_cast<size_t>(n) > segment)) {
      // This packet cannot join the batch: send the batch, then move the packet to the front.
      size_t keep = batch_len;
      w->send_batch(reinterpret_cast<sockaddr*>(&to), tolen, buf.data(), keep, segment);
      // The packet was written behind the batch, so it moves to the front of the buffer.
      std::memmove(buf.data(), buf.data() + keep, n);
      batch_len = segment = count = 0;
    }
    if (count == 0) {
      std::memcpy(&to, ps.path.remote.addr, ps.path.remote.addrlen);
      tolen = ps.path.remote.addrlen;
      segment = n;
    }
    batch_len += n;
    ++count;
    ++total;
    // A shorter packet can only end its batch, so it flushes the batch, as reaching max_batch
    // does.
    if (static_cast<size_t>(n) < segment || count >= max_batch) flush();
    if (total >= kPacketsPerTurn) {
      flush();
      // Tells ngtcp2 when packets went out, which its pacing relies on.
      ngtcp2_conn_update_pkt_tx_time(qc, ts);
      return false;
    }
  }
  flush();
  ngtcp2_conn_update_pkt_tx_time(qc, ts);
  return true;
}

// Wires ngtcp2 to the ngtcp2_crypto GnuTLS helpers, and to the Conn through the free functions
// above. Only a server takes in the client's first Initial; only a client sends one and handles
// Retry.
ngtcp2_callbacks Runtime::callbacks(bool server) const {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_more_local_bidi;
  return cb;
}

}  // namespace mirvel::transport::detail
