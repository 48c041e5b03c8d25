/*
 * Stores blob summaries in slot order and finds them by place, by digest or by key distance. It
 * also decides which blob announcements to index, fetch, forward or drop for a retraction.
 * `BlobIndex` keeps parallel per-slot arrays: scan keys and flags, summaries, and two next-links
 * that thread each bucket's and each digest's slots into chains in insertion order. Removal only
 * flags a slot dead, and compaction rebuilds the arrays once dead slots are many. `BlobDiscovery`
 * pairs an index (`index_`) with bounded first-in-first-out sets of seen digests, roots and
 * interests, plus tombstones ordered by arrival, and turns announcements and publications into
 * `Effects` for the caller.
 */
#include "node/blob_index.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/key.h"
#include "node/blob.h"

namespace mirvel::node {

// ---------------------------------------------------------------------------------------------
// BlobIndex

void BlobIndex::SummaryRun::push_back(Summary s) {
  // Each chunk is reserved once and never grows past `kChunk`, so pushing never moves a summary
  // already stored.
  if (chunks_.empty() || chunks_.back().size() == kChunk) {
    chunks_.emplace_back();
    chunks_.back().reserve(kChunk);
  }
  chunks_.back().push_back(std::move(s));
  ++size_;
}

GestureKey BlobIndex::bucket_key(const GestureKey& key) {
  // Zeroing bytes 17 to 19 puts keys that differ only there into one bucket.
  GestureKey out = key;
  out.bytes[17] = out.bytes[18] = out.bytes[19] = 0;
  return out;
}

template <class F>
void BlobIndex::for_each_live(const Chain& chain, const std::vector<uint32_t>& next, F&& f) const {
  // Dead slots stay linked until compaction, so each walk skips them. `f` returning false ends the
  // walk early.
  for (uint32_t p = chain.head; p != kNone; p = next[p]) {
    if (!(scan_[p].flags & kDead)) {
      if (!f(p)) return;
    }
  }
}

namespace {

void link(std::vector<uint32_t>& next, uint32_t& head, uint32_t& tail, uint32_t& count,
          uint32_t pos) {
  // An empty chain's tail is UINT32_MAX, so the first slot becomes the head and later ones link
  // after the tail. `count` holds live slots only, which `kill` keeps true.
  if (tail == UINT32_MAX) {
    head = pos;
  } else {
    next[tail] = pos;
  }
  tail = pos;
  ++count;
}

}  // namespace

std::vector<Summary> BlobIndex::at(const GestureKey& key) const {
  std::vector<Summary> out;
  auto it = buckets_.find(bucket_key(key));
  if (it == buckets_.end()) return out;
  // `count` is the bucket's number of live slots, so the reserve is exact. Results come in
  // insertion order.
  out.reserve(it->second.count);
  for_each_live(it->second, bucket_next_, [&](uint32_t p) {
    out.push_back(summaries_[p]);
    return true;
  });
  return out;
}

std::vector<NearSummary> BlobIndex::near(const GestureKey& key, size_t n) const {
  std::vector<NearSummary> out;
  // `want` never exceeds the live slots, so the first loop always fills the heap, and
  // `heap.front()` exists in the second loop.
  const size_t want = std::min(n, live_);
  if (want == 0) return out;

  struct Candidate {
    uint32_t distance;
    uint32_t pos;
  };
  // Distance first; a tie goes to the lower bucket key (so one place's summaries stay together),
  // then to the earlier slot (insertion order within a place).
  auto before = [this](const Candidate& a, const Candidate& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    // Identical candidates compare as not-before, which keeps the ordering strict.
    if (a.pos == b.pos) return false;
    const int c = std::memcmp(scan_[a.pos].key.bytes.data(), scan_[b.pos].key.bytes.data(),
                              GestureKey::kSize);
    if (c != 0) return c < 0;
    return a.pos < b.pos;
  };

  // A bounded max-heap of the best so far: once it is full nearly every slot loses against its
  // top on the distance alone.
  std::vector<Candidate> heap;
  heap.reserve(want);
  const ScanSlot* slots = scan_.data();
  const size_t total = scan_.size();
  size_t pos = 0;
  for (; pos < total && heap.size() < want; ++pos) {
    if (slots[pos].flags & kDead) continue;
    heap.push_back({key::key_distance(key, slots[pos].key), static_cast<uint32_t>(pos)});
    std::push_heap(heap.begin(), heap.end(), before);
  }
  for (; pos < total; ++pos) {
    const uint32_t d = key::key_distance(key, slots[pos].key);
    // A slot farther than the current worst is dropped before its dead flag is even read.
    if (d > heap.front().distance) continue;
    if (slots[pos].flags & kDead) continue;
    const Candidate c{d, static_cast<uint32_t>(pos)};
    // At equal distance the full tie-break decides, and only a strictly better candidate replaces
    // the top.
    if (!before(c, heap.front())) continue;
    std::pop_heap(heap.begin(), heap.end(), before);
    heap.back() = c;
    std::push_heap(heap.begin(), heap.end(), before);
  }
  // With `before` as comparator, `sort_heap` puts the best candidate first. Example: want 2,
  // distances 5, 1, 3 in slot order; the heap takes 5 and 1, 3 replaces 5, and the result is 1, 3.
  std::sort_heap(heap.begin(), heap.end(), before);

  out.reserve(heap.size());
  for (const Candidate& c : heap)
    out.push_back({c.distance, summaries_[c.pos]});
  return out;
}

void BlobIndex::put(const Summary& s, bool held) {
  const GestureKey bucket = bucket_key(s.gesture_key);
  auto dit = digests_.find(s.digest);
  if (dit == digests_.end()) {
    append(s, bucket, held);
    maybe_compact();
    return;
  }

  DigestInfo& info = dit->second;
  // Held data overwrites the author, kind, size and time of every live place of the digest and
  // flags those places held. That makes them the last that `evict_one` picks.
  if (held) {
    info.held = true;
    for_each_live(info.chain, digest_next_, [&](uint32_t p) {
      Summary& t = summaries_[p];
      t.author = s.author;
      t.kind = s.kind;
      t.bytes = s.bytes;
      t.published = s.published;
      scan_[p].flags |= kHeld;
      return true;
    });
  }

  uint32_t same = kNone;
  uint32_t first = kNone;
  // Finds the live slot already at this bucket, if any, and notes the digest's first live slot as
  // its description. A digest keeps its record only while it has a live slot, so `first` is always
  // set.
  for_each_live(info.chain, digest_next_, [&](uint32_t p) {
    if (first == kNone) first = p;
    if (scan_[p].key == bucket) {
      same = p;
      return false;
    }
    return true;
  });
  if (same != kNone) {
    Summary& t = summaries_[same];
    // A known place only takes the new host, plus a later time when the digest is not held; no
    // slot is added.
    t.host = s.host;
    // A held blob's time is the signed one; announcements do not move it.
    if (!info.held) t.published = std::max(t.published, s.published);
    return;
  }
  // An unheld digest stops at `kMaxPlacesPerDigest` places, while a held one may grow past that.
  if (!info.held && info.chain.count >= kMaxPlacesPerDigest) return;

  // Another place for a known digest: the digest keeps its one description.
  Summary entry = s;
  // The description is copied into `entry` before `append`, which may push into `summaries_`.
  // `info` is not used after `append`, because eviction there may erase it.
  const Summary& description = summaries_[first];
  entry.author = description.author;
  entry.kind = description.kind;
  entry.bytes = description.bytes;
  if (info.held) entry.published = description.published;
  append(std::move(entry), bucket, info.held);
  maybe_compact();
}

void BlobIndex::append(Summary s, const GestureKey& bucket, bool held) {
  // Evicting before the push keeps the live count from ever passing `kMaxSummaries`.
  if (live_ >= kMaxSummaries) evict_one();
  // Looked up only now: the eviction may have erased this digest's or this place's record.
  DigestInfo& info = digests_[s.digest];
  info.held = info.held || held;
  Chain& place = buckets_[bucket];
  const auto pos = static_cast<uint32_t>(scan_.size());
  // A slot is flagged held when its digest is held, even if this summary came from an
  // announcement. The four per-slot arrays grow together, so one index is valid in each.
  scan_.push_back({bucket, static_cast<uint8_t>(info.held ? kHeld : 0)});
  summaries_.push_back(std::move(s));
  bucket_next_.push_back(kNone);
  digest_next_.push_back(kNone);
  link(bucket_next_, place.head, place.tail, place.count, pos);
  link(digest_next_, info.chain.head, info.chain.tail, info.chain.count, pos);
  ++live_;
}

void BlobIndex::kill(uint32_t slot) {
  // Only flags and counts change, and the slot stays linked in both chains until compaction. A
  // bucket or digest whose last live slot dies loses its record, so a later slot there starts a
  // fresh chain.
  ScanSlot& s = scan_[slot];
  s.flags |= kDead;
  --live_;
  ++dead_;
  auto b = buckets_.find(s.key);
  if (--b->second.count == 0) buckets_.erase(b);
  auto d = digests_.find(summaries_[slot].digest);
  if (--d->second.chain.count == 0) digests_.erase(d);
}

// `evict_from_` only moves forward: slots behind it are dead or held, and neither flag is cleared
// before compaction resets the cursor. So the victim is the oldest live unheld slot.
void BlobIndex::evict_one() {
  // Held blobs are this node's own knowledge, not peers' noise: they go last.
  while (evict_from_ < scan_.size() && (scan_[evict_from_].flags & (kDead | kHeld)))
    ++evict_from_;
  if (evict_from_ < scan_.size()) {
    kill(static_cast<uint32_t>(evict_from_));
    return;
  }
  // When every live slot is held, the oldest live slot goes anyway. `append` calls this only once
  // `live_` has reached `kMaxSummaries`.
  for (size_t p = 0; p < scan_.size(); ++p) {
    if (!(scan_[p].flags & kDead)) {
      kill(static_cast<uint32_t>(p));
      return;
    }
  }
}

void BlobIndex::remove(const Digest& digest) {
  auto it = digests_.find(digest);
  if (it == digests_.end()) return;
  // Slots are collected first because killing the last one erases the digest record whose chain
  // the walk reads.
  std::vector<uint32_t> slots;
  for_each_live(it->second.chain, digest_next_, [&](uint32_t p) {
    slots.push_back(p);
    return true;
  });
  for (uint32_t p : slots)
    kill(p);
  maybe_compact();
}

void BlobIndex::maybe_compact() {
  // Compacts once dead slots reach `kCompactMin` and also a quarter of the live ones. Example:
  // with 1000 live, at 250 dead, if that meets `kCompactMin`.
  if (dead_ < kCompactMin || dead_ * 4 < live_) return;
  std::vector<ScanSlot> scan;
  SummaryRun summaries;
  scan.reserve(live_);
  // Live slots are copied in their old order, so insertion order within chains and the age order
  // `evict_one` relies on both survive. Every slot index changes, and pointers from `first_of` no
  // longer point into the new run.
  for (size_t p = 0; p < scan_.size(); ++p) {
    if (scan_[p].flags & kDead) continue;
    scan.push_back(scan_[p]);
    summaries.push_back(std::move(summaries_[p]));
  }
  scan_ = std::move(scan);
  summaries_ = std::move(summaries);
  bucket_next_.assign(scan_.size(), kNone);
  digest_next_.assign(scan_.size(), kNone);
  // Every remaining bucket and digest record has a live slot, since `kill` erased the empty ones.
  // So each `find` below succeeds, and relinking rebuilds the counts.
  for (auto& [key, chain] : buckets_)
    chain = Chain{};
  for (auto& [digest, info] : digests_)
    info.chain = Chain{};
  for (uint32_t p = 0; p < scan_.size(); ++p) {
    Chain& place = buckets_.find(scan_[p].key)->second;
    link(bucket_next_, place.head, place.tail, place.count, p);
    Chain& same = digests_.find(summaries_[p].digest)->second.chain;
    link(digest_next_, same.head, same.tail, same.count, p);
  }
  dead_ = 0;
  // Indices have shifted, so the eviction cursor starts over; with every slot now live, it only
  // skips held ones.
  evict_from_ = 0;
}

const Summary* BlobIndex::first_of(const Digest& digest) const {
  auto it = digests_.find(digest);
  if (it == digests_.end()) return nullptr;
  const Summary* out = nullptr;
  for_each_live(it->second.chain, digest_next_, [&](uint32_t p) {
    // Stops at the first live slot. The pointer is into `summaries_` and lasts only until the next
    // change that compacts.
    out = &summaries_[p];
    return false;
  });
  return out;
}

bool BlobIndex::is_held(const Digest& digest) const {
  auto it = digests_.find(digest);
  // The held flag stays on the digest's record until its last place dies.
  return it != digests_.end() && it->second.held;
}

// ---------------------------------------------------------------------------------------------
// BlobDiscovery

schema::Frame announce_frame(const Summary& s, uint8_t hop, const std::optional<Digest>& root) {
  // Wraps one announcement at hop `hop` in a frame of the current schema version.
  return schema::Frame{schema::SCHEMA_VERSION,
                       schema::body::Blob{schema::blob::Announce{s, hop, root}}};
}

size_t BlobDiscovery::TombKeyHash::operator()(const TombKey& k) const noexcept {
  std::array<uint8_t, 64> bytes;
  // Digest and author, 32 bytes each, are hashed together, so tombstones by different authors for
  // one digest get different hashes.
  std::memcpy(bytes.data(), k.digest.data(), 32);
  std::memcpy(bytes.data() + 32, k.author.bytes.data(), 32);
  return keyed_hash(bytes);
}

bool BlobDiscovery::mark_seen(const Digest& digest) {
  // A digest already in the window is refused and keeps its place. The window is first in, first
  // out, so a digest can be accepted again after `kSeenWindow` newer ones.
  if (!seen_.insert(digest).second) return false;
  seen_order_.push_back(digest);
  while (seen_order_.size() > kSeenWindow) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  return true;
}

void BlobDiscovery::record_root(const Digest& digest, const Digest& root) {
  auto [it, inserted] = roots_.try_emplace(digest, root);
  // An update keeps the digest's place in the order, so it is forgotten `kMaxRoots` new digests
  // later however often it was updated.
  if (!inserted) {
    it->second = root;
    return;
  }
  root_order_.push_back(digest);
  while (root_order_.size() > kMaxRoots) {
    roots_.erase(root_order_.front());
    root_order_.pop_front();
  }
}

std::optional<Digest> BlobDiscovery::root_of(const Digest& digest) const {
  auto it = roots_.find(digest);
  if (it == roots_.end()) return std::nullopt;
  return it->second;
}

bool BlobDiscovery::tombstoned(const Digest& digest, const PeerId& author) const {
  return tombstones_.contains(TombKey{digest, author});
}

std::optional<Tombstone> BlobDiscovery::tombstone(const Digest& digest,
                                                  const PeerId& author) const {
  auto it = tombstones_.find(TombKey{digest, author});
  if (it == tombstones_.end()) return std::nullopt;
  return Tombstone{author, it->second.issued, it->second.received};
}

void BlobDiscovery::store_tombstone(const TombKey& key, uint64_t issued, Instant received) {
  auto [it, inserted] = tombstones_.try_emplace(key);
  // The age key pairs arrival time with a sequence number, so two tombstones that arrive at one
  // instant both keep a place. A replaced tombstone's old age key is dropped first.
  if (!inserted) tombstones_by_age_.erase(AgeKey{it->second.received, it->second.seq});
  it->second = TombEntry{issued, received, next_tomb_seq_++};
  tombstones_by_age_.emplace(AgeKey{received, it->second.seq}, key);
  // Over the limit, the tombstones received longest ago go first.
  while (tombstones_.size() > kMaxTombstones) {
    auto oldest = tombstones_by_age_.begin();
    tombstones_.erase(oldest->second);
    tombstones_by_age_.erase(oldest);
  }
}

void BlobDiscovery::index_held(const Summary& s) {
  // Marking the digest seen makes `on_announce` ignore it while it stays in the window.
  if (tombstoned(s.digest, s.author)) return;
  mark_seen(s.digest);
  index_.hold(s);
}

Effects BlobDiscovery::on_announce(const Summary& s, uint8_t hop, const std::optional<Digest>& root,
                                   const SocketAddr& from, std::span<const SocketAddr> members) {
  Effects out;
  // Tombstoned or recently seen digests are neither indexed, fetched nor forwarded; the seen check
  // is also what ends a forwarding loop.
  if (tombstoned(s.digest, s.author)) return out;
  if (!mark_seen(s.digest)) return out;
  if (root) record_root(s.digest, *root);
  index_.upsert(s);

  // A host of 0.0.0.0 or port 0 names nowhere: dialling it would reach this very machine. Only
  // a daemon root can still find such a blob.
  const bool reachable = !s.host.is_unspecified() && s.host.port() != 0;
  if (reachable || root) {
    // Interests are tried oldest first, and the first match yields the only fetch effect.
    for (const GestureKey& wanted : interest_order_) {
      if (key::key_distance(s.gesture_key, wanted) <= kFetchDistance) {
        out.push_back(effect::FetchBlobNeeded{s.digest, s.host, s.author, s.gesture_key, root});
        break;
      }
    }
  }

  // Example: an announcement at hop 0 is forwarded at hop 1. One at `kForwardBelowHop` or above is
  // only indexed.
  if (hop < kForwardBelowHop) {
    const schema::Frame frame = announce_frame(s, static_cast<uint8_t>(hop + 1), root);
    // Each address gets one copy however often the list names it, and one datagram in never
    // turns into more than kMaxForwardTargets out.
    std::vector<SocketAddr> sent;
    for (const SocketAddr& to : members) {
      if (sent.size() >= kMaxForwardTargets) break;
      if (to == from || std::find(sent.begin(), sent.end(), to) != sent.end()) continue;
      sent.push_back(to);
      out.push_back(effect::Send{to, frame});
    }
  }
  return out;
}

RetractVerdict BlobDiscovery::on_retract(const Digest& digest, const PeerId& author,
                                         uint64_t issued, std::span<const uint8_t> signature,
                                         Instant now) {
  // A bad signature yields the default verdict.
  if (!verify_retraction(author, digest, issued, signature)) return {};
  const TombKey key{digest, author};
  // Only a strictly newer issue time replaces a tombstone, so replays and older retractions stop
  // here without being forwarded.
  if (auto it = tombstones_.find(key); it != tombstones_.end() && it->second.issued >= issued)
    return {};
  store_tombstone(key, issued, now);
  const Summary* indexed = index_.first_of(digest);
  // `put` gives all places of a digest one author, so the first live summary's author speaks for
  // all of them.
  if (indexed == nullptr || indexed->author != author) return {.forget = false, .forward = true};
  index_.remove(digest);
  return {.forget = true, .forward = true};
}

void BlobDiscovery::note_interest(const GestureKey& key, Instant now) {
  auto [it, inserted] = interests_.try_emplace(key, now);
  // A renewed interest gets a new time but keeps its place in the order, so the interest first
  // recorded goes first when the limit is passed.
  if (!inserted) {
    it->second = now;
    return;
  }
  interest_order_.push_back(key);
  while (interest_order_.size() > kMaxInterests) {
    interests_.erase(interest_order_.front());
    interest_order_.pop_front();
  }
}

Effects BlobDiscovery::publish(const Summary& s, const std::optional<Digest>& root, Instant now,
                               std::span<const SocketAddr> peers) {
  // Marked seen so this node's own announcement, echoed back by peers, is dropped instead of
  // forwarded again.
  mark_seen(s.digest);
  if (root) record_root(s.digest, *root);
  note_interest(s.gesture_key, now);
  index_.hold(s);
  Effects out;
  out.reserve(peers.size());
  const schema::Frame frame = announce_frame(s, 0, root);
  // One frame goes out per entry in `peers`; unlike forwarding, nothing is de-duplicated here.
  for (const SocketAddr& to : peers)
    out.push_back(effect::Send{to, frame});
  return out;
}

std::vector<schema::Frame> BlobDiscovery::greeting_frames(const GestureKey& key,
                                                          const PeerId& own) const {
  std::vector<schema::Frame> out;
  // Own blobs are the ones this node holds: a peer can claim any author for a summary, and this
  // node must not vouch for it.
  for (const NearSummary& n : index_.near(key, kGreetingNearest)) {
    if (n.summary.author != own || !index_.is_held(n.summary.digest)) continue;
    out.push_back(announce_frame(n.summary, 0, root_of(n.summary.digest)));
  }
  return out;
}

std::vector<schema::Frame> BlobDiscovery::nearby_announce_frames_excluding(
    const GestureKey& key, const DigestSet& exclude) const {
  std::vector<schema::Frame> out;
  // Exclusion comes after the nearest are chosen, so fewer than `kNearbyNearest` frames may come
  // back.
  for (const NearSummary& n : index_.near(key, kNearbyNearest)) {
    if (exclude.contains(n.summary.digest)) continue;
    out.push_back(announce_frame(n.summary, 0, root_of(n.summary.digest)));
  }
  return out;
}

std::vector<TombstoneRow> BlobDiscovery::tombstones_snapshot() const {
  std::vector<TombstoneRow> out;
  out.reserve(tombstones_.size());
  // Rows come in arrival order, oldest first.
  for (const auto& [age, key] : tombstones_by_age_)
    out.push_back(TombstoneRow{key.digest, key.author, tombstones_.at(key).issued});
  return out;
}

bool BlobDiscovery::restore_tombstone(const TombstoneRow& row, Instant now) {
  const TombKey key{row.digest, row.author};
  // An existing tombstone wins. A restored one is stamped with `now`, so its lifetime counts from
  // the restore.
  if (tombstones_.contains(key)) return false;
  store_tombstone(key, row.issued, now);
  return true;
}

size_t BlobDiscovery::expire_tombstones(Instant now) {
  size_t dropped = 0;
  while (!tombstones_by_age_.empty()) {
    auto oldest = tombstones_by_age_.begin();
    // The age index is ordered by arrival, so the first tombstone that is still young ends the
    // sweep.
    if (whole_secs_since(now, oldest->first.first) < kTombstoneLifetimeSecs) break;
    tombstones_.erase(oldest->second);
    tombstones_by_age_.erase(oldest);
    ++dropped;
  }
  return dropped;
}

}  // namespace mirvel::node
