// The content daemon protocol with a blob inline, the case that moves the most bytes: a "bytes"
// reply line read by our program into the blob's bytes, and a "put" request line read by the
// daemon into the bytes it stores, Base64 decoding included; plus the Base64 steps on their own.
// Each is timed in alternation with a plain copy of the same text (the least any reader that
// owns its result must do); "x_copy" is the ratio of the medians and "MB_per_s" the throughput,
// both in CPU time since nothing here waits.
#include <benchmark/benchmark.h>

#include <cstring>

#include "alternating.h"
#include "pemto_proto/base64.h"
#include "pemto_proto/envelope.h"
#include "pemto_proto/request.h"

namespace {

using namespace mirvel;
using namespace mirvel::pemto_proto;

std::vector<uint8_t> content(int64_t n) {
  std::vector<uint8_t> out(static_cast<size_t>(n));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(i * 131 + 7);
  return out;
}

// Times `read` against a copy of `text`, and reports the read's throughput over `bytes` and its
// cost as a multiple of the copy's.
template <class F>
void against_copy(benchmark::State& state, std::string_view text, size_t bytes, F&& read) {
  bench::Alternating<2> timed;
  auto copy = [&] {
    std::string c(text.size(), '\0');
    std::memcpy(c.data(), text.data(), text.size());
    benchmark::DoNotOptimize(c.data());
  };
  for (auto _ : state)
    state.SetIterationTime(timed.round(1, read, copy)[0]);
  state.counters["x_copy"] = timed.median_cpu(0) / timed.median_cpu(1);
  state.counters["MB_per_s"] = static_cast<double>(bytes) / timed.median_cpu(0) / 1e6;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// A read reply, as our program takes it: the line read, then the content decoded.
void BM_ReadBytesReply(benchmark::State& state) {
  const std::string line =
      to_json(Envelope::success(ResponseData::Bytes{base64::encode(content(state.range(0)))}));
  against_copy(state, line, line.size(), [&] {
    auto e = read_envelope(line);
    auto* bytes = e && e->data ? e->data->get_if<ResponseData::Bytes>() : nullptr;
    auto decoded = bytes ? base64::decode(bytes->data) : std::nullopt;
    if (!decoded) state.SkipWithError("reply did not read");
    benchmark::DoNotOptimize(decoded);
  });
}

// A put request, as the daemon takes it: the line read, then the content decoded.
void BM_ReadPutRequest(benchmark::State& state) {
  const std::string line = to_json(Request::Put{base64::encode(content(state.range(0)))});
  against_copy(state, line, line.size(), [&] {
    auto r = read_request(line);
    auto* put = r ? std::get_if<Request::Put>(&r->value) : nullptr;
    auto decoded = put ? base64::decode(put->data) : std::nullopt;
    if (!decoded) state.SkipWithError("request did not read");
    benchmark::DoNotOptimize(decoded);
  });
}

// Throughput in bytes of content.
void BM_Base64Encode(benchmark::State& state) {
  auto bytes = content(state.range(0));
  const std::string text = base64::encode(bytes);
  against_copy(state, text, bytes.size(), [&] { benchmark::DoNotOptimize(base64::encode(bytes)); });
}

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = base64::encode(content(state.range(0)));
  against_copy(state, text, static_cast<size_t>(state.range(0)),
               [&] { benchmark::DoNotOptimize(base64::decode(text)); });
}

// A recording of a few seconds, and the largest content the daemon takes.
#define SIZES Arg(64 << 10)->Arg(16 << 20)->UseManualTime()
BENCHMARK(BM_ReadBytesReply)->SIZES;
BENCHMARK(BM_ReadPutRequest)->SIZES;
BENCHMARK(BM_Base64Encode)->SIZES;
BENCHMARK(BM_Base64Decode)->SIZES;

}  // namespace
