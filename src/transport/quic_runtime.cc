#include "transport/quic_runtime.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/thread.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace mirvel::transport::detail {

namespace {

// Flow-control windows. The initial ones bound what a peer can make us buffer before our reader
// takes anything; ngtcp2 widens a window up to the maximum only while the reader keeps pace, so
// a peer cannot grow them by itself. A fetch answer is up to 16 MiB.
constexpr uint64_t kStreamWindow = 256 << 10;
constexpr uint64_t kConnWindow = 512 << 10;
constexpr uint64_t kMaxStreamWindow = 16 << 20;
constexpr uint64_t kMaxConnWindow = 24 << 20;

// Datagrams read per recvmmsg call, and the buffer each gets (a GRO batch is up to 64 KiB).
constexpr size_t kRecvBatch = 16;
constexpr size_t kRecvBuf = 65536;
// Datagram payload towards a peer on this host.
constexpr size_t kLoopbackPayload = 16384;

constexpr char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:-SIGN-ALL:+SIGN-EDDSA-ED25519";

constexpr char kThreadName[] = "mirvel-transpor";

}  // namespace

// ======================= Worker =======================

Worker::Worker(Runtime* rt, int index) : rt_(rt), index_(index) {
  rng_.seed(rt->opts.loss_seed * 2 + static_cast<uint64_t>(index));
  // A full batch, and the one packet written past it that did not fit.
  txbuf_.resize(kMaxGsoBytes + 65536);
}

Worker::~Worker() {
  if (epfd_ >= 0) ::close(epfd_);
  if (evfd_ >= 0) ::close(evfd_);
  if (tfd_ >= 0) ::close(tfd_);
}

Result<void> Worker::open() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return fail_errno(errno, "epoll");
  evfd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (evfd_ < 0) return fail_errno(errno, "eventfd");
  tfd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (tfd_ < 0) return fail_errno(errno, "timerfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  if (index_ == kReader && !rt_->shared) {
    ev.data.fd = rt_->fd;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, rt_->fd, &ev) < 0) return fail_errno(errno, "epoll_ctl");
  }
  ev.data.fd = evfd_;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, evfd_, &ev) < 0) return fail_errno(errno, "epoll_ctl");
  ev.data.fd = tfd_;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, tfd_, &ev) < 0) return fail_errno(errno, "epoll_ctl");
  rxbuf_.resize(kRecvBatch * kRecvBuf);
  return {};
}

std::unique_ptr<uint8_t[]> Worker::chunk() {
  if (spare_.empty()) return std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  auto c = std::move(spare_.back());
  spare_.pop_back();
  return c;
}

void Worker::recycle(std::unique_ptr<uint8_t[]> c) {
  if (spare_.size() < kSpareChunks) spare_.push_back(std::move(c));
}

bool Worker::post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    tasks_.push_back(std::move(task));
    wake = !signalled_;
    signalled_ = true;
  }
  if (wake) {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(evfd_, &one, sizeof one);
  }
  return true;
}

bool Worker::route_in(std::shared_ptr<Conn> c, const uint8_t* data, size_t len,
                      const sockaddr* from, socklen_t fromlen) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (stopped_ || inbox_.size() >= kMaxRoutedDatagrams || inbox_bytes_ + len > kMaxRoutedBytes)
      return false;
    inbox_bytes_ += len;
    Routed r;
    r.conn = std::move(c);
    r.data.assign(data, data + len);
    std::memcpy(&r.from, from, fromlen);
    r.fromlen = fromlen;
    inbox_.push_back(std::move(r));
    wake = !signalled_;
    signalled_ = true;
  }
  if (wake) {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(evfd_, &one, sizeof one);
  }
  return true;
}

void Worker::mark_dirty(Conn* c) {
  if (c->dirty || c->phase == Conn::Phase::Gone) return;
  c->dirty = true;
  // A reference, not a pointer: the task that marked it may hold the connection's last one.
  dirty_.push_back(c->shared_from_this());
}

bool Worker::roll(double p) {
  if (p <= 0) return false;
  return std::uniform_real_distribution<double>(0, 1)(rng_) < p;
}

