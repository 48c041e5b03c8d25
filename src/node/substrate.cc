#include "node/substrate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "base/keyed_hash.h"
#include "content/blob.h"

namespace mirvel::node {

namespace {

void append(Effects& out, Effects more) {
  if (out.empty()) {
    out = std::move(more);
    return;
  }
  std::move(more.begin(), more.end(), std::back_inserter(out));
}

}  // namespace

std::vector<SocketAddr> reachable_first(const SocketAddr& from,
                                        std::span<const SocketAddr> candidates) {
  std::vector<SocketAddr> out;
  out.reserve(1 + candidates.size());
  out.push_back(from);
  for (const SocketAddr& c : candidates)
    if (c != from && !c.is_unspecified()) out.push_back(c);
  return out;
}

Substrate::Substrate(const PeerId& peer_id, const SocketAddr& local_addr, Instant now)
    : discovery(),
      dht(peer_id),
      local_addr(local_addr),
      talkie(peer_id),
      registry(peer_id),
      peer_id(peer_id),
      next_ping_(now + kPingPeriod),
      next_roster_(now + kRosterPeriod),
      rng_(os_seeded_rng()) {}

// ---------------------------------------------------------------------------------------------
// Small accessors

void Substrate::dht_observe(const PeerId& peer, const SocketAddr& addr, Instant now) {
  dht.observe_sender(addr, peer, now, guard_.is_proven(addr, now));
}

void Substrate::observe_sender(const PeerId& sender, const SocketAddr& from, Instant now,
                               Effects& out) {
  if (sender == dht.own_id) return;
  const bool proven = guard_.is_proven(from, now);
  if (!proven) {
    // A verified peer seen at a new address moves there only once that address answers our
    // probe; the peer itself answers it, a forger does not.
    const auto recorded = dht.table.verified_addr(sender);
    if (recorded && *recorded != from) probe(out, from, now);
  }
  dht.observe_sender(from, sender, now, proven);
}

void Substrate::note_interest(const GestureKey& key, Instant now) {
  discovery.note_interest(key, now);
}

size_t Substrate::dht_provider_count() const {
  return dht.store.len();
}

std::vector<TombstoneRow> Substrate::tombstones_snapshot() const {
  return discovery.tombstones_snapshot();
}

std::vector<schema::dht::Contact> Substrate::dht_unverified_contacts() const {
  return dht.unverified_contacts();
}

std::vector<LeafMember> Substrate::members() const {
  std::vector<LeafMember> out;
  if (!leaf) return out;
  out.reserve(leaf->member_count());
  for (const LeafMember& m : leaf->members())
    out.push_back(m);
  return out;
}

bool Substrate::knows_place(const GestureKey& key) const {
  return places_.contains(place_of(key));
}

void Substrate::add_place(const GestureKey& place) {
  places_.insert(place_of(place));
}

Substrate::Targets Substrate::member_targets() const {
  Targets out;
  if (!leaf) return out;
  out.reserve(leaf->member_count());
  for (const LeafMember& m : leaf->members())
    if (m.peer != peer_id && !m.addrs.empty()) out.emplace_back(m.peer, m.addrs.front());
  return out;
}

std::vector<SocketAddr> Substrate::fan_out() const {
  std::vector<SocketAddr> out;
  if (!leaf) return out;
  out.reserve(leaf->member_count());
  for (const LeafMember& m : leaf->members())
    if (m.peer != peer_id && !m.addrs.empty()) out.push_back(m.addrs.front());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Blobs

Effects Substrate::publish_blob(const Summary& summary, const std::optional<Digest>& root,
                                Instant now) {
  return discovery.publish(summary, root, now, fan_out());
}

Effects Substrate::publish_blob(const Summary& summary, const std::optional<Digest>& root,
                                Instant now, std::vector<SocketAddr> to) {
  return discovery.publish(summary, root, now, std::move(to));
}

Effects Substrate::handle_blob_announce(const Summary& summary, uint8_t hop,
                                        const std::optional<Digest>& root, const SocketAddr& from) {
  return discovery.on_announce(summary, hop, root, from, fan_out());
}

Effects Substrate::handle_retract(const Digest& digest, const PeerId& author, uint64_t issued,
                                  std::span<const uint8_t> signature, uint8_t hop, Instant now) {
  // Only a blob this node holds asks the store for anything: a retraction of what a peer merely
  // announced would otherwise cost a store call per forged pair of datagrams. One still on its
  // way is let go by its fetch, which checks for a retraction once it has it.
  const bool held = discovery.index().is_held(digest);
  // Read before the retraction takes the voice out of the index.
  const std::vector<GestureKey> filed_under =
      held ? discovery.index().places_of(digest) : std::vector<GestureKey>{};
  const RetractVerdict verdict = discovery.on_retract(digest, author, issued, signature, now);
  Effects out;
  if (verdict.forget && held) {
    // Offered to nobody from the moment its author's word is taken, not only once the store
    // has let it go, which may take a while; under whatever key its records were placed, which
    // may differ from the index's in the bytes that name no place. What still waits to be
    // placed is dropped under the index's keys too: the records here may have lapsed first.
    std::vector<GestureKey> keys = dht.store.keys_of(peer_id, digest);
    for (const GestureKey& key : keys)
      dht.store.forget(key, peer_id, digest);
    for (const GestureKey& key : filed_under)
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    out.push_back(effect::ForgetBlob{digest, std::move(keys)});
  }
  if (verdict.forward && hop < BlobDiscovery::kForwardBelowHop) {
    const schema::Frame frame{
        schema::SCHEMA_VERSION,
        schema::body::Blob{schema::blob::Retract{digest, author, issued,
                                                 wire::Bytes(signature.begin(), signature.end()),
                                                 static_cast<uint8_t>(hop + 1)}}};
    // The peer it came from is not left out: it may have heard it from someone else. Like an
    // announcement, one retraction never turns into more than kMaxForwardTargets datagrams.
    std::vector<SocketAddr> sent;
    for (const SocketAddr& to : fan_out()) {
      if (sent.size() >= BlobDiscovery::kMaxForwardTargets) break;
      if (std::find(sent.begin(), sent.end(), to) != sent.end()) continue;
      sent.push_back(to);
      out.push_back(effect::Send{to, frame});
    }
  }
  return out;
}

Effects Substrate::emit_retraction(const Identity& identity, const Digest& digest,
                                   uint64_t issued) {
  return emit_retraction(identity, digest, issued, MonoClock::now());
}

Effects Substrate::emit_retraction(const Identity& identity, const Digest& digest, uint64_t issued,
                                   Instant now) {
  const Signature sig = sign_retraction(identity, digest, issued);
  return handle_retract(digest, identity.peer_id(), issued, sig, 0, now);
}

bool Substrate::on_blob_ingested(const Summary& summary, std::span<const uint8_t> payload) {
  discovery.index_held(summary);
  if (!std::holds_alternative<schema::blob::StateMachine>(summary.kind)) return false;
  auto manifest = sm::decode_manifest(payload);
  if (!manifest) return false;
  return registry.register_manifest(std::move(*manifest), summary.author,
                                    leaf ? std::optional<GestureKey>(leaf->id()) : std::nullopt);
}

void Substrate::forget_blob(const Summary& summary) {
  discovery.forget(summary.digest);
  dht.store.forget(summary.gesture_key, peer_id, summary.digest);
}

// ---------------------------------------------------------------------------------------------
// Membership and the tick

schema::Frame Substrate::join_frame(const GestureKey& leaf_id) const {
  return schema::Frame{
      schema::SCHEMA_VERSION,
      schema::body::Leaf{schema::leaf::Join{leaf_id, peer_id, self_candidates(), kMaxForward}}};
}

schema::Frame Substrate::ping_frame(const GestureKey& leaf_id, bool talking) const {
  return schema::Frame{schema::SCHEMA_VERSION,
                       schema::body::Leaf{schema::leaf::Ping{leaf_id, peer_id, talking}}};
}

std::vector<SocketAddr> Substrate::self_candidates() const {
  std::vector<SocketAddr> out;
  if (!local_addr.is_unspecified()) out.push_back(local_addr);
  if (observed && std::find(out.begin(), out.end(), *observed) == out.end())
    out.push_back(*observed);
  return out;
}

std::vector<schema::leaf::Entry> Substrate::snapshot_roster(Instant now) const {
  std::vector<schema::leaf::Entry> out;
  if (!leaf) return out;
  out.reserve(1 + leaf->member_count());
  out.push_back({peer_id, self_candidates(), kMaxForward, 0});
  for (const LeafMember& m : leaf->members())
    out.push_back({m.peer, m.addrs, m.max_forward,
                   static_cast<uint32_t>(
                       std::min<uint64_t>(whole_secs_since(now, m.last_seen), UINT32_MAX))});
  return out;
}

void Substrate::enter_leaf(const GestureKey& place) {
  leaf.emplace(place, peer_id);
  add_place(place);
  registry.rebuild(place);
}

void Substrate::drop_leaf() {
  leaf.reset();
  talkie.talking = false;
  registry.clear_instances();
}

Effects Substrate::leave() {
  pending_welcomes_.clear();
  return leave_leaf();
}

Effects Substrate::leave_leaf() {
  if (!leaf) return {};
  const Leaf old = std::move(*leaf);
  leaf.reset();
  talkie.talking = false;
  greeted_.clear();
  registry.clear_instances();
  Effects out;
  const schema::Frame frame{schema::SCHEMA_VERSION,
                            schema::body::Leaf{schema::leaf::Leave{old.id(), peer_id}}};
  for (const LeafMember& m : old.members())
    if (!m.addrs.empty()) out.push_back(effect::Send{m.addrs.front(), frame});
  return out;
}

Effects Substrate::open_solo(const GestureKey& place) {
  Effects out = leave();
  greeted_.clear();
  enter_leaf(place);
  return out;
}

Effects Substrate::join(const GestureKey& place, const PeerId& contact, const SocketAddr& addr,
                        Instant now) {
  pending_welcomes_.clear();
  return join_through(place, contact, addr, now);
}

Effects Substrate::join_through(const GestureKey& place, const PeerId& contact,
                                const SocketAddr& addr, Instant now) {
  Effects out = leave_leaf();
  greeted_.clear();
  enter_leaf(place);
  leaf->expect(contact, addr, now);
  out.push_back(effect::Send{addr, join_frame(place)});
  return out;
}

Effects Substrate::welcome(const GestureKey& place, const PeerId& peer, const SocketAddr& addr,
                           Instant now) {
  if (peer == peer_id) return {};
  if (!guard_.is_proven(addr, now)) {
    std::erase_if(pending_welcomes_, [&](const auto& w) { return w.first == addr; });
    if (pending_welcomes_.size() >= kMaxPendingWelcomes)
      pending_welcomes_.erase(pending_welcomes_.begin());
    pending_welcomes_.emplace_back(addr, PendingWelcome{place, peer, now});
    Effects out;
    probe(out, addr, now);
    return out;
  }
  if (!leaf || (leaf->member_count() == 0 && leaf->join_count() == 0))
    return join_through(place, peer, addr, now);
  const LeafMember* m = leaf->member(peer);
  if ((m != nullptr && m->is_direct(now)) || leaf->is_expecting(peer) ||
      !same_place(leaf->id(), place))
    return {};
  leaf->expect(peer, addr, now);
  Effects out;
  out.push_back(effect::Send{addr, join_frame(leaf->id())});
  return out;
}

Effects Substrate::set_talking(bool talking) {
  if (talking == talkie.talking) return {};
  talkie.talking = talking;
  Effects out;
  if (!leaf) return out;
  const schema::Frame frame = ping_frame(leaf->id(), talking);
  for (const SocketAddr& to : fan_out())
    out.push_back(effect::Send{to, frame});
  return out;
}

Effects Substrate::send_audio(wire::Bytes opus) {
  if (!leaf) return {};
  return talkie.send_audio(leaf->id(), member_targets(), std::move(opus));
}

Effects Substrate::tick(Instant now) {
  dht.store.prune(now);
  discovery.expire_tombstones(now);
  std::erase_if(shared_at_, [&](const auto& e) {
    if (now - e.second.at < kShareMemory) return false;
    if (--shared_per_host_[e.second.host] == 0) shared_per_host_.erase(e.second.host);
    return true;
  });
  std::erase_if(allowed_at_, [&](const auto& e) { return now - e.second >= kPushAllowanceMemory; });
  if (!leaf) return {};

  const std::vector<PeerId> evicted = leaf->evict_stale(now, kMemberSilence);
  const auto due = leaf->due_joins(now);
  if (leaf->member_count() == 0 && leaf->join_count() == 0) {
    drop_leaf();
    return {};
  }

  Effects out;
  for (const PeerId& gone : evicted)
    append(out, sm_dispatch_all(sm::event::Left{}, gone, now));
  append(out, sm_dispatch_all(sm::event::Tick{}, std::nullopt, now));
  // What goes to an unproven member is paid from what it sent itself.
  guard_sends(out, std::nullopt, now);
  // Joins are this node's own requests, to contacts the user's moves chose: not answers.
  for (const auto& [peer, addr] : due)
    out.push_back(effect::Send{addr, join_frame(leaf->id())});

  Effects periodic;
  if (now >= next_ping_) {
    next_ping_ = now + kPingPeriod;
    const schema::Frame frame = ping_frame(leaf->id(), talkie.talking);
    for (const SocketAddr& to : fan_out()) {
      periodic.push_back(effect::Send{to, frame});
      // Members prove their addresses, and renew the proof before it lapses, by answering a
      // probe that goes with the pings.
      if (!guard_.is_proven(to, now) || guard_.needs_reprobe(to, now)) probe(periodic, to, now);
    }
  }
  if (now >= next_roster_) {
    next_roster_ = now + kRosterPeriod;
    // A roster is hundreds of times a ping: it goes only to a member whose address has shown it
    // is the member's.
    auto targets = leaf->random_members(rng_, {});
    std::erase_if(targets, [&](const auto& t) { return !guard_.is_proven(t.second, now); });
    if (!targets.empty()) {
      periodic.push_back(effect::Send{
          targets.front().second,
          schema::Frame{schema::SCHEMA_VERSION, schema::body::Leaf{schema::leaf::Roster{
                                                    leaf->id(), snapshot_roster(now)}}}});
    }
  }
  guard_sends(periodic, std::nullopt, now);
  append(out, std::move(periodic));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Inbound frames

namespace {

// The sender a message names, for the kinds that take part in the share rule.
std::optional<PeerId> sender_of(const schema::Body& body) {
  if (const auto* l = std::get_if<schema::body::Leaf>(&body)) {
    if (const auto* j = std::get_if<schema::leaf::Join>(&l->message)) return j->peer_id;
    if (const auto* p = std::get_if<schema::leaf::Ping>(&l->message)) return p->peer_id;
    return std::nullopt;
  }
  if (const auto* d = std::get_if<schema::body::Dht>(&body)) {
    return std::visit(
        [](const auto& m) -> std::optional<PeerId> {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, schema::dht::FindNode> ||
                        std::is_same_v<M, schema::dht::Provide> ||
                        std::is_same_v<M, schema::dht::GetProviders> ||
                        std::is_same_v<M, schema::dht::GetNearby> ||
                        std::is_same_v<M, schema::dht::Listing>)
            return m.peer_id;
          else
            return std::nullopt;
        },
        d->message);
  }
  return std::nullopt;
}

}  // namespace

Effects Substrate::on_inbound(const SocketAddr& from, const schema::Frame& frame, Instant now) {
  return on_inbound(from, frame, now, wire::encode(frame).size());
}

Effects Substrate::on_inbound(const SocketAddr& from, const schema::Frame& frame, Instant now,
                              size_t bytes) {
  guard_.received(from, bytes);
  Effects out;
  if (const auto* l = std::get_if<schema::body::Leaf>(&frame.body)) {
    out = std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, schema::leaf::Join>)
            return on_join(from, m, now);
          else if constexpr (std::is_same_v<M, schema::leaf::Leave>)
            return on_leave(m, now);
          else if constexpr (std::is_same_v<M, schema::leaf::Roster>)
            return on_roster(from, m, now);
          else
            return on_ping(from, m, now);
        },
        l->message);
    greet(out, from, now);
  } else if (const auto* d = std::get_if<schema::body::Dht>(&frame.body)) {
    out = on_dht(from, d->message, now);
  } else if (const auto* b = std::get_if<schema::body::Blob>(&frame.body)) {
    if (const auto* a = std::get_if<schema::blob::Announce>(&b->message)) {
      out = handle_blob_announce(a->summary, a->hop, a->root, from);
    } else {
      const auto& r = std::get<schema::blob::Retract>(b->message);
      out = handle_retract(r.digest, r.peer_id, r.issued, r.sig, r.hop, now);
    }
  } else if (const auto* svc = std::get_if<schema::body::Service>(&frame.body)) {
    out = on_service(from, *svc, now);
  }
  // Relay traffic is the receive loop's own business.
  if (auto sender = sender_of(frame.body)) share(*sender, from, now, out);
  guard_sends(out, from, now);
  return out;
}

