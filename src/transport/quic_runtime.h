// The private runtime under the QUIC transport: one UDP socket, two I/O threads, and the QUIC
// connections (ngtcp2 + GnuTLS) they drive. An ngtcp2 connection is not thread-safe, so each
// connection belongs to one I/O thread for its whole life and every call on it happens there;
// user threads hand work over as tasks and wait on a `Waiter`.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/identity.h"
#include "base/keyed_hash.h"
#include "base/socket_addr.h"
#include "transport/quic_cert.h"
#include "transport/transport.h"
#include "transport/udp.h"

namespace mirvel::transport::detail {

using Tstamp = uint64_t;  // nanoseconds of CLOCK_MONOTONIC, ngtcp2's clock
Tstamp now_ns();
void random_bytes(void* p, size_t n);

// Connection IDs this endpoint issues; short-header packets are routed by their first 16 bytes.
inline constexpr size_t kCidLen = 16;
// Datagrams handed from one I/O thread to the other and not yet processed. Beyond this the
// receiving side is overloaded and drops, as a full socket buffer would.
inline constexpr size_t kMaxRoutedDatagrams = 4096;
// And their bytes: a datagram may be up to 64 KiB (a fragmented one from afar), so the count
// alone would let a flood park a quarter of a gigabyte here. The serving thread mostly hears
// acknowledgements and small requests, far below this.
inline constexpr size_t kMaxRoutedBytes = 16 << 20;
// Send buffers are kept in chunks aligned to stream offsets, so that ngtcp2 can hold pointers
// into them until the bytes are acknowledged.
inline constexpr size_t kChunk = 64 << 10;
// Datagrams one GSO send may carry, and their total (one UDP datagram before segmentation).
inline constexpr size_t kMaxGsoSegments = 64;
inline constexpr size_t kMaxGsoBytes = 65000;
// Spare chunks an I/O thread keeps for reuse (4 MiB, one full send buffer).
inline constexpr size_t kSpareChunks = 64;
// Closed connections kept for their closing or draining period (three probe timeouts) to
// repeat their close or absorb the peer's last packets. Peers can open and close connections
// quickly, so past this many a closed connection is dropped at once instead.
inline constexpr size_t kMaxLingering = 256;

// A one-shot result that an I/O thread sets and a user thread waits for.
template <class T>
class Waiter {
 public:
  void set(Result<T> r) {
    {
      std::lock_guard lk(mu_);
      if (result_) return;
      result_.emplace(std::move(r));
    }
    cv_.notify_all();
  }
  Result<T> wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return result_.has_value(); });
    return std::move(*result_);
  }
  // Nothing when the deadline passes first; the result may still be set later, unseen.
  std::optional<Result<T>> wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, deadline, [&] { return result_.has_value(); })) return std::nullopt;
    return std::move(*result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<T>> result_;
};

struct CidKey {
  uint8_t len = 0;
  std::array<uint8_t, NGTCP2_MAX_CIDLEN> data{};
  CidKey() = default;
  CidKey(const uint8_t* p, size_t n);
  explicit CidKey(const ngtcp2_cid& c) : CidKey(c.data, c.datalen) {}
  bool operator==(const CidKey& o) const {
    return len == o.len && std::equal(data.begin(), data.begin() + len, o.data.begin());
  }
};
struct CidHash {
  // Peers choose some of these IDs (a client's first destination ID), hence the keyed hash.
  size_t operator()(const CidKey& k) const { return keyed_hash(std::span(k.data.data(), k.len)); }
};

class Runtime;
class Worker;
class Conn;

// One bidirectional stream. Touched only on its connection's I/O thread.
class Stream {
 public:
  int64_t id = -1;
  bool remote = false;  // opened by the peer

  // Send side: bytes [acked, buffered) are held in `chunks`; [acked, sent) went out at least
  // once; chunk i of the deque covers offsets [(first_chunk + i) * kChunk, ...).
  std::deque<std::unique_ptr<uint8_t[]>> chunks;
  uint64_t first_chunk = 0;
  uint64_t acked = 0, sent = 0, buffered = 0;
  bool fin_wanted = false, fin_sent = false;
  std::optional<std::string> send_error;  // why no more can be sent
  struct WriteReq {
    std::span<const uint8_t> data;
    size_t copied = 0;
    std::shared_ptr<Waiter<void>> done;
  };
  std::optional<WriteReq> write;
  bool blocked_this_round = false;

