// The DHT provider store: which nodes hold content filed under which 20-byte key (usually a
// place's gesture key), kept for 30 minutes after each placement, each record optionally with the
// listing (`Summary`) of the recording it stands for.
//
// Everything here is placed by remote nodes (`Provide`, `Listing`) without authentication, so
// the store is bounded in records per key, in records overall and in the size of each record.
// While there is room, everything placed is kept, however many records one peer or one host has
// here: a busy node in a small network is given thousands. When the store or a key is full, the
// largest share of others' records gives up a record first, once that share is larger than
// `kLargeShare`; until then, and among smaller shares, the record placed or refreshed longest ago
// goes, as it always did: a flood into a store already full takes up to that many of others'
// records first. A share is what one network host placed, or what was placed under one providing
// PeerId but by its main host, the one that placed most of them (of equal ones, the one holding
// the record placed or refreshed longest ago); reloaded rows, whose host is not known, always
// count in their PeerId's. A PeerId is anybody's to name, so what one host places under another's
// PeerId is weighed in that host's share, and a PeerId's share gives the oldest of what the
// newcomer's own host placed in it, if anything, else of its next largest part, else of its
// reloaded rows; a host's share gives its oldest. So a flood from one host, whatever PeerIds it
// names, makes room with its own records wherever the share that gives holds them, and churns only
// its own once its share is the largest and large, as does a flood under one PeerId from many
// hosts once that PeerId's share is. This node's own records are never pushed out by others'. The
// heap the store holds follows the records it holds, not the most it once held.
//
// Pure bookkeeping under the node mutex: no I/O, no clock reads, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/gesture_key.h"
#include "base/identity.h"
#include "schema/blob.h"
#include "schema/dht.h"
#include "schema/wire.h"

namespace mirvel::dht {

using schema::Digest;
using schema::blob::Summary;
using schema::dht::Provider;

struct Stored {
  Provider provider;
  // When it was placed or last refreshed.
  Instant stored_at;
  std::optional<Summary> listing;
  // Placement number: breaks ties between records stored at the same instant when the oldest
  // must go, and finds the record again from the age index.
  uint64_t serial = 0;
  // The network host the record came from (`ProviderStore::kLocal` for this node's own
  // placements and reloaded rows), for its share.
  uint64_t source = 0;
};

// One record as saved in the providers file.
struct ProviderRow {
  GestureKey key;
  Provider provider;
  std::optional<Summary> listing;
  // Whole seconds since it was stored or refreshed, at the snapshot.
  uint64_t age = 0;
  MIRVEL_RECORD(ProviderRow, key, provider, listing, age);
};

// One offered recording: what `GetNearby` is answered with.
struct ListingRow {
  GestureKey key;
  Summary summary;
  Provider provider;
  MIRVEL_RECORD(ListingRow, key, summary, provider);
};

class ProviderStore {
 public:
  // A record is fresh while it is younger than this many whole seconds.
  static constexpr uint64_t kFreshSecs = 1800;
  // Records under one key. A place holds one record per (holder, recording); this leaves room
  // for dozens of recordings held by several nodes each.
  static constexpr size_t kMaxRecordsPerKey = 256;
  // Records over all keys (and so keys too: no key stays without a record). A node keeps the
  // records placed with it as one of the 8 nodes nearest a place, far fewer than this.
  static constexpr size_t kMaxRecords = 8192;
  // Longest content-daemon ticket kept. Our daemon's tickets are a few hundred bytes; a longer
  // one would let a single record pin kilobytes and crowd every answer that carries it.
  static constexpr size_t kMaxEndpointBytes = 1024;
  // When room must be made, the shares of others' records (see the top of this file: those from
  // one network host, an IPv4 address or an IPv6 /64, and those under one providing PeerId from
  // hosts other than the one that placed most of them) larger than this give first, the largest
  // first; among shares no larger, records go by age alone. Addresses and PeerIds cost a flooder
  // nothing to forge: were every share to give by size, a flood of a record or two under each of
  // thousands would single out whoever holds a few records here, however recently they placed
  // them, where by age a provider that refreshes its records keeps them ahead of the flood's. An
  // eighth of the store's room: a flood that fills the store is far larger.
  static constexpr size_t kLargeShare = 1024;
  // The same among the records under a full key, an eighth of its room.
  static constexpr size_t kLargeShareUnderKey = 32;
  // The source of this node's own placements and of reloaded rows: they count in no host's
  // share, and always in their providing peer's.
  static constexpr uint64_t kLocal = 0;