Effects Substrate::on_join(const SocketAddr& from, const schema::leaf::Join& m, Instant now) {
  const PeerId& p = m.peer_id;
  if (p == peer_id) return {};
  const bool known = knows_place(m.leaf);

  // Two nodes that opened one place under keys differing only in the heading meet in the leaf
  // with the smaller id: the one with the greater id switches when the other's Join arrives.
  if (leaf && leaf->id() != m.leaf && same_place(leaf->id(), m.leaf) && leaf->member_count() == 0 &&
      (leaf->join_count() == 0 || (leaf->is_joining_only(p) && m.leaf < leaf->id()))) {
    enter_leaf(m.leaf);
  }

  std::vector<SocketAddr> addrs = reachable_first(from, m.candidates);
  // The replying Pings go to every address: a peer must not turn one Join into a flood aimed
  // at addresses of its choosing. The table keeps no more than this anyway.
  if (addrs.size() > Leaf::kMaxMemberAddrs) addrs.resize(Leaf::kMaxMemberAddrs);
  const bool proven = guard_.is_proven(from, now);

  bool was_member = false;
  if (!leaf) {
    if (!known) return {};
    leaf.emplace(m.leaf, peer_id);
    registry.rebuild(m.leaf);
  } else if (leaf->id() == m.leaf) {
    was_member = leaf->member(p) != nullptr;
  } else {
    return {};
  }
  auto owe = [&](Owed& o) {
    o.join = m;
    if (o.join->candidates.size() > Leaf::kMaxMemberAddrs)
      o.join->candidates.resize(Leaf::kMaxMemberAddrs);
  };
  if (was_member && !proven && !is_known_at(p, from)) {
    // Anyone can send a Join in a member's name from any source: the member moves there (and
    // gets its answer) only once that address has proved itself.
    Effects out;
    owe(guard_.owed(from));
    probe(out, from, now);
    return out;
  }
  leaf->observe(p, addrs, m.max_forward, std::nullopt, now);
  // A full table admits nobody new, and then owes no answer either: a roster of a full leaf is
  // hundreds of times the size of the Join, a gift to whoever forged the Join's source.
  if (leaf->member(p) == nullptr) return {};
  // Only answers that go out count against the rate: a rejoin from an unproven source is owed,
  // and owing it must not hold back the member's genuine rejoins.
  if (was_member && proven && !answer_rejoin(p, now)) return {};

  Effects out;
  if (!was_member) out = sm_dispatch_all(sm::event::Joined{}, p, now);
  if (!owed_at_once(out, from, now, owe)) answer(out, join_answer(from, m, now), from, now, owe);
  return out;
}

