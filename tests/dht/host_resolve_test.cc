// The host's last way to a blob that its plain fetch could not get: the providers of the place,
// asked of the DHT (a node on loopback holds their records), their tickets imported one by one and
// the fetch tried again after each.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "content/blob_store.h"
#include "dht/support/loopback_net.h"
#include "node/host.h"
#include "transport/udp.h"

namespace mirvel::node {
namespace {

using namespace std::chrono_literals;
using schema::blob::Blob;
using schema::blob::Summary;
using schema::dht::Provider;

PeerId peer(uint8_t n) {
  PeerId p;
  p.bytes.fill(n);
  return p;
}

Digest root_of(uint8_t n) {
  Digest d;
  d.fill(n);
  return d;
}

// A plane on the daemon's model that fetches only once a ticket naming the blob's holder was
// imported, and writes down every import and fetch in order.
class TicketPlane final : public ContentPlane {
 public:
  std::optional<PlaneStatus> status() override { return std::nullopt; }
  Result<Accepted> publish(const Identity&, const GestureKey&, schema::blob::Kind, wire::Bytes,
                           uint64_t, const SocketAddr&) override {
    return fail("not here");
  }
  std::optional<Blob> get(const Digest& d) override { return held.get(d); }
  std::optional<Summary> summary(const Digest& d) override { return held.summary(d); }
  std::vector<Summary> all_summaries() override { return held.all_summaries(); }
  size_t len() override { return held.len(); }
  Result<Blob> fetch(const FetchTarget& t) override {
    std::lock_guard lk(mu);
    log.push_back(t.root ? "fetch " + std::to_string((*t.root)[0]) : "fetch");
    if (!t.root || *t.root != serving_root) return fail("no provider has it");
    auto blob = source->get(t.digest);
    (void)held.ingest(*blob, t.digest, t.gesture_key, t.host);
    return *blob;
  }
  Result<void> import_provider(std::span<const uint8_t> ticket) override {
    std::lock_guard lk(mu);
    const std::string text(ticket.begin(), ticket.end());
    log.push_back("import " + text);
    if (text == "bad") return fail("ticket refused");
    return {};
  }
  Result<Accepted> ingest(const Blob&, const Summary&) override { return fail("not here"); }
  Result<bool> remove(const Digest& d) override { return held.remove(d); }

  BlobStore held;
  std::shared_ptr<BlobStore> source;
  Digest serving_root{};
  std::mutex mu;
  std::vector<std::string> log;
};

class Notices final : public HostSink {
 public:
  void on_audio(effect::AudioReceived) override {}
  void on_blob_fetched(const Digest& d) override {
    std::lock_guard lk(mu);
    fetched.push_back(d);
  }
  std::mutex mu;
  std::vector<Digest> fetched;
};

TEST(HostResolve, ProvidersFoundOnTheDhtAreTriedOneByOneUntilOneYieldsTheBlob) {
  auto me = mirvel::testing::LoopbackNode::start(peer(0xe0));
  auto holder = mirvel::testing::LoopbackNode::start(peer(0xd0));
  ASSERT_TRUE(me && holder);
  (*me)->hear_of(**holder);

  const Identity author = Identity::generate();
  auto source = std::make_shared<BlobStore>();
  GestureKey place;
  place.bytes.fill(0x2a);
  place.bytes[0] = 0x20;
  const Digest digest =
      source
          ->publish(author, place, schema::blob::Recording{schema::blob::Codec::Opus, 1000},
                    {1, 2, 3}, 100, SocketAddr::v4({127, 0, 0, 1}, 9))
          ->digest;
  Digest other = digest;
  other[0] ^= 1;
  // The records the DHT walk finds, by peer: no ticket, a ticket refused, one whose holder does
  // not have it, one for another blob, and the holder.
  const Provider records[] = {
      {peer(1), digest, root_of(1), (*holder)->addr(), {}, 1},
      {peer(2), digest, root_of(2), (*holder)->addr(), {'b', 'a', 'd'}, 1},
      {peer(3), digest, root_of(3), (*holder)->addr(), {'t', '3'}, 1},
      {peer(4), other, root_of(4), (*holder)->addr(), {'t', '4'}, 1},
      {peer(5), digest, root_of(5), (*holder)->addr(), {'t', '5'}, 1},
  };
  {
    auto node = (*holder)->node()->lock();
    for (const Provider& p : records)
      node->dht.store.put(place, p, MonoClock::now());
  }

  auto plane = std::make_shared<TicketPlane>();
  plane->source = source;
  plane->serving_root = root_of(5);
  auto sink = std::make_shared<Notices>();
  Host host;
  auto socket = UdpSocket::bind(SocketAddr::v4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(socket);
  host.socket = *socket;
  host.local_addr = *host.socket->local_addr();
  host.content = plane;
  host.identity = std::make_shared<Identity>(Identity::generate());
  host.substrate = (*me)->node();
  host.sink = sink;
  host.dht = (*me)->shared_client();

  host.apply({effect::FetchBlobNeeded{digest, SocketAddr::v4({127, 0, 0, 1}, 9), author.peer_id(),
                                      place, std::nullopt}});
  host.workers->wait_idle();

  EXPECT_EQ(sink->fetched, std::vector<Digest>{digest});
  EXPECT_TRUE(plane->get(digest));
  // The plain fetch first; then each provider of this blob with a ticket in turn, the fetch tried
  // again with its root after each import that took.
  EXPECT_EQ(plane->log, (std::vector<std::string>{"fetch", "import bad", "import t3", "fetch 3",
                                                  "import t5", "fetch 5"}));
  host.dht->wait_threads_idle();
}

}  // namespace
}  // namespace mirvel::node
