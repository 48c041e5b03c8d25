// Signing, verifying and storing blobs, each against its floor timed in alternation with it:
// signing and verifying against libsodium's bare Ed25519 plus one BLAKE3 pass over the same
// canonical bytes, storing against a bare synced write and rename of a file of the same size in
// the same directory (tmpfs, so the disk does not drown the store's own cost).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "alternating.h"
#include "base/blake3.h"
#include "content/blob.h"
#include "content/blob_store.h"

namespace {

namespace fs = std::filesystem;
using mirvel::GestureKey;
using mirvel::Identity;
using mirvel::SocketAddr;
using mirvel::node::BlobStore;
using mirvel::schema::blob::Codec;
using mirvel::schema::blob::Recording;

constexpr size_t kRecordingBytes = 100'000;  // about 25 s of voice
constexpr size_t kSmallBytes = 64;           // a sketch or a reply link

const Identity& author() {
  static const Identity id = Identity::from_seed(Identity::Seed{1});
  return id;
}

mirvel::wire::Bytes payload(size_t n) {
  mirvel::wire::Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

SocketAddr host() {
  return *SocketAddr::parse("192.0.2.1:9041");
}

// How a benchmark and its floor are compared: CPU time for work that only computes, wall time
// for work that writes files.
enum class Compare { Cpu, Wall };

// Runs `ours` and the parts of its floor in alternation, one call each per round, and reports
// calls per second and our speed as a ratio of the floor's, medians on both sides (1.0: nothing
// spent beyond the floor; the floor is the sum of its parts' medians).
template <class Ours, class... Floor>
void run_against(benchmark::State& state, Compare compare, Ours&& ours, Floor&&... floor) {
  mirvel::bench::Alternating<1 + sizeof...(Floor)> timed;
  for (auto _ : state)
    state.SetIterationTime(timed.round(1, ours, floor...)[0]);
  auto median = [&](size_t i) {
    return compare == Compare::Cpu ? timed.median_cpu(i) : timed.median(i);
  };
  double floor_seconds = 0;
  for (size_t i = 1; i <= sizeof...(Floor); ++i)
    floor_seconds += median(i);
  state.counters["per_s"] = 1.0 / median(0);
  state.counters["floor_per_s"] = 1.0 / floor_seconds;
  state.counters["ratio_vs_floor"] = floor_seconds / median(0);
}

void BM_SignBlob(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto data = payload(n);
  auto canonical = *mirvel::node::canonical_bytes(author().peer_id(), 1700000000,
                                                  Recording{Codec::Opus, 1}, data);
  std::array<uint8_t, 64> secret;
  std::array<uint8_t, 32> pk;
  crypto_sign_seed_keypair(pk.data(), secret.data(), author().seed().data());
  run_against(
      state, Compare::Cpu,
      [&] {
        auto b = mirvel::node::sign_blob(author(), GestureKey{}, Recording{Codec::Opus, 1}, data,
                                         1700000000, host());
        benchmark::DoNotOptimize(b);
      },
      [&] {
        std::array<uint8_t, 64> sig;
        crypto_sign_detached(sig.data(), nullptr, canonical.data(), canonical.size(),
                             secret.data());
        auto d = mirvel::blake3::hash(canonical);
        benchmark::DoNotOptimize(sig);
        benchmark::DoNotOptimize(d);
      });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SignBlob)->Arg(kSmallBytes)->Arg(kRecordingBytes)->UseManualTime();

// The floor of checking a blob: libsodium's verification and one BLAKE3 pass over its canonical
// bytes.
auto verify_floor(const mirvel::node::SignedBlob& made) {
  auto canonical = *mirvel::node::canonical_bytes(made.blob.author, made.blob.published,
                                                  made.blob.kind, made.blob.payload);
  return [&made, canonical = std::move(canonical)] {
    int ok = crypto_sign_verify_detached(made.blob.signature.data(), canonical.data(),
                                         canonical.size(), made.blob.author.bytes.data());
    auto d = mirvel::blake3::hash(canonical);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(d);
  };
}

void BM_VerifyBlob(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto made = *mirvel::node::sign_blob(author(), GestureKey{}, Recording{Codec::Opus, 1},
                                       payload(n), 1700000000, host());
  run_against(
      state, Compare::Cpu,
      [&] {
        auto r = mirvel::node::verify_blob(made.blob, made.summary.digest);
        if (!r) state.SkipWithError("blob does not verify");
        benchmark::DoNotOptimize(r);
      },
      verify_floor(made));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_VerifyBlob)->Arg(kSmallBytes)->Arg(kRecordingBytes)->UseManualTime();

// A fresh directory on tmpfs, removed when the benchmark ends.
struct ScratchDir {
  ScratchDir() {
    std::string tmpl = (fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string()) +
                       std::string("/blob_bench.XXXXXX");
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~ScratchDir() {
    if (!path.empty()) fs::remove_all(path);
  }
  fs::path path;
};

// The floor of writing one blob file: the same number of bytes written to a sibling, synced,
// renamed over the target, and the directory synced.
auto file_floor(const fs::path& dir, size_t bytes) {
  return [data = payload(bytes), dir, tmp = dir / "floor.tmp", target = dir / "floor.bin"] {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) std::abort();
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), target.c_str());
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
  };
}

void BM_StorePublish(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  ScratchDir dir;
  auto store = *BlobStore::persistent(dir.path / "blobs");
  const auto data = payload(n);
  // The floor covers the file and the signature with its hash; the store adds encoding, copies
  // and the map.
  auto canonical =
      *mirvel::node::canonical_bytes(author().peer_id(), 0, Recording{Codec::Opus, 1}, data);
  uint64_t published = 0;
  run_against(
      state, Compare::Wall,
      [&] {
        // A new publication time each call: every call makes a new blob and a new file.
        auto r = store->publish(author(), GestureKey{}, Recording{Codec::Opus, 1}, data,
                                ++published, host());
        if (!r || !r->survives_restart()) state.SkipWithError("publish failed");
      },
      [&] {
        auto sig = author().sign(canonical);
        auto d = mirvel::blake3::hash(canonical);
        benchmark::DoNotOptimize(sig);
        benchmark::DoNotOptimize(d);
      },
      file_floor(dir.path, n + 200));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_StorePublish)->Arg(kSmallBytes)->Arg(kRecordingBytes)->UseManualTime();

void BM_StoreIngest(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  ScratchDir dir;
  auto store = *BlobStore::persistent(dir.path / "blobs");
  // A ring of distinct blobs, so that ingest rewrites files the way a node that keeps fetching
  // does.
  constexpr int kRing = 64;
  std::vector<mirvel::node::SignedBlob> ring;
  for (int i = 0; i < kRing; ++i)
    ring.push_back(*mirvel::node::sign_blob(author(), GestureKey{}, Recording{Codec::Opus, 1},
                                            payload(n), static_cast<uint64_t>(i), host()));
  size_t i = 0;
  run_against(
      state, Compare::Wall,
      [&] {
        const auto& m = ring[i++ % kRing];
        auto r = store->ingest(m.blob, m.summary.digest, m.summary.gesture_key, m.summary.host);
        if (!r || !r->survives_restart()) state.SkipWithError("ingest failed");
      },
      verify_floor(ring[0]), file_floor(dir.path, n + 200));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_StoreIngest)->Arg(kSmallBytes)->Arg(kRecordingBytes)->UseManualTime();

}  // namespace
