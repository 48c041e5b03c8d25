/*
 * Handles the relay's bootstrap frames. on_datagram decodes a frame, refills a per-second pong
 * budget, and passes a Hello to on_hello and a Pong to on_pong. A Hello from an address in
 * PeerTable is answered with a pong listing others. A Hello from any other address is stored in
 * Newcomers and answered with a Hello carrying a keyed-hash cookie, paid for from HostAllowances.
 * A Pong that echoes that cookie moves the newcomer into PeerTable, answers it and introduces it
 * to the peers it was told of, all within the budget. PeerTable and Newcomers both keep a list,
 * newest first, plus a map, and expire_in and take_or_make_room keep both bounded.
 */
#include "relay/relay.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <list>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "base/keyed_hash.h"
#include "base/print.h"
#include "schema/frame.h"

namespace mirvel::relay {

using namespace mirvel::schema;

bool introducible(const SocketAddr& a, const SocketAddr& b) {
  return !a.is_link_local() && !b.is_link_local() && a.is_loopback() == b.is_loopback();
}

namespace {

// The relay's tables keep their entries in a list, most recently heard first, indexed by source
// address.
template <class Entry>
using ByAddr = std::unordered_map<SocketAddr, typename std::list<Entry>::iterator>;

// What a table does when an address leaves it: nothing, unless it keeps more.
struct NothingMore {
  void operator()(const SocketAddr&) const {}
};

// Drops the entries heard `kPeerLifetime` ago or longer.
template <class Entry, class Dropped = NothingMore>
void expire_in(std::list<Entry>& recent, ByAddr<Entry>& by_addr, Instant now,
               Dropped dropped = {}) {
  // The list is ordered by heard, newest in front, so the back is the oldest and the loop stops at
  // the first live entry. The callback runs before the map erase because PeerTable's callback
  // looks the address up in by_addr.
  while (!recent.empty() && now - recent.back().heard >= kPeerLifetime) {
    dropped(recent.back().addr);
    by_addr.erase(recent.back().addr);
    recent.pop_back();
  }
}

// Takes the entry of `from` out, when there is one; otherwise, when `max` are held, makes room
// by dropping the one heard longest ago.
template <class Entry, class Dropped = NothingMore>
std::optional<Entry> take_or_make_room(std::list<Entry>& recent, ByAddr<Entry>& by_addr,
                                       const SocketAddr& from, size_t max, Dropped dropped = {}) {
  // The found entry is moved out and unlinked so the caller can push a fresh one to the front;
  // dropped runs before the erase for the same reason as in expire_in.
  if (auto it = by_addr.find(from); it != by_addr.end()) {
    Entry e = std::move(*it->second);
    dropped(from);
    recent.erase(it->second);
    by_addr.erase(it);
    return e;
  }
  // Only a new address grows the table, so eviction is needed only here, and it takes the back,
  // the entry heard longest ago.
  if (by_addr.size() >= max) {
    dropped(recent.back().addr);
    by_addr.erase(recent.back().addr);
    recent.pop_back();
  }
  return std::nullopt;
}

}  // namespace

void PeerTable::expire(Instant now) {
  expire_in(recent_, by_addr_, now, [this](const SocketAddr& a) { dropped(a); });
}

void PeerTable::dropped(const SocketAddr& addr) {
  // Runs while `addr` is still in by_addr_, which is how its host is found; erasing a host whose
  // list became empty keeps by_host_ from holding hosts with no addresses.
  auto it = by_host_.find(by_addr_.at(addr)->host);
  std::erase(it->second, addr);
  if (it->second.empty()) by_host_.erase(it);
}

void PeerTable::make_room_on(uint64_t host) {
  auto it = by_host_.find(host);
  // A host below kMaxPeersPerHost needs no room, so a host never holds more than that once the new
  // entry is added.
  if (it == by_host_.end() || it->second.size() < kMaxPeersPerHost) return;
  // A linear scan of at most kMaxPeersPerHost addresses finds the one heard longest ago; its list
  // position is saved first because dropped still needs it in by_addr_.
  const SocketAddr oldest = *std::min_element(
      it->second.begin(), it->second.end(), [&](const SocketAddr& a, const SocketAddr& b) {
        return by_addr_.at(a)->heard < by_addr_.at(b)->heard;
      });
  const auto entry = by_addr_.at(oldest);
  dropped(oldest);
  by_addr_.erase(oldest);
  recent_.erase(entry);
}

bool PeerTable::knows(const SocketAddr& from, Instant now) const {
  auto it = by_addr_.find(from);
  // Checks the lifetime itself because this const lookup does not run expire, so a stale entry may
  // still be present.
  return it != by_addr_.end() && now - it->second->heard < kPeerLifetime;
}

std::vector<SocketAddr> PeerTable::others_for(const SocketAddr& addr, const PeerId& peer_id) const {
  std::vector<SocketAddr> others;
  // The network hosts of `others`.
  std::vector<uint64_t> hosts;
  size_t scanned = 0;
  // Walks from the most recently heard entry and stops after kIntroductionScan entries even when
  // fewer than kIntroductions were found.
  for (auto it = recent_.begin();
       it != recent_.end() && others.size() < kIntroductions && scanned < kIntroductionScan;
       ++it, ++scanned) {
    if (it->addr == addr || it->peer_id == peer_id || !introducible(it->addr, addr)) continue;
    // With kIntroductionsPerHost at 2, a third recent address of a host already listed twice is
    // skipped and the scan goes on.
    if (static_cast<size_t>(std::count(hosts.begin(), hosts.end(), it->host)) ==
        kIntroductionsPerHost)
      continue;
    others.push_back(it->addr);
    hosts.push_back(it->host);
  }
  return others;
}

std::optional<std::vector<SocketAddr>> PeerTable::hello(const PeerId& peer_id,
                                                        const SocketAddr& from, Instant now,
                                                        const SocketAddr& local, uint32_t id) {
  // Expiry runs first, so the interval check and the introductions never see entries past their
  // lifetime.
  expire(now);
  if (auto it = by_addr_.find(from);
      it != by_addr_.end() && now - it->second->answered < kAnswerInterval) {
    it->second->heard = now;
    it->second->local = local;
    it->second->id = id;
    recent_.splice(recent_.begin(), recent_, it->second);
    return std::nullopt;
  }
  std::vector<SocketAddr> others = others_for(from, peer_id);
  std::optional<Instant> introduced;
  // An earlier entry for `from` is replaced but keeps its introduced time, so a fresh hello does
  // not reset the introduction interval.
  if (auto old = take_or_make_room(recent_, by_addr_, from, kMaxPeers,
                                   [this](const SocketAddr& a) { dropped(a); }))
    introduced = old->introduced;
  const uint64_t host = network_host(from);
  // By now `from`'s old entry is gone from by_host_, so this evicts only when `from` is an extra
  // address of its host.
  make_room_on(host);
  recent_.push_front(Entry{from, peer_id, now, now, local, id, introduced, host});
  by_addr_.emplace(from, recent_.begin());
  by_host_[host].push_back(from);
  return others;
}

std::vector<PeerTable::Introduction> PeerTable::introduce(std::span<const SocketAddr> to,
                                                          Instant now, size_t limit) {
  std::vector<Introduction> out;
  for (const SocketAddr& addr : to) {
    // The caller passes its remaining pong budget as `limit`.
    if (out.size() == limit) break;
    auto it = by_addr_.find(addr);
    if (it == by_addr_.end()) continue;
    Entry& e = *it->second;
    // A node introduced less than kIntroductionInterval ago is skipped without counting toward
    // `limit`.
    if (e.introduced && now - *e.introduced < kIntroductionInterval) continue;
    e.introduced = now;
    out.push_back(Introduction{e.addr, e.local, e.id, others_for(e.addr, e.peer_id)});
  }
  return out;
}

void Newcomers::expire(Instant now) {
  expire_in(recent_, by_addr_, now);
}

bool Newcomers::hello(const PeerId& peer_id, const SocketAddr& from, Instant now,
                      const SocketAddr& local, uint32_t id) {
  expire(now);
  std::optional<Instant> asked;
  // The asked time carries over a repeated hello from the same address, so hellos at 0 s, 3 s and
  // 6 s make the relay ask at 0 s and 6 s only.
  if (auto old = take_or_make_room(recent_, by_addr_, from, kMaxNewcomers)) asked = old->asked;
  const bool ask = !asked || now - *asked >= kAnswerInterval;
  if (ask) asked = now;
  recent_.push_front(Entry{from, Newcomer{peer_id, local, id}, now, asked});
  by_addr_.emplace(from, recent_.begin());
  return ask;
}

namespace {

uint64_t period_of(Instant now) {
  const auto t = now.time_since_epoch();
  // Time before the epoch counts as period 0; with a 60 s period, an instant 125 s after the epoch
  // is period 2.
  return t.count() < 0 ? 0 : static_cast<uint64_t>(t / kCookiePeriod);
}

}  // namespace

uint32_t Newcomers::cookie_of(const SocketAddr& to, uint64_t period) const {
  // The hash's key is the process's own secret: nobody who has not read the hello can echo it.
  std::array<uint8_t, 4 + 1 + 2 + 16 + 8> buf{'r', 'e', 'l', 'y'};
  // The 31-byte buffer holds a four-byte tag, the family, the port high byte first, 16 address
  // bytes and the 8-byte period.
  size_t at = 4;
  buf[at++] = static_cast<uint8_t>(to.family());
  buf[at++] = static_cast<uint8_t>(to.port() >> 8);
  buf[at++] = static_cast<uint8_t>(to.port());
  std::memcpy(buf.data() + at, to.ip_bytes().data(), 16);
  at += 16;
  std::memcpy(buf.data() + at, &period, 8);
  const auto id = static_cast<uint32_t>(keyed_hash(buf));
  // A hash of 0 becomes 1, so the cookie is never 0.
  return id == 0 ? 1 : id;
}

uint32_t Newcomers::cookie(const SocketAddr& to, Instant now) const {
  return cookie_of(to, period_of(now));
}

std::optional<Newcomers::Newcomer> Newcomers::echoed(const SocketAddr& from, uint32_t id,
                                                     Instant now) {
  expire(now);
  auto it = by_addr_.find(from);
  if (it == by_addr_.end() || !it->second->asked) return std::nullopt;
  const uint64_t period = period_of(now);
  // The cookie of this period or the last is accepted, and the period 0 guard keeps period - 1
  // from wrapping: a hello asked in period 1 and echoed in period 2 passes, but one echoed in
  // period 3 fails.
  if (id != cookie_of(from, period) && (period == 0 || id != cookie_of(from, period - 1)))
    return std::nullopt;
  Newcomer n = it->second->newcomer;
  // The entry is taken out so that one echo cannot promote the address twice.
  recent_.erase(it->second);
  by_addr_.erase(it);
  return n;
}

void HostAllowances::received(const SocketAddr& from, size_t bytes) {
  const uint64_t host = network_host(from);
  auto it = by_host_.find(host);
  if (it != by_host_.end()) {
    // A known host moves to the back, which keeps age_ least recently heard first, so eviction
    // takes the front.
    age_.splice(age_.end(), age_, it->second.age);
  } else {
    // At kMaxHosts, the least recently heard host and its allowance go before a new host is added
    // at 0.
    if (by_host_.size() >= kMaxHosts) {
      by_host_.erase(age_.front());
      age_.pop_front();
    }
    age_.push_back(host);
    it = by_host_.emplace(host, Account{0, std::prev(age_.end())}).first;
  }
  const uint64_t more = kAmplification * static_cast<uint64_t>(bytes);
  uint64_t& a = it->second.allowance;
  // Saturating add: a 100-byte hello adds 300, and the sum stops at UINT64_MAX instead of
  // wrapping.
  a = a > UINT64_MAX - more ? UINT64_MAX : a + more;
}

bool HostAllowances::spend(const SocketAddr& to, size_t bytes) {
  auto it = by_host_.find(network_host(to));
  // A host with no account, such as one evicted, gets nothing; a send the allowance cannot fully
  // cover is refused and leaves the allowance as it was.
  if (it == by_host_.end() || it->second.allowance < bytes) return false;
  it->second.allowance -= bytes;
  return true;
}

Relay::Relay(const PeerId& own, Log log) : own_(own), log_(std::move(log)) {
  // With no log given, lines go to standard output, flushed at once.
  if (!log_)
    log_ = [](std::string_view line) {
      mirvel::print_to(stdout, "{}\n", line);
      std::fflush(stdout);
    };
}

std::optional<std::vector<uint8_t>> Relay::pong(uint32_t id, const SocketAddr& observed,
                                                std::vector<SocketAddr> peers) const {
  auto bytes = Frame::encode(Frame{
      SCHEMA_VERSION, body::Bootstrap{bootstrap::Pong{id, observed, std::move(peers), own_}}});
  // On an encoding failure callers send nothing for this answer.
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void Relay::log_introduction(const SocketAddr& newcomer, const PeerId& id, size_t others,
                             Instant now) {
  ++unlogged_;
  // Every call is counted, but at most one line is printed per kIntroductionLogInterval; four
  // held-back calls followed by a printed one show a count of 5.
  if (logged_at_ && now - *logged_at_ < kIntroductionLogInterval) return;
  std::string line = fmt::format("introduced {} ({}) and {} other node(s) to each other", newcomer,
                                 id.short_hex(), others);
  if (unlogged_ > 1) line += fmt::format(" ({} introduction(s) since the last line)", unlogged_);
  log_(line);
  unlogged_ = 0;
  logged_at_ = now;
}

std::vector<Outgoing> Relay::on_datagram(std::span<const uint8_t> datagram, const SocketAddr& from,
                                         const SocketAddr& local, Instant now) {
  std::vector<Outgoing> out;
  auto frame = Frame::decode(datagram);
  // Bytes that are no frame, or frames that are not bootstrap, return before the budget window is
  // touched.
  if (!frame) return out;
  const auto* boot = std::get_if<body::Bootstrap>(&frame->body);
  if (!boot) return out;
  // The window starts at the first bootstrap frame after the last one ended, not on clock seconds:
  // a window begun at 10.4 s is refilled by the first frame at 11.4 s or later.
  if (!budget_since_ || now - *budget_since_ >= std::chrono::seconds(1)) {
    budget_ = kMaxAnswersPerSecond;
    budget_since_ = now;
  }
  if (const auto* hello = std::get_if<bootstrap::Hello>(&boot->message))
    on_hello(*hello, datagram.size(), from, local, now, out);
  else if (const auto* p = std::get_if<bootstrap::Pong>(&boot->message))
    on_pong(*p, from, now, out);
  return out;
}

void Relay::on_hello(const bootstrap::Hello& hello, size_t bytes, const SocketAddr& from,
                     const SocketAddr& local, Instant now, std::vector<Outgoing>& out) {
  if (peers_.knows(from, now)) {
    // With the budget spent, a known address returns here before its hello is noted in the table.
    if (budget_ == 0) return;
    auto peers = peers_.hello(hello.peer_id, from, now, local, hello.id);
    // None means `from` was answered within kAnswerInterval: the hello was noted but nothing goes
    // out.
    if (!peers) return;
    if (auto answer = pong(hello.id, from, std::move(*peers))) {
      --budget_;
      out.push_back(Outgoing{from, local, std::move(*answer)});
    }
    return;
  }
  // A new address: asked to echo the relay's hello before anything more goes there. What its
  // host was sent stays within the host's allowance, outside the budget of pongs.
  hosts_.received(from, bytes);
  if (!newcomers_.hello(hello.peer_id, from, now, local, hello.id)) return;
  auto ask = Frame::encode(
      Frame{SCHEMA_VERSION, body::Bootstrap{bootstrap::Hello{newcomers_.cookie(from, now), own_}}});
  // When encoding fails or the allowance is short, nothing goes out, yet the newcomer's asked time
  // is already set, so it is asked again only after kAnswerInterval.
  if (!ask || !hosts_.spend(from, ask->size())) return;
  out.push_back(Outgoing{from, local, std::move(*ask)});
}

void Relay::on_pong(const bootstrap::Pong& p, const SocketAddr& from, Instant now,
                    std::vector<Outgoing>& out) {
  // With the budget spent the newcomer stays one, and its next hello is asked to be echoed again.
  if (budget_ == 0) return;
  const auto newcomer = newcomers_.echoed(from, p.id, now);
  if (!newcomer) return;
  // The newcomer is answered with the id and relay address of the hello it first sent.
  auto peers = peers_.hello(newcomer->peer_id, from, now, newcomer->local, newcomer->id);
  if (!peers) return;
  // `peers` is copied, not moved, because it is still needed for the introductions and the log
  // count.
  auto answer = pong(newcomer->id, from, *peers);
  if (!answer) return;
  --budget_;
  out.push_back(Outgoing{from, newcomer->local, std::move(*answer)});
  if (peers->empty()) return;

  // The others hear of the newcomer now rather than at their next hello, so that both sides
  // punch at once.
  for (auto& i : peers_.introduce(*peers, now, budget_)) {
    auto bytes = pong(i.id, i.to, std::move(i.peers));
    if (!bytes) continue;
    --budget_;
    out.push_back(Outgoing{i.to, i.local, std::move(*bytes)});
  }
  log_introduction(from, newcomer->peer_id, peers->size(), now);
}

std::optional<std::vector<uint8_t>> Relay::on_datagram(std::span<const uint8_t> datagram,
                                                       const SocketAddr& from, Instant now) {
  // Only the first Outgoing is kept; on_hello and on_pong push the datagram to the asker first.
  auto sent = on_datagram(datagram, from, SocketAddr{}, now);
  if (sent.empty()) return std::nullopt;
  return std::move(sent.front().bytes);
}

Result<void> serve(const node::UdpSocket& socket, Relay& relay, const std::atomic<bool>& stop) {
  // A datagram longer than any frame the relay answers is cut and then fails to decode.
  std::array<uint8_t, 2048> buffer;
  while (!stop) {
    // The 200 ms timeout lets the loop see `stop` when nothing arrives; an empty result is that
    // timeout.
    auto got = socket.recv_with_destination(buffer, std::chrono::milliseconds(200));
    if (!got) return fail(std::move(got.error()).context("relay receive"));
    if (!*got) continue;
    const auto& received = **got;
    // Without a reported destination, replies leave from an unspecified address.
    const SocketAddr local = received.to.value_or(SocketAddr{});
    for (const Outgoing& o : relay.on_datagram(std::span(buffer).first(received.size),
                                               received.from, local, MonoClock::now()))
      (void)socket.send_from(o.from, o.to, o.bytes);
  }
  return {};
}

}  // namespace mirvel::relay
