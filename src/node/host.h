// The host carries out what the pure node core decides: it sends the datagrams, hands live
// audio to the client, fetches, publishes and forgets blobs, and runs the node's own clock (the
// ticker). It also owns the node's publishing and retraction paths.
//
// One `Host` is built at network start; every thread that needs it holds a copy, and all copies
// share the socket, content plane, identity, node state, sink, DHT client and workers.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/identity.h"
#include "content/content.h"
#include "content/embedded.h"
#include "dht/dht_client.h"
#include "effect/effect.h"
#include "node/saved.h"
#include "node/substrate.h"
#include "node/workers.h"
#include "transport/udp.h"

namespace mirvel::node {

class Ticker;

// Where live audio and fetch notices go. Called from the receive loop and from fetch workers,
// several at once.
class HostSink {
 public:
  virtual ~HostSink() = default;
  // One live-audio packet to play, with its source and that source's number for it.
  virtual void on_audio(effect::AudioReceived packet) = 0;
  // The blob with this digest was fetched and is now held.
  virtual void on_blob_fetched(const Digest& digest) = 0;
};

// Fetch workers at once. A fetch waits on QUIC transfers, the content daemon or a DHT walk, so a
// few run side by side; more only adds threads that wait on the same links.
inline constexpr size_t kMaxFetchThreads = 8;
// Fetches waiting for a worker. An announcement near a wanted place asks for one; a flood of
// fresh digests beyond this is dropped (a dropped blob is fetched again when it is played).
inline constexpr size_t kMaxQueuedFetches = 512;
// Push, allow-push and push-renewal workers at once, and those waiting. Each is one or a few
// content-daemon calls; a fetched recording asks for up to 16 allowances.
inline constexpr size_t kMaxPushThreads = 4;
inline constexpr size_t kMaxQueuedPushes = 256;
// Publishes and removals that frames and the tick ask of the content plane, which the receive
// loop and the ticker hand on instead of waiting for a daemon. Their sources are bounded
// already (a service's publishes in total, removals to blobs this node holds), so the queue
// only keeps a burst of them from turning into threads.
inline constexpr size_t kMaxContentThreads = 2;
inline constexpr size_t kMaxQueuedContent = 64;
// Blobs held at most, of every author and kind: past this many, other authors' go oldest first,
// as they do past the store budget. However small, each costs an entry of the daemon plane's
// index (about 1.4 KB of index.json) and a file, so a flood of tiny blobs that the budget lets in
// would otherwise grow the index past what the node can read at its next start.
inline constexpr size_t kMaxHeldBlobs = 32768;
// Retention runs at once, not at the ticker's next turn, once fetches have added this share of the
// store budget or of `kMaxHeldBlobs` since it last ran: in the minutes between its turns a peer at
// a wanted place could otherwise have the node fetch as much as the network carries.
inline constexpr uint64_t kEarlyRetentionShare = 8;

// Removals asked for by retractions and not yet carried out. Each names a blob this node holds, so
// this many wait only when the queue above is full of them; they are not dropped with a full
// queue, or a retracted blob would be served until the next start.
inline constexpr size_t kMaxWaitingForgets = 65536;

// The blobs this node signed because a service's machine asked. They are this node's own, yet
// none of the user's doing, so they are held under a budget of their own. The list survives a
// restart in the data directory ("service_blobs.bin": the digests, 32 bytes each), or a machine
// that publishes at every start would fill the disk restart by restart.
class ServiceBlobs {
 public:
  // Digests listed at most, the oldest forgotten first. Far more than the budget lets the node
  // hold: services publish a few dozen blobs per run at most.
  static constexpr size_t kMaxDigests = 4096;

  // Kept in memory only.
  ServiceBlobs() = default;
  // Kept in `path` too; what is there already is read first. A file that cannot be read counts
  // as an empty list.
  explicit ServiceBlobs(std::filesystem::path path);

  bool contains(const Digest& digest) const;
  // Adds a digest, or forgets some; the file is rewritten when there is one. A failed write is
  // reported and tried again with the next change.
  void add(const Digest& digest);
  void forget(std::span<const Digest> digests);
  size_t size() const;
  // Oldest first.
  std::vector<Digest> digests() const;

 private:
  void save_locked();