  // `own`: this node's PeerId, whose records others' never push out.
  explicit ProviderStore(std::optional<PeerId> own = std::nullopt) : own_(own) {}

  // Places or refreshes the record of (`key`, `p.peer_id`, `p.root`). A refresh without a ticket
  // keeps the stored one, and keeps the listing. Records with an over-long ticket are refused.
  // `source` is the network host the record came from.
  void put(const GestureKey& key, Provider p, Instant now, uint64_t source = kLocal);
  // `put`, then attaches `listing` to the record, replacing an earlier one.
  void put_listing(const GestureKey& key, Provider p, Summary listing, Instant now,
                   uint64_t source = kLocal);
  // The fresh records under `key`, in the order they were first placed.
  std::vector<Provider> get(const GestureKey& key, Instant now) const;
  // Records over all keys, fresh or not.
  size_t len() const { return total_; }
  // Records of one providing peer, and from one network host, fresh or not.
  size_t count_of_provider(const PeerId& peer) const;
  size_t count_of_source(uint64_t source) const;
  size_t key_count() const { return by_key_.size(); }
  // Forgets stale records and the keys they leave empty.
  void prune(Instant now);
  // Forgets the records of `peer` for `digest` under `key` (the node's own, for a blob it let
  // go); returns how many went.
  size_t forget(const GestureKey& key, const PeerId& peer, const Digest& digest);
  // The keys under which `peer` has a record for `digest`, from a walk of that peer's records.
  std::vector<GestureKey> keys_of(const PeerId& peer, const Digest& digest) const;

  // The fresh listings of `peer`, sorted by (key, root).
  std::vector<ListingRow> listings_of(const PeerId& peer, Instant now) const;
  // Whether one of `listings_of(peer)` is filed under `key`, reading only that key's records.
  bool lists_under(const GestureKey& key, const PeerId& peer, Instant now) const;
  // The `limit` fresh listings nearest `target` by key distance. Keys at equal
  // distance come in `keys()` order, the records of one key in stored order.
  std::vector<ListingRow> listings_near(const GestureKey& target, size_t limit, Instant now) const;

  // Rows of the fresh records, sorted by (key, peer, root).
  std::vector<ProviderRow> snapshot(Instant now) const;
  // Reloads saved rows, `elapsed` whole seconds after they were saved; a row only replaces a
  // record placed earlier than the row was. Returns the number of rows taken in.
  uint64_t restore(std::vector<ProviderRow> rows, uint64_t elapsed, Instant now);

  // The records under `key` as they stand, or null.
  const std::vector<Stored>* records(const GestureKey& key) const;
  // Every key, in the map's visiting order: the order `listings_near` breaks distance ties in.
  std::vector<GestureKey> keys() const;

 private:
  struct Slot {
    std::vector<Stored> records;
    // Records with a listing, fresh or not. `listings_near` skips a key with none
    // without reading its records, so a store filled with bare `Provide`s costs it no record walk.
    size_t listable = 0;
  };

  struct AgeEntry {
    Instant at;
    uint64_t serial;
    GestureKey key;
    bool operator<(const AgeEntry& o) const { return at != o.at ? at < o.at : serial < o.serial; }
  };