  // Receive side: bytes delivered by ngtcp2 that no reader has taken yet. They hold flow-control
  // credit until read, so their amount is bounded by the receive window.
  std::vector<uint8_t> unread;
  bool fin_received = false;
  bool read_done = false;  // the reader got the end, or gave up
  std::optional<std::string> recv_error;
  struct ReadReq {
    size_t limit = 0;
    std::vector<uint8_t> out;
    std::shared_ptr<Waiter<std::vector<uint8_t>>> done;
  };
  std::optional<ReadReq> read;

  bool send_handle = false, recv_handle = false, queued = false;
  bool opened = false;  // ngtcp2 announced it as opened by the peer
  bool closed = false;  // ngtcp2 is done with it

  bool wants_send() const {
    return !send_error && !blocked_this_round && (sent < buffered || (fin_wanted && !fin_sent));
  }
};

// One QUIC connection, owned by one worker.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Runtime* rt, Worker* w, bool server);
  ~Conn();

  // ---- shared with user threads, under `mu` ----
  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  CloseReason reason;
  PeerId remote_id;
  std::vector<std::vector<uint8_t>> chain;
  SocketAddr remote_addr;

  CloseReason close_reason() const {
    std::lock_guard lk(mu);
    return reason;
  }

  // ---- I/O thread only ----
  Runtime* rt;
  Worker* w;
  bool server;
  ngtcp2_conn* qc = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage local_sa{}, remote_sa{};
  socklen_t local_len = 0, remote_len = 0;
  std::optional<PeerId> expected;  // the pin of a dialled connection
  std::string cert_error;          // the verifier's refusal, for the handshake error
  uint8_t forced_alert = 0;        // TLS alert to close with after a refusal of our own

  enum class Phase { Handshake, Open, Closing, Draining, Gone };
  Phase phase = Phase::Handshake;
  Tstamp period_end = 0;
  std::vector<uint8_t> close_packet;
  uint64_t packets_while_closing = 0;
  Tstamp close_pto = 0;
  Tstamp next_repeat = 0;  // when the close goes out again, while closing
  int repeats = 0;
  // A close that a path's anti-amplification limit held back: a peer that moved is sent at most
  // three times what it sent from its new address until that address is validated. The close
  // goes out once the peer's next packets lift the limit, or ngtcp2 falls back to the old path.
  std::optional<ngtcp2_connection_close_error> held_close;
  std::vector<uint8_t> held_reason;
  bool dirty = false;  // has something to write
  bool half_open = false, incoming = false, lingering = false;
  // Under the runtime's `acc_mu`: waiting in the accept queue, and whether the connection ended
  // there, its slot then being given back only when `accept` takes it.
  bool awaiting_accept = false, ended_awaiting_accept = false;

  std::vector<CidKey> cids;  // routing entries this connection owns
  std::map<int64_t, std::shared_ptr<Stream>> streams;
  std::deque<std::shared_ptr<Stream>> incoming_streams;
  std::deque<std::shared_ptr<Waiter<std::shared_ptr<Stream>>>> accept_waiters, open_waiters;
  std::shared_ptr<Waiter<void>> dial;  // set while a dial waits for the handshake
  int64_t rr_last = -1;                // round-robin position among sending streams

  // `handshake_limit`: how long the dial may take to complete its handshake (none: as long as
  // the idle timeout lets it).
  Result<void> init_client(const PeerId& expected, const SocketAddr& to,
                           std::optional<std::chrono::nanoseconds> handshake_limit);
  Result<void> init_server(const ngtcp2_pkt_hd& hd, const sockaddr* from, socklen_t fromlen);

  void on_datagram(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen);
  void on_expiry();
  Tstamp expiry() const;
  // Writes what ngtcp2 has to send; false when it stopped early and wants another turn.
  bool write_packets();

  // User requests, run as tasks on the I/O thread.
  void open_bi(std::shared_ptr<Waiter<std::shared_ptr<Stream>>> w);
  void accept_bi(std::shared_ptr<Waiter<std::shared_ptr<Stream>>> w);
  void write(std::shared_ptr<Stream> s, std::span<const uint8_t> data,
             std::shared_ptr<Waiter<void>> done);
  void finish(std::shared_ptr<Stream> s, std::shared_ptr<Waiter<void>> done);
  void read_to_end(std::shared_ptr<Stream> s, size_t limit,
                   std::shared_ptr<Waiter<std::vector<uint8_t>>> done);
  void release_send(std::shared_ptr<Stream> s);
  void release_recv(std::shared_ptr<Stream> s);
  void close_app(uint64_t code, std::vector<uint8_t> reason);
  void on_users_gone();
  void set_closed(CloseReason why);
  void make_gone();
  // Frees the ngtcp2 and TLS state; on the I/O thread, once the connection is gone.
  void release_native();
  bool phase_usable() const { return phase == Phase::Handshake || phase == Phase::Open; }
  bool closed_flag() const;
  Error conn_error() const;

  // ngtcp2 callbacks land here.
  int on_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  void on_acked(int64_t id, uint64_t offset, uint64_t len);
  void on_stream_open(int64_t id);
  void on_stream_close(int64_t id);
  void on_stream_reset(int64_t id, uint64_t code);
  void on_more_local_streams();
  int on_handshake_completed();
  void on_handshake_confirmed();
  int verify_peer(gnutls_session_t session);
  void add_cid(const ngtcp2_cid& cid);
  void remove_cid(const ngtcp2_cid& cid);

 private:
  Result<void> setup_tls();
  ngtcp2_path path();
  std::shared_ptr<Stream> remote_stream(int64_t id);
  void pump_write(Stream& s);
  void deliver(Stream& s);
  void abandon_read(Stream& s);
  void maybe_retire(const std::shared_ptr<Stream>& s);
  void handle_error(int liberr);
  void enter_closing(const ngtcp2_connection_close_error& ccerr, CloseReason why,
                     bool may_linger = true);
  void enter_draining();
  void linger(Phase p);
  // Writes and sends the close; ngtcp2's result (the packet's size or its error).
  ngtcp2_ssize send_close(const ngtcp2_connection_close_error& ccerr);
  // While a close is held back: feeds ngtcp2 a datagram (or its timers, for `data` null) and
  // tries the close again.
  void advance_held_close(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen);
  void resend_close();
  void leave_incoming();
  void fail_all();
  void sent_stream_data(Stream& s, ngtcp2_ssize n, bool fin);
  std::shared_ptr<Stream> pick_stream();

  friend class Worker;
};

