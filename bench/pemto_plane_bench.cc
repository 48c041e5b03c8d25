// Round trips of the daemon content plane against our daemon, per second: publishing a recording
// (put, pin and an index rewrite) and reading one back without the cache (read, decode, verify).
// The reference is the daemon's own share of the same work, timed in alternation with it: the
// bare "put" and "read" exchanges of as many bytes over the socket, without signing, pinning,
// the index or verification.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "alternating.h"
#include "content/pemto_plane.h"
#include "pemto_daemon/support/daemon_process.h"
#include "pemto_proto/base64.h"

namespace {

using namespace mirvel;
using namespace mirvel::node;
using pemto_daemon::testing::DaemonProcess;
using pemto_daemon::testing::TempDir;
using pemto_proto::Request;
using pemto_proto::ResponseData;

const SocketAddr kHost = *SocketAddr::parse("192.0.2.1:9041");

wire::Bytes payload(int64_t n, uint64_t salt) {
  wire::Bytes out(static_cast<size_t>(n));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(i * 131 + salt);
  return out;
}

struct Setup {
  TempDir dir;
  DaemonProcess daemon{dir.path(), "d"};
  Identity id = Identity::generate();
};

std::shared_ptr<Pemto<PemtoSocket>> plane(Setup& s, std::string_view name, PemtoOptions o = {}) {
  auto p = Pemto<PemtoSocket>::open(PemtoSocket{s.daemon.socket()}, s.dir.path() / name, o);
  if (!p) std::abort();
  return *p;
}

// Reports our round trips per second and their median time as a multiple of the reference's.
void report(benchmark::State& state, const bench::Alternating<2>& timed) {
  state.counters["per_s"] = 1.0 / timed.median(0);
  state.counters["raw_per_s"] = 1.0 / timed.median(1);
  state.counters["x_raw"] = timed.median(0) / timed.median(1);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Publishing, against the bare "put" of bytes of the same size.
void BM_Publish(benchmark::State& state) {
  Setup s;
  auto p = plane(s, "work");
  PemtoSocket socket{s.daemon.socket()};
  uint64_t n = 0;
  bench::Alternating<2> timed;
  auto publish = [&] {
    auto r =
        p->publish(s.id, GestureKey{}, schema::blob::Recording{schema::blob::Codec::Opus, 1000},
                   payload(state.range(0), n), 1000 + n, kHost);
    if (!r) state.SkipWithError(r.error().full().c_str());
    ++n;
  };
  auto raw_put = [&] {
    auto r = socket.call(Request::Put{pemto_proto::base64::encode(payload(state.range(0), n++))});
    if (!r || !r->get_if<ResponseData::Added>()) state.SkipWithError("put failed");
  };
  for (auto _ : state)
    state.SetIterationTime(timed.round(1, publish, raw_put)[0]);
  report(state, timed);
}

// Reading a recording back without the cache, against the bare "read" of bytes of the same size
// and their decoding.
void BM_GetUncached(benchmark::State& state) {
  Setup s;
  // No cache: every get asks the daemon.
  auto p = plane(s, "work", PemtoOptions{.cache_bytes = 0});
  auto r = p->publish(s.id, GestureKey{}, schema::blob::Recording{schema::blob::Codec::Opus, 1000},
                      payload(state.range(0), 0), 1000, kHost);
  if (!r) std::abort();
  PemtoSocket socket{s.daemon.socket()};
  auto added = socket.call(Request::Put{pemto_proto::base64::encode(payload(state.range(0), 1))});
  if (!added || !added->get_if<ResponseData::Added>()) std::abort();
  const std::string hash = added->get_if<ResponseData::Added>()->hash;
  bench::Alternating<2> timed;
  auto get = [&] {
    auto blob = p->get(r->digest);
    if (!blob) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(blob);
  };
  auto raw_read = [&] {
    auto reply = socket.call(Request::Read{hash});
    auto* data = reply ? reply->get_if<ResponseData::Bytes>() : nullptr;
    auto bytes = data ? pemto_proto::base64::decode(data->data) : std::nullopt;
    if (!bytes) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes);
  };
  for (auto _ : state)
    state.SetIterationTime(timed.round(1, get, raw_read)[0]);
  report(state, timed);
}

// A short recording and one of a minute.
BENCHMARK(BM_Publish)->Arg(16 << 10)->Arg(256 << 10)->UseManualTime();
BENCHMARK(BM_GetUncached)->Arg(16 << 10)->Arg(256 << 10)->UseManualTime();

}  // namespace
