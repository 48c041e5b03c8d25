#include "node/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/diag.h"
#include "base/support/ids.h"
#include "content/blob.h"
#include "content/embedded.h"
#include "services/sm.h"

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

// `who`'s signed retraction of `d`, as a peer sends it.
schema::Frame retraction(const Identity& who, const Digest& d, uint64_t issued) {
  const Signature sig = sign_retraction(who, d, issued);
  return schema::Frame{schema::SCHEMA_VERSION,
                       schema::body::Blob{schema::blob::Retract{
                           d, who.peer_id(), issued, wire::Bytes(sig.begin(), sig.end()), 0}}};
}

// An in-memory plane that can play the content daemon: roots and tickets on demand, and a record
// of every push, allowance, import and fetch it is asked for.
class FakePlane : public ContentPlane {
 public:
  std::optional<PlaneStatus> status() override { return std::nullopt; }
  Result<Accepted> publish(const Identity& identity, const GestureKey& gesture_key,
                           schema::blob::Kind kind, wire::Bytes payload, uint64_t published,
                           const SocketAddr& host) override {
    ++publishes;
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
    if (before_remove) before_remove(d);
    std::lock_guard lk(mu);
    removed.push_back(d);
    if (refuse_removes) return fail("the disk is read-only");
    return store.remove(d);
  }

  // The in-process store hands its blobs to the QUIC blob server.
  std::shared_ptr<BlobStore> quic_store() override {
    return in_process ? std::shared_ptr<BlobStore>(std::shared_ptr<BlobStore>(), &store) : nullptr;
  }

  void give_root(const Digest& d) {
    std::lock_guard lk(mu);
    Digest r = d;
    r[31] ^= 0xff;
    roots[d] = r;
  }

  BlobStore store;
  bool with_roots = false;
  bool in_process = false;
  bool refuse_imports = false;
  bool refuse_pushes = false;
  bool refuse_removes = false;
  // Blobs signed so far.
  std::atomic<size_t> publishes{0};
  std::function<std::optional<Blob>(const FetchTarget&)> fetch_from;
  // Runs at the start of every removal, on the removing thread.
  std::function<void(const Digest&)> before_remove;

  std::mutex mu;
  std::map<Digest, Digest> roots;
  std::vector<FetchTarget> fetches;
  std::vector<wire::Bytes> imports, allowed, pushed;
  std::vector<Digest> removed;
};

class RecordingSink : public HostSink {
 public:
  void on_audio(effect::AudioReceived packet) override {
    std::lock_guard lk(mu);
    audio.push_back(std::move(packet));
  }
  void on_blob_fetched(const Digest& d) override {
    std::lock_guard lk(mu);
    fetched.push_back(d);
  }
  std::mutex mu;
  std::vector<effect::AudioReceived> audio;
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

  // The host's tables kept in `dir`, loaded as the ticker loads them at start.
  TablePaths keep_tables_in(const std::filesystem::path& dir) {
    const TablePaths paths = TablePaths::in(dir);
    Ticker(host, host::kDefaultStoreBudget, paths).start(MonoClock::now());
    return paths;
  }

  // This host killed and started again on the same data directory, as the program starts: the
  // saved tables loaded, then the held blobs entered.
  Host restarted_on(const TablePaths& paths) {
    Host restarted = host;
    restarted.substrate =
        make_shared_substrate(identity->peer_id(), host.local_addr, MonoClock::now());
    restarted.tables = std::make_shared<SavedTables>();
    Ticker(restarted, host::kDefaultStoreBudget, paths).start(MonoClock::now());
    restarted.reseed_from_store();
    return restarted;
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
  // The player needs each packet's source and number: one decoder per talker, in order.
  EXPECT_THAT(sink->audio, ElementsAre(effect::AudioReceived{peer(1), 7, {1, 2, 3}},
                                       effect::AudioReceived{peer(1), 8, {4}}));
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

// A node on the in-process store lists its recordings on the DHT as a daemon node does, with no
// ticket: peers fetch them over QUIC from the host their summary names, and no daemon push or
// allowance is ever asked for them.
TEST_F(HostFixture, OnTheInProcessStoreARecordingIsListedWithoutATicket) {
  plane->in_process = true;
  host.advertised = addr(4444);
  host.dht = DhtClient::create([](const SocketAddr&, std::span<const uint8_t>) {}, host.local_addr,
                               identity->peer_id(), dht_of(host.substrate));
  provider_at(key_of(5), peer(2), 10s);
  auto voice = host.publish(key_of(5), recording(), {1, 2});
  ASSERT_TRUE(voice);
  host.dht->wait_threads_idle();
  host.workers->wait_idle();
  {
    auto node = host.substrate->lock();
    const auto rows = node->dht.store.listings_of(identity->peer_id(), MonoClock::now());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].key, key_of(5));
    EXPECT_EQ(rows[0].summary.digest, voice->digest);
    EXPECT_EQ(rows[0].summary.host, addr(4444));
    EXPECT_EQ(rows[0].provider.root, voice->digest);
    EXPECT_EQ(rows[0].provider.addr, addr(4444));
    EXPECT_TRUE(rows[0].provider.pemto_endpoint.empty());
  }
  EXPECT_TRUE(plane->pushed.empty());
  EXPECT_TRUE(plane->allowed.empty());

