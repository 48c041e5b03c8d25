// The host on the daemon content plane, against the real `pemto-daemon`: withdrawals while the
// daemon is away, on a full disk, and what is left after a restart on the same data directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/support/ids.h"
#include "base/support/small_tmpfs.h"
#include "content/pemto_plane.h"
#include "content/support/forwarding_plane.h"
#include "content/support/holding_proxy.h"
#include "node/host.h"
#include "pemto_daemon/support/daemon_process.h"

namespace mirvel::node {
namespace {

namespace fs = std::filesystem;
using mirvel::testing::key_of;
using pemto_daemon::testing::DaemonProcess;
using pemto_daemon::testing::TempDir;
using pemto_proto::Request;
using pemto_proto::ResponseData;
using test::HoldingProxy;
using ::testing::HasSubstr;
using Plane = Pemto<PemtoSocket>;

class NoSink : public HostSink {
 public:
  void on_audio(effect::AudioReceived) override {}
  void on_blob_fetched(const Digest&) override {}
};

const GestureKey kPlace = key_of(0x21);

pemto_proto::HashStatus hash_status(const DaemonProcess& d, const std::string& root) {
  auto r = d.call(Request::Status{root});
  EXPECT_TRUE(r && r->get_if<ResponseData::HashStatus>());
  if (!r || !r->get_if<ResponseData::HashStatus>()) return {};
  return r->get_if<ResponseData::HashStatus>()->status;
}

// One run of a node: the daemon plane on `work`, its tables in `tables`, both loaded as the
// network start loads them.
struct NodeRun {
  NodeRun(const fs::path& socket, const fs::path& work, const fs::path& tables,
          std::shared_ptr<const Identity> identity) {
    auto p = Plane::open(PemtoSocket{socket}, work);
    EXPECT_TRUE(p) << p.error().full();
    plane = *p;
    auto s = UdpSocket::bind(SocketAddr::v4({127, 0, 0, 1}, 0));
    EXPECT_TRUE(s);
    host.socket = *s;
    host.local_addr = *host.socket->local_addr();
    host.content = plane;
    host.identity = std::move(identity);
    host.substrate =
        make_shared_substrate(host.identity->peer_id(), host.local_addr, MonoClock::now());
    host.sink = std::make_shared<NoSink>();
    ticker = std::make_unique<Ticker>(host, host::kDefaultStoreBudget, TablePaths::in(tables));
    ticker->start(MonoClock::now());
    host.reseed_from_store();
  }
  ~NodeRun() { host.workers->wait_idle(); }

  bool listed(const Digest& d) {
    auto node = host.substrate->lock();
    return node->discovery.index().find_at(
               kPlace, [&](const Summary& s) { return s.digest == d; }) != nullptr;
  }
  bool tombstoned(const Digest& d) {
    return host.substrate->lock()->discovery.tombstone(d, host.own_id()).has_value();
  }

  std::shared_ptr<Plane> plane;
  Host host;
  std::unique_ptr<Ticker> ticker;
};

// The node's plane, which runs a step of a test once right after a fetch took its blob in, as
// another thread could before the fetch looks at what the plane now holds.
class SteppedPlane final : public test::ForwardingPlane {
 public:
  using ForwardingPlane::ForwardingPlane;

  std::function<void()> after_fetch;

  Result<Blob> fetch(const FetchTarget& target) override {
    auto blob = ForwardingPlane::fetch(target);
    if (auto step = std::exchange(after_fetch, {}); step && blob) step();
    return blob;
  }
};

struct HostOnPemto : ::testing::Test {
  Digest publish(NodeRun& run) {
    auto a = run.host.publish(kPlace, schema::blob::Recording{schema::blob::Codec::Opus, 1500},
                              wire::Bytes(3000, 7));
    EXPECT_TRUE(a) << a.error().full();
    EXPECT_TRUE(a->survives_restart());
    return a->digest;
  }

