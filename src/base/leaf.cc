/*
 * Members enter through observe, either heard directly or reported with an age. refresh and touch
 * then update their times. A direct hearing (no age) stamps both last_seen and direct_at and ends
 * any pending join to that peer. expect arms a join probe, and due_joins must be polled to get its
 * re-sends and to retire it. evict_stale drops silent members, and reachable_members supplies
 * random_members.
 */
#include "base/leaf.h"

namespace mirvel {

namespace {

// Time from `then` to `now`; an instant after `now` counts as no time at all.
LeafDuration elapsed(LeafInstant now, LeafInstant then) {
  return now > then ? now - then : LeafDuration::zero();
}

// Truncates toward zero: 5.9 seconds counts as 5.
int64_t whole_seconds(LeafDuration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The instant `age` before `now`, or nothing when that would lie before the clock's origin.
std::optional<LeafInstant> earlier_by(LeafInstant now, LeafDuration age) {
  // A negative age counts as zero, so a report can never place last_seen after now.
  age = std::max(age, LeafDuration::zero());
  if (age > now.time_since_epoch()) return std::nullopt;
  return now - age;
}

}  // namespace

bool LeafMember::is_direct(LeafInstant now) const {
  // A member never heard directly is not direct. A direct_at later than now counts as zero
  // elapsed, so it is direct.
  return direct_at && elapsed(now, *direct_at) <= Leaf::kDirectWindow;
}

void Leaf::observe(const PeerId& peer, std::vector<SocketAddr> addrs, uint8_t max_forward,
                   std::optional<LeafDuration> age, LeafInstant now) {
  // Our own entry comes back in every roster we receive; we are not a member of our own leaf.
  if (peer == me_) return;
  auto it = members_.find(peer);
  if (it == members_.end()) {
    // Only unknown peers are screened. A report is admitted when it is under 20 s old and the
    // table has fewer than 32 members. A direct hearing is admitted while the table has fewer than
    // 256 members. Known members always pass.
    if (age ? (*age >= kReportedMaxAge || members_.size() >= kReportedAdmissionLimit)
            : members_.size() >= kMaxMembers)
      return;
  }
  std::optional<LeafInstant> heard = age ? earlier_by(now, *age) : now;
  // An age reaching back past the clock origin drops the observation, even for a known member.
  if (!heard) return;
  if (it == members_.end()) {
    LeafMember fresh;
    fresh.last_seen = *heard;
    fresh.peer = peer;
    fresh.max_forward = max_forward;
    it = members_.emplace(peer, std::move(fresh)).first;
  }
  LeafMember& m = it->second;
  // What the member told us itself a moment ago beats what others say about it.
  if (!age || !m.is_direct(now)) {
    std::erase_if(addrs, [](const SocketAddr& a) { return a.is_unspecified(); });
    if (addrs.size() > kMaxMemberAddrs) addrs.resize(kMaxMemberAddrs);
    // A list that filters down to empty keeps the old addresses, but max_forward is still
    // replaced.
    if (!addrs.empty()) m.addrs = std::move(addrs);
    m.max_forward = max_forward;
  }
  refresh_member(m, age, now);
}

bool Leaf::refresh(const PeerId& peer, std::optional<LeafDuration> age, LeafInstant now) {
  auto it = members_.find(peer);
  if (it == members_.end()) return false;
  refresh_member(it->second, age, now);
  return true;
}

void Leaf::refresh_member(LeafMember& m, std::optional<LeafDuration> age, LeafInstant now) {
  if (age) {
    // A report only ever moves last_seen forward and never sets direct_at, so stale reports cannot
    // make a member look older or direct.
    if (auto heard = earlier_by(now, *age)) m.last_seen = std::max(m.last_seen, *heard);
    return;
  }
  m.last_seen = now;
  m.direct_at = now;
  // Hearing the peer itself answers our join.
  joins_.erase(m.peer);
}

bool Leaf::touch(const PeerId& peer, bool talking, LeafInstant now) {
  auto it = members_.find(peer);
  if (it == members_.end()) return false;
  refresh_member(it->second, std::nullopt, now);
  it->second.talking = talking;
  return true;
}

void Leaf::expect(const PeerId& peer, const SocketAddr& addr, LeafInstant now) {
  // At 64 pending probes, new peers are not armed. A peer already pending has its probe restarted
  // with attempts back at 1.
  if (joins_.size() >= kMaxJoinProbes && !joins_.contains(peer)) return;
  joins_[peer] = JoinProbe{now, addr, 1};
}

std::vector<std::pair<PeerId, SocketAddr>> Leaf::due_joins(LeafInstant now) {
  std::vector<std::pair<PeerId, SocketAddr>> due;
  for (auto it = joins_.begin(); it != joins_.end();) {
    JoinProbe& probe = it->second;
    int64_t secs = whole_seconds(elapsed(now, probe.started));
    // With whole seconds since the join, a probe is due at 2 s (attempts 1 to 2) and at 4 s (2 to
    // 3). The 6 s it would next need exceeds 5, so it is dropped: at most two re-sends, and at
    // most one per call even when polled late.
    if (secs > 5) {
      it = joins_.erase(it);
      continue;
    }
    if (secs >= 2 * static_cast<int64_t>(probe.attempts)) {
      ++probe.attempts;
      due.emplace_back(it->first, probe.addr);
    }
    ++it;
  }
  return due;
}

std::vector<PeerId> Leaf::evict_stale(LeafInstant now, LeafDuration ttl) {
  std::vector<PeerId> removed;
  for (auto it = members_.begin(); it != members_.end();) {
    // Strictly longer than ttl. A last_seen later than now counts as zero elapsed, so that member
    // stays.
    if (elapsed(now, it->second.last_seen) > ttl) {
      removed.push_back(it->first);
      it = members_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

void Leaf::remove(const PeerId& peer) {
  members_.erase(peer);
  joins_.erase(peer);
}

const LeafMember* Leaf::member(const PeerId& peer) const {
  auto it = members_.find(peer);
  return it == members_.end() ? nullptr : &it->second;
}

std::vector<std::pair<PeerId, SocketAddr>> Leaf::reachable_members(
    std::span<const PeerId> exclude) const {
  std::vector<std::pair<PeerId, SocketAddr>> out;
  for (const auto& [peer, m] : members_) {
    // Members known only from reports that carried no usable address are skipped, as is any peer
    // listed in exclude.
    if (peer == me_ || m.addrs.empty() ||
        std::find(exclude.begin(), exclude.end(), peer) != exclude.end())
      continue;
    out.emplace_back(peer, m.addrs.front());
  }
  return out;
}

}  // namespace mirvel