bool Substrate::is_known_at(const PeerId& member, const SocketAddr& addr) const {
  const LeafMember* m = leaf ? leaf->member(member) : nullptr;
  return m != nullptr && std::find(m->addrs.begin(), m->addrs.end(), addr) != m->addrs.end();
}

void Substrate::move_member(const PeerId& member, const SocketAddr& to, Instant now) {
  const LeafMember* known = leaf ? leaf->member(member) : nullptr;
  if (known == nullptr || is_known_at(member, to)) return;
  // Where the member itself sends from comes first, ahead of what it was known at.
  std::vector<SocketAddr> addrs{to};
  addrs.insert(addrs.end(), known->addrs.begin(), known->addrs.end());
  leaf->observe(member, std::move(addrs), known->max_forward, std::nullopt, now);
}

Effects Substrate::join_answer(const SocketAddr& from, const schema::leaf::Join& m, Instant now) {
  if (!leaf || leaf->id() != m.leaf || leaf->member(m.peer_id) == nullptr) return {};
  std::vector<SocketAddr> addrs = reachable_first(from, m.candidates);
  if (addrs.size() > Leaf::kMaxMemberAddrs) addrs.resize(Leaf::kMaxMemberAddrs);
  // A member's Join that waited for its source to be proven moves the member there now.
  if (!is_known_at(m.peer_id, from))
    leaf->observe(m.peer_id, addrs, m.max_forward, std::nullopt, now);
  Effects out;
  out.push_back(effect::Send{
      from, schema::Frame{schema::SCHEMA_VERSION,
                          schema::body::Leaf{schema::leaf::Roster{m.leaf, snapshot_roster(now)}}}});
  // The real talking flag travels in the periodic Pings.
  const schema::Frame ping = ping_frame(m.leaf, false);
  for (const SocketAddr& to : addrs)
    out.push_back(effect::Send{to, ping});
  return out;
}

