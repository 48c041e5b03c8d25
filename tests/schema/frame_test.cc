/*
 * Checks Frame::encode and Frame::decode against hand-written byte images: each example frame must
 * encode to exactly its bytes and decode back equal, whole-frame sizes are pinned for each
 * variable-length field, and corrupted, foreign, truncated, padded and random datagrams are
 * checked for the error or result they give. Fixtures fill keys, peers and digests with one
 * repeated byte, so each field appears as a Repeat run in the expected images. The examples() list
 * feeds both the round-trip test and the truncation test, so an example added there is checked for
 * every prefix as well.
 */
#include "schema/frame.h"

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/random_value.h"

namespace mirvel::schema {
namespace {

using testing::cat;
using testing::hex_of;
using testing::Repeat;

// Every byte is b, so the key encodes as a run that Repeat{b, 20} matches in an expected image;
// peer_of and digest_of do the same for 32-byte runs.
GestureKey key_of(uint8_t b) {
  GestureKey k;
  k.bytes.fill(b);
  return k;
}
PeerId peer_of(uint8_t b) {
  PeerId p;
  p.bytes.fill(b);
  return p;
}
Digest digest_of(uint8_t b) {
  Digest d;
  d.fill(b);
  return d;
}

// In the images kLeaf appears as Repeat{0x11, 20}, kService as Repeat{0x33, 20} and kPeer as
// Repeat{0x22, 32}.
const GestureKey kLeaf = key_of(0x11);
const GestureKey kService = key_of(0x33);
const PeerId kPeer = peer_of(0x22);
const SocketAddr kV4 = *SocketAddr::parse("192.0.2.1:9041");       // 00 c0000201 d146
const SocketAddr kV4High = *SocketAddr::parse("192.0.2.1:40000");  // 00 c0000201 c0b802
const SocketAddr kV6 = *SocketAddr::parse("[2001:db8::1]:443");    // 01 2001...01 bb03

// Stamps SCHEMA_VERSION, which every expected image starts with as the byte 0a and which the debug
// form prints as version 10.
Frame frame(Body body) {
  return Frame{SCHEMA_VERSION, std::move(body)};
}
Frame leaf_frame(leaf::Message m) {
  return frame(body::Leaf{std::move(m)});
}
Frame boot_frame(bootstrap::Message m) {
  return frame(body::Bootstrap{std::move(m)});
}
Frame dht_frame(dht::Message m) {
  return frame(body::Dht{std::move(m)});
}
Frame blob_frame(blob::Message m) {
  return frame(body::Blob{std::move(m)});
}

// Contacts use kV4High, whose port needs a three-byte varint, so each contact costs 20 + 32 + 8 =
// 60 bytes in a Nodes frame.
dht::Contact contact(uint8_t b) {
  return {key_of(b), peer_of(b), kV4High};
}

// The empty braces encode as the lone 00 in provider_bytes, and the publish time 2^30 needs five
// varint bytes, 8080808004.
dht::Provider provider() {
  return {kPeer, digest_of(0x44), digest_of(0x55), kV4High, {}, uint64_t{1} << 30};
}

blob::Summary example_summary() {
  return {kLeaf,
          digest_of(0x44),
          kPeer,
          blob::Recording{blob::Codec::Opus, 1500},
          uint64_t{1} << 31,
          300,
          kV4};
}

// Bytes of `example_summary()`.
const wire::Bytes kSummaryBytes = cat({Repeat{0x11, 20}, Repeat{0x44, 32}, Repeat{0x22, 32},
                                       "0000dc0b", "8080808008", "ac02", "00c0000201d146"});

// With opus_len 60 and seq 5 this encodes to 20 leaf + 32 peer + 1 seq + 1 length + 60 packet =
// 114 bytes.
talkie::AudioRelayBody relay_body(size_t opus_len, uint64_t seq) {
  return {kLeaf, kPeer, seq, wire::Bytes(opus_len, 0x77)};
}

// One round-trip case: the name is shown through SCOPED_TRACE, bytes is the exact encoding of
// frame.
struct Example {
  const char* name;
  Frame frame;
  wire::Bytes bytes;
};

// Every frame example with its bytes; the sizes follow from the encoding rules.
std::vector<Example> examples() {
  const auto leaf = Repeat{0x11, 20};
  const auto peer = Repeat{0x22, 32};
  // Every small counter fits one varint byte; in large two counters become 2^32-1, which take five
  // bytes each and appear as ffffffff0f at the first and last counter of the image.
  bootstrap::Stats small{kPeer, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  bootstrap::Stats large = small;
  large.providers = 4294967295;
  large.lookups = 4294967295;
  // The image grows with the contact list: header 0a 02 02, query id 05, count 08, then 60 bytes
  // per contact.
  dht::Nodes eight{5, {}};
  wire::Bytes eight_bytes = cat({"0a 02 02 05 08"});
  for (uint8_t i = 0; i < 8; ++i) {
    eight.contacts.push_back(contact(i));
    auto c = cat({Repeat{i, 20}, Repeat{i, 32}, "00c0000201c0b802"});
    eight_bytes.insert(eight_bytes.end(), c.begin(), c.end());
  }
  // Encoded once so the same 114 bytes serve as the envelope payload; its length prefix is the
  // single byte 72.
  auto relay_payload = wire::encode(relay_body(60, 5));
  const auto provider_bytes =
      cat({peer, Repeat{0x44, 32}, Repeat{0x55, 32}, "00c0000201c0b802", "00", "8080808004"});
  return {
      {"leaf ping, talking", leaf_frame(leaf::Ping{kLeaf, kPeer, true}),
       cat({"0a 00 03", leaf, peer, "01"})},
      {"leaf leave", leaf_frame(leaf::Leave{kLeaf, kPeer}), cat({"0a 00 01", leaf, peer})},
      {"leaf join, no candidates", leaf_frame(leaf::Join{kLeaf, kPeer, {}, 8}),
       cat({"0a 00 00", leaf, peer, "00 08"})},
      {"leaf join, one IPv4 and one IPv6 candidate",
       leaf_frame(leaf::Join{kLeaf, kPeer, {kV4, kV6}, 8}),
       cat({"0a 00 00", leaf, peer, "02", "00c0000201d146",
            "0120010db8000000000000000000000001bb03", "08"})},
      {"empty roster", leaf_frame(leaf::Roster{kLeaf, {}}), cat({"0a 00 02", leaf, "00"})},
      {"roster of two",
       leaf_frame(leaf::Roster{kLeaf, {{kPeer, {kV4}, 8, 0}, {peer_of(0x66), {}, 3, 300}}}),
       cat({"0a 00 02", leaf, "02", peer, "01 00c0000201d146 08 00", Repeat{0x66, 32},
            "00 03 ac02"})},
      {"hello id 300", boot_frame(bootstrap::Hello{300, kPeer}), cat({"0a 01 00 ac02", peer})},
      {"hello id 2^32-1", boot_frame(bootstrap::Hello{4294967295, kPeer}),
       cat({"0a 01 00 ffffffff0f", peer})},
      {"pong without peer id", boot_frame(bootstrap::Pong{7, kV4, {}, std::nullopt}),
       cat({"0a 01 01 07 00c0000201d146 00 00"})},
      {"pong with peer id", boot_frame(bootstrap::Pong{7, kV4, {kV4High}, kPeer}),
       cat({"0a 01 01 07 00c0000201d146 01 00c0000201c0b802 01", peer})},
      {"stats, small counters", boot_frame(small),
       cat({"0a 01 02", peer, "01 02 03 04 05 06 07 08 09 0a 0b"})},
      {"stats, two counters of 2^32-1", boot_frame(large),
       cat({"0a 01 02", peer, "ffffffff0f 02 03 04 05 06 07 08 09 0a ffffffff0f"})},
      {"walkie-talkie relay, 60-byte packet, seq 5",
       frame(body::Service{kLeaf, {kService, 1, relay_payload}}),
       cat({"0a 04", leaf, Repeat{0x33, 20}, "01 72", leaf, peer, "05 3c", Repeat{0x77, 60}})},
      {"envelope version 65535", frame(body::Service{kLeaf, {kService, 65535, {}}}),
       cat({"0a 04", leaf, Repeat{0x33, 20}, "ffff03 00"})},
      {"find node", dht_frame(dht::FindNode{9, kLeaf, kV4, kPeer}),
       cat({"0a 02 01 09", leaf, "00c0000201d146", peer})},
      {"find node, query id 2^64-1", dht_frame(dht::FindNode{~uint64_t{0}, kLeaf, kV4, kPeer}),
       cat({"0a 02 01 ffffffffffffffffff01", leaf, "00c0000201d146", peer})},
      {"get nearby", dht_frame(dht::GetNearby{kLeaf, kV4, kPeer}),
       cat({"0a 02 06", leaf, "00c0000201d146", peer})},
      {"nodes, empty", dht_frame(dht::Nodes{9, {}}), cat({"0a 02 02 09 00"})},
      {"nodes, eight contacts", dht_frame(eight), eight_bytes},
      {"announce, empty path", dht_frame(dht::Announce{kLeaf, kV4, {}, 0, kPeer}),
       cat({"0a 02 00", leaf, "00c0000201d146 00 00", peer})},
      {"announce, two pairs",
       dht_frame(dht::Announce{kLeaf, kV4, {{-1, 127}, {0, -128}}, 0, kPeer}),
       cat({"0a 02 00", leaf, "00c0000201d146 02 ff7f 0080 00", peer})},
      {"provide, empty endpoint", dht_frame(dht::Provide{kLeaf, provider(), kV4, kPeer}),
       cat({"0a 02 03", leaf, provider_bytes, "00c0000201d146", peer})},
      {"get providers", dht_frame(dht::GetProviders{9, kLeaf, kV4, kPeer}),
       cat({"0a 02 04 09", leaf, "00c0000201d146", peer})},
      {"providers for an unknown key", dht_frame(dht::Providers{9, kLeaf, {}, {}}),
       cat({"0a 02 05 09", leaf, "00 00"})},
      {"providers, one of each", dht_frame(dht::Providers{9, kLeaf, {provider()}, {contact(1)}}),
       cat({"0a 02 05 09", leaf, "01", provider_bytes, "01", Repeat{1, 20}, Repeat{1, 32},
            "00c0000201c0b802"})},
      {"listing", dht_frame(dht::Listing{kLeaf, example_summary(), provider(), kPeer}),
       cat({"0a 02 07", leaf, kSummaryBytes, provider_bytes, peer})},
      {"blob announce without root", blob_frame(blob::Announce{example_summary(), 3, {}}),
       cat({"0a 03 00", kSummaryBytes, "03 00"})},
      {"blob announce with root", blob_frame(blob::Announce{example_summary(), 3, digest_of(0x99)}),
       cat({"0a 03 00", kSummaryBytes, "03 01", Repeat{0x99, 32}})},
      {"blob retract",
       blob_frame(blob::Retract{digest_of(0x44), kPeer, 300, wire::Bytes(64, 0xab), 1}),
       cat({"0a 03 01", Repeat{0x44, 32}, peer, "ac02 40", Repeat{0xab, 64}, "01"})},
  };
}

// Hex strings give a readable diff; decoding the expected bytes rather than the encoder's output
// checks decode independently of encode.
TEST(Frame, ExamplesEncodeToTheirBytesAndBack) {
  for (const auto& e : examples()) {
    SCOPED_TRACE(e.name);
    auto bytes = Frame::encode(e.frame);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(hex_of(*bytes), hex_of(e.bytes));
    auto back = Frame::decode(e.bytes);
    ASSERT_TRUE(back) << back.error().debug();
    EXPECT_EQ(*back, e.frame);
  }
}

// Sizes follow field by field: a ping is 1 version + 1 body index + 1 leaf index + 20 + 32 + 1
// bool = 56; a Join candidate adds a tag, 4 or 16 address bytes and a port varint of 1 byte for
// port 1 or 3 bytes for 65535, giving 63/65 and 75/77.
TEST(Frame, SizesOfWholeFrames) {
  auto size = [](const Frame& f) { return Frame::encode(f)->size(); };
  std::vector<dht::Contact> contacts;
  for (uint8_t i = 0; i < 8; ++i)
    contacts.push_back(contact(i));
  auto payload = wire::encode(relay_body(60, 5));
  // Hello grows 36, 37, 40 as its id takes 1, 2, 5 varint bytes; stats are 3 + 32 + 11 = 46 at
  // zero and 3 + 32 + 55 = 90 at maximum; the relay frame is 2 + 20 + 20 + 1 version + 1 length +
  // 114 = 158; eight contacts give 5 + 480 = 485; a provider is 96 + 8 + 1 + 5 = 110 for both
  // publish times because 2^28 through 2^35-1 all need five bytes.
  struct Case {
    const char* name;
    size_t got, want;
  } cases[] = {
      {"ping", size(leaf_frame(leaf::Ping{kLeaf, kPeer, true})), 56},
      {"leave", size(leaf_frame(leaf::Leave{kLeaf, kPeer})), 55},
      {"join without candidates", size(leaf_frame(leaf::Join{kLeaf, kPeer, {}, 8})), 57},
      {"join, IPv4 candidate port 1",
       size(leaf_frame(leaf::Join{kLeaf, kPeer, {SocketAddr::v4({}, 1)}, 8})), 63},
      {"join, IPv4 candidate port 65535",
       size(leaf_frame(leaf::Join{kLeaf, kPeer, {SocketAddr::v4({}, 65535)}, 8})), 65},
      {"join, IPv6 candidate port 1",
       size(leaf_frame(leaf::Join{kLeaf, kPeer, {SocketAddr::v6({}, 1)}, 8})), 75},
      {"join, IPv6 candidate port 65535",
       size(leaf_frame(leaf::Join{kLeaf, kPeer, {SocketAddr::v6({}, 65535)}, 8})), 77},
      {"hello id 0", size(boot_frame(bootstrap::Hello{0, kPeer})), 36},
      {"hello id 300", size(boot_frame(bootstrap::Hello{300, kPeer})), 37},
      {"hello id 2^32-1", size(boot_frame(bootstrap::Hello{4294967295, kPeer})), 40},
      {"stats, all zero", size(boot_frame(bootstrap::Stats{kPeer})), 46},
      {"stats, all 2^32-1",
       size(boot_frame(
           bootstrap::Stats{kPeer, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u})),
       90},
      {"relay payload", payload.size(), 114},
      {"relay frame", size(frame(body::Service{kLeaf, {kService, 1, payload}})), 158},
      {"relay body, empty packet", wire::encode(relay_body(0, 127)).size(), 54},
      {"find node", size(dht_frame(dht::FindNode{127, kLeaf, kV4, kPeer})), 63},
      {"get nearby", size(dht_frame(dht::GetNearby{kLeaf, kV4, kPeer})), 62},
      {"nodes of eight", size(dht_frame(dht::Nodes{127, contacts})), 485},
      {"announce, 0 pairs", size(dht_frame(dht::Announce{kLeaf, kV4, {}, 0, kPeer})), 64},
      {"announce, 127 pairs",
       size(dht_frame(dht::Announce{kLeaf, kV4, dht::Path(127, {1, 2}), 0, kPeer})), 64 + 254},
      {"provider, published 2^28",
       wire::encode(dht::Provider{kPeer, {}, {}, kV4High, {}, 1u << 28}).size(), 110},
      {"provider, published 2^35-1",
       wire::encode(dht::Provider{kPeer, {}, {}, kV4High, {}, (uint64_t{1} << 35) - 1}).size(),
       110},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want) << c.name;
}

// A frame with one byte replaced.
wire::Bytes with_byte(wire::Bytes b, size_t at, uint8_t v) {
  // at() throws on an offset past the end, so a miscounted offset fails the test instead of
  // writing out of bounds.
  b.at(at) = v;
  return b;
}
wire::Bytes bytes_of(const Frame& f) {
  return *Frame::encode(f);
}

DecodeError malformed(WireError e) {
  return DecodeError{DecodeError::Malformed{e}};
}

TEST(Frame, MalformedAndForeignDatagramsAreRefusedWithTheirKind) {
  const auto ping = bytes_of(leaf_frame(leaf::Ping{kLeaf, kPeer, true}));
  const auto pong = bytes_of(boot_frame(bootstrap::Pong{7, kV4, {kV4}, kPeer}));
  // Offsets below count a 3-byte header then fields: 3 + 52 + 1 passes the join's leaf, peer and
  // candidate count to reach the first address tag; 5 + 52 passes query id, contact count and the
  // contact's ids; 4 + 20 passes the query id and leaf; 4 in pong passes its id.
  const auto join = bytes_of(leaf_frame(leaf::Join{kLeaf, kPeer, {kV4}, 8}));
  const auto roster = bytes_of(leaf_frame(leaf::Roster{kLeaf, {{kPeer, {kV4}, 8, 0}}}));
  const auto find = bytes_of(dht_frame(dht::FindNode{1, kLeaf, kV4, kPeer}));
  const auto contact_nodes = bytes_of(dht_frame(dht::Nodes{1, {contact(1)}}));
  const auto announce = bytes_of(blob_frame(blob::Announce{example_summary(), 0, digest_of(1)}));
  const auto service = bytes_of(frame(body::Service{kLeaf, {kService, 65535, {}}}));
  // 3 header bytes plus the summary's 20 + 32 + 32 id bytes reach its kind byte; kind_at + 1 is
  // the recording codec.
  const size_t kind_at = 3 + 84;  // Body, Announce, then the summary's ids
  // The announce ends with the root option: a tag byte and a 32-byte digest.
  const size_t root_tag_at = announce.size() - 33;

  // A wrong version is reported as Version{got, 10} only when the whole body also decodes; when
  // the body fails, the malformed error is given instead, so the version is judged after the body.
  struct Case {
    const char* name;
    wire::Bytes bytes;
    DecodeError want;
  } cases[] = {
      {"empty datagram", {}, malformed(WireError::UnexpectedEnd)},
      {"version byte only", cat({"0a"}), malformed(WireError::UnexpectedEnd)},
      {"version 9, readable body", with_byte(ping, 0, 9), DecodeError{DecodeError::Version{9, 10}}},
      {"version 11, readable body", with_byte(ping, 0, 11),
       DecodeError{DecodeError::Version{11, 10}}},
      {"version 9, unreadable body", cat({"09 05"}), malformed(WireError::InvalidValue)},
      {"version 9, truncated body", cat({"09 00 03", Repeat{0x11, 20}}),
       malformed(WireError::UnexpectedEnd)},
      {"body index 5", cat({"0a 05"}), malformed(WireError::InvalidValue)},
      {"body index past u32", cat({"0a ffffffff1f"}), malformed(WireError::BadVarint)},
      {"leaf index 4", cat({"0a 00 04"}), malformed(WireError::InvalidValue)},
      {"bootstrap index 3", cat({"0a 01 03"}), malformed(WireError::InvalidValue)},
      {"dht index 8", cat({"0a 02 08"}), malformed(WireError::InvalidValue)},
      {"blob index 2", cat({"0a 03 02"}), malformed(WireError::InvalidValue)},
      {"ping talking byte 2", with_byte(ping, ping.size() - 1, 2), malformed(WireError::BadBool)},
      {"join candidate address index 2", with_byte(join, 3 + 52 + 1, 2),
       malformed(WireError::InvalidValue)},
      {"roster entry address index 2", with_byte(roster, 3 + 20 + 1 + 32 + 1, 2),
       malformed(WireError::InvalidValue)},
      {"contact address index 2", with_byte(contact_nodes, 5 + 52, 2),
       malformed(WireError::InvalidValue)},
      {"find node from address index 2", with_byte(find, 4 + 20, 2),
       malformed(WireError::InvalidValue)},
      {"pong observed address index 2", with_byte(pong, 4, 2), malformed(WireError::InvalidValue)},
      {"pong peer id tag 2", with_byte(pong, pong.size() - 33, 2), malformed(WireError::BadOption)},
      {"announce root tag 2", with_byte(announce, root_tag_at, 2), malformed(WireError::BadOption)},
      {"kind index 5", with_byte(announce, kind_at, 5), malformed(WireError::InvalidValue)},
      {"recording codec index 1", with_byte(announce, kind_at + 1, 1),
       malformed(WireError::InvalidValue)},
      {"envelope version third byte 4", with_byte(service, service.size() - 2, 4),
       malformed(WireError::BadVarint)},
      {"query id tenth byte 2", cat({"0a 02 01 ffffffffffffffffff02"}),
       malformed(WireError::BadVarint)},
      {"listing with an unreadable summary", cat({"0a 02 07", Repeat{0x11, 20 + 84}, "09"}),
       malformed(WireError::InvalidValue)},
  };
  for (const auto& c : cases) {
    auto got = Frame::decode(c.bytes);
    // The debug text is built only when the assert fails, that is when decode wrongly succeeded
    // and *got holds a frame.
    ASSERT_FALSE(got) << c.name << ": decoded " << wire::debug(*got);
    EXPECT_EQ(got.error(), c.want) << c.name << ": got " << got.error().debug();
  }
}

// Each strict prefix, zero length included, must fail with UnexpectedEnd and never succeed or fail
// otherwise, so no example may decode before its last byte.
TEST(Frame, EveryStrictPrefixRunsOutOfInput) {
  for (const auto& e : examples()) {
    for (size_t cut = 0; cut < e.bytes.size(); ++cut) {
      auto got = Frame::decode(std::span(e.bytes).first(cut));
      ASSERT_FALSE(got) << e.name << " cut at " << cut;
      EXPECT_EQ(got.error(), malformed(WireError::UnexpectedEnd)) << e.name << " cut at " << cut;
    }
  }
}

// Decode ignores bytes after a complete frame and accepts a non-minimal varint for an index.
TEST(Frame, TrailingBytesAndLongIndicesAreAccepted) {
  auto ping = bytes_of(leaf_frame(leaf::Ping{kLeaf, kPeer, false}));
  auto padded = ping;
  padded.insert(padded.end(), {0xff, 0x00, 0x13});
  EXPECT_EQ(*Frame::decode(padded), *Frame::decode(ping));
  // The body index written as 80 00 still names `Leaf`.
  auto long_index = ping;
  // 0x80 carries zero value bits with the continuation bit set; the inserted 00 ends the varint,
  // so the index is still 0.
  long_index[1] = 0x80;
  long_index.insert(long_index.begin() + 2, 0x00);
  EXPECT_EQ(*Frame::decode(long_index), *Frame::decode(ping));
}

TEST(Frame, RandomFramesOfEveryVariantComeBackEqual) {
  // The fixed seed keeps random frames the same from run to run; each round covers every variant
  // index of each message family plus one Service body.
  testing::Rng rng(10);
  auto check = [&](const Frame& f) {
    auto bytes = Frame::encode(f);
    ASSERT_TRUE(bytes);
    auto back = Frame::decode(*bytes);
    ASSERT_TRUE(back) << wire::debug(f) << ": " << back.error().debug();
    ASSERT_EQ(*back, f) << wire::debug(f);
    // A copy is deep: changing it leaves the original alone.
    Frame copy = f;
    // A changed version must make the copy unequal, which shows that equality compares the version
    // and that the copy holds no shared state with f.
    copy.version = 0;
    ASSERT_NE(copy, f);
  };
  for (int round = 0; round < 40; ++round) {
    for (size_t i = 0; i < std::variant_size_v<leaf::Message>; ++i)
      check(leaf_frame(testing::random_variant<leaf::Message>(rng, i)));
    for (size_t i = 0; i < std::variant_size_v<bootstrap::Message>; ++i)
      check(boot_frame(testing::random_variant<bootstrap::Message>(rng, i)));
    for (size_t i = 0; i < std::variant_size_v<dht::Message>; ++i)
      check(dht_frame(testing::random_variant<dht::Message>(rng, i)));
    for (size_t i = 0; i < std::variant_size_v<blob::Message>; ++i)
      check(blob_frame(testing::random_variant<blob::Message>(rng, i)));
    check(frame(testing::random_value<body::Service>(rng)));
  }
}

// Exact text for a small frame; the Service frame is checked by substrings since its keys print as
// long byte lists.
TEST(Frame, DiagnosticFormNamesVariantsAndFields) {
  auto f = boot_frame(bootstrap::Hello{300, peer_of(1)});
  EXPECT_EQ(wire::debug(f),
            "Frame { version: 10, body: Bootstrap(Hello { id: 300, peer_id: [1, 1, 1, 1, 1, 1, 1, "
            "1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1] }) }");
  auto s = wire::debug(frame(body::Service{kLeaf, {kService, 1, {1, 2}}}));
  EXPECT_NE(s.find("Service { leaf: ["), std::string::npos) << s;
  EXPECT_NE(s.find("envelope: Envelope { service: ["), std::string::npos) << s;
  EXPECT_NE(s.find("version: 1, payload: [1, 2] }"), std::string::npos) << s;
  EXPECT_EQ(malformed(WireError::UnexpectedEnd).debug(), "Malformed(UnexpectedEnd)");
  EXPECT_EQ((DecodeError{DecodeError::Version{9, 10}}.debug()), "Version { got: 9, expected: 10 }");
}

// subspan(20) skips the service key, leaving ffff03 for 65535 and 00 for the empty payload; byte
// 22 is the third varint byte, and 4 there pushes the value past sixteen bits.
TEST(Envelope, VersionVarintIsBoundedToSixteenBits) {
  service::Envelope e{kService, 65535, {}};
  auto bytes = wire::encode(e);
  EXPECT_EQ(hex_of(std::span(bytes).subspan(20)), "ffff0300");
  EXPECT_EQ(*wire::decode<service::Envelope>(bytes), e);
  bytes[22] = 0x04;
  EXPECT_EQ(wire::decode<service::Envelope>(bytes).error(), WireError::BadVarint);
}

// subspan(52) skips leaf and peer, leaving e807 for seq 1000, 03 for the packet length and the
// three 0x77 bytes.
TEST(AudioRelayBody, DecodesFromTheEnvelopePayload) {
  auto body = relay_body(3, 1000);
  auto bytes = wire::encode(body);
  EXPECT_EQ(hex_of(std::span(bytes).subspan(52)), "e80703777777");
  EXPECT_EQ(*wire::decode<talkie::AudioRelayBody>(bytes), body);
  // seq with a tenth byte above 1.
  auto bad = cat({Repeat{0x11, 20}, Repeat{0x22, 32}, "ffffffffffffffffff02 00"});
  EXPECT_EQ(wire::decode<talkie::AudioRelayBody>(bad).error(), WireError::BadVarint);
}

}  // namespace
}  // namespace mirvel::schema
