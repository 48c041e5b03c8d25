// The node's clock: the ticker's passes, advertising of held recordings, push renewals, the
// store budget, reseeding at start and the blob server.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>

#include "base/thread.h"
#include "node/host.h"

namespace mirvel::node {

using schema::blob::Summary;
using schema::dht::Provider;

namespace {

bool is_recording(const Summary& s) {
  return std::holds_alternative<schema::blob::Recording>(s.kind);
}

}  // namespace

namespace host {

uint64_t store_budget(const std::optional<std::string>& value) {
  if (!value || value->empty()) return kDefaultStoreBudget;
  std::string_view digits = *value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefaultStoreBudget;
  uint64_t budget = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), budget);
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultStoreBudget;
  return budget;
}

// Allowances renewed per advertising round.
constexpr size_t kRenewedTickets = 16;

std::vector<wire::Bytes> push_renewals(const Substrate& node, const std::vector<Summary>& summaries,
                                       Instant now) {
  struct Place {
    bool own = false;
    std::vector<PeerId> authors;
  };
  // Ordered by key, bytes compared as unsigned numbers.
  std::map<GestureKey, Place> places;
  for (const auto& s : summaries) {
    if (!is_recording(s)) continue;
    auto& place = places[s.gesture_key];
    place.own = place.own || s.author == node.peer_id;
    place.authors.push_back(s.author);
  }
  std::vector<std::pair<GestureKey, const Place*>> order;
  for (const auto& [key, place] : places)
    order.emplace_back(key, &place);
  std::stable_partition(order.begin(), order.end(), [](const auto& p) { return p.second->own; });

  std::vector<std::vector<Provider>> lists;
  size_t longest = 0;
  for (const auto& [key, place] : order) {
    std::vector<Provider> list;
    for (auto& p : node.dht.store.get(key, now))
      if (is_push_candidate(node, p)) list.push_back(std::move(p));
    const auto& authors = place->authors;
    std::stable_partition(list.begin(), list.end(), [&](const Provider& p) {
      return std::find(authors.begin(), authors.end(), p.peer_id) != authors.end();
    });
    longest = std::max(longest, list.size());
    lists.push_back(std::move(list));
  }

  std::vector<wire::Bytes> tickets;
  std::unordered_set<PeerId> chosen;
  for (size_t r = 0; r < longest; ++r) {
    for (const auto& list : lists) {
      if (r >= list.size() || chosen.contains(list[r].peer_id)) continue;
      chosen.insert(list[r].peer_id);
      tickets.push_back(list[r].pemto_endpoint);
      if (tickets.size() == kRenewedTickets) return tickets;
    }
  }
  return tickets;
}

Result<std::unique_ptr<BlobServer>> spawn_blob_server(transport::Transport transport,
                                                      std::shared_ptr<BlobStore> store) {
  return BlobServer::start(std::move(transport), std::move(store));
}

}  // namespace host

void Host::advertise_held() const {
  if (!dht) return;
  size_t lacking = 0;
  // One round for all: the DHT client places them a few walks at a time, one walk per place,
  // so that every recording is placed however many the node holds. The client reads the list
  // through it, so that a recording let go while it is read is left out.
  auto queued = dht->advertise_round([&] {
    auto held = content->all_summaries();
    {
      // One its author withdrew, still here because its removal failed, is offered to nobody.
      auto node = substrate->lock();
      std::erase_if(held, [&](const Summary& s) {
        return !is_recording(s) || node->discovery.tombstone(s.digest, s.author);
      });
    }
    std::vector<DhtClient::Advert> adverts;
    for (const auto& s : held) {
      auto provider = own_provider(s.digest);
      if (!provider) {
        ++lacking;
        continue;
      }
      adverts.push_back({s.gesture_key, std::move(*provider), as_told(s)});
    }
    return adverts;
  });
  if (!queued)
    std::fprintf(stderr, "WARN: advertising held recordings on the DHT: %s\n",
                 queued.error().full().c_str());
  if (lacking > 0 && content->quic_store())
    std::fprintf(stderr,
                 "advertise_held: %zu recording(s) not advertised: no QUIC endpoint serves them\n",
                 lacking);
  else if (lacking > 0)
    std::fprintf(stderr,
                 "advertise_held: %zu recording(s) had no exportable ticket — not advertised "
                 "(content daemon unreachable?)\n",
                 lacking);
  allow_pushes_at_held_places();
}

void Host::allow_pushes_at_held_places() const {
  const auto summaries = content->all_summaries();
  std::vector<wire::Bytes> tickets;
  {
    auto node = substrate->lock();
    tickets = host::push_renewals(*node, summaries, MonoClock::now());
  }
  if (tickets.empty()) return;
  auto plane = content;
  workers->pushes.post([plane, tickets = std::move(tickets)] {
    for (const auto& t : tickets)
      (void)plane->allow_push_from(t, kPushTtlSecs);
  });
}