void Worker::send_batch(const sockaddr* to, socklen_t tolen, const uint8_t* data, size_t len,
                        size_t segment) {
  auto send_one = [&](const uint8_t* p, size_t n, size_t seg) -> int {
    iovec iov{const_cast<uint8_t*>(p), n};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = tolen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))];
    if (seg < n) {
      std::memset(ctrl, 0, sizeof ctrl);
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t s = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &s, sizeof s);
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (::sendmsg(rt_->fd, &msg, MSG_DONTWAIT) >= 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return errno;
      // The socket buffer is full: wait briefly for room rather than lose the packet.
      pollfd pfd{rt_->fd, POLLOUT, 0};
      ::poll(&pfd, 1, 1);
    }
    return EAGAIN;
  };

  bool lossy = rt_->opts.drop_outgoing > 0;
  if (segment >= len || (!lossy && rt_->gso.load(std::memory_order_relaxed))) {
    if (segment >= len && roll(rt_->opts.drop_outgoing)) return;
    int err = send_one(data, len, segment);
    if (err == 0 || segment >= len) return;
    if (err == EIO || err == EINVAL || err == EOPNOTSUPP) {
      // No segmentation offload on this path: send datagram by datagram from now on.
      rt_->gso.store(false);
    } else if (err != EMSGSIZE) {
      return;
    }
  }
  for (size_t off = 0; off < len; off += segment) {
    size_t n = std::min(segment, len - off);
    if (roll(rt_->opts.drop_outgoing)) continue;
    send_one(data + off, n, n);
  }
}

void Worker::send_version_negotiation(const ngtcp2_version_cid& vc, const sockaddr* to,
                                      socklen_t tolen) {
  uint8_t buf[256];
  uint8_t unused;
  random_bytes(&unused, 1);
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send_batch(to, tolen, buf, static_cast<size_t>(n), static_cast<size_t>(n));
}

void Worker::handle_datagram(const uint8_t* data, size_t len, const sockaddr* from,
                             socklen_t fromlen) {
  if (roll(rt_->opts.drop_incoming)) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only a full-size Initial earns an answer, so the answer is never the larger datagram.
    if (len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) send_version_negotiation(vc, from, fromlen);
    return;
  }
  if (rv != 0 || vc.dcidlen > NGTCP2_MAX_CIDLEN) return;
  CidKey key(vc.dcid, vc.dcidlen);
  std::shared_ptr<Conn> c;
  bool fresh = false;
  ngtcp2_pkt_hd hd{};
  {
    std::lock_guard lk(rt_->cid_mu);
    auto it = rt_->cids.find(key);
    if (it != rt_->cids.end()) {
      c = it->second;
    } else {
      if (shutting_down_ || ngtcp2_accept(&hd, data, len) != 0 || hd.type != NGTCP2_PKT_INITIAL ||
          !rt_->admit_incoming())
        return;
      c = std::make_shared<Conn>(rt_, rt_->workers[kServing].get(), true);
      c->incoming = c->half_open = true;
      // Claim the client's ID at once so that its retransmissions, wherever they land, find
      // this connection rather than start another.
      rt_->cids[key] = c;
      c->cids.push_back(key);
      fresh = true;
    }
  }
  if (c->w != this) {
    if (!c->w->route_in(c, data, len, from, fromlen) && fresh) {
      // Its first datagram was dropped, so the serving thread never learns of it and nothing
      // would ever time it out: give back its ID and its admission slots now. Nothing but this
      // thread has seen it yet.
      {
        std::lock_guard lk(rt_->cid_mu);
        rt_->cids.erase(key);
      }
      c->cids.clear();
      rt_->incoming_gone(*c, std::nullopt);
      c->incoming = c->half_open = false;
    }
    return;
  }
  c->on_datagram(data, len, from, fromlen);
}

bool Worker::start_incoming(const std::shared_ptr<Conn>& c, const uint8_t* data, size_t len,
                            const sockaddr* from, socklen_t fromlen) {
  adopt(c);
  ngtcp2_pkt_hd hd{};
  Result<void> r = fail("endpoint stopping");
  if (!shutting_down_) {
    if (ngtcp2_accept(&hd, data, len) == 0)
      r = c->init_server(hd, from, fromlen);
    else
      r = fail("not an Initial packet");
  }
  if (!r) {
    CloseReason why;
    why.kind = CloseReason::Kind::TransportError;
    why.reason = r.error().full();
    c->set_closed(std::move(why));
    c->make_gone();
    return false;
  }
  return true;
}

