// The node's protocol state. A pure core: each operation is handed what it needs (a decoded
// frame, a user action, the current monotonic time) and returns the effects to carry out.
//
// There is one per process, shared behind one mutex. Every caller locks, runs one operation,
// unlocks, and only then carries out the returned effects: nothing is sent, stored or started
// under the lock.
//
// Everything here is driven by datagrams that anyone can forge: leaf messages are not
// authenticated, so every table a peer can make grow has a named bound, and what a peer claims
// is taken only as far as the membership rules allow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/gesture_key.h"
#include "base/identity.h"
#include "base/leaf.h"
#include "base/poison_mutex.h"
#include "base/socket_addr.h"
#include "content/blob_index.h"
#include "dht/dht_state.h"
#include "effect/effect.h"
#include "node/address_guard.h"
#include "node/talkie.h"
#include "schema/frame.h"
#include "services/registry.h"
#include "services/sm.h"

namespace mirvel::node {

// The addresses to try for a peer whose datagram came from `from`: `from` first, then every
// candidate that differs from it and names a host (not the unspecified address). Duplicates
// among the candidates stay.
std::vector<SocketAddr> reachable_first(const SocketAddr& from,
                                        std::span<const SocketAddr> candidates);

class Substrate {
 public:
  using Rng = std::mt19937_64;

  // Sent in every Join and in the own roster entry.
  static constexpr uint8_t kMaxForward = 8;
  // A member not heard for longer than this is evicted.
  static constexpr Duration kMemberSilence = std::chrono::seconds(30);
  static constexpr Duration kPingPeriod = std::chrono::seconds(10);
  static constexpr Duration kRosterPeriod = std::chrono::seconds(30);
  // Own listings go to one peer at most once in this long.
  static constexpr Duration kShareMemory = std::chrono::seconds(900);
  // Senders remembered by the share rule. Any datagram can name a fresh PeerId; listings go
  // only to proven addresses, but a proven address can still name PeerIds by the thousand. A
  // node meets far fewer peers in a quarter of an hour; when full, the sender shared with
  // longest ago is forgotten (it may be sent the listings again sooner), so that a flood of
  // names never leaves genuine newcomers without them.
  static constexpr size_t kMaxSharedPeers = 1024;
  // Senders remembered per network host (an IPv4 address, an IPv6 /64). A host gets the
  // listings for this many names within kShareMemory and none for further ones: several peers
  // behind one address are a handful, a host naming PeerIds by the thousand takes only its own
  // share of the memory and of this node's upload.
  static constexpr size_t kMaxSharedPerHost = 16;
  // Own listings sent in one share: one forged request never draws more datagrams than this.
  static constexpr size_t kMaxSharedListings = 128;
  // Members already greeted at the current place. Peers come and go while the node stays, and
  // invented ones come by the thousand; when full, peers no longer members are forgotten (one
  // that returns is greeted again).
  static constexpr size_t kMaxGreeted = 4 * Leaf::kMaxMembers;
  // What a QUIC dial to an address that never answers is taken to send: its 1200-byte Initial
  // and the three repeats of it that go before such a dial's handshake gives up (the fetch gives
  // it `kFirstAddressHandshake`).
  static constexpr uint64_t kDialBytes = 4 * 1200;
  // Welcomes waiting for their address to prove itself. Each came from a datagram and anyone can
  // send those; past this the oldest goes (a genuine peer announces itself again).
  static constexpr size_t kMaxPendingWelcomes = Leaf::kMaxJoinProbes;
  // A welcome whose address took longer than this to answer is dropped: the peer was told where
  // the user is some time ago and will have found another way in, or moved on.
  static constexpr Duration kPendingWelcomeAge = std::chrono::seconds(10);
  // Pushes allowed from one ticket are not allowed again for this long: each allowance starts a
  // worker on the host, and the daemon keeps it for 1800 s anyway.
  static constexpr Duration kPushAllowanceMemory = std::chrono::seconds(900);
  // Tickets allowed within kPushAllowanceMemory. Tickets are peer-chosen bytes, so a flood of
  // distinct ones would start a worker each; beyond this many in that window, further tickets
  // are refused until the tick forgets old ones.
  static constexpr size_t kMaxPushAllowances = 256;
  // A Join from a peer already in the table is answered (roster and pings) at most this often per
  // peer: the answer is many times the Join's size, and the Join of a member resent under a
  // forged source must not make this node an amplifier. New members are answered always.
  static constexpr Duration kRejoinAnswerInterval = std::chrono::seconds(1);
  // Members whose Join was answered within kRejoinAnswerInterval, at most; past it, further
  // members' Joins wait until older answers age out.
  static constexpr size_t kMaxRejoinAnswers = Leaf::kMaxMembers;