std::optional<uint64_t> Host::evict(const Summary& summary) const {
  auto removed = content->remove(summary.digest);
  if (!removed || !*removed) return std::nullopt;
  // Gone from the store, gone from what the node offers: no longer listed at its place, in
  // answers to peers or among its own listings.
  substrate->lock()->forget_blob(summary);
  // Nor placed elsewhere by a round that still waits to place it.
  stop_providing(summary.gesture_key, summary.digest);
  service_blobs->forget(std::span(&summary.digest, 1));
  return summary.bytes;
}

void Host::note_fetched(uint64_t bytes) const {
  uint64_t budget = 0;
  {
    std::lock_guard lk(workers->retention_mu);
    if (!workers->budget) return;
    budget = *workers->budget;
    workers->fetched_bytes += bytes;
    ++workers->fetched_blobs;
    if (workers->fetched_bytes <= budget / kEarlyRetentionShare &&
        workers->fetched_blobs <= kMaxHeldBlobs / kEarlyRetentionShare)
      return;
  }
  start_retention(budget);
}

void Host::start_retention(uint64_t budget) const {
  {
    std::lock_guard lk(workers->retention_mu);
    if (workers->retention_posted) return;
    workers->retention_posted = true;
  }
  Host self = *this;
  if (!workers->content.post([self, budget] { self.enforce_retention(budget); })) {
    std::lock_guard lk(workers->retention_mu);
    workers->retention_posted = false;
  }
}

void Host::enforce_retention(uint64_t budget, size_t max_held) const {
  // Two passes at once would each let go of the same excess; one that waited for another (a
  // daemon call may take minutes) would hold up the ticker.
  std::unique_lock run(workers->retention_run_mu, std::try_to_lock);
  if (!run) {
    std::lock_guard lk(workers->retention_mu);
    workers->retention_again = true;
    return;
  }
  for (;;) {
    {
      std::lock_guard lk(workers->retention_mu);
      workers->fetched_bytes = 0;
      workers->fetched_blobs = 0;
      workers->retention_posted = false;
      workers->retention_again = false;
    }
    retention_pass(budget, max_held);
    std::lock_guard lk(workers->retention_mu);
    if (!workers->retention_again) return;
  }
}

void Host::retention_pass(uint64_t budget, size_t max_held) const {
  const auto summaries = content->all_summaries();
  std::optional<GestureKey> here;
  {
    auto node = substrate->lock();
    if (node->leaf) here = node->leaf->id();
  }
  auto oldest_first = [](std::vector<const Summary*>& v) {
    std::stable_sort(v.begin(), v.end(), [](const Summary* a, const Summary* b) {
      return a->published < b->published;
    });
  };

  // The list of what services had this node sign keeps only what is still held.
  std::unordered_set<Digest, DigestHash> held;
  uint64_t total = 0;
  for (const auto& s : summaries) {
    held.insert(s.digest);
    total += s.bytes;
  }
  std::vector<Digest> gone;
  for (const Digest& d : service_blobs->digests())
    if (!held.contains(d)) gone.push_back(d);
  service_blobs->forget(gone);

  // First what services had this node sign, within its own share.
  std::vector<const Summary*> service;
  uint64_t service_bytes = 0;
  for (const auto& s : summaries)
    if (s.author == own_id() && service_blobs->contains(s.digest)) {
      service.push_back(&s);
      service_bytes += s.bytes;
    }
  oldest_first(service);
  const uint64_t share = budget / host::kServiceBudgetShare;
  size_t service_count = service.size();
  uint64_t reclaimed = 0;
  size_t count = summaries.size();
  for (const Summary* s : service) {
    if (service_bytes <= share && service_count <= host::kMaxHeldServiceBlobs) break;
    if (auto freed = evict(*s)) {
      reclaimed += *freed;
      total -= s->bytes;
      service_bytes -= s->bytes;
      --service_count;
      --count;
    }
  }

  // Then, over the budget or over the number of blobs held at most, whatever other authors made
  // this node keep, oldest first; the voices of the place the user is at go last. The user's own
  // blobs stay: only the user withdraws them.
  const size_t extra = count > max_held ? count - max_held : 0;
  size_t dropped = 0;
  if (total > budget || extra > 0) {
    const uint64_t excess = total > budget ? total - budget : 0;
    std::vector<const Summary*> theirs, theirs_here;
    for (const auto& s : summaries) {
      if (s.author == own_id()) continue;
      const bool voice_here = is_recording(s) && here && same_place(s.gesture_key, *here);
      (voice_here ? theirs_here : theirs).push_back(&s);
    }
    oldest_first(theirs);
    oldest_first(theirs_here);
    theirs.insert(theirs.end(), theirs_here.begin(), theirs_here.end());
    uint64_t freed = 0;
    for (const Summary* s : theirs) {
      if (freed >= excess && dropped >= extra) break;
      if (auto bytes = evict(*s)) {
        freed += *bytes;
        ++dropped;
      }
    }
    reclaimed += freed;
  }
  if (reclaimed > 0)
    std::fprintf(stderr, "retention: reclaimed %llu bytes to stay under %llu\n",
                 static_cast<unsigned long long>(reclaimed),
                 static_cast<unsigned long long>(budget));
  if (extra > 0 && dropped > 0)
    std::fprintf(stderr, "retention: let go of %zu blob(s) to hold at most %zu\n", dropped,
                 max_held);
}

