// Membership traffic among the peers at one place. Every message names the leaf (the place's
// gesture key) first.
#pragma once

#include <variant>
#include <vector>

#include "schema/common.h"

namespace mirvel::schema::leaf {

// One member as the sender of a roster knows it.
struct Entry {
  PeerId peer_id;
  std::vector<SocketAddr> addrs;
  uint8_t max_forward = 0;
  // Age of the member in the sender's table when the roster was built; 0 for the sender itself.
  uint32_t last_seen_secs = 0;
  MIRVEL_RECORD(Entry, peer_id, addrs, max_forward, last_seen_secs);
};

struct Join {
  GestureKey leaf;
  PeerId peer_id;
  // The sender's own addresses.
  std::vector<SocketAddr> candidates;
  uint8_t max_forward = 0;
  MIRVEL_RECORD(Join, leaf, peer_id, candidates, max_forward);
};

struct Leave {
  GestureKey leaf;
  PeerId peer_id;
  MIRVEL_RECORD(Leave, leaf, peer_id);
};

// The sender's view of the leaf, its own entry first.
struct Roster {
  GestureKey leaf;
  std::vector<Entry> members;
  MIRVEL_RECORD(Roster, leaf, members);
};

struct Ping {
  GestureKey leaf;
  PeerId peer_id;
  bool talking = false;
  MIRVEL_RECORD(Ping, leaf, peer_id, talking);
};

// Wire indices follow the order of the alternatives.
using Message = std::variant<Join, Leave, Roster, Ping>;

}  // namespace mirvel::schema::leaf
