#include "node/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/diag.h"
#include "base/support/ids.h"

namespace mirvel::node {
namespace {

using namespace std::chrono_literals;
using schema::blob::Blob;
using schema::blob::Summary;
using schema::dht::Provider;
using ::testing::ElementsAre;

using mirvel::testing::key_of;
PeerId peer(uint8_t n) {
  return mirvel::testing::peer_of(n);
}

Digest digest_of(uint8_t n) {
  Digest d;
  d.fill(n);
  return d;
}

SocketAddr addr(uint16_t port) {
  return SocketAddr::v4({127, 0, 0, 1}, port);
}

schema::blob::Kind recording() {
  return schema::blob::Recording{schema::blob::Codec::Opus, 1000};
}

// An in-memory plane that can play the content daemon: roots and tickets on demand, and a record
// of every push, allowance, import and fetch it is asked for.
class FakePlane : public ContentPlane {
 public:
  std::optional<PlaneStatus> status() override { return std::nullopt; }
  Result<Accepted> publish(const Identity& identity, const GestureKey& gesture_key,
                           schema::blob::Kind kind, wire::Bytes payload, uint64_t published,
                           const SocketAddr& host) override {
    auto a =
        store.publish(identity, gesture_key, std::move(kind), std::move(payload), published, host);
    if (a && with_roots) give_root(a->digest);
    return a;
  }
  std::optional<Blob> get(const Digest& d) override { return store.get(d); }
  std::optional<Summary> summary(const Digest& d) override { return store.summary(d); }
  std::vector<Summary> all_summaries() override {
    auto all = store.all_summaries();
    // A stable order for the tests: by publication time, then digest.
    std::sort(all.begin(), all.end(), [](const Summary& a, const Summary& b) {
      return std::tie(a.published, a.digest) < std::tie(b.published, b.digest);
    });
    return all;
  }
  size_t len() override { return store.len(); }
  Result<Blob> fetch(const FetchTarget& target) override {
    {
      std::lock_guard lk(mu);
      fetches.push_back(target);
    }
    if (fetch_from) {
      if (auto b = fetch_from(target)) return *b;
    }
    return fail("host does not have digest");
  }
  std::optional<Digest> root(const Digest& d) override {
    std::lock_guard lk(mu);
    auto it = roots.find(d);
    if (it == roots.end()) return std::nullopt;
    return it->second;
  }
  std::optional<wire::Bytes> export_provider(const Digest& root) override {
    return wire::Bytes{'t', 'k', root[0]};
  }
  Result<void> import_provider(std::span<const uint8_t> ticket) override {
    std::lock_guard lk(mu);
    imports.emplace_back(ticket.begin(), ticket.end());
    if (refuse_imports) return fail("ticket refused");
    return {};
  }
  Result<void> allow_push_from(std::span<const uint8_t> p, uint64_t ttl) override {
    std::lock_guard lk(mu);
    allowed.emplace_back(p.begin(), p.end());
    EXPECT_EQ(ttl, 1800u);
    return {};
  }
  Result<void> push_to(const Digest&, std::span<const uint8_t> p, uint64_t) override {
    std::lock_guard lk(mu);
    pushed.emplace_back(p.begin(), p.end());
    if (refuse_pushes) return fail("push refused");
    return {};
  }
  Result<Accepted> ingest(const Blob& blob, const Summary& s) override {
    return store.ingest(blob, s.digest, s.gesture_key, s.host);
  }
  Result<bool> remove(const Digest& d) override {
    std::lock_guard lk(mu);
    removed.push_back(d);
    return store.remove(d);
  }

  void give_root(const Digest& d) {
    std::lock_guard lk(mu);
    Digest r = d;
    r[31] ^= 0xff;
    roots[d] = r;
  }

  BlobStore store;
  bool with_roots = false;
  bool refuse_imports = false;
  bool refuse_pushes = false;
  std::function<std::optional<Blob>(const FetchTarget&)> fetch_from;

