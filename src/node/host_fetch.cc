// The fetch worker: gets a blob that a peer announced (or that the user wants to play), enters
// it into the node, provides a fetched recording and tells the place's other providers.
#include <fmt/format.h>

#include <cstdio>

#include "base/diag.h"
#include "base/hex.h"
#include "node/host.h"

namespace mirvel::node {

using schema::blob::Blob;
using schema::blob::Summary;
using schema::dht::Provider;

namespace host {

bool provider_matches(const Provider& p, const Digest& digest, const std::optional<Digest>& root) {
  if (p.pemto_endpoint.empty()) return false;
  const bool zero_digest = p.digest == Digest{};
  if (!zero_digest) return p.digest == digest;
  return root && p.root == *root;
}

std::optional<Blob> resolve_via_dht(ContentPlane& content, const FetchTarget& request,
                                    DhtClient* dht) {
  if (!dht) return std::nullopt;
  const auto providers = dht->get_providers(request.gesture_key);
  diag::emit(diag::Level::Info, "resolve_via_dht: provider lookup",
             {{"key", hex::encode(request.gesture_key.bytes)},
              {"providers", std::to_string(providers.size())}});
  for (const auto& p : providers) {
    if (p.pemto_endpoint.empty()) {
      diag::emit(diag::Level::Info, "resolve_via_dht: skip embedded-only provider (no ticket)");
      continue;
    }
    if (!provider_matches(p, request.digest, request.root)) continue;
    if (auto imported = content.import_provider(p.pemto_endpoint); !imported) {
      diag::emit(diag::Level::Warn, "resolve_via_dht: ticket import failed",
                 {{"error", imported.error().full()}});
      continue;
    }
    FetchTarget attempt = request;
    attempt.root = p.root;
    auto blob = content.fetch(attempt);
    if (blob) {
      diag::emit(diag::Level::Info, "resolve_via_dht: fetched over pemto");
      return std::move(*blob);
    }
    diag::emit(diag::Level::Warn, "resolve_via_dht: fetch after import failed",
               {{"error", blob.error().full()}});
  }
  diag::emit(diag::Level::Warn, "resolve_via_dht: no provider yielded the blob",
             {{"key", hex::encode(request.gesture_key.bytes)}});
  return std::nullopt;
}

}  // namespace host

void Host::fetch_worker(const effect::FetchBlobNeeded& f) const {
  // Held already: nothing to fetch and nothing to tell.
  if (content->get(f.digest)) return;
  FetchTarget request{f.digest, f.host, f.host_id, f.gesture_key, f.root};

  // A ticket the local DHT store already knows for the place lets the daemon fetch directly.
  std::vector<Provider> local;
  bool dial_host = true, heard_at_proven = false;
  {
    const Instant now = MonoClock::now();
    auto node = substrate->lock();
    local = node->dht.store.get(f.gesture_key, now);
    if (auto at = node->dht.direct_addr(f.host_id, kHeardAtAge, now); at && *at != f.host)
      if (node->admit_dial(*at, now)) {
        request.heard_at = *at;
        heard_at_proven = node->guard().is_proven(*at, now);
      }
    dial_host = node->admit_dial(f.host, now);
    // An unproven host's dial was charged only for the handshake packets of a limited wait.
    request.host_proven = node->guard().is_proven(f.host, now);
  }
  if (!dial_host) {
    // The summary's host has not shown that it receives what this node sends, and the rate
    // for such addresses is spent: only the address the holder was heard at is dialled, or
    // nothing (a later announcement asks again).
    if (!request.heard_at) {
      std::fprintf(stderr, "blob %s from %s (%s) not fetched: too many dials to unproven hosts\n",
                   host::short_id(f.digest).c_str(), host::short_id(f.host_id.bytes).c_str(),
                   f.host.to_string().c_str());
      return;
    }
    request.host = *request.heard_at;
    request.heard_at.reset();
    request.host_proven = heard_at_proven;
  }
  for (const auto& p : local) {
    if (!host::provider_matches(p, f.digest, request.root)) continue;
    if (auto imported = content->import_provider(p.pemto_endpoint); !imported) {
      std::fprintf(stderr, "blob %s: ticket from %s would not import: %s\n",
                   host::short_id(f.digest).c_str(), host::short_id(p.peer_id.bytes).c_str(),
                   imported.error().full().c_str());
      continue;
    }
    request.root = p.root;
    break;
  }

  std::optional<Blob> blob;
  auto fetched = content->fetch(request);
  if (fetched) {
    blob = std::move(*fetched);
  } else {
    blob = host::resolve_via_dht(*content, request, dht.get());
    if (!blob) {
      std::fprintf(stderr, "blob %s from %s (%s) err: %s\n", host::short_id(f.digest).c_str(),
                   host::short_id(f.host_id.bytes).c_str(), f.host.to_string().c_str(),
                   fetched.error().full().c_str());
      return;
    }
  }

  // Its author may have retracted it while it was on its way: then the plane, which kept it,
  // lets it go again, and nobody hears of it. The retraction's own removal may have come before
  // the plane had it.
  const PeerId author = blob->author;
  auto drop_retracted = [&] { forget_effect(f.digest); };

  // The plane's summary of what it now holds: entered into the node, listed on the DHT and
  // told to the place's other providers.
  const auto summary = content->summary(f.digest);
  bool gone = false;
  {
    auto node = substrate->lock();
    gone = node->discovery.tombstone(f.digest, author).has_value();
    if (!gone && summary) node->on_blob_ingested(*summary, blob->payload);
  }
  if (gone) return drop_retracted();

  // Without a summary the plane no longer holds it: retention let it go already.
  Effects told;
  if (summary && std::holds_alternative<schema::blob::Recording>(blob->kind)) {
    if (auto provider = own_provider(f.digest)) {
      {
        auto node = substrate->lock();
        gone = node->discovery.tombstone(f.digest, author).has_value();
        if (!gone)
          told = host::listen_back(*node, f.gesture_key, *provider, *summary, MonoClock::now());
      }
      if (gone) return drop_retracted();
      provide(f.gesture_key, *provider, summary);
    }
  }
  // Retention runs beside fetches, and may have let the blob go since the plane took it in: then
  // what was entered and queued above came after retention undid it, and is undone again, and
  // the place's providers are not told. A blob let go from here on is undone by what lets it go.
  if (!summary || !content->summary(f.digest)) {
    if (summary) {
      substrate->lock()->forget_blob(*summary);
      stop_providing(f.gesture_key, f.digest);
    }
    return;
  }
  apply(std::move(told));

  if (retracted(f.digest, author)) return drop_retracted();
  note_fetched(blob->payload.size());
  sink->on_blob_fetched(f.digest);
}

}  // namespace mirvel::node