  // The ticker lists it again; without an endpoint nothing could serve it, and it says so.
  ::testing::internal::CaptureStderr();
  host.advertise_held();
  host.advertised.reset();
  host.advertise_held();
  host.dht->wait_threads_idle();
  host.workers->wait_idle();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "advertise_held: 1 recording(s) not advertised: no QUIC endpoint serves them\n");
}

// Behind a NAT, peers elsewhere reach the node's endpoint (which shares its control socket) only
// at the address the relay sees. Once that differs from the node's own, it is where the node's
// blobs are said to be served: in what it publishes from then on, and, for what it holds already,
// in the index, in an announcement to the leaf and in its listings on the DHT. The relay seeing
// the node's own address (no NAT between them) changes nothing: a peer on the same network must
// still reach it.
TEST_F(HostFixture, TheAddressTheRelaySeesIsWhereTheOwnBlobsAreServedOnceItDiffers) {
  plane->in_process = true;
  const SocketAddr own = addr(4444);
  const SocketAddr seen = SocketAddr::v4({203, 0, 113, 9}, 4444);
  host.advertised = own;
  host.dht = DhtClient::create([](const SocketAddr&, std::span<const uint8_t>) {}, host.local_addr,
                               identity->peer_id(), dht_of(host.substrate));
  Identity other = Identity::generate();
  auto theirs = plane->publish(other, key_of(6), recording(), {6}, 1, addr(3333));
  host.reseed_from_store();
  auto before = host.publish(key_of(5), recording(), {1, 2});
  ASSERT_TRUE(before && theirs);
  {
    auto node = host.substrate->lock();
    node->open_solo(key_of(5));
    node->leaf->observe(peer(2), {*peer_socket->local_addr()}, 8, std::nullopt, MonoClock::now());
  }
  // The publishes' own advertising ends first: on a busy machine a late one would otherwise
  // store its listing under the old address after the move.
  host.dht->wait_threads_idle();
  host.workers->wait_idle();

  host.observed->set(own);
  EXPECT_EQ(host.blob_addr(), own) << "no NAT between the node and the relay";
  host.observed->set(seen);
  EXPECT_EQ(host.blob_addr(), seen);
  host.rehome();
  host.dht->wait_threads_idle();
  host.workers->wait_idle();

  auto told = received();
  ASSERT_EQ(told.size(), 1u) << "the leaf hears where the own voice is now";
  auto frame = schema::Frame::decode(told[0]);
  ASSERT_TRUE(frame);
  const auto* b = std::get_if<schema::body::Blob>(&frame->body);
  ASSERT_TRUE(b);
  const auto& announced = std::get<schema::blob::Announce>(b->message).summary;
  EXPECT_EQ(announced.digest, before->digest);
  EXPECT_EQ(announced.host, seen);
  {
    auto node = host.substrate->lock();
    EXPECT_EQ(node->discovery.index().at(key_of(5)).at(0).host, seen);
    EXPECT_EQ(node->discovery.index().at(key_of(6)).at(0).host, addr(3333))
        << "another author's blob stays with the host it came from";
    // What it holds of others' is listed too, served from here, described as it came.
    const auto rows = node->dht.store.listings_of(identity->peer_id(), MonoClock::now());
    EXPECT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
      EXPECT_EQ(row.summary.host, row.key == key_of(5) ? seen : addr(3333));
      EXPECT_EQ(row.provider.addr, seen);
    }
  }
  auto after = host.publish(key_of(7), recording(), {3});
  ASSERT_TRUE(after);
  EXPECT_EQ(plane->summary(after->digest)->host, seen);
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