bool Substrate::answer_rejoin(const PeerId& p, Instant now) {
  if (auto it = rejoin_answers_.find(p); it != rejoin_answers_.end()) {
    if (now - it->second < kRejoinAnswerInterval) return false;
    it->second = now;
    return true;
  }
  if (rejoin_answers_.size() >= kMaxRejoinAnswers)
    std::erase_if(rejoin_answers_,
                  [&](const auto& e) { return now - e.second >= kRejoinAnswerInterval; });
  if (rejoin_answers_.size() >= kMaxRejoinAnswers) return false;
  rejoin_answers_.emplace(p, now);
  return true;
}

Effects Substrate::on_leave(const schema::leaf::Leave& m, Instant now) {
  if (!leaf || leaf->id() != m.leaf) return {};
  const bool was_member = leaf->member(m.peer_id) != nullptr;
  leaf->remove(m.peer_id);
  if (leaf->member_count() == 0 && leaf->join_count() == 0) {
    drop_leaf();
    return {};
  }
  if (was_member) return sm_dispatch_all(sm::event::Left{}, m.peer_id, now);
  return {};
}

Effects Substrate::on_roster(const SocketAddr& from, const schema::leaf::Roster& m, Instant now) {
  if (!leaf || leaf->id() != m.leaf || m.members.empty()) return {};
  const schema::leaf::Entry& author = m.members.front();
  const LeafMember* known = leaf->member(author.peer_id);
  // Whom a roster names is taken only from a peer this node is talking with; anyone else could
  // fill the table with invented members.
  const bool trusted =
      (known != nullptr && known->is_direct(now)) || leaf->is_expecting(author.peer_id);

  std::vector<PeerId> joined;
  auto enter = [&](const PeerId& peer, std::vector<SocketAddr> addrs, uint8_t max_forward,
                   std::optional<Duration> age) {
    const bool was = leaf->member(peer) != nullptr;
    leaf->observe(peer, std::move(addrs), max_forward, age, now);
    if (!was && leaf->member(peer) != nullptr) joined.push_back(peer);
  };
  if (author.peer_id != peer_id)
    enter(author.peer_id, reachable_first(from, author.addrs), author.max_forward, std::nullopt);
  for (size_t i = 1; i < m.members.size(); ++i) {
    const schema::leaf::Entry& e = m.members[i];
    if (e.peer_id == peer_id) continue;
    if (!trusted) break;
    enter(e.peer_id, e.addrs, e.max_forward, std::chrono::seconds(uint64_t{e.last_seen_secs} + 1));
  }

  Effects out;
  for (const PeerId& p : joined)
    append(out, sm_dispatch_all(sm::event::Joined{}, p, now));
  return out;
}

