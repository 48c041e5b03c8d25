// A saved table must survive its writer being killed mid-write, and two writers of one table
// must never leave a mix of their bytes behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "base/file_io.h"
#include "node/saved.h"

namespace mirvel::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Instant kT0 = Instant(1'000'000s);
const WallTime kWall0 = WallTime(1'700'000'000s);
constexpr int kKills = 20;

PeerId peer(uint32_t n) {
  PeerId p;
  for (int i = 0; i < 4; ++i)
    p.bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  return p;
}

// A provider store of `records` records with long tickets, so that one write takes a while.
SharedSubstrate node_with(uint32_t records) {
  auto node = make_shared_substrate(peer(0xffffff), SocketAddr::v4({127, 0, 0, 1}, 4000), kT0);
  auto s = node->lock();
  for (uint32_t i = 0; i < records; ++i) {
    schema::dht::Provider p;
    p.peer_id = peer(i);
    p.addr = SocketAddr::v4({192, 0, 2, 1}, 7000);
    p.pemto_endpoint.assign(1000, static_cast<uint8_t>('a' + i % 26));
    GestureKey key;
    key.bytes[0] = 0x20;
    key.bytes[1] = static_cast<uint8_t>(i % 200);
    s->dht.store.put(key, p, kT0 - 1s);
  }
  return node;
}

// The writers' temporary siblings in `dir`.
size_t siblings_in(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    n += e.path().extension() == ".tmp";
  return n;
}

fs::path make_temp_dir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / name).string() + ".XXXXXX";
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

// Runs in the forked child: saves the big and the small table in turn until it is killed,
// announcing the end of the first round on `ready`.
[[noreturn]] void save_forever(const fs::path& path, int ready) {
  auto big = node_with(2000);
  auto small = node_with(10);
  for (bool first = true;; first = false) {
    for (auto* node : {&big, &small}) {
      wire::Bytes last;
      if (!host::save_providers(path, **node, kT0, last, kWall0)) ::_exit(10);
    }
    if (first && ::write(ready, "x", 1) != 1) ::_exit(11);
  }
}

TEST(SavedCrash, AKillDuringASaveLeavesALoadableTable) {
  const fs::path dir = make_temp_dir("saved_crash");
  const fs::path path = dir / kProvidersFileName;
  std::mt19937 rng(5);
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE(kill);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      save_forever(path, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    char byte;
    bool ready = ::read(pipe_fds[0], &byte, 1) == 1;
    ::close(pipe_fds[0]);
    if (kill % 2 == 0) {
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution(0, 30000)(rng)));
    } else {
      // Most of a save is spent building the bytes; to be sure of striking while the file is
      // being written, wait until the writer's sibling shows. Give up after a while: that kill
      // then lands wherever it lands.
      const size_t before = siblings_in(dir);
      for (int poll = 0; poll < 200'000 && siblings_in(dir) == before; ++poll) {
      }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(ready) << "child exited early with status " << status;
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with status " << status;

    auto restarted = make_shared_substrate(peer(1), SocketAddr::v4({127, 0, 0, 1}, 4000), kT0);
    ::testing::internal::CaptureStderr();
    const uint64_t restored = host::load_providers(path, *restarted, kT0, kWall0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(restored == 2000 || restored == 10) << restored;
  }

  // Some kills struck mid-write: their siblings are left behind.
  EXPECT_GT(siblings_in(dir), 0u) << "no kill landed while a file was being written";
  // The next save is not in the way of what killed writers left, and the next start clears it
  // once it is stale.
  wire::Bytes last;
  EXPECT_TRUE(host::save_providers(path, *node_with(3), kT0, last, kWall0));
  auto restarted = make_shared_substrate(peer(1), SocketAddr::v4({127, 0, 0, 1}, 4000), kT0);
  const auto later =
      std::chrono::system_clock::now() + std::chrono::seconds(host::kStaleTempSecs + 60);
  SavedTables(TablePaths::in(dir)).load(*restarted, kT0, later);
  EXPECT_EQ(restarted->lock()->dht.store.len(), 0u) << "an hour and more is past their freshness";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"providers.bin"});
  EXPECT_EQ(host::load_providers(path, *restarted, kT0, kWall0), 3u);
  fs::remove_all(dir);
}

// Two processes sharing a data directory both save their tables. Each save goes through a
// sibling of its own, so the table read at any moment is one writer's whole file.
TEST(SavedCrash, TwoWritersOfOneTableNeverMixTheirBytes) {
  const fs::path dir = make_temp_dir("saved_writers");
  const fs::path path = dir / kProvidersFileName;
  const std::vector<SharedSubstrate> nodes = {node_with(300), node_with(10)};
  // The bytes each writer puts there: saved_at is fixed, so they are the same every time.
  std::vector<wire::Bytes> contents;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const fs::path own = dir / fmt::format("{}.bin", i);
    wire::Bytes last;
    ASSERT_TRUE(host::save_providers(own, *nodes[i], kT0, last, kWall0));
    contents.push_back(*file_io::read_prefix(own, 1 << 20));
  }
  ASSERT_TRUE(host::write_table(path, contents[1]));

  std::atomic<int> writing{2};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (const auto& node : nodes)
    writers.emplace_back([&, node] {
      for (int i = 0; i < 40; ++i) {
        wire::Bytes last;
        if (!host::save_providers(path, *node, kT0, last, kWall0)) ++failures;
      }
      --writing;
    });
  int reads = 0, mixed = 0;
  while (writing > 0 || reads == 0) {
    auto got = file_io::read_prefix(path, 1 << 20);
    ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
    ++reads;
    if (*got != contents[0] && *got != contents[1]) ++mixed;
  }
  for (auto& t : writers)
    t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  // Nothing left beside the tables.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.bin", "1.bin", "providers.bin"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mirvel::node
