// Hostile state machines: any peer can publish a manifest, and every node that holds it decodes
// it and runs it on every tick and message. Decoding never crashes and refuses what is too deep
// or too large; whatever decodes writes again to no more bytes and reads back equal; running it
// stays within the per-event caps on sends, publishes and state.
#include <cstdlib>

#include "services/instance.h"
#include "services/registry.h"
#include "services/sm.h"

namespace {

using namespace mirvel;
using namespace mirvel::node;

void check_event(sm::Instance& inst, const sm::EventTag& tag, std::span<const uint8_t> payload,
                 std::span<const sm::Member> members, Instant at) {
  auto fx = inst.on_event(tag, members.empty() ? std::nullopt : std::optional(members[0].first),
                          payload, members, at);
  size_t sends = 0, publishes = 0;
  for (const auto& e : fx) {
    if (const auto* s = std::get_if<effect::Send>(&e)) {
      ++sends;
      if (!schema::Frame::encode(s->frame)) std::abort();
    } else if (const auto* p = std::get_if<effect::PublishBlobNeeded>(&e)) {
      ++publishes;
      if (p->payload.size() > sm::kMaxValueBytes) std::abort();
    } else {
      std::abort();
    }
  }
  if (sends > sm::kMaxSendsPerEvent || publishes > sm::kMaxPublishesPerEvent) std::abort();
  size_t state = 0;
  for (const auto& [name, v] : inst.vars()) {
    if (sm::depth(v) > sm::kMaxDepth) std::abort();
    state += name.size() + sm::encoded_size(v);
  }
  // The starting values may exceed the cap; nothing a handler did may.
  size_t start = 0;
  for (const auto& [name, v] : inst.manifest().vars)
    start += name.size() + sm::encoded_size(v);
  if (state > sm::kMaxStateBytes && state > start) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);

  if (auto body = sm::decode_event_body(bytes)) {
    if (sm::encode(*body).size() > size) std::abort();
  }

  auto m = sm::decode_manifest(bytes);
  if (!m) return 0;
  auto again = sm::encode(*m);
  // Only shorter varint forms can change the size.
  if (again.size() > size) std::abort();
  auto reread = sm::decode_manifest(again);
  if (!reread || *reread != *m) std::abort();

  // Run it: the input doubles as the message payload, and the message tags its first handlers
  // name are sent once each.
  PeerId me;
  me.bytes.fill(0xee);
  GestureKey place;
  place.bytes.fill(0x21);
  std::vector<sm::Member> members;
  for (uint8_t i = 1; i <= 40; ++i) {
    PeerId p;
    p.bytes.fill(i);
    members.emplace_back(p, SocketAddr::v4({10, 0, 0, i}, 9000));
  }
  sm::Instance inst(*m, place, me);
  Instant at{};
  for (int round = 0; round < 3; ++round) {
    check_event(inst, sm::event::Joined{}, {}, members, at);
    check_event(inst, sm::event::Tick{}, {}, members, at);
    for (size_t i = 0; i < m->handlers.size() && i < 16; ++i)
      if (std::holds_alternative<sm::event::Message>(m->handlers[i].on))
        check_event(inst, m->handlers[i].on, bytes, members, at);
    check_event(inst, sm::event::Left{}, {}, {}, at);
    at += std::chrono::seconds(1);
  }

  ManifestRegistry registry(me);
  registry.register_manifest(std::move(*m), me, place);
  registry.dispatch_all(sm::event::Tick{}, std::nullopt, members, at);
  return 0;
}
