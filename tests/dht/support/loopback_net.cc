/*
 * Runs DHT nodes over loopback UDP for tests, each with its own socket, node state, lookup client
 * and receive thread. The receive loop polls the socket and an eventfd used to stop it, decodes
 * each datagram and either hands a reply to the client or handles a request under the node lock,
 * sending any answers after the lock is released. On a link with a delay, a DelayLine in each
 * direction holds datagrams back. LoopbackNet starts the nodes, joins them through `enter`, and
 * `quiesce` waits until the totals of datagrams sent and handled meet.
 */
#include "dht/support/loopback_net.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <variant>

#include "base/clock.h"
#include "base/key.h"
#include "base/overloaded.h"
#include "dht/table.h"
#include "schema/frame.h"

namespace mirvel::testing {

namespace {

// One datagram of the largest size UDP carries.
constexpr size_t kDatagramBuffer = 65536;

}  // namespace

UdpSocket::~UdpSocket() {
  ::close(fd_);
}

void UdpSocket::send_to(const SocketAddr& to, std::span<const uint8_t> datagram) const {
  sockaddr_storage ss{};
  const socklen_t len = to.to_sockaddr(ss);
  // The count rises only when `sendto` succeeds, so a failed send is neither counted nor retried,
  // and `quiesce` does not wait for it. MSG_NOSIGNAL keeps the call from raising a signal.
  if (::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&ss), len) >= 0)
    sent_.fetch_add(1);
}

// `thread_` is the last member declared, so the thread starts only once the mutex, queue and flags
// it uses are built.
DelayLine::DelayLine(Duration delay) : delay_(delay), thread_([this] { run(); }) {}

// `stop_` is set under the lock so `run` cannot miss it between its check and its wait. A task
// already running finishes before `join` returns.
DelayLine::~DelayLine() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void DelayLine::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // With one fixed delay, due times rise in posting order. For example, with a 5 ms delay, posts
    // at t=0 and t=2 fall due at 5 and 7, so the deque stays sorted.
    queue_.emplace_back(MonoClock::now() + delay_, std::move(task));
  }
  cv_.notify_all();
}

size_t DelayLine::pending() const {
  std::lock_guard lock(mu_);
  // `running_` keeps a popped task counted until it returns, so a datagram is never missing from
  // both the queue and the socket's count.
  return queue_.size() + running_;
}

void DelayLine::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Checked before any due task, so on stop the tasks still queued are dropped, not run.
    if (stop_) return;
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    // One delay for all: the first posted is the first due.
    if (MonoClock::now() < queue_.front().first) {
      // A post or a spurious wake can end this wait early, and the loop then checks the front
      // again.
      cv_.wait_until(lock, queue_.front().first);
      continue;
    }
    auto task = std::move(queue_.front().second);
    queue_.pop_front();
    ++running_;
    // The lock is released while the task runs, so `post` and `pending` from other threads do not
    // block on it.
    lock.unlock();
    task();
    lock.lock();
    --running_;
  }
}

namespace {

// The tap sees each datagram at once on the sending thread, before any delay. With a line, the
// bytes are copied because the span may not outlive this call, and the task holds the socket so it
// stays open until the send.
void send_over(const std::shared_ptr<UdpSocket>& socket, const std::shared_ptr<DelayLine>& line,
               const Link& link, const SocketAddr& to, std::span<const uint8_t> datagram) {
  if (link.tap) link.tap(to, datagram);
  if (!line) return socket->send_to(to, datagram);
  line->post([socket, to, bytes = std::vector<uint8_t>(datagram.begin(), datagram.end())] {
    socket->send_to(to, bytes);
  });
}

}  // namespace

Result<std::unique_ptr<LoopbackNode>> LoopbackNode::start(const PeerId& id, Link link) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // From here on, an early return closes each descriptor already opened: the socket through
  // UdpSocket and the eventfd in the node's destructor.
  if (fd < 0) return fail_errno(errno, "open UDP socket");
  auto socket = std::make_shared<UdpSocket>(fd);
  sockaddr_storage ss{};
  const socklen_t len = SocketAddr::v4({127, 0, 0, 1}, 0).to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0)
    return fail_errno(errno, "bind 127.0.0.1:0");
  socklen_t got = sizeof ss;
  // Port 0 lets the kernel pick a port, and `getsockname` reads back the one it chose.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got) != 0)
    return fail_errno(errno, "read the bound address");
  auto addr = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), got);
  if (!addr) return fail("bound address is not an IP address");
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) return fail_errno(errno, "open eventfd");
  std::unique_ptr<LoopbackNode> node(
      new LoopbackNode(id, std::move(socket), stop_fd, *addr, std::move(link)));
  try {
    // The thread gets a raw pointer; the destructor joins it before any member it uses is
    // destroyed.
    node->loop_ = std::thread([n = node.get()] { n->run(); });
  } catch (const std::system_error& e) {
    return fail(Error::from_errno(e.code().value()).context("start receive loop"));
  }
  return node;
}