  std::mutex mu;
  std::map<Digest, Digest> roots;
  std::vector<FetchTarget> fetches;
  std::vector<wire::Bytes> imports, allowed, pushed;
  std::vector<Digest> removed;
};

class RecordingSink : public HostSink {
 public:
  void on_audio(wire::Bytes packet) override {
    std::lock_guard lk(mu);
    audio.push_back(std::move(packet));
  }
  void on_blob_fetched(const Digest& d) override {
    std::lock_guard lk(mu);
    fetched.push_back(d);
  }
  std::mutex mu;
  std::vector<wire::Bytes> audio;
  std::vector<Digest> fetched;
};

// A node on loopback with a fake plane, and a socket standing for the peers it talks to.
struct HostFixture : ::testing::Test {
  HostFixture() {
    auto s = UdpSocket::bind(addr(0));
    EXPECT_TRUE(s);
    socket = *s;
    auto p = UdpSocket::bind(addr(0));
    EXPECT_TRUE(p);
    peer_socket = *p;
    host.local_addr = *socket->local_addr();
    host.socket = socket;
    host.content = plane;
    host.identity = identity;
    host.substrate = make_shared_substrate(identity->peer_id(), host.local_addr, MonoClock::now());
    host.sink = sink;
  }

  // A fresh provider record of `who` with a ticket, stored at `place`, `who` heard `ago` back.
  void provider_at(const GestureKey& place, const PeerId& who, Duration ago,
                   wire::Bytes ticket = {'t'}) {
    auto node = host.substrate->lock();
    const Instant now = MonoClock::now();
    node->dht.store.put(place,
                        Provider{who,
                                 digest_of(who.bytes[0]),
                                 {},
                                 addr(9000 + who.bytes[0]),
                                 ticket.empty() ? ticket : wire::Bytes{'t', who.bytes[0]},
                                 unix_secs()},
                        now);
    node->dht_observe(who, addr(9000 + who.bytes[0]), now - ago);
  }

  std::vector<wire::Bytes> received(std::chrono::milliseconds wait = 300ms) {
    std::vector<wire::Bytes> out;
    std::array<uint8_t, 65536> buf;
    while (auto r = peer_socket->recv_from(buf, wait)) {
      if (!*r) break;
      out.emplace_back(buf.begin(), buf.begin() + (*r)->first);
      wait = 50ms;
    }
    return out;
  }

