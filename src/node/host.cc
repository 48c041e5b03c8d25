/*
 * Carries out what the node core decides and owns the node's publish and retract paths. Effects
 * are applied one by one: datagrams are sent at once, audio goes to the sink, fetches and pushes
 * go to their worker pools, and publishes and removals run either on the caller's thread or on
 * content workers. Publishing stores the blob, gives recordings a DHT record and a push to up to
 * two peers at the place, then applies the node's announce effects. Removals from the network wait
 * in `to_forget`, which a single posted content task drains. Node state is touched only under the
 * substrate lock, and effects are applied only after that lock is released.
 */
#include "node/host.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "base/diag.h"
#include "base/file_io.h"
#include "base/hex.h"
#include "base/overloaded.h"

namespace mirvel::node {

using schema::blob::Summary;
using schema::dht::Provider;

namespace {

bool is_recording(const schema::blob::Kind& kind) {
  return std::holds_alternative<schema::blob::Recording>(kind);
}

// A listing frame: the DHT message that tells a peer this node holds `summary` at the place.
schema::Frame listing_frame(const GestureKey& key, const Summary& summary,
                            const Provider& provider) {
  return schema::Frame{schema::SCHEMA_VERSION, schema::body::Dht{schema::dht::Listing{
                                                   key, summary, provider, provider.peer_id}}};
}

}  // namespace

namespace host {

// Takes at most four bytes, so shorter ids give fewer digits: a 2-byte id gives four hex digits,
// and an empty one gives an empty string.
std::string short_id(std::span<const uint8_t> id) {
  return hex::encode(id.first(std::min<size_t>(4, id.size())));
}

std::string byte_list4(std::span<const uint8_t> id) {
  std::string out = "[";
  // The separator goes only before the second and later bytes: {0x0a, 0x1b} gives "[0a, 1b]", and
  // an empty id gives "[]".
  for (size_t i = 0; i < std::min<size_t>(4, id.size()); ++i)
    out += fmt::format("{}{:02x}", i ? ", " : "", id[i]);
  return out + "]";
}

// The daemon path is chosen whenever the plane knows a root for the digest. A missing or empty
// ticket there yields no record; it does not fall back to the QUIC path.
std::optional<Provider> own_provider(ContentPlane& content, const PeerId& own, const Digest& digest,
                                     const SocketAddr& blob_addr, bool serves_quic) {
  if (const auto root = content.root(digest)) {
    auto ticket = content.export_provider(*root);
    if (!ticket || ticket->empty()) return std::nullopt;
    return Provider{own, digest, *root, blob_addr, std::move(*ticket), unix_secs()};
  }
  // The QUIC path needs both an endpoint and a QUIC store. Its record names the digest as its own
  // root and carries an empty ticket.
  if (!serves_quic || !content.quic_store()) return std::nullopt;
  return Provider{own, digest, digest, blob_addr, {}, unix_secs()};
}

// Excludes this node's own records, records without an endpoint ticket, and the relay's records.
bool is_push_candidate(const Substrate& node, const Provider& p) {
  return p.peer_id != node.peer_id && !p.pemto_endpoint.empty() &&
         !(node.relay_peer && *node.relay_peer == p.peer_id);
}

// A push target or listing peer must have been heard from within this long.
constexpr auto kHeardWithin = std::chrono::seconds(900);
constexpr size_t kPlacePushTargets = 2;
constexpr size_t kListenBackPeers = 16;

std::vector<PushTarget> place_push_targets(const Substrate& node, const GestureKey& gesture_key,
                                           Instant now) {
  std::vector<PushTarget> out;
  std::unordered_set<PeerId> taken;
  // The store's order decides which two peers win. A peer with several records counts once,
  // through `taken`.
  for (auto& p : node.dht.store.get(gesture_key, now)) {
    if (out.size() == kPlacePushTargets) break;
    if (!is_push_candidate(node, p) || taken.contains(p.peer_id)) continue;
    const auto seen = node.dht.table.last_seen(p.peer_id);
    // A peer missing from the routing table is skipped. So is one last seen 900 s ago or more; one
    // seen 899 s ago still qualifies.
    if (!seen || whole_secs_since(now, *seen) >= 900) continue;
    taken.insert(p.peer_id);
    // The direct address may be absent. The target is still kept for the push, and only its
    // listing frame is skipped later.
    auto direct = node.dht.direct_addr(p.peer_id, kHeardWithin, now);
    out.push_back({std::move(p), direct});
  }
  return out;
}

Effects listen_back(const Substrate& node, const GestureKey& gesture_key, const Provider& own,
                    const Summary& summary, Instant now) {
  std::vector<Provider> peers;
  for (auto& p : node.dht.store.get(gesture_key, now))
    if (is_push_candidate(node, p)) peers.push_back(std::move(p));
  // Moves the author's records to the front while keeping store order otherwise. The author
  // therefore survives both the dedup below and the cap of 16.
  std::stable_partition(peers.begin(), peers.end(),
                        [&](const Provider& p) { return p.peer_id == summary.author; });
  std::unordered_set<PeerId> seen;
  // Keeps the first record per peer. For example, 20 distinct peers are cut to the first 16 on the
  // next line.
  std::erase_if(peers, [&](const Provider& p) { return !seen.insert(p.peer_id).second; });
  if (peers.size() > kListenBackPeers) peers.resize(kListenBackPeers);

  const auto frame = listing_frame(gesture_key, summary, own);
  Effects out;
  for (auto& p : peers) {
    // A listing goes only to peers with a recent direct address, while each kept peer gets a push
    // allowance.
    if (auto to = node.dht.direct_addr(p.peer_id, kHeardWithin, now))
      out.push_back(effect::Send{*to, frame});
    out.push_back(effect::AllowPushFrom{std::move(p.pemto_endpoint)});
  }
  return out;
}

}  // namespace host

// `wait` is true, so publishes and removals finish before this returns.
void Host::apply(Effects effects) const {
  for (auto& e : effects)
    apply_one(e, true);
}

// `wait` is false, so publishes and removals are queued on content workers and this thread never
// blocks on the daemon.
void Host::apply_from_network(Effects effects) const {
  for (auto& e : effects)
    apply_one(e, false);
}

void Host::apply_one(Effect& e, bool wait) const {
  std::visit(Overloaded{
                 [&](effect::Send& s) {
                   auto bytes = schema::Frame::encode(s.frame);
                   // A frame that fails to encode is dropped without a message.
                   if (!bytes) return;
                   if (auto sent = socket->send_to(s.to, *bytes); !sent)
                     std::fprintf(stderr, "substrate send %s err: %s\n", s.to.to_string().c_str(),
                                  sent.error().message().c_str());
                 },
                 [&](effect::AudioReceived& a) { sink->on_audio(std::move(a)); },
                 [&](effect::AllowPushFrom& a) { start_allow_push(std::move(a.ticket)); },
                 // Whether the blob is held already is the worker's first question: with the daemon
                 // plane even that is a call that may take long.
                 [&](effect::FetchBlobNeeded& f) { start_fetch(f); },
                 [&](effect::PublishBlobNeeded& p) {
                   if (wait) return publish_effect(p);
                   // The copy shares every plane and worker pointer, so the queued task keeps them
                   // alive after the caller returns.
                   Host self = *this;
                   // Posting fails only when the content queue is full; the publish is then lost
                   // and only logged.
                   if (!workers->content.post(
                           [self, p = std::move(p)]() mutable { self.publish_effect(p); }))
                     std::fprintf(stderr,
                                  "blob publish err: dropped, %zu content tasks already waiting\n",
                                  kMaxQueuedContent);
                 },
                 [&](effect::ForgetBlob& f) {
                   // Nor placed elsewhere by what waits to place it, while the removal waits
                   // for the content workers and the store.
                   for (const GestureKey& place : f.places)
                     stop_providing(place, f.digest);
                   // Either way, `stop_providing` has already run for every place the effect
                   // lists.
                   if (wait) return forget_effect(f.digest);
                   forget_later(f.digest);
                 },
             },
             e);
}

// Failures are only logged. A successful service publish is recorded in `service_blobs`, which may
// drop its oldest digest.
void Host::publish_effect(effect::PublishBlobNeeded& p) const {
  auto r = publish(p.gesture_key, p.kind, std::move(p.payload));
  if (!r) {
    std::fprintf(stderr, "blob publish err: %s\n", r.error().full().c_str());
    return;
  }
  if (p.service) service_blobs->add(r->digest);
}

void Host::forget_effect(const Digest& digest) const {
  // Withdrawn by its author: nobody is to be told this node holds it, from now on rather than
  // once the store has let it go, and even while a removal that failed keeps it here.
  const auto summary = content->summary(digest);
  // A blob that is not held has no summary, so nothing is withdrawn. The tombstones are still
  // saved and removal is still attempted.
  if (summary) stop_providing(summary->gesture_key, digest);
  // The retraction that asked for this reaches the disk before the blob goes: after a kill or a
  // power cut in between, the next start still knows of it, and neither keeps the blob nor takes
  // it back from a peer that missed the retraction.
  if (auto saved = tables->save_tombstones(*substrate, MonoClock::now()); !saved)
    std::fprintf(stderr, "WARN: forget blob %s: its retraction was not saved: %s\n",
                 host::byte_list4(digest).c_str(), saved.error().full().c_str());
  // A failed removal is only logged, and the saved tombstone stays in place.
  if (auto r = content->remove(digest); !r)
    std::fprintf(stderr, "forget blob %s err: %s\n", host::byte_list4(digest).c_str(),
                 r.error().full().c_str());
}

// Without a DHT client, the record is erased straight from the local provider store under the
// substrate lock.
void Host::stop_providing(const GestureKey& gesture_key, const Digest& digest) const {
  if (dht) return dht->withdraw(gesture_key, own_id(), digest);
  substrate->lock()->dht.store.forget(gesture_key, own_id(), digest);
}

void Host::forget_later(const Digest& digest) const {
  {
    std::lock_guard lk(workers->forget_mu);
    // A full set refuses new digests. A digest already waiting passes, and its insert below is a
    // no-op, but it still prompts a task to be posted.
    if (workers->to_forget.size() >= kMaxWaitingForgets && !workers->to_forget.contains(digest)) {
      std::fprintf(stderr, "forget blob %s err: dropped, %zu removals already waiting\n",
                   host::byte_list4(digest).c_str(), kMaxWaitingForgets);
      return;
    }
    workers->to_forget.insert(digest);
  }
  // With the queue full, the tasks in it take this one too.
  post_forgets();
}

// `forget_posted` keeps at most one task that is posted but not yet started. A failed post clears
// the flag so a later call, such as the ticker's, can try again.
void Host::post_forgets() const {
  {
    std::lock_guard lk(workers->forget_mu);
    if (workers->to_forget.empty() || workers->forget_posted) return;
    workers->forget_posted = true;
  }
  Host self = *this;
  if (!workers->content.post([self] { self.forget_waiting(); })) {
    std::lock_guard lk(workers->forget_mu);
    workers->forget_posted = false;
  }
}

void Host::forget_waiting() const {
  {
    // The flag is cleared before draining. A digest added during the drain then posts a fresh
    // task, which finds either that digest or an empty set.
    std::lock_guard lk(workers->forget_mu);
    workers->forget_posted = false;
  }
  for (;;) {
    Digest digest;
    {
      // One digest is taken per locking, and `forget_effect` runs outside the lock so other
      // threads can keep adding digests meanwhile.
      std::lock_guard lk(workers->forget_mu);
      if (workers->to_forget.empty()) return;
      auto it = workers->to_forget.begin();
      digest = *it;
      workers->to_forget.erase(it);
    }
    forget_effect(digest);
  }
}

bool ObservedAddress::set(const SocketAddr& addr) {
  std::lock_guard lock(mu_);
  // An equal address reports no change, so callers act only on a real move.
  if (addr_ == addr) return false;
  addr_ = addr;
  return true;
}

std::optional<SocketAddr> ObservedAddress::get() const {
  std::lock_guard lock(mu_);
  return addr_;
}

SocketAddr Host::blob_addr() const {
  if (advertised) {
    // A relay that sees this node on loopback runs on its machine, and one that sees it at a
    // link-local address on its link: nobody elsewhere reaches it there.
    if (auto seen = observed->get();
        seen && *seen != *advertised && !seen->is_loopback() && !seen->is_link_local())
      return *seen;
    return *advertised;
  }
  return local_addr;
}

Summary Host::as_told(Summary s) const {
  // Only this node's own summaries are rewritten, and only when it has an endpoint.
  if (s.author == own_id() && advertised) s.host = blob_addr();
  return s;
}

bool Host::retracted(const Digest& digest, const PeerId& author) const {
  return substrate->lock()->discovery.tombstone(digest, author).has_value();
}

// Does the same as the `Send` effect, with its own log prefix.
void Host::send_frame(const schema::Frame& frame, const SocketAddr& to) const {
  auto bytes = schema::Frame::encode(frame);
  if (!bytes) return;
  if (auto sent = socket->send_to(to, *bytes); !sent)
    std::fprintf(stderr, "send %s err: %s\n", to.to_string().c_str(),
                 sent.error().message().c_str());
}

Result<Accepted> Host::publish(const GestureKey& gesture_key, schema::blob::Kind kind,
                               wire::Bytes payload) const {
  return publish_to(gesture_key, std::move(kind), std::move(payload), std::nullopt);
}

Result<Accepted> Host::publish(const GestureKey& gesture_key, schema::blob::Kind kind,
                               wire::Bytes payload, std::vector<SocketAddr> announce_to) const {
  return publish_to(gesture_key, std::move(kind), std::move(payload), std::move(announce_to));
}

Result<Accepted> Host::publish_to(const GestureKey& gesture_key, schema::blob::Kind kind,
                                  wire::Bytes payload,
                                  std::optional<std::vector<SocketAddr>> announce_to) const {
  // The address is read before storing, because it becomes the host named in the new blob's
  // summary.
  const SocketAddr addr = blob_addr();
  // Checked before `kind` is moved into the plane.
  const bool recording = is_recording(kind);
  auto accepted = content->publish(*identity, gesture_key, std::move(kind), std::move(payload),
                                   unix_secs(), addr);
  if (!accepted) return accepted;
  const Digest digest = accepted->digest;
  const auto summary = content->summary(digest);
  // Without a summary, the blob is stored but neither provided, pushed nor announced.
  if (!summary) return accepted;
  const auto root = content->root(digest);

  // Only recordings get a DHT record and a push. `summary` is known here, so the record always
  // goes out with its listing.
  if (recording) {
    auto provider = own_provider(digest);
    if (provider) provide(gesture_key, *provider, summary);
    // The push needs a root. Without a provider record, it goes out with no listing frame.
    if (root) push_to_place(gesture_key, *summary, *root, provider);
  }

  Effects effects;
  {
    // The lock covers only `publish_blob`; the effects are applied after its release, as `apply`
    // requires.
    auto node = substrate->lock();
    effects = announce_to
                  ? node->publish_blob(*summary, root, MonoClock::now(), std::move(*announce_to))
                  : node->publish_blob(*summary, root, MonoClock::now());
  }
  apply(std::move(effects));
  return accepted;
}

std::optional<Provider> Host::own_provider(const Digest& digest) const {
  return host::own_provider(*content, own_id(), digest, blob_addr(), advertised.has_value());
}

void Host::provide(const GestureKey& gesture_key, const Provider& provider,
                   const std::optional<Summary>& listing) const {
  if (!dht) return;
  auto started = listing ? dht->advertise_listing(gesture_key, provider, *listing)
                         : dht->advertise(gesture_key, provider);
  if (!started)
    std::fprintf(stderr, "WARN: providing a recording on the DHT: %s\n",
                 started.error().full().c_str());
}

void Host::push_to_place(const GestureKey& gesture_key, const Summary& summary, const Digest& root,
                         const std::optional<Provider>& provider) const {
  std::optional<schema::Frame> listing;
  if (provider) listing = listing_frame(gesture_key, summary, *provider);
  std::vector<host::PushTarget> targets;
  {
    auto node = substrate->lock();
    targets = host::place_push_targets(*node, gesture_key, MonoClock::now());
  }
  if (targets.empty()) return;
  Host self = *this;
  // The task holds copies of the targets and the listing. Each target is pushed in turn, and a
  // declined push does not stop the listing from being sent.
  const bool queued = workers->pushes.post(
      [self, targets = std::move(targets), listing = std::move(listing), root] {
        for (const auto& t : targets) {
          const auto peer = host::short_id(t.provider.peer_id.bytes);
          if (auto r = self.content->push_to(root, t.provider.pemto_endpoint, kPushTtlSecs))
            diag::emit(diag::Level::Info, "pushed a recording", {{"peer", peer}});
          else
            diag::emit(diag::Level::Info, "push declined",
                       {{"peer", peer}, {"error", r.error().full()}});
          if (listing && t.direct) self.send_frame(*listing, *t.direct);
        }
      });
  if (!queued) diag::emit(diag::Level::Info, "push dropped: too many pushes waiting");
}

void Host::start_allow_push(wire::Bytes ticket) const {
  // Only the content plane pointer is captured, not the whole host.
  auto plane = content;
  const bool queued = workers->pushes.post([plane, ticket = std::move(ticket)] {
    if (auto r = plane->allow_push_from(ticket, kPushTtlSecs); !r)
      diag::emit(diag::Level::Debug, "allowing pushes failed", {{"error", r.error().full()}});
  });
  if (!queued) diag::emit(diag::Level::Debug, "allowing pushes dropped: too many waiting");
}

void Host::start_fetch(const effect::FetchBlobNeeded& request) const {
  {
    std::lock_guard lk(workers->fetching_mu);
    // A digest already waiting or running returns here, and the fetch in flight serves both
    // requests.
    if (!workers->fetching.insert(request.digest).second) return;
  }
  Host self = *this;
  const bool queued = workers->fetches.post([self, request] {
    // However the fetch ends, the digest may be asked for again.
    struct Done {
      const Host& host;
      const Digest& digest;
      ~Done() {
        std::lock_guard lk(host.workers->fetching_mu);
        host.workers->fetching.erase(digest);
      }
    } done{self, request.digest};
    self.fetch_worker(request);
  });
  // The task will never run, so its digest is released here or it could never be fetched again.
  if (!queued) {
    {
      std::lock_guard lk(workers->fetching_mu);
      workers->fetching.erase(request.digest);
    }
    std::fprintf(stderr, "blob %s: fetch dropped, %zu fetches already waiting\n",
                 host::short_id(request.digest).c_str(), kMaxQueuedFetches);
  }
}

Result<void> Host::retract(const Digest& digest) const {
  const auto summary = content->summary(digest);
  // Only a held blob authored by this node can be retracted.
  if (!summary || summary->author != own_id())
    return fail(
        Error::format("refusing to retract {}: not held, or not ours", host::byte_list4(digest)));
  const std::string name = host::byte_list4(digest);
  // For example, with a held tombstone issued at 1000 and a clock reading 1000, this becomes 1001.
  // A held 1005 after the clock was set back gives 1006.
  uint64_t issued = unix_secs();
  {
    auto node = substrate->lock();
    // A retraction no newer than one this node made before (a second try within the second,
    // a clock set back) would be refused: this one is made newer.
    if (auto held = node->discovery.tombstone(digest, own_id()); held && held->issued >= issued)
      issued = held->issued + 1;
  }
  // Its tombstone reaches the disk first: whatever ends the program from here on (a closed
  // window, a kill, a power cut), the next start knows the blob is withdrawn, lets it go if it is
  // still here, and never takes it back as its own from a peer that missed the retraction.
  const TombstoneRow row{digest, own_id(), issued, unix_secs()};
  // Nothing has changed yet if this fails.
  if (auto held = tables->hold(row, *substrate, MonoClock::now()); !held)
    return fail(std::move(held.error()).context(fmt::format("withdrawing {}", name)));
  // The blob leaves the store next. When it cannot, nothing else has happened and the user may
  // try again; a retraction sent while the blob stayed held and served here would tell everyone
  // it is gone while it is not.
  if (auto removed = content->remove(digest); !removed) {
    // The row is settled as not accepted, so no retraction went out while the blob stays.
    tables->settle(row, false, *substrate, MonoClock::now());
    return fail(std::move(removed.error()).context(fmt::format("withdrawing {}", name)));
  }
  stop_providing(summary->gesture_key, digest);
  Effects effects;
  bool accepted = false;
  {
    auto node = substrate->lock();
    // The retraction counts as taken only if the stored tombstone now carries this exact `issued`.
    effects = node->emit_retraction(*identity, digest, issued);
    const auto stored = node->discovery.tombstone(digest, own_id());
    accepted = stored && stored->issued == issued;
  }
  tables->settle(row, accepted, *substrate, MonoClock::now());
  // Removed already.
  std::erase_if(effects, [&](const Effect& e) {
    const auto* f = std::get_if<effect::ForgetBlob>(&e);
    return f != nullptr && f->digest == digest;
  });
  apply(std::move(effects));
  if (!accepted)
    return fail(
        Error::format("withdrawing {}: removed here, but the retraction was not taken", name));
  return {};
}

void Host::save_tables() const {
  tables->save_at_exit(*substrate, MonoClock::now());
}

// ---------------------------------------------------------------------------------------------
// Service blobs

ServiceBlobs::ServiceBlobs(std::filesystem::path path) : path_(std::move(path)) {
  // At most `kMaxDigests` digests' worth of bytes is read.
  auto bytes = file_io::read_prefix(*path_, kMaxDigests * sizeof(Digest));
  if (!bytes) return;
  // A trailing partial digest is ignored, so a 70-byte file with 32-byte digests yields two
  // digests. Duplicates keep their first position.
  for (size_t at = 0; at + sizeof(Digest) <= bytes->size(); at += sizeof(Digest)) {
    Digest d;
    std::memcpy(d.data(), bytes->data() + at, sizeof(Digest));
    if (set_.insert(d).second) order_.push_back(d);
  }
}

bool ServiceBlobs::contains(const Digest& digest) const {
  std::lock_guard lk(mu_);
  return set_.contains(digest);
}

size_t ServiceBlobs::size() const {
  std::lock_guard lk(mu_);
  return set_.size();
}

std::vector<Digest> ServiceBlobs::digests() const {
  std::lock_guard lk(mu_);
  return {order_.begin(), order_.end()};
}

void ServiceBlobs::add(const Digest& digest) {
  std::lock_guard lk(mu_);
  // A duplicate neither changes the order nor rewrites the file.
  if (!set_.insert(digest).second) return;
  order_.push_back(digest);
  // Past the cap the oldest digest goes: adding the 4097th drops the first one listed.
  while (order_.size() > kMaxDigests) {
    set_.erase(order_.front());
    order_.pop_front();
  }
  save_locked();
}

void ServiceBlobs::forget(std::span<const Digest> digests) {
  std::lock_guard lk(mu_);
  size_t gone = 0;
  for (const Digest& d : digests)
    gone += set_.erase(d);
  // When none of the digests were listed, there is no write.
  if (gone == 0) return;
  // Rebuilds the order from the set, so both hold the same digests.
  std::erase_if(order_, [&](const Digest& d) { return !set_.contains(d); });
  save_locked();
}

void ServiceBlobs::save_locked() {
  // A memory-only list is never written.
  if (!path_) return;
  wire::Bytes bytes;
  bytes.reserve(order_.size() * sizeof(Digest));
  for (const Digest& d : order_)
    bytes.insert(bytes.end(), d.begin(), d.end());
  // The whole file is replaced with the current order. A failure is logged, and the next change
  // writes everything again.
  if (auto r = file_io::replace_file(*path_, bytes); !r)
    std::fprintf(stderr, "WARN: saving %s: %s\n", path_->c_str(), r.error().full().c_str());
}

}  // namespace mirvel::node
