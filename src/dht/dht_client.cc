/*
 * Runs the client side of the DHT: lookups that ask nearer contacts round by round, liveness
 * probes, and the placing of provider records at the nodes nearest their key. Each query is
 * entered under a random id in the pending map before it is sent; deliver() matches a reply by id
 * and source address and passes it to that round's ReplyChannel. After each round, settle()
 * updates the routing table under the node lock taken through with_dht_. Adverts are stored
 * locally at once, queued per place, and sent out by detached one-shot walk threads, while a
 * withdrawal log drops records withdrawn mid-walk.
 */
#include "dht/dht_client.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "base/key.h"
#include "base/thread.h"
#include "dht/table.h"
#include "schema/frame.h"

namespace mirvel::node {

using namespace std::chrono_literals;

namespace {

// The default clock reads MonoClock and blocks on the condition variable; create() also accepts
// any other Clock in its place.
class SystemClock final : public DhtClient::Clock {
 public:
  Instant now() override { return MonoClock::now(); }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  Instant deadline) override {
    cv.wait_until(lock, deadline);
  }
};

// The scope id is left out: addresses learned from the wire never carry one, while the source
// address of a datagram does.
bool same_endpoint(const SocketAddr& a, const SocketAddr& b) {
  return a.family() == b.family() && a.port() == b.port() && a.ip_bytes() == b.ip_bytes();
}

// Stable by the key each contact carries; then the first of each run of one PeerId stays.
void order_and_dedupe(std::vector<schema::dht::Contact>& contacts, const GestureKey& target) {
  std::stable_sort(contacts.begin(), contacts.end(), [&](const auto& a, const auto& b) {
    return key::key_distance(target, a.key) < key::key_distance(target, b.key);
  });
  auto same_peer = [](const auto& a, const auto& b) { return a.peer_id == b.peer_id; };
  // std::unique removes a contact only when, after the sort, it lies right next to an earlier
  // contact with the same PeerId.
  contacts.erase(std::unique(contacts.begin(), contacts.end(), same_peer), contacts.end());
}

void take_contacts(std::vector<schema::dht::Contact>& into,
                   std::vector<schema::dht::Contact>& from) {
  // At most kMaxContactsPerReply contacts are taken from one reply; the rest stay in `from` and
  // are not used.
  const size_t n = std::min(from.size(), DhtClient::kMaxContactsPerReply);
  into.insert(into.end(), std::make_move_iterator(from.begin()),
              std::make_move_iterator(from.begin() + static_cast<ptrdiff_t>(n)));
}

}  // namespace

std::shared_ptr<DhtClient::Clock> DhtClient::system_clock() {
  // One SystemClock shared by every client made through the short create().
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

std::optional<std::pair<uint64_t, DhtClient::Response>> DhtClient::reply_of(
    schema::dht::Message message) {
  // Only Nodes and Providers answer a query; any other message kind yields nullopt. The query id
  // comes back alongside the response, in the shape deliver() takes.
  if (auto* n = std::get_if<schema::dht::Nodes>(&message))
    return std::pair<uint64_t, Response>{n->query_id, Nodes{std::move(n->contacts)}};
  if (auto* p = std::get_if<schema::dht::Providers>(&message))
    return std::pair<uint64_t, Response>{p->query_id,
                                         Providers{std::move(p->providers), std::move(p->closer)}};
  return std::nullopt;
}

std::shared_ptr<DhtClient> DhtClient::create(Sender sender, const SocketAddr& own_addr,
                                             const PeerId& own_id, WithDht with_dht) {
  return create(std::move(sender), own_addr, own_id, std::move(with_dht), system_clock(), Limits{});
}

std::shared_ptr<DhtClient> DhtClient::create(Sender sender, const SocketAddr& own_addr,
                                             const PeerId& own_id, WithDht with_dht,
                                             std::shared_ptr<Clock> clock, Limits limits) {
  // Passkey lets only create() call the public constructor, so every client lives in a shared_ptr,
  // which shared_from_this in spawn_one_shot relies on.
  return std::make_shared<DhtClient>(Passkey{}, std::move(sender), own_addr, own_id,
                                     std::move(with_dht), std::move(clock), limits);
}

DhtClient::DhtClient(Passkey, Sender sender, const SocketAddr& own_addr, const PeerId& own_id,
                     WithDht with_dht, std::shared_ptr<Clock> clock, Limits limits)
    : sender_(std::move(sender)),
      own_addr_(own_addr),
      own_id_(own_id),
      with_dht_(std::move(with_dht)),
      clock_(std::move(clock)),
      limits_(limits) {
  // libsodium has to be initialised before randombytes_buf is used in ask(); a failed
  // initialisation aborts the program.
  if (sodium_init() < 0) std::abort();
}

void DhtClient::send(const SocketAddr& to, schema::dht::Message message) {
  const schema::Frame frame{schema::SCHEMA_VERSION, schema::body::Dht{std::move(message)}};
  auto bytes = schema::Frame::encode(frame);
  // A frame that fails to encode is not sent, so the query simply goes unanswered until its
  // round's deadline.
  if (!bytes) return;
  sender_(to, *bytes);
}

bool DhtClient::deliver(uint64_t query_id, const SocketAddr& from, Response response) {
  std::shared_ptr<ReplyChannel> channel;
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(query_id);
    // A reply is accepted only for a query still pending, only once, and only from the address the
    // query was sent to; anything else returns false and is not queued.
    if (it == pending_.end() || it->second.answered || !same_endpoint(it->second.to, from))
      return false;
    // A repeat could only be dropped by the waiting side anyway; dropping it here keeps every
    // channel as short as its round.
    it->second.answered = true;
    channel = it->second.channel;
  }
  // Handed over after the pending map is released: it is never held with another lock.
  {
    std::lock_guard lock(channel->mu);
    channel->queue.emplace_back(query_id, std::move(response));
  }
  // The receiver is notified after the channel lock is released, so a woken receiver does not
  // block on it.
  channel->cv.notify_one();
  return true;
}