  // The generator behind the roster choice is seeded from the operating system.
  Substrate(const PeerId& peer_id, const SocketAddr& local_addr, Instant now);

  // ---- Membership (the user's actions) and the tick

  // Leaves the current leaf and starts joining `place` through `contact`, a known member.
  Effects join(const GestureKey& place, const PeerId& contact, const SocketAddr& addr, Instant now);
  // Leaves the current leaf and opens `place` with nobody known there.
  Effects open_solo(const GestureKey& place);
  // Leaves the current leaf: a Leave to every member.
  Effects leave();
  // A peer was found at a place the user is at. An announcement's source can be forged, and the
  // Join (sent again twice) would land on whoever it names: until `addr` has proved itself, it
  // gets only a probe, and the Join goes once it answers, if the user has not moved meanwhile.
  Effects welcome(const GestureKey& place, const PeerId& peer, const SocketAddr& addr, Instant now);
  // The user started or stopped holding talk: the new flag goes to every member at once.
  Effects set_talking(bool talking);
  // One live-audio packet to spread into the leaf.
  Effects send_audio(wire::Bytes opus);
  // The own addresses offered to peers: the bound address (when it names a host), then the
  // relay-observed one.
  std::vector<SocketAddr> self_candidates() const;
  // The own entry, then one per member with its age in whole seconds.
  std::vector<schema::leaf::Entry> snapshot_roster(Instant now) const;
  // Once a second: expiry of old state, eviction, join re-sends, pings and the roster.
  Effects tick(Instant now);

  // ---- Inbound frames

  // One datagram of `bytes` from `from`, already decoded. Never fails: what does not fit is
  // ignored. What goes to an address that has not proved it receives our datagrams stays within
  // what `AddressGuard` allows; a larger answer waits for the proof.
  Effects on_inbound(const SocketAddr& from, const schema::Frame& frame, Instant now, size_t bytes);
  // The same, with the size of the frame as encoded.
  Effects on_inbound(const SocketAddr& from, const schema::Frame& frame, Instant now);

