#include "services/registry.h"

#include <gtest/gtest.h>

#include <map>

#include "base/support/ids.h"
#include "services/support/sm_print.h"

namespace mirvel::node {
namespace {

using testing::key_of;
using testing::peer_of;

using sm::Expr;
using sm::ExprOp;
using sm::Value;

const PeerId kMe = peer_of(0xee);
// Who signed the manifests' blobs.
const PeerId kAuthor = peer_of(0xa1);
const GestureKey kPlace = key_of(0x21);
const GestureKey kOtherPlace = key_of(0x22);
const Instant kT0{};

// A machine `id` of `version` that counts ticks in "n", records the payload and sender of
// message tag 3 and of Joined events, and sends "pong" to everybody on tag 4.
sm::Manifest machine(uint8_t id, uint16_t version = 1, std::string initial = "idle") {
  sm::Manifest m;
  m.id = key_of(id);
  m.version = version;
  m.states = {"idle"};
  m.initial = std::move(initial);
  m.vars = {{"n", Value::integer(0)}};
  auto record = [](const char* what) {
    return std::vector<sm::Step>{
        sm::step::Set{std::string(what) + "_payload", Expr::of(ExprOp::Payload)},
        sm::step::Set{std::string(what) + "_from", Expr::of(ExprOp::Sender)}};
  };
  m.handlers = {
      sm::Handler{sm::event::Tick{},
                  {},
                  {sm::step::Set{"n", Expr::add(Expr::var("n"), Expr::lit(Value::integer(1)))}}},
      sm::Handler{sm::event::Message{m.id, 3}, {}, record("msg")},
      sm::Handler{sm::event::Joined{}, {}, record("joined")},
      sm::Handler{sm::event::Message{m.id, 4},
                  {},
                  {sm::step::Send{sm::target::All{}, m.id, 5, Expr::lit(Value::text("pong"))}}},
  };
  return m;
}

schema::service::Envelope envelope(uint8_t id, uint16_t version, uint16_t tag, wire::Bytes body) {
  return {key_of(id), version, sm::encode(sm::EventBody{tag, std::move(body)})};
}

const Value& var(const ManifestRegistry& r, uint8_t id, const std::string& name) {
  static const Value unit;
  const auto* inst = r.instance(key_of(id));
  if (!inst) return unit;
  auto it = inst->vars().find(name);
  return it == inst->vars().end() ? unit : it->second;
}

TEST(ManifestRegistry, RefusesAnUndeclaredInitialState) {
  ManifestRegistry r(kMe);
  ASSERT_TRUE(r.register_manifest(machine(1), kAuthor, kPlace));
  EXPECT_FALSE(r.register_manifest(machine(1, 2, "elsewhere"), kAuthor, kPlace));
  EXPECT_FALSE(r.register_manifest(machine(2, 1, ""), kAuthor, kPlace));
  EXPECT_EQ(r.manifest_count(), 1u);
  EXPECT_EQ(r.instance_count(), 1u);
  EXPECT_EQ(r.manifest(key_of(1))->version, 1);
}

TEST(ManifestRegistry, PlacesAndRebuild) {
  ManifestRegistry r(kMe);
  // Without a place: kept, not started.
  ASSERT_TRUE(r.register_manifest(machine(1), kAuthor, std::nullopt));
  EXPECT_FALSE(r.has_instance(key_of(1)));
  EXPECT_TRUE(r.dispatch_all(sm::event::Tick{}, std::nullopt, {}, kT0).empty());

  r.rebuild(kPlace);
  ASSERT_TRUE(r.has_instance(key_of(1)));
  EXPECT_EQ(r.instance(key_of(1))->place(), kPlace);
  r.dispatch_all(sm::event::Tick{}, std::nullopt, {}, kT0);
  EXPECT_EQ(var(r, 1, "n"), Value::integer(1));

  // A manifest accepted at a place starts there at once.
  ASSERT_TRUE(r.register_manifest(machine(2), kAuthor, kPlace));
  EXPECT_TRUE(r.has_instance(key_of(2)));

  // A new place starts everything afresh.
  r.rebuild(kOtherPlace);
  EXPECT_EQ(r.instance_count(), 2u);
  EXPECT_EQ(var(r, 1, "n"), Value::integer(0));
  EXPECT_EQ(r.instance(key_of(2))->place(), kOtherPlace);

  r.clear_instances();
  EXPECT_EQ(r.instance_count(), 0u);
  EXPECT_EQ(r.manifest_count(), 2u);
}

// A service id is its first author's, as a blob is: nobody else replaces its manifest, and its
// author only with a newer version. The same manifest fetched again leaves the machine running.
TEST(ManifestRegistry, OnlyTheAuthorReplacesAManifestAndOnlyWithANewerVersion) {
  ManifestRegistry r(kMe);
  ASSERT_TRUE(r.register_manifest(machine(1, 5), kAuthor, kPlace));
  r.dispatch_all(sm::event::Tick{}, std::nullopt, {}, kT0);
  ASSERT_EQ(var(r, 1, "n"), Value::integer(1));

  sm::Manifest hijack = machine(1, 9);
  hijack.handlers.clear();
  sm::Manifest altered = machine(1, 5);
  altered.vars = {{"n", Value::integer(100)}};
  struct Case {
    const char* what;
    sm::Manifest manifest;
    PeerId author;
    bool accepted;
    uint16_t version_after;
    int64_t n_after;
  };
  const Case cases[] = {
      {"another author, newer", hijack, peer_of(0x66), false, 5, 1},
      {"another author, same version", machine(1, 5), peer_of(0x66), false, 5, 1},
      {"the author, older", machine(1, 2), kAuthor, false, 5, 1},
      {"the author, same version, other content", altered, kAuthor, false, 5, 1},
      {"the author, the same manifest again", machine(1, 5), kAuthor, true, 5, 1},
      {"the author, newer: replaced and started afresh", machine(1, 6), kAuthor, true, 6, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(r.register_manifest(c.manifest, c.author, kPlace), c.accepted);
    EXPECT_EQ(r.manifest_count(), 1u);
    EXPECT_EQ(r.manifest(key_of(1))->version, c.version_after);
    EXPECT_EQ(r.instance(key_of(1))->manifest().version, c.version_after);
    EXPECT_EQ(var(r, 1, "n"), Value::integer(c.n_after));
  }

  // Pushed out by sixteen newer services, the id still belongs to its author, whose manifest
  // comes back when its blob is taken in again.
  for (uint8_t id = 2; id < 2 + ManifestRegistry::kMaxManifests; ++id)
    ASSERT_TRUE(r.register_manifest(machine(id), peer_of(0x66), kPlace));
  ASSERT_FALSE(r.manifest(key_of(1)));
  EXPECT_FALSE(r.register_manifest(hijack, peer_of(0x66), kPlace));
  EXPECT_FALSE(r.manifest(key_of(1)));
  EXPECT_FALSE(r.register_manifest(machine(1, 5), kAuthor, kPlace));
  EXPECT_TRUE(r.register_manifest(machine(1, 6), kAuthor, kPlace));
  EXPECT_EQ(r.manifest(key_of(1))->version, 6);
}

// Machines that publish on every tick: what they publish ends at their service's totals and at
// the node's, in count and in bytes, however long time goes on refilling their allowance.
TEST(ManifestRegistry, WhatMachinesPublishIsBoundedInTotal) {
  auto publisher = [](uint8_t id, size_t bytes, uint16_t version = 1) {
    sm::Manifest m = machine(id, version);
    m.handlers = {sm::Handler{
        sm::event::Tick{},
        {},
        {sm::step::Publish{schema::blob::Association{1},
                           Expr::lit(Value::bytes(wire::Bytes(bytes, id))), std::nullopt}}}};
    return m;
  };
  struct Totals {
    uint64_t count = 0, bytes = 0;
    bool operator==(const Totals&) const = default;
  };
  // Two hours of ticks, one a second: the allowance alone would grant over 240 publishes each.
  auto run = [](ManifestRegistry& r) {
    std::map<GestureKey, Totals> out;
    Instant at = kT0;
    for (int s = 0; s < 7200; ++s, at += std::chrono::seconds(1))
      for (const Effect& e : r.dispatch_all(sm::event::Tick{}, std::nullopt, {}, at)) {
        const auto& p = std::get<effect::PublishBlobNeeded>(e);
        EXPECT_TRUE(p.service.has_value());
        Totals& t = out[p.service.value_or(GestureKey{})];
        ++t.count;
        t.bytes += p.payload.size();
      }
    return out;
  };
  struct Case {
    const char* what;
    uint8_t services;
    size_t payload;
    // What each service published, and all of them.
    Totals each, all;
  };
  const Case cases[] = {
      {"one service, small blobs: its count", 1, 10, {16, 160}, {16, 160}},
      {"one service, large blobs: its bytes", 1, 15'000, {8, 120'000}, {8, 120'000}},
      {"many services, small blobs: the node's count", 16, 10, {4, 40}, {64, 640}},
      {"many services, large blobs: the node's bytes", 16, 15'000, {}, {34, 510'000}},
  };
  static_assert(ManifestRegistry::kMaxPublishesPerService == 16);
  static_assert(ManifestRegistry::kMaxPublishedBytesPerService == 128 * 1024);
  static_assert(ManifestRegistry::kMaxPublishes == 64);
  static_assert(ManifestRegistry::kMaxPublishedBytes == 512 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManifestRegistry r(kMe);
    for (uint8_t id = 1; id <= c.services; ++id)
      ASSERT_TRUE(r.register_manifest(publisher(id, c.payload), kAuthor, kPlace));
    Totals all;
    for (const auto& [service, t] : run(r)) {
      if (c.each.count > 0) {
        EXPECT_EQ(t, c.each);
      }
      all.count += t.count;
      all.bytes += t.bytes;
    }
    EXPECT_EQ(all, c.all);
    EXPECT_EQ(r.published(), c.all.count);
    EXPECT_EQ(r.published_bytes(), c.all.bytes);
    // A newer version of a manifest goes on from the totals of the old one.
    ASSERT_TRUE(r.register_manifest(publisher(1, c.payload, 2), kAuthor, kPlace));
    EXPECT_TRUE(run(r).empty());
  }
}

TEST(ManifestRegistry, EnvelopesReachTheirInstanceOnlyWithTheManifestVersion) {
  ManifestRegistry r(kMe);
  ASSERT_TRUE(r.register_manifest(machine(1, 7), kAuthor, kPlace));
  const std::vector<sm::Member> ms{{peer_of(1), SocketAddr::v4({10, 0, 0, 1}, 9000)}};

  struct Case {
    const char* what;
    schema::service::Envelope env;
    bool delivered;
  };
  Case cases[] = {
      {"other version", envelope(1, 8, 3, {1, 2}), false},
      {"no instance", envelope(2, 7, 3, {1, 2}), false},
      {"not an event body", {key_of(1), 7, {0x03, 0x09}}, false},
      {"delivered", envelope(1, 7, 3, {1, 2}), true},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(r.handle_envelope(c.env, peer_of(1), ms, kT0).empty()) << c.what;
    EXPECT_EQ(var(r, 1, "msg_payload"), c.delivered ? Value::bytes({1, 2}) : Value::unit())
        << c.what;
  }
  EXPECT_EQ(var(r, 1, "msg_from"), Value::peer(peer_of(1)));

  // A sender that is no member arrives as none.
  r.handle_envelope(envelope(1, 7, 3, {}), std::nullopt, ms, kT0);
  EXPECT_EQ(var(r, 1, "msg_from"), Value::unit());

  // Replies carry the manifest's version.
  auto fx = r.handle_envelope(envelope(1, 7, 4, {}), peer_of(1), ms, kT0);
  ASSERT_EQ(fx.size(), 1u);
  const auto& svc = std::get<schema::body::Service>(std::get<effect::Send>(fx[0]).frame.body);
  EXPECT_EQ(svc.envelope.version, 7);
  EXPECT_EQ(svc.leaf, kPlace);
}

TEST(ManifestRegistry, DispatchAllReachesEveryInstanceWithAnEmptyPayload) {
  ManifestRegistry r(kMe);
  for (uint8_t id : {3, 1, 2})
    ASSERT_TRUE(r.register_manifest(machine(id), kAuthor, kPlace));
  r.dispatch_all(sm::event::Joined{}, peer_of(9), {}, kT0);
  for (uint8_t id : {1, 2, 3}) {
    EXPECT_EQ(var(r, id, "joined_payload"), Value::bytes({})) << int(id);
    EXPECT_EQ(var(r, id, "joined_from"), Value::peer(peer_of(9))) << int(id);
  }
}

TEST(ManifestRegistry, KeepsAtMostTheBoundDroppingTheOldest) {
  ManifestRegistry r(kMe);
  for (size_t i = 0; i < ManifestRegistry::kMaxManifests; ++i)
    ASSERT_TRUE(r.register_manifest(machine(static_cast<uint8_t>(i + 1)), kAuthor, kPlace));
  // Re-accepting the first makes it the newest, so the second goes.
  ASSERT_TRUE(r.register_manifest(machine(1, 2), kAuthor, kPlace));
  ASSERT_TRUE(r.register_manifest(machine(200), kAuthor, kPlace));
  EXPECT_EQ(r.manifest_count(), ManifestRegistry::kMaxManifests);
  EXPECT_EQ(r.instance_count(), ManifestRegistry::kMaxManifests);
  EXPECT_TRUE(r.manifest(key_of(1)));
  EXPECT_FALSE(r.manifest(key_of(2)));
  EXPECT_FALSE(r.has_instance(key_of(2)));
  EXPECT_TRUE(r.has_instance(key_of(200)));
}

}  // namespace
}  // namespace mirvel::node