template <class Make>
std::optional<DhtClient::InFlight> DhtClient::ask(const Contact& to,
                                                  const std::shared_ptr<ReplyChannel>& channel,
                                                  Make make) {
  uint64_t id = 0;
  {
    std::lock_guard lock(pending_mu_);
    // When max_pending queries are already out, the ask yields nullopt, and the caller skips that
    // contact.
    if (pending_.size() >= limits_.max_pending) return std::nullopt;
    // Random, so that nobody who did not read the request can answer it: a reply with a
    // guessed id would feed a lookup contacts of the guesser's choosing. 0 is left out so that
    // no default-made message ever matches.
    do {
      randombytes_buf(&id, sizeof id);
    } while (id == 0 || pending_.contains(id));
    // The entry is in the map before the request goes out, so a reply that arrives at once still
    // finds it.
    pending_.emplace(id, PendingEntry{to.addr, channel});
  }
  // The time taken here is the start of the RTT sample that await_replies passes to note_rtt.
  InFlight f{id, to, clock_->now()};
  send(to.addr, make(id));
  return f;
}

void DhtClient::forget_queries(const std::vector<uint64_t>& ids) {
  std::lock_guard lock(pending_mu_);
  for (uint64_t id : ids)
    pending_.erase(id);
}

// A round's or a probe's query ids leave the pending map at its end, however it ends.
class DhtClient::QueryIds {
 public:
  explicit QueryIds(DhtClient& client) : client_(client) {}
  QueryIds(const QueryIds&) = delete;
  QueryIds& operator=(const QueryIds&) = delete;
  // The ids are erased however the round ends, early return included. A late reply then finds no
  // entry, and deliver() turns it away.
  ~QueryIds() { client_.forget_queries(ids); }

  std::vector<uint64_t> ids;

 private:
  DhtClient& client_;
};

std::optional<std::pair<uint64_t, DhtClient::Response>> DhtClient::receive(ReplyChannel& channel,
                                                                           Instant deadline) {
  std::unique_lock lock(channel.mu);
  // `next` indexes the first unread reply. Entries are never removed, so the queue grows by one
  // per reply for the life of its round. The deadline is rechecked after every wake, which covers
  // both spurious wakeups and waits that time out.
  while (channel.next == channel.queue.size()) {
    if (clock_->now() >= deadline) return std::nullopt;
    clock_->wait_until(channel.cv, lock, deadline);
  }
  // The slot is moved out but stays in the queue; `next` has already passed it, so it is never
  // read again.
  return std::move(channel.queue[channel.next++]);
}

template <class OnReply>
void DhtClient::await_replies(ReplyChannel& channel, std::vector<InFlight>& in_flight,
                              Instant deadline, OnReply on_reply) {
  // Ends when every query in flight has its answer or when the deadline passes. Whatever is left
  // in `in_flight` afterwards is the set of contacts that stayed silent. A reply whose id is not
  // in this batch is skipped.
  while (!in_flight.empty()) {
    auto got = receive(channel, deadline);
    if (!got) return;
    auto it = std::find_if(in_flight.begin(), in_flight.end(),
                           [&](const InFlight& f) { return f.query_id == got->first; });
    if (it == in_flight.end()) continue;
    const InFlight f = std::move(*it);
    in_flight.erase(it);
    // The RTT sample runs from the send in ask() to the moment the reply was taken off the
    // channel, so it includes any wait on this side.
    note_rtt(f.contact.peer_id, saturating_since(clock_->now(), f.sent));
    on_reply(f.contact, got->second);
  }
}

