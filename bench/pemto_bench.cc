// The content daemon protocol with a blob inline, the case that moves the most bytes: a "bytes"
// reply line read by our program and a "put" request line read by the daemon, each against a
// plain copy of the same line (the least any reader that owns its result must do), plus the
// Base64 steps on either side.
#include <benchmark/benchmark.h>

#include <cstring>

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

std::string bytes_reply(int64_t n) {
  return to_json(Envelope::success(ResponseData::Bytes{base64::encode(content(n))}));
}

void BM_ReadBytesReply(benchmark::State& state) {
  std::string line = bytes_reply(state.range(0));
  for (auto _ : state) {
    auto e = read_envelope(line);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void BM_ReadPutRequest(benchmark::State& state) {
  std::string line = to_json(Request::Put{base64::encode(content(state.range(0)))});
  for (auto _ : state) {
    auto r = read_request(line);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void BM_CopyLine(benchmark::State& state) {
  std::string line = bytes_reply(state.range(0));
  for (auto _ : state) {
    std::string copy(line.size(), '\0');
    std::memcpy(copy.data(), line.data(), line.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void BM_Base64Encode(benchmark::State& state) {
  auto bytes = content(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(base64::encode(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Base64Decode(benchmark::State& state) {
  std::string text = base64::encode(content(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(base64::decode(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A recording of a few seconds, and the largest content the daemon takes.
#define SIZES Arg(64 << 10)->Arg(16 << 20)
BENCHMARK(BM_ReadBytesReply)->SIZES;
BENCHMARK(BM_ReadPutRequest)->SIZES;
BENCHMARK(BM_CopyLine)->SIZES;
BENCHMARK(BM_Base64Encode)->SIZES;
BENCHMARK(BM_Base64Decode)->SIZES;

}  // namespace