  std::shared_ptr<const Identity> identity = std::make_shared<Identity>(Identity::generate());
  std::shared_ptr<FakePlane> plane = std::make_shared<FakePlane>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<UdpSocket> socket, peer_socket;
  Host host;
};

// ---- Effects

TEST_F(HostFixture, EffectsAreCarriedOutInOrderAndAFailedSendStopsNothing) {
  const auto to = *peer_socket->local_addr();
  const auto unreachable = SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8}, 9);  // IPv4 socket: refused
  schema::Frame ping{schema::SCHEMA_VERSION,
                     schema::body::Leaf{schema::leaf::Ping{key_of(1), peer(1), false}}};
  ::testing::internal::CaptureStderr();
  host.apply({effect::Send{unreachable, ping}, effect::AudioReceived{peer(1), 7, {1, 2, 3}},
              effect::Send{to, ping}, effect::AudioReceived{peer(1), 8, {4}}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("substrate send [2001:db8::]:9 err: "));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_THAT(sink->audio, ElementsAre(wire::Bytes{1, 2, 3}, wire::Bytes{4}));
  EXPECT_EQ(received().size(), 1u);

  host.apply({});
  EXPECT_EQ(sink->audio.size(), 2u);
}

TEST_F(HostFixture, AFetchOfAHeldBlobStartsNoWorker) {
  auto held = plane->publish(*identity, key_of(1), recording(), {1}, 1, host.local_addr);
  ASSERT_TRUE(held);
  host.apply({effect::FetchBlobNeeded{held->digest, addr(1), peer(2), key_of(1), std::nullopt}});
  host.workers->wait_idle();
  EXPECT_TRUE(plane->fetches.empty());
  EXPECT_TRUE(sink->fetched.empty());
}

TEST_F(HostFixture, ForgetRemovesTheBlob) {
  auto held = plane->publish(*identity, key_of(1), recording(), {1}, 1, host.local_addr);
  host.apply({effect::ForgetBlob{held->digest}});
  EXPECT_FALSE(plane->get(held->digest));
}

// ---- Publishing

TEST_F(HostFixture, AnyBlobIsIndexedButOnlyARecordingWithARootIsPushed) {
  plane->with_roots = true;
  provider_at(key_of(5), peer(2), 10s);
  auto sketch = host.publish(key_of(5), schema::blob::GesturePath{1}, {9});
  ASSERT_TRUE(sketch);
  host.workers->wait_idle();
  EXPECT_TRUE(plane->pushed.empty());
  EXPECT_FALSE(host.substrate->lock()->discovery.index().at(key_of(5)).empty());

  auto voice = host.publish(key_of(5), recording(), {1, 2});
  ASSERT_TRUE(voice);
  host.workers->wait_idle();
  EXPECT_THAT(plane->pushed, ElementsAre(wire::Bytes{'t', 2}));
}

TEST_F(HostFixture, WithTheInProcessPlaneARecordingIsOnlyStoredAndIndexed) {
  provider_at(key_of(5), peer(2), 10s);
  auto voice = host.publish(key_of(5), recording(), {1, 2});
  ASSERT_TRUE(voice);
  host.workers->wait_idle();
  EXPECT_TRUE(plane->pushed.empty());
  EXPECT_TRUE(plane->get(voice->digest));
}

TEST_F(HostFixture, PushTargetsAreTwoRecentCandidatesOnePerPeerNeverTheRelay) {
  const auto place = key_of(7);
  host.substrate->lock()->relay_peer = peer(1);
  provider_at(place, peer(1), 1s);    // the relay
  provider_at(place, peer(2), 900s);  // heard too long ago
  provider_at(place, peer(3), 899s);
  provider_at(place, peer(3), 5s);  // a second record of the same peer
  provider_at(place, peer(4), 5s);
  provider_at(place, peer(5), 5s);
  provider_at(place, identity->peer_id(), 0s);
  auto node = host.substrate->lock();
  const auto targets = host::place_push_targets(*node, place, MonoClock::now());
  std::vector<PeerId> who;
  for (const auto& t : targets)
    who.push_back(t.provider.peer_id);
  EXPECT_THAT(who, ElementsAre(peer(3), peer(4)));
}

TEST_F(HostFixture, RetractingWhatIsNotOursIsRefusedAndChangesNothing) {
  Identity other = Identity::generate();
  auto theirs = plane->publish(other, key_of(1), recording(), {1}, 1, addr(5));
  Digest absent = digest_of(0x0a);
  absent[1] = 0x1b;
  for (const auto& d : {theirs->digest, absent}) {
    auto r = host.retract(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("refusing to retract {}: not held, or not ours", host::byte_list4(d)));
  }
  EXPECT_EQ(host::byte_list4(absent), "[0a, 1b, 0a, 0a]");
  EXPECT_TRUE(plane->get(theirs->digest));
  EXPECT_TRUE(host.substrate->lock()->tombstones_snapshot().empty());
}

TEST_F(HostFixture, RetractingAnOwnBlobForgetsIt) {
  auto mine = host.publish(key_of(1), recording(), {1});
  ASSERT_TRUE(mine);
  ASSERT_TRUE(host.retract(mine->digest));
  EXPECT_FALSE(plane->get(mine->digest));
  EXPECT_EQ(host.substrate->lock()->tombstones_snapshot().size(), 1u);
}

// ---- Fetching

TEST(HostProviderMatch, ByDigestOrByRootWhenTheDigestIsZeroNeverWithoutATicket) {
  const Digest d = digest_of(1), r = digest_of(2), zero{};
  struct Case {
    Digest digest;
    Digest root;
    wire::Bytes ticket;
    std::optional<Digest> asked_root;
    bool matches;
  } cases[] = {
      {d, zero, {'t'}, std::nullopt, true},
      {d, zero, {}, std::nullopt, false},
      {digest_of(3), r, {'t'}, r, false},
      {zero, r, {'t'}, r, true},
      {zero, r, {'t'}, std::nullopt, false},
      {zero, r, {'t'}, digest_of(4), false},
      {zero, r, {}, r, false},
  };
  for (const auto& c : cases) {
    Provider p{peer(1), c.digest, c.root, addr(1), c.ticket, 0};
    EXPECT_EQ(host::provider_matches(p, d, c.asked_root), c.matches)
        << "digest " << int(c.digest[0]) << " ticket " << c.ticket.size();
  }
}

struct FetchFixture : HostFixture {
  // A blob of another author, fetchable from the fake plane's "network".
  FetchFixture() {
    auto a = remote.publish(author, key_of(3), recording(), {1, 2, 3}, 100, addr(4000));
    digest = a->digest;
    plane->fetch_from = [this](const FetchTarget& t) -> std::optional<Blob> {
      if (!serve) return std::nullopt;
      auto b = remote.get(t.digest);
      if (b) (void)plane->ingest(*b, *remote.summary(t.digest));
      return b;
    };
  }
  effect::FetchBlobNeeded need(std::optional<Digest> root = std::nullopt) const {
    return {digest, addr(4000), author.peer_id(), key_of(3), root};
  }
  Identity author = Identity::generate();
  BlobStore remote;
  Digest digest{};
  bool serve = true;
};

TEST_F(FetchFixture, AFetchedBlobIsIngestedAndNotifiedOnce) {
  host.apply({need(), need()});
  host.workers->wait_idle();
  EXPECT_THAT(sink->fetched, ElementsAre(digest));
  EXPECT_EQ(plane->fetches.size(), 1u);
  EXPECT_FALSE(host.substrate->lock()->discovery.index().at(key_of(3)).empty());
}

TEST_F(FetchFixture, AFailedFetchWithoutADhtSaysSoAndNotifiesNothing) {
  serve = false;
  ::testing::internal::CaptureStderr();
  host.fetch_worker(need());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, fmt::format("blob {} from {} (127.0.0.1:4000) err: host does not have digest\n",
                             host::short_id(digest), host::short_id(author.peer_id().bytes)));
  EXPECT_TRUE(sink->fetched.empty());
}

