// The node's saved tables are shared by every copy of the host: the ticker saves them while the
// user withdraws voices, peers' retractions are carried out by the content workers and the
// program saves them at exit. This drives all of these at once, for ThreadSanitizer to watch, and
// checks that every retraction ends up on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "content/blob.h"
#include "content/embedded.h"
#include "node/host.h"

namespace mirvel::node {
namespace {

class NoSink final : public HostSink {
 public:
  void on_audio(effect::AudioReceived) override {}
  void on_blob_fetched(const Digest&) override {}
};

TEST(SharedTables, WithdrawalsRetractionsTickerAndExitSaveAtOnce) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tables_tsan.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;

  Host host;
  auto socket = UdpSocket::bind(SocketAddr::v4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(socket);
  host.socket = *socket;
  host.local_addr = *host.socket->local_addr();
  auto store = std::make_shared<BlobStore>();
  host.content = std::make_shared<Embedded>(store);
  host.identity = std::make_shared<Identity>(Identity::generate());
  host.substrate = make_shared_substrate(host.own_id(), host.local_addr, MonoClock::now());
  host.sink = std::make_shared<NoSink>();
  Ticker ticker(host, host::kDefaultStoreBudget, TablePaths::in(dir));
  ticker.start(MonoClock::now());

  constexpr int kEach = 20;
  GestureKey place;
  place.bytes.fill(0x20);
  const Identity other = Identity::generate();
  std::vector<Digest> own, theirs;
  for (uint8_t i = 0; i < kEach; ++i) {
    own.push_back(
        host.publish(place, schema::blob::Recording{schema::blob::Codec::Opus, 1000}, {i, 1})
            ->digest);
    auto a = store->publish(other, place, schema::blob::Recording{schema::blob::Codec::Opus, 1000},
                            {i, 2}, 100 + i, host.local_addr);
    host.substrate->lock()->discovery.index_held(*store->summary(a->digest));
    theirs.push_back(a->digest);
  }

  std::atomic<bool> done{false};
  std::thread passes([&] {
    for (uint64_t i = 0; !done; ++i)
      ticker.pass(i, MonoClock::now());
  });
  std::thread withdrawals([&] {
    for (const Digest& d : own)
      EXPECT_TRUE(host.retract(d));
  });
  std::thread retractions([&] {
    for (const Digest& d : theirs) {
      const Signature sig = sign_retraction(other, d, 200);
      Effects effects = host.substrate->lock()->on_inbound(
          host.local_addr,
          schema::Frame{schema::SCHEMA_VERSION,
                        schema::body::Blob{schema::blob::Retract{
                            d, other.peer_id(), 200, wire::Bytes(sig.begin(), sig.end()), 0}}},
          MonoClock::now());
      host.apply_from_network(std::move(effects));
    }
  });
  std::thread exits([&] {
    for (int i = 0; i < kEach; ++i)
      host.save_tables();
  });
  withdrawals.join();
  retractions.join();
  exits.join();
  host.workers->wait_idle();
  done = true;
  passes.join();
  host.save_tables();

  const auto rows = host::load_tombstone_rows(*TablePaths::in(dir).tombstones);
  EXPECT_EQ(rows.size(), 2u * kEach);
  for (const auto& d : own)
    EXPECT_FALSE(store->get(d));
  for (const auto& d : theirs)
    EXPECT_FALSE(store->get(d));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mirvel::node