// One I/O thread: its epoll set (a wake-up eventfd, a timerfd, and on the reader the socket),
// the connections it owns and the tasks handed to it.
//
// The reader thread reads every datagram and owns the dialled connections: a dial fetches, so
// the bulk of its traffic arrives and is best handled where it is read. Accepted connections
// live on the other thread: they mostly send, and their handshakes' cryptography stays off the
// reader. Datagrams for them are handed over.
inline constexpr int kReader = 0;
inline constexpr int kServing = 1;
class Worker {
 public:
  Worker(Runtime* rt, int index);
  ~Worker();
  Result<void> open();
  void run();

  // From any thread. False once the worker has stopped; the task is then not run.
  bool post(std::function<void()> task);
  // From the other worker: a datagram for a connection this worker owns; or, with no connection,
  // one the owner of a shared socket read, for this worker to route as if it had read it. False
  // when it was dropped (this worker is overloaded or stopped).
  bool route_in(std::shared_ptr<Conn> c, const uint8_t* data, size_t len, const sockaddr* from,
                socklen_t fromlen);

  void adopt(std::shared_ptr<Conn> c) { conns_.emplace(c.get(), std::move(c)); }
  void mark_dirty(Conn* c);
  // Sends one datagram or a GSO batch of `count` equal-sized segments (the last may be shorter).
  void send_batch(const sockaddr* to, socklen_t tolen, const uint8_t* data, size_t len,
                  size_t segment);
  std::vector<uint8_t>& txbuf() { return txbuf_; }
  // Send-buffer chunks, reused: fresh memory costs a page fault per page on every transfer.
  std::unique_ptr<uint8_t[]> chunk();
  void recycle(std::unique_ptr<uint8_t[]> c);
  int index() const { return index_; }
  void begin_shutdown();
  bool shutting_down() const { return shutting_down_; }

 private:
  struct Routed {
    std::shared_ptr<Conn> conn;
    std::vector<uint8_t> data;
    sockaddr_storage from;
    socklen_t fromlen;
  };
  void read_socket();
  bool start_incoming(const std::shared_ptr<Conn>& c, const uint8_t* data, size_t len,
                      const sockaddr* from, socklen_t fromlen);
  void handle_datagram(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const sockaddr* to, socklen_t tolen);
  void arm_timer(Tstamp at);
  void reap();
  bool roll(double p);

  Runtime* rt_;
  int index_;
  int epfd_ = -1, evfd_ = -1, tfd_ = -1;
  Tstamp armed_ = 0;

