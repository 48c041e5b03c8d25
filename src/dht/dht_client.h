// The active side of the DHT: iterative lookups toward a key, probes of unverified contacts,
// climbs toward a place and provider placement, all over the node's one UDP socket.
//
// Requests go out through an injected sender; answers come back through the node's receive
// loop, which hands every `Nodes` and `Providers` datagram to `deliver` together with the
// address it came from. There is no retransmission: a request left unanswered at its round's
// deadline counts against the silent peer in the routing table.
//
// Locks: the node mutex (taken by `with_dht`) is held only for short table and store steps and is
// never held across a send or a wait. The round-trip map, and the queue of provider records
// waiting to be placed, are taken alone or inside the node mutex, never the other way round. The
// pending-reply map is always taken alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/gesture_key.h"
#include "base/identity.h"
#include "base/socket_addr.h"
#include "dht/dht_state.h"
#include "schema/blob.h"
#include "schema/dht.h"

namespace mirvel::node {

class DhtClient : public std::enable_shared_from_this<DhtClient> {
 public:
  using Contact = schema::dht::Contact;
  using Provider = schema::dht::Provider;

  // A walk asks at most this many rounds of at most `kQueriesPerRound` new contacts each.
  static constexpr size_t kMaxRounds = 12;
  static constexpr size_t kQueriesPerRound = 3;
  // Contacts a walk starts from, and contacts it returns.
  static constexpr size_t kWalkWidth = 8;
  // Contacts a probe asks; the rest of its list is ignored.
  static constexpr size_t kProbeWidth = 8;
  static constexpr Duration kProbeWait = std::chrono::seconds(3);
  // Round deadlines: three times the slowest peer's smoothed round trip, within these bounds.
  static constexpr Duration kUnknownRtt = std::chrono::milliseconds(300);
  static constexpr Duration kMinRoundWait = std::chrono::milliseconds(400);
  static constexpr Duration kMaxRoundWait = std::chrono::seconds(3);
  static constexpr Duration kEmptyRoundWait = std::chrono::milliseconds(900);

  // Contacts taken from one reply. An honest node answers with at most 8; a longer list is a
  // peer trying to flood our shortlist and table, so the rest is ignored.
  static constexpr size_t kMaxContactsPerReply = 8;
  // Provider records one walk collects. Honest answers carry a few dozen records at a busy
  // place; without a cap, 36 answers of a whole datagram each would pile up tens of thousands.
  static constexpr size_t kMaxWalkProviders = 1024;
  // Queries awaiting a reply over all running operations. A round registers 3, a probe 8; the
  // node runs a handful of operations at once, so this only binds if something runs away.
  static constexpr size_t kMaxPendingQueries = 1024;
  // Peers with a round-trip estimate. Only peers that answered get one, but which peers we ask
  // is what others tell us; past this the estimate updated longest ago goes.
  static constexpr size_t kMaxRttEntries = 4096;
  // One-shot threads (probes, refreshes and the walks that place provider records) running at
  // once. A probe or refresh blocks for at most a walk (about 36 s); the node starts a few per
  // minute, so hitting this means the network stopped answering and starting more would only
  // pile up threads.
  static constexpr size_t kMaxOneShotThreads = 32;
  // Walks placing provider records at once, among the one-shot threads: each takes the next
  // place with records waiting and places them all with the nodes one walk toward it finds. A
  // node holding thousands of recordings places them well within the 15 minutes between
  // advertising rounds this way, while the rest of the one-shot threads stay free for probes and
  // refreshes.
  static constexpr size_t kPlacingWalks = 8;
  // Provider records waiting to be placed. Only this node's own records wait, at most one per
  // (place, holder, content root), and the host holds at most 32768 blobs: this binds only if
  // the network stopped answering while the node kept taking in recordings.
  static constexpr size_t kMaxWaitingAdverts = 65536;
  // Records one placing walk sends, each to every node the walk found: a place holding more waits
  // for further walks. It bounds the burst of datagrams a walk ends in (a Provide and a Listing
  // per record and node), which a node's receive buffer must take in at once.
  static constexpr size_t kMaxRecordsPerWalk = 64;
  // One place in this many that a placing walk takes is a round's, while records of publishes and
  // fetches wait too: those come first, but however many come, the round goes on.
  static constexpr size_t kRoundShare = 4;
  // Withdrawals remembered for work begun before them: a round whose list was read before a
  // recording was let go, a walk carrying records it took before. Only records naming this node
  // as holder are withdrawn, each when the node lets go of a recording it held (at most 32768 at
  // once); a withdrawal is kept only while such work is under way, a walk or the reading of one
  // list, so this binds only if the node let go of twice what it can hold while one list was read.
  // Past it the oldest are forgotten.
  static constexpr size_t kMaxWithdrawalsKept = 65536;

