// Blob fetches between two nodes on loopback, each over a fresh QUIC connection: the whole
// fetch (dial, request, answer, verification, storing) against the bare exchange of the same
// bytes on the same endpoints, timed in alternation, and fetches per second from one node.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "alternating.h"
#include "base/blake3.h"
#include "content/embedded.h"

namespace mirvel::node {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using transport::Connection;
using transport::Transport;

constexpr int64_t kRecordingBytes = 100'000;
// The largest payload whose fetch answer (variant tag, author, time, kind, length prefixes and
// signature around it) still fits in kMaxFetchAnswerBytes.
constexpr int64_t kLargestPayload = int64_t{kMaxFetchAnswerBytes} - 256;

transport::Transport make_transport(const Identity& id) {
  transport::TransportOptions o;
  o.initial_rtt = std::chrono::milliseconds(10);
  auto t = Transport::create(id, SocketAddr::v4({127, 0, 0, 1}, 0), o);
  if (!t) throw std::runtime_error(t.error().full());
  return std::move(*t);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "embedded_bench.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

GestureKey place() {
  GestureKey k;
  k.bytes.fill(0x21);
  return k;
}

wire::Bytes payload(size_t n) {
  wire::Bytes v(n);
  uint32_t x = 0x12345678;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// The holder: a persistent store with one recording, its endpoint and its blob server.
struct Holder {
  explicit Holder(size_t size = kRecordingBytes) : t(make_transport(id)) {
    auto s = BlobStore::persistent(dir.path / "blobs");
    if (!s) throw std::runtime_error(s.error().full());
    store = *s;
    auto r = store->publish(id, place(), schema::blob::Recording{schema::blob::Codec::Opus, 20'000},
                            payload(size), 1'700'000'000, *t.local_addr());
    if (!r) throw std::runtime_error(r.error().full());
    digest = r->digest;
    auto started = BlobServer::start(t, store);
    if (!started) throw std::runtime_error(started.error().full());
    server = std::move(*started);
  }
  FetchTarget target() const {
    return FetchTarget{digest, *t.local_addr(), id.peer_id(), place(), std::nullopt};
  }

  TempDir dir;
  Identity id = Identity::generate();
  Transport t;
  std::shared_ptr<BlobStore> store;
  Digest digest{};
  std::unique_ptr<BlobServer> server;
};

// The same exchange without the plane: a server that answers every request with the recording's
// answer bytes, and a client that reads them and says goodbye.
class BareServer {
 public:
  explicit BareServer(wire::Bytes answer) : t(make_transport(id)), answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto conn = t.accept();
        if (!conn || stop_) return;
        std::thread([conn = *conn, this]() mutable {
          auto s = conn.accept_bi();
          if (!s) return;
          if (!s->second.read_to_end(kMaxFetchRequestBytes)) return;
          if (!s->first.write_all(answer_) || !s->first.finish()) return;
          conn.wait_closed();
        }).detach();
      }
    });
  }
  ~BareServer() {
    stop_ = true;
    Identity knock = Identity::generate();
    Transport k = make_transport(knock);
    (void)k.connect(id.peer_id(), *t.local_addr());
    thread_.join();
  }

  Identity id = Identity::generate();
  Transport t;

 private:
  wire::Bytes answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool bare_exchange(Transport& client, const BareServer& server, const Digest& digest) {
  auto conn = client.connect(server.id.peer_id(), *server.t.local_addr());
  if (!conn) return false;
  auto s = conn->open_bi();
  if (!s) return false;
  if (!s->first.write_all(digest) || !s->first.finish()) return false;
  auto got = s->second.read_to_end(kMaxFetchAnswerBytes);
  if (!got) return false;
  conn->close(0, "bye");
  return true;
}

// One fetch per iteration of a blob of `range(0)` payload bytes that the fetcher does not hold,
// into a store on disk (range(1) 1, as a node keeps it: each blob file is synced) or in memory
// (0), alternating with the bare exchange of the same answer and with the checks every fetch
// must make of what it receives (libsodium's Ed25519 verification and one BLAKE3 pass over the
// canonical bytes, which can only start once the signature at the answer's end is in). The
// reported time is the fetch's; "fetch/bare" is the ratio of the medians, and "fetch/floor" the
// ratio to the bare exchange plus the checks.
void BM_Fetch(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool on_disk = state.range(1) != 0;
  Holder holder(size);
  const Blob held = *holder.store->get(holder.digest);
  BareServer bare(wire::encode(schema::blob::FetchResponse(schema::blob::Found{held})));
  const wire::Bytes canonical =
      *canonical_bytes(held.author, held.published, held.kind, held.payload);
  TempDir dir;
  std::shared_ptr<BlobStore> store = std::make_shared<BlobStore>();
  if (on_disk) store = *BlobStore::persistent(dir.path / "blobs");
  Identity me = Identity::generate();
  Transport t = make_transport(me);
  Embedded plane(store, t);
  const FetchTarget target = holder.target();
  bench::Alternating<3> timed;
  std::optional<Error> failed;
  auto fetch = [&] {
    auto fetched = plane.fetch(target);
    if (!fetched) failed = std::move(fetched.error());
  };
  auto exchange = [&] {
    if (!bare_exchange(t, bare, target.digest)) failed = Error("bare exchange failed");
  };
  auto checks = [&] {
    const int ok = crypto_sign_verify_detached(held.signature.data(), canonical.data(),
                                               canonical.size(), held.author.bytes.data());
    if (ok != 0 || blake3::hash(canonical) != holder.digest) failed = Error("checks failed");
  };
  for (auto _ : state) {
    const double took = timed.round(1, fetch, exchange, checks)[0];
    if (failed) {
      state.SkipWithError(failed->full().c_str());
      return;
    }
    state.SetIterationTime(took);
    (void)plane.remove(target.digest);
  }
  state.counters["bare_us"] = timed.median(1) * 1e6;
  state.counters["fetch/bare"] = timed.median(0) / timed.median(1);
  state.counters["fetch/floor"] = timed.median(0) / (timed.median(1) + timed.median(2));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
// From a sketch to the largest blob a fetch answer holds, a 100 KB recording among them.
BENCHMARK(BM_Fetch)
    ->ArgNames({"bytes", "on_disk"})
    ->ArgsProduct({{1 << 10, 16 << 10, kRecordingBytes, 1 << 20, 8 << 20, kLargestPayload}, {0, 1}})
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);

// Fetches per second from one holder, each over a fresh connection, by `range(0)` fetchers at
// once sharing one endpoint (one node fetching announcements in parallel), stores in memory.
void BM_FetchesPerSecond(benchmark::State& state) {
  const size_t fetchers = static_cast<size_t>(state.range(0));
  constexpr size_t kPerFetcher = 20;
  Holder holder;
  Identity me = Identity::generate();
  Transport t = make_transport(me);
  const FetchTarget target = holder.target();

  for (auto _ : state) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < fetchers; ++i) {
      threads.emplace_back([&] {
        Embedded plane(std::make_shared<BlobStore>(), t);
        for (size_t k = 0; k < kPerFetcher; ++k) {
          if (!plane.fetch(target)) failed = true;
          (void)plane.remove(target.digest);
        }
      });
    }
    for (auto& th : threads)
      th.join();
    if (failed) {
      state.SkipWithError("a fetch failed");
      return;
    }
  }
  state.counters["fetches/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * fetchers * kPerFetcher),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FetchesPerSecond)
    ->ArgName("fetchers")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirvel::node