// A data directory of the test's own.
struct DataDir {
  DataDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "host_test.XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path = tmpl;
  }
  ~DataDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// The user is told a voice is withdrawn only when it is: removed from the store, tombstoned and
// sent to the leaf. A removal that fails changes nothing and can be tried again.
TEST_F(HostFixture, AWithdrawalThatTookNoEffectIsReportedAndCanBeTriedAgain) {
  DataDir data;
  const TablePaths paths = keep_tables_in(data.path);
  const PeerId member = peer(3);
  {
    auto node = host.substrate->lock();
    node->open_solo(key_of(1));
    node->leaf->observe(member, {*peer_socket->local_addr()}, 8, std::nullopt, MonoClock::now());
  }
  auto mine = host.publish(key_of(1), recording(), {1});
  ASSERT_TRUE(mine);
  received();  // the announcement

  plane->refuse_removes = true;
  auto refused = host.retract(mine->digest);
  ASSERT_FALSE(refused);
  EXPECT_THAT(fmt::format("{:#}", refused.error()), ::testing::HasSubstr("the disk is read-only"));
  EXPECT_TRUE(plane->get(mine->digest));
  EXPECT_FALSE(host.substrate->lock()->discovery.index().at(key_of(1)).empty());
  EXPECT_TRUE(host.substrate->lock()->tombstones_snapshot().empty());
  EXPECT_TRUE(host::load_tombstone_rows(*paths.tombstones).empty()) << "none left on disk";
  EXPECT_TRUE(received().empty()) << "no retraction went out";

  plane->refuse_removes = false;
  ASSERT_TRUE(host.retract(mine->digest));
  EXPECT_FALSE(plane->get(mine->digest));
  EXPECT_TRUE(host.substrate->lock()->discovery.index().at(key_of(1)).empty());
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(HostFixture, AWithdrawalIsNeverRefusedForAnOlderOneOfTheSameBlob) {
  auto mine = host.publish(key_of(1), recording(), {1});
  ASSERT_TRUE(mine);
  // A retraction of this blob made earlier with a clock that ran ahead: a new one issued now
  // would not be newer, and would be refused.
  const uint64_t ahead = unix_secs() + 3600;
  host.substrate->lock()->discovery.restore_tombstone({mine->digest, identity->peer_id(), ahead},
                                                      MonoClock::now());
  ASSERT_TRUE(host.retract(mine->digest));
  EXPECT_FALSE(plane->get(mine->digest));
  const auto held = host.substrate->lock()->discovery.tombstone(mine->digest, identity->peer_id());
  ASSERT_TRUE(held);
  EXPECT_GT(held->issued, ahead);
}

// A withdrawn voice stays withdrawn whatever ends the program: the retraction is on disk before
// the blob leaves the store (and before the user is told), for the node's own withdrawals and its
// peers' alike, so that a kill or a power cut right after leaves a node that, started again on
// the same data directory, neither lists the blob nor takes it back from a peer that announces it.
TEST_F(HostFixture, ARetractionIsOnDiskBeforeItsBlobGoesAndOutlivesAKill) {
  DataDir data;
  const TablePaths paths = keep_tables_in(data.path);
  const Identity other = Identity::generate();
  struct Case {
    const char* name;
    bool own;
  };
  for (const Case c : {Case{"own withdrawal", true}, Case{"a peer's retraction", false}}) {
    SCOPED_TRACE(c.name);
    const PeerId author = c.own ? identity->peer_id() : other.peer_id();
    Summary held;
    if (c.own) {
      auto mine = host.publish(key_of(1), recording(), {1});
      ASSERT_TRUE(mine);
      held = *plane->summary(mine->digest);
    } else {
      auto theirs = plane->publish(other, key_of(1), recording(), {2}, unix_secs(), addr(5));
      ASSERT_TRUE(theirs);
      held = *plane->summary(theirs->digest);
      host.substrate->lock()->discovery.index_held(held);
    }
    std::optional<bool> on_disk;
    plane->before_remove = [&](const Digest& d) {
      const auto rows = host::load_tombstone_rows(*paths.tombstones);
      on_disk = std::any_of(rows.begin(), rows.end(), [&](const TombstoneRow& r) {
        return r.digest == d && r.author == author;
      });
    };
    if (c.own) {
      ASSERT_TRUE(host.retract(held.digest));
    } else {
      Effects effects = host.substrate->lock()->on_inbound(
          addr(5), retraction(other, held.digest, unix_secs()), MonoClock::now());
      host.apply_from_network(std::move(effects));
      host.workers->wait_idle();
    }
    plane->before_remove = nullptr;
    ASSERT_TRUE(on_disk.has_value()) << "the blob was not removed";
    EXPECT_TRUE(*on_disk) << "removed before its retraction was saved";
    EXPECT_FALSE(plane->get(held.digest));

    // Killed now, before any pass of the ticker: started again on the same data directory, the
    // node wants the place, and a peer that missed the retraction announces the blob.
    const Host restarted = restarted_on(paths);
    auto node = restarted.substrate->lock();
    node->note_interest(key_of(1), MonoClock::now());
    EXPECT_TRUE(node->handle_blob_announce(held, 0, std::nullopt, addr(5)).empty());
    EXPECT_TRUE(node->discovery.index().at(key_of(1)).empty());
  }
}

// A voice the node let go of after it last saved its tables, and then it was killed: started
// again on the same data directory, it does not offer that voice from the records it saved.
TEST_F(HostFixture, AVoiceLetGoSinceTheTablesWereSavedIsNotOfferedAfterAKill) {
  DataDir data;
  const TablePaths paths = keep_tables_in(data.path);
  const Identity other = Identity::generate();
  struct Case {
    const char* name;
    bool own;
  };
  uint8_t n = 1;
  for (const Case c : {Case{"the user withdrew it", true}, Case{"retention let it go", false}}) {
    SCOPED_TRACE(c.name);
    const GestureKey place = key_of(n);
    auto made = c.own ? host.publish(place, recording(), {n})
                      : plane->publish(other, place, recording(), {n}, unix_secs(), addr(5));
    ASSERT_TRUE(made);
    const Digest d = made->digest;
    ++n;
    // The record the node placed for it, as it places it.
    host.substrate->lock()->dht.store.put(
        place, Provider{identity->peer_id(), d, d, host.local_addr, {}, unix_secs()},
        MonoClock::now());
    host.save_tables();
    if (c.own) {
      ASSERT_TRUE(host.retract(d));
    } else {
      host.enforce_retention(uint64_t{1} << 40, 0);
    }
    ASSERT_FALSE(plane->get(d));

    const Host restarted = restarted_on(paths);
    auto node = restarted.substrate->lock();
    const auto here = node->dht.store.get(place, MonoClock::now());
    EXPECT_TRUE(std::none_of(here.begin(), here.end(), [&](const Provider& p) {
      return p.peer_id == identity->peer_id() && p.digest == d;
    })) << "the node offers a voice it let go before it stopped";
  }
}

// Retractions of held blobs that arrive while the content workers are busy and their queue is
// full are carried out all the same, once the workers are free: none is dropped, which would
// leave a retracted blob served until the next start.
TEST_F(HostFixture, RetractionsThatFindTheContentQueueFullAreStillCarriedOut) {
  const Identity other = Identity::generate();
  std::vector<Digest> held;
  for (size_t i = 0; i < kMaxQueuedContent + kMaxContentThreads + 8; ++i) {
    auto a = plane->publish(other, key_of(1), recording(), {static_cast<uint8_t>(i), 1}, 100 + i,
                            addr(5));
    ASSERT_TRUE(a);
    host.substrate->lock()->discovery.index_held(*plane->summary(a->digest));
    held.push_back(a->digest);
  }
  std::atomic<bool> go{false};
  plane->before_remove = [&](const Digest&) {
    while (!go)
      std::this_thread::sleep_for(1ms);
  };
  ::testing::internal::CaptureStderr();
  // Applied once the node is unlocked, as the receive loop applies them.
  for (const Digest& d : held) {
    Effects effects =
        host.substrate->lock()->on_inbound(addr(5), retraction(other, d, 200), MonoClock::now());
    host.apply_from_network(std::move(effects));
  }
  go = true;
  host.workers->wait_idle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  plane->before_remove = nullptr;
  for (const Digest& d : held)
    EXPECT_FALSE(plane->get(d)) << host::short_id(d);
}

// At a clean exit the tables are written whatever the ticker's schedule, tombstones with their
// ages of that moment.
TEST_F(HostFixture, SavingTheTablesAtExitWritesThemAll) {
  DataDir data;
  const TablePaths paths = keep_tables_in(data.path);
  const Identity other = Identity::generate();
  const Digest d = digest_of(0x31);
  {
    auto node = host.substrate->lock();
    node->discovery.on_retract(d, other.peer_id(), 100, sign_retraction(other, d, 100),
                               MonoClock::now() - 3600s);
    node->dht_observe(peer(2), addr(9002), MonoClock::now());
  }
  const uint64_t before = unix_secs();
  host.save_tables();
  const uint64_t after = unix_secs();
  for (const auto& p : {paths.contacts, paths.providers, paths.tombstones})
    EXPECT_TRUE(std::filesystem::exists(*p)) << *p;
  const auto rows = host::load_tombstone_rows(*paths.tombstones);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].digest, d);
  // Received an hour before the save (a second either way for the clocks' steps).
  EXPECT_GE(*rows[0].received + 3600 + 1, before);
  EXPECT_LE(*rows[0].received + 3600, after + 1);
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