void Worker::read_socket() {
  mmsghdr msgs[kRecvBatch];
  iovec iov[kRecvBatch];
  sockaddr_storage addrs[kRecvBatch];
  alignas(cmsghdr) char ctrl[kRecvBatch][CMSG_SPACE(sizeof(int))];
  // One batch per turn: the connections answer (acknowledge) what it brought before the
  // next is read, which keeps the peer's round-trip samples honest.
  for (size_t i = 0; i < kRecvBatch; ++i) {
    iov[i] = {rxbuf_.data() + i * kRecvBuf, kRecvBuf};
    msgs[i].msg_hdr = msghdr{};
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = ctrl[i];
    msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
    msgs[i].msg_len = 0;
  }
  int n = ::recvmmsg(rt_->fd, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
  if (n <= 0) return;
  for (int i = 0; i < n; ++i) {
    size_t len = msgs[i].msg_len;
    size_t seg = len;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm;
         cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int g;
        std::memcpy(&g, CMSG_DATA(cm), sizeof g);
        if (g > 0) seg = static_cast<size_t>(g);
      }
    }
    const uint8_t* base = rxbuf_.data() + static_cast<size_t>(i) * kRecvBuf;
    auto* from = reinterpret_cast<sockaddr*>(&addrs[i]);
    for (size_t off = 0; off < len; off += seg)
      handle_datagram(base + off, std::min(seg, len - off), from, msgs[i].msg_hdr.msg_namelen);
  }
}

void Worker::arm_timer(Tstamp at) {
  if (at == armed_) return;
  armed_ = at;
  itimerspec its{};
  if (at != std::numeric_limits<Tstamp>::max()) {
    if (at == 0) at = 1;  // zero would disarm
    its.it_value.tv_sec = static_cast<time_t>(at / 1000000000ull);
    its.it_value.tv_nsec = static_cast<long>(at % 1000000000ull);
  }
  timerfd_settime(tfd_, TFD_TIMER_ABSTIME, &its, nullptr);
}

void Worker::begin_shutdown() {
  shutting_down_ = true;
  static constexpr char kShutdown[] = "shutdown";
  for (auto& [p, c] : conns_) {
    c->close_app(0, std::vector<uint8_t>(kShutdown, kShutdown + sizeof kShutdown - 1));
  }
}

void Worker::reap() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->second->phase == Conn::Phase::Gone) {
      it->second->release_native();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void Worker::run() {
  epoll_event evs[8];
  std::vector<std::function<void()>> tasks;
  std::deque<Routed> inbox;
  bool due = false;
  for (;;) {
    int timeout = (due || !dirty_.empty()) ? 0 : -1;
    int n = epoll_wait(epfd_, evs, 8, timeout);
    bool readable = false;
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.fd == rt_->fd) {
        readable = true;
      } else if (evs[i].data.fd == evfd_) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(evfd_, &v, sizeof v);
      } else if (evs[i].data.fd == tfd_) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(tfd_, &v, sizeof v);
        armed_ = 0;
      }
    }
    if (readable) read_socket();
    {
      std::lock_guard lk(mu_);
      tasks.swap(tasks_);
      inbox.swap(inbox_);
      inbox_bytes_ = 0;
      signalled_ = false;
    }
    for (auto& r : inbox) {
      auto* from = reinterpret_cast<sockaddr*>(&r.from);
      if (!r.conn) {
        handle_datagram(r.data.data(), r.data.size(), from, r.fromlen);
        continue;
      }
      Conn& c = *r.conn;
      if (c.w != this) continue;
      if (c.server && !c.qc && c.phase == Conn::Phase::Handshake &&
          !start_incoming(r.conn, r.data.data(), r.data.size(), from, r.fromlen))
        continue;
      c.on_datagram(r.data.data(), r.data.size(), from, r.fromlen);
    }
    inbox.clear();
    for (auto& t : tasks)
      t();
    tasks.clear();

    Tstamp now = now_ns();
    for (auto& [p, c] : conns_)
      if (c->expiry() <= now) c->on_expiry();

    auto dirty = std::move(dirty_);
    dirty_.clear();
    for (auto& c : dirty) {
      c->dirty = false;
      if (!c->write_packets()) mark_dirty(c.get());
    }
    reap();
    if (shutting_down_ && conns_.empty()) break;

    Tstamp next = std::numeric_limits<Tstamp>::max();
    for (auto& [p, c] : conns_)
      next = std::min(next, c->expiry());
    due = next <= now_ns();
    arm_timer(due ? std::numeric_limits<Tstamp>::max() : next);
  }
  // Refuse further work; whatever was handed over already still runs, so no caller waits for
  // an answer that never comes.
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
    inbox_.clear();
  }
  for (auto& t : tasks)
    t();
  rt_->worker_exited();
}