  // Sends one datagram; a failure is the sender's to swallow.
  using Sender = std::function<void(const SocketAddr& to, std::span<const uint8_t> datagram)>;

  // Time and waiting, injected so that deadlines can be driven by hand.
  class Clock {
   public:
    virtual ~Clock() = default;
    virtual Instant now() = 0;
    // Blocks on `cv`, whose mutex `lock` holds, until notified or until `deadline` has passed
    // on this clock. May return early; callers check again.
    virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            Instant deadline) = 0;
  };
  // The monotonic clock of the process.
  static std::shared_ptr<Clock> system_clock();

  // Replies as they reach a waiting operation.
  struct Nodes {
    std::vector<Contact> contacts;
  };
  struct Providers {
    std::vector<Provider> providers;
    std::vector<Contact> closer;
  };
  using Response = std::variant<Nodes, Providers>;

  // The query id and content of a `Nodes` or `Providers` message; none for other messages.
  static std::optional<std::pair<uint64_t, Response>> reply_of(schema::dht::Message message);

  // Providers found, one per (holder, content root); the first record seen wins.
  using ProviderKey = std::pair<PeerId, schema::Digest>;
  using ProviderMap = std::map<ProviderKey, Provider>;

  // Activity since the last window, in the order the statistics report carries it.
  struct Stats {
    uint32_t lookups = 0;        // walks started
    uint32_t lookups_empty = 0;  // walks that found no provider not already known
    uint32_t rounds = 0;         // walk rounds that sent requests
    uint32_t queries = 0;        // walk requests sent
    uint32_t replies = 0;        // walk replies accepted
    uint32_t timeouts = 0;       // walk requests unanswered at their round's end
    uint32_t probes = 0;         // probe requests sent
    uint32_t probe_answers = 0;  // contacts that answered a probe
    friend bool operator==(const Stats&, const Stats&) = default;
  };

  // The bounds above, lowered by tests.
  struct Limits {
    size_t max_pending = kMaxPendingQueries;
    size_t max_rtt_entries = kMaxRttEntries;
    size_t max_threads = kMaxOneShotThreads;
    size_t placing_walks = kPlacingWalks;
    size_t max_waiting_adverts = kMaxWaitingAdverts;
  };

  // One provider record to place under a place's key, with its listing when there is one.
  struct Advert {
    GestureKey key;
    Provider provider;
    std::optional<schema::blob::Summary> listing;
  };

  // `own_addr` goes into the `from` field of every request, `own_id` into its `peer_id`.
  static std::shared_ptr<DhtClient> create(Sender sender, const SocketAddr& own_addr,
                                           const PeerId& own_id, WithDht with_dht);
  static std::shared_ptr<DhtClient> create(Sender sender, const SocketAddr& own_addr,
                                           const PeerId& own_id, WithDht with_dht,
                                           std::shared_ptr<Clock> clock, Limits limits);

  // Wraps `message` in a frame of the current version and sends it; a frame that cannot be
  // encoded is not sent.
  void send(const SocketAddr& to, schema::dht::Message message);

  // A reply from `from` to query `query_id`. Taken only when that query is still waiting and
  // was sent to `from`; everything else is dropped. True when taken: the id was random and went
  // only to `from`, so `from` has shown that it receives what this node sends there.
  bool deliver(uint64_t query_id, const SocketAddr& from, Response response);