  TempDir dir;
  std::shared_ptr<const Identity> identity = std::make_shared<Identity>(Identity::generate());
};

// A withdrawal tried while the daemon is down (or restarting) is refused and changes nothing:
// the voice stays held, listed and pinned, and the same withdrawal goes through once the daemon
// is back, the content unpinned and gone from the daemon's disk. After a restart on the same
// data directory it stays gone.
TEST_F(HostOnPemto, AWithdrawalRefusedWhileTheDaemonIsDownCanBeTriedAgain) {
  const fs::path data = dir.path() / "data";
  auto d = std::make_unique<DaemonProcess>(dir.path(), "d");
  std::optional<NodeRun> run;
  run.emplace(d->socket(), data / "pemto", data, identity);
  const Digest voice = publish(*run);
  const std::string root = content::hex(*run->plane->root(voice));

  d->stop();
  auto refused = run->host.retract(voice);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().full(), HasSubstr("connecting to pemto at"));
  EXPECT_TRUE(run->plane->summary(voice));
  EXPECT_TRUE(run->listed(voice));
  EXPECT_FALSE(run->tombstoned(voice));

  d = std::make_unique<DaemonProcess>(dir.path(), "d");
  EXPECT_TRUE(hash_status(*d, root).pinned);
  auto withdrawn = run->host.retract(voice);
  ASSERT_TRUE(withdrawn) << withdrawn.error().full();
  EXPECT_FALSE(run->plane->summary(voice));
  EXPECT_FALSE(run->listed(voice));
  EXPECT_FALSE(hash_status(*d, root).pinned);
  EXPECT_FALSE(hash_status(*d, root).complete);
  EXPECT_FALSE(d->call(Request::Read{root})) << "still handed out by the daemon";