  // What the receive loop hands over of the relay traffic between peers: the effects, and
  // whether the client may now be told of the peer at that address.
  struct Heard {
    Effects effects;
    bool discovered = false;
  };
  // Another node's hello (a punch, or its greeting when it found this node on the local
  // network): answered with a pong; the sender enters the routing table and, under the share
  // rule, is sent this node's own listings, so that a node that comes up later learns at once
  // which places hold voices here. The client hears of the sender, and the listings go, once its
  // address is proven; until then the sender is asked to prove it.
  Heard on_hello(const SocketAddr& from, const schema::bootstrap::Hello& hello, size_t bytes,
                 Instant now);
  // A hello from the relay, which asks this node to show that it receives the relay's datagrams
  // before it introduces the node to others: answered with a pong echoing its id, within the
  // relay address's own allowance (it can be forged like any other), and nothing else. The relay is
  // no peer to enter into the routing table, send the own listings or ask to prove itself; and a
  // hello of ours there would take the place of the relay client's last one, whose id the relay's
  // introductions carry.
  Effects on_relay_hello(const SocketAddr& from, const schema::bootstrap::Hello& hello,
                         size_t bytes, Instant now);
  // A pong from another node (not the relay). When it echoes the id of our hello to `from`,
  // `from` is proven and gets what it was owed.
  Heard on_pong(const SocketAddr& from, const schema::bootstrap::Pong& pong, size_t bytes,
                Instant now);
  // A DHT answer from `from` matched one of our queries: `from` is proven and gets what it was
  // owed.
  Effects on_answer(const SocketAddr& from, Instant now);
  // The path punched to `peer` at `from` was just proven to work: what this node sent it before
  // was lost in the NATs on the way, so it is sent again what a newcomer is sent, this node's own
  // listings (under the share rule).
  Effects welcome_newcomer(const PeerId& peer, const SocketAddr& from, Instant now);
  // The hello that asks `to` to prove itself: its id is what the pong must echo.
  schema::Frame probe_frame(const SocketAddr& to, Instant now) const;
  // The probe that punches through to `to`, an address the relay introduced, when the rate for
  // unproven addresses allows it: forged relay pongs could otherwise aim bursts of punches
  // anywhere. Its reserve for punches included, which nothing else spends.
  std::optional<schema::Frame> punch_frame(const SocketAddr& to, Instant now);
  // Whether a fetch may dial `to` over QUIC now: always when `to` is proven; otherwise only
  // within the rate for unproven addresses, which the dial then spends. A summary can name any
  // host, and each dial sends handshake packets of 1200 bytes and more until it gives up.
  bool admit_dial(const SocketAddr& to, Instant now);
  // Whether `bytes` that this node sends of its own accord, answering nobody, may go to `to` now:
  // always when `to` is proven; otherwise only within the rate for unproven addresses, which
  // they then spend.
  bool admit_unasked(const SocketAddr& to, uint64_t bytes, Instant now);
  const AddressGuard& guard() const { return guard_; }

  // ---- Blobs

  // A blob this node just published or holds: indexed, and announced to the leaf.
  Effects publish_blob(const Summary& summary, const std::optional<Digest>& root, Instant now);
  // The same, announced to `to` rather than to the current leaf: the members of the place it was
  // made at, taken when it was made.
  Effects publish_blob(const Summary& summary, const std::optional<Digest>& root, Instant now,
                       std::vector<SocketAddr> to);
  // Where an announcement made now goes: the first address of every member of the current leaf.
  std::vector<SocketAddr> announce_targets() const { return fan_out(); }
  // A peer's announcement, received from `from`.
  Effects handle_blob_announce(const Summary& summary, uint8_t hop,
                               const std::optional<Digest>& root, const SocketAddr& from);
  // A signed retraction, received or made here; passed on to the leaf when accepted.
  Effects handle_retract(const Digest& digest, const PeerId& author, uint64_t issued,
                         std::span<const uint8_t> signature, uint8_t hop, Instant now);
  // Withdraws an own blob: signs the retraction and handles it as if it had arrived with hop 0.
  // Reads the monotonic clock for the tombstone's receipt.
  Effects emit_retraction(const Identity& identity, const Digest& digest, uint64_t issued);
  Effects emit_retraction(const Identity& identity, const Digest& digest, uint64_t issued,
                          Instant now);
  // The node now holds this blob. True when it carried a state machine that was registered.
  bool on_blob_ingested(const Summary& summary, std::span<const uint8_t> payload);
  // The node no longer holds this blob (the store budget let it go): it leaves the index, and
  // this node's own provider records of it leave the DHT store, so that nothing offers it.
  void forget_blob(const Summary& summary);
  // One event for every state machine running at the current place.
  Effects sm_dispatch_all(const sm::EventTag& tag, const std::optional<PeerId>& sender,
                          Instant now);

  // ---- Small accessors

  // The peer was heard from at `addr`: recorded in the routing table unless it is this node.
  void dht_observe(const PeerId& peer, const SocketAddr& addr, Instant now);
  // Marks a place as wanted: blobs announced near it are fetched.
  void note_interest(const GestureKey& key, Instant now);
  size_t dht_provider_count() const;
  std::vector<TombstoneRow> tombstones_snapshot() const;
  std::vector<schema::dht::Contact> dht_unverified_contacts() const;
  // Copies of the member records of the current leaf; empty without one.
  std::vector<LeafMember> members() const;

