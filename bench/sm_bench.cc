// Service state machines: decoding a manifest, in ns per manifest, against copying the same
// bytes into a fresh buffer (the least a decoder that owns its data must do); and one event,
// both for a small real handler and for a hostile one that burns a whole event's fuel, which is
// what a published machine can cost the node lock at worst per instance.
#include <benchmark/benchmark.h>

#include <cstring>

#include "services/instance.h"
#include "services/sm.h"

namespace {

using namespace mirvel;
using namespace mirvel::node::sm;

GestureKey key_of(uint8_t b) {
  GestureKey k;
  k.bytes.fill(b);
  return k;
}

Expr lit_int(int64_t n) {
  return Expr::lit(Value::integer(n));
}

// A guestbook: counts visitors, greets each joiner, keeps the last few messages and answers a
// request with the list.
Manifest guestbook() {
  Manifest m;
  m.id = key_of(0x5e);
  m.version = 1;
  m.states = {"quiet", "busy"};
  m.initial = "quiet";
  m.vars = {{"visits", Value::integer(0)}, {"book", Value::list({})}};
  m.messages = {{1, "sign"}, {2, "read"}, {3, "page"}};
  m.handlers = {
      Handler{
          event::Joined{},
          {},
          {Step{step::Set{"visits", Expr::add(Expr::var("visits"), lit_int(1))}},
           Step{step::Go{"busy"}}, Step{step::Send{target::Peer{}, m.id, 3, Expr::var("book")}}}},
      Handler{event::Message{m.id, 1},
              {Expr::is_member(Expr::of(ExprOp::Sender))},
              {Step{step::Set{"book", Expr::add(Expr::var("book"), Expr::of(ExprOp::Payload))}}}},
      Handler{event::Message{m.id, 2},
              {},
              {Step{step::Send{target::All{}, m.id, 3, Expr::var("book")}}}},
      Handler{event::Tick{},
              {Expr::eq(Expr::of(ExprOp::State), Expr::lit(Value::text("busy")))},
              {Step{step::Go{"quiet"}}}},
  };
  return m;
}

// Every tick appends to a list until the fuel runs out: copying lists of small values is the
// dearest work per unit of fuel.
Manifest burner() {
  Manifest m;
  m.id = key_of(0xbb);
  m.states = {"s"};
  m.initial = m.states[0];
  m.vars = {{"l", Value::list({})}};
  Handler h{event::Tick{}, {}, {}};
  for (int i = 0; i < 1000; ++i)
    h.steps.push_back(step::Set{"l", Expr::add(Expr::var("l"), lit_int(1))});
  m.handlers = {h};
  return m;
}

void BM_DecodeManifest(benchmark::State& state) {
  const auto bytes = encode(guestbook());
  for (auto _ : state)
    benchmark::DoNotOptimize(decode_manifest(bytes));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeManifest);

void BM_CopyManifestBytes(benchmark::State& state) {
  const auto bytes = encode(guestbook());
  for (auto _ : state) {
    Bytes copy(bytes.size());
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyManifestBytes);

// Eight signatures in the book, read out to eight members.
void BM_ReadBook(benchmark::State& state) {
  Instance inst(guestbook(), key_of(1), PeerId{});
  std::vector<Member> members;
  for (uint8_t i = 1; i <= 8; ++i) {
    PeerId p;
    p.bytes.fill(i);
    members.emplace_back(p, SocketAddr::v4({10, 0, 0, i}, 9000));
  }
  const Bytes payload(40, 'x');
  for (int i = 0; i < 8; ++i)
    inst.on_event(event::Message{key_of(0x5e), 1}, members[0].first, payload, members, {});
  Instant at{};
  for (auto _ : state) {
    // A new second each time, so the fuel ration never binds.
    at += std::chrono::seconds(1);
    benchmark::DoNotOptimize(
        inst.on_event(event::Message{key_of(0x5e), 2}, members[0].first, {}, members, at));
  }
}
BENCHMARK(BM_ReadBook);

void BM_HostileTick(benchmark::State& state) {
  Instance inst(burner(), key_of(1), PeerId{});
  Instant at{};
  for (auto _ : state) {
    at += std::chrono::seconds(1);
    benchmark::DoNotOptimize(inst.on_event(event::Tick{}, std::nullopt, {}, {}, at));
  }
}
BENCHMARK(BM_HostileTick);

}  // namespace
