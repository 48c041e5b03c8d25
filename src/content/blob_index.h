// What this node knows about blobs: every summary it has heard of, filed by place, and the
// gossip bookkeeping around it (digests already taken in, wanted places, daemon roots,
// retractions).
//
// Plain state: no clock, no I/O, no locking. It lives inside the Substrate and is reached under
// the node mutex; every outward act comes back as effects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/gesture_key.h"
#include "base/identity.h"
#include "base/keyed_hash.h"
#include "base/socket_addr.h"
#include "effect/effect.h"
#include "schema/blob.h"
#include "schema/frame.h"

namespace mirvel::node {

using schema::blob::Summary;

using schema::DigestHash;

using DigestSet = std::unordered_set<Digest, DigestHash>;

// One summary with its key distance to a probe key.
struct NearSummary {
  uint32_t distance = 0;
  Summary summary;
  friend bool operator==(const NearSummary&, const NearSummary&) = default;
};

// Known summaries by place. Keys that differ only in bytes 17-19 (the start heading and the two
// spare bytes) name one place and share one bucket; a summary keeps its full key.
//
// Layout: a flat run of slots, each the bucket key that `near` scans beside the summary, with
// doubly linked lists threaded through the slots: the summaries of one place and of one digest,
// each in insertion order, the age line that eviction takes from, and the lines of each author's
// and each source's gossip. A removed slot is reused by the next summary: nothing is ever
// compacted, so no single call stalls the node lock.
//
// Memory is bounded: peers' gossip fills at most `kMaxSummaries` slots, about 300 bytes each
// with the maps around them (see bench/blob_index_bench.cc), some 20 MB. Within that, one author
// and one network host each fill at most a sixteenth: past their share, their own oldest gossip
// makes room, so a flood from one source churns only what that source brought. Summaries of
// blobs this node holds are never evicted for gossip.
//
// All summaries of one digest share one description (author, kind, size): the first one stored,
// until the node holds the blob itself; from then on the held blob's summary (`hold`) is the
// description, since the store has checked its signature. Otherwise a peer could file someone
// else's digest under its own name and then retract it.
class BlobIndex {
 public:
  // Summaries of peers' gossip. A flood of fresh digests must not exhaust memory: beyond this
  // many the oldest summary of a blob this node does not hold is dropped. Far more recordings
  // than one person's neighbourhood of places will ever hold.
  static constexpr size_t kMaxSummaries = size_t{1} << 16;
  // Gossip summaries of one author, and from one network host (an IPv4 address, an IPv6 /64).
  static constexpr size_t kMaxSummariesPerAuthor = kMaxSummaries / 16;
  static constexpr size_t kMaxSummariesPerSource = kMaxSummaries / 16;
  // The source of summaries that came from no peer.
  static constexpr uint64_t kNoSource = 0;
  // One digest filed under this many places is already a lie; further places from peers are
  // ignored, which also keeps the per-digest walks short.
  static constexpr size_t kMaxPlacesPerDigest = 16;
  // `at` copies a place's whole list under the node lock for the session to show: a flood aimed
  // at one place must not make that list endless. Beyond this many, the place's oldest summary of
  // a blob not held makes room; a place full of held blobs takes no more gossip.
  static constexpr size_t kMaxSummariesPerPlace = 4096;

  BlobIndex() = default;
  // An index with smaller bounds, to show eviction without tens of thousands of summaries.
  explicit BlobIndex(size_t max_summaries, size_t max_per_author = kMaxSummariesPerAuthor,
                     size_t max_per_source = kMaxSummariesPerSource)
      : max_summaries_(max_summaries),
        max_per_author_(max_per_author),
        max_per_source_(max_per_source) {}

