/*
 * Tests BlobIndex, which files blob summaries under gesture-key places, and BlobDiscovery, which
 * takes in announcements, retractions, interests and greetings on top of that index. Small
 * builders make keys at an exact distance from kOrigin, digests, identities, addresses and
 * summaries, and build the effects and frames the code under test should emit. The index tests
 * check how summaries merge and evict, with a randomized run compared against IndexModel, a plain
 * reference model of what the index should keep. The discovery tests feed on_announce, on_retract,
 * restore_tombstone, publish and the greeting calls in sequence, then check the returned effects,
 * the index contents and the tombstones.
 */
#include "content/blob_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "base/key.h"
#include "content/blob.h"
#include "node/substrate.h"

namespace mirvel::node {
namespace {

using namespace std::chrono_literals;
using schema::blob::Announce;
using schema::blob::Codec;
using schema::blob::GesturePath;
using schema::blob::Recording;

// Base time for the tests: tombstone receipt times and expiry are measured from it.
const Instant kT0 = Instant(1000s);

// A version-2 key exactly `d` from kOrigin (up to 316): code nibbles of up to 8 each, then the
// shape bytes, whose differences count an eighth.
GestureKey key_at(uint32_t d) {
  // Byte 0 holds the version. Each code byte below takes up to 16 of the distance as two nibbles.
  // For example, key_at(20) gives byte 1 = 0x88 (8 and 8), then byte 2 = 0x40 (the remaining 4),
  // and stops.
  GestureKey k;
  k.bytes[0] = 0x20;
  for (size_t i = 1; i <= 12 && d > 0; ++i) {
    const uint32_t hi = std::min<uint32_t>(d, 8);
    d -= hi;
    const uint32_t lo = std::min<uint32_t>(d, 8);
    d -= lo;
    k.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // The 316 ceiling is 12 code bytes × 16 = 192, plus 4 shape bytes × 31 = 124. The largest shape
  // byte, 31 × 8 = 248, still fits in a uint8_t.
  for (size_t i = 13; i <= 16 && d > 0; ++i) {
    const uint32_t v = std::min<uint32_t>(d, 31);
    d -= v;
    k.bytes[i] = static_cast<uint8_t>(v * 8);
  }
  return k;
}
// All-zero code and shape bytes after the version byte: the point every key_at distance is
// measured from.
const GestureKey kOrigin = key_at(0);

// The n-th of many distinct places, all far from kOrigin's neighbourhood only by their codes.
GestureKey nth_place(uint32_t n) {
  // Bytes 14 and 15 carry the low 16 bits of n, so up to 65536 keys differ. For example, n = 500
  // sets byte 14 to 0xF4 and byte 15 to 0x01.
  GestureKey k = kOrigin;
  k.bytes[14] = static_cast<uint8_t>(n);
  k.bytes[15] = static_cast<uint8_t>(n >> 8);
  return k;
}

// The first four bytes hold n little-endian. The rest share one filler, so two digests are equal
// exactly when their n agree within 32 bits.
Digest digest(uint32_t n) {
  Digest d;
  d.fill(0xd1);
  for (size_t i = 0; i < 4; ++i)
    d[i] = static_cast<uint8_t>(n >> (8 * i));
  return d;
}

// Each seed byte builds its Identity once and caches it in a function-local map. The returned
// reference stays valid across later calls because std::map never moves its nodes.
const Identity& identity(uint8_t n) {
  static std::map<uint8_t, Identity> made;
  auto it = made.find(n);
  if (it == made.end()) {
    Identity::Seed seed;
    seed.fill(n);
    it = made.emplace(n, Identity::from_seed(seed)).first;
  }
  return it->second;
}
const Identity& author() {
  return identity(1);
}
const Identity& stranger() {
  return identity(2);
}
const Identity& own() {
  return identity(3);
}

// Every test address sits in one private /24 and differs only in its last byte and port.
SocketAddr v4(uint8_t last, uint16_t port = 9000) {
  return SocketAddr::v4({10, 0, 0, last}, port);
}
const SocketAddr kSender = v4(1);
const SocketAddr kA = v4(2);
const SocketAddr kB = v4(3);

// Every summary here has the same Opus recording kind and a byte size of 300. Tests vary only the
// digest, place, author, publication value and host.
Summary summary(uint32_t n, const GestureKey& key, const PeerId& by, uint64_t published = 100,
                SocketAddr host = v4(50, 7000)) {
  return Summary{key, digest(n), by, Recording{Codec::Opus, 1500}, published, 300, host};
}

Digest root(uint8_t n) {
  Digest r;
  r.fill(n);
  return r;
}

// The FetchBlobNeeded effect that on_announce or publish should produce for s. It carries the
// summary's own host and author, plus whatever root came with the announcement.
Effect fetch(const Summary& s, std::optional<Digest> r = std::nullopt) {
  return effect::FetchBlobNeeded{s.digest, s.host, s.author, s.gesture_key, r};
}

// The Send effect expected when an announcement of s is passed to one address at the given hop
// count.
Effect announce_to(const SocketAddr& to, const Summary& s, uint8_t hop,
                   std::optional<Digest> r = std::nullopt) {
  return effect::Send{to, announce_frame(s, hop, r)};
}

// Signs with the same identity whose peer id is passed, so the signature verifies unless a test
// changes something. now defaults to kT0, which tombstone receipt times are checked against.
RetractVerdict retract(BlobDiscovery& d, const Identity& by, const Digest& dg, uint64_t issued,
                       Instant now = kT0) {
  const Signature sig = sign_retraction(by, dg, issued);
  return d.on_retract(dg, by.peer_id(), issued, sig, now);
}

std::vector<Digest> digests_of(const std::vector<Summary>& v) {
  std::vector<Digest> out;
  for (const Summary& s : v)
    out.push_back(s.digest);
  return out;
}
std::vector<uint32_t> distances_of(const std::vector<NearSummary>& v) {
  std::vector<uint32_t> out;
  for (const NearSummary& n : v)
    out.push_back(n.distance);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The index

TEST(BlobIndexTest, AtIgnoresOnlyTheHeadingAndSpareBytes) {
  // Bytes 17 to 19 are left out of the place, while byte 16 and byte 1 belong to it. The model's
  // bucket() zeroes the same three bytes.
  const struct {
    size_t byte;
    bool found;
  } cases[] = {{17, true}, {18, true}, {19, true}, {16, false}, {1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byte);
    BlobIndex idx;
    const Summary s = summary(1, key_at(20), author().peer_id());
    idx.upsert(s);
    GestureKey probe = s.gesture_key;
    // Flipping bit 0x40 of a place byte moves the probe to another place, so at() finds nothing
    // there.
    probe.bytes[c.byte] ^= 0x40;
    EXPECT_EQ(idx.at(probe), c.found ? std::vector<Summary>{s} : std::vector<Summary>{});
  }
}

// Within one place, a repeat of a digest takes the newest host and the larger published value but
// keeps the stored byte size. At another place, the digest gets its own entry, which copies the
// first entry's description but keeps its own host and published value.
TEST(BlobIndexTest, UpsertMergesOnlyWithinAPlace) {
  const Summary first = summary(1, key_at(20), author().peer_id(), 500, v4(50));
  const struct {
    const char* name;
    size_t changed_byte;  // 0: the same key
    uint64_t published;
    size_t places;
    uint64_t merged_published;
  } cases[] = {
      {"heading only", 17, 900, 1, 900},
      {"older publication", 0, 100, 1, 500},
      {"another place", 5, 900, 2, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlobIndex idx;
    idx.upsert(first);
    Summary second = first;
    if (c.changed_byte != 0) second.gesture_key.bytes[c.changed_byte] ^= 0x01;
    second.published = c.published;
    second.host = v4(60);
    second.bytes = 999;  // the description stays as first stored
    idx.upsert(second);

    EXPECT_EQ(idx.size(), c.places);
    const std::vector<Summary> here = idx.at(first.gesture_key);
    ASSERT_EQ(here.size(), 1u);
    EXPECT_EQ(here[0].gesture_key, first.gesture_key);
    EXPECT_EQ(here[0].bytes, 300u);
    if (c.places == 1) {
      EXPECT_EQ(here[0].host, v4(60));
      EXPECT_EQ(here[0].published, c.merged_published);
    } else {
      EXPECT_EQ(here[0], first);
      const std::vector<Summary> there = idx.at(second.gesture_key);
      ASSERT_EQ(there.size(), 1u);
      EXPECT_EQ(there[0].host, v4(60));
      EXPECT_EQ(there[0].bytes, 300u);
    }
  }
}

// upsert stops adding places for a digest at kMaxPlacesPerDigest, dropping the five extra ones,
// but hold still adds one more place past that bound.
TEST(BlobIndexTest, OneDigestIsFiledUnderBoundedPlacesUnlessHeld) {
  BlobIndex idx;
  for (uint32_t p = 0; p < BlobIndex::kMaxPlacesPerDigest + 5; ++p)
    idx.upsert(summary(1, nth_place(p), author().peer_id()));
  EXPECT_EQ(idx.size(), BlobIndex::kMaxPlacesPerDigest);
  idx.hold(summary(1, nth_place(999), author().peer_id()));
  EXPECT_EQ(idx.size(), BlobIndex::kMaxPlacesPerDigest + 1);
}

// Once the seen window has forgotten a held digest, peers can announce it again at new places;
// holding it must not lift the bound for them, or one digest fills the index with summaries that
// eviction spares and every later merge of it walks them all.
TEST(BlobIndexTest, PeersCannotFileAHeldDigestUnderEndlessPlaces) {
  // The held first place counts toward the bound for gossip: peers add places only until the
  // digest reaches kMaxPlacesPerDigest. After that, only another hold goes beyond it.
  BlobIndex idx;
  idx.hold(summary(1, nth_place(0), own().peer_id()));
  for (uint32_t p = 1; p < BlobIndex::kMaxPlacesPerDigest + 50; ++p)
    idx.upsert(summary(1, nth_place(p), stranger().peer_id()));
  EXPECT_EQ(idx.size(), BlobIndex::kMaxPlacesPerDigest);
  idx.hold(summary(1, nth_place(999), own().peer_id()));
  EXPECT_EQ(idx.size(), BlobIndex::kMaxPlacesPerDigest + 1);
}

// The place receives kMaxSummariesPerPlace + 11 summaries in all. The held one stays and the
// gossiped digests 1 to 11 leave, so the list is the held digest followed by digests 12 to max +
// 10, in insertion order.
TEST(BlobIndexTest, AFloodedPlaceMakesRoomFromItsOldestGossip) {
  BlobIndex idx;
  const GestureKey place = key_at(20);
  idx.hold(summary(0, place, own().peer_id()));
  for (uint32_t n = 1; n <= BlobIndex::kMaxSummariesPerPlace + 10; ++n)
    idx.upsert(summary(n, place, stranger().peer_id()));
  const std::vector<Summary> here = idx.at(place);
  ASSERT_EQ(here.size(), BlobIndex::kMaxSummariesPerPlace);
  EXPECT_EQ(here.front().digest, digest(0));  // held: stays
  EXPECT_EQ(here[1].digest, digest(12));      // the eleven oldest gossiped ones made room
  EXPECT_EQ(here.back().digest, digest(BlobIndex::kMaxSummariesPerPlace + 10));
  EXPECT_EQ(idx.size(), BlobIndex::kMaxSummariesPerPlace);
}

// An empty index and n = 0 both give nothing. A key with version byte 0x10 is reported at distance
// 65536, which sorts it after every same-version place. With n = 2 the list is cut after the two
// nearest.
TEST(BlobIndexTest, NearEdges) {
  BlobIndex idx;
  EXPECT_TRUE(idx.near(kOrigin, 5).empty());
  GestureKey old_version = key_at(3);
  old_version.bytes[0] = 0x10;
  idx.upsert(summary(1, old_version, author().peer_id()));
  idx.upsert(summary(2, key_at(40), author().peer_id()));
  idx.upsert(summary(3, key_at(7), author().peer_id()));

  EXPECT_TRUE(idx.near(kOrigin, 0).empty());
  EXPECT_EQ(distances_of(idx.near(kOrigin, 100)), (std::vector<uint32_t>{7, 40, 65536}));
  EXPECT_EQ(distances_of(idx.near(kOrigin, 2)), (std::vector<uint32_t>{7, 40}));
}

TEST(BlobIndexTest, NearKeepsAPlaceTogetherInInsertionOrder) {
  // Two places at the same distance, their summaries filed alternately.
  GestureKey x = key_at(8);
  // Setting byte 2 to 0x80 puts y at distance 8 from kOrigin, the same distance as x = key_at(8),
  // but at a different place.
  GestureKey y = kOrigin;
  y.bytes[2] = 0x80;
  ASSERT_EQ(key::key_distance(kOrigin, y), 8u);
  BlobIndex idx;
  for (uint32_t n = 0; n < 6; ++n) {
    GestureKey k = n % 2 ? y : x;
    k.bytes[17] = static_cast<uint8_t>(n);  // headings differ, places do not
    idx.upsert(summary(n, k, author().peer_id()));
  }
  const std::vector<NearSummary> near = idx.near(kOrigin, 6);
  std::vector<Digest> got;
  for (const NearSummary& n : near)
    got.push_back(n.summary.digest);
  const std::vector<Digest> x_first = {digest(0), digest(2), digest(4),
                                       digest(1), digest(3), digest(5)};
  const std::vector<Digest> y_first = {digest(1), digest(3), digest(5),
                                       digest(0), digest(2), digest(4)};
  // Each place's summaries come out together in the order they were filed. Which of the two
  // equally distant places comes first is left open.
  EXPECT_TRUE(got == x_first || got == y_first);
}

// remove deletes every entry of the digest across all places, drops a place that becomes empty,
// and ignores digests it does not know.
TEST(BlobIndexTest, RemoveDeletesADigestFromEveryPlace) {
  BlobIndex idx;
  idx.upsert(summary(1, key_at(10), author().peer_id()));
  idx.upsert(summary(2, key_at(10), author().peer_id()));
  idx.upsert(summary(1, key_at(30), author().peer_id()));
  idx.remove(digest(1));
  EXPECT_EQ(digests_of(idx.at(key_at(10))), std::vector<Digest>{digest(2)});
  EXPECT_TRUE(idx.at(key_at(30)).empty());
  EXPECT_EQ(idx.first_of(digest(1)), nullptr);
  idx.remove(digest(77));  // unknown: nothing happens
  EXPECT_EQ(idx.size(), 1u);
}

// With a capacity of 3, the fourth summary evicts digest 1, the oldest one not held. The fifth
// evicts digest 3, skipping the held digest 2 even though it is older.
TEST(BlobIndexTest, EvictsTheOldestSummaryOfABlobNotHeld) {
  BlobIndex idx(3);
  idx.upsert(summary(1, key_at(10), author().peer_id()));
  idx.hold(summary(2, key_at(11), author().peer_id()));
  idx.upsert(summary(3, key_at(12), author().peer_id()));
  idx.upsert(summary(4, key_at(13), author().peer_id()));
  EXPECT_EQ(idx.size(), 3u);
  EXPECT_EQ(idx.first_of(digest(1)), nullptr);
  idx.upsert(summary(5, key_at(14), author().peer_id()));
  EXPECT_EQ(idx.first_of(digest(3)), nullptr);
  EXPECT_NE(idx.first_of(digest(2)), nullptr);  // held: outlives newer gossip
}

// Held blobs are this node's own knowledge: gossip never pushes them out. A full index of held
// blobs takes no gossip, and takes more held blobs beyond its bound (they are as many as the
// store holds).
TEST(BlobIndexTest, GossipNeverPushesOutAHeldBlob) {
  // The index is already at capacity with held blobs, so there is no eviction victim: the
  // stranger's gossip is refused, while another hold raises the size to 4.
  BlobIndex idx(3);
  for (uint32_t n = 1; n <= 3; ++n)
    idx.hold(summary(n, key_at(10 + n), author().peer_id()));
  idx.upsert(summary(4, key_at(14), stranger().peer_id()));
  EXPECT_EQ(idx.first_of(digest(4)), nullptr);
  for (uint32_t n = 1; n <= 3; ++n)
    EXPECT_NE(idx.first_of(digest(n)), nullptr) << n;
  idx.hold(summary(5, key_at(15), author().peer_id()));
  EXPECT_EQ(idx.size(), 4u);
}

// Past its share, an author's or a source's own oldest gossip makes room: a flood from one of
// them churns only what it brought.
TEST(BlobIndexTest, OneAuthorOrOneSourceChurnsOnlyItsOwnShare) {
  // The author share of 5 binds before the source share of 7 while one author floods from
  // source_b. Only that author's oldest entries are replaced, and the three entries from source_a
  // are never touched.
  BlobIndex idx(100, 5, 7);
  const uint64_t source_a = network_host(v4(1)), source_b = network_host(v4(2));
  for (uint32_t n = 0; n < 3; ++n)
    idx.upsert(summary(n, key_at(n), author().peer_id()), source_a);
  for (uint32_t n = 10; n < 30; ++n)
    idx.upsert(summary(n, key_at(n), stranger().peer_id()), source_b);
  // Twenty stranger summaries went in, and only the newest five (digests 25 to 29) remain.
  EXPECT_EQ(idx.count_of_author(stranger().peer_id()), 5u);
  EXPECT_EQ(idx.count_of_source(source_b), 5u);
  for (uint32_t n = 0; n < 3; ++n)
    EXPECT_NE(idx.first_of(digest(n)), nullptr) << n;
  EXPECT_NE(idx.first_of(digest(29)), nullptr) << "the newest of the flood stays";
  EXPECT_EQ(idx.first_of(digest(10)), nullptr) << "its oldest went";
  // Many authors from one source: the source's share binds.
  for (uint32_t n = 100; n < 120; ++n)
    idx.upsert(summary(n, key_at(n), identity(static_cast<uint8_t>(n)).peer_id()), source_b);
  // Twenty new authors from the same source each stay under the author share, so the source share
  // of 7 is what caps them.
  EXPECT_EQ(idx.count_of_source(source_b), 7u);
  for (uint32_t n = 0; n < 3; ++n)
    EXPECT_NE(idx.first_of(digest(n)), nullptr) << n;
}

// The index against a plain model of what it keeps: places in bucket-key order, each an
// insertion-ordered list; stable sort by distance for `near`. Its places never fill up (that
// bound has its own test above).
class IndexModel {
 public:
  // cap matches the capacity the real index is built with. Above it, append tries to evict before
  // filing anything.
  explicit IndexModel(size_t cap) : cap_(cap) {}

  // Mirrors upsert when hold is false and hold when it is true. A digest seen for the first time
  // is simply appended. Otherwise the existing entries, ordered by filing, are updated in place or
  // given one more place.
  void put(const Summary& s, bool hold) {
    const GestureKey b = bucket(s.gesture_key);
    std::vector<Entry*> same = entries_of(s.digest);
    if (same.empty()) {
      append(s, hold);
      return;
    }
    // A reference into held_, so the assignment below marks the digest as held for every later
    // call.
    bool& held = held_[s.digest];
    if (hold && !held) {
      for (Entry* e : same)
        e->held_order = next_order_++;
    }
    // A hold overwrites the description and publication of every entry of the digest, which is why
    // a peer's claim filed earlier ends up showing the held author and kind.
    if (hold) {
      held = true;
      for (Entry* e : same) {
        e->s.author = s.author;
        e->s.kind = s.kind;
        e->s.bytes = s.bytes;
        e->s.published = s.published;
        e->s.host = s.host;
      }
    }
    // A repeat at a place the digest already has adds no entry. For gossip about a digest that is
    // not held, the repeat refreshes the host and keeps the larger published value.
    for (Entry* e : same) {
      if (bucket(e->s.gesture_key) == b) {
        if (!held) e->s.host = s.host;
        if (!held) e->s.published = std::max(e->s.published, s.published);
        return;
      }
    }
    // Gossip cannot add a place beyond kMaxPlacesPerDigest. A hold can.
    if (!hold && same.size() >= BlobIndex::kMaxPlacesPerDigest) return;
    // A new place copies author, kind and bytes from the digest's oldest entry. Once the digest is
    // held, it also copies that entry's published value and host, so gossip cannot change them.
    Summary entry = s;
    entry.author = same[0]->s.author;
    entry.kind = same[0]->s.kind;
    entry.bytes = same[0]->s.bytes;
    if (held) {
      entry.published = same[0]->s.published;
      entry.host = same[0]->s.host;
    }
    append(entry, held);
  }

  // Erases every entry of the digest, drops places left empty so that at() and near() see no empty
  // lists, and forgets whether the digest was held.
  void remove(const Digest& d) {
    for (auto it = places_.begin(); it != places_.end();) {
      size_ -= std::erase_if(it->second, [&](const Entry& e) { return e.s.digest == d; });
      it = it->second.empty() ? places_.erase(it) : std::next(it);
    }
    held_.erase(d);
  }

  // Walks places in bucket-key order and entries in filing order, then sorts by distance with a
  // stable sort. This keeps ties in walk order, which is the ordering the index must reproduce
  // exactly.
  std::vector<NearSummary> near(const GestureKey& k, size_t n) const {
    std::vector<NearSummary> all;
    for (const auto& [b, list] : places_)
      for (const Entry& e : list)
        all.push_back({key::key_distance(k, b), e.s});
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.distance < b.distance; });
    if (all.size() > n) all.resize(n);
    return all;
  }

  std::vector<Summary> at(const GestureKey& k) const {
    std::vector<Summary> out;
    auto it = places_.find(bucket(k));
    if (it != places_.end())
      for (const Entry& e : it->second)
        out.push_back(e.s);
    return out;
  }

  // Returns the digest's earliest-filed entry, because entries_of sorts by seq.
  std::optional<Summary> first_of(const Digest& d) {
    std::vector<Entry*> same = entries_of(d);
    if (same.empty()) return std::nullopt;
    return same[0]->s;
  }

  size_t size() const { return size_; }

 private:
  // seq is unique per filed entry, and evict and first_of rely on it.
  struct Entry {
    Summary s;
    uint64_t seq;
    uint64_t held_order;  // when its blob became held
  };

  // A place is the key with bytes 17 to 19 cleared, so summaries that differ only in those bytes
  // share one list.
  static GestureKey bucket(GestureKey k) {
    k.bytes[17] = k.bytes[18] = k.bytes[19] = 0;
    return k;
  }

  // Collects pointers into the place lists. They stay valid only until the next append or erase
  // changes those vectors.
  std::vector<Entry*> entries_of(const Digest& d) {
    std::vector<Entry*> out;
    for (auto& [b, list] : places_)
      for (Entry& e : list)
        if (e.s.digest == d) out.push_back(&e);
    std::sort(out.begin(), out.end(), [](Entry* a, Entry* b) { return a->seq < b->seq; });
    return out;
  }

  // Filing order is recorded in seq. held_order only numbers entries of held digests.
  void append(const Summary& s, bool hold) {
    const bool held = held_[s.digest] || hold;
    // Gossip never pushes out a held blob: a full index of held blobs takes no gossip, and
    // takes held blobs beyond the bound.
    if (size() >= cap_ && !evict() && !held) {
      // The held_[...] lookup on the line above inserts a false flag, so a refused digest with no
      // entries leaves no flag behind.
      if (entries_of(s.digest).empty()) held_.erase(s.digest);
      return;
    }
    held_[s.digest] = held;
    places_[bucket(s.gesture_key)].push_back({s, next_seq_++, held ? next_order_++ : 0});
    ++size_;
  }

  // The oldest summary of a blob not held, if there is one.
  bool evict() {
    // Scans every entry for the smallest seq whose digest is not held. A held digest's entries are
    // never chosen, so gossip cannot evict them.
    const Entry* victim = nullptr;
    for (const auto& [b, list] : places_)
      for (const Entry& e : list)
        if (!held_[e.s.digest] && (!victim || e.seq < victim->seq)) victim = &e;
    if (!victim) return false;
    const uint64_t seq = victim->seq;
    const Digest d = victim->s.digest;
    for (auto it = places_.begin(); it != places_.end();) {
      // seq values are unique, so this erases exactly the one victim entry even if the digest also
      // sits at other places.
      size_ -= std::erase_if(it->second, [&](const Entry& e) { return e.seq == seq; });
      it = it->second.empty() ? places_.erase(it) : std::next(it);
    }
    if (entries_of(d).empty()) held_.erase(d);
    return true;
  }

  size_t cap_;
  // The count of entries across all places, kept in step by append, remove and evict.
  size_t size_ = 0;
  uint64_t next_seq_ = 0;
  uint64_t next_order_ = 0;
  // Ordered by bucket key, which fixes the walk order that near() must match.
  std::map<GestureKey, std::vector<Entry>> places_;
  // Absent and false both mean the digest is not held.
  std::map<Digest, bool> held_;
};

// Runs once with a small capacity, where eviction happens often, and once with the default
// kMaxSummaries.
TEST(BlobIndexTest, AgreesWithAPlainModelThroughMergesRemovalsAndEviction) {
  for (size_t cap : {size_t{300}, BlobIndex::kMaxSummaries}) {
    SCOPED_TRACE(cap);
    // A fixed seed makes each run repeatable: a failure reports the same cap and step every time.
    std::mt19937 rng(7);
    auto pick = [&](std::initializer_list<uint8_t> from) {
      return *(from.begin() + rng() % from.size());
    };
    // Few places and many ties: several places at one distance, headings that do not separate.
    auto random_key = [&] {
      GestureKey k;
      // About one key in eight gets the other version. Byte 17 differs from a place's other keys
      // only in its heading, so it never separates places.
      k.bytes[0] = rng() % 8 == 0 ? 0x10 : 0x20;
      k.bytes[1] = pick({0x00, 0x10, 0x01, 0x80});
      k.bytes[2] = pick({0x00, 0x11, 0x08});
      k.bytes[17] = static_cast<uint8_t>(rng() % 3);
      return k;
    };
    auto random_summary = [&] {
      // Only 200 digests, three authors and four hosts, so repeats, merges and removals of
      // already-filed digests happen often.
      return summary(rng() % 200, random_key(), identity(1 + rng() % 3).peer_id(), rng() % 50,
                     v4(static_cast<uint8_t>(rng() % 4)));
    };

    BlobIndex idx(cap);
    IndexModel model(cap);
    // About 60% of the steps gossip, 10% hold, 15% remove and 15% compare. ASSERT stops at the
    // first divergence, with the step number in the trace.
    for (int step = 0; step < 15000; ++step) {
      const unsigned op = rng() % 100;
      if (op < 60) {
        const Summary s = random_summary();
        idx.upsert(s);
        model.put(s, false);
      } else if (op < 70) {
        const Summary s = random_summary();
        idx.hold(s);
        model.put(s, true);
      } else if (op < 85) {
        const Digest d = digest(rng() % 200);
        idx.remove(d);
        model.remove(d);
      } else {
        SCOPED_TRACE(step);
        const GestureKey k = random_key();
        const size_t n = rng() % 40;
        // n ranges over 0 to 39, which covers both the empty result and cutting a list in the
        // middle.
        ASSERT_EQ(idx.near(k, n), model.near(k, n));
        ASSERT_EQ(idx.at(k), model.at(k));
        const Digest d = digest(rng() % 200);
        const Summary* first = idx.first_of(d);
        ASSERT_EQ(first ? std::optional<Summary>(*first) : std::nullopt, model.first_of(d));
        ASSERT_EQ(idx.size(), model.size());
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Announcements

TEST(BlobDiscoveryTest, FetchesWhenAWantedPlaceIsWithinTheFetchDistance) {
  // 100 is the largest distance that is fetched and 101 is not. Without any interest nothing is
  // fetched, but the summary is indexed in every case.
  const struct {
    uint32_t distance;
    bool wanted;
    bool fetched;
  } cases[] = {{100, true, true}, {101, true, false}, {0, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distance);
    ASSERT_EQ(key::key_distance(kOrigin, key_at(c.distance)), c.distance);
    BlobDiscovery d;
    if (c.wanted) {
      d.note_interest(nth_place(500), kT0);  // far away: the scan goes on past it
      d.note_interest(kOrigin, kT0);
    }
    const Summary s = summary(1, key_at(c.distance), author().peer_id());
    // Hop 2 with no members means nothing is forwarded, so the only possible effect is the fetch.
    EXPECT_EQ(d.on_announce(s, 2, std::nullopt, kSender, {}),
              c.fetched ? Effects{fetch(s)} : Effects{});
    EXPECT_EQ(d.index().at(s.gesture_key), std::vector<Summary>{s});
  }
}

// Hops 0 and 1 are forwarded with hop + 1 to every member except the sender. Hop 2 and above is
// not forwarded. The fetch comes first, followed by sends in member order, and the root travels
// with both.
TEST(BlobDiscoveryTest, PassesAnnouncementsOnForTwoHopsToAllButTheSender) {
  const std::vector<SocketAddr> members = {kA, kSender, kB};
  const struct {
    uint8_t hop;
    bool forwarded;
  } cases[] = {{0, true}, {1, true}, {2, false}, {255, false}};
  for (const auto& c : cases) {
    for (const std::optional<Digest>& r : {std::optional<Digest>{}, std::optional(root(9))}) {
      SCOPED_TRACE(fmt::format("hop {} root {}", c.hop, r.has_value()));
      BlobDiscovery d;
      d.note_interest(kOrigin, kT0);
      const Summary s = summary(1, key_at(5), author().peer_id());
      Effects want = {fetch(s, r)};
      if (c.forwarded) {
        const auto next = static_cast<uint8_t>(c.hop + 1);
        want.push_back(announce_to(kA, s, next, r));
        want.push_back(announce_to(kB, s, next, r));
      }
      EXPECT_EQ(d.on_announce(s, c.hop, r, kSender, members), want) << wire::debug(want);
      EXPECT_EQ(d.index().at(s.gesture_key), std::vector<Summary>{s});
      // root_of returns the root from the announcement, or nullopt when none came.
      EXPECT_EQ(d.root_of(s.digest), r);
    }
  }
}

// A repeated member address gets only one copy and the sender gets none. A long member list is cut
// at kMaxForwardTargets, and no fetch is among the effects because no place is wanted.
TEST(BlobDiscoveryTest, OneAnnouncementMakesOneCopyPerAddressAndBoundedCopies) {
  const Summary s = summary(1, key_at(5), author().peer_id());
  {
    BlobDiscovery d;
    const std::vector<SocketAddr> members = {kA, kA, kSender, kB, kA, kB};
    EXPECT_EQ(d.on_announce(s, 0, std::nullopt, kSender, members),
              (Effects{announce_to(kA, s, 1), announce_to(kB, s, 1)}));
  }
  {
    BlobDiscovery d;
    std::vector<SocketAddr> members;
    for (uint16_t p = 1; p <= 200; ++p)
      members.push_back(v4(9, p));
    EXPECT_EQ(d.on_announce(s, 0, std::nullopt, kSender, members).size(),
              BlobDiscovery::kMaxForwardTargets);
  }
}

// A host with an unspecified address of either family, or with port 0, cannot be fetched from.
// Such a summary is fetched only if a root came with it, but it is still indexed and forwarded
// either way.
TEST(BlobDiscoveryTest, AHostThatNamesNowhereIsFetchedOnlyByItsRoot) {
  const struct {
    const char* host;
    bool with_root;
    bool fetched;
  } cases[] = {
      {"192.0.2.1:7000", false, true}, {"0.0.0.0:7000", false, false}, {"[::]:7000", false, false},
      {"192.0.2.1:0", false, false},   {"0.0.0.0:7000", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} root {}", c.host, c.with_root));
    BlobDiscovery d;
    d.note_interest(kOrigin, kT0);
    const Summary s = summary(1, key_at(5), author().peer_id(), 100, *SocketAddr::parse(c.host));
    const std::optional<Digest> r = c.with_root ? std::optional(root(4)) : std::nullopt;
    const Effects got = d.on_announce(s, 1, r, kSender, std::vector{kA});
    Effects want;
    if (c.fetched) want.push_back(fetch(s, r));
    want.push_back(announce_to(kA, s, 2, r));
    EXPECT_EQ(got, want);
    EXPECT_EQ(d.index().size(), 1u);
  }
}

// The seen window holds 256 digests, and index_held also counts toward it. After 255 others the
// digest is still seen, so the repeat is ignored. After 256 it has left the window, so the repeat
// is taken in again: it is fetched, forwarded at hop 1, and stored with its new host.
TEST(BlobDiscoveryTest, RemembersTheLast256DigestsTakenIn) {
  const struct {
    uint32_t others;
    bool taken_in_again;
  } cases[] = {{255, false}, {256, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.others);
    BlobDiscovery d;
    d.note_interest(kOrigin, kT0);
    const Summary s = summary(1, key_at(5), author().peer_id(), 100, v4(50));
    // Hop 1 with one member: one fetch plus one forward at hop 2.
    ASSERT_EQ(d.on_announce(s, 1, root(7), kSender, std::vector{kA}).size(), 2u);

    // Again, even lower and from another host: already taken in.
    Summary again = s;
    again.host = v4(51);
    EXPECT_TRUE(d.on_announce(again, 0, std::nullopt, kSender, std::vector{kA}).empty());
    EXPECT_EQ(d.index().at(s.gesture_key)[0].host, v4(50));

    for (uint32_t n = 0; n < c.others; ++n)
      d.index_held(summary(1000 + n, nth_place(n), author().peer_id()));
    const Effects got = d.on_announce(again, 0, std::nullopt, kSender, std::vector{kA});
    if (c.taken_in_again) {
      // The fetch names this announcement's root (none), not the one recorded earlier.
      EXPECT_EQ(got, (Effects{fetch(again), announce_to(kA, again, 1)}));
      EXPECT_EQ(d.index().at(s.gesture_key)[0].host, v4(51));
      // The earlier root stays recorded, because an announcement that carries no root does not
      // clear it.
      EXPECT_EQ(d.root_of(s.digest), root(7));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

// index_held marks the digest seen, so a later announcement of it is neither fetched nor
// forwarded.
TEST(BlobDiscoveryTest, HeldBlobsEndTheirAnnouncements) {
  BlobDiscovery d;
  const Summary s = summary(1, key_at(5), author().peer_id());
  d.index_held(s);
  EXPECT_TRUE(d.is_seen(s.digest));
  EXPECT_TRUE(d.on_announce(s, 0, std::nullopt, kSender, std::vector{kA}).empty());
}

// ---------------------------------------------------------------------------------------------
// Retractions and tombstones

TEST(BlobDiscoveryTest, ATombstoneStopsAnnouncementsByItsOwnAuthorOnly) {
  // A tombstone stops only the author it names. The author's own announcements and index_held are
  // blocked and the digest is not marked seen, while the same digest announced under another
  // author is indexed and forwarded.
  BlobDiscovery d;
  const Summary by_author = summary(1, key_at(5), author().peer_id());
  // Kept, though not passed on: nothing here knew the digest.
  EXPECT_EQ(retract(d, author(), by_author.digest, 50), (RetractVerdict{false, false}));
  ASSERT_TRUE(d.tombstone(by_author.digest, author().peer_id()));

  EXPECT_TRUE(d.on_announce(by_author, 0, std::nullopt, kSender, std::vector{kA}).empty());
  EXPECT_FALSE(d.is_seen(by_author.digest));
  d.index_held(by_author);
  EXPECT_TRUE(d.index().empty());

  Summary by_other = by_author;
  by_other.author = stranger().peer_id();
  // The single effect is the forward to kA. No fetch is expected, because no place was noted as
  // wanted.
  EXPECT_EQ(d.on_announce(by_other, 0, std::nullopt, kSender, std::vector{kA}).size(), 1u);
  EXPECT_EQ(d.index().size(), 1u);
}

// A retraction replaces the stored tombstone only when its issued value is strictly higher and its
// signature verifies. The replacement also updates the receipt time, and the count stays at one
// per digest and author.
TEST(BlobDiscoveryTest, OnlyAStrictlyNewerRetractionReplacesTheTombstone) {
  const Summary s = summary(1, key_at(5), author().peer_id());
  const struct {
    const char* name;
    uint64_t issued;
    bool good_signature;
    uint64_t stored_issued;
  } cases[] = {
      {"same time", 1000, true, 1000},
      {"one second newer", 1001, true, 1001},
      {"older", 999, true, 1000},
      {"bad signature", 5000, false, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlobDiscovery d;
    d.on_announce(s, 2, std::nullopt, kSender, {});
    // Going by these cases, the first field is true when the summary left the index and the second
    // when the retraction is passed on.
    ASSERT_EQ(retract(d, author(), s.digest, 1000), (RetractVerdict{true, true}));
    EXPECT_TRUE(d.index().empty());

    Signature sig = sign_retraction(author(), s.digest, c.issued);
    if (!c.good_signature) sig[0] ^= 1;
    // The blob already left the index with the first: a later retraction is not passed on.
    EXPECT_EQ(d.on_retract(s.digest, author().peer_id(), c.issued, sig, kT0 + 5s),
              (RetractVerdict{false, false}));
    const std::optional<Tombstone> t = d.tombstone(s.digest, author().peer_id());
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->issued, c.stored_issued);
    // Only the replacing retraction moves the receipt time to kT0 + 5s.
    EXPECT_EQ(t->received, c.stored_issued != 1000 ? kT0 + 5s : kT0);
    EXPECT_EQ(d.tombstone_count(), 1u);
  }
}

// Each case makes verification fail: a changed issued value, a different digest, a signature one
// byte short, or an empty one. None of them stores a tombstone or touches the index.
TEST(BlobDiscoveryTest, ARetractionThatDoesNotVerifyChangesNothing) {
  BlobDiscovery d;
  const Summary s = summary(1, key_at(5), author().peer_id());
  d.index_held(s);
  const Signature sig = sign_retraction(author(), s.digest, 10);
  const struct {
    const char* name;
    Digest digest;
    uint64_t issued;
    std::vector<uint8_t> sig;
  } cases[] = {
      {"other time", s.digest, 11, {sig.begin(), sig.end()}},
      {"other digest", digest(2), 10, {sig.begin(), sig.end()}},
      {"short", s.digest, 10, {sig.begin(), sig.end() - 1}},
      {"empty", s.digest, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d.on_retract(c.digest, author().peer_id(), c.issued, c.sig, kT0),
              (RetractVerdict{false, false}));
  }
  EXPECT_EQ(d.tombstone_count(), 0u);
  EXPECT_EQ(d.index().size(), 1u);
}

// A retraction from someone other than the summary's author is stored and passed on, but the
// summary stays. Later holds of the digest, even at a new place, are not blocked by it.
TEST(BlobDiscoveryTest, ARetractionBySomeoneElseIsKeptButLeavesTheSummary) {
  BlobDiscovery d;
  const Summary s = summary(1, key_at(5), author().peer_id());
  d.on_announce(s, 2, std::nullopt, kSender, {});
  EXPECT_EQ(retract(d, stranger(), s.digest, 10), (RetractVerdict{false, true}));
  EXPECT_EQ(d.index().at(s.gesture_key), std::vector<Summary>{s});

  Summary elsewhere = s;
  elsewhere.gesture_key = key_at(60);
  d.index_held(elsewhere);
  EXPECT_EQ(d.index().size(), 2u);
}

// Restoring never overwrites an existing tombstone for the same digest and author, even with a
// higher issued value, and reports false. A tombstone for the same digest under a different author
// is added. The snapshot lists both with their issued values.
TEST(BlobDiscoveryTest, RestoredTombstonesNeverReplaceOnesHeld) {
  BlobDiscovery d;
  retract(d, author(), digest(1), 5);
  EXPECT_FALSE(d.restore_tombstone({digest(1), author().peer_id(), 9}, kT0 + 1s));
  EXPECT_EQ(d.tombstone(digest(1), author().peer_id())->issued, 5u);
  EXPECT_TRUE(d.restore_tombstone({digest(1), stranger().peer_id(), 9}, kT0 + 1s));
  EXPECT_EQ(d.tombstones_snapshot(),
            (std::vector<TombstoneRow>{{digest(1), author().peer_id(), 5},
                                       {digest(1), stranger().peer_id(), 9}}));
}

TEST(BlobDiscoveryTest, TheTickDropsTombstonesThirtyDaysAfterReceipt) {
  const struct {
    Duration after;
    size_t left;
  } cases[] = {{2'591'999s, 2}, {2'592'000s, 1}, {2'592'009s, 1}, {2'592'010s, 0}};
  // The two tombstones are received at kT0 and kT0 + 10s. A tombstone is dropped once its age
  // reaches 2,592,000 s: at kT0 + 2,592,000 s only the first has gone, and at kT0 + 2,592,010 s
  // both have.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.after).count());
    Substrate sub(own().peer_id(), v4(99), kT0);
    retract(sub.discovery, author(), digest(1), 5, kT0);
    sub.discovery.restore_tombstone({digest(2), author().peer_id(), 5}, kT0 + 10s);
    // The first tick comes before the measured one, so the second tick is the one expected to drop
    // tombstones.
    sub.tick(kT0 + 1s);
    sub.tick(kT0 + c.after);
    EXPECT_EQ(sub.discovery.tombstone_count(), c.left);
  }
}

// Saved tombstones fill the set, each author within its share; one more goes in at the cost of
// the oldest.
TEST(BlobDiscoveryTest, TombstonesAreBoundedOldestFirst) {
  // The tombstones are restored with receipt times 1 ms apart, so digest(0) is the oldest.
  BlobDiscovery d;
  auto signer = [](uint32_t n) {
    PeerId p;
    p.bytes.fill(0x70);
    // Integer division gives each block of kMaxTombstonesPerAuthor consecutive n the same signer,
    // so no author goes over its share. For example, n below the share maps to signer 0.
    const uint32_t a = n / BlobDiscovery::kMaxTombstonesPerAuthor;
    std::memcpy(p.bytes.data(), &a, sizeof a);
    return p;
  };
  for (uint32_t n = 0; n < BlobDiscovery::kMaxTombstones; ++n)
    d.restore_tombstone({digest(n), signer(n), 1}, kT0 + std::chrono::milliseconds(n));
  ASSERT_EQ(d.tombstone_count(), BlobDiscovery::kMaxTombstones);
  retract(d, author(), digest(1'000'000), 5, kT0 + 100'000s);
  EXPECT_EQ(d.tombstone_count(), BlobDiscovery::kMaxTombstones);
  // The new retraction evicted exactly the oldest tombstone. The next oldest, and the new one, are
  // kept.
  EXPECT_FALSE(d.tombstone(digest(0), signer(0)).has_value());
  EXPECT_TRUE(d.tombstone(digest(1), signer(1)).has_value());
  EXPECT_TRUE(d.tombstone(digest(1'000'000), author().peer_id()).has_value());
}

// ---------------------------------------------------------------------------------------------
// Attacks

// A peer files someone else's recording under its own name, then withdraws "its" blob: no node
// may forget the genuine recording.
TEST(BlobDiscoveryAttack, AStrangerCannotRetractARecordingItClaimedAsItsOwn) {
  // The claim copies the digest but changes the author, publication, kind and byte size. The
  // checks then show that the held genuine description replaces all of these at every place.
  const Summary genuine = summary(1, key_at(5), author().peer_id(), 700);
  Summary claim = genuine;
  claim.author = stranger().peer_id();
  claim.published = 900;
  claim.kind = GesturePath{1};
  claim.bytes = 1;

  const struct {
    const char* name;
    bool claim_first;
    GestureKey claim_key;
  } cases[] = {
      {"claim filed first, same place", true, genuine.gesture_key},
      {"claim filed first, other place", true, key_at(80)},
      {"claim filed later at another place", false, key_at(80)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlobDiscovery d;
    Summary filed = claim;
    filed.gesture_key = c.claim_key;
    if (c.claim_first) {
      d.on_announce(filed, 2, std::nullopt, kSender, {});
      d.index_held(genuine);  // fetched and verified
    } else {
      d.index_held(genuine);
      // Filling the seen window with other digests makes the later claim count as new, so it gets
      // filed at a second place.
      for (uint32_t n = 0; n < BlobDiscovery::kSeenWindow; ++n)
        d.on_announce(summary(100 + n, nth_place(n), stranger().peer_id()), 2, std::nullopt,
                      kSender, {});
      d.on_announce(filed, 2, std::nullopt, kSender, {});
    }

    // The stranger's retraction is stored and passed on, but the summary stays, because the index
    // records the genuine author.
    EXPECT_EQ(retract(d, stranger(), genuine.digest, 10), (RetractVerdict{false, true}));
    const std::vector<Summary> here = d.index().at(genuine.gesture_key);
    ASSERT_EQ(here.size(), 1u);
    EXPECT_EQ(here[0].author, genuine.author);
    EXPECT_EQ(here[0].kind, genuine.kind);
    EXPECT_EQ(here[0].bytes, genuine.bytes);
    EXPECT_EQ(here[0].published, genuine.published);
    // At the claim's own place, if anything is filed there, the description is the genuine one,
    // copied from the held entry.
    for (const Summary& s : d.index().at(c.claim_key))
      EXPECT_EQ(s.author, genuine.author);

    // The real author still can.
    EXPECT_EQ(retract(d, author(), genuine.digest, 11), (RetractVerdict{true, true}));
    EXPECT_EQ(d.index().first_of(genuine.digest), nullptr);
  }
}

// A stranger's retraction dated far in the future must not shut out the author's own.
TEST(BlobDiscoveryAttack, AStrangersRetractionDoesNotBlockTheAuthors) {
  // Tombstones are kept per digest and author, so even a stranger's retraction with the largest
  // possible issued value does not outrank the author's own.
  BlobDiscovery d;
  const Summary s = summary(1, key_at(5), author().peer_id());
  d.index_held(s);
  const uint64_t forever = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(retract(d, stranger(), s.digest, forever), (RetractVerdict{false, true}));
  EXPECT_EQ(retract(d, author(), s.digest, 1000), (RetractVerdict{true, true}));
  EXPECT_TRUE(d.index().empty());
  EXPECT_EQ(d.tombstone(s.digest, stranger().peer_id())->issued, forever);
  EXPECT_EQ(d.tombstone(s.digest, author().peer_id())->issued, 1000u);

  // The author's tombstone now holds back the blob; the stranger's alone would not have.
  d.index_held(s);
  EXPECT_TRUE(d.index().empty());
}

// ---------------------------------------------------------------------------------------------
// Interests, publishing, greetings

TEST(BlobDiscoveryTest, The513thInterestDropsTheFirstNoted) {
  // Fills the interest list exactly to kMaxInterests.
  BlobDiscovery d;
  for (uint32_t n = 0; n < BlobDiscovery::kMaxInterests; ++n)
    d.note_interest(nth_place(n), kT0);
  d.note_interest(nth_place(0), kT0 + 5s);  // re-noted: keeps its place in line
  EXPECT_EQ(d.interest_count(), BlobDiscovery::kMaxInterests);
  d.note_interest(nth_place(9999), kT0 + 6s);
  EXPECT_EQ(d.interest_count(), BlobDiscovery::kMaxInterests);
  // Noting one more drops the first-noted interest, because re-noting it did not move it back in
  // line.
  EXPECT_FALSE(d.is_wanted(nth_place(0)));
  EXPECT_TRUE(d.is_wanted(nth_place(1)));
  EXPECT_TRUE(d.is_wanted(nth_place(9999)));
}

// With no peers, publishing emits nothing, but it still indexes the summary, marks it seen, and
// notes an interest in the exact key. Matching that interest does not ignore byte 17 the way at()
// does.
TEST(BlobDiscoveryTest, PublishAnnouncesToEveryPeerGivenAndWantsThePlace) {
  GestureKey k = key_at(5);
  k.bytes[17] = 0x80;
  const Summary s = summary(1, k, own().peer_id());
  {
    BlobDiscovery d;
    EXPECT_TRUE(d.publish(s, std::nullopt, kT0, {}).empty());
    EXPECT_EQ(d.index().at(k), std::vector<Summary>{s});
    EXPECT_TRUE(d.is_seen(s.digest));
    EXPECT_TRUE(d.is_wanted(k));
    EXPECT_FALSE(d.is_wanted(key_at(5)));  // the key as it is, heading included
  }
  {
    BlobDiscovery d;
    // Unlike forwarding, publishing sends one copy per entry in the list at hop 0, so a repeated
    // address gets two copies.
    EXPECT_EQ(d.publish(s, root(3), kT0, std::vector{kA, kB, kA}),
              (Effects{announce_to(kA, s, 0, root(3)), announce_to(kB, s, 0, root(3)),
                       announce_to(kA, s, 0, root(3))}));
    EXPECT_EQ(d.root_of(s.digest), root(3));
  }
}

// Thirty summaries sit at distances 1 to 30 from kOrigin, with the own one at the given rank. It
// is greeted only if it ranks among the 24 nearest.
TEST(BlobDiscoveryTest, GreetingsAnnounceOwnBlobsAmongThe24Nearest) {
  const struct {
    uint32_t own_rank;  // 1 = nearest
    size_t frames;
  } cases[] = {{24, 1}, {25, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own_rank);
    BlobDiscovery d;
    std::optional<Summary> mine;
    for (uint32_t rank = 1; rank <= 30; ++rank) {
      if (rank == c.own_rank) {
        mine = summary(rank, key_at(rank), own().peer_id());
        d.publish(*mine, root(6), kT0, {});
      } else {
        d.on_announce(summary(rank, key_at(rank), stranger().peer_id()), 2, std::nullopt, kSender,
                      {});
      }
    }
    // Only the own-authored, held summary gives a frame, announced at hop 0 with its recorded
    // root.
    const std::vector<schema::Frame> frames = d.greeting_frames(kOrigin, own().peer_id());
    ASSERT_EQ(frames.size(), c.frames);
    if (c.frames == 1) {
      EXPECT_EQ(frames[0], announce_frame(*mine, 0, root(6)));
    }
  }
}

// Gossip that merely names the own peer as author is never greeted. Once the same digest is held,
// it is greeted, with no root because none was recorded.
TEST(BlobDiscoveryTest, GreetingsLeaveOutBlobsThatOnlyClaimTheOwnAuthor) {
  BlobDiscovery d;
  const Summary claimed = summary(1, key_at(5), own().peer_id());
  d.on_announce(claimed, 2, std::nullopt, kSender, {});
  EXPECT_TRUE(d.greeting_frames(kOrigin, own().peer_id()).empty());
  d.index_held(claimed);
  EXPECT_EQ(d.greeting_frames(kOrigin, own().peer_id()),
            std::vector<schema::Frame>{announce_frame(claimed, 0, std::nullopt)});
}

TEST(BlobDiscoveryTest, AGreetingFollowsChangesMadeAfterTheLastOne) {
  BlobDiscovery d;
  const Summary mine = summary(1, key_at(5), own().peer_id());
  d.publish(mine, root(6), kT0, {});
  EXPECT_EQ(d.greeting_frames(kOrigin, own().peer_id()),
            std::vector<schema::Frame>{announce_frame(mine, 0, root(6))});
  // Re-publishing the same digest with a new root changes the root in the next greeting.
  d.publish(mine, root(7), kT0, {});
  EXPECT_EQ(d.greeting_frames(kOrigin, own().peer_id()),
            std::vector<schema::Frame>{announce_frame(mine, 0, root(7))});
  const Summary more = summary(2, key_at(4), own().peer_id());
  d.publish(more, root(8), kT0, {});
  EXPECT_EQ(d.greeting_frames(kOrigin, own().peer_id()).size(), 2u);
  // The greetings are filtered by the peer id passed in, so asking for the stranger's id gives
  // nothing here.
  EXPECT_TRUE(d.greeting_frames(kOrigin, stranger().peer_id()).empty());
}

// Once the own digest drops out of the seen window, a peer's announcement of it, whether at the
// same place or at a new one, can neither replace the own host and root nor file a second place
// with them.
TEST(BlobDiscoveryTest, PeersCannotRedirectTheGreetingsOfOwnBlobs) {
  BlobDiscovery d;
  const Summary mine = summary(1, key_at(5), own().peer_id(), 100, v4(50, 7000));
  d.publish(mine, root(6), kT0, {});
  // Push our digest out of the seen window, then have a peer announce it with its own host and
  // root.
  for (uint32_t n = 2; n <= 300; ++n)
    d.on_announce(summary(n, key_at(200), stranger().peer_id()), 2, std::nullopt, kSender, {});
  Summary redirected = mine;
  redirected.host = v4(99, 9999);
  d.on_announce(redirected, 0, root(9), kSender, {});
  // And the same digest filed by a peer at a second place nearby.
  redirected.gesture_key = key_at(6);
  // Another 260 digests push the own digest out of the seen window again before the announcement
  // at the second place.
  for (uint32_t n = 301; n <= 560; ++n)
    d.on_announce(summary(n, key_at(200), stranger().peer_id()), 2, std::nullopt, kSender, {});
  d.on_announce(redirected, 0, root(9), kSender, {});
  Summary mine_there = mine;
  mine_there.gesture_key = key_at(6);
  // The second place is greeted with the own host and the own root(6), copied from the held entry,
  // rather than with the peer's values.
  EXPECT_EQ(d.greeting_frames(kOrigin, own().peer_id()),
            (std::vector<schema::Frame>{announce_frame(mine, 0, root(6)),
                                        announce_frame(mine_there, 0, root(6))}));
  EXPECT_EQ(d.root_of(mine.digest), root(6));
}

// Digests in the given set are left out, and an unknown digest in the set has no effect. The
// remaining summaries come out at hop 0 in distance order, each with its recorded root or none.
TEST(BlobDiscoveryTest, NearbyFramesLeaveOutTheDigestsAlreadyAnswered) {
  BlobDiscovery d;
  const Summary a = summary(1, key_at(3), author().peer_id());
  const Summary b = summary(2, key_at(4), author().peer_id());
  const Summary c = summary(3, key_at(5), stranger().peer_id());
  d.on_announce(a, 2, root(1), kSender, {});
  d.on_announce(b, 2, std::nullopt, kSender, {});
  d.on_announce(c, 2, std::nullopt, kSender, {});
  EXPECT_EQ(d.nearby_announce_frames_excluding(kOrigin, DigestSet{b.digest, digest(77)}),
            (std::vector<schema::Frame>{announce_frame(a, 0, root(1)),
                                        announce_frame(c, 0, std::nullopt)}));
}

}  // namespace
}  // namespace mirvel::node
