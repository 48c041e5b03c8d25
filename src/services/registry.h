// The service manifests this node accepted and, while it is at a place, one running instance of
// each there. Every accepted manifest runs at the current place, whatever place its blob was
// published under, with fresh state at each place. Its fuel and publishes, though, carry over
// from one instance to the next: only time refills them.
//
// A field of the node state: reached only under its mutex, pure like the rest of the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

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

  explicit ManifestRegistry(const PeerId& me) : me_(me) {}

  // Accepts a manifest whose initial state is one of its states, replacing any of the same id
  // whatever the versions; with a place, (re)starts its instance there. False, and nothing
  // changes, for a manifest whose initial state is not declared.
  bool register_manifest(sm::Manifest manifest, const std::optional<GestureKey>& place);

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

 private:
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
  uint64_t acceptances_ = 0;
  PeerId me_;
};

}  // namespace mirvel::node