void Host::reseed_from_store() const {
  const Instant now = MonoClock::now();
  const auto held = content->all_summaries();
  {
    // The saved tables were written a while before the node stopped: its own records of
    // recordings it let go of since are not offered again.
    std::set<Digest> digests;
    for (const auto& s : held)
      digests.insert(s.digest);
    auto node = substrate->lock();
    for (const auto& row : node->dht.store.snapshot(now))
      if (row.provider.peer_id == node->peer_id && !digests.contains(row.provider.digest))
        node->dht.store.forget(row.key, row.provider.peer_id, row.provider.digest);
  }
  for (auto s : held) {
    // Retracted by its author, yet still here: the removal did not happen before the node
    // stopped, or a fetch under way kept it. It goes now, unseen.
    if (retracted(s.digest, s.author)) {
      forget_effect(s.digest);
      continue;
    }
    // Our own recordings are served from this run's endpoint. Another author's stay with the host
    // they came from: a fetch pins the author's id, which our endpoint cannot prove.
    s = as_told(std::move(s));
    // The store is read before the node is locked: a daemon plane answers over a socket.
    const auto blob = content->get(s.digest);
    const auto root = content->root(s.digest);
    auto node = substrate->lock();
    if (blob) node->on_blob_ingested(s, blob->payload);
    (void)node->publish_blob(s, root, now);
  }
}

void Host::rehome() const {
  const Instant now = MonoClock::now();
  Effects effects;
  for (const auto& held : content->all_summaries()) {
    if (held.author != own_id()) continue;
    const Summary s = as_told(held);
    const auto root = content->root(s.digest);
    auto node = substrate->lock();
    if (node->discovery.tombstone(s.digest, s.author)) continue;
    auto e = node->publish_blob(s, root, now);
    effects.insert(effects.end(), std::make_move_iterator(e.begin()),
                   std::make_move_iterator(e.end()));
  }
  apply_from_network(std::move(effects));
  advertise_held();
}

Ticker::Ticker(Host host, uint64_t budget, TablePaths paths)
    : host_(std::move(host)), budget_(budget) {
  host_.tables->locate(std::move(paths));
  std::lock_guard lk(host_.workers->retention_mu);
  host_.workers->budget = budget;
}

void Ticker::start(Instant now) {
  host_.tables->load(*host_.substrate, now);
  degraded_ = host_.content->degraded();
}

void Ticker::pass(uint64_t i, Instant now) {
  const uint64_t L = i + 1;
  Effects effects;
  {
    auto node = host_.substrate->lock();
    effects = node->tick(now);
  }
  host_.apply_from_network(std::move(effects));
  // Removals that found the content queue full of other work wait for a task of their own.
  host_.post_forgets();

  const bool degraded = host_.content->degraded();
  if (degraded_ && !degraded) host_.advertise_held();
  degraded_ = degraded;

  // On a content worker: a pass removes blob after blob, each a call to the content daemon and a
  // rewrite of its index, and thousands of them would hold up every other step here for minutes.
  if (L % 300 == 0) host_.start_retention(budget_);
  if (i == 4 || i == 59 || L % 900 == 0) host_.advertise_held();
  if (host_.dht && L % 10 == 0) {
    std::vector<schema::dht::Contact> contacts;
    {
      auto node = host_.substrate->lock();
      contacts = node->dht_unverified_contacts();
    }
    (void)host_.dht->probe_async(std::move(contacts));
  }
  if (host_.dht && L % 600 == 0) (void)host_.dht->refresh_async();
  host_.tables->save(*host_.substrate, L, now);
}

std::shared_ptr<Ticker> Host::start_ticker() const {
  const char* env = std::getenv("MIRVEL_STORE_BUDGET_BYTES");
  const uint64_t budget = host::store_budget(env ? std::optional<std::string>(env) : std::nullopt);
  std::optional<std::filesystem::path> dir;
  if (auto d = identity::default_data_dir()) dir = *d;
  auto ticker = std::make_shared<Ticker>(*this, budget, TablePaths::in(dir));
  ticker->start(MonoClock::now());
  return ticker;
}

Result<void> Host::spawn_ticker(std::shared_ptr<Ticker> ticker) const {
  return spawn_detached("", [ticker = std::move(ticker)] {
    for (uint64_t i = 0;; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ticker->pass(i, MonoClock::now());
    }
  });
}

}  // namespace mirvel::node