  // Iterative lookup toward `target`: returns the at most 8 peers that answered, nearest the
  // target first, one per PeerId. Provider records found on the way are added to `providers`
  // unless it already holds their (holder, root).
  std::vector<Contact> walk(const GestureKey& target, ProviderMap& providers);
  // Asks the first 8 `contacts` for the contacts nearest this node; returns how many answered
  // within 3 s.
  size_t probe(std::vector<Contact> contacts);
  // A walk toward this node's own key, to fill and check the routing table.
  void refresh();
  // Asks the 8 routing records nearest `key` for their listings near it; the answers come back
  // as `Listing` messages through the receive loop. Does not wait.
  void climb(const GestureKey& key);
  // Stores `provider` locally under `key`, then hands it to the peers a walk toward `key`
  // returns.
  void provide(const GestureKey& key, const Provider& provider);
  // `provide` with a listing: each peer gets the record, then the listing.
  void provide_listing(const GestureKey& key, const Provider& provider,
                       const schema::blob::Summary& summary);
  // The fresh local records under `key` merged with what a walk toward it finds; local records
  // win over remote ones of the same (holder, root). In no particular order.
  std::vector<Provider> get_providers(const GestureKey& key);

  // The same on a one-shot thread. An empty probe list starts nothing. Fails with "failed to
  // spawn thread" when the thread cannot be started or too many are running already.
  Result<void> probe_async(std::vector<Contact> contacts);
  Result<void> refresh_async();
  // `provide` and `provide_listing` in the background: the record is stored locally at once and
  // placed by the placing walks, ahead of any round's records. Fails only when too many records
  // wait already.
  Result<void> advertise(const GestureKey& key, const Provider& provider);
  Result<void> advertise_listing(const GestureKey& key, const Provider& provider,
                                 const schema::blob::Summary& summary);
  // An advertising round: every record is stored locally at once, then placed in the background
  // behind what `advertise` asked for, one walk per place for all its records. Records of a place
  // still waiting from an earlier round join them rather than wait twice. Fails only when too
  // many records wait already; those left out are counted in the error.
  Result<void> advertise_round(std::vector<Advert> adverts);
  // The same for the records `list` returns, called at once on this thread without any lock of
  // the client held: a recording withdrawn while `list` runs is left out, since what `list` read
  // of the node's recordings may be older than the withdrawal. The form above is for records that
  // no withdrawal can have overtaken.
  Result<void> advertise_round(const std::function<std::vector<Advert>()>& list);
  // Places whose records wait for a placing walk.
  size_t places_waiting();
  // The node let go of `digest`, held by `holder` and filed under `key`, and must not tell others
  // it holds it: its records go from the local store and from what waits to be placed (there
  // under any heading of `key`'s place, as a summary may name the place under another), and a
  // placing walk under way that carries one does not hand it over (unless it has begun to: its
  // sends take a moment, and are not waited for). A round whose list was read before this leaves
  // it out; a record queued by `advertise` after this is placed, as asked.
  void withdraw(const GestureKey& key, const PeerId& holder, const schema::Digest& digest);

  // Folds one round-trip sample into the peer's smoothed estimate.
  void note_rtt(const PeerId& peer, Duration sample);
  // How long a round asking `contacts` waits for their answers.
  Duration round_timeout(std::span<const Contact> contacts);
  // The counters since the previous call, each reset to 0 as it is read.
  Stats stats_window();

  // (7·estimate + sample) / 8 to the nanosecond, or the sample when there is no estimate yet.
  static Duration smoothed_rtt(std::optional<Duration> estimate, Duration sample);
  // Three times the largest estimate (a peer without one counting as 300 ms), clamped to
  // [400 ms, 3 s]; 900 ms for a round of no one.
  static Duration round_timeout_for(std::span<const std::optional<Duration>> estimates);

  std::optional<Duration> rtt_of(const PeerId& peer);
  size_t pending_count();
  size_t threads_running();
  // Blocks until no one-shot thread of this client runs any more; when it returns, none of
  // them holds the client.
  void wait_threads_idle();

