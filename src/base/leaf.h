// One node's table of the leaf at its current place: the peers present there, how to reach
// them, when each was last heard, and the joins this node is still waiting to see answered.
// Pure bookkeeping: it sends nothing, reads no clock (every operation takes `now`) and takes no
// lock; the node state that owns it serialises access.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/gesture_key.h"
#include "base/identity.h"
#include "base/socket_addr.h"

namespace mirvel {

using LeafInstant = Instant;
using LeafDuration = Duration;

struct LeafMember {
  // Where the member can be reached, the first address being the one to send to. Never holds an
  // unspecified address.
  std::vector<SocketAddr> addrs;
  // Last time the member was heard, directly or through another member's roster.
  LeafInstant last_seen;
  // Last time it was heard directly.
  std::optional<LeafInstant> direct_at;
  PeerId peer;
  // The talking flag of its last ping.
  bool talking = false;
  // The forwarding budget it last announced.
  uint8_t max_forward = 0;

  // Heard directly within the last 30 seconds (exactly 30 counts).
  bool is_direct(LeafInstant now) const;
};

// A join this node sent and has not yet seen answered.
struct JoinProbe {
  LeafInstant started;
  SocketAddr addr;
  // 1 when armed, one more for every re-send.
  uint32_t attempts = 1;
};

class Leaf {
 public:
  // A member reported by another member's roster is admitted only while the table is smaller.
  static constexpr size_t kReportedAdmissionLimit = 32;
  // A reported member is admitted only when the report is younger than this.
  static constexpr LeafDuration kReportedMaxAge = std::chrono::seconds(20);
  // How long a direct contact outweighs what other members report about a peer.
  static constexpr LeafDuration kDirectWindow = std::chrono::seconds(30);
  // Leaf messages are not authenticated, so any datagram can claim a new PeerId "heard
  // directly". This hard limit keeps a flood of invented peers from growing the table (and the
  // pings and rosters sent to it) without end; a real gathering at one place stays far below it,
  // and a full roster of this many entries still fits one datagram.
  static constexpr size_t kMaxMembers = 256;
  // Addresses kept per member: a peer offers at most its bound and its observed address, and
  // the datagram's source comes on top; a longer list from a roster or join is cut.
  static constexpr size_t kMaxMemberAddrs = 8;
  // Pending joins: probes for further peers are not armed beyond this (their first join was
  // sent regardless); each probe ends within 6 s anyway.
  static constexpr size_t kMaxJoinProbes = 64;

  Leaf(GestureKey id, PeerId me) : id_(id), me_(me) {}

  const GestureKey& id() const { return id_; }
  const PeerId& me() const { return me_; }

  // Records `peer` heard directly (`age` absent) or reported by another member that heard it
  // `age` ago. Reports about unknown peers are taken only while they are fresh and the table is
  // not full; the local node is never recorded.
  void observe(const PeerId& peer, std::vector<SocketAddr> addrs, uint8_t max_forward,
               std::optional<LeafDuration> age, LeafInstant now);
  // Refreshes a member's times; false when `peer` is not a member.
  bool refresh(const PeerId& peer, std::optional<LeafDuration> age, LeafInstant now);
  // A direct refresh that also stores the member's talking flag; false for a non-member.
  bool touch(const PeerId& peer, bool talking, LeafInstant now);

  // Arms (or restarts) the re-sends of a join just sent to `peer` at `addr`.
  void expect(const PeerId& peer, const SocketAddr& addr, LeafInstant now);
  // Drops probes older than 5 whole seconds and returns those due for another join.
  std::vector<std::pair<PeerId, SocketAddr>> due_joins(LeafInstant now);
  // Removes and returns the members silent for strictly longer than `ttl`.
  std::vector<PeerId> evict_stale(LeafInstant now, LeafDuration ttl);
  // Forgets the member and its join probe.
  void remove(const PeerId& peer);

  const LeafMember* member(const PeerId& peer) const;
  // Every member record, in no defined order, without copying.
  class MemberView;
  MemberView members() const;
  size_t member_count() const { return members_.size(); }
  size_t join_count() const { return joins_.size(); }
  bool is_expecting(const PeerId& peer) const { return joins_.contains(peer); }
  // Exactly one join is pending and it is for `peer`.
  bool is_joining_only(const PeerId& peer) const {
    return joins_.size() == 1 && joins_.contains(peer);
  }

  // (peer, first address) of every member with an address that is neither this node nor in
  // `exclude`, in a uniformly random order drawn from `rng`.
  template <class Rng>
  std::vector<std::pair<PeerId, SocketAddr>> random_members(Rng& rng,
                                                            std::span<const PeerId> exclude) const {
    auto out = reachable_members(exclude);
    std::shuffle(out.begin(), out.end(), rng);
    return out;
  }

 private:
  void refresh_member(LeafMember& m, std::optional<LeafDuration> age, LeafInstant now);
  std::vector<std::pair<PeerId, SocketAddr>> reachable_members(
      std::span<const PeerId> exclude) const;

  std::unordered_map<PeerId, LeafMember> members_;
  std::unordered_map<PeerId, JoinProbe> joins_;
  GestureKey id_;
  PeerId me_;
};

// The member records of a `Leaf` as a range. Made by hand: clang 14, which builds the fuzz
// targets, cannot compile libstdc++ 12's views over an unordered map.
class Leaf::MemberView {
 public:
  using Map = std::unordered_map<PeerId, LeafMember>;
  class iterator {
   public:
    using value_type = LeafMember;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(Map::const_iterator it) : it_(it) {}
    const LeafMember& operator*() const { return it_->second; }
    const LeafMember* operator->() const { return &it_->second; }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    iterator operator++(int) { return iterator(it_++); }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    Map::const_iterator it_;
  };

  explicit MemberView(const Map& map) : map_(&map) {}
  iterator begin() const { return iterator(map_->begin()); }
  iterator end() const { return iterator(map_->end()); }
  size_t size() const { return map_->size(); }

 private:
  const Map* map_;
};

inline Leaf::MemberView Leaf::members() const {
  return MemberView(members_);
}

}  // namespace mirvel
