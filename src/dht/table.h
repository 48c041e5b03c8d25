// The DHT routing table: the nodes nearest this node's own point in the gesture-key space.
//
// There are no buckets and no XOR metric: nearness is `key::key_distance`, the distance that
// compares drawn strokes, and the table is one flat list of at most 48 records, trimmed to the
// ones nearest the own key. Distances between node keys take only a few hundred values, so ties
// are the common case; every sort here is stable and the list order breaks them.
//
// Pure bookkeeping under the node mutex: no I/O, no clock reads (every operation that needs the
// time takes the caller's `now`), no locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/gesture_key.h"
#include "base/identity.h"
#include "base/socket_addr.h"
#include "schema/wire.h"

namespace mirvel::dht {

// A node's point in the key space: 0x20, the first 16 bytes of its PeerId, three zero bytes. A
// version-2 gesture key without heading, so node keys and place keys share one metric.
GestureKey node_key(const PeerId& peer);

struct PeerRecord {
  // When the node was last heard from directly, or the time hearsay or a saved row gave it.
  Instant seen;
  // Where its datagrams go.
  SocketAddr addr;
  PeerId peer;
  // The node key of `peer` for every record made from live traffic; a reloaded row brings its
  // own.
  GestureKey key;
  // The address came from the peer itself (its request or its answer), not from hearsay or a
  // saved row. Only such an address may be handed out as a direct one: a verified mark can
  // outlive the record it was earned with, and the record that replaces it may be hearsay.
  // `observe` sets it, `hear_of` clears it, whatever the caller passed.
  bool heard_directly = false;

  friend bool operator==(const PeerRecord&, const PeerRecord&) = default;
};

// The records in insertion order, except that a trim leaves them in distance order.
class LocalIndex {
 public:
  // Copies of the `n` records nearest `target`; equal distances keep the list order.
  std::vector<PeerRecord> nearest(const GestureKey& target, size_t n) const;
  // Over `capacity`: sorts by distance to `own_key` (stably) and keeps the first `capacity`. At
  // or below it the list is left alone.
  void retain_nearest(const GestureKey& own_key, size_t capacity);

  std::vector<PeerRecord> records;
};

struct Strike {
  // Start of the quarantine; absent while the peer is not quarantined.
  std::optional<Instant> since;
  // Consecutive unanswered requests, saturating.
  uint8_t count = 0;
  // When the latest of them went unanswered: single strikes lapse, and the oldest entry is the
  // first to go when the map is full.
  Instant last;
};

// One record as saved in the contacts file.
struct ContactRow {
  GestureKey key;
  PeerId peer;
  SocketAddr addr;
  // Whole seconds between the record's `seen` and the snapshot.
  uint64_t age = 0;
  MIRVEL_RECORD(ContactRow, key, peer, addr, age);
};

class RoutingTable {
 public:
  static constexpr size_t kCapacity = 48;
  // A node that leaves two requests in a row unanswered is ignored for this many whole seconds.
  static constexpr uint64_t kQuarantineSecs = 600;
  // Records older than this many whole seconds are not saved, and saved rows that old are not
  // reloaded.
  static constexpr uint64_t kMaxRowAgeSecs = 86400;
  // A single unanswered request is forgotten after this many whole seconds without another one.
  // Without it a peer that timed out once and was never asked again would keep its strike
  // forever, and one lost datagram an hour later would quarantine a healthy node. The periodic
  // refresh asks every 600 s, so a dead node still collects its second strike well within this.
  static constexpr uint64_t kStrikeLapseSecs = 3600;
  // Strike entries kept at most. Lookups ask contacts that other nodes name, so the set of
  // struck peers is whatever remote nodes invent; past this the entry struck longest ago goes
  // (which may end a quarantine early: the worst that does is let hearsay about that node in).
  static constexpr size_t kMaxStrikes = 1024;

  explicit RoutingTable(const GestureKey& own_key) : own_key_(own_key) {}

  // A peer heard from directly at an address known to be its own (it answered a request this
  // node sent there): `seen` is now, `addr` that address, `key` the node key of `peer`. Ends any
  // strike or quarantine, marks the peer verified and moves its record to `addr`.
  void observe(PeerRecord r);
  // A datagram naming `r.peer` came from `r.addr`, an address that has not shown it is the
  // peer's: anyone can send one. Taken like `observe`, except that a verified peer recorded at
  // another address keeps its record as it is (time, address, strikes): it moves only once the
  // new address answers something sent there. False when refused for that reason.
  bool observe_claim(PeerRecord r);
  // Hearsay: taken only for an unknown peer that is not quarantined; never refreshes, moves or
  // re-addresses a known one.
  void hear_of(PeerRecord r, Instant now);
  // The peer left one request unanswered; the second in a row quarantines it.
  void unresponsive(const PeerId& peer, Instant now);

  bool is_quarantined(const PeerId& peer, Instant now) const;
  bool is_verified(const PeerId& peer) const { return verified_.contains(peer); }
  // The records of peers not verified, nearest the own key first.
  std::vector<PeerRecord> unverified() const;
  std::vector<PeerRecord> nearest(const GestureKey& target, size_t n) const {
    return records_.nearest(target, n);
  }
  // The latest `seen` among the peer's records.
  std::optional<Instant> last_seen(const PeerId& peer) const;
  // Where a verified peer's own record (the one under its node key) points; none for a peer
  // not verified or without that record.
  std::optional<SocketAddr> verified_addr(const PeerId& peer) const;

  // Rows of the records heard less than a day ago, sorted by (key, peer).
  std::vector<ContactRow> snapshot(Instant now) const;
  // Reloads saved rows as hearsay, `elapsed` whole seconds after they were saved. Returns the
  // number of rows that grew the table.
  uint64_t restore(std::vector<ContactRow> rows, uint64_t elapsed, Instant now);

  const GestureKey& own_key() const { return own_key_; }
  // The list as it stands, in its order.
  const std::vector<PeerRecord>& records() const { return records_.records; }
  size_t len() const { return records_.records.size(); }
  size_t verified_count() const { return verified_.size(); }
  size_t strike_count() const { return strikes_.size(); }
  const Strike* strike(const PeerId& peer) const;

 private:
  void trim_and_forget();
  void sweep_strikes(Instant now);
  void make_room_for_strike();

  LocalIndex records_;
  std::unordered_map<PeerId, Strike> strikes_;
  // Peers observed directly. Bounded by the records: whenever it outgrows the list, the peers
  // without a record leave it, so it never holds more than the capacity.
  std::unordered_set<PeerId> verified_;
  GestureKey own_key_;
};

// `secs` whole seconds before `now`, or `now` itself when that lies before the clock's origin.
Instant secs_before_or_now(Instant now, uint64_t secs);

}  // namespace mirvel::dht
