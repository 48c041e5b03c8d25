#include "node/substrate.h"

namespace mirvel::node {

Substrate::Substrate(const PeerId& peer_id, const SocketAddr& local_addr, Instant /*now*/)
    : discovery(), peer_id(peer_id), local_addr(local_addr), dht(peer_id) {}

Effects Substrate::tick(Instant now) {
  discovery.expire_tombstones(now);
  return {};
}

}  // namespace mirvel::node