  // Whether `key` is the same place as one this node joined or opened since start.
  bool knows_place(const GestureKey& key) const;
  bool is_greeted(const PeerId& peer) const { return greeted_.contains(peer); }
  size_t greeted_count() const { return greeted_.size(); }
  size_t shared_count() const { return shared_at_.size(); }
  Instant next_ping() const { return next_ping_; }
  Instant next_roster() const { return next_roster_; }

  // Known blob summaries by place, the gossip bookkeeping around them and the tombstones.
  BlobDiscovery discovery;
  // Routing table and provider store, placed around this node's own id.
  DhtState dht;
  // The address the UDP control socket is bound to.
  SocketAddr local_addr;
  // The own address as the relay saw it; written by the session from a relay pong.
  std::optional<SocketAddr> observed;
  // Live audio relay; its `talking` flag is the user's.
  Talkie talkie;
  // The service manifests held and their instances at the current place.
  ManifestRegistry registry;
  // The node's own identity key. Never a member of its own leaf.
  PeerId peer_id;
  // The membership table of the current place; absent at no place.
  std::optional<Leaf> leaf;
  // The relay's own id, written by the receive loop from the configured relay's pong.
  std::optional<PeerId> relay_peer;

 private:
  using Targets = std::vector<RelayTarget>;

  // (member, first address) of every member with an address, in the table's order.
  Targets member_targets() const;
  // First address of every member with an address: where announcements and retractions go.
  std::vector<SocketAddr> fan_out() const;
  // Leaf frames of the current leaf.
  schema::Frame join_frame(const GestureKey& leaf_id) const;
  schema::Frame ping_frame(const GestureKey& leaf_id, bool talking) const;
  // A fresh table for `place`, its state machines started afresh.
  void enter_leaf(const GestureKey& place);
  // The leaf went away without the user leaving it: nobody is left there.
  void drop_leaf();
  void add_place(const GestureKey& place);

  // When each member's Join was last answered, for those answered lately.
  std::unordered_map<PeerId, Instant> rejoin_answers_;
  // Whether a Join from member `p` may be answered now; notes the answer when it may.
  bool answer_rejoin(const PeerId& p, Instant now);

  // Inbound handlers; each returns the effects of its message.
  Effects on_join(const SocketAddr& from, const schema::leaf::Join& m, Instant now);
  Effects on_leave(const schema::leaf::Leave& m, Instant now);
  Effects on_roster(const SocketAddr& from, const schema::leaf::Roster& m, Instant now);
  Effects on_ping(const SocketAddr& from, const schema::leaf::Ping& m, Instant now);
  Effects on_dht(const SocketAddr& from, const schema::dht::Message& m, Instant now);
  Effects on_get_nearby(const SocketAddr& from, const schema::dht::GetNearby& m, Instant now);
  Effects on_listing(const SocketAddr& from, const schema::dht::Listing& m, Instant now);
  Effects on_service(const SocketAddr& from, const schema::body::Service& m, Instant now);
  // The member one of whose addresses is `addr`, or none.
  const LeafMember* member_at(const SocketAddr& addr) const;
  // Own announcements near the place for members not greeted yet, on `payer`'s allowance for
  // those whose address is not proven (members whose greeting does not fit wait for the proof).
  void greet(Effects& out, const SocketAddr& payer, Instant now);
  // Own listings to a sender heard from for the first time in a while.
  void share(const PeerId& sender, const SocketAddr& from, Instant now, Effects& out);
  // Records a sender in the routing table unless it is this node; a claim to be a verified peer
  // recorded elsewhere draws a probe, so that the peer's record follows once `from` proves it.
  void observe_sender(const PeerId& sender, const SocketAddr& from, Instant now, Effects& out);

  // ---- Anti-amplification

