// A node that holds many recordings places every one of them on the DHT in one advertising
// round, a voice it publishes while a round is under way is placed without waiting for the round,
// and none it lets go meanwhile is placed. The node is a real Host with its DHT client, on the
// in-process store, joined to a loopback network of 16 members by a link that adds 20 ms each way,
// so that its walks overlap as they do between homes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/recv_loop.h"
#include "content/blob.h"
#include "content/blob_store.h"
#include "content/support/forwarding_plane.h"
#include "dht/support/host_on_node.h"
#include "dht/support/loopback_net.h"
#include "node/host.h"
#include "schema/frame.h"

namespace mirvel::node {
namespace {

using namespace std::chrono_literals;
using schema::blob::Summary;
using schema::dht::Provider;

constexpr size_t kMembers = 16;
constexpr Duration kLinkDelay = 20ms;
// Long enough for any round these tests start, on a machine as loaded as it gets.
constexpr Duration kPatience = 120s;

GestureKey place(uint32_t n) {
  GestureKey k;
  k.bytes[0] = 0x20;
  for (size_t i = 0; i < 4; ++i)
    k.bytes[1 + i] = static_cast<uint8_t>(n >> (8 * i));
  // Spread over the key space, so that different members are nearest different places.
  k.bytes[6] = static_cast<uint8_t>(n * 37);
  k.bytes[7] = static_cast<uint8_t>(n * 101);
  return k;
}

// Watches what the node hands to its link: the places of its provider records in the order they
// leave, and what it provides once a test has closed and opened it again. Closed, it holds every
// walk at its first question, so that which places are being walked is known, not raced.
class LinkTap {
 public:
  void saw(std::span<const uint8_t> datagram) {
    auto frame = schema::Frame::decode(datagram);
    if (!frame) return;
    const auto* dht = std::get_if<schema::body::Dht>(&frame->body);
    if (!dht) return;
    std::unique_lock lock(mu_);
    if (const auto* g = std::get_if<schema::dht::GetProviders>(&dht->message); g && closed_) {
      held_places_.insert(g->key);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !closed_; });
      return;
    }
    const auto* provide = std::get_if<schema::dht::Provide>(&dht->message);
    if (!provide) return;
    if (reopened_) provided_after_.insert({provide->key, provide->provider.digest});
    if (provided_.insert(provide->key).second) order_.push_back(provide->key);
    cv_.notify_all();
  }
  // How many other places were provided before `key`, once it is; none if it is not by then.
  std::optional<size_t> places_before(const GestureKey& key, Duration patience) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, patience, [&] { return provided_.contains(key); });
    for (size_t i = 0; i < order_.size(); ++i)
      if (order_[i] == key) return i;
    return std::nullopt;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // The places of the walks held, once `n` are; none if they are not by then.
  std::optional<std::set<GestureKey>> held(size_t n, Duration patience) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, patience, [&] { return held_places_.size() >= n; }))
      return std::nullopt;
    return held_places_;
  }
  void open() {
    std::lock_guard lock(mu_);
    reopened_ = closed_ || reopened_;
    closed_ = false;
    cv_.notify_all();
  }
  std::set<std::pair<GestureKey, Digest>> provided_after_reopening() {
    std::lock_guard lock(mu_);
    return provided_after_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool reopened_ = false;
  std::set<GestureKey> held_places_;
  std::set<std::pair<GestureKey, Digest>> provided_after_;
  std::set<GestureKey> provided_;
  std::vector<GestureKey> order_;
};

// The node's store, which can run a step of a test right after the host read from it, as another
// thread could between that read and what the host does with it. What it fetches comes from a
// peer's store given to it, as the transfer from that peer would bring it.
class SteppedPlane final : public test::ForwardingPlane {
 public:
  using ForwardingPlane::ForwardingPlane;

  // Each runs once: at the next reading of the list, of a summary, or once a fetch's blob is in.
  std::function<void()> after_listing;
  std::function<void()> after_summary;
  std::function<void()> after_fetch;
  std::shared_ptr<Embedded> peer;

