// The node's protocol state. A pure core: each operation is handed what it needs (a decoded
// frame, a user action, the current monotonic time) and returns the effects to carry out.
//
// There is one per process, shared behind one mutex. Every caller locks, runs one operation,
// unlocks, and only then carries out the returned effects: nothing is sent, stored or started
// under the lock.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/identity.h"
#include "base/poison_mutex.h"
#include "base/socket_addr.h"
#include "node/blob_index.h"
#include "node/dht_state.h"
#include "node/effect.h"

namespace mirvel::node {

class Substrate {
 public:
  Substrate(const PeerId& peer_id, const SocketAddr& local_addr, Instant now);

  // Time-driven upkeep, once a second.
  Effects tick(Instant now);

  // Known blob summaries by place, the gossip bookkeeping around them and the tombstones.
  BlobDiscovery discovery;

  // The node's own identity key.
  PeerId peer_id;
  // The address the UDP control socket is bound to.
  SocketAddr local_addr;
  // Routing table and provider store, placed around this node's own id.
  DhtState dht;
};

using SharedSubstrate = std::shared_ptr<PoisonMutex<Substrate>>;

inline SharedSubstrate make_shared_substrate(const PeerId& peer_id, const SocketAddr& local_addr,
                                             Instant now) {
  return std::make_shared<PoisonMutex<Substrate>>(peer_id, local_addr, now);
}

}  // namespace mirvel::node