  // The encoded size of the sends in `effects` that go to unproven addresses; once past
  // `limit`, counting stops at the first frame beyond it.
  uint64_t unproven_bytes(const Effects& effects, Instant now, uint64_t limit = UINT64_MAX) const;
  // When nothing but a probe can go to `from` now (it is not proven, and its allowance is
  // smaller than any roster, listing or announcement), notes with `owe` what it is owed, probes
  // it and returns true: such an answer is then not even built, which would cost far more than
  // the datagram that asked.
  template <class Owe>
  bool owed_at_once(Effects& out, const SocketAddr& from, Instant now, Owe owe);
  // Bytes of the smallest roster, listing or announcement frame.
  static constexpr uint64_t kLeastAnswerFrameBytes = 64;
  // Appends `answer` to `out` when it may go now: `from` is proven, or everything unproven in
  // `out` and `answer` fits what `from` sent. Otherwise `owe` notes it among what `from` is owed
  // and a probe asks `from` to prove itself. True when appended.
  template <class Owe>
  bool answer(Effects& out, Effects answer, const SocketAddr& from, Instant now, Owe owe);
  // Appends a probe of `to` unless one went there a moment ago.
  void probe(Effects& out, const SocketAddr& to, Instant now);
  // Drops the sends to unproven addresses that the guard does not admit: paid from `payer`'s
  // allowance, or from each destination's own when there is no payer (the tick).
  void guard_sends(Effects& out, const std::optional<SocketAddr>& payer, Instant now);
  // Answers what `from` was owed, now that it is proven.
  Effects settle(const SocketAddr& from, Owed owed, Instant now);
  // Whether `addr` is among the addresses the leaf knows for `member`.
  bool is_known_at(const PeerId& member, const SocketAddr& addr) const;
  // `member` sends from `to`, which is proven: it is known there first from now on.
  void move_member(const PeerId& member, const SocketAddr& to, Instant now);
  // The roster and pings a Join is answered with, while the joiner is a member; nothing
  // otherwise.
  Effects join_answer(const SocketAddr& from, const schema::leaf::Join& m, Instant now);
  Effects nearby_answer(const SocketAddr& from, const schema::dht::GetNearby& m, Instant now);

  Instant next_ping_;
  Instant next_roster_;
  // Places joined or opened since start, by their first 17 bytes: only the user's own moves add
  // one (a leaf switch stays within a place already held), so peers cannot make it grow.
  std::unordered_set<GestureKey> places_;
  std::unordered_set<PeerId> greeted_;
  struct PendingWelcome {
    GestureKey place;
    PeerId peer;
    Instant at;
  };
  // By address, oldest first; emptied whenever the user moves.
  std::vector<std::pair<SocketAddr, PendingWelcome>> pending_welcomes_;
  // `join` without forgetting the pending welcomes.
  Effects join_through(const GestureKey& place, const PeerId& contact, const SocketAddr& addr,
                       Instant now);
  // `leave` without forgetting the pending welcomes.
  Effects leave_leaf();
  struct Shared {
    Instant at;
    uint64_t host = 0;
  };
  std::unordered_map<PeerId, Shared> shared_at_;
  // Entries of `shared_at_` per host.
  std::unordered_map<uint64_t, size_t> shared_per_host_;
  AddressGuard guard_;
  // Tickets whose pushes were allowed, by keyed hash, with the time.
  std::unordered_map<size_t, Instant> allowed_at_;
  Rng rng_;
};

using SharedSubstrate = std::shared_ptr<PoisonMutex<Substrate>>;

inline SharedSubstrate make_shared_substrate(const PeerId& peer_id, const SocketAddr& local_addr,
                                             Instant now) {
  return std::make_shared<PoisonMutex<Substrate>>(peer_id, local_addr, now);
}

// The node's DHT state as the lookup client borrows it: each step under the node mutex.
inline WithDht dht_of(SharedSubstrate node) {
  return [node = std::move(node)](const std::function<void(DhtState&)>& step) {
    auto n = node->lock();
    step(n->dht);
  };
}

}  // namespace mirvel::node