  std::vector<Summary> all_summaries() override {
    auto all = ForwardingPlane::all_summaries();
    if (auto step = std::exchange(after_listing, {})) step();
    return all;
  }
  std::optional<Summary> summary(const Digest& digest) override {
    auto s = ForwardingPlane::summary(digest);
    if (auto step = std::exchange(after_summary, {})) step();
    return s;
  }
  Result<Blob> fetch(const FetchTarget& target) override {
    auto blob = peer ? peer->get(target.digest) : std::nullopt;
    if (!blob) return fail("the peer does not hold it");
    if (auto taken = ingest(*blob, *peer->summary(target.digest)); !taken)
      return unexpected(std::move(taken.error()));
    if (auto step = std::exchange(after_fetch, {})) step();
    return *blob;
  }
  Result<bool> remove(const Digest& digest) override {
    if (refuse_removals) return fail("the store refuses to let go (a disk gone read-only)");
    {
      std::unique_lock lock(removals_mu_);
      removals_cv_.wait(lock, [&] { return !removals_held_; });
    }
    return ForwardingPlane::remove(digest);
  }
  // Removals wait, as with a daemon slow to answer, until let through.
  void hold_removals(bool held) {
    std::lock_guard lock(removals_mu_);
    removals_held_ = held;
    removals_cv_.notify_all();
  }
  Result<void> allow_push_from(std::span<const uint8_t>, uint64_t) override {
    ++push_allowances;
    return {};
  }

  std::atomic<bool> refuse_removals{false};
  // Pushes allowed: what the node does when it tells a place's providers it holds a voice there.
  std::atomic<size_t> push_allowances{0};

 private:
  std::mutex removals_mu_;
  std::condition_variable removals_cv_;
  bool removals_held_ = false;
};

class SlowLinkedNode : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = mirvel::testing::LoopbackNet::start(kMembers, 11);
    ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
    net.emplace(std::move(*started));
    net->join_all(11);
    mirvel::testing::Link link{
        kLinkDelay,
        [tap = tap](const SocketAddr&, std::span<const uint8_t> datagram) { tap->saw(datagram); }};
    auto joined = net->join(identity->peer_id(), std::move(link), 12);
    ASSERT_TRUE(joined) << fmt::format("{:#}", joined.error());
    auto& node = (*net)[*joined];

    auto made = mirvel::testing::host_on(node, stepped, identity);
    ASSERT_TRUE(made) << made.error().full();
    host = std::move(*made);
  }

  void TearDown() override {
    // However the test ended: a walk held at the tap, or a removal held at the store, would keep
    // everything waiting for ever.
    tap->open();
    stepped->hold_removals(false);
    if (host.dht) host.dht->wait_threads_idle();
    host.workers->wait_idle();
  }

  // `n` recordings held at `places` places, as a node holds what it fetched or what it held
  // before a restart: in its store, and not yet placed on the DHT.
  std::vector<Summary> hold(size_t n, size_t places) {
    std::vector<Summary> held;
    for (size_t i = 0; i < n; ++i) {
      auto accepted = plane->publish(*identity, place(static_cast<uint32_t>(i % places)),
                                     schema::blob::Recording{schema::blob::Codec::Opus, 1000},
                                     {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 7},
                                     1000 + i, host.blob_addr());
      EXPECT_TRUE(accepted);
      if (accepted) held.push_back(*plane->summary(accepted->digest));
    }
    return held;
  }

  // Which of `held` have their listing with some other member.
  size_t listed_elsewhere(const std::vector<Summary>& held) {
    std::set<std::pair<GestureKey, Digest>> listed;
    for (size_t i = 0; i < kMembers; ++i) {
      auto node = (*net)[i].node()->lock();
      for (const auto& row : node->dht.store.listings_of(identity->peer_id(), MonoClock::now()))
        listed.insert({row.key, row.summary.digest});
    }
    return std::count_if(held.begin(), held.end(), [&](const Summary& s) {
      return listed.contains({s.gesture_key, s.digest});
    });
  }

  // Which of `held` another member finds on the DHT, by a lookup of each place.
  size_t found_by_a_member(const std::vector<Summary>& held) {
    std::map<GestureKey, std::vector<Provider>> by_place;
    for (const Summary& s : held)
      if (!by_place.contains(s.gesture_key))
        by_place[s.gesture_key] = (*net)[3].client().get_providers(s.gesture_key);
    size_t found = 0;
    for (const Summary& s : held) {
      const auto& providers = by_place[s.gesture_key];
      found += std::any_of(providers.begin(), providers.end(), [&](const Provider& p) {
        return p.peer_id == identity->peer_id() && p.root == s.digest;
      });
    }
    return found;
  }

  std::shared_ptr<LinkTap> tap = std::make_shared<LinkTap>();
  std::optional<mirvel::testing::LoopbackNet> net;
  std::shared_ptr<const Identity> identity = std::make_shared<Identity>(Identity::generate());
  std::shared_ptr<Embedded> plane = std::make_shared<Embedded>(std::make_shared<BlobStore>());
  std::shared_ptr<SteppedPlane> stepped = std::make_shared<SteppedPlane>(plane);
  Host host;
};

