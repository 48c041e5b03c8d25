// The service manifests this node accepted and, while it is at a place, one running instance of
// each there. Every accepted manifest runs at the current place, whatever place its blob was
// published under, with fresh state at each place. Its fuel and publishes, though, carry over
// from one instance to the next: only time refills them.
//
// A service id belongs to the author of the first manifest accepted under it: only that author
// replaces it, and only with a newer version, as only the author of a blob retracts it. And
// what the machines have this node publish is bounded in total, per service and over all of
// them: every such blob is signed as this node's own and announced for good.
//
// A field of the node state: reached only under its mutex, pure like the rest of the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>

#include "base/clock.h"
#include "base/gesture_key.h"
#include "base/identity.h"
#include "effect/effect.h"
#include "schema/service.h"
#include "services/instance.h"
#include "services/sm.h"

namespace mirvel::node {

class ManifestRegistry {
 public:
  // Manifests kept at once. Any peer can publish machines, and every one of them runs on every
  // tick; past this many the one accepted longest ago makes room. A place has one machine or
  // none, so this is a long walk's worth.
  static constexpr size_t kMaxManifests = 16;
  // Service ids whose author, version and publish totals are remembered, whether their manifest
  // is still kept or made room for others: otherwise a peer could push a manifest out with a
  // few of its own and then take over its id, or bring it back with fresh totals. Past this many
  // the id met longest ago whose manifest is no longer kept is forgotten.
  static constexpr size_t kMaxKnownServices = 1024;
  // Blobs the machines of one service may have this node publish while it runs, and the bytes
  // of their payloads. A service that records a tally or a greeting now and then stays far
  // below; one publishing on every tick stops here instead of signing a blob every 30 s.
  static constexpr uint64_t kMaxPublishesPerService = 16;
  static constexpr uint64_t kMaxPublishedBytesPerService = uint64_t{128} << 10;
  // The same over all services together.
  static constexpr uint64_t kMaxPublishes = 64;
  static constexpr uint64_t kMaxPublishedBytes = uint64_t{512} << 10;

  explicit ManifestRegistry(const PeerId& me) : me_(me) {}

  // Accepts a manifest signed by `author` whose initial state is one of its states; with a place,
  // (re)starts its instance there. A manifest of an id already known replaces the held one only
  // when it comes from the same author with a newer version; the same manifest again is
  // accepted and changes nothing. False, and nothing changes, for a manifest whose initial state
  // is not declared, of an id another author holds, or not newer than the one held.
  bool register_manifest(sm::Manifest manifest, const PeerId& author,
                         const std::optional<GestureKey>& place);

  // Starts every manifest afresh at `place`, discarding every instance and its state.
  void rebuild(const GestureKey& place);

  // Drops every instance without an event: the node left its place or its leaf emptied. Their
  // budgets go back to their manifests.
  void clear_instances();

  bool has_instance(const GestureKey& service) const { return instances_.contains(service); }

  // Delivers one service message: nothing when the payload is not an event body, the service
  // has no instance or the envelope's version is not its manifest's.
  Effects handle_envelope(const schema::service::Envelope& envelope,
                          const std::optional<PeerId>& sender, std::span<const sm::Member> members,
                          Instant now);

  // Delivers one `Joined`, `Left` or `Tick` event, with an empty payload, to every instance in
  // order of service id; each instance's effects stay together.
  Effects dispatch_all(const sm::EventTag& tag, const std::optional<PeerId>& sender,
                       std::span<const sm::Member> members, Instant now);

  const sm::Manifest* manifest(const GestureKey& service) const;
  const sm::Instance* instance(const GestureKey& service) const;
  size_t manifest_count() const { return manifests_.size(); }
  size_t instance_count() const { return instances_.size(); }
  size_t known_count() const { return known_.size(); }
  // Blobs and payload bytes the machines had this node publish so far.
  uint64_t published() const { return published_; }
  uint64_t published_bytes() const { return published_bytes_; }

 private:
  // What is remembered of a service id.
  struct Known {
    PeerId author;
    uint16_t version = 0;
    // When its manifest was last accepted, counted in acceptances.
    uint64_t accepted = 0;
    uint64_t published = 0;
    uint64_t published_bytes = 0;
  };

  // Drops the publishes of `service`'s machine that would go past its totals or the node's, and
  // marks the others as the service's.
  void ration_publishes(const GestureKey& service, Effects& effects);
  // Makes room in `known_` for one more id.
  void forget_a_known_service();

  struct Entry {
    sm::Manifest manifest;
    // When it was accepted, counted in acceptances: the smallest goes first when full.
    uint64_t accepted = 0;
    // What its instances have left to spend, as of the last one that stopped; the running
    // instance, if any, holds the current figures.
    sm::Allowance allowance;
  };

  // The budgets the next instance of `id` starts from.
  sm::Allowance allowance_of(const GestureKey& id) const;

  // Ordered by id so that every tick visits the instances in the same order.
  std::map<GestureKey, Entry> manifests_;
  std::map<GestureKey, sm::Instance> instances_;
  std::unordered_map<GestureKey, Known> known_;
  uint64_t acceptances_ = 0;
  uint64_t published_ = 0;
  uint64_t published_bytes_ = 0;
  PeerId me_;
};

}  // namespace mirvel::node
