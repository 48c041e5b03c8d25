// Many DHT nodes on loopback, each with its own UDP socket on 127.0.0.1, its own node state and
// lookup client, and a small receive loop that answers requests and hands replies to the
// client. Shared by the tests and the benchmark of the lookup client.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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

class LoopbackNode {
 public:
  // Binds 127.0.0.1:0 and starts the receive loop.
  static Result<std::unique_ptr<LoopbackNode>> start(const PeerId& id);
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
  // Datagrams this node sent (requests and answers), and datagrams its receive loop has read
  // and finished with, silent or not.
  uint64_t datagrams_sent() const { return socket_->sent(); }
  uint64_t datagrams_handled() const { return handled_.load(); }

  // Tells this node about `other` as hearsay, as a saved contact or a relay's list would.
  void hear_of(const LoopbackNode& other);

 private:
  LoopbackNode(const PeerId& id, std::shared_ptr<UdpSocket> socket, int stop_fd,
               const SocketAddr& addr);
  void run();
  void handle(const SocketAddr& from, schema::dht::Message message);

  PeerId id_;
  GestureKey key_;
  std::shared_ptr<UdpSocket> socket_;
  int stop_fd_;
  SocketAddr addr_;
  node::SharedSubstrate node_;
  std::shared_ptr<node::DhtClient> client_;
  std::atomic<bool> silent_{false};
  std::atomic<uint64_t> handled_{0};
  std::thread loop_;
};

class LoopbackNet {
 public:
  // `n` nodes with PeerIds drawn from `seed`.
  static Result<LoopbackNet> start(size_t n, uint32_t seed);

  // Each node after the first hears of the first and of one earlier node drawn from `seed`,
  // probes them and walks toward its own key; then every node refreshes once.
  void join_all(uint32_t seed);

  // Waits until every datagram sent so far has been read and handled by its receiver, so that
  // what one node sent without waiting for an answer (`Provide`) has taken effect. False when
  // that did not happen within `limit` (a datagram was lost).
  bool quiesce(Duration limit = std::chrono::seconds(10)) const;

  size_t size() const { return nodes_.size(); }
  LoopbackNode& operator[](size_t i) { return *nodes_[i]; }
  // The least key distance from `target` to any node but `except`.
  uint32_t nearest_distance(const GestureKey& target, size_t except) const;

 private:
  std::vector<std::unique_ptr<LoopbackNode>> nodes_;
};

// A version-2 key with random bytes after the version.
GestureKey random_key(std::mt19937_64& rng);
PeerId random_peer(std::mt19937_64& rng);

}  // namespace mirvel::testing