  const SocketAddr& own_addr() const { return own_addr_; }
  const PeerId& own_id() const { return own_id_; }

 private:
  struct Passkey {};

 public:
  DhtClient(Passkey, Sender sender, const SocketAddr& own_addr, const PeerId& own_id,
            WithDht with_dht, std::shared_ptr<Clock> clock, Limits limits);

 private:
  // One round's or one probe's replies, in arrival order. At most one per query id gets in
  // (`deliver` drops repeats), so it never holds more than the round's few queries.
  struct ReplyChannel {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<uint64_t, Response>> queue;
    size_t next = 0;
  };
  struct PendingEntry {
    SocketAddr to;
    std::shared_ptr<ReplyChannel> channel;
    bool answered = false;
  };
  struct InFlight {
    uint64_t query_id;
    Contact contact;
    Instant sent;
  };
  struct RttEntry {
    Duration srtt;
    std::list<PeerId>::iterator age;
  };
  struct ThreadGate {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
  };

  class QueryIds;

  // The withdrawals that work begun before them must still honour. A withdrawal is kept while
  // some work marked before it is under way, and forgotten once none is.
  class Withdrawals {
   public:
    explicit Withdrawals(size_t most) : most_(most) {}
    // Marks the start of such work: withdrawals from now on are kept until `end(mark)`.
    uint64_t begin();
    void end(uint64_t mark);
    void add(const PeerId& holder, const schema::Digest& digest);
    // Whether `digest` held by `holder` was withdrawn since `mark`.
    bool since(uint64_t mark, const PeerId& holder, const schema::Digest& digest) const;

   private:
    using Named = std::pair<PeerId, schema::Digest>;
    // Forgets the withdrawals that no open mark precedes, and the oldest past `most_`.
    void trim();

    const size_t most_;
    // Withdrawals so far: the number the next one gets.
    uint64_t count_ = 0;
    // Kept withdrawals, oldest first, and the latest number of each.
    std::deque<std::pair<uint64_t, Named>> log_;
    std::map<Named, uint64_t> latest_;
    std::multiset<uint64_t> open_;
  };
  // A mark begun under `adverts_mu_` for some work, ended when dropped however the work ends, or
  // earlier by `end_locked`.
  class MarkHold {
   public:
    MarkHold(DhtClient& client, uint64_t mark) : client_(client), mark_(mark) {}
    MarkHold(const MarkHold&) = delete;
    MarkHold& operator=(const MarkHold&) = delete;
    ~MarkHold();
    uint64_t mark() const { return mark_; }
    // Under `adverts_mu_`.
    void end_locked();

   private:
    DhtClient& client_;
    uint64_t mark_;
    bool open_ = true;
  };

  // The records of one place waiting to be placed, one per (holder, content root).
  using PlaceAdverts = std::vector<std::pair<Provider, std::optional<schema::blob::Summary>>>;
  // Places with records waiting, in the order they first came.
  class AdvertQueue {
   public:
    // Adds a record, or replaces the one of the same holder and root (the newer record wins).
    void add(const GestureKey& key, Provider provider,
             std::optional<schema::blob::Summary> listing);
    bool contains(const GestureKey& key) const { return places_.contains(key); }
    // Takes the records of `key` out.
    PlaceAdverts take(const GestureKey& key);
    // Takes at most `most` records of the place that came first; a place with more stays first.
    std::optional<std::pair<GestureKey, PlaceAdverts>> take_first(size_t most);
    // Drops the records that `drop` picks under `key`'s place: under `key`, and under the keys
    // that differ from it only in the heading (bytes 17-19), which name the same place.
    void drop_if(const GestureKey& key, const std::function<bool(const Provider&)>& drop);
    size_t places() const { return places_.size(); }
    size_t records() const { return records_; }

   private:
    struct Place {
      PlaceAdverts records;
      std::list<GestureKey>::iterator at;
    };
    // Unlinks a place whose records were all taken or dropped, and counted out by the caller.
    void erase(std::map<GestureKey, Place>::iterator it);