void DhtClient::settle(const std::vector<Contact>& responders, const std::vector<InFlight>& silent,
                       std::vector<Contact>& learned, bool drop_rtt) {
  // One timestamp serves all table updates of a round. Responders are observed as seen, silent
  // contacts are marked unresponsive, and learned contacts are filtered and then only heard of.
  const Instant t = clock_->now();
  with_dht_([&](DhtState& dht) {
    dht::RoutingTable& table = dht.table;
    for (const Contact& r : responders)
      if (r.peer_id != own_id_) table.observe({t, r.addr, r.peer_id, dht::node_key(r.peer_id)});
    for (const InFlight& f : silent) {
      table.unresponsive(f.contact.peer_id, t);
      // Only walks pass drop_rtt. A contact quarantined for silence loses its RTT estimate, so the
      // old value no longer feeds round_timeout.
      if (drop_rtt && table.is_quarantined(f.contact.peer_id, t)) {
        // Inside the node mutex: that order is the only one in which both are held.
        std::lock_guard lock(rtt_mu_);
        if (auto it = srtt_.find(f.contact.peer_id); it != srtt_.end()) {
          rtt_age_.erase(it->second.age);
          srtt_.erase(it);
        }
      }
    }
    // Contacts that name this node or a quarantined peer are dropped from `learned` itself. They
    // therefore reach neither the table nor, back in walk(), the shortlist.
    std::erase_if(learned, [&](const Contact& c) {
      return c.peer_id == own_id_ || table.is_quarantined(c.peer_id, t);
    });
    for (const Contact& c : learned)
      table.hear_of({t, c.addr, c.peer_id, dht::node_key(c.peer_id)}, t);
  });
}

std::vector<schema::dht::Contact> DhtClient::walk(const GestureKey& target,
                                                  ProviderMap& providers) {
  lookups_.fetch_add(1, std::memory_order_relaxed);
  std::vector<Contact> shortlist;
  // The starting shortlist is the kWalkWidth contacts the table knows nearest to the target.
  with_dht_([&](DhtState& dht) { shortlist = dht.contacts_near(target, kWalkWidth); });
  std::vector<SocketAddr> asked;
  std::vector<Contact> responders;
  const size_t providers_before = providers.size();

  // At most kMaxRounds rounds. The walk ends sooner when no unasked contact is left, or when not
  // one query of a round could be sent.
  for (size_t round = 0; round < kMaxRounds; ++round) {
    // The shortlist is sorted again every round because contacts learned in the last round were
    // appended at its end.
    order_and_dedupe(shortlist, target);
    std::vector<Contact> batch;
    for (const Contact& c : shortlist) {
      if (batch.size() == kQueriesPerRound) break;
      // Against the addresses asked in earlier rounds only: two contacts of this round that
      // share an address are both asked.
      if (std::find(asked.begin(), asked.end(), c.addr) == asked.end()) batch.push_back(c);
    }
    if (batch.empty()) break;

    auto channel = std::make_shared<ReplyChannel>();
    std::vector<InFlight> in_flight;
    // Held in an optional so that reset() forgets the round's ids as soon as the replies are in,
    // before settle() takes the node lock.
    std::optional<QueryIds> ids(std::in_place, *this);
    for (const Contact& c : batch) {
      asked.push_back(c.addr);
      auto f = ask(c, channel, [&](uint64_t id) -> schema::dht::Message {
        return schema::dht::GetProviders{id, target, own_addr_, own_id_};
      });
      if (!f) continue;
      ids->ids.push_back(f->query_id);
      in_flight.push_back(std::move(*f));
    }
    if (in_flight.empty()) break;
    rounds_.fetch_add(1, std::memory_order_relaxed);
    queries_.fetch_add(static_cast<uint32_t>(in_flight.size()), std::memory_order_relaxed);
    // The round waits for as long as its slowest contact's estimate calls for; see
    // round_timeout_for.
    const Instant deadline = clock_->now() + round_timeout(batch);

    std::vector<Contact> answered;
    std::vector<Contact> learned;
    await_replies(*channel, in_flight, deadline, [&](const Contact& c, Response& r) {
      replies_.fetch_add(1, std::memory_order_relaxed);
      answered.push_back(c);
      responders.push_back(c);
      if (auto* n = std::get_if<Nodes>(&r)) {
        take_contacts(learned, n->contacts);
        return;
      }
      auto& p = std::get<Providers>(r);
      // Providers are keyed by (peer, root), and the first record for a key wins. The map stops
      // growing at kMaxWalkProviders, a count that includes any records it held before the walk.
      for (Provider& record : p.providers) {
        if (providers.size() >= kMaxWalkProviders) break;
        ProviderKey k{record.peer_id, record.root};
        providers.try_emplace(std::move(k), std::move(record));
      }
      take_contacts(learned, p.closer);
    });
    ids.reset();

    // Whatever is still in `in_flight` after await_replies went unanswered, and each one counts as
    // a timeout.
    timeouts_.fetch_add(static_cast<uint32_t>(in_flight.size()), std::memory_order_relaxed);
    settle(answered, in_flight, learned, /*drop_rtt=*/true);
    // Only peers not yet on the shortlist are added. Addresses already asked stay on the list but
    // are skipped when the next batch is chosen.
    for (Contact& c : learned) {
      const bool known = std::any_of(shortlist.begin(), shortlist.end(),
                                     [&](const Contact& s) { return s.peer_id == c.peer_id; });
      if (!known) shortlist.push_back(std::move(c));
    }
  }

  // A lookup counts as empty when it added no provider, even when the map already held some from
  // the local store.
  if (providers.size() <= providers_before) lookups_empty_.fetch_add(1, std::memory_order_relaxed);
  // The result is the kWalkWidth closest peers that answered during the walk, not the closest ones
  // heard of.
  order_and_dedupe(responders, target);
  if (responders.size() > kWalkWidth) responders.resize(kWalkWidth);
  return responders;
}

