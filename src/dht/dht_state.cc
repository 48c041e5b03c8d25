/*
 * Builds the node's answers to DHT requests. Each handler first records the sender in the routing
 * table, then returns one send effect to the datagram's source: the contacts nearest the target,
 * plus, for provider requests, the fresh stored records that fit the size limit. Routing records
 * become wire contacts through one shared helper, and direct_addr looks through the table for a
 * peer's own record heard directly.
 */
#include "dht/dht_state.h"

#include <utility>

#include "schema/wire.h"

namespace mirvel::node {

namespace {

std::vector<schema::dht::Contact> contacts_of(const std::vector<dht::PeerRecord>& records) {
  std::vector<schema::dht::Contact> out;
  out.reserve(records.size());
  for (const dht::PeerRecord& r : records)
    out.push_back(contact_of(r));
  return out;
}

}  // namespace

schema::dht::Contact contact_of(const dht::PeerRecord& r) {
  return {r.key, r.peer, r.addr};
}

DhtState::DhtState(const PeerId& own_id)
    : table(dht::node_key(own_id)), store(own_id), own_id(own_id), own_key(dht::node_key(own_id)) {}

void DhtState::observe_sender(const SocketAddr& from, const PeerId& sender, Instant now,
                              bool from_proven) {
  // Our own id in a request is someone echoing it, or ourselves through a loop: never a peer.
  if (sender == own_id) return;
  const dht::PeerRecord r{now, from, sender, dht::node_key(sender)};
  if (from_proven)
    table.observe(r);
  else
    table.observe_claim(r);
}

Effects DhtState::handle_find_node(uint64_t query_id, const GestureKey& target,
                                   const SocketAddr& from, const PeerId& sender, Instant now,
                                   bool from_proven) {
  observe_sender(from, sender, now, from_proven);
  schema::dht::Nodes nodes{query_id, contacts_near(target, kContactsPerAnswer)};
  Effects out;
  out.push_back(send(from, schema::body::Dht{std::move(nodes)}));
  return out;
}

Effects DhtState::handle_get_providers(uint64_t query_id, const GestureKey& key,
                                       const SocketAddr& from, const PeerId& sender, Instant now,
                                       bool from_proven) {
  observe_sender(from, sender, now, from_proven);
  schema::dht::Providers answer{query_id, key, {}, contacts_near(key, kContactsPerAnswer)};
  // The frame without records, its empty record count included.
  const size_t bare =
      wire::encode(schema::Frame{schema::SCHEMA_VERSION, schema::body::Dht{answer}}).size();
  // Running total of the encoded sizes of the records kept so far, so each candidate is priced
  // without encoding the whole frame again.
  size_t records_bytes = 0;
  wire::Bytes scratch;
  // Only fresh records come back from the store, in stored order. The loop works on its own copy,
  // so moving records out of it leaves the store alone.
  for (schema::dht::Provider& p : store.get(key, now)) {
    scratch.clear();
    wire::encode_into(scratch, p);
    const size_t count = answer.providers.size() + 1;
    // bare already holds a one-byte empty record count; that byte is taken off and the encoded
    // size of the new count is added back. A record that does not fit is skipped rather than
    // ending the loop, so a smaller record after it can still get in.
    if (bare - 1 + wire::varint_size(count) + records_bytes + scratch.size() >
        kMaxProvidersAnswerBytes)
      continue;
    records_bytes += scratch.size();
    answer.providers.push_back(std::move(p));
  }
  Effects out;
  out.push_back(send(from, schema::body::Dht{std::move(answer)}));
  return out;
}

std::vector<schema::dht::Contact> DhtState::contacts_near(const GestureKey& target,
                                                          size_t n) const {
  return contacts_of(table.nearest(target, n));
}

std::vector<schema::dht::Contact> DhtState::unverified_contacts() const {
  return contacts_of(table.unverified());
}

std::optional<SocketAddr> DhtState::direct_addr(const PeerId& peer, Duration max_age,
                                                Instant now) const {
  // An unverified peer gets no address, even when one of its records was heard directly.
  if (!table.is_verified(peer)) return std::nullopt;
  // The peer's own record (distance 0) comes first among its records.
  for (const dht::PeerRecord& r : table.nearest(dht::node_key(peer), table.len()))
    if (r.peer == peer && r.heard_directly && saturating_since(now, r.seen) < max_age)
      return r.addr;
  // No record qualified: none of the peer's own records was heard directly within max_age.
  return std::nullopt;
}

}  // namespace mirvel::node