LoopbackNode::LoopbackNode(const PeerId& id, std::shared_ptr<UdpSocket> socket, int stop_fd,
                           const SocketAddr& addr, Link link)
    : id_(id),
      key_(dht::node_key(id)),
      socket_(std::move(socket)),
      stop_fd_(stop_fd),
      addr_(addr),
      node_(node::make_shared_substrate(id, addr, MonoClock::now())),
      link_(std::move(link)) {
  // A zero delay leaves both lines null, and datagrams then go out and are handled on the calling
  // thread.
  if (link_.delay > Duration::zero()) {
    outbound_ = std::make_shared<DelayLine>(link_.delay);
    inbound_ = std::make_unique<DelayLine>(link_.delay);
  }
  // The sender captures its own copies of the socket, outbound line and link, so it still works if
  // a holder of the client outlives the node.
  client_ = node::DhtClient::create(
      [socket = socket_, line = outbound_, link = link_](const SocketAddr& to,
                                                         std::span<const uint8_t> datagram) {
        send_over(socket, line, link, to, datagram);
      },
      addr_, id_, node::dht_of(node_));
}

void LoopbackNode::send(const SocketAddr& to, std::span<const uint8_t> datagram) const {
  send_over(socket_, outbound_, link_, to, datagram);
}

uint64_t LoopbackNode::datagrams_sent() const {
  // Read after the socket's count: a datagram leaves the line only once the socket counted it,
  // so none is missed between the two reads, at worst one is counted twice.
  const uint64_t on_the_way = outbound_ ? outbound_->pending() : 0;
  return socket_->sent() + on_the_way;
}

// The client's threads are waited for first, while the socket and node state they may use still
// exist. Writing to the eventfd then wakes `poll` and ends the loop.
LoopbackNode::~LoopbackNode() {
  client_->wait_threads_idle();
  if (loop_.joinable()) {
    const uint64_t one = 1;
    (void)::write(stop_fd_, &one, sizeof one);
    loop_.join();
  }
  ::close(stop_fd_);
}

void LoopbackNode::hear_of(const LoopbackNode& other) {
  auto node = node_->lock();
  node->dht.table.hear_of({MonoClock::now(), other.addr_, other.id_, other.key_}, MonoClock::now());
}

// Once the eventfd is readable the loop returns, even if datagrams are still waiting on the
// socket. Any `poll` error except EINTR also ends it.
void LoopbackNode::run() {
  std::vector<uint8_t> buffer(kDatagramBuffer);
  pollfd fds[2] = {{socket_->fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // MSG_DONTWAIT keeps a wake with nothing to read from blocking the loop. A failed read is
    // skipped.
    const ssize_t n = ::recvfrom(socket_->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) continue;
    auto from = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    auto frame = schema::Frame::decode(std::span(buffer.data(), static_cast<size_t>(n)));
    // `handled_` rises for every datagram read, whether silent, undecodable or not DHT, so each
    // one counted as sent can be matched. On a slow link it rises only when the delayed task runs.
    auto take = [this, from = std::move(from), frame = std::move(frame)]() mutable {
      // Silence is read when the datagram is handled, after any delay, not when it arrives.
      if (!silent_.load() && from && frame) {
        if (auto* dht = std::get_if<schema::body::Dht>(&frame->body))
          handle(*from, std::move(dht->message));
      }
      handled_.fetch_add(1);
    };
    if (inbound_) {
      inbound_->post(std::move(take));
    } else {
      take();
    }
  }
}

void LoopbackNode::handle(const SocketAddr& from, schema::dht::Message message) {
  // A message `reply_of` recognizes goes to the client with its sender and is not handled here.
  if (auto reply = node::DhtClient::reply_of(message)) {
    client_->deliver(reply->first, from, std::move(reply->second));
    return;
  }
  const Instant now = MonoClock::now();
  node::Effects effects;
  {
    auto node = node_->lock();
    node::DhtState& dht = node->dht;
    auto observe = [&](const PeerId& sender) {
      // A node's own id is never put into its table.
      if (sender != dht.own_id) dht.table.observe({now, from, sender, dht::node_key(sender)});
    };
    // FindNode and GetProviders yield effects carrying the answers; Provide and Listing are only
    // stored, with no answer; any other message is ignored.
    std::visit(Overloaded{
                   [&](const schema::dht::FindNode& m) {
                     effects = dht.handle_find_node(m.query_id, m.target, from, m.peer_id, now);
                   },
                   [&](const schema::dht::GetProviders& m) {
                     effects = dht.handle_get_providers(m.query_id, m.key, from, m.peer_id, now);
                   },
                   [&](schema::dht::Provide& m) {
                     observe(m.peer_id);
                     dht.store.put(m.key, std::move(m.provider), now);
                   },
                   [&](schema::dht::Listing& m) {
                     observe(m.peer_id);
                     dht.store.put_listing(m.key, std::move(m.provider), std::move(m.summary), now);
                   },
                   [](const auto&) {},
               },
               message);
  }
  // Sent after the node lock is released, as the node core does.
  for (const node::Effect& e : effects) {
    // Only Send effects are acted on. A frame that fails to encode is dropped.
    const auto* out = std::get_if<node::effect::Send>(&e);
    if (!out) continue;
    if (auto bytes = schema::Frame::encode(out->frame)) send(out->to, *bytes);
  }
}

// The same seed gives the same PeerIds in the same order. If one node fails to start, the nodes
// already started are destroyed with `net`.
Result<LoopbackNet> LoopbackNet::start(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  LoopbackNet net;
  net.nodes_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto node = LoopbackNode::start(random_peer(rng));
    if (!node) return fail(std::move(node.error()).context(fmt::format("start node {}", i)));
    net.nodes_.push_back(std::move(*node));
  }
  return net;
}