// Sends FindNode for this node's own key to at most kProbeWidth contacts and returns how many
// answered within kProbeWait. Silent contacts are marked unresponsive but keep their RTT
// estimates.
size_t DhtClient::probe(std::vector<Contact> contacts) {
  if (contacts.empty()) return 0;
  GestureKey own_key;
  with_dht_([&](DhtState& dht) { own_key = dht.own_key; });
  if (contacts.size() > kProbeWidth) contacts.resize(kProbeWidth);

  auto channel = std::make_shared<ReplyChannel>();
  std::vector<InFlight> in_flight;
  std::optional<QueryIds> ids(std::in_place, *this);
  for (const Contact& c : contacts) {
    auto f = ask(c, channel, [&](uint64_t id) -> schema::dht::Message {
      return schema::dht::FindNode{id, own_key, own_addr_, own_id_};
    });
    if (!f) continue;
    ids->ids.push_back(f->query_id);
    in_flight.push_back(std::move(*f));
  }
  probes_.fetch_add(static_cast<uint32_t>(in_flight.size()), std::memory_order_relaxed);
  const Instant deadline = clock_->now() + kProbeWait;

  std::vector<Contact> answered;
  std::vector<Contact> learned;
  await_replies(*channel, in_flight, deadline, [&](const Contact& c, Response& r) {
    answered.push_back(c);
    // A `Providers` answer still shows the peer is there; its content is not what we asked.
    if (auto* n = std::get_if<Nodes>(&r)) take_contacts(learned, n->contacts);
  });
  ids.reset();
  probe_answers_.fetch_add(static_cast<uint32_t>(answered.size()), std::memory_order_relaxed);
  settle(answered, in_flight, learned, /*drop_rtt=*/false);
  return answered.size();
}

// A walk toward this node's own key, kept only for what it teaches the routing table; any
// providers it finds are dropped.
void DhtClient::refresh() {
  GestureKey own_key;
  with_dht_([&](DhtState& dht) { own_key = dht.own_key; });
  ProviderMap ignored;
  walk(own_key, ignored);
}

// GetNearby carries no query id and goes straight to the nearest known contacts, so nothing is
// entered as pending and no reply is waited for here.
void DhtClient::climb(const GestureKey& key) {
  std::vector<Contact> contacts;
  with_dht_([&](DhtState& dht) { contacts = dht.contacts_near(key, kWalkWidth); });
  for (const Contact& c : contacts)
    send(c.addr, schema::dht::GetNearby{key, own_addr_, own_id_});
}

// Stores the record locally first, then walks to the key and sends the record to the nodes found,
// all on the calling thread.
void DhtClient::provide(const GestureKey& key, const Provider& provider) {
  const Instant now = clock_->now();
  with_dht_([&](DhtState& dht) { dht.store.put(key, provider, now); });
  place(key, PlaceAdverts{{provider, std::nullopt}}, nullptr);
}

void DhtClient::provide_listing(const GestureKey& key, const Provider& provider,
                                const schema::blob::Summary& summary) {
  const Instant now = clock_->now();
  with_dht_([&](DhtState& dht) {
    dht.store.put(key, provider, now);
    dht.store.put_listing(key, provider, summary, now);
  });
  place(key, PlaceAdverts{{provider, summary}}, nullptr);
}

// With a hold, records withdrawn since the hold's mark are removed, and the hold is ended under
// adverts_mu_, after the walk and before anything is sent. Each contact found gets one Provide per
// record, plus a Listing when the record carries one.
void DhtClient::place(const GestureKey& key, PlaceAdverts records, MarkHold* hold) {
  ProviderMap ignored;
  const std::vector<Contact> found = walk(key, ignored);
  if (hold) {
    // What the node let go of while the walk was under way is not handed over.
    std::lock_guard lock(adverts_mu_);
    std::erase_if(records, [&](const auto& record) {
      return withdrawn_.since(hold->mark(), record.first.peer_id, record.first.digest);
    });
    hold->end_locked();
  }
  for (const Contact& c : found)
    for (const auto& [provider, listing] : records) {
      send(c.addr, schema::dht::Provide{key, provider, own_addr_, own_id_});
      if (listing) send(c.addr, schema::dht::Listing{key, *listing, provider, own_id_});
    }
}