Effects Substrate::on_ping(const SocketAddr& from, const schema::leaf::Ping& m, Instant now) {
  if (!leaf || leaf->id() != m.leaf) return {};
  if (leaf->member(m.peer_id) != nullptr && !is_known_at(m.peer_id, from)) {
    // A member pinging from an address not known for it has moved (its program restarted on
    // another port, say): that address comes first from now on, as the source of a Join does.
    // Others' reports of the move do not override what the member said itself lately. A Ping's
    // source can be forged, so the move waits for the address to prove itself, and until then
    // the Ping neither refreshes the member nor says whether it talks.
    if (!guard_.is_proven(from, now)) {
      Effects out;
      guard_.owed(from).moved = m.peer_id;
      probe(out, from, now);
      return out;
    }
    move_member(m.peer_id, from, now);
  }
  if (leaf->touch(m.peer_id, m.talking, now)) return {};
  leaf->observe(m.peer_id, {from}, kMaxForward, std::nullopt, now);
  // A full table, or our own id echoed back, admits nobody.
  if (leaf->member(m.peer_id) == nullptr) return {};
  Effects out = sm_dispatch_all(sm::event::Joined{}, m.peer_id, now);
  // Its greeting waits for its address to prove itself: ask at once.
  if (!guard_.is_proven(from, now)) probe(out, from, now);
  return out;
}

