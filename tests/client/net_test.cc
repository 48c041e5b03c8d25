#include "client/net.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "content/blob_store.h"

namespace mirvel::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

SocketAddr lo(uint16_t port) { return SocketAddr::v4({127, 0, 0, 1}, port); }

TEST(NetAddresses, AnUnspecifiedAddressTakesTheMachinesIpAndKeepsItsPort) {
  EXPECT_EQ(node_address(lo(4000)), lo(4000));
  const SocketAddr any = SocketAddr::v4({0, 0, 0, 0}, 4000);
  const SocketAddr node = node_address(any);
  EXPECT_EQ(node.port(), 4000);
  // A machine without a route out keeps the bound address.
  if (node != any) {
    EXPECT_FALSE(node.is_unspecified());
  }

  EXPECT_EQ(advertised_address(lo(5000), lo(4000)), lo(5000));
  EXPECT_EQ(advertised_address(SocketAddr::v4({0, 0, 0, 0}, 5000), SocketAddr::v4({10, 1, 2, 3}, 4000)),
            SocketAddr::v4({10, 1, 2, 3}, 5000));
}

TEST(NetBootstrap, ALiteralAddressInTheEnvironmentIsUsedAsItIs) {
  ::setenv("MIRVEL_BOOTSTRAP", "127.0.0.1:9041", 1);
  EXPECT_EQ(relay_from(std::nullopt).addr, lo(9041));
  ::setenv("MIRVEL_BOOTSTRAP", "[::1]:9041", 1);
  EXPECT_EQ(relay_from(std::nullopt).addr, SocketAddr::parse("[::1]:9041"));
  // The command line comes first.
  EXPECT_EQ(relay_from(lo(5)).addr, lo(5));
  // A name is the built-in relay's, left for the relay client to resolve.
  ::setenv("MIRVEL_BOOTSTRAP", "relay.example:9041", 1);
  EXPECT_EQ(relay_from(std::nullopt).addr, std::nullopt);
  EXPECT_EQ(relay_from(std::nullopt).name, default_relay_text());
  ::unsetenv("MIRVEL_BOOTSTRAP");
  EXPECT_EQ(relay_from(std::nullopt).name, default_relay_text());
  EXPECT_EQ(resolve_bootstrap("127.0.0.1:77", SocketAddr::Family::V4), lo(77));
  EXPECT_EQ(resolve_bootstrap("127.0.0.1:77", SocketAddr::Family::V6), std::nullopt);
}

[[noreturn]] void two_nodes_pass_a_recording(const fs::path& dir_) {
        ::unsetenv("MIRVEL_PEMTO_SOCKET");
        auto events = install_sink();
        auto [audio_a, audio_a_rx] = audio_channel();
        auto [audio_b, audio_b_rx] = audio_channel();
        ::setenv("MIRVEL_DATA_DIR", (dir_ / "a").c_str(), 1);
        auto a = start(lo(0), std::nullopt, audio_a);
        ::setenv("MIRVEL_DATA_DIR", (dir_ / "b").c_str(), 1);
        auto b = start(lo(0), std::nullopt, audio_b);
        if (!a || !b) ::_exit(10);
        if (a->local_addr.ip4() != lo(0).ip4() || a->host.local_addr != a->local_addr) ::_exit(11);
        if (!a->host.advertised || !a->blob_server) ::_exit(12);

        GestureKey place;
        place.bytes.fill(0x31);
        auto published = a->host.publish(place, schema::blob::Recording{}, {1, 2, 3, 4});
        if (!published || !published->survives_restart()) ::_exit(13);
        if (!fs::exists(dir_ / "a" / "blobs")) ::_exit(14);

        b->host.apply({node::effect::FetchBlobNeeded{published->digest, *a->host.advertised,
                                                     a->host.own_id(), place, std::nullopt}});
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
          auto e = events.recv_for(100ms);
          if (!e) continue;
          if (auto* f = std::get_if<BlobFetched>(&*e); f && f->digest == published->digest) {
            auto got = b->host.content->get(published->digest);
            ::_exit(got && got->payload == wire::Bytes{1, 2, 3, 4} ? 0 : 15);
          }
        }
        ::_exit(16);
      }

[[noreturn]] void start_on_an_unbindable_address(const fs::path& dir_) {
        ::setenv("MIRVEL_DATA_DIR", (dir_ / "a").c_str(), 1);
        auto [audio, rx] = audio_channel();
        // TEST-NET-1 is never an address of this machine.
        auto net = start(SocketAddr::v4({192, 0, 2, 1}, 0), std::nullopt, audio);
        if (net) ::_exit(1);
        std::fprintf(stderr, "failed: %s\n", net.error().full().c_str());
        ::_exit(fs::exists(dir_ / "a" / "peer.key") ? 2 : 0);
      }