// Local records seed the map, so the walk's provider cap counts them, and a duplicate (peer, root)
// found by the walk keeps the local copy.
std::vector<schema::dht::Provider> DhtClient::get_providers(const GestureKey& key) {
  ProviderMap found;
  const Instant now = clock_->now();
  with_dht_([&](DhtState& dht) {
    for (Provider& p : dht.store.get(key, now)) {
      ProviderKey k{p.peer_id, p.root};
      found.try_emplace(std::move(k), std::move(p));
    }
  });
  walk(key, found);
  std::vector<Provider> out;
  out.reserve(found.size());
  for (auto& [k, p] : found)
    out.push_back(std::move(p));
  return out;
}

// The running count is raised under the gate's lock before the thread starts. It is lowered by
// Leave when the body ends, or here when the spawn fails, so no more than max_threads bodies run
// at once.
Result<void> DhtClient::spawn_one_shot(std::function<void(DhtClient&)> work) {
  {
    std::lock_guard lock(threads_->mu);
    if (threads_->running >= limits_.max_threads)
      return fail(Error(fmt::format("{} one-shot threads running already", threads_->running))
                      .context("failed to spawn thread"));
    ++threads_->running;
  }
  struct Leave {
    std::shared_ptr<ThreadGate> gate;
    ~Leave() {
      {
        std::lock_guard lock(gate->mu);
        --gate->running;
      }
      gate->cv.notify_all();
    }
  };
  // The body holds its own share of the gate, so Leave can still count down after the client
  // itself has been released.
  auto body = [self = shared_from_this(), gate = threads_, work = std::move(work)]() mutable {
    Leave leave{gate};
    // Released before the gate opens, so that a caller that waited for the threads to end
    // holds the last share of the client.
    const std::shared_ptr<DhtClient> client = std::move(self);
    work(*client);
  };
  auto started = spawn_detached("", std::move(body));
  if (!started) {
    {
      std::lock_guard lock(threads_->mu);
      --threads_->running;
    }
    threads_->cv.notify_all();
    return fail(std::move(started.error()).context("failed to spawn thread"));
  }
  return {};
}

Result<void> DhtClient::probe_async(std::vector<Contact> contacts) {
  // Each async entry point first lets waiting adverts start placing walks, even when there is
  // nothing to probe.
  start_placing();
  if (contacts.empty()) return {};
  return spawn_one_shot(
      [contacts = std::move(contacts)](DhtClient& c) mutable { c.probe(std::move(contacts)); });
}

Result<void> DhtClient::refresh_async() {
  start_placing();
  return spawn_one_shot([](DhtClient& c) { c.refresh(); });
}

Result<void> DhtClient::advertise(const GestureKey& key, const Provider& provider) {
  return advertise_now({key, provider, std::nullopt});
}

Result<void> DhtClient::advertise_listing(const GestureKey& key, const Provider& provider,
                                          const schema::blob::Summary& summary) {
  return advertise_now({key, provider, summary});
}

// A single urgent record. When the queues already hold max_waiting_adverts records it is refused
// with an error, but queue_adverts has stored it locally by then.
Result<void> DhtClient::advertise_now(Advert advert) {
  std::vector<Advert> one;
  one.push_back(std::move(advert));
  if (queue_adverts(std::move(one), /*urgent=*/true) > 0)
    return fail(
        fmt::format("{} provider records wait to be placed already", limits_.max_waiting_adverts));
  return {};
}

Result<void> DhtClient::advertise_round(std::vector<Advert> adverts) {
  return round_answer(queue_adverts(std::move(adverts), /*urgent=*/false));
}

Result<void> DhtClient::advertise_round(const std::function<std::vector<Advert>()>& list) {
  // The mark is taken before list() runs, so a withdrawal that happens while the list is being
  // built leaves its record out in queue_adverts. The hold keeps that part of the log until this
  // call returns.
  std::optional<MarkHold> hold;
  {
    std::lock_guard lock(adverts_mu_);
    hold.emplace(*this, withdrawn_.begin());
  }
  std::vector<Advert> adverts = list();
  return round_answer(queue_adverts(std::move(adverts), /*urgent=*/false, hold->mark()));
}

Result<void> DhtClient::round_answer(size_t left_out) const {
  if (left_out == 0) return {};
  return fail(fmt::format("{} provider record(s) left out: {} wait to be placed already", left_out,
                          limits_.max_waiting_adverts));
}

size_t DhtClient::places_waiting() {
  std::lock_guard lock(adverts_mu_);
  return urgent_.places() + round_.places();
}