TEST_F(FetchFixture, AnImportedTicketGivesTheFetchItsProvidersRoot) {
  const Digest theirs = digest_of(0x77);
  {
    auto node = host.substrate->lock();
    const Instant now = MonoClock::now();
    // No ticket: never imported.
    node->dht.store.put(key_of(3), Provider{peer(8), digest, theirs, addr(8), {}, 1}, now);
    node->dht.store.put(key_of(3), Provider{peer(9), digest, theirs, addr(9), {'k'}, 1}, now);
  }
  host.fetch_worker(need(digest_of(0x55)));
  ASSERT_EQ(plane->fetches.size(), 1u);
  EXPECT_EQ(plane->fetches[0].root, theirs);
  EXPECT_THAT(plane->imports, ElementsAre(wire::Bytes{'k'}));
}

TEST_F(FetchFixture, AFetchedRecordingWithATicketIsListedBackToUpToSixteenPeersAuthorFirst) {
  plane->with_roots = true;
  plane->fetch_from = [this](const FetchTarget& t) -> std::optional<Blob> {
    auto b = remote.get(t.digest);
    (void)plane->ingest(*b, *remote.summary(t.digest));
    plane->give_root(t.digest);
    return b;
  };
  // 20 candidates, the author last; only the even ones heard directly.
  {
    auto node = host.substrate->lock();
    const Instant now = MonoClock::now();
    for (uint8_t n = 10; n < 29; ++n) {
      node->dht.store.put(key_of(3), Provider{peer(n), digest, {}, addr(n), {'t', n}, 1}, now);
      if (n % 2 == 0) node->dht_observe(peer(n), addr(n), now);
    }
    node->dht.store.put(key_of(3), Provider{author.peer_id(), digest, {}, addr(29), {'a'}, 1}, now);
  }
  Effects listed;
  {
    auto node = host.substrate->lock();
    Provider own{identity->peer_id(), digest, {}, host.local_addr, {'o'}, 1};
    listed = host::listen_back(*node, key_of(3), own, *remote.summary(digest), MonoClock::now());
  }
  std::vector<wire::Bytes> allowed;
  size_t sends = 0;
  for (const auto& e : listed) {
    if (auto* a = std::get_if<effect::AllowPushFrom>(&e)) allowed.push_back(a->ticket);
    if (std::holds_alternative<effect::Send>(e)) ++sends;
  }
  ASSERT_EQ(allowed.size(), 16u);
  EXPECT_EQ(allowed.front(), wire::Bytes{'a'});
  EXPECT_EQ(allowed.back(), (wire::Bytes{'t', 24}));
  EXPECT_EQ(sends, 8u);  // 10, 12, ..., 24
}