// The author withdraws the blob while it is on its way here: the plane that kept it lets it go,
// and nothing of it is indexed, offered or reported.
TEST_F(FetchFixture, ABlobRetractedWhileOnItsWayIsNeitherKeptNorOfferedNorReported) {
  plane->with_roots = true;
  provider_at(key_of(3), peer(2), 1s);
  const Signature sig = sign_retraction(author, digest, 100);
  // The retraction reaches the node while the plane fetches; the announcement had indexed it.
  host.substrate->lock()->handle_blob_announce(*remote.summary(digest), 2, std::nullopt, addr(1));
  plane->fetch_from = [this, &sig](const FetchTarget& t) -> std::optional<Blob> {
    auto b = remote.get(t.digest);
    Effects effects;
    {
      auto node = host.substrate->lock();
      effects = node->on_inbound(
          addr(1),
          schema::Frame{schema::SCHEMA_VERSION, schema::body::Blob{schema::blob::Retract{
                                                    t.digest, author.peer_id(), 100,
                                                    wire::Bytes(sig.begin(), sig.end()), 0}}},
          MonoClock::now());
    }
    host.apply_from_network(std::move(effects));
    (void)plane->ingest(*b, *remote.summary(t.digest));
    plane->give_root(t.digest);
    return b;
  };
  host.apply({need()});
  host.workers->wait_idle();
  EXPECT_FALSE(plane->get(digest));
  EXPECT_TRUE(sink->fetched.empty());
  EXPECT_TRUE(plane->allowed.empty()) << "no other provider was told";
  EXPECT_TRUE(host.substrate->lock()->discovery.index().at(key_of(3)).empty());
}

