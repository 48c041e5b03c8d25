#include "content/blob_index.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/key.h"
#include "content/blob.h"

namespace mirvel::node {

namespace {

// How far ahead of the scan `near` asks for slots: 256 slots, 5 KB.
constexpr size_t kPrefetchSlots = 256;

}  // namespace

// ---------------------------------------------------------------------------------------------
// BlobIndex

void BlobIndex::SummaryRun::push_back(Summary s) {
  if (chunks_.empty() || chunks_.back().size() == kChunk) {
    chunks_.emplace_back();
    chunks_.back().reserve(kChunk);
  }
  chunks_.back().push_back(std::move(s));
}

GestureKey BlobIndex::bucket_key(const GestureKey& key) {
  GestureKey out = key;
  out.bytes[17] = out.bytes[18] = out.bytes[19] = 0;
  return out;
}

void BlobIndex::push(List& list, LinkField field, uint32_t slot) {
  Links& l = links_[slot].*field;
  l.prev = list.tail;
  l.next = kNone;
  if (list.tail == kNone) {
    list.head = slot;
  } else {
    (links_[list.tail].*field).next = slot;
  }
  list.tail = slot;
  ++list.count;
}

void BlobIndex::unlink(List& list, LinkField field, uint32_t slot) {
  Links& l = links_[slot].*field;
  if (l.prev == kNone) {
    list.head = l.next;
  } else {
    (links_[l.prev].*field).next = l.next;
  }
  if (l.next == kNone) {
    list.tail = l.prev;
  } else {
    (links_[l.next].*field).prev = l.prev;
  }
  l = Links{};
  --list.count;
}

std::vector<Summary> BlobIndex::at(const GestureKey& key, size_t limit) const {
  std::vector<Summary> out;
  auto it = places_.find(bucket_key(key));
  if (it == places_.end()) return out;
  out.reserve(std::min<size_t>(it->second.count, limit));
  for (uint32_t p = it->second.head; p != kNone && out.size() < limit; p = links_[p].place.next)
    out.push_back(summaries_[p]);
  return out;
}

std::vector<Summary> BlobIndex::newest_at(const GestureKey& key, size_t limit) const {
  std::vector<Summary> out;
  auto it = places_.find(bucket_key(key));
  if (it == places_.end() || limit == 0) return out;
  // Slots only (a place holds at most kMaxSummariesPerPlace): the summaries left out are never
  // copied.
  std::vector<uint32_t> slots;
  slots.reserve(it->second.count);
  for (uint32_t p = it->second.head; p != kNone; p = links_[p].place.next)
    slots.push_back(p);
  auto newer = [this](uint32_t a, uint32_t b) {
    if (summaries_[a].published != summaries_[b].published)
      return summaries_[a].published > summaries_[b].published;
    return a > b;
  };
  const size_t n = std::min(limit, slots.size());
  std::partial_sort(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(n), slots.end(),
                    newer);
  // Handed out in insertion order, as `at` hands them out.
  std::sort(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(n));
  out.reserve(n);
  for (size_t i = 0; i < n; ++i)
    out.push_back(summaries_[slots[i]]);
  return out;
}

std::vector<NearSummary> BlobIndex::near(const GestureKey& key, size_t n) const {
  std::vector<NearSummary> out;
  const size_t want = std::min(n, live_);
  if (want == 0) return out;
  ++scans_;

  struct Candidate {
    uint32_t distance;
    uint32_t slot;
  };
  // Distance first; a tie goes to the lower bucket key (so one place's summaries stay together),
  // then to the earlier insertion.
  auto before = [this](const Candidate& a, const Candidate& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    if (a.slot == b.slot) return false;
    const int c = std::memcmp(scan_[a.slot].key.bytes.data(), scan_[b.slot].key.bytes.data(),
                              ScanSlot::kPlaceBytes);
    if (c != 0) return c < 0;
    return seq_[a.slot] < seq_[b.slot];
  };

  // A bounded max-heap of the best so far: once it is full nearly every slot loses against its
  // top on the distance alone.
  std::vector<Candidate> heap;
  heap.reserve(want);
  const ScanSlot* slots = scan_.data();
  const size_t total = scan_.size();
  size_t p = 0;
  for (; p < total && heap.size() < want; ++p) {
    if (slots[p].flags() & kDead) continue;
    heap.push_back({key::key_distance(key, slots[p].key), static_cast<uint32_t>(p)});
    std::push_heap(heap.begin(), heap.end(), before);
  }
  for (; p < total; ++p) {
    // The scan is bound by memory latency: the hardware prefetcher alone runs dry, and asking
    // for slots a few kilobytes ahead halves the time of a million-slot scan.
    if (p + kPrefetchSlots < total) __builtin_prefetch(&slots[p + kPrefetchSlots]);
    const uint32_t d = key::key_distance(key, slots[p].key);
    if (d > heap.front().distance) continue;
    if (slots[p].flags() & kDead) continue;
    const Candidate c{d, static_cast<uint32_t>(p)};
    if (!before(c, heap.front())) continue;
    std::pop_heap(heap.begin(), heap.end(), before);
    heap.back() = c;
    std::push_heap(heap.begin(), heap.end(), before);
  }
  std::sort_heap(heap.begin(), heap.end(), before);

  out.reserve(heap.size());
  for (const Candidate& c : heap)
    out.push_back({c.distance, summaries_[c.slot]});
  return out;
}

void BlobIndex::put(const Summary& s, bool held, uint64_t source) {
  ++generation_;
  const GestureKey bucket = bucket_key(s.gesture_key);
  auto dit = digests_.find(s.digest);
  if (dit == digests_.end()) {
    append(s, bucket, held, source);
    return;
  }

  DigestInfo& info = dit->second;
  if (held && !info.held) {
    info.held = true;
    for (uint32_t p = info.list.head; p != kNone; p = links_[p].digest.next) {
      unshare(p);
      unlink(gossip_, &SlotLinks::age, p);
      push(held_, &SlotLinks::age, p);
      scan_[p].set_flags(scan_[p].flags() | kHeld);
    }
  }
  if (held) {
    for (uint32_t p = info.list.head; p != kNone; p = links_[p].digest.next) {
      Summary& t = summaries_[p];
      t.author = s.author;
      t.kind = s.kind;
      t.bytes = s.bytes;
      t.published = s.published;
      t.host = s.host;
    }
  }

  for (uint32_t p = info.list.head; p != kNone; p = links_[p].digest.next) {
    if (!scan_[p].is_place(bucket)) continue;
    Summary& t = summaries_[p];
    // Where a held blob is served is ours to say: our greetings name that host, and a peer must
    // not be able to point them elsewhere.
    if (!info.held) t.host = s.host;
    // A held blob's time is the signed one; announcements do not move it.
    if (!info.held) t.published = std::max(t.published, s.published);
    return;
  }
  // The bound is on what peers file: only our own `hold` may add a place beyond it.
  if (!held && info.list.count >= kMaxPlacesPerDigest) return;

  // Another place for a known digest: the digest keeps its one description.
  Summary entry = s;
  const Summary& description = summaries_[info.list.head];
  entry.author = description.author;
  entry.kind = description.kind;
  entry.bytes = description.bytes;
  if (info.held) {
    entry.published = description.published;
    entry.host = description.host;
  }
  append(std::move(entry), bucket, info.held, source);
}

void BlobIndex::unshare(uint32_t slot) {
  const PeerId& author = summaries_[slot].author;
  if (auto a = authors_.find(author); a != authors_.end()) {
    unlink(a->second, &SlotLinks::author, slot);
    if (a->second.count == 0) authors_.erase(a);
  }
  if (auto so = source_lines_.find(sources_[slot]); so != source_lines_.end()) {
    unlink(so->second, &SlotLinks::source, slot);
    if (so->second.count == 0) source_lines_.erase(so);
  }
}

size_t BlobIndex::count_of_author(const PeerId& author) const {
  auto it = authors_.find(author);
  return it == authors_.end() ? 0 : it->second.count;
}

size_t BlobIndex::count_of_source(uint64_t source) const {
  auto it = source_lines_.find(source);
  return it == source_lines_.end() ? 0 : it->second.count;
}

void BlobIndex::append(Summary s, const GestureKey& bucket, bool held, uint64_t source) {
  if (!held) {
    // Past its share, an author's or a source's own oldest gossip makes room.
    if (auto a = authors_.find(s.author); a != authors_.end() && a->second.count >= max_per_author_)
      kill(a->second.head);
    if (auto so = source_lines_.find(source);
        source != kNoSource && so != source_lines_.end() && so->second.count >= max_per_source_)
      kill(so->second.head);
  }
  if (auto full = places_.find(bucket);
      full != places_.end() && full->second.count >= kMaxSummariesPerPlace) {
    uint32_t victim = full->second.head;
    while (victim != kNone && (scan_[victim].flags() & kHeld))
      victim = links_[victim].place.next;
    if (victim != kNone) {
      kill(victim);
    } else if (!held) {
      return;
    }
  }
  if (live_ >= max_summaries_) {
    // Held blobs are this node's own knowledge, not peers' noise: gossip never pushes them out.
    // They are as many as the store holds, so they may go past the bound; gossip then waits.
    if (gossip_.head != kNone) {
      kill(gossip_.head);
    } else if (!held) {
      return;
    }
  }
  // Looked up only now: the eviction may have erased this digest's or this place's record.
  DigestInfo& info = digests_[s.digest];
  info.held = info.held || held;
  List& place = places_[bucket];
  ScanSlot slot{bucket};
  slot.set_flags(info.held ? kHeld : 0);
  uint32_t p;
  if (!free_.empty()) {
    p = free_.back();
    free_.pop_back();
    scan_[p] = slot;
    summaries_[p] = std::move(s);
    seq_[p] = next_seq_++;
    sources_[p] = source;
  } else {
    p = static_cast<uint32_t>(scan_.size());
    scan_.push_back(slot);
    summaries_.push_back(std::move(s));
    links_.emplace_back();
    seq_.push_back(next_seq_++);
    sources_.push_back(source);
  }
  push(place, &SlotLinks::place, p);
  push(info.list, &SlotLinks::digest, p);
  push(info.held ? held_ : gossip_, &SlotLinks::age, p);
  if (!info.held) {
    push(authors_[summaries_[p].author], &SlotLinks::author, p);
    if (source != kNoSource) push(source_lines_[source], &SlotLinks::source, p);
  }
  ++live_;
}

void BlobIndex::kill(uint32_t slot) {
  ScanSlot& s = scan_[slot];
  auto place = places_.find(s.bucket());
  unlink(place->second, &SlotLinks::place, slot);
  if (place->second.count == 0) places_.erase(place);
  auto same = digests_.find(summaries_[slot].digest);
  unlink(same->second.list, &SlotLinks::digest, slot);
  if (same->second.list.count == 0) digests_.erase(same);
  if (!(s.flags() & kHeld)) unshare(slot);
  unlink((s.flags() & kHeld) ? held_ : gossip_, &SlotLinks::age, slot);
  s.set_flags(kDead);
  free_.push_back(slot);
  --live_;
}

void BlobIndex::remove(const Digest& digest) {
  ++generation_;
  auto it = digests_.find(digest);
  if (it == digests_.end()) return;
  std::vector<uint32_t> slots;
  for (uint32_t p = it->second.list.head; p != kNone; p = links_[p].digest.next)
    slots.push_back(p);
  for (uint32_t p : slots)
    kill(p);
}

const Summary* BlobIndex::first_of(const Digest& digest) const {
  auto it = digests_.find(digest);
  if (it == digests_.end()) return nullptr;
  return &summaries_[it->second.list.head];
}

std::vector<GestureKey> BlobIndex::places_of(const Digest& digest) const {
  std::vector<GestureKey> out;
  auto it = digests_.find(digest);
  if (it == digests_.end()) return out;
  for (uint32_t p = it->second.list.head; p != kNone; p = links_[p].digest.next)
    out.push_back(summaries_[p].gesture_key);
  return out;
}

bool BlobIndex::is_held(const Digest& digest) const {
  auto it = digests_.find(digest);
  return it != digests_.end() && it->second.held;
}

// ---------------------------------------------------------------------------------------------
// BlobDiscovery

schema::Frame announce_frame(const Summary& s, uint8_t hop, const std::optional<Digest>& root) {
  return schema::Frame{schema::SCHEMA_VERSION,
                       schema::body::Blob{schema::blob::Announce{s, hop, root}}};
}

size_t BlobDiscovery::TombKeyHash::operator()(const TombKey& k) const noexcept {
  std::array<uint8_t, 64> bytes;
  std::memcpy(bytes.data(), k.digest.data(), 32);
  std::memcpy(bytes.data() + 32, k.author.bytes.data(), 32);
  return keyed_hash(bytes);
}

bool BlobDiscovery::mark_seen(const Digest& digest) {
  if (!seen_.insert(digest).second) return false;
  seen_order_.push_back(digest);
  while (seen_order_.size() > kSeenWindow) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  return true;
}

void BlobDiscovery::record_root(const Digest& digest, const Digest& root) {
  ++roots_generation_;
  auto [it, inserted] = roots_.try_emplace(digest, root);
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

void BlobDiscovery::drop_tombstone(TombKey key) {
  auto it = tombstones_.find(key);
  if (it == tombstones_.end()) return;
  const AgeKey age{it->second.received, it->second.seq};
  tombstones_by_age_.erase(age);
  unknown_by_age_.erase(age);
  if (auto of = tombstones_of_.find(key.author); of != tombstones_of_.end()) {
    of->second.erase(age);
    if (of->second.empty()) tombstones_of_.erase(of);
  }
  tombstones_.erase(it);
}

size_t BlobDiscovery::tombstone_count_of(const PeerId& author) const {
  auto it = tombstones_of_.find(author);
  return it == tombstones_of_.end() ? 0 : it->second.size();
}

void BlobDiscovery::store_tombstone(const TombKey& key, uint64_t issued, Instant received,
                                    bool known) {
  if (auto it = tombstones_.find(key); it != tombstones_.end()) {
    known = known || it->second.known;
    drop_tombstone(key);
  } else if (tombstone_count_of(key.author) >= kMaxTombstonesPerAuthor) {
    drop_tombstone(TombKey{tombstones_of_.at(key.author).begin()->second, key.author});
  }
  if (tombstones_.size() >= kMaxTombstones) {
    auto& line = unknown_by_age_.empty() ? tombstones_by_age_ : unknown_by_age_;
    drop_tombstone(line.begin()->second);
  }
  const TombEntry entry{issued, received, next_tomb_seq_++, known};
  const AgeKey age{received, entry.seq};
  tombstones_.emplace(key, entry);
  tombstones_by_age_.emplace(age, key);
  if (!known) unknown_by_age_.emplace(age, key);
  tombstones_of_[key.author].emplace(age, key.digest);
}

void BlobDiscovery::index_held(const Summary& s) {
  if (tombstoned(s.digest, s.author)) return;
  mark_seen(s.digest);
  index_.hold(s);
}

Effects BlobDiscovery::on_announce(const Summary& s, uint8_t hop, const std::optional<Digest>& root,
                                   const SocketAddr& from, std::span<const SocketAddr> members) {
  Effects out;
  if (tombstoned(s.digest, s.author)) return out;
  if (!mark_seen(s.digest)) return out;
  // The content root of a blob we hold is the one we recorded for it, not a peer's word.
  if (root && !index_.is_held(s.digest)) record_root(s.digest, *root);
  index_.upsert(s, network_host(from));

  // A host of 0.0.0.0 or port 0 names nowhere: dialling it would reach this very machine. Only
  // a daemon root can still find such a blob.
  const bool reachable = !s.host.is_unspecified() && s.host.port() != 0;
  if (reachable || root) {
    for (const GestureKey& wanted : interest_order_) {
      if (key::key_distance(s.gesture_key, wanted) <= kFetchDistance) {
        out.push_back(effect::FetchBlobNeeded{s.digest, s.host, s.author, s.gesture_key, root});
        break;
      }
    }
  }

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
  if (!verify_retraction(author, digest, issued, signature)) return {};
  const TombKey key{digest, author};
  if (auto it = tombstones_.find(key); it != tombstones_.end() && it->second.issued >= issued)
    return {};
  // Held blobs are indexed too.
  const Summary* indexed = index_.first_of(digest);
  store_tombstone(key, issued, now, indexed != nullptr);
  if (indexed == nullptr) return {};
  // Passed on even when the description here names another author: that description may be the
  // lie, and the nodes the retraction reaches may know better.
  if (indexed->author != author) return {.forget = false, .forward = true};
  index_.remove(digest);
  return {.forget = true, .forward = true};
}

void BlobDiscovery::note_interest(const GestureKey& key, Instant now) {
  auto [it, inserted] = interests_.try_emplace(key, now);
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
  mark_seen(s.digest);
  if (root) record_root(s.digest, *root);
  note_interest(s.gesture_key, now);
  index_.hold(s);
  Effects out;
  out.reserve(peers.size());
  const schema::Frame frame = announce_frame(s, 0, root);
  for (const SocketAddr& to : peers)
    out.push_back(effect::Send{to, frame});
  return out;
}

std::vector<schema::Frame> BlobDiscovery::greeting_frames(const GestureKey& key,
                                                          const PeerId& own) const {
  if (greeting_ && greeting_->key == key && greeting_->own == own &&
      greeting_->index_generation == index_.generation() &&
      greeting_->roots_generation == roots_generation_)
    return greeting_->frames;
  std::vector<schema::Frame> out;
  // Own blobs are the ones this node holds: a peer can claim any author for a summary, and this
  // node must not vouch for it.
  for (const NearSummary& n : index_.near(key, kGreetingNearest)) {
    if (n.summary.author != own || !index_.is_held(n.summary.digest)) continue;
    out.push_back(announce_frame(n.summary, 0, root_of(n.summary.digest)));
  }
  greeting_ = GreetingCache{key, own, index_.generation(), roots_generation_, out};
  return out;
}

std::vector<schema::Frame> BlobDiscovery::nearby_announce_frames_excluding(
    const GestureKey& key, const DigestSet& exclude) const {
  std::vector<schema::Frame> out;
  for (const NearSummary& n : index_.near(key, kNearbyNearest)) {
    if (exclude.contains(n.summary.digest)) continue;
    out.push_back(announce_frame(n.summary, 0, root_of(n.summary.digest)));
  }
  return out;
}

std::vector<TombstoneRow> BlobDiscovery::tombstones_snapshot() const {
  std::vector<TombstoneRow> out;
  out.reserve(tombstones_.size());
  for (const auto& [age, key] : tombstones_by_age_)
    out.push_back(TombstoneRow{key.digest, key.author, tombstones_.at(key).issued});
  return out;
}

std::vector<TombstoneRow> BlobDiscovery::tombstones_snapshot(Instant now, uint64_t unix_now) const {
  std::vector<TombstoneRow> out;
  out.reserve(tombstones_.size());
  for (const auto& [age, key] : tombstones_by_age_) {
    const uint64_t held_for = whole_secs_since(now, age.first);
    out.push_back(TombstoneRow{key.digest, key.author, tombstones_.at(key).issued,
                               unix_now > held_for ? unix_now - held_for : 0});
  }
  return out;
}

bool BlobDiscovery::restore_tombstone(const TombstoneRow& row, Instant now) {
  const TombKey key{row.digest, row.author};
  if (tombstones_.contains(key)) return false;
  // A saved tombstone outlived the flood it may have come with; it is kept like one of a known
  // blob (the blob itself is gone from the index by now).
  store_tombstone(key, row.issued, now, true);
  return true;
}

bool BlobDiscovery::restore_aged_tombstone(const TombstoneRow& row, Instant now, uint64_t age) {
  if (age >= kTombstoneLifetimeSecs) return false;
  const TombKey key{row.digest, row.author};
  if (tombstones_.contains(key)) return false;
  // Kept like the tombstone of a known blob: see the other `restore_tombstone`.
  store_tombstone(key, row.issued, now - std::chrono::seconds(age), true);
  return true;
}

size_t BlobDiscovery::expire_tombstones(Instant now) {
  size_t dropped = 0;
  while (!tombstones_by_age_.empty()) {
    auto oldest = tombstones_by_age_.begin();
    if (whole_secs_since(now, oldest->first.first) < kTombstoneLifetimeSecs) break;
    drop_tombstone(oldest->second);
    ++dropped;
  }
  return dropped;
}

}  // namespace mirvel::node
