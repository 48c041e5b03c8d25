// The node's DHT state: routing table, provider store and the node's own place in the key space,
// with the answers to the two requests that ask for contacts. Lives in the Substrate and is used
// under its mutex; answers are returned as effects, never sent from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/gesture_key.h"
#include "base/identity.h"
#include "base/socket_addr.h"
#include "dht/store.h"
#include "dht/table.h"
#include "effect/effect.h"
#include "schema/dht.h"

namespace mirvel::node {

// A routing record as the wire names it to other nodes.
schema::dht::Contact contact_of(const dht::PeerRecord& r);

class DhtState {
 public:
  // Contacts in one answer, nearest first.
  static constexpr size_t kContactsPerAnswer = 8;
  // Largest `Providers` answer, whole encoded frame. Without a limit a key with about 590
  // records makes an answer that no datagram can carry: the asker counts a timeout and strikes
  // a healthy node, and a 63-byte request spoofed from a victim's address draws up to 64 KB at
  // it. 8 KiB still carries the 40 plain records of a busy place in one answer (about 4.9 KB
  // even with IPv6 addresses); records that do not fit are left out, stored order kept.
  static constexpr size_t kMaxProvidersAnswerBytes = 8192;

  explicit DhtState(const PeerId& own_id);

  // Records the sender (unless it is this node) at the datagram's source and answers with the
  // contacts nearest `target`: exactly one `Send` to `from`. `from_proven` says that `from` has
  // shown it receives what is sent there; only then may it move a verified peer's record.
  Effects handle_find_node(uint64_t query_id, const GestureKey& target, const SocketAddr& from,
                           const PeerId& sender, Instant now, bool from_proven = false);
  // Records the sender likewise and answers with the fresh records under `key` (as many as fit
  // the answer) and the contacts nearest it: exactly one `Send` to `from`.
  Effects handle_get_providers(uint64_t query_id, const GestureKey& key, const SocketAddr& from,
                               const PeerId& sender, Instant now, bool from_proven = false);
  // Records a peer heard from at `from` (unless it is this node), as a claim unless `from` is
  // proven.
  void observe_sender(const SocketAddr& from, const PeerId& sender, Instant now, bool from_proven);

  std::vector<schema::dht::Contact> contacts_near(const GestureKey& target, size_t n) const;
  // The records of peers not verified, for probing, nearest the own key first.
  std::vector<schema::dht::Contact> unverified_contacts() const;
  // The address `peer` itself was last heard from, when it is verified and that was less than
  // `max_age` ago; none otherwise.
  std::optional<SocketAddr> direct_addr(const PeerId& peer, Duration max_age, Instant now) const;

  dht::RoutingTable table;
  dht::ProviderStore store;
  PeerId own_id;
  GestureKey own_key;
};

// How the node's owner lends its DHT state to the lookup threads: runs one short step on the
// state under the node's lock.
using WithDht = std::function<void(const std::function<void(DhtState&)>&)>;

}  // namespace mirvel::node