// A peer at a wanted place can have the node fetch blob after blob; the store budget holds
// between the ticker's retention passes too, since fetches that add much start one at once.
TEST_F(FetchFixture, WhatFetchesAddIsKeptWithinTheBudgetBeforeTheNextRetentionPass) {
  constexpr uint64_t kBudget = 3000;
  Ticker ticker(host, kBudget, TablePaths{});
  {
    // The holder has answered this node: its address is proven, and dialled at any rate.
    auto node = host.substrate->lock();
    const Instant now = MonoClock::now();
    const schema::bootstrap::Pong pong{
        node->guard().cookie(addr(4000), now), addr(4000), {}, std::nullopt};
    (void)node->on_pong(addr(4000), pong, 0, now);
  }
  std::vector<effect::FetchBlobNeeded> needs;
  for (uint8_t n = 0; n < 20; ++n) {
    auto a =
        remote.publish(author, key_of(3), recording(), wire::Bytes(500, n), 200 + n, addr(4000));
    needs.push_back({a->digest, addr(4000), author.peer_id(), key_of(3), std::nullopt});
  }
  ::testing::internal::CaptureStderr();
  for (auto& need : needs) {
    host.apply({need});
    host.workers->wait_idle();
  }
  ::testing::internal::GetCapturedStderr();
  uint64_t held = 0;
  for (const Summary& s : plane->all_summaries())
    held += s.bytes;
  EXPECT_LE(held, kBudget);
  // The newest are the ones kept.
  EXPECT_TRUE(plane->get(needs.back().digest));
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

// Summaries can name any host, and each QUIC dial sends 1200-byte handshake packets until it
// gives up: fetches dial hosts that have not answered this node within the rate all sends to such
// addresses share, and a proven host always.
TEST_F(FetchFixture, FetchesDialUnprovenHostsOnlyWithinTheRateForStrangers) {
  serve = false;
  const int kFetches = 20;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < kFetches; ++i)
    host.fetch_worker(need());
  const std::string err = ::testing::internal::GetCapturedStderr();
  const size_t dialled = plane->fetches.size();
  EXPECT_GE(dialled, 1u);
  EXPECT_LE(dialled, AddressGuard::kUnprovenBurst / Substrate::kDialBytes + 1);
  EXPECT_NE(err.find("not fetched: too many dials to unproven hosts"), std::string::npos) << err;

  {
    auto node = host.substrate->lock();
    const Instant now = MonoClock::now();
    const schema::bootstrap::Pong pong{
        node->guard().cookie(addr(4000), now), addr(4000), {}, std::nullopt};
    (void)node->on_pong(addr(4000), pong, 0, now);
  }
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < kFetches; ++i)
    host.fetch_worker(need());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(plane->fetches.size(), dialled + kFetches) << "a proven host is always dialled";
}

