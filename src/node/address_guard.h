// Which addresses have shown that they receive what this node sends them, and how much may go to
// those that have not.
//
// The source address of a datagram can be forged. An answer to a forged source lands on a third
// party, and an answer many times the size of its request makes this node an amplifier aimed
// wherever the forger likes. So until an address has proved that it receives our datagrams, it
// gets at most three times the bytes it sent us (the limit QUIC keeps before it has validated a
// path), and everything sent to unproven addresses together stays under a small fixed rate. An
// address proves itself by echoing something it could only have read from our datagrams: the id
// of a hello this node sent there (carried back in the pong), or the query id of a DHT request.
//
// What an unproven address asked for and did not get is remembered (`Owed`) and answered once it
// proves itself, so that a genuine peer gets its full answer one round trip later.
//
// Pure bookkeeping under the node mutex: no I/O, no clock reads, no locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/identity.h"
#include "base/socket_addr.h"
#include "schema/dht.h"
#include "schema/leaf.h"

namespace mirvel::node {

// What an unproven address was refused until it proves itself. One of each kind: a later request
// of the same kind replaces an earlier one.
struct Owed {
  // A Join to answer with the roster and pings.
  std::optional<schema::leaf::Join> join;
  // A request for the listings near a key.
  std::optional<schema::dht::GetNearby> nearby;
  // A `FindNode` or `GetProviders` to answer.
  std::optional<schema::dht::Message> request;
  // A sender who is owed this node's own listings.
  std::optional<PeerId> share;
  // A hello whose sender the client has not been told about.
  bool discovered = false;
  // A member that pinged from here, an address not known for it: it is known here once the
  // address proves itself (a Join from such an address is owed as `join`).
  std::optional<PeerId> moved;

  bool empty() const { return !join && !nearby && !request && !share && !discovered && !moved; }
};

class AddressGuard {
 public:
  // An unproven address gets at most this many times the bytes it sent.
  static constexpr uint64_t kAmplification = 3;
  // All that goes to unproven addresses together: this many bytes a second, and at most
  // `kUnprovenBurst` at once. A probe is about 45 bytes and the answers that fit a request's
  // allowance are a few hundred, so this is hundreds of newcomers a second, while a flood of
  // forged sources cannot make this node send more than 128 kbit/s to third parties.
  static constexpr uint64_t kUnprovenBytesPerSecond = 16 * 1024;
  static constexpr uint64_t kUnprovenBurst = 16 * 1024;
  // Of that rate, what everything else leaves to punches: a steady flood of forged hellos keeps
  // the rest spent, and without punches no peer the relay introduces is ever let through this
  // node's NAT. A burst of punches to the eight peers of one introduction is about 2 KB.
  static constexpr uint64_t kPunchReserve = 4 * 1024;
  // A proof lasts this long. Members and DHT contacts this node keeps talking to prove
  // themselves again before it lapses (`needs_reprobe`); an address that stopped answering is
  // answered in full no longer than this after its last proof, so a peer that went away cannot
  // be impersonated for long.
  static constexpr Duration kProofLifetime = std::chrono::seconds(300);
  // A proven address older than this is asked to prove itself again.
  static constexpr Duration kReprobeAge = std::chrono::seconds(150);
  // A hello goes to one address at most this often: enough for a peer whose pong was lost to
  // be asked again on its next request, little enough that requests do not draw a probe each.
  static constexpr Duration kProbeInterval = std::chrono::seconds(1);
  // The id a hello carries is a keyed hash of the address and the current period; an answer
  // carrying the id of this period or the one before counts.
  static constexpr Duration kCookiePeriod = std::chrono::seconds(60);
  // Pongs with a wrong id an unproven address may send in one cookie period before it is
  // suspected of guessing. Ids are 32 bits, and guessing must not be a way in; but anyone can
  // send pongs from a peer's address, so a right id must always prove it, or wrong ones would
  // lock the peer out. A suspected address (through the next period) proves itself by echoing
  // two ids in a row: the first draws a second hello, with an id of another kind, which must
  // come back within `kSecondProofWait`. The genuine peer answers both, one round trip later
  // than alone; a guesser must hit two ids of 32 bits, the second within seconds.
  static constexpr uint32_t kMaxWrongPongs = 16;
  static constexpr Duration kSecondProofWait = std::chrono::seconds(10);
  // Addresses with an account (allowance, probe time, what they are owed). Forged sources come
  // by the million; past this the one heard from longest ago is forgotten, which costs a genuine
  // newcomer at most a repeated probe.
  static constexpr size_t kMaxAccounts = 8192;
  // Proven addresses. Only addresses that echoed an id join, so floods of forged sources never
  // push a genuine peer out; past this the one proven longest ago goes.
  static constexpr size_t kMaxProven = 4096;

  AddressGuard() = default;