[[noreturn]] void start_on_a_damaged_index(const fs::path& dir_) {
        ::setenv("MIRVEL_DATA_DIR", dir_.c_str(), 1);
        ::setenv("MIRVEL_PEMTO_SOCKET", (dir_ / "nobody.sock").c_str(), 1);
        auto [audio, rx] = audio_channel();
        auto net = start(lo(0), std::nullopt, audio);
        ::_exit(net ? 1 : 0);
      }

// The daemon plane is picked: what it means for sharing is said in the line that names it.
[[noreturn]] void start_on_the_daemon_plane(const fs::path& dir_) {
  ::setenv("MIRVEL_DATA_DIR", dir_.c_str(), 1);
  ::setenv("MIRVEL_PEMTO_SOCKET", (dir_ / "pemto.sock").c_str(), 1);
  // What the start prints goes where the test reads it.
  std::fflush(stdout);
  ::dup2(2, 1);
  auto [audio, rx] = audio_channel();
  auto net = start(lo(0), std::nullopt, audio);
  std::fflush(stdout);
  ::_exit(net ? 0 : 1);
}

// A voice its author retracted, still on disk after the node stopped (its removal never came,
// or a fetch under way kept it): the start does not bring it back.
[[noreturn]] void start_over_a_retracted_voice(const fs::path& dir_) {
  ::unsetenv("MIRVEL_PEMTO_SOCKET");
  ::setenv("MIRVEL_DATA_DIR", dir_.c_str(), 1);
  GestureKey place;
  place.bytes.fill(0x31);
  schema::Digest digest{};
  {
    auto store = node::BlobStore::persistent(dir_ / "blobs");
    if (!store) ::_exit(10);
    Identity author = Identity::generate();
    auto held = (*store)->publish(author, place, schema::blob::Recording{}, {1, 2, 3}, 100, lo(9));
    if (!held || !held->survives_restart()) ::_exit(11);
    digest = held->digest;
    // tombstones.bin as the node wrote it when the retraction came.
    std::vector<uint8_t> row(digest.begin(), digest.end());
    row.insert(row.end(), author.peer_id().bytes.begin(), author.peer_id().bytes.end());
    const uint64_t issued = unix_secs();
    for (int i = 0; i < 8; ++i)
      row.push_back(static_cast<uint8_t>(issued >> (8 * i)));
    std::FILE* f = std::fopen((dir_ / "tombstones.bin").c_str(), "w");
    if (!f || std::fwrite(row.data(), 1, row.size(), f) != row.size()) ::_exit(12);
    std::fclose(f);
  }
  auto [audio, rx] = audio_channel();
  auto net = start(lo(0), std::nullopt, audio);
  if (!net) ::_exit(13);
  if (!net->host.substrate->lock()->discovery.index().at(place).empty()) ::_exit(14);
  if (net->host.content->get(digest)) ::_exit(15);
  ::_exit(0);
}

// The network side runs for the rest of the process once started, so each start happens in a
// child process of its own.
class NetStart : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string tmpl = (fs::temp_directory_path() / "net_test.XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Two nodes on loopback: one publishes a recording, the other fetches it over QUIC from the
// address the first one advertises, and the client hears of it.
TEST_F(NetStart, TwoNodesOnLoopbackPassARecording) {
  EXPECT_EXIT(
      two_nodes_pass_a_recording(dir_),
      ::testing::ExitedWithCode(0), "");
}

TEST_F(NetStart, AVoiceRetractedBeforeTheRestartStaysGone) {
  EXPECT_EXIT(start_over_a_retracted_voice(dir_), ::testing::ExitedWithCode(0), "");
}

TEST_F(NetStart, AnUnbindableAddressFailsBeforeAnyThreadStarts) {
  EXPECT_EXIT(
      start_on_an_unbindable_address(dir_),
      ::testing::ExitedWithCode(0), "failed: bind UDP 192.0.2.1:0: ");
}

// Such a machine neither serves its voices to other machines (there is no QUIC server) nor
// fetches theirs (the daemon moves content only on its own machine): the user is told so.
TEST_F(NetStart, TheDaemonPlaneSaysThatItSharesWithNoOtherMachine) {
  EXPECT_EXIT(start_on_the_daemon_plane(dir_), ::testing::ExitedWithCode(0),
              "content plane: pemto at [^\n]*pemto\\.sock \\(this machine shares its "
              "recordings with no other machine: it neither serves voices to other machines nor "
              "fetches theirs\\)");
}

TEST_F(NetStart, ADaemonPlaneWhoseIndexIsDamagedFailsTheStart) {
  fs::create_directories(dir_ / "pemto");
  {
    std::FILE* f = std::fopen((dir_ / "pemto" / "index.json").c_str(), "w");
    std::fputs("{not json", f);
    std::fclose(f);
  }
  EXPECT_EXIT(
      start_on_a_damaged_index(dir_),
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mirvel::client