size_t DhtClient::queue_adverts(std::vector<Advert> adverts, bool urgent,
                                std::optional<uint64_t> mark) {
  // Stored here at once: this node answers for what it holds however long the walks that place
  // it elsewhere take. A round's thousands go in under several short holds of the node's lock,
  // which the receive loop waits for. Each record is stored and queued in one hold of both locks,
  // as `withdraw` forgets and drops it: a withdrawal comes wholly before or after, and one that
  // came after `mark` leaves the record out.
  constexpr size_t kStoredPerLock = 256;
  const Instant now = clock_->now();
  size_t left_out = 0;
  for (size_t from = 0; from < adverts.size(); from += kStoredPerLock) {
    const size_t to = std::min(adverts.size(), from + kStoredPerLock);
    with_dht_([&](DhtState& dht) {
      std::lock_guard lock(adverts_mu_);
      for (size_t i = from; i < to; ++i) {
        Advert& a = adverts[i];
        if (mark && withdrawn_.since(*mark, a.provider.peer_id, a.provider.digest)) continue;
        dht.store.put(a.key, a.provider, now);
        if (a.listing) dht.store.put_listing(a.key, a.provider, *a.listing, now);
        // The limit counts the records in both queues. A record over it stays stored locally but
        // is not queued, and is counted in left_out.
        if (urgent_.records() + round_.records() >= limits_.max_waiting_adverts) {
          ++left_out;
          continue;
        }
        // A place waits in one queue only: what a round adds to a place waiting urgently goes
        // with it, and an urgent record takes the round's records of its place along.
        if (urgent && !urgent_.contains(a.key) && round_.contains(a.key))
          for (auto& [provider, listing] : round_.take(a.key))
            urgent_.add(a.key, std::move(provider), std::move(listing));
        AdvertQueue& queue = urgent || urgent_.contains(a.key) ? urgent_ : round_;
        queue.add(a.key, std::move(a.provider), std::move(a.listing));
      }
    });
  }
  // Starts walks for what was just queued, after both locks have been released.
  start_placing();
  return left_out;
}

void DhtClient::withdraw(const GestureKey& key, const PeerId& holder,
                         const schema::Digest& digest) {
  // withdrawn_.add logs the withdrawal only while some mark is open. Queues and walks that took
  // their mark earlier can then leave the record out.
  auto named = [&](const Provider& p) { return p.peer_id == holder && p.digest == digest; };
  with_dht_([&](DhtState& dht) {
    dht.store.forget(key, holder, digest);
    std::lock_guard lock(adverts_mu_);
    urgent_.drop_if(key, named);
    round_.drop_if(key, named);
    withdrawn_.add(holder, digest);
  });
}

// Worked example: with placing_walks 4, placing_ 2 of which walking_ is 1, and 5 places waiting,
// taking is 1, so min(4 − 2, 5 − 1) = 2 new walks start.
void DhtClient::start_placing() {
  size_t starting = 0;
  {
    std::lock_guard lock(adverts_mu_);
    // Walks under way have their place: only those about to take another count against what
    // waits.
    const size_t waiting = urgent_.places() + round_.places();
    const size_t taking = placing_ - walking_;
    if (placing_ >= limits_.placing_walks || taking >= waiting) return;
    starting = std::min(limits_.placing_walks - placing_, waiting - taking);
    placing_ += starting;
  }
  for (size_t i = 0; i < starting; ++i) {
    if (spawn_one_shot([](DhtClient& c) { c.place_waiting(); })) continue;
    // Left for a later call: the records wait in their queues meanwhile.
    std::lock_guard lock(adverts_mu_);
    // Only the walks not yet spawned are taken back; those started before the failure keep their
    // count.
    placing_ -= starting - i;
    return;
  }
}

std::optional<std::pair<GestureKey, DhtClient::PlaceAdverts>> DhtClient::take_next_locked() {
  // Every kRoundShare-th take tries the round queue first and the others try the urgent queue
  // first, so round records still move while urgent ones keep arriving. In both cases the other
  // queue is tried when the first is empty.
  const bool round_first = ++taken_ % kRoundShare == 0;
  AdvertQueue& first = round_first ? round_ : urgent_;
  AdvertQueue& second = round_first ? urgent_ : round_;
  auto next = first.take_first(kMaxRecordsPerWalk);
  if (!next) next = second.take_first(kMaxRecordsPerWalk);
  return next;
}