  // The summaries of `key`'s place (bytes 17-19 ignored), in insertion order; at most `limit`,
  // the first.
  std::vector<Summary> at(const GestureKey& key, size_t limit = SIZE_MAX) const;
  // The `limit` newest summaries of `key`'s place (by publication time; of equal times the later
  // inserted), in insertion order: what a busy place shows, since its oldest would hide what was
  // just left.
  std::vector<Summary> newest_at(const GestureKey& key, size_t limit) const;
  // The first summary of `key`'s place, in insertion order, that `pred` accepts; null when none.
  // A look at one place: no scan of the index.
  template <class Pred>
  const Summary* find_at(const GestureKey& key, Pred pred) const {
    auto it = places_.find(bucket_key(key));
    if (it == places_.end()) return nullptr;
    for (uint32_t p = it->second.head; p != kNone; p = links_[p].place.next)
      if (pred(summaries_[p])) return &summaries_[p];
    return nullptr;
  }
  // The `n` summaries nearest `key`, nearest first. Equal distances keep index order: within a
  // place the insertion order, between places the order of their bucket keys.
  std::vector<NearSummary> near(const GestureKey& key, size_t n) const;
  // Adds a summary, or merges it into the one of the same digest at the same place: that one
  // takes the new host and the later publication time. `source` is the network host it came
  // from (`network_host`), for that host's share.
  void upsert(const Summary& s, uint64_t source = kNoSource) { put(s, false, source); }
  // Files the summary of a blob this node holds: it becomes the description of its digest
  // everywhere in the index (author, kind, size, publication time), and later announcements of
  // the digest change only the host.
  void hold(const Summary& s) { put(s, true, kNoSource); }
  // Deletes every summary of `digest`.
  void remove(const Digest& digest);

