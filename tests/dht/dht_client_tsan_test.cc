// Lookups from many threads at once, on one client and on several, while the receive loops
// answer requests and hand replies over: built with ThreadSanitizer by `make test`.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "dht/dht_client.h"
#include "dht/support/loopback_net.h"

namespace mirvel::node {
namespace {

using schema::dht::Provider;
using testing::LoopbackNet;

DhtClient::Stats& operator+=(DhtClient::Stats& a, const DhtClient::Stats& b) {
  a.lookups += b.lookups;
  a.lookups_empty += b.lookups_empty;
  a.rounds += b.rounds;
  a.queries += b.queries;
  a.replies += b.replies;
  a.timeouts += b.timeouts;
  a.probes += b.probes;
  a.probe_answers += b.probe_answers;
  return a;
}

TEST(DhtClientConcurrency, EightWalkersWhileRepliesAreDelivered) {
  constexpr size_t kWalkers = 8;
  constexpr int kOpsEach = 10;
  auto started = LoopbackNet::start(16, 5);
  ASSERT_TRUE(started.has_value()) << fmt::format("{:#}", started.error());
  LoopbackNet& net = *started;
  net.join_all(5);
  // One node that stopped answering: rounds that ask it end by their deadline, strike it and
  // drop its round-trip estimate, under the node lock, while other rounds run.
  net[15].set_silent(true);

  DhtClient& shared = net[0].client();
  shared.stats_window();
  std::atomic<bool> done{false};
  DhtClient::Stats seen;
  // Reads the window while the counters move: nothing may be lost between windows.
  std::thread reader([&] {
    while (!done.load()) {
      seen += shared.stats_window();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  std::vector<std::thread> walkers;
  for (size_t t = 0; t < kWalkers; ++t) {
    walkers.emplace_back([&, t] {
      std::mt19937_64 rng(100 + t);
      DhtClient& own = net[1 + t].client();
      for (int k = 0; k < kOpsEach; ++k) {
        DhtClient& c = k % 2 == 0 ? shared : own;
        const GestureKey key = testing::random_key(rng);
        switch (k % 5) {
          case 0: {
            DhtClient::ProviderMap found;
            c.walk(key, found);
            break;
          }
          case 1:
            c.get_providers(key);
            break;
          case 2: {
            Provider p;
            p.peer_id = c.own_id();
            p.addr = c.own_addr();
            p.root[0] = static_cast<uint8_t>(t);
            c.provide(key, p);
            break;
          }
          case 3:
            c.probe({net[(t + 3) % 16].contact(), net[15].contact(), net[(t + 5) % 16].contact()});
            break;
          case 4:
            c.climb(key);
            break;
        }
      }
    });
  }
  ASSERT_TRUE(shared.refresh_async().has_value());
  Provider mine;
  mine.peer_id = shared.own_id();
  ASSERT_TRUE(shared.advertise(net[3].key(), mine).has_value());
  ASSERT_TRUE(shared.probe_async({net[4].contact(), net[15].contact()}).has_value());

  for (std::thread& w : walkers)
    w.join();
  shared.wait_threads_idle();
  done.store(true);
  reader.join();
  seen += shared.stats_window();

  // On the shared client each walker ran a walk, a provide and a lookup (k = 0, 2, 6) and a
  // probe of three (k = 8); the one-shot threads a walk, a provide's walk and a probe of two.
  EXPECT_EQ(seen.lookups, kWalkers * 3 + 2);
  EXPECT_EQ(seen.probes, kWalkers * 3 + 2);
  EXPECT_LE(seen.probe_answers, seen.probes);
  EXPECT_EQ(seen.replies + seen.timeouts, seen.queries);
  EXPECT_EQ(shared.pending_count(), 0u);
  EXPECT_TRUE(net.quiesce());
}

// Rounds read while this node lets go of recordings, records of publishes and fetches queued and
// withdrawn at the same moment, and the placing walks leaving out what was withdrawn since they
// took it: all at once on one client.
TEST(DhtClientConcurrency, RoundsRecordsAndWithdrawalsAtOnce) {
  constexpr int kRecords = 48;
  auto started = LoopbackNet::start(12, 9);
  ASSERT_TRUE(started.has_value()) << fmt::format("{:#}", started.error());
  LoopbackNet& net = *started;
  net.join_all(9);
  DhtClient& c = net[0].client();
  std::mt19937_64 keys_rng(4);
  std::vector<GestureKey> keys;
  for (int i = 0; i < kRecords; ++i)
    keys.push_back(testing::random_key(keys_rng));
  auto record = [&](int i) {
    Provider p;
    p.peer_id = c.own_id();
    p.addr = c.own_addr();
    p.root[0] = static_cast<uint8_t>(i);
    p.digest[0] = static_cast<uint8_t>(i);
    return p;
  };
  std::atomic<bool> done{false};
  std::thread rounds([&] {
    for (int r = 0; r < 6; ++r)
      (void)c.advertise_round([&] {
        std::vector<DhtClient::Advert> adverts;
        for (int i = 0; i < kRecords; ++i) {
          adverts.push_back({keys[i], record(i), std::nullopt});
          if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return adverts;
      });
  });
  std::thread urgent([&] {
    for (int r = 0; r < 4; ++r)
      for (int i = 0; i < kRecords; i += 3)
        (void)c.advertise(keys[i], record(i));
  });
  std::thread withdrawing([&] {
    std::mt19937_64 rng(7);
    while (!done.load()) {
      const int i = static_cast<int>(rng() % kRecords);
      c.withdraw(keys[i], c.own_id(), record(i).digest);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  rounds.join();
  urgent.join();
  c.wait_threads_idle();
  done.store(true);
  withdrawing.join();
  EXPECT_EQ(c.places_waiting(), 0u);
  EXPECT_TRUE(net.quiesce());
}

}  // namespace
}  // namespace mirvel::node
