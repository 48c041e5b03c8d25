// Frame encoding and decoding for the frames a node sends most, in ns per frame. The reference
// is copying the same datagram into a fresh buffer: the least any decoder that owns its data
// must do.
#include <benchmark/benchmark.h>

#include <cstring>

#include "schema/frame.h"

namespace {

using namespace mirvel;
using namespace mirvel::schema;

GestureKey key_of(uint8_t b) {
  GestureKey k;
  k.bytes.fill(b);
  return k;
}
PeerId peer_of(uint8_t b) {
  PeerId p;
  p.bytes.fill(b);
  return p;
}

Frame ping() {
  return {SCHEMA_VERSION, body::Leaf{leaf::Ping{key_of(1), peer_of(2), true}}};
}

Frame roster8() {
  leaf::Roster r{key_of(1), {}};
  for (uint8_t i = 0; i < 8; ++i)
    r.members.push_back({peer_of(i), {SocketAddr::v4({192, 0, 2, i}, 9041)}, 8, i * 7u});
  return {SCHEMA_VERSION, body::Leaf{r}};
}

Frame nodes8() {
  dht::Nodes n{12345, {}};
  for (uint8_t i = 0; i < 8; ++i)
    n.contacts.push_back({key_of(i), peer_of(i), SocketAddr::v4({198, 51, 100, i}, 40000)});
  return {SCHEMA_VERSION, body::Dht{n}};
}

Frame blob_announce() {
  blob::Summary s{key_of(1),
                  {},
                  peer_of(2),
                  blob::Recording{blob::Codec::Opus, 4200},
                  1700000000,
                  16000,
                  SocketAddr::v4({192, 0, 2, 1}, 9041)};
  s.digest.fill(9);
  Digest root;
  root.fill(7);
  return {SCHEMA_VERSION, body::Blob{blob::Announce{s, 0, root}}};
}

// The relay body is encoded once here, so BM_Encode times only the outer frame wrapping those
// ready-made bytes, not the audio body's own encoding.
Frame talkie() {
  // One 20 ms Opus packet at about 32 kbit/s.
  talkie::AudioRelayBody relay{key_of(1), peer_of(2), 4711, wire::Bytes(80, 0x5a)};
  return {SCHEMA_VERSION, body::Service{key_of(1), {key_of(3), 1, wire::encode(relay)}}};
}

using Maker = Frame (*)();

// Encodes the same frame on every iteration; the "bytes" counter reports the size of the encoded
// datagram, which is the same each time.
void BM_Encode(benchmark::State& state, Maker make) {
  Frame f = make();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = Frame::encode(f);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Encodes once, outside the loop, so only Frame::decode is timed; every iteration decodes the same
// bytes.
void BM_Decode(benchmark::State& state, Maker make) {
  auto bytes = *Frame::encode(make());
  for (auto _ : state) {
    auto f = Frame::decode(bytes);
    benchmark::DoNotOptimize(f);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

// Allocates a fresh buffer on every iteration because the allocation is part of what a decoder
// that owns its data pays, and that cost sets the floor.
void BM_CopyReference(benchmark::State& state, Maker make) {
  auto bytes = *Frame::encode(make());
  for (auto _ : state) {
    wire::Bytes copy(bytes.size());
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

// Registers encode, decode and copy benchmarks for one frame maker, each named after that maker,
// so each frame's three results appear side by side.
#define FRAME_BENCHES(name)                  \
  BENCHMARK_CAPTURE(BM_Encode, name, &name); \
  BENCHMARK_CAPTURE(BM_Decode, name, &name); \
  BENCHMARK_CAPTURE(BM_CopyReference, name, &name);

FRAME_BENCHES(ping)
FRAME_BENCHES(roster8)
FRAME_BENCHES(nodes8)
FRAME_BENCHES(blob_announce)
FRAME_BENCHES(talkie)

}  // namespace