struct RoundCase {
  size_t recordings;
  size_t places;
  friend void PrintTo(const RoundCase& c, std::ostream* os) {
    *os << c.recordings << " recordings at " << c.places << " places";
  }
};

class OneRound : public SlowLinkedNode, public ::testing::WithParamInterface<RoundCase> {};

TEST_P(OneRound, PlacesEveryHeldRecording) {
  const auto [recordings, places] = GetParam();
  const auto held = hold(recordings, places);
  ASSERT_EQ(held.size(), recordings);

  host.advertise_held();
  host.dht->wait_threads_idle();
  ASSERT_TRUE(net->quiesce(kPatience));

  EXPECT_EQ(found_by_a_member(held), recordings);
  EXPECT_EQ(listed_elsewhere(held), recordings);
}

// The last is a busy node in a small network, a home that has fetched voices from many places
// over months: each member is among the 8 nearest of half the places, and is given thousands of
// the node's records, every one of which must stay findable.
INSTANTIATE_TEST_SUITE_P(HostAdvertising, OneRound,
                         ::testing::Values(RoundCase{100, 100}, RoundCase{100, 4},
                                           RoundCase{5000, 500}),
                         [](const auto& info) {
                           return fmt::format("{}RecordingsAt{}Places", info.param.recordings,
                                              info.param.places);
                         });

// A round of 200 places takes the node many walks; a voice published while its first walks are
// under way (held at the node's link, so that the round is surely busy) is placed among the
// first, and the ticker's probes and refreshes start as they fall due.
TEST_F(SlowLinkedNode, AVoicePublishedDuringARoundIsPlacedWithoutWaitingForIt) {
  constexpr size_t kRound = 200;
  const auto held = hold(kRound, kRound);
  ASSERT_EQ(held.size(), kRound);
  tap->close();
  host.advertise_held();
  ASSERT_TRUE(tap->held(DhtClient::kPlacingWalks, kPatience)) << "the round's walks did not start";

  const GestureKey new_place = place(100000);
  auto published = host.publish(new_place, schema::blob::Recording{schema::blob::Codec::Opus, 1000},
                                {0xaa, 0xbb});
  ASSERT_TRUE(published);
  std::vector<schema::dht::Contact> contacts;
  for (size_t i = 0; i < 3; ++i)
    contacts.push_back((*net)[i].contact());
  EXPECT_TRUE(host.dht->probe_async(contacts)) << "a probe due during the round did not start";
  EXPECT_TRUE(host.dht->refresh_async()) << "a refresh due during the round did not start";
  tap->open();

  const auto before = tap->places_before(new_place, kPatience);
  ASSERT_TRUE(before) << "the voice published during the round was never placed";
  EXPECT_LT(*before, kRound / 2) << "the published voice waited for the round";

  host.dht->wait_threads_idle();
  ASSERT_TRUE(net->quiesce(kPatience));
  const Summary voice = *plane->summary(published->digest);
  EXPECT_EQ(found_by_a_member({voice}), 1u);
  EXPECT_EQ(listed_elsewhere({voice}), 1u);
  EXPECT_EQ(found_by_a_member(held), kRound);
}

// Voices leave the node while a round waits to place them: the user withdraws their own, their
// author's retraction reaches the node as a peer passes it on (also while the store is slow to
// remove them, until the walks are over, and also once the node's own records of them here have
// lapsed, the walks having waited that long, some filed in the index under another heading), or
// retention lets them go, after the round's walks started or while its list was still being read.
// The node neither holds nor offers them any more, and must not have the nodes nearest their
// places list it as their holder for the next half hour: none is placed after it let go, not even
// by a walk that was under way (held at the node's link) and had not handed its records over yet,
// and none stays among the node's own records here.
enum class Leaving {
  kUserWithdraws,
  kAuthorRetracts,
  kAuthorRetractsToASlowStore,
  kAuthorRetractsAfterTheirRecordsLapsed,
  kRetention,
  kRetentionWhileListed
};

struct LeavingCase {
  const char* name;
  Leaving how;
  friend void PrintTo(const LeavingCase& c, std::ostream* os) { *os << c.name; }
};

