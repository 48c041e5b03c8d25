/*
 * Holds the accepted manifests, one running instance of each at the current place, and a record
 * per service id of author, version, acceptance order and publish totals. `register_manifest`
 * checks ownership and version against `known_`, makes room in `manifests_` by acceptance order,
 * and (re)starts an instance from the budgets `allowance_of` finds. `handle_envelope` and
 * `dispatch_all` run instances and then pass their effects through `ration_publishes`.
 * `clear_instances` writes each instance's remaining budgets back to its `Entry` before dropping
 * it, so that `rebuild` and later registrations start new instances from those figures.
 */
#include "services/registry.h"

#include <algorithm>

namespace mirvel::node {

bool ManifestRegistry::register_manifest(sm::Manifest manifest, const PeerId& author,
                                         const std::optional<GestureKey>& place) {
  // Checked before any table is touched, so a refused manifest changes nothing.
  if (!manifest.declares_state(manifest.initial)) return false;
  const GestureKey id = manifest.id;
  auto known = known_.find(id);
  if (known != known_.end()) {
    if (known->second.author != author) return false;
    // An equal version whose manifest was made room for falls through below and is taken back
    // under the totals `known_` kept.
    if (manifest.version < known->second.version) return false;
    const auto held = manifests_.find(id);
    if (manifest.version == known->second.version && held != manifests_.end()) {
      // The same blob fetched or entered again: the running machine goes on. A different
      // manifest under the version held is no newer.
      if (!(held->second.manifest == manifest)) return false;
      // Both stamps move up, so the manifest entered again counts as the newest when room is made.
      known->second.accepted = held->second.accepted = ++acceptances_;
      // Only a missing instance is started: a running machine keeps its state and variables.
      if (place && !instances_.contains(id))
        instances_.emplace(id, sm::Instance(manifest, *place, me_, held->second.allowance));
      return true;
    }
  } else {
    if (known_.size() >= kMaxKnownServices) forget_a_known_service();
    known = known_.emplace(id, Known{author}).first;
  }
  // Only a new id takes a slot; a newer version of a held id replaces its own entry. With 16 held,
  // a 17th id drops the one with the smallest `accepted`.
  if (!manifests_.contains(id) && manifests_.size() >= kMaxManifests) {
    auto oldest = std::min_element(
        manifests_.begin(), manifests_.end(),
        [](const auto& a, const auto& b) { return a.second.accepted < b.second.accepted; });
    // Its `Known` record stays, so its author and publish totals outlive the manifest.
    instances_.erase(oldest->first);
    manifests_.erase(oldest);
  }
  // A new version of a manifest spends from what the old one had left.
  const sm::Allowance allowance = allowance_of(id);
  known->second.version = manifest.version;
  known->second.accepted = ++acceptances_;
  // Without a place the manifest is only stored; a running instance is replaced, losing its state.
  if (place) instances_.insert_or_assign(id, sm::Instance(manifest, *place, me_, allowance));
  manifests_.insert_or_assign(id, Entry{std::move(manifest), acceptances_, allowance});
  return true;
}

void ManifestRegistry::forget_a_known_service() {
  // A linear walk, only when a new id arrives while the table is full. Kept manifests are never
  // the ones forgotten: there are far fewer of them than room here.
  auto victim = known_.end();
  for (auto it = known_.begin(); it != known_.end(); ++it) {
    if (manifests_.contains(it->first)) continue;
    if (victim == known_.end() || it->second.accepted < victim->second.accepted) victim = it;
  }
  // When every known id still has a kept manifest, nothing is erased.
  if (victim != known_.end()) known_.erase(victim);
}

void ManifestRegistry::ration_publishes(const GestureKey& service, Effects& effects) {
  auto known = known_.find(service);
  // Effects other than publishes keep their place and order.
  std::erase_if(effects, [&](Effect& e) {
    auto* p = std::get_if<effect::PublishBlobNeeded>(&e);
    if (p == nullptr) return false;
    // A service without a record gets none of its publishes through.
    if (known == known_.end()) return true;
    Known& k = known->second;
    const uint64_t bytes = p->payload.size();
    // Each limit is checked before counting. Example: a service at 120 KiB trying a 10 KiB payload
    // reaches 130 KiB, past its 128 KiB, and is dropped although its count allows more.
    if (k.published >= kMaxPublishesPerService || published_ >= kMaxPublishes ||
        k.published_bytes + bytes > kMaxPublishedBytesPerService ||
        published_bytes_ + bytes > kMaxPublishedBytes)
      return true;
    ++k.published;
    ++published_;
    k.published_bytes += bytes;
    published_bytes_ += bytes;
    p->service = service;
    return false;
  });
}

void ManifestRegistry::rebuild(const GestureKey& place) {
  // Saves the budgets first, so each `entry.allowance` below holds what the old instance had left.
  clear_instances();
  for (const auto& [id, entry] : manifests_)
    instances_.emplace(id, sm::Instance(entry.manifest, place, me_, entry.allowance));
}

sm::Allowance ManifestRegistry::allowance_of(const GestureKey& id) const {
  if (auto inst = instances_.find(id); inst != instances_.end()) return inst->second.allowance();
  if (auto known = manifests_.find(id); known != manifests_.end()) return known->second.allowance;
  return {};
}

void ManifestRegistry::clear_instances() {
  for (const auto& [id, inst] : instances_)
    if (auto known = manifests_.find(id); known != manifests_.end())
      known->second.allowance = inst.allowance();
  instances_.clear();
}

Effects ManifestRegistry::handle_envelope(const schema::service::Envelope& envelope,
                                          const std::optional<PeerId>& sender,
                                          std::span<const sm::Member> members, Instant now) {
  auto body = sm::decode_event_body(envelope.payload);
  if (!body) return {};
  auto it = instances_.find(envelope.service);
  if (it == instances_.end()) return {};
  // A message for another version of the manifest is dropped.
  if (envelope.version != it->second.manifest().version) return {};
  Effects out = it->second.on_event(sm::event::Message{envelope.service, body->tag}, sender,
                                    body->body, members, now);
  // Runs after the instance already took a token from its own publish bucket, even for publishes
  // dropped here.
  ration_publishes(envelope.service, out);
  return out;
}

Effects ManifestRegistry::dispatch_all(const sm::EventTag& tag, const std::optional<PeerId>& sender,
                                       std::span<const sm::Member> members, Instant now) {
  Effects out;
  for (auto& [id, inst] : instances_) {
    auto effects = inst.on_event(tag, sender, {}, members, now);
    ration_publishes(id, effects);
    std::move(effects.begin(), effects.end(), std::back_inserter(out));
  }
  return out;
}

const sm::Manifest* ManifestRegistry::manifest(const GestureKey& service) const {
  auto it = manifests_.find(service);
  return it == manifests_.end() ? nullptr : &it->second.manifest;
}

const sm::Instance* ManifestRegistry::instance(const GestureKey& service) const {
  auto it = instances_.find(service);
  return it == instances_.end() ? nullptr : &it->second;
}

}  // namespace mirvel::node
