// Hostile datagrams through the node state: a run of frames from a handful of sources, with the
// clock moving and the tick running between them. Nothing crashes, every table stays within
// its bound, and no single frame draws an unbounded answer.
//
// Input: records of [source (1 byte)] [seconds to advance (1 byte)] [length (2 bytes, LE)]
// [datagram]; a source byte of 0xff runs a tick instead of delivering.
#include <cstdlib>
#include <cstring>

#include "node/substrate.h"

namespace {

using namespace mirvel;
using namespace mirvel::node;
using namespace std::chrono_literals;

GestureKey place() {
  GestureKey k;
  k.bytes.fill(0x31);
  k.bytes[0] = 0x20;
  k.bytes[17] = k.bytes[18] = k.bytes[19] = 0;
  return k;
}
PeerId peer_of(uint8_t b) {
  PeerId p;
  p.bytes.fill(b);
  return p;
}
SocketAddr addr_of(uint8_t i) {
  return SocketAddr::v4({10, 0, 0, i}, static_cast<uint16_t>(9000 + i));
}

// A machine that answers every event with a message to all members, so that hostile frames
// drive the interpreter too.
sm::Manifest echo_machine() {
  sm::Manifest m;
  m.id.bytes.fill(0x99);
  m.version = 1;
  m.states = {"on"};
  m.initial = "on";
  const sm::Step echo =
      sm::step::Send{sm::target::All{}, m.id, 1, sm::Expr::of(sm::ExprOp::Sender)};
  m.handlers = {sm::Handler{sm::event::Joined{}, {}, {echo}},
                sm::Handler{sm::event::Left{}, {}, {echo}},
                sm::Handler{sm::event::Tick{}, {}, {echo}},
                sm::Handler{sm::event::Message{m.id, 1}, {}, {echo}}};
  return m;
}

// Greetings to the members a roster may bring in, the own listings, a roster and its pings,
// nearby listings and announcements.
// The machine's echo to every member for each member a roster brings in.
constexpr size_t kMaxEffectsPerFrame =
    Leaf::kReportedAdmissionLimit * (BlobDiscovery::kGreetingNearest + Leaf::kMaxMembers) +
    Substrate::kMaxSharedListings + 2 * BlobDiscovery::kNearbyNearest + 64;

void check(const Substrate& node, size_t effects) {
  if (effects > kMaxEffectsPerFrame) std::abort();
  if (node.leaf && node.leaf->member_count() > Leaf::kMaxMembers) std::abort();
  if (node.greeted_count() > Substrate::kMaxGreeted) std::abort();
  if (node.shared_count() > Substrate::kMaxSharedPeers) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Instant now = Instant(1000s);
  Substrate node(peer_of(0xee), addr_of(0xee), now);
  node.open_solo(place());
  for (uint8_t m = 1; m <= 3; ++m)
    node.leaf->observe(peer_of(m), {addr_of(m)}, 8, std::nullopt, now);
  node.note_interest(place(), now);
  Summary machine;
  machine.kind = schema::blob::StateMachine{1};
  if (!node.on_blob_ingested(machine, sm::encode(echo_machine()))) std::abort();

  while (size >= 4) {
    const uint8_t source = data[0];
    now += std::chrono::seconds(data[1]);
    const size_t len = std::min<size_t>(data[2] | size_t{data[3]} << 8, size - 4);
    const std::span<const uint8_t> datagram(data + 4, len);
    data += 4 + len;
    size -= 4 + len;
    if (source == 0xff) {
      check(node, node.tick(now).size());
      continue;
    }
    auto frame = schema::Frame::decode(datagram);
    if (!frame) continue;
    check(node, node.on_inbound(addr_of(source % 8), *frame, now).size());
  }
  return 0;
}
