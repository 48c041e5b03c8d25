// Many DHT nodes on loopback, each with its own UDP socket on 127.0.0.1, its own node state and
// lookup client, and a small receive loop that answers requests and hands replies to the
// client. Shared by the tests and the benchmark of the lookup client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/gesture_key.h"
#include "base/identity.h"
#include "base/socket_addr.h"
#include "dht/dht_client.h"
#include "node/substrate.h"
#include "schema/dht.h"

namespace mirvel::testing {

// An open datagram socket, closed with its last owner: the client's sender and the receive loop
// both hold it, so it is never closed under either of them.
class UdpSocket {
 public:
  explicit UdpSocket(int fd) : fd_(fd) {}
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();
  int fd() const { return fd_; }
  // Errors are ignored, as the node ignores them.
  void send_to(const SocketAddr& to, std::span<const uint8_t> datagram) const;
  uint64_t sent() const { return sent_.load(); }

 private:
  int fd_;
  mutable std::atomic<uint64_t> sent_{0};
};

// Runs each task a fixed time after it was posted, in the order posted, on a thread of its own:
// one direction of a slow link. Tasks still waiting when it is destroyed are dropped.
class DelayLine {
 public:
  explicit DelayLine(Duration delay);
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;
  ~DelayLine();

  void post(std::function<void()> task);
  // Tasks posted and not yet finished.
  size_t pending() const;

 private:
  void run();

  const Duration delay_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Instant, std::function<void()>>> queue_;
  size_t running_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// How a node is linked to the others.
struct Link {
  // Added to every datagram the node sends and to every one it receives.
  Duration delay{};
  // Sees every datagram the node hands to its link, on the sending thread.
  std::function<void(const SocketAddr& to, std::span<const uint8_t> datagram)> tap;
};

class LoopbackNode {
 public:
  // Binds 127.0.0.1:0 and starts the receive loop.
  static Result<std::unique_ptr<LoopbackNode>> start(const PeerId& id, Link link = {});
  LoopbackNode(const LoopbackNode&) = delete;
  LoopbackNode& operator=(const LoopbackNode&) = delete;
  // Waits for the client's one-shot threads, then stops and joins the receive loop.
  ~LoopbackNode();

  const PeerId& id() const { return id_; }
  const SocketAddr& addr() const { return addr_; }
  const GestureKey& key() const { return key_; }
  schema::dht::Contact contact() const { return {key_, id_, addr_}; }
  node::SharedSubstrate& node() { return node_; }
  node::DhtClient& client() { return *client_; }
  // The client as a host holds it.
  const std::shared_ptr<node::DhtClient>& shared_client() const { return client_; }

  // A silent node still reads its datagrams but neither answers nor stores anything: a node
  // that went away without saying so.
  void set_silent(bool silent) { silent_.store(silent); }
  // Sends raw bytes from this node's socket.
  void send_raw(const SocketAddr& to, std::span<const uint8_t> datagram) const {
    socket_->send_to(to, datagram);
  }
  // Datagrams this node sent (requests and answers; on a slow link, those still on their way
  // too), and datagrams its receive loop has read and finished with, silent or not.
  uint64_t datagrams_sent() const;
  uint64_t datagrams_handled() const { return handled_.load(); }

  // Tells this node about `other` as hearsay, as a saved contact or a relay's list would.
  void hear_of(const LoopbackNode& other);

 private:
  LoopbackNode(const PeerId& id, std::shared_ptr<UdpSocket> socket, int stop_fd,
               const SocketAddr& addr, Link link);
  void run();
  void handle(const SocketAddr& from, schema::dht::Message message);
  // Hands a datagram to the link; the client's sender does the same.
  void send(const SocketAddr& to, std::span<const uint8_t> datagram) const;

  PeerId id_;
  GestureKey key_;
  std::shared_ptr<UdpSocket> socket_;
  int stop_fd_;
  SocketAddr addr_;
  node::SharedSubstrate node_;
  std::shared_ptr<node::DhtClient> client_;
  std::atomic<bool> silent_{false};
  std::atomic<uint64_t> handled_{0};
  Link link_;
  // Both directions of a slow link; absent on a plain one. The client's sender shares the way
  // out, since whoever holds the client may outlive the node; the way in is destroyed before the
  // rest, so that nothing it holds back runs on a node half gone.
  std::shared_ptr<DelayLine> outbound_;
  std::unique_ptr<DelayLine> inbound_;
  std::thread loop_;
};

class LoopbackNet {
 public:
  // `n` nodes with PeerIds drawn from `seed`.
  static Result<LoopbackNet> start(size_t n, uint32_t seed);

  // Each node after the first hears of the first and of one earlier node drawn from `seed`,
  // probes them and walks toward its own key; then every node refreshes once.
  void join_all(uint32_t seed);
  // Starts one more node with `id` on `link`, which joins as `join_all` has the others join
  // (hearing of the first node and of one other), and returns its index.
  Result<size_t> join(const PeerId& id, Link link, uint32_t seed);

  // Waits until every datagram sent so far has been read and handled by its receiver, so that
  // what one node sent without waiting for an answer (`Provide`) has taken effect. False when
  // that did not happen within `limit` (a datagram was lost).
  bool quiesce(Duration limit = std::chrono::seconds(10)) const;

  size_t size() const { return nodes_.size(); }
  LoopbackNode& operator[](size_t i) { return *nodes_[i]; }
  // The least key distance from `target` to any node but `except`.
  uint32_t nearest_distance(const GestureKey& target, size_t except) const;

 private:
  // Node `i` hears of the first node and of one earlier node drawn from `rng`, probes them and
  // walks toward its own key.
  void enter(size_t i, std::mt19937_64& rng);

  std::vector<std::unique_ptr<LoopbackNode>> nodes_;
};

// A version-2 key with random bytes after the version.
GestureKey random_key(std::mt19937_64& rng);
PeerId random_peer(std::mt19937_64& rng);

}  // namespace mirvel::testing
