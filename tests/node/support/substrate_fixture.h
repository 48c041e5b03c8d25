// A node state with an injected clock, peers to talk to it, and readers of the effects it
// returns.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "node/substrate.h"

namespace mirvel::node::testing {

using namespace std::chrono_literals;

inline const Instant kT0 = Instant(1000s);

inline GestureKey key_of(uint8_t b) {
  GestureKey k;
  k.bytes.fill(b);
  k.bytes[0] = 0x20;
  k.bytes[17] = 0;
  k.bytes[18] = 0;
  k.bytes[19] = 0;
  return k;
}
// The same place as `k`, started with another heading.
inline GestureKey heading(GestureKey k, uint8_t h) {
  k.bytes[17] = h;
  return k;
}
inline PeerId peer_of(uint8_t b) {
  PeerId p;
  p.bytes.fill(b);
  return p;
}
inline SocketAddr addr_of(uint8_t i) {
  return SocketAddr::v4({10, 0, 0, i}, static_cast<uint16_t>(9000 + i));
}
inline Digest digest_of(uint8_t b) {
  Digest d;
  d.fill(b);
  return d;
}

inline const Identity& identity_of(uint8_t n) {
  static std::map<uint8_t, Identity> made;
  auto it = made.find(n);
  if (it == made.end()) {
    Identity::Seed seed;
    seed.fill(n);
    it = made.emplace(n, Identity::from_seed(seed)).first;
  }
  return it->second;
}

inline Summary summary_of(uint8_t n, const GestureKey& key, const PeerId& author) {
  Summary s;
  s.gesture_key = key;
  s.digest = digest_of(n);
  s.author = author;
  s.kind = schema::blob::Recording{schema::blob::Codec::Opus, 3000};
  s.published = 1'700'000'000 + n;
  s.bytes = 100u + n;
  s.host = SocketAddr::v4({10, 1, 0, n}, 7000);
  return s;
}

// Every effect of one kind, in order.
template <class E>
std::vector<E> all_of(const Effects& effects) {
  std::vector<E> out;
  for (const Effect& e : effects)
    if (const E* x = std::get_if<E>(&e)) out.push_back(*x);
  return out;
}

// The message of a send whose body is of family `B` and message `M`, or null.
template <class B, class M>
const M* message_of(const effect::Send& s) {
  const B* body = std::get_if<B>(&s.frame.body);
  if (body == nullptr) return nullptr;
  return std::get_if<M>(&body->message);
}

inline const schema::leaf::Join* join_of(const effect::Send& s) {
  return message_of<schema::body::Leaf, schema::leaf::Join>(s);
}
inline const schema::leaf::Roster* roster_of(const effect::Send& s) {
  return message_of<schema::body::Leaf, schema::leaf::Roster>(s);
}
inline const schema::leaf::Ping* ping_of(const effect::Send& s) {
  return message_of<schema::body::Leaf, schema::leaf::Ping>(s);
}
inline const schema::blob::Announce* announce_of(const effect::Send& s) {
  return message_of<schema::body::Blob, schema::blob::Announce>(s);
}
inline const schema::blob::Retract* retract_of(const effect::Send& s) {
  return message_of<schema::body::Blob, schema::blob::Retract>(s);
}
inline const schema::dht::Listing* listing_of(const effect::Send& s) {
  return message_of<schema::body::Dht, schema::dht::Listing>(s);
}

// A short name for each effect, frames by message kind: "Roster>10.0.0.2:9002".
inline std::string describe(const Effect& e) {
  struct V {
    std::string operator()(const effect::Send& s) const {
      static const char* const kLeaf[] = {"Join", "Leave", "Roster", "Ping"};
      static const char* const kDht[] = {"DhtAnnounce",  "FindNode",  "Nodes",     "Provide",
                                         "GetProviders", "Providers", "GetNearby", "Listing"};
      static const char* const kBlob[] = {"Announce", "Retract"};
      std::string kind;
      if (auto* l = std::get_if<schema::body::Leaf>(&s.frame.body))
        kind = kLeaf[l->message.index()];
      else if (auto* d = std::get_if<schema::body::Dht>(&s.frame.body))
        kind = kDht[d->message.index()];
      else if (auto* b = std::get_if<schema::body::Blob>(&s.frame.body))
        kind = kBlob[b->message.index()];
      else if (std::holds_alternative<schema::body::Service>(s.frame.body))
        kind = "Service";
      else
        kind = "Bootstrap";
      return kind + ">" + s.to.to_string();
    }
    std::string operator()(const effect::AudioReceived&) const { return "Audio"; }
    std::string operator()(const effect::AllowPushFrom&) const { return "AllowPush"; }
    std::string operator()(const effect::FetchBlobNeeded&) const { return "Fetch"; }
    std::string operator()(const effect::PublishBlobNeeded&) const { return "Publish"; }
    std::string operator()(const effect::ForgetBlob&) const { return "Forget"; }
  };
  return std::visit(V{}, e);
}

inline std::vector<std::string> describe(const Effects& effects) {
  std::vector<std::string> out;
  for (const Effect& e : effects)
    out.push_back(describe(e));
  return out;
}

// The same names with the members' relative order forgotten: a multiset.
inline std::multiset<std::string> kinds(const Effects& effects) {
  auto d = describe(effects);
  return {d.begin(), d.end()};
}

inline schema::Frame frame_of(schema::Body body) {
  return schema::Frame{schema::SCHEMA_VERSION, std::move(body)};
}
inline schema::Frame leaf_frame(schema::leaf::Message m) {
  return frame_of(schema::body::Leaf{std::move(m)});
}
inline schema::Frame dht_frame(schema::dht::Message m) {
  return frame_of(schema::body::Dht{std::move(m)});
}
inline schema::Frame blob_frame(schema::blob::Message m) {
  return frame_of(schema::body::Blob{std::move(m)});
}

// Node 0xee at 10.0.0.238, with a clock the test moves.
struct TestNode {
  static constexpr uint8_t kMe = 0xee;
  PeerId me = peer_of(kMe);
  Instant now = kT0;
  Substrate node{me, addr_of(kMe), kT0};

  // Puts the node in a leaf at `place` with peers `members` heard directly just now, each at an
  // address that has proved itself.
  void seat(const GestureKey& place, std::initializer_list<uint8_t> members) {
    node.open_solo(place);
    for (uint8_t m : members) {
      node.leaf->observe(peer_of(m), {addr_of(m)}, 8, std::nullopt, now);
      prove(m);
    }
  }
  Effects in(uint8_t from, schema::Frame f) { return node.on_inbound(addr_of(from), f, now); }
  // Peer `who` answers a probe at its address, as a genuine peer's receive loop does: its
  // address is proven from now on, and what it was owed comes back.
  Effects prove(uint8_t who) { return prove(addr_of(who)); }
  Effects prove(const SocketAddr& at) {
    const schema::bootstrap::Pong pong{node.guard().cookie(at, now), at, {}, std::nullopt};
    return node.on_pong(at, pong, 0, now).effects;
  }
};

struct NodeFixture : ::testing::Test, TestNode {};

}  // namespace mirvel::node::testing