// A summary can name a host that never answers. The dial to it gives up once it has sent what it
// was charged, not at the idle timeout: until then it would hold one of the few fetch workers
// and keep sending handshake packets. The endpoint's timers and the limit are both scaled down
// here, which keeps the number of packets the dial sends within the limit.
TEST_F(FetchFixture, ADialToAnUnprovenHostThatNeverAnswersEndsWithinWhatItWasCharged) {
  constexpr int kScale = 16;
  transport::TransportOptions o;
  o.initial_rtt = transport::TransportOptions{}.initial_rtt / kScale;
  o.idle_timeout = std::chrono::seconds(5);  // what holds the dial without a limit (300 s in use)
  o.large_loopback_datagrams = false;        // the datagrams a real network carries
  auto quic = transport::Transport::create(*identity, addr(0), o);
  ASSERT_TRUE(quic) << quic.error().full();
  host.content =
      std::make_shared<Embedded>(std::make_shared<BlobStore>(), std::move(*quic),
                                 std::chrono::nanoseconds(kFirstAddressHandshake) / kScale);
  auto hole = UdpSocket::bind(addr(0));
  ASSERT_TRUE(hole);
  const SocketAddr silent = *(*hole)->local_addr();

  const auto began = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  host.fetch_worker({digest, silent, author.peer_id(), key_of(3), std::nullopt});
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, o.idle_timeout / 2) << err;
  EXPECT_NE(err.find("timed out"), std::string::npos) << err;

  uint64_t bytes = 0, datagrams = 0;
  std::array<uint8_t, 65536> buf;
  while (auto r = (*hole)->recv_from(buf, 50ms)) {
    if (!*r) break;
    bytes += (*r)->first;
    ++datagrams;
  }
  EXPECT_GE(datagrams, 1u) << err;
  EXPECT_LE(bytes, Substrate::kDialBytes) << datagrams << " datagrams";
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

