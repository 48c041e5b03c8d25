// The exchange with the relay: hellos, pongs and activity reports; peers also trade hellos to
// punch holes.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "schema/common.h"

namespace mirvel::schema::bootstrap {

struct Hello {
  // Echoed in the pong: the relay client numbers its hellos, hole punching uses 0.
  uint32_t id = 0;
  PeerId peer_id;
  MIRVEL_RECORD(Hello, id, peer_id);
};

struct Pong {
  uint32_t id = 0;
  // Where the answerer saw the hello come from.
  SocketAddr observed;
  // Addresses the receiver should contact; empty in a peer's answer.
  std::vector<SocketAddr> peers;
  std::optional<PeerId> peer_id;
  MIRVEL_RECORD(Pong, id, observed, peers, peer_id);
};

// Counters since the previous report; larger counts travel cut to their low 32 bits.
struct Stats {
  PeerId peer_id;
  uint32_t lookups = 0;
  uint32_t lookups_empty = 0;
  uint32_t rounds = 0;
  uint32_t queries = 0;
  uint32_t replies = 0;
  uint32_t timeouts = 0;
  uint32_t probes = 0;
  uint32_t probe_answers = 0;
  uint32_t table = 0;
  uint32_t table_verified = 0;
  uint32_t providers = 0;
  MIRVEL_RECORD(Stats, peer_id, lookups, lookups_empty, rounds, queries, replies, timeouts, probes,
                probe_answers, table, table_verified, providers);
};

using Message = std::variant<Hello, Pong, Stats>;

}  // namespace mirvel::schema::bootstrap
