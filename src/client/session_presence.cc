// Presence: what peers announce, who is here, and telling peers where the user is.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/print.h"
#include "base/thread.h"
#include "client/session.h"
#include "client/session_detail.h"
#include "schema/sketch.h"
#include "schema/wire.h"

namespace mirvel::client {

using schema::blob::Summary;

schema::Frame Session::here_announcement(const Candidate& place) const {
  schema::dht::Announce a;
  a.key = place.key;
  // The bound address may be 0.0.0.0, which names no host to a peer: the node address is this
  // machine's own.
  a.from = observed_ ? *observed_ : net_.host.local_addr;
  a.path.reserve(place.sketch.size());
  for (const Point& p : place.sketch)
    a.path.emplace_back(schema::sketch::quantise(p.x), schema::sketch::quantise(p.y));
  a.hop = 0;
  a.peer_id = own_id();
  return schema::Frame{schema::SCHEMA_VERSION, schema::body::Dht{schema::dht::Message{a}}};
}

namespace {

// The addresses of `to` that `here` may go to now. A peer seen is no address proven: the source
// of a place announcement can be forged, and so can a relay's pong or an mDNS record, while the
// here-announcement is several times what made the peer seen. What goes to addresses that have
// not shown they receive this node's datagrams is paid from the rate they all share.
std::vector<SocketAddr> admitted(node::Substrate& node, const schema::Frame& here,
                                 const std::vector<SocketAddr>& to, Instant now) {
  const uint64_t bytes = wire::encode(here).size();
  std::vector<SocketAddr> out;
  for (const SocketAddr& addr : to)
    if (node.admit_unasked(addr, bytes, now)) out.push_back(addr);
  return out;
}

}  // namespace

void Session::announce_here_to(const SocketAddr& addr) {
  if (!current_) return;
  const schema::Frame here = here_announcement(*current_);
  std::vector<SocketAddr> to;
  {
    auto node = net_.host.substrate->lock();
    to = admitted(*node, here, {addr}, now());
  }
  for (const SocketAddr& a : to)
    net_.host.send_frame(here, a);
}

void Session::announce_presence(const Candidate& place) {
  const Instant t = now();
  const schema::Frame here = here_announcement(place);
  std::vector<SocketAddr> to;
  for (const auto& [addr, seen] : peers_seen_)
    if (whole_secs_since(t, seen) <= kPeerMemorySecs) to.push_back(addr);
  {
    // Peers found once on the local network are not seen again by the session, but the DHT
    // keeps hearing from them: those heard directly lately are told too.
    auto node = net_.host.substrate->lock();
    const auto& dht = node->dht;
    for (const auto& record : dht.table.nearest(dht.own_key, dht.table.len())) {
      if (record.peer == own_id() || (node->relay_peer && *node->relay_peer == record.peer))
        continue;
      if (auto addr = dht.direct_addr(record.peer, kPresenceHeardWithin, t))
        if (std::find(to.begin(), to.end(), *addr) == to.end()) to.push_back(*addr);
    }
    to = admitted(*node, here, to, t);
  }
  for (const SocketAddr& addr : to)
    net_.host.send_frame(here, addr);
}

bool Session::see_peer(const SocketAddr& addr, Instant t) {
  auto [it, inserted] = peers_seen_.insert_or_assign(addr, t);
  if (!inserted) return false;
  prune_peers();
  if (peers_seen_.size() > kMaxPeersSeen) {
    auto oldest = peers_seen_.end();
    for (auto i = peers_seen_.begin(); i != peers_seen_.end(); ++i)
      if (i->first != addr && (oldest == peers_seen_.end() || i->second < oldest->second))
        oldest = i;
    if (oldest != peers_seen_.end()) peers_seen_.erase(oldest);
  }
  return true;
}

void Session::prune_peers() {
  const Instant t = now();
  std::erase_if(peers_seen_,
                [&](const auto& e) { return whole_secs_since(t, e.second) > kPeerMemorySecs; });
}

void Session::welcome_if_here(const GestureKey& key, const PeerId& peer, const SocketAddr& addr) {
  if (!current_ || !same_place(key, current_->key)) return;
  mirvel::print_to(stdout, "welcoming {} at {}\n", peer.short_hex(), key);
  node::Effects effects;
  {
    auto node = net_.host.substrate->lock();
    effects = node->welcome(key, peer, addr, now());
  }
  net_.host.apply(std::move(effects));
}

namespace {

// Announces the own blobs near `key` to the leaf the node is in now.
void reannounce(const node::Host& host, const GestureKey& key, Instant now) {
  std::vector<Summary> mine;
  {
    auto node = host.substrate->lock();
    for (auto& ns : node->discovery.index().near(key, kReannounceNearest)) {
      const auto& kind = ns.summary.kind;
      if (ns.summary.author != host.own_id()) continue;
      if (session::is_kind_recording(kind) || session::is_kind_association(kind) ||
          std::holds_alternative<schema::blob::GesturePath>(kind))
        mine.push_back(std::move(ns.summary));
    }
  }
  if (mine.empty()) return;
  // The daemon plane answers roots over its socket: asked before the node is locked again.
  std::vector<std::optional<Digest>> roots;
  roots.reserve(mine.size());
  for (const Summary& s : mine)
    roots.push_back(host.content->root(s.digest));
  node::Effects effects;
  {
    auto node = host.substrate->lock();
    for (size_t i = 0; i < mine.size(); ++i) {
      auto e = node->publish_blob(mine[i], roots[i], now);
      effects.insert(effects.end(), std::make_move_iterator(e.begin()),
                     std::make_move_iterator(e.end()));
    }
  }
  host.apply(std::move(effects));
}

}  // namespace

std::shared_ptr<AnnounceLine> make_announce_line() {
  return std::make_shared<AnnounceLine>();
}

void Session::reannounce_mine(const GestureKey& key, Instant now) {
  reannounce(net_.host, key, now);
}

void Session::reannounce_later(const GestureKey& key, Instant now) {
  auto line = announces_;
  {
    std::lock_guard g(line->mu);
    line->next.emplace(key, now);
    if (line->running) return;
    line->running = true;
  }
  auto drain = [line, host = net_.host] {
    std::unique_lock lk(line->mu);
    while (line->next) {
      const auto next = *std::exchange(line->next, std::nullopt);
      lk.unlock();
      run_guarded("announce", [&] { reannounce(host, next.first, next.second); });
      lk.lock();
    }
    line->running = false;
    line->idle.notify_all();
  };
  // Without a thread the announcements are made here rather than not at all.
  if (!spawn_detached("announce", drain)) drain();
}

void Session::settle() const {
  saves_->workers.wait_idle();
  saves_->publishes.wait_idle();
  settle_announcements();
}

void Session::settle_announcements() const {
  std::unique_lock lk(announces_->mu);
  announces_->idle.wait(lk, [&] { return !announces_->running && !announces_->next; });
}

size_t Session::present_count() {
  const Instant t = now();
  auto node = net_.host.substrate->lock();
  size_t n = 0;
  for (const LeafMember& m : node->members())
    if (m.peer != own_id() && m.is_direct(t)) ++n;
  return n;
}

std::vector<bool> Session::member_talking() {
  const Instant t = now();
  auto node = net_.host.substrate->lock();
  std::vector<bool> out;
  for (const LeafMember& m : node->members())
    if (m.peer != own_id() && m.is_direct(t)) out.push_back(m.talking);
  return out;
}

Outputs Session::on_announce(Announce a) {
  if (a.peer_id == own_id()) return {};
  Outputs out;
  if (see_peer(a.from, now())) out.push_back(Output::PeersChanged);

  std::vector<Point> sketch;
  if (a.path.empty()) {
    sketch = decoded_path(a.key);
  } else {
    sketch.reserve(std::min(a.path.size(), kMaxSketchPoints + 1));
    for (const auto& [x, y] : a.path)
      sketch.push_back(Point{x / 127.0, y / 127.0});
    sketch = session::bounded_sketch(std::move(sketch));
  }

  auto entry = std::find_if(pool_.begin(), pool_.end(), [&](const PoolEntry& e) {
    return same_place(e.key, a.key) && e.via && e.via->peer == a.peer_id;
  });
  if (entry != pool_.end()) {
    entry->sketch = std::move(sketch);
    entry->via = Via{a.peer_id, a.from};
  } else {
    add_to_pool(PoolEntry{std::move(sketch), Via{a.peer_id, a.from}, a.key});
    mirvel::print_to(stdout, "rx announce {} from {} ({})\n", a.key, a.from, a.peer_id.short_hex());
  }
  welcome_if_here(a.key, a.peer_id, a.from);
  return out;
}

Outputs Session::on_playback_done(uint64_t ended) {
  // The end of a voice that was stopped, or followed by another, before its end came in.
  if (!playing_ || ended != play_id_) return {};
  const std::optional<Digest> was = playing_;
  playing_.reset();
  play_started_.reset();
  if (view_ != View::AtPlace) return {};
  const auto rows = list_recordings();
  auto it =
      std::find_if(rows.begin(), rows.end(), [&](const RowVM& r) { return r.digest == *was; });
  if (it == rows.end() || it == rows.begin()) return {Output::VoicesChanged};
  return play(std::prev(it)->digest);
}

Outputs Session::handle_event(Event event) {
  return std::visit(Overloaded{
                        [&](Announce& a) { return on_announce(std::move(a)); },
                        [&](DiscoveredPeer& d) -> Outputs {
                          if (d.via == DiscoveredPeer::Via::Punch) {
                            // Whatever went there before the hole was open was dropped.
                            see_peer(d.addr, now());
                            announce_here_to(d.addr);
                            return {Output::PeersChanged};
                          }
                          if (!see_peer(d.addr, now())) return {};
                          if (d.via == DiscoveredPeer::Via::Mdns)
                            mirvel::print_to(stdout, "mdns: discovered peer {}\n", d.addr);
                          else
                            mirvel::print_to(stdout, "hello from peer {}\n", d.addr);
                          announce_here_to(d.addr);
                          return {Output::PeersChanged};
                        },
                        [&](Pong& p) -> Outputs {
                          observed_ = p.observed;
                          {
                            auto node = net_.host.substrate->lock();
                            node->observed = p.observed;
                          }
                          // Introduced peers are told where the user is once the path
                          // punched to them works (a `DiscoveredPeer` by punch): until then the
                          // hole is shut, and nothing shows the address is theirs.
                          for (const SocketAddr& addr : p.peers)
                            see_peer(addr, now());
                          return {Output::PeersChanged};
                        },
                        [&](BlobFetched& f) -> Outputs {
                          Outputs out;
                          if (awaited_ == f.digest) {
                            awaited_.reset();
                            out = play(f.digest);
                          }
                          if (view_ == View::Choosing) {
                            refresh_pick_shapes();
                            out.push_back(Output::CandidatesReady);
                          } else if (view_ == View::AtPlace) {
                            out.push_back(Output::VoicesChanged);
                          }
                          return out;
                        },
                        [&](NearbyIndexed&) -> Outputs {
                          if (view_ == View::Choosing) {
                            if (deck_.empty() || !deck_.front().drawn) return {};
                            Candidate drawn = deck_.front();
                            auto anchors = match_anchors(drawn.key);
                            fetch_sketches(anchors);
                            deck_.clear();
                            deck_.push_back(std::move(drawn));
                            for (Candidate& c : anchors)
                              deck_.push_back(std::move(c));
                            return {Output::CandidatesReady};
                          }
                          if (!pending_) return {};
                          if (!current_) {
                            pending_.reset();
                            return {};
                          }
                          deal_reply_deck(*pending_, current_->key);
                          return {Output::ChooserChanged};
                        },
                        [&](MicLevel& m) -> Outputs {
                          if (!recording_) return {};
                          apply_meter(m.rms);
                          return {Output{Output::Level, m.rms}};
                        },
                        [&](RecordCapReached&) -> Outputs {
                          // A late word of an earlier recording's cap is not this one's.
                          if (!recording_at_cap()) return {};
                          return stop_and_publish();
                        },
                        [&](PlayLevel& p) -> Outputs {
                          if (!playing_) live_heard_ = now();
                          apply_meter(p.rms);
                          return {Output{Output::Level, p.rms}};
                        },
                        [&](PlaybackDone& d) { return on_playback_done(d.play); },
                        [&](MicOpened&) { return on_mic_opened(); },
                    },
                    event);
}

}  // namespace mirvel::client