// ======================= Runtime =======================

Runtime::~Runtime() {
  if (fd >= 0 && !shared) ::close(fd);
  if (priority) gnutls_priority_deinit(priority);
}

void Runtime::fill_settings(ngtcp2_settings& s, bool server, const SocketAddr& remote) const {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  s.initial_rtt = static_cast<ngtcp2_duration>(opts.initial_rtt.count());
  s.max_window = kMaxConnWindow;
  // Random loss (radio links) is not congestion: BBR paces by measured bandwidth and round
  // trip instead of halving its window at every lost packet.
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  s.max_stream_window = kMaxStreamWindow;
  // A dial ends only by the idle timeout; an incoming handshake gets a short leash.
  s.handshake_timeout = server
                            ? static_cast<ngtcp2_duration>(opts.incoming_handshake_timeout.count())
                            : std::numeric_limits<ngtcp2_duration>::max();
  // The loopback interface is the whole path to a peer on this host, and its MTU is 64 KiB:
  // larger datagrams cut the per-packet work several times over. Elsewhere ngtcp2 starts small
  // and probes the path.
  if (opts.large_loopback_datagrams && remote.is_loopback()) {
    s.no_tx_udp_payload_size_shaping = 1;
    s.max_tx_udp_payload_size = kLoopbackPayload;
  }
}

void Runtime::fill_params(ngtcp2_transport_params& p) const {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = kConnWindow;
  p.initial_max_streams_bidi = kMaxRemoteStreams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(opts.idle_timeout.count());
}

Result<std::shared_ptr<Runtime>> Runtime::prepare(const Identity& identity,
                                                  const TransportOptions& options) {
  std::shared_ptr<Runtime> rt(new Runtime());
  rt->opts = options;
  rt->own_id = identity.peer_id();
  random_bytes(rt->reset_secret.data(), rt->reset_secret.size());

  CertParams params;
  params.identity = &identity;
  params.planted_key = options.misbehave.planted_key;
  if (options.misbehave.handshake_key) params.handshake_key = &*options.misbehave.handshake_key;
  auto creds = Credentials::mint(params);
  if (!creds) return fail(std::move(creds.error()));
  rt->creds = std::move(*creds);
  if (options.misbehave.omit_client_certificate) {
    auto none = Credentials::without_certificate();
    if (!none) return fail(std::move(none.error()));
    rt->no_cert = std::move(*none);
  }
  const char* err = nullptr;
  if (int rv = gnutls_priority_init(&rt->priority, kPriority, &err); rv < 0) {
    rt->priority = nullptr;
    return fail(Error(gnutls_strerror(rv)).context("protocol versions"));
  }
  return rt;
}