class LeavingVoices : public SlowLinkedNode, public ::testing::WithParamInterface<LeavingCase> {
 protected:
  // `n` recordings of `author` at places of their own, as fetched or made before this run.
  std::vector<Summary> hold_of(const Identity& author, size_t n) {
    std::vector<Summary> held;
    for (uint32_t i = 0; i < n; ++i) {
      auto accepted = plane->publish(author, place(1000 + i),
                                     schema::blob::Recording{schema::blob::Codec::Opus, 1000},
                                     {static_cast<uint8_t>(i), 9}, 500 + i, host.blob_addr());
      EXPECT_TRUE(accepted);
      if (accepted) held.push_back(*plane->summary(accepted->digest));
    }
    return held;
  }

  // The author's signed retraction, in the datagram a peer that heard it sends on.
  static std::vector<uint8_t> retraction(const Identity& author, const Digest& digest) {
    const uint64_t issued = unix_secs();
    const Signature sig = sign_retraction(author, digest, issued);
    const schema::Frame frame{schema::SCHEMA_VERSION, schema::body::Blob{schema::blob::Retract{
                                                          digest, author.peer_id(), issued,
                                                          wire::Bytes(sig.begin(), sig.end()), 1}}};
    return *schema::Frame::encode(frame);
  }

  // Which of `held` this node still offers as its own here.
  size_t offered_here(const std::vector<Summary>& held) {
    auto node = host.substrate->lock();
    return std::count_if(held.begin(), held.end(), [&](const Summary& s) {
      const auto records = node->dht.store.get(s.gesture_key, MonoClock::now());
      return std::any_of(records.begin(), records.end(), [&](const Provider& p) {
        return p.peer_id == identity->peer_id() && p.digest == s.digest;
      });
    });
  }
};

TEST_P(LeavingVoices, AreNeitherPlacedNorOfferedAfterwards) {
  constexpr size_t kKept = 40;
  constexpr size_t kLeaving = 32;
  const Leaving how = GetParam().how;
  const auto kept = hold(kKept, kKept);
  const Identity other = Identity::generate();
  const auto leaving = hold_of(how == Leaving::kUserWithdraws ? *identity : other, kLeaving);
  ASSERT_EQ(leaving.size(), kLeaving);
  const bool slow_store = how == Leaving::kAuthorRetractsToASlowStore ||
                          how == Leaving::kAuthorRetractsAfterTheirRecordsLapsed;
  stepped->hold_removals(slow_store);
  if (how == Leaving::kAuthorRetractsAfterTheirRecordsLapsed) {
    // A peer announced every other one at its place under another heading before the node held
    // it, so that the node's index files it under that heading.
    auto node = host.substrate->lock();
    for (size_t i = 0; i < leaving.size(); i += 2) {
      Summary told = leaving[i];
      told.gesture_key.bytes[17] ^= 0x55;
      (void)node->handle_blob_announce(told, 2, std::nullopt, (*net)[0].addr());
    }
  }
  // As at start: the node state learns what the store holds.
  host.reseed_from_store();

  client::RecvLoop loop(host, std::make_shared<client::RelayAddress>());
  auto let_go = [&] {
    switch (how) {
      case Leaving::kUserWithdraws:
        for (const Summary& s : leaving) {
          auto withdrawn = host.retract(s.digest);
          EXPECT_TRUE(withdrawn) << withdrawn.error().full();
        }
        break;
      case Leaving::kAuthorRetractsAfterTheirRecordsLapsed:
        // Half an hour on, the node's records here lapse while the walks still wait to place
        // them.
        host.substrate->lock()->dht.store.prune(MonoClock::now() + 31min);
        [[fallthrough]];
      case Leaving::kAuthorRetracts:
      case Leaving::kAuthorRetractsToASlowStore:
        for (const Summary& s : leaving)
          loop.handle(retraction(other, s.digest), (*net)[0].addr(), MonoClock::now());
        // The removals run on the host's content workers.
        if (how == Leaving::kAuthorRetracts) host.workers->wait_idle();
        break;
      case Leaving::kRetention:
      case Leaving::kRetentionWhileListed:
        host.enforce_retention(uint64_t{1} << 40, kKept);
        break;
    }
  };

  tap->close();
  if (how == Leaving::kRetentionWhileListed) stepped->after_listing = let_go;
  host.advertise_held();
  ASSERT_TRUE(tap->held(DhtClient::kPlacingWalks, kPatience)) << "the round's walks did not start";
  if (how != Leaving::kRetentionWhileListed) let_go();
  for (const Summary& s : leaving)
    ASSERT_EQ(plane->get(s.digest).has_value(), slow_store) << "the store did not do as told";
  EXPECT_EQ(offered_here(leaving), 0u) << "the node still offers voices it let go";
  tap->open();
  host.dht->wait_threads_idle();
  ASSERT_TRUE(net->quiesce(kPatience));
  stepped->hold_removals(false);
  host.workers->wait_idle();
  for (const Summary& s : leaving)
    ASSERT_FALSE(plane->get(s.digest)) << "the voice is still held";

  const auto provided = tap->provided_after_reopening();
  EXPECT_EQ(std::count_if(leaving.begin(), leaving.end(),
                          [&](const Summary& s) {
                            return provided.contains({s.gesture_key, s.digest});
                          }),
            0)
      << "voices were placed after the node let go of them";
  EXPECT_EQ(offered_here(leaving), 0u) << "the round put back voices the node let go";
  EXPECT_EQ(listed_elsewhere(leaving), 0u);
  EXPECT_EQ(found_by_a_member(kept), kKept) << "the node's other voices were not all placed";
}

