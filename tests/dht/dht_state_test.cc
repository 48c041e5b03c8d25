/*
 * Exercises DhtState, which holds its own node key, a routing table and a provider store, through
 * its request handlers and address queries. Each test builds a fresh state for kMe and fills the
 * table or store directly with hear_of, observe, unresponsive or put. It then calls
 * handle_find_node or handle_get_providers and inspects the single Send effect, either decoded
 * into its Nodes or Providers message or encoded to bytes. The helpers give peers a code byte that
 * fixes their distance from kMe, so the nearest-first order can be predicted. Later tests check
 * the byte budget of provider answers and when direct_addr returns an address.
 */
#include "dht/dht_state.h"

#include <gtest/gtest.h>

#include "dht/support/print.h"

#include <string>

#include "base/key.h"
#include "schema/support/bytes.h"

namespace mirvel::node {
namespace {

using namespace std::chrono_literals;
using schema::dht::Contact;
using schema::dht::Provider;
using testing::cat;
using testing::Repeat;

// Fixed clock origin: every time in these tests is an offset from it, so no result depends on the
// real clock.
const Instant kT0 = Instant(1'000'000s);

// Byte 0 of a PeerId is byte 1 of its node key: code 1 lies at distance 1 from the zero codes,
// 2 at distance 2. `tag` lies beyond the node key.
PeerId peer(uint8_t code, uint8_t tag) {
  PeerId p;
  p.bytes[0] = code;
  // Peers with the same code but different tags are distinct ids at equal distance, which is how
  // the tests produce ties.
  p.bytes[31] = tag;
  return p;
}

// Code 0 puts kMe at the origin of the distances; tag 0xee keeps it distinct from peer(0, 0).
const PeerId kMe = peer(0, 0xee);

// Test addresses differ only in their last byte, so addr(n) names a peer's address in
// expectations.
SocketAddr addr(uint8_t last, uint16_t port = 20000) {
  return SocketAddr::v4({10, 0, 0, last}, port);
}

wire::Bytes encoded(const Effects& effects) {
  EXPECT_EQ(effects.size(), 1u);
  const auto& send = std::get<effect::Send>(effects.at(0));
  return *schema::Frame::encode(send.frame);
}

// The size check does not stop the test, so with extra effects the test goes on using the first
// one.
const effect::Send& only_send(const Effects& effects) {
  EXPECT_EQ(effects.size(), 1u);
  return std::get<effect::Send>(effects.at(0));
}

// Unwraps Send, then the Dht body, then the message; std::get throws if any layer holds another
// alternative, which fails the test.
template <class M>
const M& message(const Effects& effects) {
  const auto& dht = std::get<schema::body::Dht>(only_send(effects).frame.body);
  return std::get<M>(dht.message);
}

TEST(DhtState, FindNodeRecordsTheSenderAndAnswersWithTheNearest) {
  DhtState s(kMe);
  EXPECT_EQ(s.own_key, dht::node_key(kMe));
  EXPECT_EQ(s.table.own_key(), s.own_key);
  s.table.hear_of({kT0, addr(2), peer(2, 1), dht::node_key(peer(2, 1))}, kT0);
  s.table.hear_of({kT0, addr(3), peer(3, 1), dht::node_key(peer(3, 1))}, kT0);

  // peer(1, 1) is unknown beforehand; handling its request adds it as verified, at addr(9), the
  // address the request came from.
  const Effects out = s.handle_find_node(7, s.own_key, addr(9), peer(1, 1), kT0);
  EXPECT_EQ(only_send(out).to, addr(9));
  EXPECT_TRUE(s.table.is_verified(peer(1, 1)));
  const auto& nodes = message<schema::dht::Nodes>(out);
  EXPECT_EQ(nodes.query_id, 7u);
  // The asker is among the nearest to the target, so it is told about itself.
  EXPECT_EQ(nodes.contacts, (std::vector<Contact>{
                                {dht::node_key(peer(1, 1)), peer(1, 1), addr(9)},
                                {dht::node_key(peer(2, 1)), peer(2, 1), addr(2)},
                                {dht::node_key(peer(3, 1)), peer(3, 1), addr(3)},
                            }));
  // Observed just now, so the record is well inside the 900 s window.
  EXPECT_EQ(s.direct_addr(peer(1, 1), 900s, kT0), addr(9));
}

TEST(DhtState, RequestsCarryingOurOwnIdAreAnsweredButNotRecorded) {
  DhtState s(kMe);
  // An empty answer: version, Dht, Nodes, the query id, no contacts.
  EXPECT_EQ(encoded(s.handle_find_node(5, s.own_key, addr(9), kMe, kT0)), cat({"0a 02 02 05 00"}));
  GestureKey key;
  key.bytes.fill(0x42);
  // Unknown key, empty table: two empty sequences at the end.
  EXPECT_EQ(encoded(s.handle_get_providers(6, key, addr(9), kMe, kT0)),
            cat({"0a 02 05 06", wire::Bytes(key.bytes.begin(), key.bytes.end()), "00 00"}));
  // Neither request added kMe, so the table is still empty.
  EXPECT_EQ(s.table.len(), 0u);
  EXPECT_FALSE(s.table.is_verified(kMe));
}

TEST(DhtState, EightContactsMake485Bytes) {
  DhtState s(kMe);
  // Codes cycle 1, 2, 3: tags 0, 3, 6, 9 get code 1, tags 1, 4, 7, 10 get code 2, and tags 2, 5,
  // 8, 11 get code 3. With eight contacts per answer the code-3 peers are left out; the expected
  // tags checked below follow from this.
  for (uint8_t i = 0; i < 12; ++i)
    s.table.observe({kT0, addr(i, 40000), peer(1 + i % 3, i), dht::node_key(peer(1 + i % 3, i))});
  const Effects out = s.handle_find_node(1, s.own_key, addr(99), kMe, kT0);
  const wire::Bytes bytes = encoded(out);
  // 5 header bytes plus 8 contacts of 60 bytes each (bytes 5 to 65 hold the first one): 5 + 480 =
  // 485.
  ASSERT_EQ(bytes.size(), 485u);
  EXPECT_EQ(wire::Bytes(bytes.begin(), bytes.begin() + 5), cat({"0a 02 02 01 08"}));
  const auto& contacts = message<schema::dht::Nodes>(out).contacts;
  ASSERT_EQ(contacts.size(), 8u);
  // Nearest first, ties in list order: the four code-1 peers, then the code-2 ones.
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(contacts[i].peer_id,
              peer(1 + static_cast<uint8_t>(i / 4), static_cast<uint8_t>((i % 4) * 3 + i / 4)))
        << i;
  // The first contact, byte for byte: key, PeerId, IPv4 address with a three-byte port.
  EXPECT_EQ(wire::Bytes(bytes.begin() + 5, bytes.begin() + 65),
            cat({"20 01", Repeat{0, 18}, "01", Repeat{0, 30}, "00", "00 0a 00 00 00 c0 b8 02"}));
}

TEST(DhtState, AQuarantinedAskerIsTakenBack) {
  DhtState s(kMe);
  s.table.observe({kT0, addr(1), peer(1, 1), dht::node_key(peer(1, 1))});
  // Two unresponsive marks in a row are enough to quarantine the peer, as the assertion below
  // checks.
  s.table.unresponsive(peer(1, 1), kT0);
  s.table.unresponsive(peer(1, 1), kT0);
  ASSERT_TRUE(s.table.is_quarantined(peer(1, 1), kT0 + 1s));
  // A fresh request from the quarantined peer lifts the quarantine and verifies it; as the only
  // peer known, it is the sole closer contact.
  const Effects out = s.handle_get_providers(3, s.own_key, addr(8), peer(1, 1), kT0 + 1s);
  EXPECT_FALSE(s.table.is_quarantined(peer(1, 1), kT0 + 1s));
  EXPECT_TRUE(s.table.is_verified(peer(1, 1)));
  EXPECT_EQ(message<schema::dht::Providers>(out).closer,
            (std::vector<Contact>{{dht::node_key(peer(1, 1)), peer(1, 1), addr(8)}}));
}

// The low byte of n goes into the tag, the root and the address, and the high byte into byte 30 of
// the peer id, so n above 255 still gives distinct peers. ticket_bytes sets the endpoint's length,
// and with it the record's encoded size.
Provider provider(uint16_t n, size_t ticket_bytes) {
  Provider p;
  p.peer_id = peer(0x70, static_cast<uint8_t>(n));
  p.peer_id.bytes[30] = static_cast<uint8_t>(n >> 8);
  p.root[0] = static_cast<uint8_t>(n);
  p.addr = addr(static_cast<uint8_t>(n), 40000);
  p.pemto_endpoint.assign(ticket_bytes, 't');
  p.published = 1'700'000'000;
  return p;
}

TEST(DhtState, FortyPlainRecordsAreAnsweredInOneMessage) {
  DhtState s(kMe);
  GestureKey key = s.own_key;
  key.bytes[5] = 0x33;
  for (uint16_t i = 0; i < 40; ++i)
    s.store.put(key, provider(i, 0), kT0);
  for (uint8_t i = 0; i < 12; ++i)
    s.table.hear_of({kT0, addr(i), peer(1, i), dht::node_key(peer(1, i))}, kT0);
  // Asked 10 s after the records were stored, yet the answer still equals the store read at kT0,
  // so no record lapsed in between.
  const Effects out = s.handle_get_providers(9, key, addr(50), peer(2, 0), kT0 + 10s);
  const auto& answer = message<schema::dht::Providers>(out);
  EXPECT_EQ(answer.providers, s.store.get(key, kT0));
  EXPECT_EQ(answer.providers.size(), 40u);
  EXPECT_EQ(answer.closer.size(), 8u);
  EXPECT_EQ(answer.key, key);
  EXPECT_LE(encoded(out).size(), DhtState::kMaxProvidersAnswerBytes);
}

TEST(DhtState, ProvidersAnswersStayWithinTheirBudget) {
  struct Case {
    const char* name;
    std::vector<size_t> tickets;  // ticket length of each stored record, in stored order
  };
  // Every slot the store allows for one key is filled with a 900-byte ticket, far more than one
  // answer can carry.
  std::vector<size_t> big(dht::ProviderStore::kMaxRecordsPerKey, 900);
  std::vector<size_t> mixed;
  // Records alternate between 1000-byte and empty tickets, so small ones can fill gaps that large
  // ones leave.
  for (size_t i = 0; i < 200; ++i)
    mixed.push_back(i % 2 ? 0 : 1000);
  const Case cases[] = {{"many large records", big}, {"large and small", mixed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DhtState s(kMe);
    GestureKey key = s.own_key;
    for (uint16_t i = 0; i < c.tickets.size(); ++i)
      s.store.put(key, provider(i, c.tickets[i]), kT0);
    for (uint8_t i = 0; i < 12; ++i)
      s.table.hear_of({kT0, addr(i), peer(1, i), dht::node_key(peer(1, i))}, kT0);
    const Effects out = s.handle_get_providers(9, key, addr(50), kMe, kT0);
    const size_t size = encoded(out).size();
    EXPECT_LE(size, DhtState::kMaxProvidersAnswerBytes);
    const auto& answer = message<schema::dht::Providers>(out);
    EXPECT_EQ(answer.closer.size(), 8u);
    EXPECT_GT(answer.providers.size(), 5u);
    // What is sent is the stored order with gaps, and every record left out is larger than the
    // room that was left.
    const std::vector<Provider> all = s.store.get(key, kT0);
    // j is a cursor into the answer. Each stored record the answer skips must be too large for the
    // room left in the final answer, so no skipped record could still have been added.
    size_t j = 0;
    for (const Provider& p : all) {
      if (j < answer.providers.size() && answer.providers[j] == p) {
        ++j;
        continue;
      }
      EXPECT_GT(wire::encode(p).size(), DhtState::kMaxProvidersAnswerBytes - size);
    }
    EXPECT_EQ(j, answer.providers.size());
  }
}

TEST(DhtState, DirectAddressOnlyFromThePeerItselfAndOnlyWhileRecent) {
  struct Case {
    const char* name;
    Duration ago;
    bool observed;
    bool expected;
  };
  const Case cases[] = {
      {"899.9 s ago", 899'900ms, true, true},
      {"900 s ago", 900s, true, false},
      {"heard of only", 1s, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DhtState s(kMe);
    const Instant now = kT0 + 1000s;
    // The record's time is now minus ago; a hear_of record instead gets now as its time.
    const dht::PeerRecord r{now - c.ago, addr(4), peer(3, 1), dht::node_key(peer(3, 1))};
    if (c.observed)
      s.table.observe(r);
    else
      s.table.hear_of(r, now);
    EXPECT_EQ(s.direct_addr(peer(3, 1), 900s, now),
              c.expected ? std::optional(addr(4)) : std::nullopt);
  }
}

TEST(DhtState, AVerifiedMarkDoesNotVouchForAHearsayAddress) {
  DhtState s(kMe);
  const PeerId p = peer(3, 1);
  s.table.observe({kT0, addr(4), p, dht::node_key(p)});
  // 48 nearer peers heard of: p's record is trimmed, its mark stays (marks < records).
  for (uint8_t i = 0; i < 48; ++i)
    s.table.hear_of({kT0, addr(i), peer(1, i), dht::node_key(peer(1, i))}, kT0);
  // Quarantining peer(1, 0) frees the slot that lets p's record back in.
  s.table.unresponsive(peer(1, 0), kT0);
  s.table.unresponsive(peer(1, 0), kT0);
  // Room again: now someone names p at another address.
  s.table.hear_of({kT0, addr(66), p, dht::node_key(p)}, kT0);
  ASSERT_TRUE(s.table.is_verified(p));
  ASSERT_EQ(s.table.last_seen(p), kT0);
  // p is still verified and recent, but its current address came by hearsay, so direct_addr gives
  // none.
  EXPECT_EQ(s.direct_addr(p, 900s, kT0), std::nullopt);
  // Once p talks to us again, its own address is direct.
  s.table.observe({kT0 + 1s, addr(5), p, dht::node_key(p)});
  EXPECT_EQ(s.direct_addr(p, 900s, kT0 + 1s), addr(5));
}

TEST(DhtState, UnverifiedContactsAreTheHearsayNearestFirst) {
  DhtState s(kMe);
  s.table.hear_of({kT0, addr(1), peer(3, 1), dht::node_key(peer(3, 1))}, kT0);
  s.table.observe({kT0, addr(2), peer(1, 1), dht::node_key(peer(1, 1))});
  s.table.hear_of({kT0, addr(3), peer(2, 1), dht::node_key(peer(2, 1))}, kT0);
  // Only the hear_of peers, code 2 before code 3; the observed peer(1, 1) is left out.
  EXPECT_EQ(s.unverified_contacts(), (std::vector<Contact>{
                                         {dht::node_key(peer(2, 1)), peer(2, 1), addr(3)},
                                         {dht::node_key(peer(3, 1)), peer(3, 1), addr(1)},
                                     }));
  // With a limit of 1, the nearest of all known peers is the observed one.
  EXPECT_EQ(s.contacts_near(s.own_key, 1),
            (std::vector<Contact>{{dht::node_key(peer(1, 1)), peer(1, 1), addr(2)}}));
}

}  // namespace
}  // namespace mirvel::node
