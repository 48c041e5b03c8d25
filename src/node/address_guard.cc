/*
 * Keeps per-address accounts and a shared token bucket that limit what goes to addresses not yet
 * proven, and issues and checks the hello ids that prove them. `received` credits an address's
 * allowance, and the `admit` family spends allowance and bucket bytes unless the target is proven.
 * `pong` and `prove` put an address in the proven table. Accounts and proofs each pair a hash map
 * with a recency list and evict from the list front at a fixed capacity; a lapsed proof stays in
 * its map until evicted. All times come from callers, and periods are whole `kCookiePeriod`s since
 * the clock's epoch.
 */
#include "node/address_guard.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/keyed_hash.h"

namespace mirvel::node {

namespace {

// Counts whole cookie periods since the epoch, and a time before the epoch counts as period 0.
// With 60-second periods, 125 s gives period 2.
uint64_t period_of(Instant now) {
  const auto t = now.time_since_epoch();
  const auto n = t.count() < 0 ? 0 : t / AddressGuard::kCookiePeriod;
  return static_cast<uint64_t>(n);
}

// Clamps at UINT64_MAX instead of wrapping, so a huge allowance or refill cannot turn small.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

// Hashes a 35-byte buffer: a tag whose fourth byte tells first ids from second ones, the family,
// the port big-endian, 16 address bytes, then the scope id and period in host byte order. The hash
// is cut to 32 bits and 0 becomes 1, since id 0 marks hellos that are no probe.
uint32_t AddressGuard::cookie_of(const SocketAddr& addr, uint64_t period, bool second) const {
  // A tag of its own, so that the ids say nothing about the hashes of the node's tables.
  std::array<uint8_t, 4 + 1 + 2 + 16 + 4 + 8> buf{'h', 'e', 'l',
                                                  second ? uint8_t{'2'} : uint8_t{'o'}};
  size_t at = 4;
  buf[at++] = static_cast<uint8_t>(addr.family());
  buf[at++] = static_cast<uint8_t>(addr.port() >> 8);
  buf[at++] = static_cast<uint8_t>(addr.port());
  std::memcpy(buf.data() + at, addr.ip_bytes().data(), 16);
  at += 16;
  const uint32_t scope = addr.scope_id();
  std::memcpy(buf.data() + at, &scope, 4);
  at += 4;
  std::memcpy(buf.data() + at, &period, 8);
  const auto id = static_cast<uint32_t>(keyed_hash(buf));
  return id == 0 ? 1 : id;
}

bool AddressGuard::echoes(const SocketAddr& addr, uint32_t id, uint64_t period, bool second) const {
  // The `period > 0` guard keeps period 0 from looking back to UINT64_MAX. Accepting the previous
  // period keeps an id good for between one and two periods after it is issued.
  return id == cookie_of(addr, period, second) ||
         (period > 0 && id == cookie_of(addr, period - 1, second));
}

const AddressGuard::Account* AddressGuard::suspected(const SocketAddr& addr,
                                                     uint64_t period) const {
  auto it = accounts_.find(addr);
  // `pong` sets `suspect_until` to the period after the one with too many wrong ids, so suspicion
  // covers that period and the next.
  if (it == accounts_.end() || !it->second.suspect_until || *it->second.suspect_until < period)
    return nullptr;
  return &it->second;
}

uint32_t AddressGuard::cookie(const SocketAddr& to, Instant now) const {
  const uint64_t period = period_of(now);
  const Account* a = suspected(to, period);
  // A suspected address that echoed its first id less than `kSecondProofWait` ago is sent the
  // second kind; every other address gets the first kind.
  const bool second = a && a->halfway && saturating_since(now, *a->halfway) < kSecondProofWait;
  return cookie_of(to, period, second);
}

// A found address moves to the back of the age list, and list iterators survive splice, so `age`
// stays valid. At capacity the front address goes first, with its allowance, suspicion and what it
// is owed, so the map never passes `kMaxAccounts`.
AddressGuard::Account& AddressGuard::account(const SocketAddr& addr) {
  auto it = accounts_.find(addr);
  if (it != accounts_.end()) {
    accounts_age_.splice(accounts_age_.end(), accounts_age_, it->second.age);
    return it->second;
  }
  if (accounts_.size() >= kMaxAccounts) {
    accounts_.erase(accounts_age_.front());
    accounts_age_.pop_front();
  }
  accounts_age_.push_back(addr);
  Account& u = accounts_[addr];
  u.age = std::prev(accounts_age_.end());
  return u;
}

void AddressGuard::received(const SocketAddr& from, size_t bytes) {
  Account& u = account(from);
  // Example: a 100-byte datagram adds 300 bytes.
  u.allowance = saturating_add(u.allowance, kAmplification * static_cast<uint64_t>(bytes));
}

bool AddressGuard::is_proven(const SocketAddr& addr, Instant now) const {
  auto it = proven_.find(addr);
  // A lapsed entry stays in `proven_` but counts here as unproven.
  return it != proven_.end() && saturating_since(now, it->second.at) < kProofLifetime;
}

bool AddressGuard::needs_reprobe(const SocketAddr& addr, Instant now) const {
  auto it = proven_.find(addr);
  if (it == proven_.end()) return false;
  const Duration age = saturating_since(now, it->second.at);
  // With 150 s and 300 s, an address proved 200 s ago needs a re-probe. One proved 310 s ago is no
  // longer proven and gets none.
  return age >= kReprobeAge && age < kProofLifetime;
}

uint64_t AddressGuard::tokens_at(Instant now) const {
  // Nothing has been spent yet, so `tokens_` still holds its initial full burst.
  if (!tokens_at_) return tokens_;
  const Duration since = saturating_since(now, *tokens_at_);
  // Refill counts from the last spend, because `tokens_at_` moves only when bytes are taken. Whole
  // seconds and the microsecond remainder are scaled apart, which keeps each product small.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  // Whole bytes only, so that many small refills add up to no more than the rate.
  const uint64_t refill =
      static_cast<uint64_t>(micros) / 1'000'000 * kUnprovenBytesPerSecond +
      static_cast<uint64_t>(micros) % 1'000'000 * kUnprovenBytesPerSecond / 1'000'000;
  // Example: 1.5 s refills 16384 + 8192 = 24576, capped to the 16384 burst. 100 µs refills 1 byte.
  return std::min(kUnprovenBurst, saturating_add(tokens_, refill));
}

uint64_t AddressGuard::unreserved_at(Instant now) const {
  const uint64_t tokens = tokens_at(now);
  // Only `admit_punch` may dip into the last `kPunchReserve` bytes. Other callers see a bucket
  // that much smaller, and 0 when it holds less.
  return tokens > kPunchReserve ? tokens - kPunchReserve : 0;
}

uint64_t AddressGuard::headroom(const SocketAddr& payer, Instant now) const {
  auto it = accounts_.find(payer);
  if (it == accounts_.end()) return 0;
  // An address never heard from has no allowance and so no headroom.
  return std::min(unreserved_at(now), it->second.allowance);
}

bool AddressGuard::admit(const SocketAddr& to, const SocketAddr& payer, uint64_t bytes,
                         Instant now) {
  // Proven targets cost nothing from either budget.
  if (is_proven(to, now)) return true;
  // `fits` has bounded `bytes` by the bucket and by the payer's allowance, so neither subtraction
  // below can go under zero.
  if (!fits(payer, bytes, now)) return false;
  // Storing the refilled level together with `now` folds the refill in, so the next call counts
  // from here.
  tokens_ = tokens_at(now) - bytes;
  tokens_at_ = now;
  accounts_.at(payer).allowance -= bytes;
  return true;
}

bool AddressGuard::admit_shared(const SocketAddr& to, uint64_t bytes, Instant now) {
  if (is_proven(to, now)) return true;
  if (bytes > unreserved_at(now)) return false;
  tokens_ = tokens_at(now) - bytes;
  tokens_at_ = now;
  return true;
}

bool AddressGuard::admit_punch(const SocketAddr& to, uint64_t bytes, Instant now) {
  if (is_proven(to, now)) return true;
  const uint64_t tokens = tokens_at(now);
  if (bytes > tokens) return false;
  tokens_ = tokens - bytes;
  tokens_at_ = now;
  return true;
}

bool AddressGuard::admit_own(const SocketAddr& to, uint64_t bytes, Instant now) {
  // Spends only the target's own allowance; the shared bucket is neither checked nor drawn on.
  if (is_proven(to, now)) return true;
  auto it = accounts_.find(to);
  if (it == accounts_.end() || it->second.allowance < bytes) return false;
  it->second.allowance -= bytes;
  return true;
}

bool AddressGuard::probe_due(const SocketAddr& to, Instant now) {
  // Writes `now` only when a probe is allowed, so a refused call does not push the next one back.
  auto due = [&](std::optional<Instant>& at) {
    if (at && saturating_since(now, *at) < kProbeInterval) return false;
    at = now;
    return true;
  };
  // A proven entry, lapsed or not, keeps its own probe time. Otherwise the account's is used, and
  // a new address gets an account.
  if (auto it = proven_.find(to); it != proven_.end()) return due(it->second.probed_at);
  return due(account(to).probed_at);
}

AddressGuard::PongVerdict AddressGuard::pong(const SocketAddr& from, uint32_t id, Instant now) {
  const uint64_t period = period_of(now);
  const bool proven = is_proven(from, now);
  // A proven address has nothing left to gain by guessing: its right id renews the proof.
  if (proven || !suspected(from, period)) {
    // An unsuspected or proven address needs only the first id of this period or the last one.
    if (echoes(from, id, period, false)) {
      prove(from, now);
      return PongVerdict::Proved;
    }
  } else {
    // Here the address is suspected and unproven.
    Account& a = account(from);
    // The second id counts only within `kSecondProofWait` of the first. Clearing `halfway` means a
    // later round starts again from the first id.
    if (a.halfway && saturating_since(now, *a.halfway) < kSecondProofWait &&
        echoes(from, id, period, true)) {
      a.halfway.reset();
      prove(from, now);
      return PongVerdict::Proved;
    }
    if (echoes(from, id, period, false)) {
      // The second id goes at once, however lately the address was probed; only a first right
      // id, once per wait, makes it go.
      if (!a.halfway || saturating_since(now, *a.halfway) >= kSecondProofWait) {
        // Clearing both probe times makes `probe_due` answer yes at once, so the second hello does
        // not wait `kProbeInterval`. Any entry in `proven_` here has lapsed.
        a.probed_at.reset();
        if (auto lapsed = proven_.find(from); lapsed != proven_.end())
          lapsed->second.probed_at.reset();
      }
      // Every right first id restarts the wait.
      a.halfway = now;
      return PongVerdict::Halfway;
    }
  }
  // Only strangers' guesses count: pongs of proven addresses answer re-probes, and id 0 is what
  // hellos that are no probe carry.
  if (id != 0 && !proven) {
    // Wrong ids are counted per period, and the count restarts when the period changes. Example:
    // the 16th wrong pong in period 7 sets `suspect_until` to 8.
    Account& a = account(from);
    if (a.wrong_period != period) {
      a.wrong_period = period;
      a.wrong_pongs = 0;
    }
    if (++a.wrong_pongs >= kMaxWrongPongs) a.suspect_until = period + 1;
  }
  return PongVerdict::Refused;
}

// A renewed proof keeps its probe time and moves to the back. At capacity, a new proof pushes out
// the address proven longest ago.
void AddressGuard::prove(const SocketAddr& addr, Instant now) {
  auto it = proven_.find(addr);
  if (it != proven_.end()) {
    it->second.at = now;
    proven_age_.splice(proven_age_.end(), proven_age_, it->second.age);
    return;
  }
  if (proven_.size() >= kMaxProven) {
    proven_.erase(proven_age_.front());
    proven_age_.pop_front();
  }
  proven_age_.push_back(addr);
  proven_.emplace(addr, Proven{now, std::nullopt, std::prev(proven_age_.end())});
}

Owed& AddressGuard::owed(const SocketAddr& addr) {
  // Creates the account when needed, which also counts as touching it in the age list.
  return account(addr).owed;
}

// The moved-from fields are reset, so the account is left owing nothing; the account itself stays.
Owed AddressGuard::take_owed(const SocketAddr& addr) {
  auto it = accounts_.find(addr);
  if (it == accounts_.end()) return {};
  Owed out = std::move(it->second.owed);
  it->second.owed = Owed{};
  return out;
}

uint64_t AddressGuard::allowance(const SocketAddr& addr) const {
  auto it = accounts_.find(addr);
  return it == accounts_.end() ? 0 : it->second.allowance;
}

}  // namespace mirvel::node