Result<std::shared_ptr<Runtime>> Runtime::start(const Identity& identity, const SocketAddr& bind,
                                                const TransportOptions& options) {
  auto prepared = prepare(identity, options);
  if (!prepared) return fail(std::move(prepared.error()));
  std::shared_ptr<Runtime> rt = std::move(*prepared);

  sockaddr_storage sa;
  socklen_t salen = bind.to_sockaddr(sa);
  rt->fd = ::socket(sa.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (rt->fd < 0) return fail_errno(errno, "bind QUIC endpoint");
  if (::bind(rt->fd, reinterpret_cast<sockaddr*>(&sa), salen) < 0)
    return fail_errno(errno, "bind QUIC endpoint");
  rt->local_len = sizeof rt->local_sa;
  if (::getsockname(rt->fd, reinterpret_cast<sockaddr*>(&rt->local_sa), &rt->local_len) < 0)
    return fail_errno(errno, "bind QUIC endpoint");
  if (auto a = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&rt->local_sa), rt->local_len))
    rt->local = *a;
  // Larger socket buffers ride out bursts; the kernel caps them at its own limits.
  int bufsize = 4 << 20;
  ::setsockopt(rt->fd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
  ::setsockopt(rt->fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  int one = 1;
  ::setsockopt(rt->fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  if (auto r = rt->run_workers(); !r) return fail(std::move(r.error()));
  return rt;
}

Result<std::shared_ptr<Runtime>> Runtime::start_on(const Identity& identity,
                                                   std::shared_ptr<node::UdpSocket> socket,
                                                   const TransportOptions& options) {
  auto prepared = prepare(identity, options);
  if (!prepared) return fail(std::move(prepared.error()));
  std::shared_ptr<Runtime> rt = std::move(*prepared);
  rt->shared = std::move(socket);
  rt->fd = rt->shared->fd();
  rt->local_len = sizeof rt->local_sa;
  if (::getsockname(rt->fd, reinterpret_cast<sockaddr*>(&rt->local_sa), &rt->local_len) < 0)
    return fail_errno(errno, "QUIC endpoint on the shared socket");
  if (auto a = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&rt->local_sa), rt->local_len))
    rt->local = *a;
  // The owner reads datagram by datagram: no receive offload, which would hand it several
  // datagrams glued together. Larger buffers help both.
  int bufsize = 4 << 20;
  ::setsockopt(rt->fd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
  ::setsockopt(rt->fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  if (auto r = rt->run_workers(); !r) return fail(std::move(r.error()));
  return rt;
}

Result<void> Runtime::run_workers() {
  for (int i = 0; i < 2; ++i) {
    workers[i] = std::make_unique<Worker>(this, i);
    if (auto r = workers[i]->open(); !r) return fail(std::move(r.error()).context("build runtime"));
  }
  auto self = shared_from_this();
  for (int i = 0; i < 2; ++i) {
    {
      std::lock_guard lk(exit_mu_);
      ++running_;
    }
    Worker* w = workers[i].get();
    auto started = spawn_detached(kThreadName, [self, w] { w->run(); });
    if (!started) {
      {
        std::lock_guard lk(exit_mu_);
        --running_;
      }
      // The worker stays: the reader may already be running and handing datagrams to it. What
      // is handed to a worker that never runs is freed with the runtime.
      shutdown();
      return fail(std::move(started.error()).context("build runtime"));
    }
  }
  return {};
}

bool Runtime::claims(const uint8_t* data, size_t len) {
  if (len == 0) return false;
  if ((data[0] & 0xc0) != 0) return true;
  // A short header with its fixed bit greased: the connection ID follows the first byte, at the
  // length this endpoint gives every ID it issues. Only an ID it issued counts, never one a
  // dialler picked.
  if (len < 1 + kCidLen) return false;
  const CidKey key(data + 1, kCidLen);
  std::lock_guard lk(cid_mu);
  return issued.contains(key);
}

bool Runtime::deliver(const uint8_t* data, size_t len, const SocketAddr& from) {
  // The connections name peers as the socket does: an IPv4 peer of an IPv6 socket by its mapped
  // address.
  SocketAddr peer = from;
  if (from.is_v4() && !local.is_v4()) {
    const auto v4 = from.ip4();
    peer = SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, v4[0], v4[1], v4[2], v4[3]},
                          from.port());
  }
  sockaddr_storage sa{};
  const socklen_t salen = peer.to_sockaddr(sa);
  return workers[kReader]->route_in(nullptr, data, len, reinterpret_cast<sockaddr*>(&sa), salen);
}

void Runtime::worker_exited() {
  {
    std::lock_guard lk(exit_mu_);
    --running_;
  }
  exit_cv_.notify_all();
}

void Runtime::shutdown() {
  {
    std::lock_guard lk(exit_mu_);
    if (shut_) return;
    shut_ = true;
  }
  {
    std::lock_guard lk(acc_mu);
    closing = true;
    ready.clear();
  }
  acc_cv.notify_all();
  { std::lock_guard lk(fail_mu_); }
  fail_cv_.notify_all();
  for (auto& w : workers) {
    if (!w) continue;
    Worker* wp = w.get();
    wp->post([wp] { wp->begin_shutdown(); });
  }
  {
    std::unique_lock lk(exit_mu_);
    exit_cv_.wait(lk, [&] { return running_ == 0; });
  }
  // No thread touches the socket any more: close it now, so the port stops answering even
  // while connection handles linger. A shared socket is its owner's to close.
  if (fd >= 0 && !shared) ::close(fd);
  fd = -1;
}