TEST_F(FetchFixture, OnlyRecordingsAreListedBack) {
  plane->with_roots = true;
  auto sketch = remote.publish(author, key_of(3), schema::blob::GesturePath{1}, {7}, 1, addr(4000));
  provider_at(key_of(3), peer(2), 1s);
  plane->fetch_from = [this](const FetchTarget& t) -> std::optional<Blob> {
    auto b = remote.get(t.digest);
    (void)plane->ingest(*b, *remote.summary(t.digest));
    plane->give_root(t.digest);
    return b;
  };
  host.fetch_worker({sketch->digest, addr(4000), author.peer_id(), key_of(3), std::nullopt});
  host.workers->wait_idle();
  EXPECT_THAT(sink->fetched, ElementsAre(sketch->digest));
  EXPECT_TRUE(plane->allowed.empty());
}

// ---- Background work is bounded

TEST(HostWorkers, AFullQueueRefusesAndTheRestAllRun) {
  Workers w("test", {2, 3});
  std::atomic<bool> go{false};
  std::atomic<int> ran{0};
  std::vector<bool> accepted;
  for (int i = 0; i < 7; ++i)
    accepted.push_back(w.post([&] {
      while (!go)
        std::this_thread::sleep_for(1ms);
      ++ran;
    }));
  // Two take a task each at once; until they do, every task may still be waiting.
  EXPECT_GE(std::count(accepted.begin(), accepted.end(), true), 3);
  EXPECT_LE(std::count(accepted.begin(), accepted.end(), true), 5);
  go = true;
  w.wait_idle();
  EXPECT_EQ(ran.load(), std::count(accepted.begin(), accepted.end(), true));
  EXPECT_EQ(w.pending(), 0u);
}

TEST(HostWorkers, ATaskThatThrowsEndsOnlyItself) {
  Workers w("test", {1, 4});
  std::atomic<int> ran{0};
  ::testing::internal::CaptureStderr();
  w.post([] { throw std::runtime_error("boom"); });
  w.post([&] { ++ran; });
  w.wait_idle();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran.load(), 1);
}

// ---- The ticker's steps

TEST(HostBudget, OnlyAWholeUnsignedDecimalSetsTheBudget) {
  const std::pair<std::optional<std::string>, uint64_t> cases[] = {
      {std::nullopt, 268435456},
      {"", 268435456},
      {"-5", 268435456},
      {"12 ", 268435456},
      {"1e9", 268435456},
      {"18446744073709551616", 268435456},
      {"+", 268435456},
      {"+100", 100},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
  };
  for (const auto& [text, budget] : cases)
    EXPECT_EQ(host::store_budget(text), budget) << text.value_or("(unset)");
}

