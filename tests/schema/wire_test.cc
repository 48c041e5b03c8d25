/*
 * Exercises the compact wire encoding: LEB128-style varints with a length limit per integer width,
 * zigzag signed integers, socket addresses, the error kind each malformed input yields, UTF-8
 * validation, the reservation guard on sequence counts, and the debug text form. The local record
 * Everything carries one field of each kind the encoding supports. It is round-tripped over seeded
 * random samples, which also checks that trailing bytes are ignored and that every truncation
 * fails. Reader is driven directly to check consecutive reads and position tracking.
 */
#include "schema/wire.h"

#include <gtest/gtest.h>

#include <random>

#include "base/gesture_key.h"
#include "base/hex.h"

namespace mirvel::wire {
namespace {

// Blanks are stripped so expected bytes can be spaced out; the result is dereferenced, so callers
// must pass valid hex.
Bytes from_hex(std::string_view h) {
  std::string clean;
  for (char c : h)
    if (c != ' ') clean += c;
  return *hex::decode(clean);
}

// A record with one field of every kind the encoding knows.
MIRVEL_ENUM(Colour, Red, Green, Blue);

// Used nested in Everything, inside Choice and on its own in the Reader test.
struct Inner {
  uint16_t a = 0;
  std::optional<std::string> label;
  MIRVEL_RECORD(Inner, a, label);
};
struct Wrap {
  Inner inner;
  MIRVEL_NEWTYPE(Wrap, inner);
};
// Unit alternative at index 0 of Choice; indices 0–2 decode and 3 is refused.
struct Nothing {
  MIRVEL_UNIT(Nothing);
};
using Choice = std::variant<Nothing, Wrap, Inner>;

// The debug test expects fields printed in the order the MIRVEL_RECORD list names them.
struct Everything {
  uint8_t u8 = 0;
  int8_t i8 = 0;
  bool flag = false;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  GestureKey key;
  std::array<uint8_t, 3> raw{};
  Bytes blob;
  std::string text;
  std::vector<std::pair<int8_t, int8_t>> pairs;
  std::optional<SocketAddr> addr;
  Colour colour = Colour::Red;
  Choice choice;
  std::vector<Inner> inners;
  MIRVEL_RECORD(Everything, u8, i8, flag, u16, u32, u64, i64, key, raw, blob, text, pairs, addr,
                colour, choice, inners);
};

template <class T>
Decoded<T> decode_hex(std::string_view h) {
  auto bytes = from_hex(h);
  return decode<T>(bytes);
}

// 300 = 0b1_0010_1100: the low seven bits 0x2c plus the continuation bit give ac, and the
// remaining 2 gives 02. ~0 needs ten bytes: nine full 7-bit groups and one final bit.
TEST(Varint, WritersEmitTheShortestForm) {
  struct Case {
    uint64_t v;
    std::string_view bytes;
  } cases[] = {
      {0, "00"},           {127, "7f"},       {128, "8001"},
      {300, "ac02"},       {16383, "ff7f"},   {16384, "808001"},
      {4294967295, "ffffffff0f"}, {~0ULL, "ffffffffffffffffff01"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex::encode(encode(c.v)), c.bytes) << c.v;
}

TEST(Varint, ReadersHonourByteLimitsAndLastByteBounds) {
  // Longer forms are accepted within the limit; the last permitted byte has a bound.
  EXPECT_EQ(*decode_hex<uint32_t>("8000"), 0u);
  // Limits per width: uint16_t allows three bytes with the last at most 03, uint32_t five with the
  // last at most 0f, and uint64_t ten with the last at most 01. In 1 << 63, nine 0x80 bytes carry
  // 63 zero bits and 01 sets bit 63.
  EXPECT_EQ(*decode_hex<uint32_t>("ffffffff0f"), 4294967295u);
  EXPECT_EQ(decode_hex<uint32_t>("ffffffff10").error(), WireError::BadVarint);
  EXPECT_EQ(decode_hex<uint32_t>("ffffffff8f").error(), WireError::BadVarint);
  EXPECT_EQ(*decode_hex<uint16_t>("ffff03"), 65535u);
  EXPECT_EQ(decode_hex<uint16_t>("ffff04").error(), WireError::BadVarint);
  EXPECT_EQ(*decode_hex<uint64_t>("80808080808080808001"), 1ULL << 63);
  EXPECT_EQ(*decode_hex<uint64_t>("ffffffffffffffffff01"), ~0ULL);
  EXPECT_EQ(decode_hex<uint64_t>("80808080808080808002").error(), WireError::BadVarint);
  EXPECT_EQ(decode_hex<uint64_t>("8080").error(), WireError::UnexpectedEnd);
  EXPECT_EQ(decode_hex<uint64_t>("").error(), WireError::UnexpectedEnd);
  // A variant index written long still names variant 0.
  EXPECT_EQ(*decode_hex<Colour>("8000"), Colour::Red);
}

// Zigzag maps n ≥ 0 to 2n and n < 0 to −2n − 1. So −64 → 127 still fits one byte, 64 → 128 needs
// two, and INT64_MIN maps to all ones, the longest form.
TEST(Varint, ZigzagMapsSignedValues) {
  struct Case {
    int64_t v;
    std::string_view bytes;
  } cases[] = {{0, "00"},
               {-1, "01"},
               {1, "02"},
               {-64, "7f"},
               {64, "8001"},
               {INT64_MAX, "feffffffffffffffff01"},
               {INT64_MIN, "ffffffffffffffffff01"}};
  for (const auto& c : cases) {
    EXPECT_EQ(hex::encode(encode(c.v)), c.bytes) << c.v;
    EXPECT_EQ(*decode_hex<int64_t>(c.bytes), c.v);
  }
}

// Tag 00 precedes four address bytes and 01 precedes sixteen; the port is a varint. 9041: low bits
// 0x51 plus continuation give d1, and 9041 >> 7 = 70 gives 46. 443 likewise gives bb 03. Tag 02 is
// InvalidValue, and three address bytes are UnexpectedEnd.
TEST(SocketAddress, MatchesTheByteExamples) {
  auto v4 = *SocketAddr::parse("192.0.2.1:9041");
  EXPECT_EQ(hex::encode(encode(v4)), "00c0000201d146");
  auto v6 = *SocketAddr::parse("[2001:db8::1]:443");
  EXPECT_EQ(hex::encode(encode(v6)), "0120010db8000000000000000000000001bb03");
  EXPECT_EQ(*decode<SocketAddr>(encode(v4)), v4);
  EXPECT_EQ(*decode<SocketAddr>(encode(v6)), v6);
  EXPECT_EQ(decode_hex<SocketAddr>("02c0000201d146").error(), WireError::InvalidValue);
  EXPECT_EQ(decode_hex<SocketAddr>("00c00002").error(), WireError::UnexpectedEnd);
}

TEST(Errors, EachKindFromItsInput) {
  EXPECT_EQ(decode_hex<bool>("02").error(), WireError::BadBool);
  EXPECT_EQ(decode_hex<std::optional<uint8_t>>("02").error(), WireError::BadOption);
  // Colour has three values, so 03 is out of range.
  EXPECT_EQ(decode_hex<Colour>("03").error(), WireError::InvalidValue);
  EXPECT_EQ(decode_hex<Choice>("03").error(), WireError::InvalidValue);
  EXPECT_EQ(decode_hex<std::string>("02c328").error(), WireError::BadUtf8);
  EXPECT_EQ(decode_hex<std::string>("05616263").error(), WireError::UnexpectedEnd);
  EXPECT_EQ(decode_hex<Bytes>("05616263").error(), WireError::UnexpectedEnd);
  // A GestureKey is twenty bytes with no length prefix (the debug test shows twenty entries), so
  // one byte runs short.
  EXPECT_EQ(decode_hex<GestureKey>("20").error(), WireError::UnexpectedEnd);
  for (auto e : {WireError::UnexpectedEnd, WireError::BadVarint, WireError::BadBool,
                 WireError::BadUtf8, WireError::BadOption, WireError::InvalidValue})
    EXPECT_FALSE(message(e).empty());
  EXPECT_EQ(message(WireError::UnexpectedEnd), "Hit the end of buffer, expected more data");
  EXPECT_EQ(message(WireError::BadBool), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(message(WireError::BadUtf8), "Tried to parse invalid utf-8");
  EXPECT_EQ(message(WireError::BadOption), "Found an Option discriminant that wasn't 0 or 1");
}

// The refused cases include overlong forms, surrogates, values past the Unicode maximum,
// impossible lead bytes, stray continuation bytes and sequences cut short.
TEST(Utf8, RefusesWhatUnicodeRefuses) {
  struct Case {
    std::string_view hex;
    bool valid;
  } cases[] = {
      {"", true},         {"41", true},           {"c3a9", true},        {"e282ac", true},
      {"f09f9880", true}, {"f48fbfbf", true},     {"c0af", false},       {"e080af", false},
      {"eda080", false},  {"f4908080", false},    {"f5808080", false},   {"80", false},
      {"c3", false},      {"e282", false},        {"ff", false},         {"c328", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(*hex::decode(c.hex)), c.valid) << c.hex;
}

// The count varint claims 2^40 one-byte elements while only three bytes follow. reservation
// returns 0 for a count the input cannot back, so nothing is preallocated, and the read then fails
// on the fourth element. The uint16_t vector checks the same path through decode.
TEST(Sequences, AHugeCountTheInputCannotBackFailsWithoutReserving) {
  // Count 2^40, then three one-byte elements.
  Bytes in = encode(uint64_t{1} << 40);
  in.insert(in.end(), {1, 2, 3});
  Reader r(in);
  std::vector<uint8_t> out;
  EXPECT_EQ(r.reservation(uint64_t{1} << 40, 1), 0u);
  EXPECT_FALSE(r.read_into(out = {}));
  EXPECT_EQ(r.error(), WireError::UnexpectedEnd);

  Bytes seq = encode(uint64_t{1} << 40);
  for (uint16_t v : {1, 2, 3}) encode_into(seq, v);
  auto res = decode<std::vector<uint16_t>>(seq);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), WireError::UnexpectedEnd);
}

// With 4 MiB available, a 3 MiB request is capped at 1 MiB. 1000 × 64 bytes is under the cap, so
// all 1000 elements are reserved. 2^20 × 64 exceeds it, leaving 2^20 / 64 = 16384 elements.
TEST(Sequences, ReservationIsCappedAtOneMebibyte) {
  Bytes big(4u << 20, 0);
  Reader r(big);
  EXPECT_EQ(r.reservation(3u << 20, 1), 1u << 20);
  EXPECT_EQ(r.reservation(1000, 64), 1000u);
  EXPECT_EQ(r.reservation(1u << 20, 64), (1u << 20) / 64);
}

// Builds values by hand, independent of random_value; shifts of up to the type's width spread
// integers over every varint length.
Everything sample(std::mt19937_64& rng) {
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  Everything e;
  e.u8 = byte();
  e.i8 = static_cast<int8_t>(byte());
  e.flag = rng() & 1;
  e.u16 = static_cast<uint16_t>(rng() >> (rng() % 16));
  e.u32 = static_cast<uint32_t>(rng() >> (rng() % 32));
  e.u64 = rng() >> (rng() % 64);
  // The right shift of a signed value keeps its sign, so negative i64 values of every length
  // appear.
  e.i64 = static_cast<int64_t>(rng()) >> (rng() % 64);
  for (auto& b : e.key.bytes) b = byte();
  for (auto& b : e.raw) b = byte();
  e.blob.resize(rng() % 40);
  for (auto& b : e.blob) b = byte();
  e.text = std::string(rng() % 5, 'x') + "\xc3\xa9";
  for (size_t i = rng() % 4; i; --i)
    e.pairs.emplace_back(static_cast<int8_t>(byte()), static_cast<int8_t>(byte()));
  // Thirds: v4 when rng() % 3 == 0, then half of the rest v6, and the remaining third leaves addr
  // empty.
  if (rng() % 3 == 0) {
    e.addr = SocketAddr::v4({byte(), byte(), byte(), byte()}, static_cast<uint16_t>(rng()));
  } else if (rng() % 2) {
    std::array<uint8_t, 16> ip;
    for (auto& b : ip) b = byte();
    e.addr = SocketAddr::v6(ip, static_cast<uint16_t>(rng()));
  }
  e.colour = static_cast<Colour>(rng() % 3);
  switch (rng() % 3) {
    case 0: e.choice = Nothing{}; break;
    case 1: e.choice = Wrap{Inner{static_cast<uint16_t>(rng()), std::nullopt}}; break;
    default: e.choice = Inner{static_cast<uint16_t>(rng()), "label"};
  }
  for (size_t i = rng() % 3; i; --i) e.inners.push_back({static_cast<uint16_t>(rng()), "i"});
  return e;
}

// 500 samples from a fixed seed. After the round trip, one trailing byte must not change the
// result, and each prefix from 0 to size − 1 bytes must fail.
TEST(RoundTrip, RandomValuesOfEveryKindComeBackEqual) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 500; ++i) {
    Everything e = sample(rng);
    Bytes bytes = encode(e);
    auto back = decode<Everything>(bytes);
    ASSERT_TRUE(back) << message(back.error());
    ASSERT_EQ(*back, e) << debug(e);
    // Trailing bytes are ignored; every strict prefix fails, and never with a crash.
    bytes.push_back(0xee);
    EXPECT_EQ(*decode<Everything>(bytes), e);
    bytes.pop_back();
    for (size_t cut = 0; cut < bytes.size(); ++cut)
      EXPECT_FALSE(decode<Everything>(std::span(bytes).first(cut))) << cut;
  }
}

// Inner{5, "a"} takes 4 bytes: 05 for a, 01 for the present option, 01 for the string length and
// one text byte. Colour::Blue then adds one byte.
TEST(Reader, ReadsSeveralValuesInARow) {
  Bytes in = encode(Inner{5, "a"});
  encode_into(in, Colour::Blue);
  Reader r(in);
  EXPECT_EQ(*r.read<Inner>(), (Inner{5, "a"}));
  EXPECT_EQ(r.position(), 4u);
  EXPECT_EQ(*r.read<Colour>(), Colour::Blue);
  EXPECT_EQ(r.remaining(), 0u);
}

// The debug form prints records as `Name { field: value, ... }`, optionals as Some(...), newtypes
// as Name(...), unit alternatives as their bare name, and text quoted with escapes.
TEST(Debug, ShowsTypeVariantAndFieldNames) {
  Everything e;
  e.text = "a\"b";
  e.choice = Wrap{Inner{3, "x"}};
  e.addr = SocketAddr::parse("192.0.2.1:9041");
  e.pairs = {{-1, 127}};
  std::string d = debug(e);
  EXPECT_EQ(d.substr(0, 33), "Everything { u8: 0, i8: 0, flag: ");
  EXPECT_NE(d.find("key: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], raw: [0, 0, 0]"),
            std::string::npos);
  EXPECT_NE(d.find("text: \"a\\\"b\""), std::string::npos);
  EXPECT_NE(d.find("pairs: [(-1, 127)]"), std::string::npos);
  EXPECT_NE(d.find("addr: Some(192.0.2.1:9041)"), std::string::npos);
  EXPECT_NE(d.find("colour: Red"), std::string::npos);
  EXPECT_NE(d.find("choice: Wrap(Inner { a: 3, label: Some(\"x\") })"), std::string::npos);
  EXPECT_EQ(debug(Choice{Nothing{}}), "Nothing");
}

}  // namespace
}  // namespace mirvel::wire