  // The oldest summary of `digest`, or null.
  const Summary* first_of(const Digest& digest) const;
  // The gesture keys of every summary of `digest`.
  std::vector<GestureKey> places_of(const Digest& digest) const;
  bool is_held(const Digest& digest) const;
  size_t size() const { return live_; }
  // Gossip summaries (of blobs not held) in all, of one author and from one source.
  size_t gossip_count() const { return gossip_.count; }
  size_t count_of_author(const PeerId& author) const;
  size_t count_of_source(uint64_t source) const;
  bool empty() const { return live_ == 0; }
  // Changes whenever the index may have changed: what was computed from it at an older
  // generation may be stale.
  uint64_t generation() const { return generation_; }
  // Scans of the whole index (`near`) so far.
  uint64_t scans() const { return scans_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint8_t kDead = 1;
  static constexpr uint8_t kHeld = 2;

  // The bucket key, whose bytes 17-19 are always zero, with the slot's flags in byte 19: what
  // `near` reads per summary is 20 bytes, so a million of them scan in a few milliseconds.
  struct ScanSlot {
    static constexpr size_t kFlagsByte = 19;
    // Bytes 0-16: all that distances and places are made of.
    static constexpr size_t kPlaceBytes = mirvel::kPlaceBytes;
    GestureKey key;

    uint8_t flags() const { return key.bytes[kFlagsByte]; }
    void set_flags(uint8_t f) { key.bytes[kFlagsByte] = f; }
    GestureKey bucket() const {
      GestureKey out = key;
      out.bytes[kFlagsByte] = 0;
      return out;
    }
    bool is_place(const GestureKey& bucket) const {
      return std::memcmp(key.bytes.data(), bucket.bytes.data(), kPlaceBytes) == 0;
    }
  };
  static_assert(sizeof(ScanSlot) == GestureKey::kSize);
  struct Links {
    uint32_t prev = kNone;
    uint32_t next = kNone;
  };
  struct SlotLinks {
    Links place;
    Links digest;
    Links age;
    // Gossip only: the author's and the source's lines.
    Links author;
    Links source;
  };
  struct List {
    uint32_t head = kNone;
    uint32_t tail = kNone;
    uint32_t count = 0;
  };
  struct DigestInfo {
    List list;
    bool held = false;
  };
  using LinkField = Links SlotLinks::*;

  // Summaries in chunks, so that growth never copies the whole run.
  class SummaryRun {
   public:
    static constexpr size_t kChunk = 4096;
    Summary& operator[](size_t i) { return chunks_[i / kChunk][i % kChunk]; }
    const Summary& operator[](size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
    void push_back(Summary s);

   private:
    std::vector<std::vector<Summary>> chunks_;
  };

  static GestureKey bucket_key(const GestureKey& key);
  void push(List& list, LinkField field, uint32_t slot);
  void unlink(List& list, LinkField field, uint32_t slot);
  void put(const Summary& s, bool held, uint64_t source);
  void append(Summary s, const GestureKey& bucket, bool held, uint64_t source);
  void kill(uint32_t slot);
  // Leaves the author's and the source's lines (the slot's blob became held, or it goes).
  void unshare(uint32_t slot);

  std::vector<ScanSlot> scan_;
  SummaryRun summaries_;
  std::vector<SlotLinks> links_;
  // Insertion order, for ties within a place.
  std::vector<uint64_t> seq_;
  // The source each slot's summary came from.
  std::vector<uint64_t> sources_;
  std::vector<uint32_t> free_;
  std::unordered_map<GestureKey, List> places_;
  std::unordered_map<Digest, DigestInfo, DigestHash> digests_;
  // The age lines: summaries of blobs not held, oldest first, which eviction takes first; and
  // those of held blobs, in the order they became held.
  List gossip_;
  List held_;
  std::unordered_map<PeerId, List> authors_;
  std::unordered_map<uint64_t, List> source_lines_;
  uint64_t next_seq_ = 0;
  size_t max_summaries_ = kMaxSummaries;
  size_t max_per_author_ = kMaxSummariesPerAuthor;
  size_t max_per_source_ = kMaxSummariesPerSource;
  size_t live_ = 0;
  uint64_t generation_ = 0;
  mutable uint64_t scans_ = 0;
};

// One accepted retraction.
struct Tombstone {
  PeerId author;
  // The retraction's signed time, UNIX seconds.
  uint64_t issued = 0;
  // When this node stored it.
  Instant received;
  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

// A tombstone as saved: digest, author, issued, and when this node received it.
struct TombstoneRow {
  Digest digest{};
  PeerId author;
  uint64_t issued = 0;
  // UNIX seconds. Absent in rows saved before receipts were: those count from `issued`.
  std::optional<uint64_t> received = std::nullopt;
  friend bool operator==(const TombstoneRow&, const TombstoneRow&) = default;
};

// The verdict on a retraction: forget the blob (its own author withdrew it), pass it on (it was
// accepted and stored, and concerns a blob this node holds or has indexed: a retraction of a
// digest nobody here knows would otherwise let any throwaway key make every node send it on).
struct RetractVerdict {
  bool forget = false;
  bool forward = false;
  friend bool operator==(const RetractVerdict&, const RetractVerdict&) = default;
};

class BlobDiscovery {
 public:
  // Digests remembered as taken in, oldest forgotten first.
  static constexpr size_t kSeenWindow = 256;
  // Wanted places, the first noted forgotten first.
  static constexpr size_t kMaxInterests = 512;
  // An announced blob this near a wanted place is fetched.
  static constexpr uint32_t kFetchDistance = 100;
  // Announcements received with a smaller hop count are passed on.
  static constexpr uint8_t kForwardBelowHop = 2;
  // How many nearest summaries a greeting and an answer to a nearby query look at.
  static constexpr size_t kGreetingNearest = 24;
  static constexpr size_t kNearbyNearest = 32;
  // Tombstones are dropped this long after they were stored (30 days).
  static constexpr uint64_t kTombstoneLifetimeSecs = 2'592'000;
  // Roots come with peers' announcements; beyond this many the first recorded is dropped. No
  // more than the index holds summaries: a root is only of use with its summary.
  static constexpr size_t kMaxRoots = BlobIndex::kMaxSummaries;
  // Any key can sign a retraction of any digest; beyond this many tombstones one is dropped (72
  // bytes each on disk: under 5 MB). Those of digests this node never knew go first, oldest
  // first: a flood of retractions of random digests cannot push out the tombstones that keep
  // retracted blobs from coming back.
  static constexpr size_t kMaxTombstones = size_t{1} << 16;
  // Tombstones of one author; past this its own oldest goes. A person withdraws a handful of
  // recordings a month; a key signing retractions by the thousand only churns its own.
  static constexpr size_t kMaxTombstonesPerAuthor = 1024;
  // One received announcement never makes more datagrams than this (a leaf is far smaller).
  static constexpr size_t kMaxForwardTargets = 64;

  BlobDiscovery() = default;

  // Read by the session under the node lock.
  const BlobIndex& index() const { return index_; }

  // Files the summary of a blob this node holds, unless its author retracted it.
  void index_held(const Summary& s);
  // Every summary of a blob this node no longer holds and no longer offers.
  void forget(const Digest& digest) { index_.remove(digest); }
  // A peer's announcement, received from `from`; `members` are the leaf to pass it on to.
  // Yields a fetch when the blob lies near a wanted place, then the forwarded copies.
  Effects on_announce(const Summary& s, uint8_t hop, const std::optional<Digest>& root,
                      const SocketAddr& from, std::span<const SocketAddr> members);
  // A signed retraction of `digest` by `author`.
  RetractVerdict on_retract(const Digest& digest, const PeerId& author, uint64_t issued,
                            std::span<const uint8_t> signature, Instant now);
  // Marks a place as wanted. A known place is re-timed but keeps its place in line.
  void note_interest(const GestureKey& key, Instant now);
  // A blob this node holds and announces to `peers`; its place becomes wanted.
  Effects publish(const Summary& s, const std::optional<Digest>& root, Instant now,
                  std::span<const SocketAddr> peers);
  // Announcements of this node's own held blobs near `key`, for a newly met member.
  std::vector<schema::Frame> greeting_frames(const GestureKey& key, const PeerId& own) const;
  // Announcements of what lies near `key`, leaving out `exclude`.
  std::vector<schema::Frame> nearby_announce_frames_excluding(const GestureKey& key,
                                                              const DigestSet& exclude) const;

  // Tombstones oldest first, without their receipts.
  std::vector<TombstoneRow> tombstones_snapshot() const;
  // The same with the receipts, as UNIX seconds: `now` is `unix_now` on the wall clock.
  std::vector<TombstoneRow> tombstones_snapshot(Instant now, uint64_t unix_now) const;
  // Enters a saved tombstone received at `now`, unless one of that author for that digest is
  // already held. True when entered.
  bool restore_tombstone(const TombstoneRow& row, Instant now);
  // Enters a saved tombstone that is `age_secs` old at `now`, so that it expires when it would
  // have without the restart: not at all when it is past its lifetime already. Never replaces one
  // held. True when entered.
  bool restore_aged_tombstone(const TombstoneRow& row, Instant now, uint64_t age_secs);
  // Drops the tombstones stored 30 days or more before `now`; returns how many.
  size_t expire_tombstones(Instant now);

  std::optional<Tombstone> tombstone(const Digest& digest, const PeerId& author) const;
  size_t tombstone_count() const { return tombstones_.size(); }
  size_t tombstone_count_of(const PeerId& author) const;
  // Advances with every tombstone stored, new or replacing: with the count it tells a saver
  // whether the set changed, even when the count did not.
  uint64_t tombstone_serial() const { return next_tomb_seq_; }
  bool is_seen(const Digest& digest) const { return seen_.contains(digest); }
  bool is_wanted(const GestureKey& key) const { return interests_.contains(key); }
  size_t interest_count() const { return interests_.size(); }
  std::optional<Digest> root_of(const Digest& digest) const;
  size_t root_count() const { return roots_.size(); }

 private:
  // Tombstones are kept per digest and signer: one key's retraction never blocks, replaces or
  // stands in for another's.
  struct TombKey {
    Digest digest{};
    PeerId author;
    friend bool operator==(const TombKey&, const TombKey&) = default;
  };
  struct TombKeyHash {
    size_t operator()(const TombKey& k) const noexcept;
  };
  struct TombEntry {
    uint64_t issued = 0;
    Instant received;
    uint64_t seq = 0;
    // The digest was held or indexed here when a retraction of it came: the tombstone keeps a
    // known blob from coming back, and goes last.
    bool known = false;
  };
  using AgeKey = std::pair<Instant, uint64_t>;

  // True when the digest was not seen yet.
  bool mark_seen(const Digest& digest);
  void record_root(const Digest& digest, const Digest& root);
  bool tombstoned(const Digest& digest, const PeerId& author) const;
  void store_tombstone(const TombKey& key, uint64_t issued, Instant received, bool known);
  void drop_tombstone(TombKey key);

  BlobIndex index_;
  DigestSet seen_;
  std::deque<Digest> seen_order_;
  std::unordered_map<GestureKey, Instant> interests_;
  std::deque<GestureKey> interest_order_;
  std::unordered_map<Digest, Digest, DigestHash> roots_;
  // Roots change what a greeting carries as much as the index does.
  uint64_t roots_generation_ = 0;
  // The last greeting built. Every member who joins is greeted, and new members are cheap to
  // invent while a scan of a large index is not: the frames are built again only when the place
  // or what they are built from changed.
  struct GreetingCache {
    GestureKey key;
    PeerId own;
    uint64_t index_generation = 0;
    uint64_t roots_generation = 0;
    std::vector<schema::Frame> frames;
  };
  mutable std::optional<GreetingCache> greeting_;
  std::deque<Digest> root_order_;
  std::unordered_map<TombKey, TombEntry, TombKeyHash> tombstones_;
  std::map<AgeKey, TombKey> tombstones_by_age_;
  // The tombstones of digests not known here, by age: the first to go when the set is full.
  std::map<AgeKey, TombKey> unknown_by_age_;
  // Each author's tombstones by age, for its share.
  std::unordered_map<PeerId, std::map<AgeKey, Digest>> tombstones_of_;
  uint64_t next_tomb_seq_ = 0;
};

// The announcement frame of one summary.
schema::Frame announce_frame(const Summary& s, uint8_t hop, const std::optional<Digest>& root);

}  // namespace mirvel::node