Effects Substrate::on_dht(const SocketAddr& from, const schema::dht::Message& msg, Instant now) {
  using namespace schema::dht;
  const bool proven = guard_.is_proven(from, now);
  auto request = [&](const PeerId& sender, Effects reply) {
    Effects out;
    // The handler recorded the sender; a verified peer it refused to move still points
    // elsewhere, and the probe lets `from` prove that it is the peer's new address.
    if (!proven && sender != dht.own_id) {
      const auto recorded = dht.table.verified_addr(sender);
      if (recorded && *recorded != from) probe(out, from, now);
    }
    // The asker takes one answer per query: one that does not fit now waits for the proof
    // whole, rather than going out cut short.
    answer(out, std::move(reply), from, now, [&](Owed& o) { o.request = msg; });
    return out;
  };
  if (const auto* m = std::get_if<FindNode>(&msg))
    return request(m->peer_id,
                   dht.handle_find_node(m->query_id, m->target, from, m->peer_id, now, proven));
  if (const auto* m = std::get_if<GetProviders>(&msg))
    return request(m->peer_id,
                   dht.handle_get_providers(m->query_id, m->key, from, m->peer_id, now, proven));
  if (const auto* m = std::get_if<Provide>(&msg)) {
    Effects out;
    observe_sender(m->peer_id, from, now, out);
    // This node keeps its own records itself. One a peer names it in is hearsay at best (the
    // listing of a voice it let go, passed back by a node that still lists it) and forged at
    // worst, and it would count among the node's own, which nothing else pushes out.
    if (m->provider.peer_id != peer_id) dht.store.put(m->key, m->provider, now, network_host(from));
    return out;
  }
  if (const auto* m = std::get_if<GetNearby>(&msg)) return on_get_nearby(from, *m, now);
  if (const auto* m = std::get_if<Listing>(&msg)) return on_listing(from, *m, now);
  // Announce, Nodes and Providers belong to the receive loop and the lookup client.
  return {};
}

Effects Substrate::on_get_nearby(const SocketAddr& from, const schema::dht::GetNearby& m,
                                 Instant now) {
  Effects out;
  observe_sender(m.peer_id, from, now, out);
  auto owe = [&](Owed& o) { o.nearby = m; };
  if (!owed_at_once(out, from, now, owe)) answer(out, nearby_answer(from, m, now), from, now, owe);
  return out;
}

Effects Substrate::nearby_answer(const SocketAddr& from, const schema::dht::GetNearby& m,
                                 Instant now) {
  Effects out;
  DigestSet listed;
  for (dht::ListingRow& row : dht.store.listings_near(m.key, BlobDiscovery::kNearbyNearest, now)) {
    listed.insert(row.summary.digest);
    out.push_back(
        send(from, schema::body::Dht{schema::dht::Listing{row.key, std::move(row.summary),
                                                          std::move(row.provider), peer_id}}));
  }
  for (schema::Frame& f : discovery.nearby_announce_frames_excluding(m.key, listed))
    out.push_back(effect::Send{from, std::move(f)});
  return out;
}

Effects Substrate::on_listing(const SocketAddr& from, const schema::dht::Listing& m, Instant now) {
  Effects out;
  observe_sender(m.peer_id, from, now, out);
  // Not the node's own, as with a `Provide`.
  if (m.provider.peer_id != peer_id)
    dht.store.put_listing(m.key, m.provider, m.summary, now, network_host(from));
  const schema::dht::Provider& p = m.provider;
  // Only a ticket makes the record's root a content daemon's; a record without one stands for a
  // recording served over QUIC, which no daemon should be asked to pin.
  append(out, handle_blob_announce(
                  m.summary, 0,
                  p.pemto_endpoint.empty() ? std::nullopt : std::optional<Digest>(p.root), from));

  if (p.peer_id == peer_id || p.pemto_endpoint.empty()) return out;
  if (!dht.store.lists_under(m.key, peer_id, now)) return out;
  // Each allowance starts a worker on the host: one per ticket while the last one still holds,
  // and only so many tickets at a time.
  const size_t ticket = keyed_hash(p.pemto_endpoint);
  auto it = allowed_at_.find(ticket);
  if (it != allowed_at_.end() && now - it->second < kPushAllowanceMemory) return out;
  if (it == allowed_at_.end() && allowed_at_.size() >= kMaxPushAllowances) return out;
  allowed_at_[ticket] = now;
  out.push_back(effect::AllowPushFrom{p.pemto_endpoint});
  return out;
}

const LeafMember* Substrate::member_at(const SocketAddr& addr) const {
  if (!leaf) return nullptr;
  for (const LeafMember& m : leaf->members())
    if (std::find(m.addrs.begin(), m.addrs.end(), addr) != m.addrs.end()) return &m;
  return nullptr;
}

Effects Substrate::on_service(const SocketAddr& from, const schema::body::Service& m, Instant now) {
  if (!leaf || leaf->id() != m.leaf) return {};
  if (is_talkie_envelope(m.envelope)) {
    auto body = decode_relay_body(m.envelope.payload);
    if (!body) return {};
    // Live packets are not signed: anyone can send them, naming any source. Only a member, from
    // an address this node knows for it, may hand one over, and only for a source that is a
    // member too; a stranger's packets would otherwise be played here and spread through the
    // leaf. Nor do they count as hearing anyone: a forged packet would keep a member that left
    // looking present. Members' pings say who is there.
    if (member_at(from) == nullptr || leaf->member(body->src) == nullptr) return {};
    return talkie.handle_relay(m.leaf, body->src, body->seq, std::move(body->opus),
                               member_targets(), from, now);
  }
  if (!registry.has_instance(m.envelope.service)) return {};
  const LeafMember* sender = member_at(from);
  return registry.handle_envelope(
      m.envelope, sender != nullptr ? std::optional<PeerId>(sender->peer) : std::nullopt,
      member_targets(), now);
}