  mutable std::mutex mu_;
  std::optional<std::filesystem::path> path_;
  std::deque<Digest> order_;
  std::unordered_set<Digest, DigestHash> set_;
};

// This node's address as the relay last saw it. The receive loop sets it from the relay's pongs;
// every copy of the host reads it.
class ObservedAddress {
 public:
  // True when it changed.
  bool set(const SocketAddr& addr);
  std::optional<SocketAddr> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<SocketAddr> addr_;
};

// A holder heard from directly this recently is dialled where it was heard before the address
// its summary names. That address is the holder's own socket, which seldom moves while it runs,
// while the summary may name a NAT's address that does not loop back to a peer behind the same
// NAT; and two nodes that are at no place together may hear nothing of each other for many
// minutes (a member is asked to prove itself every 150 s). A stale address costs one limited
// handshake before the summary's is dialled. The age the host trusts a direct address for
// pushes too.
inline constexpr Duration kHeardAtAge = std::chrono::seconds(900);

// The background work of one node, shared by every copy of its Host.
struct HostWorkers {
  Workers fetches{"fetch", {kMaxFetchThreads, kMaxQueuedFetches}};
  Workers pushes{"push", {kMaxPushThreads, kMaxQueuedPushes}};
  Workers content{"content", {kMaxContentThreads, kMaxQueuedContent}};

  // Digests with a fetch waiting or running: a second request for one of them (the user taps a
  // voice that an announcement is already fetching) joins the first instead of fetching twice.
  std::mutex fetching_mu;
  std::unordered_set<Digest, DigestHash> fetching;

  // Retention: one pass at a time, and what fetches added since the last one.
  std::mutex retention_run_mu;
  std::mutex retention_mu;
  // A pass was asked for while one ran: that one runs again.
  bool retention_again = false;
  // Set by the ticker; without it fetches never start a pass.
  std::optional<uint64_t> budget;
  uint64_t fetched_bytes = 0;
  size_t fetched_blobs = 0;
  bool retention_posted = false;

  // Blobs to forget that no content task has taken yet (at most `kMaxWaitingForgets`): every
  // content task that forgets takes them until none is left, and the ticker starts one when
  // they wait.
  std::mutex forget_mu;
  std::unordered_set<Digest, DigestHash> to_forget;
  // A task that takes them waits for a thread: no second one is posted meanwhile.
  bool forget_posted = false;

  // Blocks until no background work waits or runs (tests).
  void wait_idle() {
    // Content work may start fetches' followers and the other way round: settle both.
    for (int round = 0; round < 2; ++round) {
      content.wait_idle();
      fetches.wait_idle();
      pushes.wait_idle();
    }
  }
};

struct Host {
  // The node address (the network start computes it).
  SocketAddr local_addr;
  // The node's QUIC blob endpoint as peers on its own network reach it; absent without an
  // endpoint. The endpoint shares the control socket, so this is the node address.
  std::optional<SocketAddr> advertised;
  std::shared_ptr<UdpSocket> socket;
  std::shared_ptr<ContentPlane> content;
  std::shared_ptr<const Identity> identity;
  SharedSubstrate substrate;
  std::shared_ptr<HostSink> sink;
  // Absent only in tests; every step that needs it is skipped then.
  std::shared_ptr<DhtClient> dht;
  std::shared_ptr<HostWorkers> workers = std::make_shared<HostWorkers>();
  // What services had this node sign; the network start gives it a file in the data directory.
  std::shared_ptr<ServiceBlobs> service_blobs = std::make_shared<ServiceBlobs>();
  std::shared_ptr<ObservedAddress> observed = std::make_shared<ObservedAddress>();
  // The saved tables; the ticker gives them their files in the data directory.
  std::shared_ptr<SavedTables> tables = std::make_shared<SavedTables>();

  // The host of every summary this node publishes and the address of its own provider records:
  // the address the relay sees when the node has an endpoint and that differs from its own (it
  // is behind a NAT, and peers elsewhere reach it only there) and is neither loopback nor
  // link-local; otherwise `advertised` when present, else `local_addr`.
  SocketAddr blob_addr() const;
  const PeerId& own_id() const { return identity->peer_id(); }