INSTANTIATE_TEST_SUITE_P(
    WhileTheRoundWaits, LeavingVoices,
    ::testing::Values(LeavingCase{"TheUserWithdrawsThem", Leaving::kUserWithdraws},
                      LeavingCase{"TheirAuthorRetractsThem", Leaving::kAuthorRetracts},
                      LeavingCase{"TheirAuthorRetractsThemWhileTheStoreIsSlow",
                                  Leaving::kAuthorRetractsToASlowStore},
                      LeavingCase{"TheirAuthorRetractsThemOnceTheirRecordsHereLapsed",
                                  Leaving::kAuthorRetractsAfterTheirRecordsLapsed},
                      LeavingCase{"RetentionLetsThemGo", Leaving::kRetention},
                      LeavingCase{"RetentionLetsThemGoWhileTheRoundIsListed",
                                  Leaving::kRetentionWhileListed}),
    [](const auto& info) { return std::string(info.param.name); });

// Retention lets go of a voice that a fetch has just brought, before the fetch offers it: as soon
// as the plane has taken it in, or once the fetch has read its summary. The fetch must not then
// place it, nor the node offer it here, tell the place's other providers it holds it, or count it
// among what it holds.
TEST_F(SlowLinkedNode, AVoiceLetGoWhileItIsFetchedIsNeitherOfferedNorHeld) {
  struct Case {
    const char* name;
    std::function<void()> SteppedPlane::*step;
  };
  const Identity other = Identity::generate();
  stepped->peer = std::make_shared<Embedded>(std::make_shared<BlobStore>());
  uint32_t at = 5000;
  for (const Case& c : {Case{"once the plane took it in", &SteppedPlane::after_fetch},
                        Case{"once the fetch read its summary", &SteppedPlane::after_summary}}) {
    SCOPED_TRACE(c.name);
    auto made = stepped->peer->publish(other, place(at++),
                                       schema::blob::Recording{schema::blob::Codec::Opus, 1000},
                                       {1, 2, 3}, 700, (*net)[0].addr());
    ASSERT_TRUE(made);
    const Summary voice = *stepped->peer->summary(made->digest);
    // Another holder of the voice is known at its place, with a ticket: a node that comes to
    // hold it too tells that one.
    Provider theirs{(*net)[1].id(), voice.digest, voice.digest, (*net)[1].addr(), {1, 2, 3}, 700};
    host.substrate->lock()->dht.store.put(voice.gesture_key, theirs, MonoClock::now());

    // Meanwhile retention holds nothing of others.
    (*stepped).*c.step = [&] { host.enforce_retention(uint64_t{1} << 40, 0); };
    host.fetch_worker({voice.digest, voice.host, other.peer_id(), voice.gesture_key, std::nullopt});
    ASSERT_FALSE(plane->get(voice.digest)) << "retention kept the voice";
    host.dht->wait_threads_idle();
    host.workers->wait_idle();
    ASSERT_TRUE(net->quiesce(kPatience));

    EXPECT_EQ(listed_elsewhere({voice}), 0u) << "the fetch placed a voice the node let go";
    EXPECT_EQ(found_by_a_member({voice}), 0u);
    EXPECT_EQ(stepped->push_allowances.load(), 0u)
        << "the place's providers were told of a voice the node let go";
    auto node = host.substrate->lock();
    const auto here = node->dht.store.get(voice.gesture_key, MonoClock::now());
    EXPECT_TRUE(std::none_of(here.begin(), here.end(), [&](const Provider& p) {
      return p.peer_id == identity->peer_id();
    })) << "the node offers a voice it let go";
    EXPECT_FALSE(node->discovery.index().is_held(voice.digest))
        << "the node counts a voice it let go among what it holds";
  }
}