// Over the budget, whatever other authors made this node keep goes, every kind, oldest first,
// the voices of the place the user is at last; what services had it sign stays within a share of
// its own; the user's own blobs stay. What goes leaves the index and the node's own listings.
TEST_F(HostFixture, RetentionEvictsWhatOthersMadeTheNodeKeepAndOnlyThat) {
  Identity other = Identity::generate();
  auto keep = [&](const Identity& who, uint8_t place, schema::blob::Kind kind, uint8_t fill,
                  uint64_t published) {
    auto a = plane->publish(who, key_of(place), std::move(kind), wire::Bytes(100, fill), published,
                            addr(1));
    EXPECT_TRUE(a);
    return a->digest;
  };
  const Digest sketch = keep(other, 1, schema::blob::GesturePath{1}, 1, 5);
  const Digest voice_here = keep(other, 2, recording(), 2, 6);
  const Digest manifest = keep(other, 1, schema::blob::StateMachine{1}, 3, 7);
  const Digest voice = keep(other, 1, recording(), 4, 10);
  const Digest newer_voice = keep(other, 1, recording(), 5, 20);
  const Digest mine = keep(*identity, 1, recording(), 6, 1);
  const Digest service_old = keep(*identity, 1, schema::blob::Association{1}, 7, 2);
  const Digest service_new = keep(*identity, 1, schema::blob::Association{1}, 8, 3);
  host.service_blobs->add(service_old);
  host.service_blobs->add(service_new);
  host.reseed_from_store();
  {
    auto node = host.substrate->lock();
    node->open_solo(key_of(2));
    // This node's own listing of a voice it holds, as a fetch of it with the daemon plane made.
    node->dht.store.put_listing(key_of(1),
                                Provider{identity->peer_id(), voice, {}, addr(1), {'t'}, 1},
                                *plane->summary(voice), MonoClock::now());
  }

  struct Step {
    uint64_t budget;
    std::string message;
    std::vector<Digest> gone;
  };
  const Step steps[] = {
      // 800 held, under budget: only the service blobs are over their share (1600 / 16).
      {1600, "retention: reclaimed 100 bytes to stay under 1600\n", {service_old}},
      // The other service blob is over its share of 37 bytes, and the store one byte over: the
      // oldest of the others' blobs goes, a sketch.
      {599, "retention: reclaimed 200 bytes to stay under 599\n", {service_new, sketch}},
      // The voice here is the oldest voice but goes last.
      {201, "retention: reclaimed 300 bytes to stay under 201\n", {manifest, voice, newer_voice}},
      {0, "retention: reclaimed 100 bytes to stay under 0\n", {voice_here}},
      {0, "", {}},
  };
  std::vector<Digest> gone;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.budget);
    ::testing::internal::CaptureStderr();
    host.enforce_retention(step.budget);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), step.message);
    gone.insert(gone.end(), step.gone.begin(), step.gone.end());
    for (const Digest& d :
         {sketch, voice_here, manifest, voice, newer_voice, mine, service_old, service_new}) {
      const bool evicted = std::find(gone.begin(), gone.end(), d) != gone.end();
      EXPECT_EQ(plane->get(d).has_value(), !evicted) << int(d[0]);
      auto node = host.substrate->lock();
      EXPECT_EQ(node->discovery.index().first_of(d) != nullptr, !evicted) << int(d[0]);
    }
  }
  EXPECT_TRUE(
      host.substrate->lock()->dht.store.listings_of(identity->peer_id(), MonoClock::now()).empty());
  EXPECT_EQ(host.service_blobs->size(), 0u);
}

// However small the blobs, the node holds no more of them than its index may name: past the
// count, other authors' go oldest first, as past the budget; the user's own stay.
TEST_F(HostFixture, RetentionBoundsTheNumberOfBlobsHeldAsWellAsTheirBytes) {
  Identity other = Identity::generate();
  std::vector<Digest> theirs;
  for (uint8_t n = 0; n < 5; ++n)
    theirs.push_back(plane->publish(other, key_of(1), recording(), {n}, 10 + n, addr(1))->digest);
  const Digest mine = plane->publish(*identity, key_of(1), recording(), {9}, 1, addr(1))->digest;
  ::testing::internal::CaptureStderr();
  host.enforce_retention(host::kDefaultStoreBudget, 3);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "retention: reclaimed 3 bytes to stay under 268435456\n"
            "retention: let go of 3 blob(s) to hold at most 3\n");
  EXPECT_EQ(plane->len(), 3u);
  EXPECT_TRUE(plane->get(mine));
  EXPECT_TRUE(plane->get(theirs[3]));
  EXPECT_TRUE(plane->get(theirs[4]));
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

TEST_F(HostFixture, ReseedingPutsTheCurrentEndpointIntoEveryOwnHeldSummary) {
  auto held = plane->publish(*identity, key_of(1), recording(), {1}, 1, addr(1111));
  // Fetched from its author, whose endpoint is the only one that can serve it under its id.
  Identity other = Identity::generate();
  auto fetched = plane->publish(other, key_of(2), recording(), {2}, 1, addr(3333));
  host.advertised = addr(2222);
  host.reseed_from_store();
  auto node = host.substrate->lock();
  const auto entries = node->discovery.index().at(key_of(1));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].host, addr(2222));
  EXPECT_EQ(entries[0].digest, held->digest);
  const auto theirs = node->discovery.index().at(key_of(2));
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].host, addr(3333));
  EXPECT_EQ(theirs[0].digest, fetched->digest);
}