void LoopbackNet::enter(size_t i, std::mt19937_64& rng) {
  LoopbackNode& joining = *nodes_[i];
  std::vector<size_t> known{0};
  // Needs `i >= 1`. For `i == 1` the range is [0,0], so only node 0 is known; a draw of 0 is not
  // added twice.
  const size_t other = std::uniform_int_distribution<size_t>(0, i - 1)(rng);
  if (other != 0) known.push_back(other);
  std::vector<schema::dht::Contact> entry;
  for (size_t k : known) {
    joining.hear_of(*nodes_[k]);
    entry.push_back(nodes_[k]->contact());
  }
  joining.client().probe(entry);
  joining.client().refresh();
}

// One generator runs through every `enter` in index order, so the seed fixes each node's second
// contact. The last round lets earlier nodes learn of those that joined after them.
void LoopbackNet::join_all(uint32_t seed) {
  std::mt19937_64 rng(seed);
  for (size_t i = 1; i < nodes_.size(); ++i)
    enter(i, rng);
  for (auto& node : nodes_)
    node->client().refresh();
}

Result<size_t> LoopbackNet::join(const PeerId& id, Link link, uint32_t seed) {
  auto node = LoopbackNode::start(id, std::move(link));
  if (!node) return fail(std::move(node.error()).context("start the joining node"));
  nodes_.push_back(std::move(*node));
  std::mt19937_64 rng(seed);
  // The new node is last, so `enter` may draw any earlier node as its second contact.
  const size_t i = nodes_.size() - 1;
  enter(i, rng);
  return i;
}

bool LoopbackNet::quiesce(Duration limit) const {
  const Instant give_up = MonoClock::now() + limit;
  for (;;) {
    uint64_t sent = 0, handled = 0;
    for (const auto& node : nodes_) {
      handled += node->datagrams_handled();
      sent += node->datagrams_sent();
    }
    // Totals are summed over all nodes, not compared per node. A lost datagram keeps `handled`
    // below `sent` until `limit` runs out.
    if (handled >= sent) return true;
    if (MonoClock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

uint32_t LoopbackNet::nearest_distance(const GestureKey& target, size_t except) const {
  // When every node is `except`, the result stays at the largest uint32_t.
  uint32_t best = std::numeric_limits<uint32_t>::max();
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (i != except) best = std::min(best, key::key_distance(target, nodes_[i]->key()));
  return best;
}

GestureKey random_key(std::mt19937_64& rng) {
  GestureKey k;
  for (uint8_t& b : k.bytes)
    b = static_cast<uint8_t>(rng());
  // The fill is overwritten at byte 0 with a fixed value, so only the later bytes are random.
  k.bytes[0] = 0x20;
  return k;
}

PeerId random_peer(std::mt19937_64& rng) {
  PeerId p;
  for (uint8_t& b : p.bytes)
    b = static_cast<uint8_t>(rng());
  return p;
}

}  // namespace mirvel::testing
