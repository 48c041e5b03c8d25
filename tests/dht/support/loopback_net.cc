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
  if (::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&ss), len) >= 0)
    sent_.fetch_add(1);
}

Result<std::unique_ptr<LoopbackNode>> LoopbackNode::start(const PeerId& id) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno(errno, "open UDP socket");
  auto socket = std::make_shared<UdpSocket>(fd);
  sockaddr_storage ss{};
  const socklen_t len = SocketAddr::v4({127, 0, 0, 1}, 0).to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0)
    return fail_errno(errno, "bind 127.0.0.1:0");
  socklen_t got = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got) != 0)
    return fail_errno(errno, "read the bound address");
  auto addr = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), got);
  if (!addr) return fail("bound address is not an IP address");
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) return fail_errno(errno, "open eventfd");
  std::unique_ptr<LoopbackNode> node(new LoopbackNode(id, std::move(socket), stop_fd, *addr));
  try {
    node->loop_ = std::thread([n = node.get()] { n->run(); });
  } catch (const std::system_error& e) {
    return fail(Error::from_errno(e.code().value()).context("start receive loop"));
  }
  return node;
}

LoopbackNode::LoopbackNode(const PeerId& id, std::shared_ptr<UdpSocket> socket, int stop_fd,
                           const SocketAddr& addr)
    : id_(id),
      key_(dht::node_key(id)),
      socket_(std::move(socket)),
      stop_fd_(stop_fd),
      addr_(addr),
      node_(node::make_shared_substrate(id, addr, MonoClock::now())) {
  client_ = node::DhtClient::create(
      [socket = socket_](const SocketAddr& to, std::span<const uint8_t> datagram) {
        socket->send_to(to, datagram);
      },
      addr_, id_, node::dht_of(node_));
}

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
    const ssize_t n = ::recvfrom(socket_->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) continue;
    if (!silent_.load()) {
      auto from = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
      auto frame = schema::Frame::decode(std::span(buffer.data(), static_cast<size_t>(n)));
      if (from && frame) {
        if (auto* dht = std::get_if<schema::body::Dht>(&frame->body))
          handle(*from, std::move(dht->message));
      }
    }
    handled_.fetch_add(1);
  }
}

void LoopbackNode::handle(const SocketAddr& from, schema::dht::Message message) {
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
      if (sender != dht.own_id) dht.table.observe({now, from, sender, dht::node_key(sender)});
    };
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
    const auto* send = std::get_if<node::effect::Send>(&e);
    if (!send) continue;
    if (auto bytes = schema::Frame::encode(send->frame)) socket_->send_to(send->to, *bytes);
  }
}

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

void LoopbackNet::join_all(uint32_t seed) {
  std::mt19937_64 rng(seed);
  for (size_t i = 1; i < nodes_.size(); ++i) {
    LoopbackNode& joining = *nodes_[i];
    std::vector<size_t> known{0};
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
  for (auto& node : nodes_)
    node->client().refresh();
}

bool LoopbackNet::quiesce(Duration limit) const {
  const Instant give_up = MonoClock::now() + limit;
  for (;;) {
    uint64_t sent = 0, handled = 0;
    for (const auto& node : nodes_) {
      handled += node->datagrams_handled();
      sent += node->datagrams_sent();
    }
    if (handled >= sent) return true;
    if (MonoClock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

uint32_t LoopbackNet::nearest_distance(const GestureKey& target, size_t except) const {
  uint32_t best = std::numeric_limits<uint32_t>::max();
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (i != except) best = std::min(best, key::key_distance(target, nodes_[i]->key()));
  return best;
}

GestureKey random_key(std::mt19937_64& rng) {
  GestureKey k;
  for (uint8_t& b : k.bytes)
    b = static_cast<uint8_t>(rng());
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