    std::list<GestureKey> order_;
    std::map<GestureKey, Place> places_;
    size_t records_ = 0;
  };

  // Takes a query id, registers it and sends the request `make(id)` to `to`. Returns the
  // in-flight entry, or none when the pending map is full (nothing is sent then).
  template <class Make>
  std::optional<InFlight> ask(const Contact& to, const std::shared_ptr<ReplyChannel>& channel,
                              Make make);
  void forget_queries(const std::vector<uint64_t>& ids);
  std::optional<std::pair<uint64_t, Response>> receive(ReplyChannel& channel, Instant deadline);
  // Waits for the replies of `in_flight` until `deadline`, taking each accepted one out of it;
  // `on_reply` gets the asked contact and the reply.
  template <class OnReply>
  void await_replies(ReplyChannel& channel, std::vector<InFlight>& in_flight, Instant deadline,
                     OnReply on_reply);
  // Table steps after a round or probe, under the node mutex: observes the responders, strikes
  // the silent (dropping the estimates of those now quarantined when `drop_rtt`), and hears of
  // the learned contacts, keeping in `learned` those that were neither this node nor
  // quarantined.
  void settle(const std::vector<Contact>& responders, const std::vector<InFlight>& silent,
              std::vector<Contact>& learned, bool drop_rtt);
  Result<void> spawn_one_shot(std::function<void(DhtClient&)> work);
  // `advertise` and `advertise_listing`.
  Result<void> advertise_now(Advert advert);
  // A round's answer, given how many of its records were left out.
  Result<void> round_answer(size_t left_out) const;
  // Stores `adverts` locally and queues them, as `urgent` ones or a round's; returns how many
  // were left out because too many wait. With a `mark`, those withdrawn since are dropped.
  size_t queue_adverts(std::vector<Advert> adverts, bool urgent,
                       std::optional<uint64_t> mark = std::nullopt);
  // Starts placing walks while places wait and fewer than `placing_walks` run. When no thread
  // can be started, the records stay queued until the next call that queues records or starts a
  // thread (the ticker starts a probe every 10 s).
  void start_placing();
  // A placing walk's whole life: the waiting places one after another, the urgent ones first
  // (but for the round's share).
  void place_waiting();
  // The next place to walk, under `adverts_mu_`.
  std::optional<std::pair<GestureKey, PlaceAdverts>> take_next_locked();
  // One walk toward `key`; each node it returns gets every record of the place, but those
  // withdrawn since `hold`'s mark when there is one (which it ends).
  void place(const GestureKey& key, PlaceAdverts records, MarkHold* hold);

  const Sender sender_;
  const SocketAddr own_addr_;
  const PeerId own_id_;
  const WithDht with_dht_;
  const std::shared_ptr<Clock> clock_;
  const Limits limits_;

  std::mutex pending_mu_;
  std::unordered_map<uint64_t, PendingEntry> pending_;

  std::mutex rtt_mu_;
  std::unordered_map<PeerId, RttEntry> srtt_;
  // Least recently updated first.
  std::list<PeerId> rtt_age_;

  std::shared_ptr<ThreadGate> threads_ = std::make_shared<ThreadGate>();

  // What the placing walks have left to do. A place waits in one of the two queues at most.
  std::mutex adverts_mu_;
  AdvertQueue urgent_;
  AdvertQueue round_;
  Withdrawals withdrawn_{kMaxWithdrawalsKept};
  // Placing walks started, and those of them under way with a place; the others are about to
  // take one or to end.
  size_t placing_ = 0;
  size_t walking_ = 0;
  // Places taken so far, for the round's share.
  size_t taken_ = 0;

  std::atomic<uint32_t> lookups_{0};
  std::atomic<uint32_t> lookups_empty_{0};
  std::atomic<uint32_t> rounds_{0};
  std::atomic<uint32_t> queries_{0};
  std::atomic<uint32_t> replies_{0};
  std::atomic<uint32_t> timeouts_{0};
  std::atomic<uint32_t> probes_{0};
  std::atomic<uint32_t> probe_answers_{0};
};

}  // namespace mirvel::node
