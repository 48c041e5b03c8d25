#include "services/registry.h"

#include <algorithm>

namespace mirvel::node {

bool ManifestRegistry::register_manifest(sm::Manifest manifest,
                                         const std::optional<GestureKey>& place) {
  if (!manifest.declares_state(manifest.initial)) return false;
  const GestureKey id = manifest.id;
  if (!manifests_.contains(id) && manifests_.size() >= kMaxManifests) {
    auto oldest = std::min_element(
        manifests_.begin(), manifests_.end(),
        [](const auto& a, const auto& b) { return a.second.accepted < b.second.accepted; });
    instances_.erase(oldest->first);
    manifests_.erase(oldest);
  }
  // A new version of a manifest spends from what the old one had left.
  const sm::Allowance allowance = allowance_of(id);
  if (place) instances_.insert_or_assign(id, sm::Instance(manifest, *place, me_, allowance));
  manifests_.insert_or_assign(id, Entry{std::move(manifest), ++acceptances_, allowance});
  return true;
}

void ManifestRegistry::rebuild(const GestureKey& place) {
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
  if (envelope.version != it->second.manifest().version) return {};
  return it->second.on_event(sm::event::Message{envelope.service, body->tag}, sender, body->body,
                             members, now);
}

Effects ManifestRegistry::dispatch_all(const sm::EventTag& tag, const std::optional<PeerId>& sender,
                                       std::span<const sm::Member> members, Instant now) {
  Effects out;
  for (auto& [id, inst] : instances_) {
    auto effects = inst.on_event(tag, sender, {}, members, now);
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
