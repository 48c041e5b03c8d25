// Lookups across a network of 50 nodes on loopback, each with its own socket, node state, client
// and receive loop.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "base/key.h"
#include "dht/dht_client.h"
#include "dht/support/loopback_net.h"

namespace mirvel::node {
namespace {

using schema::dht::Contact;
using schema::dht::Provider;
using testing::LoopbackNet;

constexpr size_t kNodes = 50;

LoopbackNet joined_net(uint32_t seed) {
  auto net = LoopbackNet::start(kNodes, seed);
  EXPECT_TRUE(net.has_value()) << fmt::format("{:#}", net.error());
  net->join_all(seed);
  return std::move(*net);
}

size_t pick(std::mt19937_64& rng, size_t n) {
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

TEST(DhtClientNetwork, WalksFindTheNearestNodeAndProvidersAreFound) {
  LoopbackNet net = joined_net(11);
  std::mt19937_64 rng(12);

  int nearest_found = 0;
  for (int trial = 0; trial < 100; ++trial) {
    const GestureKey target = testing::random_key(rng);
    const size_t w = pick(rng, kNodes);
    DhtClient& client = net[w].client();
    client.stats_window();
    DhtClient::ProviderMap found;
    const std::vector<Contact> result = client.walk(target, found);
    EXPECT_LE(client.stats_window().rounds, DhtClient::kMaxRounds);
    ASSERT_FALSE(result.empty());
    EXPECT_LE(result.size(), 8u);
    for (size_t i = 1; i < result.size(); ++i)
      EXPECT_LE(key::key_distance(target, result[i - 1].key),
                key::key_distance(target, result[i].key));
    nearest_found += key::key_distance(target, result[0].key) == net.nearest_distance(target, w);
  }
  EXPECT_GE(nearest_found, 95);

  int providers_found = 0;
  for (int trial = 0; trial < 100; ++trial) {
    const GestureKey key = testing::random_key(rng);
    const size_t a = pick(rng, kNodes);
    size_t b = pick(rng, kNodes - 1);
    b += b >= a;
    Provider p;
    p.peer_id = net[a].id();
    p.addr = net[a].addr();
    for (uint8_t& x : p.digest)
      x = static_cast<uint8_t>(rng());
    for (uint8_t& x : p.root)
      x = static_cast<uint8_t>(rng());
    p.published = 1'700'000'000 + static_cast<uint64_t>(trial);
    net[a].client().provide(key, p);
    ASSERT_TRUE(net.quiesce());
    const std::vector<Provider> got = net[b].client().get_providers(key);
    providers_found += std::find(got.begin(), got.end(), p) != got.end();
  }
  EXPECT_EQ(providers_found, 100);
}

// Nodes that went silent cost their askers a round deadline and two strikes each; afterwards
// they are out of the tables and the walks go around them.
TEST(DhtClientNetwork, WalksGoAroundSilentNodes) {
  LoopbackNet net = joined_net(21);
  std::set<size_t> silent;
  for (size_t i = 0; i < kNodes; i += 10)
    silent.insert(i + 3);
  for (size_t i : silent)
    net[i].set_silent(true);

  std::mt19937_64 rng(22);
  int nearest_found = 0;
  int walks = 0;
  // Few walkers with several walks each: a silent node is struck once per walk that asks it,
  // so each walker stops asking it after its second one.
  for (size_t w : {size_t{1}, size_t{27}}) {
    ASSERT_FALSE(silent.contains(w));
    for (int k = 0; k < 5; ++k, ++walks) {
      const GestureKey target = testing::random_key(rng);
      DhtClient::ProviderMap found;
      const std::vector<Contact> result = net[w].client().walk(target, found);
      ASSERT_FALSE(result.empty());
      uint32_t best_live = UINT32_MAX;
      for (size_t i = 0; i < kNodes; ++i)
        if (i != w && !silent.contains(i))
          best_live = std::min(best_live, key::key_distance(target, net[i].key()));
      nearest_found += key::key_distance(target, result[0].key) == best_live;
      for (const Contact& c : result)
        for (size_t i : silent)
          EXPECT_NE(c.peer_id, net[i].id());
    }
  }
  EXPECT_GE(nearest_found, walks - 1);
}

}  // namespace
}  // namespace mirvel::node