void Substrate::greet(Effects& out, const SocketAddr& payer, Instant now) {
  if (!leaf) return;
  std::vector<SocketAddr> to_greet;
  std::vector<PeerId> peers;
  for (const LeafMember& m : leaf->members()) {
    if (m.peer == peer_id || m.addrs.empty() || greeted_.contains(m.peer)) continue;
    to_greet.push_back(m.addrs.front());
    peers.push_back(m.peer);
  }
  if (peers.empty()) return;
  const std::vector<schema::Frame> frames = discovery.greeting_frames(leaf->id(), peer_id);
  uint64_t frame_bytes = 0;
  for (const schema::Frame& f : frames)
    frame_bytes += wire::encode(f).size();
  if (greeted_.size() + peers.size() > kMaxGreeted)
    std::erase_if(greeted_, [&](const PeerId& p) { return leaf->member(p) == nullptr; });
  uint64_t spent = unproven_bytes(out, now);
  for (size_t i = 0; i < peers.size(); ++i) {
    // A member whose address has not proved itself is greeted once it has (or when the
    // greeting fits what the datagram's sender sent); until then it stays ungreeted.
    if (frame_bytes > 0 && !guard_.is_proven(to_greet[i], now)) {
      if (!guard_.fits(payer, spent + frame_bytes, now)) continue;
      spent += frame_bytes;
    }
    for (const schema::Frame& f : frames)
      out.push_back(effect::Send{to_greet[i], f});
    greeted_.insert(peers[i]);
  }
}

void Substrate::share(const PeerId& sender, const SocketAddr& from, Instant now, Effects& out) {
  if (sender == dht.own_id) return;
  auto it = shared_at_.find(sender);
  if (it != shared_at_.end() && now - it->second.at < kShareMemory) return;
  const uint64_t host = network_host(from);
  // A host that named its share of senders lately gets no more listings for new names: each
  // share is up to kMaxSharedListings datagrams.
  if (it == shared_at_.end()) {
    auto per_host = shared_per_host_.find(host);
    if (per_host != shared_per_host_.end() && per_host->second >= kMaxSharedPerHost) return;
  }

  auto owe = [&](Owed& o) { o.share = sender; };
  if (owed_at_once(out, from, now, owe)) return;
  std::vector<dht::ListingRow> own = dht.store.listings_of(peer_id, now);
  if (own.size() > kMaxSharedListings) own.resize(kMaxSharedListings);
  Effects listings;
  for (dht::ListingRow& row : own)
    listings.push_back(
        send(from, schema::body::Dht{schema::dht::Listing{row.key, std::move(row.summary),
                                                          std::move(row.provider), peer_id}}));
  // Not noted as shared until the listings go out: an unproven address gets them once proven.
  if (!answer(out, std::move(listings), from, now, owe)) return;

  if (it != shared_at_.end()) {
    if (it->second.host != host) {
      --shared_per_host_[it->second.host];
      ++shared_per_host_[host];
    }
    it->second = Shared{now, host};
    return;
  }
  // Full: the sender shared with longest ago makes room.
  if (shared_at_.size() >= kMaxSharedPeers) {
    auto oldest = shared_at_.begin();
    for (auto e = shared_at_.begin(); e != shared_at_.end(); ++e)
      if (e->second.at < oldest->second.at) oldest = e;
    if (--shared_per_host_[oldest->second.host] == 0) shared_per_host_.erase(oldest->second.host);
    shared_at_.erase(oldest);
  }
  shared_at_.emplace(sender, Shared{now, host});
  ++shared_per_host_[host];
}

// ---------------------------------------------------------------------------------------------
// Anti-amplification

uint64_t Substrate::unproven_bytes(const Effects& effects, Instant now, uint64_t limit) const {
  uint64_t n = 0;
  for (const Effect& e : effects) {
    if (n > limit) break;
    if (const auto* s = std::get_if<effect::Send>(&e); s && !guard_.is_proven(s->to, now))
      n += wire::encode(s->frame).size();
  }
  return n;
}

template <class Owe>
bool Substrate::owed_at_once(Effects& out, const SocketAddr& from, Instant now, Owe owe) {
  if (guard_.is_proven(from, now) || guard_.headroom(from, now) >= kLeastAnswerFrameBytes)
    return false;
  owe(guard_.owed(from));
  probe(out, from, now);
  return true;
}

template <class Owe>
bool Substrate::answer(Effects& out, Effects reply, const SocketAddr& from, Instant now, Owe owe) {
  bool fits = guard_.is_proven(from, now);
  if (!fits) {
    const uint64_t room = guard_.headroom(from, now);
    const uint64_t more = unproven_bytes(reply, now, room);
    fits = more == 0 || more + unproven_bytes(out, now, room) <= room;
  }
  if (fits) {
    append(out, std::move(reply));
    return true;
  }
  owe(guard_.owed(from));
  probe(out, from, now);
  return false;
}

void Substrate::probe(Effects& out, const SocketAddr& to, Instant now) {
  if (guard_.probe_due(to, now)) out.push_back(effect::Send{to, probe_frame(to, now)});
}