void DhtClient::place_waiting() {
  // Counted out however the walk ends, or no walk would ever start again once this one threw.
  struct Leave {
    DhtClient& client;
    bool counted = true;
    bool walking = false;
    ~Leave() {
      if (!counted) return;
      std::lock_guard lock(client.adverts_mu_);
      --client.placing_;
      if (walking) --client.walking_;
    }
  } leave{*this};
  for (;;) {
    std::optional<std::pair<GestureKey, PlaceAdverts>> next;
    std::optional<MarkHold> hold;
    {
      std::lock_guard lock(adverts_mu_);
      // walking_ counts the walks that hold records. It is lowered before more are taken, so
      // start_placing counts this thread as about to take.
      if (leave.walking) --walking_;
      leave.walking = false;
      next = take_next_locked();
      if (!next) {
        // Counted out under the lock that queues records, in the same hold that found nothing:
        // whoever queues after this sees one walk fewer and starts another.
        --placing_;
        leave.counted = false;
        return;
      }
      ++walking_;
      leave.walking = true;
      // In the hold that took the records: a withdrawal after it is one the walk must honour.
      hold.emplace(*this, withdrawn_.begin());
    }
    place(next->first, std::move(next->second), &*hold);
  }
}

// open_ keeps a hold that place() already ended from being ended a second time.
DhtClient::MarkHold::~MarkHold() {
  if (!open_) return;
  std::lock_guard lock(client_.adverts_mu_);
  end_locked();
}

void DhtClient::MarkHold::end_locked() {
  if (!open_) return;
  open_ = false;
  client_.withdrawn_.end(mark_);
}

// The mark is the number the next withdrawal will get, so since() treats that withdrawal and every
// later one as coming after the mark.
uint64_t DhtClient::Withdrawals::begin() {
  open_.insert(count_);
  return count_;
}

void DhtClient::Withdrawals::end(uint64_t mark) {
  if (auto it = open_.find(mark); it != open_.end()) open_.erase(it);
  trim();
}

// Every withdrawal takes a number, but it is logged only while a mark is open; with no mark open,
// no since() query could ask about it.
void DhtClient::Withdrawals::add(const PeerId& holder, const schema::Digest& digest) {
  const uint64_t number = count_++;
  if (open_.empty()) return;
  Named named{holder, digest};
  latest_[named] = number;
  log_.emplace_back(number, std::move(named));
  trim();
}

// True when the latest logged withdrawal of this holder and digest is numbered at or after the
// mark. With mark 7, a withdrawal numbered 7 or later leaves the record out.
bool DhtClient::Withdrawals::since(uint64_t mark, const PeerId& holder,
                                   const schema::Digest& digest) const {
  auto it = latest_.find(Named{holder, digest});
  return it != latest_.end() && it->second >= mark;
}

// Entries older than the oldest open mark can no longer affect since() and are removed, and the
// log is also cut to most_ entries, oldest first. latest_ loses an entry only when the popped
// number is still its latest, so a later withdrawal of the same record stays.
void DhtClient::Withdrawals::trim() {
  const uint64_t oldest_open = open_.empty() ? count_ : *open_.begin();
  while (!log_.empty() && (log_.front().first < oldest_open || log_.size() > most_)) {
    const auto& [number, named] = log_.front();
    if (auto it = latest_.find(named); it != latest_.end() && it->second == number)
      latest_.erase(it);
    log_.pop_front();
  }
}

// A place's first record appends its key to order_, which keeps places in first-come order. A
// record with the same peer and root replaces the old one without raising the count.
void DhtClient::AdvertQueue::add(const GestureKey& key, Provider provider,
                                 std::optional<schema::blob::Summary> listing) {
  auto [it, fresh] = places_.try_emplace(key);
  if (fresh) it->second.at = order_.insert(order_.end(), key);
  PlaceAdverts& records = it->second.records;
  for (auto& record : records)
    if (record.first.peer_id == provider.peer_id && record.first.root == provider.root) {
      record = {std::move(provider), std::move(listing)};
      return;
    }
  records.emplace_back(std::move(provider), std::move(listing));
  ++records_;
}

void DhtClient::AdvertQueue::erase(std::map<GestureKey, Place>::iterator it) {
  order_.erase(it->second.at);
  places_.erase(it);
}

DhtClient::PlaceAdverts DhtClient::AdvertQueue::take(const GestureKey& key) {
  auto it = places_.find(key);
  if (it == places_.end()) return {};
  PlaceAdverts records = std::move(it->second.records);
  records_ -= records.size();
  erase(it);
  return records;
}

std::optional<std::pair<GestureKey, DhtClient::PlaceAdverts>> DhtClient::AdvertQueue::take_first(
    size_t most) {
  if (order_.empty()) return std::nullopt;
  const GestureKey key = order_.front();
  // A place with more than `most` records gives up its first `most` and keeps its spot at the
  // front of order_, so it is taken again next. For example, 300 records with most 128 go out as
  // 128, 128 and 44.
  if (places_.at(key).records.size() <= most) return std::pair{key, take(key)};
  PlaceAdverts& records = places_.at(key).records;
  const auto end = records.begin() + static_cast<ptrdiff_t>(most);
  std::pair<GestureKey, PlaceAdverts> first{
      key, PlaceAdverts(std::make_move_iterator(records.begin()), std::make_move_iterator(end))};
  records.erase(records.begin(), end);
  records_ -= most;
  return first;
}