  // Records by age.
  using Share = std::set<AgeEntry>;
  // A part of a peer's records from one network host, among the peer's others: by size, and of
  // equal ones the one holding the oldest record last, so that the last is the main part (the
  // host that placed most of them, or of equal ones the one holding the oldest), and the one
  // before it gives first.
  struct PartRank {
    size_t size;
    AgeEntry oldest;
    uint64_t source;
    bool operator<(const PartRank& o) const {
      if (size != o.size) return size < o.size;
      return o.oldest < oldest;
    }
  };
  // One providing peer's records, in parts by the host each came from (`kLocal` for reloaded
  // rows and this node's own).
  struct PeerShare {
    std::map<uint64_t, Share> parts;
    // The parts from network hosts.
    std::set<PartRank> ranks;
    size_t size = 0;
  };
  // A share's place in the index of shares by size: the largest first, of equal ones a host's
  // before a PeerId's (a host naming another's PeerId in as many records as that PeerId's own host
  // placed gives its own first), then the one whose record to give is the oldest. A record is in
  // one PeerId's share and one host's, so no two entries are alike.
  struct ShareRank {
    size_t size;
    bool of_peer;
    AgeEntry gives;
    // A PeerId's share: whose.
    PeerId peer{};
    bool operator<(const ShareRank& o) const {
      if (size != o.size) return size > o.size;
      if (of_peer != o.of_peer) return !of_peer;
      return gives < o.gives;
    }
  };
  // Room a key keeps for records however few it holds.
  static constexpr size_t kSmallKey = 8;

  static ShareRank rank(const Share& host) { return {host.size(), false, *host.begin()}; }
  // None while every record of the peer came from its main host. What it gives: the oldest
  // record of its largest part but the main one, or, with none, of its reloaded rows.
  static std::optional<ShareRank> rank(const PeerId& id, const PeerShare& peer);

  Stored* find(const GestureKey& key, const PeerId& peer, const Digest& root);
  // Appends a new record under `key`, first making room where it is full (the key, the store).
  // A newcomer older than what it would evict is refused instead; returns whether it was taken.
  bool insert(const GestureKey& key, Provider p, Instant at, std::optional<Summary> listing,
              uint64_t source);
  // The record to make room for a newcomer from `source`, of this node's own or not, in the full
  // store or among the records of the full key `key`; none when only this node's own could go
  // for another's. Where the share that gives holds records the newcomer's host placed, the
  // oldest of those goes: a host never makes room with another's while its own could go.
  std::optional<AgeEntry> victim(bool own, uint64_t source) const;
  std::optional<AgeEntry> victim_under(const GestureKey& key, const Slot& slot, bool own,
                                       uint64_t source) const;
  // Evicts `victim`, unless there is none or the newcomer, placed at `at`, is older still. False
  // then.
  bool make_room(std::optional<AgeEntry> victim, Instant at);
  bool is_own(const Provider& p) const { return own_ && p.peer_id == *own_; }
  void index(const GestureKey& key, const Stored& s);
  void unindex(const GestureKey& key, const Stored& s);
  // Adds `e` to, or takes it out of, a host's share or a peer's part from `source`, keeping the
  // index of shares by size in step when the share is `ranked` (others' records).
  void join_host(Share& share, const AgeEntry& e);
  void leave_host(uint64_t source, const AgeEntry& e);
  void join_peer(const PeerId& id, uint64_t source, const AgeEntry& e, bool ranked);
  void leave_peer(const PeerId& id, uint64_t source, const AgeEntry& e, bool ranked);
  void retime(const GestureKey& key, Stored& s, Instant at);
  // Keeps the `listable` count of `key` right after `s` changed, given whether it was listable.
  void recount(const GestureKey& key, bool was_listable, const Stored& s);
  // By value: the victim is often read straight from the index it is erased from.
  void evict(AgeEntry victim);

  std::unordered_map<GestureKey, Slot> by_key_;
  // Every record by (stored_at, serial): the stale ones are a prefix of it.
  std::set<AgeEntry> by_age_;
  // Others' records by age: the oldest is the first to go when the store is full.
  std::set<AgeEntry> foreign_by_age_;
  // Each providing peer's and each network host's records, for their shares.
  std::unordered_map<PeerId, PeerShare> by_provider_;
  std::unordered_map<uint64_t, Share> by_source_;
  // The shares of others' records by size, largest first, to find the share that gives first in
  // a full store without visiting them all.
  std::set<ShareRank> shares_;
  std::optional<PeerId> own_;
  size_t total_ = 0;
  uint64_t next_serial_ = 0;
};

}  // namespace mirvel::dht