TEST_F(HostFixture, RetentionRemovesOtherAuthorsRecordingsOldestFirstUntilUnderBudget) {
  Identity other = Identity::generate();
  auto old_voice = plane->publish(other, key_of(1), recording(), wire::Bytes(100, 1), 10, addr(1));
  auto new_voice = plane->publish(other, key_of(1), recording(), wire::Bytes(100, 2), 20, addr(1));
  auto their_sketch = plane->publish(other, key_of(1), schema::blob::GesturePath{1},
                                     wire::Bytes(100, 3), 5, addr(1));
  auto mine = plane->publish(*identity, key_of(1), recording(), wire::Bytes(100, 4), 1, addr(1));

  ::testing::internal::CaptureStderr();
  host.enforce_retention(399);  // one byte over: the oldest other voice goes, whatever its size
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "retention: reclaimed 100 bytes to stay under 399\n");
  EXPECT_FALSE(plane->get(old_voice->digest));
  EXPECT_TRUE(plane->get(new_voice->digest));

  ::testing::internal::CaptureStderr();
  host.enforce_retention(0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "retention: reclaimed 100 bytes to stay under 0\n");
  EXPECT_FALSE(plane->get(new_voice->digest));
  EXPECT_TRUE(plane->get(their_sketch->digest));
  EXPECT_TRUE(plane->get(mine->digest));
}

TEST_F(HostFixture, RenewalsTakeOneTicketPerPeerByPositionAcrossPlacesOwnPlacesFirst) {
  Identity other = Identity::generate();
  // Place 1 holds only another author's recording; places 2 and 3 hold own ones.
  for (uint8_t place = 1; place <= 3; ++place) {
    const Identity& who = place == 1 ? other : *identity;
    ASSERT_TRUE(plane->publish(who, key_of(place), recording(), {place}, place, addr(1)));
    for (uint8_t n = 0; n < 10; ++n) {
      auto node = host.substrate->lock();
      const uint8_t id = static_cast<uint8_t>(place * 20 + n);
      node->dht.store.put(key_of(place),
                          Provider{peer(id), digest_of(id), {}, addr(id), {'t', id}, 1},
                          MonoClock::now());
    }
  }
  std::vector<wire::Bytes> tickets;
  {
    auto node = host.substrate->lock();
    tickets = host::push_renewals(*node, plane->all_summaries(), MonoClock::now());
  }
  ASSERT_EQ(tickets.size(), 16u);
  // Own places (2, 3) before place 1, then by position.
  EXPECT_EQ(tickets[0], (wire::Bytes{'t', 40}));
  EXPECT_EQ(tickets[1], (wire::Bytes{'t', 60}));
  EXPECT_EQ(tickets[2], (wire::Bytes{'t', 20}));
  EXPECT_EQ(tickets[3], (wire::Bytes{'t', 41}));
  EXPECT_EQ(tickets[15], (wire::Bytes{'t', 45}));
}

TEST_F(HostFixture, ReseedingPutsTheCurrentEndpointIntoEveryHeldSummary) {
  auto held = plane->publish(*identity, key_of(1), recording(), {1}, 1, addr(1111));
  host.advertised = addr(2222);
  host.reseed_from_store();
  auto node = host.substrate->lock();
  const auto entries = node->discovery.index().at(key_of(1));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].host, addr(2222));
  EXPECT_EQ(entries[0].digest, held->digest);
}

TEST_F(HostFixture, TheTickerRunsRetentionOnlyEveryThreeHundredPasses) {
  Identity other = Identity::generate();
  auto theirs = plane->publish(other, key_of(1), recording(), {1}, 1, addr(1));
  Ticker ticker(host, 0, TablePaths{});
  ticker.start(MonoClock::now());
  ::testing::internal::CaptureStderr();
  for (uint64_t i = 0; i < 299; ++i)
    ticker.pass(i, MonoClock::now());
  EXPECT_TRUE(plane->get(theirs->digest));
  ticker.pass(299, MonoClock::now());
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(plane->get(theirs->digest));
}

}  // namespace
}  // namespace mirvel::node