schema::Frame Substrate::probe_frame(const SocketAddr& to, Instant now) const {
  return schema::Frame{schema::SCHEMA_VERSION, schema::body::Bootstrap{schema::bootstrap::Hello{
                                                   guard_.cookie(to, now), peer_id}}};
}

std::optional<schema::Frame> Substrate::punch_frame(const SocketAddr& to, Instant now) {
  schema::Frame f = probe_frame(to, now);
  if (!guard_.admit_punch(to, wire::encode(f).size(), now)) return std::nullopt;
  return f;
}

bool Substrate::admit_dial(const SocketAddr& to, Instant now) {
  return guard_.admit_shared(to, kDialBytes, now);
}

bool Substrate::admit_unasked(const SocketAddr& to, uint64_t bytes, Instant now) {
  return guard_.admit_shared(to, bytes, now);
}

void Substrate::guard_sends(Effects& out, const std::optional<SocketAddr>& payer, Instant now) {
  std::erase_if(out, [&](const Effect& e) {
    const auto* s = std::get_if<effect::Send>(&e);
    if (s == nullptr || guard_.is_proven(s->to, now)) return false;
    return !guard_.admit(s->to, payer ? *payer : s->to, wire::encode(s->frame).size(), now);
  });
}

Effects Substrate::settle(const SocketAddr& from, Owed owed, Instant now) {
  Effects out;
  if (owed.moved) move_member(*owed.moved, from, now);
  if (auto w = std::find_if(pending_welcomes_.begin(), pending_welcomes_.end(),
                            [&](const auto& e) { return e.first == from; });
      w != pending_welcomes_.end()) {
    const PendingWelcome pending = w->second;
    pending_welcomes_.erase(w);
    if (now - pending.at < kPendingWelcomeAge)
      append(out, welcome(pending.place, pending.peer, from, now));
  }
  if (owed.join) append(out, join_answer(from, *owed.join, now));
  if (owed.request) append(out, on_dht(from, *owed.request, now));
  if (owed.nearby) append(out, nearby_answer(from, *owed.nearby, now));
  if (owed.share) share(*owed.share, from, now, out);
  // Members at this address that waited for it to be proven.
  greet(out, from, now);
  guard_sends(out, from, now);
  return out;
}

Substrate::Heard Substrate::on_hello(const SocketAddr& from, const schema::bootstrap::Hello& hello,
                                     size_t bytes, Instant now) {
  guard_.received(from, bytes);
  Heard heard;
  if (hello.peer_id == peer_id) return heard;
  observe_sender(hello.peer_id, from, now, heard.effects);
  heard.effects.push_back(
      send(from, schema::body::Bootstrap{schema::bootstrap::Pong{hello.id, from, {}, peer_id}}));
  // A node that comes up later learns at once which places hold voices here: the hello draws
  // the own listings under the share rule (once the address is proven, like any listings).
  share(hello.peer_id, from, now, heard.effects);
  if (guard_.is_proven(from, now)) {
    heard.discovered = true;
  } else {
    // The client greets a discovered peer with an announcement of its place, several times the
    // hello: only once the address has answered a hello of ours.
    guard_.owed(from).discovered = true;
    probe(heard.effects, from, now);
  }
  guard_sends(heard.effects, from, now);
  return heard;
}

Effects Substrate::on_relay_hello(const SocketAddr& from, const schema::bootstrap::Hello& hello,
                                  size_t bytes, Instant now) {
  guard_.received(from, bytes);
  Effects out;
  out.push_back(
      send(from, schema::body::Bootstrap{schema::bootstrap::Pong{hello.id, from, {}, peer_id}}));
  // Not from the rate strangers share: hellos forged from anywhere spend that, and the relay
  // whose hello goes unanswered never answers nor introduces this node.
  if (!guard_.admit_own(from, wire::encode(std::get<effect::Send>(out.back()).frame).size(), now))
    out.clear();
  return out;
}

Substrate::Heard Substrate::on_pong(const SocketAddr& from, const schema::bootstrap::Pong& pong,
                                    size_t bytes, Instant now) {
  guard_.received(from, bytes);
  Heard heard;
  const AddressGuard::PongVerdict verdict = guard_.pong(from, pong.id, now);
  if (pong.peer_id) observe_sender(*pong.peer_id, from, now, heard.effects);
  if (verdict == AddressGuard::PongVerdict::Halfway) probe(heard.effects, from, now);
  if (verdict != AddressGuard::PongVerdict::Proved) {
    guard_sends(heard.effects, from, now);
    return heard;
  }
  Owed owed = guard_.take_owed(from);
  heard.discovered = owed.discovered;
  append(heard.effects, settle(from, std::move(owed), now));
  return heard;
}

Effects Substrate::welcome_newcomer(const PeerId& peer, const SocketAddr& from, Instant now) {
  Effects out;
  share(peer, from, now, out);
  guard_sends(out, from, now);
  return out;
}

Effects Substrate::on_answer(const SocketAddr& from, Instant now) {
  guard_.prove(from, now);
  return settle(from, guard_.take_owed(from), now);
}

// ---------------------------------------------------------------------------------------------
// State machines

Effects Substrate::sm_dispatch_all(const sm::EventTag& tag, const std::optional<PeerId>& sender,
                                   Instant now) {
  return registry.dispatch_all(tag, sender, member_targets(), now);
}

}  // namespace mirvel::node