  // Carries out each effect in order, publishes and removals included, on the caller's thread.
  // Never called with the node lock held.
  void apply(Effects effects) const;
  // The same for the effects of what peers sent and of the tick: datagrams and audio go at once,
  // while publishes and removals, which may wait on the content daemon for minutes, go to the
  // host's workers. The receive loop and the ticker use it, so that the node keeps answering.
  // Never called with the node lock held either: a removal withdraws the blob under it first.
  void apply_from_network(Effects effects) const;
  // Encodes `frame` and sends it as one datagram.
  void send_frame(const schema::Frame& frame, const SocketAddr& to) const;
  // Signs and stores a new blob, provides and pushes a recording, indexes and announces it. The
  // answer says whether the blob will survive a restart.
  Result<Accepted> publish(const GestureKey& gesture_key, schema::blob::Kind kind,
                           wire::Bytes payload) const;
  // The same, announced to `announce_to` (taken by the caller when the blob was made, e.g. the
  // members of the place a recording was made at) rather than to whoever the leaf holds once the
  // store is done.
  Result<Accepted> publish(const GestureKey& gesture_key, schema::blob::Kind kind,
                           wire::Bytes payload, std::vector<SocketAddr> announce_to) const;
  // Withdraws an own blob: its tombstone is saved, it leaves the store, then a signed retraction
  // goes to the leaf. An error when the tombstone could not be saved or the blob could not be
  // removed (then nothing else happened), or the retraction was not taken.
  Result<void> retract(const Digest& digest) const;
  // Saves the node's tables now: what a clean exit calls, since the ticker saves only on its
  // schedule.
  void save_tables() const;
  // Starts a content task for the blobs waiting to be forgotten, when any wait (the ticker, in
  // case the queue was full of other work when they came).
  void post_forgets() const;

  // The fetch worker's whole run (normally on a fetch worker thread).
  void fetch_worker(const effect::FetchBlobNeeded& request) const;

  // The ticker's steps, each also called by the ticker thread on its schedule.
  void advertise_held() const;
  // Keeps the held blobs within `budget` bytes and `max_held` blobs. While a pass runs on another
  // thread, that one runs once more instead.
  void enforce_retention(uint64_t budget, size_t max_held = kMaxHeldBlobs) const;
  // The same on a content worker, unless a pass waits for one already. None when the content
  // queue is full: the next fetch or the ticker's next turn asks again.
  void start_retention(uint64_t budget) const;
  // Enters the blobs already held into the node state; once, at start, after the saved tables
  // came back and before the ticker runs. A held blob that its author retracted is removed, and
  // the node's own provider records of blobs it no longer holds are forgotten.
  void reseed_from_store() const;
  // The node's blob address changed (the relay sees it elsewhere): its own blobs are indexed,
  // announced to the leaf and listed on the DHT again under the new host. Reads the content
  // plane: not for the receive loop's thread.
  void rehome() const;
  // The ticker with the store budget and the saved tables of the data directory, which it loads
  // at once: retractions made before a restart must be known before the held blobs come back.
  std::shared_ptr<Ticker> start_ticker() const;
  // Starts the ticker thread.
  Result<void> spawn_ticker(std::shared_ptr<Ticker> ticker) const;

 private:
  // Provides this node's record for a recording on the DHT, with its listing when the summary is
  // known: stored locally at once and placed by the DHT client's placing walks ahead of any
  // advertising round. A record the client could not queue is reported.
  void provide(const GestureKey& gesture_key, const schema::dht::Provider& provider,
               const std::optional<schema::blob::Summary>& listing) const;
  void push_to_place(const GestureKey& gesture_key, const schema::blob::Summary& summary,
                     const Digest& root,
                     const std::optional<schema::dht::Provider>& provider) const;
  void start_fetch(const effect::FetchBlobNeeded& request) const;
  void start_allow_push(wire::Bytes ticket) const;
  // `host::own_provider` with this host's plane, id and blob address.
  std::optional<schema::dht::Provider> own_provider(const Digest& digest) const;
  void allow_pushes_at_held_places() const;
  // One effect; publishes and removals wait for the content plane only when `wait` is set.
  void apply_one(Effect& effect, bool wait) const;
  // `s` as this node tells peers of it: an own blob's host is the current blob address.
  Summary as_told(Summary s) const;
  void publish_effect(effect::PublishBlobNeeded& p) const;
  // `publish`, announcing to `announce_to` when given, else to the current leaf.
  Result<Accepted> publish_to(const GestureKey& gesture_key, schema::blob::Kind kind,
                              wire::Bytes payload,
                              std::optional<std::vector<SocketAddr>> announce_to) const;
  // Removes a blob its author retracted, and stops offering it.
  void forget_effect(const Digest& digest) const;
  // Stops offering a recording this node let go of: its own record and listing leave the
  // provider store, and nothing waiting to place them elsewhere does so any more.
  void stop_providing(const GestureKey& gesture_key, const Digest& digest) const;
  // A fetch added `bytes`: retention runs at once when fetches added much since its last pass.
  void note_fetched(uint64_t bytes) const;
  // Leaves the removal of `digest` to the content workers.
  void forget_later(const Digest& digest) const;
  // Forgets the blobs waiting in `to_forget` until none is left.
  void forget_waiting() const;
  // Whether `author` retracted `digest`, as far as this node knows.
  bool retracted(const Digest& digest, const PeerId& author) const;
  void retention_pass(uint64_t budget, size_t max_held) const;
  // Removes a held blob and tells the node it is gone; the bytes it freed when it was held.
  std::optional<uint64_t> evict(const Summary& summary) const;
};

// The ticker's state from one pass to the next. The ticker thread sleeps a second before each
// pass; tests run passes directly.
class Ticker {
 public:
  // The host's saved tables are kept at `paths` from now on.
  Ticker(Host host, uint64_t budget, TablePaths paths);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  // Start-up: the saved tables come back, the content plane's state is read.
  void start(Instant now);
  // Pass number `i` (0 for the first): the node's tick and whatever falls due at this pass.
  void pass(uint64_t i, Instant now);