  std::mutex mu_;
  std::vector<std::function<void()>> tasks_;
  std::deque<Routed> inbox_;
  size_t inbox_bytes_ = 0;
  bool signalled_ = false;
  bool stopped_ = false;

  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns_;
  std::vector<std::shared_ptr<Conn>> dirty_;
  bool shutting_down_ = false;
  std::mt19937_64 rng_;
  std::vector<uint8_t> txbuf_;
  std::vector<uint8_t> rxbuf_;
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  static Result<std::shared_ptr<Runtime>> start(const Identity& identity, const SocketAddr& bind,
                                                const TransportOptions& options);
  // On a socket that its owner reads: the owner hands QUIC's datagrams over with `deliver`.
  static Result<std::shared_ptr<Runtime>> start_on(const Identity& identity,
                                                   std::shared_ptr<node::UdpSocket> socket,
                                                   const TransportOptions& options);
  // Whether a datagram on a shared socket is this endpoint's (`Transport::claims`).
  bool claims(const uint8_t* data, size_t len);
  // A datagram from `from` that the owner of a shared socket read.
  bool deliver(const uint8_t* data, size_t len, const SocketAddr& from);
  ~Runtime();
  // Closes every connection with code 0 and "shutdown", waits until they have drained and the
  // I/O threads have ended, then closes the socket. Must not run on an I/O thread.
  void shutdown();

  Result<std::shared_ptr<Conn>> connect(
      const PeerId& expected, const SocketAddr& addr,
      std::optional<std::chrono::nanoseconds> handshake_limit = std::nullopt);
  // Waits for the next incoming connection; with a deadline, fails with kind TimedOut once it
  // passes.
  Result<std::shared_ptr<Conn>> accept(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  Result<std::string> wait_handshake_failure(size_t count);
  size_t failed_handshakes();

  // ---- used by workers and connections ----
  int fd = -1;
  // The socket shared with its owner, who reads it and closes it; none when the runtime has a
  // socket of its own, which it reads and closes itself.
  std::shared_ptr<node::UdpSocket> shared;
  SocketAddr local;
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  TransportOptions opts;
  PeerId own_id;
  std::unique_ptr<Credentials> creds;    // certificate + key, both roles
  std::unique_ptr<Credentials> no_cert;  // what a dial offers when told to omit its certificate
  const Credentials& client_creds() const { return no_cert ? *no_cert : *creds; }
  gnutls_priority_t priority = nullptr;
  std::array<uint8_t, 32> reset_secret{};
  std::array<std::unique_ptr<Worker>, 2> workers;
  std::atomic<bool> gso{true};

  // Routing table: connection ID -> connection, shared by both workers. It also holds each
  // incoming connection's original destination ID, which the dialler picked.
  std::mutex cid_mu;
  std::unordered_map<CidKey, std::shared_ptr<Conn>, CidHash> cids;
  // The IDs among them this endpoint issued (random ones), the only ones `claims` may match in a
  // greased short header: a dialler can pick its original ID equal to the bytes the owner's own
  // datagrams begin with, and would then take them from the owner.
  std::unordered_set<CidKey, CidHash> issued;

  // Incoming connections: admission counts and the queue `accept` takes from.
  std::mutex acc_mu;
  std::condition_variable acc_cv;
  std::deque<std::shared_ptr<Conn>> ready;
  bool closing = false;
  size_t half_open = 0, incoming = 0, lingering = 0;
  bool admit_incoming();  // reserves a half-open and an incoming slot
  bool try_linger();
  void end_linger();
  void handshake_done(const std::shared_ptr<Conn>& c);
  void incoming_gone(Conn& c, std::optional<std::string> failure);

  ngtcp2_callbacks callbacks(bool server) const;
  void fill_settings(ngtcp2_settings& s, bool server, const SocketAddr& remote) const;
  void fill_params(ngtcp2_transport_params& p) const;

 private:
  // What both ways of starting share, once `fd` and the local address are set.
  static Result<std::shared_ptr<Runtime>> prepare(const Identity& identity,
                                                  const TransportOptions& options);
  Result<void> run_workers();
  void record_failure(std::string text);
  void worker_exited();

  std::mutex fail_mu_;
  std::condition_variable fail_cv_;
  size_t failures_ = 0;
  std::string last_failure_;

  std::mutex exit_mu_;
  std::condition_variable exit_cv_;
  int running_ = 0;
  bool shut_ = false;

  friend class Worker;
};

}  // namespace mirvel::transport::detail