// A voice the node withdrew is still listed for a while by the members it was placed with. One
// of them passes that listing back (as an answer to the node's climb when the user goes near the
// place), or a stranger sends a record naming the node: neither makes it the node's own again,
// which it would answer for, and which nothing else pushes out.
TEST_F(SlowLinkedNode, RecordsPeersNameTheNodeInAreNotTakenAsItsOwn) {
  const auto held = hold(1, 1);
  ASSERT_EQ(held.size(), 1u);
  const Summary& voice = held[0];
  host.advertise_held();
  host.dht->wait_threads_idle();
  ASSERT_TRUE(net->quiesce(kPatience));
  ASSERT_EQ(listed_elsewhere(held), 1u) << "the voice was not placed";
  std::optional<std::pair<size_t, dht::ListingRow>> kept;
  for (size_t i = 0; i < kMembers && !kept; ++i) {
    auto node = (*net)[i].node()->lock();
    for (auto& row : node->dht.store.listings_of(identity->peer_id(), MonoClock::now()))
      if (row.summary.digest == voice.digest) kept.emplace(i, std::move(row));
  }
  ASSERT_TRUE(kept);
  const auto& [member, row] = *kept;
  auto withdrawn = host.retract(voice.digest);
  ASSERT_TRUE(withdrawn) << withdrawn.error().full();

  auto own_records = [&] {
    auto node = host.substrate->lock();
    const auto here = node->dht.store.get(voice.gesture_key, MonoClock::now());
    return std::count_if(here.begin(), here.end(),
                         [&](const Provider& p) { return p.peer_id == identity->peer_id(); });
  };
  ASSERT_EQ(own_records(), 0);
  const schema::dht::Message passed_back[] = {
      schema::dht::Listing{row.key, row.summary, row.provider, (*net)[member].id()},
      schema::dht::Provide{row.key, row.provider, (*net)[member].addr(), (*net)[member].id()},
  };
  client::RecvLoop loop(host, std::make_shared<client::RelayAddress>());
  for (const auto& message : passed_back) {
    SCOPED_TRACE(message.index() == 0 ? "a listing" : "a provider record");
    const schema::Frame frame{schema::SCHEMA_VERSION, schema::body::Dht{message}};
    loop.handle(*schema::Frame::encode(frame), (*net)[member].addr(), MonoClock::now());
    EXPECT_EQ(own_records(), 0) << "the withdrawn voice is among the node's own records again";
  }
}

// The author's retraction reaches the node, but its store cannot let the voice go: the node keeps
// it (a later start lets it go), yet offers it to nobody, neither then nor in the next round.
TEST_F(SlowLinkedNode, ARetractedVoiceTheStoreCouldNotLetGoIsNotPlaced) {
  const Identity other = Identity::generate();
  auto made =
      plane->publish(other, place(7000), schema::blob::Recording{schema::blob::Codec::Opus, 1000},
                     {4, 5, 6}, 800, host.blob_addr());
  ASSERT_TRUE(made);
  const Summary voice = *plane->summary(made->digest);
  host.reseed_from_store();
  stepped->refuse_removals = true;

  const uint64_t issued = unix_secs();
  const Signature sig = sign_retraction(other, voice.digest, issued);
  const schema::Frame frame{schema::SCHEMA_VERSION, schema::body::Blob{schema::blob::Retract{
                                                        voice.digest, other.peer_id(), issued,
                                                        wire::Bytes(sig.begin(), sig.end()), 1}}};
  client::RecvLoop loop(host, std::make_shared<client::RelayAddress>());
  loop.handle(*schema::Frame::encode(frame), (*net)[0].addr(), MonoClock::now());
  host.workers->wait_idle();
  ASSERT_TRUE(plane->get(voice.digest)) << "the store let the voice go";

  host.advertise_held();
  host.dht->wait_threads_idle();
  ASSERT_TRUE(net->quiesce(kPatience));
  EXPECT_EQ(listed_elsewhere({voice}), 0u) << "a voice its author retracted was placed";
  EXPECT_TRUE(host.substrate->lock()->dht.store.get(voice.gesture_key, MonoClock::now()).empty())
      << "the node offers a voice its author retracted";
}

}  // namespace
}  // namespace mirvel::node