  run.emplace(d->socket(), data / "pemto", data, identity);
  EXPECT_FALSE(run->plane->summary(voice));
  EXPECT_FALSE(run->listed(voice));
  EXPECT_TRUE(run->tombstoned(voice));
}

// On a full disk a withdrawal cannot be made to last, so it is refused: the user is not told
// the voice is gone, and a restart shows it as it was. With room again it goes through and stays
// gone after the next restart.
TEST_F(HostOnPemto, AWithdrawalOnAFullDiskIsRefusedAndNothingComesBackAfterARestart) {
  mirvel::testing::SmallTmpfs disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  DaemonProcess d(dir.path(), "d");
  struct Case {
    const char* name;
    // The node's tables on the full disk too, or only the daemon plane's index.
    bool tables_on_disk;
  };
  int n = 0;
  for (const Case c : {Case{"the whole data directory", true},
                       Case{"only the daemon plane's work directory", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path work = disk.path() / fmt::format("pemto{}", n);
    const fs::path tables =
        (c.tables_on_disk ? disk.path() : dir.path()) / fmt::format("data{}", n++);
    fs::create_directories(tables);
    std::optional<NodeRun> run;
    run.emplace(d.socket(), work, tables, identity);
    const Digest voice = publish(*run);
    const std::string root = content::hex(*run->plane->root(voice));
    ASSERT_TRUE(disk.fill());

    ::testing::internal::CaptureStderr();
    auto refused = run->host.retract(voice);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused) << "reported withdrawn";
    EXPECT_THAT(refused.error().full(), HasSubstr("No space left on device"));
    EXPECT_TRUE(run->listed(voice));
    EXPECT_FALSE(run->tombstoned(voice));

    run.emplace(d.socket(), work, tables, identity);
    EXPECT_TRUE(run->plane->summary(voice));
    EXPECT_TRUE(run->listed(voice));
    EXPECT_FALSE(run->tombstoned(voice));

    disk.free();
    auto withdrawn = run->host.retract(voice);
    ASSERT_TRUE(withdrawn) << withdrawn.error().full();
    run.emplace(d.socket(), work, tables, identity);
    EXPECT_FALSE(run->plane->summary(voice));
    EXPECT_FALSE(run->listed(voice));
    EXPECT_TRUE(run->tombstoned(voice));
    EXPECT_FALSE(hash_status(d, root).complete);
  }
}

// Two nodes of one machine on one daemon (the socket both find by default): one fetches the
// other's voice, and its retention later lets it go as another author's. The voice stays its
// author's, pinned and readable across restarts of the daemon and of its node, and goes once its
// author withdraws it.
TEST_F(HostOnPemto, ANodesRetentionNeverTakesAVoiceAnotherNodeOfTheDaemonLists) {
  auto d = std::make_unique<DaemonProcess>(dir.path(), "d");
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  std::optional<NodeRun> author;
  author.emplace(d->socket(), a / "pemto", a, identity);
  NodeRun other(d->socket(), b / "pemto", b, std::make_shared<Identity>(Identity::generate()));
  const Digest voice = publish(*author);
  const Digest root = *author->plane->root(voice);

  other.host.apply(
      {effect::FetchBlobNeeded{voice, author->host.local_addr, identity->peer_id(), kPlace, root}});
  other.host.workers->wait_idle();
  ASSERT_TRUE(other.plane->summary(voice)) << "the other node never fetched the voice";
  ::testing::internal::CaptureStderr();
  other.host.enforce_retention(0);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(other.plane->summary(voice)) << "the other node's retention kept the voice";

  author.reset();
  ASSERT_EQ(d->stop(), 0);
  d = std::make_unique<DaemonProcess>(dir.path(), "d");
  author.emplace(d->socket(), a / "pemto", a, identity);
  ASSERT_TRUE(author->plane->get(voice)) << "collected while its author lists it";
  EXPECT_TRUE(author->listed(voice));

  auto withdrawn = author->host.retract(voice);
  ASSERT_TRUE(withdrawn) << withdrawn.error().full();
  EXPECT_FALSE(hash_status(*d, content::hex(root)).complete) << "pinned for nobody";
}

// Retention lets go of another author's voice just as a fetch has taken it in, and the plane's
// removal waits for the daemon's unpin (which may take minutes) while the fetch looks at what the
// plane holds. Until the removal is over the voice is held, so the fetch enters it into the node;
// a removal that then fails leaves it listed, as it is held, and one that goes through takes it
// out after the fetch. Taken for let go by the fetch, a voice whose removal failed stayed held
// but unlisted and unoffered until the node started again.
TEST_F(HostOnPemto, AFetchDuringARetentionRemovalTakesTheVoiceAsHeldUntilTheRemovalEnds) {
  struct Case {
    const char* name;
    // Whether the unpin reaches the daemon; otherwise it fails as if the daemon went away, and
    // the removal, which cannot tell whether the daemon let go, keeps the voice.
    bool unpinned;
  };
  for (const Case c : {Case{"the removal fails", false}, Case{"the removal goes through", true}}) {
    SCOPED_TRACE(c.name);
    TempDir here;
    DaemonProcess d(here.path(), "d");
    HoldingProxy proxy(here.path() / "proxy.sock", d.socket());
    const fs::path a = here.path() / "a", b = here.path() / "b";
    NodeRun author(d.socket(), a / "pemto", a, identity);
    NodeRun other(proxy.path(), b / "pemto", b, std::make_shared<Identity>(Identity::generate()));
    const Digest voice = publish(author);
    const Digest root = *author.plane->root(voice);

    auto stepped = std::make_shared<SteppedPlane>(other.plane);
    Host host = other.host;
    host.content = stepped;
    proxy.hold("unpin");
    std::thread retention;
    stepped->after_fetch = [&] {
      // Nothing of others is kept.
      retention = std::thread([host] { host.enforce_retention(0); });
      EXPECT_TRUE(proxy.arrived("unpin", 1)) << "retention did not let go of the voice";
    };
    ::testing::internal::CaptureStderr();
    host.fetch_worker({voice, author.host.local_addr, identity->peer_id(), kPlace, root});
    proxy.release("unpin", c.unpinned);
    if (retention.joinable()) retention.join();
    ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(other.plane->summary(voice).has_value(), !c.unpinned);
    EXPECT_EQ(other.listed(voice), !c.unpinned);
  }
}

}  // namespace
}  // namespace mirvel::node