  // A datagram of `bytes` came from `from`: its allowance grows by three times that. Proven
  // addresses have one too: what they make this node send to unproven third parties (pings to a
  // Join's candidates, say) is paid from it.
  void received(const SocketAddr& from, size_t bytes);
  bool is_proven(const SocketAddr& addr, Instant now) const;
  // Proven, and the proof is old enough to be renewed.
  bool needs_reprobe(const SocketAddr& addr, Instant now) const;
  // Whether `bytes` could go to unproven addresses on `payer`'s allowance right now.
  bool fits(const SocketAddr& payer, uint64_t bytes, Instant now) const {
    return bytes <= headroom(payer, now);
  }
  // The most that could go to unproven addresses on `payer`'s allowance right now.
  uint64_t headroom(const SocketAddr& payer, Instant now) const;
  // Whether `bytes` may go to `to` on `payer`'s allowance: always when `to` is proven;
  // otherwise only within the payer's allowance and the global rate, which it then spends.
  bool admit(const SocketAddr& to, const SocketAddr& payer, uint64_t bytes, Instant now);
  // Whether `bytes` may go to `to` on the shared rate alone: always when `to` is proven;
  // otherwise only within the global rate less `kPunchReserve`, which it then spends. For what
  // nobody's allowance pays for: dials, here-announcements.
  bool admit_shared(const SocketAddr& to, uint64_t bytes, Instant now);
  // As `admit_shared`, with the reserve, for what the configured relay asks of this node (punches
  // to the addresses it introduces): nobody's allowance pays for it, and a relay's address can
  // be forged like any other.
  bool admit_punch(const SocketAddr& to, uint64_t bytes, Instant now);
  // Whether `bytes` may go to `to` on its own allowance alone: always when `to` is proven;
  // otherwise only within the allowance, which it then spends, leaving the global rate alone.
  // For answers to the relay this node chose to say hello to: what is forged from its address
  // comes back at most three times over, and only there.
  bool admit_own(const SocketAddr& to, uint64_t bytes, Instant now);

  // The id a hello to `to` carries now; never 0 (which punches and old hellos carry). The second
  // id while a suspected address is halfway through its proof.
  uint32_t cookie(const SocketAddr& to, Instant now) const;
  // Whether a probe may go to `to` now; notes it as sent when it may.
  bool probe_due(const SocketAddr& to, Instant now);
  enum class PongVerdict {
    // Nothing proven.
    Refused,
    // `from` is proven.
    Proved,
    // A suspected address echoed the first id: it is to be asked for the second now (a probe
    // is due at once).
    Halfway,
  };
  // A pong carrying `id` came from `from`.
  PongVerdict pong(const SocketAddr& from, uint32_t id, Instant now);
  // `addr` echoed something unguessable this node sent there (a DHT query id).
  void prove(const SocketAddr& addr, Instant now);

  // What `addr` is owed, to add to.
  Owed& owed(const SocketAddr& addr);
  // Takes what `addr` was owed (once it has proved itself).
  Owed take_owed(const SocketAddr& addr);

  size_t account_count() const { return accounts_.size(); }
  size_t proven_count() const { return proven_.size(); }
  // The allowance `addr` has left (tests).
  uint64_t allowance(const SocketAddr& addr) const;

 private:
  struct Account {
    // Three times what it sent, less what went to unproven addresses on its account.
    uint64_t allowance = 0;
    std::optional<Instant> probed_at;
    // Wrong ids in cookie period `wrong_period`; suspected of guessing through `suspect_until`.
    uint32_t wrong_pongs = 0;
    uint64_t wrong_period = 0;
    std::optional<uint64_t> suspect_until;
    // When a suspected address echoed its first id.
    std::optional<Instant> halfway;
    Owed owed;
    std::list<SocketAddr>::iterator age;
  };
  struct Proven {
    Instant at;
    std::optional<Instant> probed_at;
    std::list<SocketAddr>::iterator age;
  };

  Account& account(const SocketAddr& addr);
  // The global rate's bytes available at `now`.
  uint64_t tokens_at(Instant now) const;
  // Those of them that sends other than punches may spend.
  uint64_t unreserved_at(Instant now) const;
  // `second`: the id a suspected address must echo after its first.
  uint32_t cookie_of(const SocketAddr& addr, uint64_t period, bool second = false) const;
  // Whether `id` is the (first or second) id of `addr` for this period or the one before.
  bool echoes(const SocketAddr& addr, uint32_t id, uint64_t period, bool second) const;
  // The account of `addr` while it is suspected of guessing, or none.
  const Account* suspected(const SocketAddr& addr, uint64_t period) const;

  std::unordered_map<SocketAddr, Account> accounts_;
  // Least recently heard first.
  std::list<SocketAddr> accounts_age_;
  std::unordered_map<SocketAddr, Proven> proven_;
  // Proven longest ago first.
  std::list<SocketAddr> proven_age_;
  uint64_t tokens_ = kUnprovenBurst;
  std::optional<Instant> tokens_at_;
};

}  // namespace mirvel::node