void DhtClient::AdvertQueue::drop_if(const GestureKey& key,
                                     const std::function<bool(const Provider&)>& drop) {
  // The keys of one place lie side by side in the map, from its place key on.
  for (auto it = places_.lower_bound(place_of(key));
       it != places_.end() && same_place(it->first, key);) {
    // A place whose last record is dropped leaves both the map and order_.
    records_ -=
        std::erase_if(it->second.records, [&](const auto& record) { return drop(record.first); });
    auto next = std::next(it);
    if (it->second.records.empty()) erase(it);
    it = next;
  }
}

// An exponential average that weights the old estimate 7/8 and the new sample 1/8, computed in
// nanoseconds. An estimate of 80 ms and a sample of 160 ms give 90 ms. With no estimate yet, the
// sample is used as it is.
Duration DhtClient::smoothed_rtt(std::optional<Duration> estimate, Duration sample) {
  if (!estimate) return sample;
  using std::chrono::nanoseconds;
  const auto e = std::chrono::duration_cast<nanoseconds>(*estimate).count();
  const auto s = std::chrono::duration_cast<nanoseconds>(sample).count();
  return std::chrono::duration_cast<Duration>(nanoseconds((7 * e + s) / 8));
}

// Three times the slowest estimate, with unknown peers counted as kUnknownRtt, kept between
// kMinRoundWait and kMaxRoundWait. An empty batch waits kEmptyRoundWait.
Duration DhtClient::round_timeout_for(std::span<const std::optional<Duration>> estimates) {
  if (estimates.empty()) return kEmptyRoundWait;
  Duration slowest = Duration::zero();
  for (const auto& e : estimates)
    slowest = std::max(slowest, e.value_or(kUnknownRtt));
  // Compared before multiplying, so that no estimate can overflow the product.
  if (slowest >= kMaxRoundWait / 3) return kMaxRoundWait;
  return std::max(3 * slowest, kMinRoundWait);
}

// rtt_age_ lists peers from least to most recently sampled, and when the table is full the front
// entry is evicted. A maximum of zero keeps no estimates at all.
void DhtClient::note_rtt(const PeerId& peer, Duration sample) {
  std::lock_guard lock(rtt_mu_);
  if (auto it = srtt_.find(peer); it != srtt_.end()) {
    it->second.srtt = smoothed_rtt(it->second.srtt, sample);
    rtt_age_.splice(rtt_age_.end(), rtt_age_, it->second.age);
    return;
  }
  if (limits_.max_rtt_entries == 0) return;
  if (srtt_.size() >= limits_.max_rtt_entries) {
    srtt_.erase(rtt_age_.front());
    rtt_age_.pop_front();
  }
  rtt_age_.push_back(peer);
  srtt_.emplace(peer, RttEntry{sample, std::prev(rtt_age_.end())});
}

Duration DhtClient::round_timeout(std::span<const Contact> contacts) {
  std::vector<std::optional<Duration>> estimates;
  estimates.reserve(contacts.size());
  {
    std::lock_guard lock(rtt_mu_);
    for (const Contact& c : contacts) {
      auto it = srtt_.find(c.peer_id);
      estimates.push_back(it == srtt_.end() ? std::nullopt : std::optional(it->second.srtt));
    }
  }
  return round_timeout_for(estimates);
}

// Each counter is read and zeroed in one exchange, so counts added between reads fall into the
// next window rather than being lost.
DhtClient::Stats DhtClient::stats_window() {
  auto take = [](std::atomic<uint32_t>& c) { return c.exchange(0, std::memory_order_relaxed); };
  Stats s;
  s.lookups = take(lookups_);
  s.lookups_empty = take(lookups_empty_);
  s.rounds = take(rounds_);
  s.queries = take(queries_);
  s.replies = take(replies_);
  s.timeouts = take(timeouts_);
  s.probes = take(probes_);
  s.probe_answers = take(probe_answers_);
  return s;
}

std::optional<Duration> DhtClient::rtt_of(const PeerId& peer) {
  std::lock_guard lock(rtt_mu_);
  auto it = srtt_.find(peer);
  if (it == srtt_.end()) return std::nullopt;
  return it->second.srtt;
}

size_t DhtClient::pending_count() {
  std::lock_guard lock(pending_mu_);
  return pending_.size();
}

size_t DhtClient::threads_running() {
  std::lock_guard lock(threads_->mu);
  return threads_->running;
}

// Blocks until every one-shot thread has counted itself out; each Leave notifies the gate's
// condition variable when it counts down.
void DhtClient::wait_threads_idle() {
  std::unique_lock lock(threads_->mu);
  threads_->cv.wait(lock, [&] { return threads_->running == 0; });
}

}  // namespace mirvel::node
