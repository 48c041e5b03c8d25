// A busy node in a small network: a home that has fetched voices from many places over months
// holds thousands of recordings, and in a network of a dozen or so members each member is among
// the 8 nearest of half the places, so it is given thousands of that node's records. Every one of
// them must stay findable after one advertising round. The node is a real Host with its DHT
// client, on the in-process store, joined to a loopback network of 16 members by a link that adds
// 20 ms each way.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "content/blob_store.h"
#include "dht/support/host_on_node.h"
#include "dht/support/loopback_net.h"
#include "node/host.h"

namespace mirvel::node {
namespace {

using namespace std::chrono_literals;
using schema::blob::Summary;
using schema::dht::Provider;

constexpr size_t kMembers = 16;
constexpr Duration kLinkDelay = 20ms;
// Long enough for the round, on a machine as loaded as it gets.
constexpr Duration kPatience = 300s;

TEST(BusyNode, EveryRecordingOfANodeHoldingThousandsIsFoundAfterOneRound) {
  constexpr size_t kRecordings = 5000;
  constexpr size_t kPlaces = 500;

  auto started = mirvel::testing::LoopbackNet::start(kMembers, 31);
  ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
  mirvel::testing::LoopbackNet& net = *started;
  net.join_all(31);
  const auto identity = std::make_shared<const Identity>(Identity::generate());
  auto joined = net.join(identity->peer_id(), mirvel::testing::Link{kLinkDelay, {}}, 32);
  ASSERT_TRUE(joined) << fmt::format("{:#}", joined.error());
  auto plane = std::make_shared<Embedded>(std::make_shared<BlobStore>());
  auto made = mirvel::testing::host_on(net[*joined], plane, identity);
  ASSERT_TRUE(made) << made.error().full();
  Host host = std::move(*made);

  std::mt19937_64 rng(33);
  std::vector<GestureKey> places;
  for (size_t i = 0; i < kPlaces; ++i)
    places.push_back(mirvel::testing::random_key(rng));
  std::vector<Summary> held;
  for (size_t i = 0; i < kRecordings; ++i) {
    auto accepted = plane->publish(
        *identity, places[i % kPlaces], schema::blob::Recording{schema::blob::Codec::Opus, 1000},
        {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 3}, 1000 + i, host.blob_addr());
    ASSERT_TRUE(accepted);
    held.push_back(*plane->summary(accepted->digest));
  }

  host.advertise_held();
  host.dht->wait_threads_idle();
  ASSERT_TRUE(net.quiesce(kPatience)) << "datagrams were lost";

  // The busiest member was given far more than a thousand of the node's records.
  size_t most_given = 0;
  for (size_t i = 0; i < kMembers; ++i)
    most_given = std::max(most_given,
                          net[i].node()->lock()->dht.store.count_of_provider(identity->peer_id()));
  EXPECT_GT(most_given, 2000u);

  std::map<GestureKey, std::vector<Provider>> by_place;
  for (const GestureKey& k : places)
    by_place[k] = net[3].client().get_providers(k);
  size_t found = 0;
  for (const Summary& s : held) {
    const auto& providers = by_place[s.gesture_key];
    found += std::any_of(providers.begin(), providers.end(), [&](const Provider& p) {
      return p.peer_id == identity->peer_id() && p.root == s.digest;
    });
  }
  EXPECT_EQ(found, kRecordings);

  host.dht->wait_threads_idle();
  host.workers->wait_idle();
}

}  // namespace
}  // namespace mirvel::node