 private:
  Host host_;
  uint64_t budget_;
  bool degraded_ = false;
};

namespace host {

// A digest or peer id's first four bytes as eight lower-case hex digits.
std::string short_id(std::span<const uint8_t> id);
// The first four bytes as a list: [0a, 1b, 2c, 3d].
std::string byte_list4(std::span<const uint8_t> id);

// This node's provider record for a held recording, under which it is listed on the DHT. With
// the content daemon: the daemon's root and a ticket it exports (none when it gives none). With
// the in-process store: no ticket and the digest as the root, since peers fetch the recording
// over QUIC from the host its summary names; none when `serves_quic` is false (no endpoint).
std::optional<schema::dht::Provider> own_provider(ContentPlane& content, const PeerId& own,
                                                  const Digest& digest, const SocketAddr& blob_addr,
                                                  bool serves_quic);

// A provider this node may push to or take pushes from: another peer's record with a ticket, not
// the relay's.
bool is_push_candidate(const Substrate& node, const schema::dht::Provider& p);

struct PushTarget {
  schema::dht::Provider provider;
  std::optional<SocketAddr> direct;
};
// At most two fresh push candidates at the place, heard from within 900 s, one per peer.
std::vector<PushTarget> place_push_targets(const Substrate& node, const GestureKey& gesture_key,
                                           Instant now);

// Effects that tell the other providers of a place that this node now holds a recording: a
// listing to each one heard directly, and an allowance to push, for at most 16 peers.
Effects listen_back(const Substrate& node, const GestureKey& gesture_key,
                    const schema::dht::Provider& own, const schema::blob::Summary& summary,
                    Instant now);

// Asks the DHT for providers of the place and tries each matching one in turn.
std::optional<schema::blob::Blob> resolve_via_dht(ContentPlane& content, const FetchTarget& request,
                                                  DhtClient* dht);

// True when the record names the blob: by digest, or by the request's root when its digest is
// all zeros; never without a ticket.
bool provider_matches(const schema::dht::Provider& p, const Digest& digest,
                      const std::optional<Digest>& root);

// The store budget from `MIRVEL_STORE_BUDGET_BYTES` (the variable's text, absent when unset).
uint64_t store_budget(const std::optional<std::string>& value);
inline constexpr uint64_t kDefaultStoreBudget = 268435456;
// What services had this node sign may take this share of the store budget (1/16: 16 MiB of the
// default), and this many blobs. Past either the oldest of them go first, before anything else.
inline constexpr uint64_t kServiceBudgetShare = 16;
inline constexpr size_t kMaxHeldServiceBlobs = 256;

// Tickets whose peers may push to this node again: providers at the places of held recordings,
// own places first, one per peer, taken by position across places, at most 16.
std::vector<wire::Bytes> push_renewals(const Substrate& node,
                                       const std::vector<schema::blob::Summary>& summaries,
                                       Instant now);

// Starts serving held blobs to peers over QUIC.
Result<std::unique_ptr<BlobServer>> spawn_blob_server(transport::Transport transport,
                                                      std::shared_ptr<BlobStore> store);

}  // namespace host

}  // namespace mirvel::node