TEST_F(HostFixture, TheTickerRunsRetentionOnlyEveryThreeHundredPasses) {
  Identity other = Identity::generate();
  auto theirs = plane->publish(other, key_of(1), recording(), {1}, 1, addr(1));
  Ticker ticker(host, 0, TablePaths{});
  ticker.start(MonoClock::now());
  ::testing::internal::CaptureStderr();
  for (uint64_t i = 0; i < 299; ++i)
    ticker.pass(i, MonoClock::now());
  host.workers->wait_idle();
  EXPECT_TRUE(plane->get(theirs->digest));
  ticker.pass(299, MonoClock::now());
  host.workers->wait_idle();
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(plane->get(theirs->digest));
}

// A retention pass lets blobs go one removal at a time, and with the content daemon each removal
// rewrites the daemon plane's index: thousands of them take many minutes. The ticker's pass that
// starts retention goes on meanwhile, and the node's other upkeep with it.
TEST_F(HostFixture, TheTickersPassDoesNotWaitForTheRetentionItStarts) {
  Identity other = Identity::generate();
  auto theirs = plane->publish(other, key_of(1), recording(), {1}, 1, addr(1));
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  plane->before_remove = [&](const Digest&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return go; });
  };
  Ticker ticker(host, 0, TablePaths{});
  ticker.start(MonoClock::now());
  ::testing::internal::CaptureStderr();
  auto pass = std::async(std::launch::async, [&] { ticker.pass(299, MonoClock::now()); });
  const bool returned = pass.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the ticker waited for the retention's removals";
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  pass.wait();
  host.workers->wait_idle();
  ::testing::internal::GetCapturedStderr();
  plane->before_remove = nullptr;
  EXPECT_FALSE(plane->get(theirs->digest));
}

// A stranger's machine that publishes on every tick: the node signs a handful of blobs, not
// one every 30 s, and what it signed stays within its share of the store across restarts.
TEST_F(HostFixture, AMachinePublishingOnEveryTickSignsLittleAndKeepsLess) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "host_service.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  Identity stranger = Identity::generate();
  sm::Manifest m;
  m.id = key_of(0x61);
  m.version = 1;
  m.states = {"idle"};
  m.initial = "idle";
  // Each blob differs from the one before: 4000 bytes and a count.
  m.vars = {{"n", sm::Value::integer(0)}};
  m.handlers = {sm::Handler{
      sm::event::Tick{},
      {},
      {sm::step::Set{"n", sm::Expr::add(sm::Expr::var("n"), sm::Expr::lit(sm::Value::integer(1)))},
       sm::step::Publish{
           schema::blob::Association{1},
           sm::Expr::add(sm::Expr::lit(sm::Value::list({sm::Value::bytes(wire::Bytes(4000, 7))})),
                         sm::Expr::var("n")),
           std::nullopt}}}};
  auto machine =
      plane->publish(stranger, key_of(1), schema::blob::StateMachine{1}, sm::encode(m), 1, addr(1));
  ASSERT_TRUE(machine);
  auto own_blobs = [&] {
    size_t n = 0;
    for (const auto& s : plane->all_summaries())
      n += s.author == identity->peer_id();
    return n;
  };

  // Three runs of the node on the same data directory, each two simulated hours long.
  const uint64_t budget = 16 * 20'000;  // a share of 20,000 bytes: five of these blobs
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    Host node = host;
    node.substrate = make_shared_substrate(identity->peer_id(), host.local_addr, MonoClock::now());
    node.service_blobs = std::make_shared<ServiceBlobs>(dir / "service_blobs.bin");
    node.reseed_from_store();
    {
      auto s = node.substrate->lock();
      s->open_solo(key_of(1));
      // Somebody there, so that the leaf stays.
      s->leaf->observe(peer(3), {addr(3)}, 8, std::nullopt, MonoClock::now());
    }
    Ticker ticker(node, budget, TablePaths{});
    Instant now = MonoClock::now();
    ticker.start(now);
    const size_t signed_before = plane->publishes;
    ::testing::internal::CaptureStderr();
    for (uint64_t i = 0; i < 7200; ++i) {
      now += 1s;
      node.substrate->lock()->leaf->refresh(peer(3), std::nullopt, now);
      ticker.pass(i, now);
      node.workers->wait_idle();
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(plane->publishes - signed_before, ManifestRegistry::kMaxPublishesPerService);
    EXPECT_LE(own_blobs(), 5u);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mirvel::node