bool Runtime::try_linger() {
  std::lock_guard lk(acc_mu);
  if (lingering >= kMaxLingering) return false;
  ++lingering;
  return true;
}

void Runtime::end_linger() {
  std::lock_guard lk(acc_mu);
  --lingering;
}

bool Runtime::admit_incoming() {
  std::lock_guard lk(acc_mu);
  if (closing || half_open >= kMaxHalfOpen || incoming >= kMaxIncomingConnections) return false;
  ++half_open;
  ++incoming;
  return true;
}

void Runtime::handshake_done(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lk(acc_mu);
    if (c->half_open) {
      c->half_open = false;
      --half_open;
    }
    if (closing) return;
    ready.push_back(c);
    c->awaiting_accept = true;
  }
  acc_cv.notify_one();
}

void Runtime::incoming_gone(Conn& c, std::optional<std::string> failure) {
  {
    std::lock_guard lk(acc_mu);
    if (c.half_open) --half_open;
    // A connection still queued keeps its slot until `accept` takes it: otherwise peers that
    // connect and leave at once, while nobody accepts, would grow the queue without bound.
    if (c.awaiting_accept)
      c.ended_awaiting_accept = true;
    else
      --incoming;
  }
  if (failure) record_failure(std::move(*failure));
}

void Runtime::record_failure(std::string text) {
  {
    std::lock_guard lk(fail_mu_);
    ++failures_;
    last_failure_ = std::move(text);
  }
  fail_cv_.notify_all();
}

size_t Runtime::failed_handshakes() {
  std::lock_guard lk(fail_mu_);
  return failures_;
}

Result<std::string> Runtime::wait_handshake_failure(size_t count) {
  std::unique_lock lk(fail_mu_);
  fail_cv_.wait(lk, [&] {
    std::lock_guard alk(acc_mu);
    return failures_ >= count || closing;
  });
  if (failures_ >= count) return last_failure_;
  return fail("endpoint closed");
}

Result<std::shared_ptr<Conn>> Runtime::connect(
    const PeerId& expected, const SocketAddr& addr,
    std::optional<std::chrono::nanoseconds> handshake_limit) {
  // An IPv6 socket reaches IPv4 peers through mapped addresses; an IPv4 socket reaches no
  // IPv6 peer.
  if (addr.port() == 0 || addr.is_unspecified() || (local.is_v4() && !addr.is_v4()))
    return fail(Error(fmt::format("invalid remote address: {}", addr)).context("start connect"));
  {
    std::lock_guard lk(acc_mu);
    if (closing) return fail(Error("endpoint stopping").context("start connect"));
  }
  Worker* wk = workers[kReader].get();
  auto c = std::make_shared<Conn>(this, wk, false);
  auto waiter = std::make_shared<Waiter<void>>();
  bool posted = wk->post([wk, c, expected, addr, waiter, handshake_limit] {
    if (wk->shutting_down()) {
      waiter->set(fail(Error("endpoint stopping").context("start connect")));
      return;
    }
    wk->adopt(c);
    if (auto r = c->init_client(expected, addr, handshake_limit); !r) {
      CloseReason why;
      why.kind = CloseReason::Kind::TransportError;
      why.reason = r.error().full();
      c->set_closed(std::move(why));
      c->make_gone();
      waiter->set(fail(std::move(r.error()).context("start connect")));
      return;
    }
    c->dial = waiter;
    wk->mark_dirty(c.get());
  });
  if (!posted) return fail(Error("endpoint stopping").context("start connect"));
  if (auto r = waiter->wait(); !r) return fail(std::move(r.error()));
  return c;
}

Result<std::shared_ptr<Conn>> Runtime::accept(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lk(acc_mu);
  auto arrived = [&] { return closing || !ready.empty(); };
  if (!deadline) {
    acc_cv.wait(lk, arrived);
  } else if (!acc_cv.wait_until(lk, *deadline, arrived)) {
    return fail("accept timed out", ErrorKind::TimedOut);
  }
  if (closing) return fail("endpoint closed");
  auto c = std::move(ready.front());
  ready.pop_front();
  c->awaiting_accept = false;
  if (c->ended_awaiting_accept) --incoming;
  return c;
}

}  // namespace mirvel::transport::detail
