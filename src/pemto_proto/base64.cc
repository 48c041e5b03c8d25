#include "pemto_proto/base64.h"

#include <array>
#include <bit>
#include <cstring>

namespace mirvel::pemto_proto::base64 {

// What travels here is blob content, which is public: the tables below are indexed by the
// text's own characters and bytes, trading the constant time a secret would need for speed.

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> make_values() {
  std::array<uint8_t, 256> v{};
  v.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i)
    v[static_cast<uint8_t>(kAlphabet[i])] = i;
  return v;
}

// Each character's six bits, or kInvalid for anything outside the alphabet ('=' included).
constexpr std::array<uint8_t, 256> kValues = make_values();

// For the four characters of a group, in order, each character's bits already placed where
// they land in the group's three bytes, read as a little-endian word: or-ing the four entries
// gives the bytes. A character outside the alphabet sets bit 24 instead, which no valid
// character touches, so one test per group finds any of them.
using Table = std::array<uint32_t, 256>;
constexpr uint32_t kBad = 1u << 24;

constexpr std::array<Table, 4> make_tables() {
  std::array<Table, 4> t{};
  for (size_t c = 0; c < 256; ++c) {
    const uint32_t v = kValues[c];
    if (v == kInvalid) {
      for (auto& table : t)
        table[c] = kBad;
      continue;
    }
    t[0][c] = v << 2;                               // byte 0, bits 7-2
    t[1][c] = (v >> 4) | ((v & 0xf) << 12);         // byte 0 bits 1-0, byte 1 bits 7-4
    t[2][c] = ((v >> 2) << 8) | ((v & 0x3) << 22);  // byte 1 bits 3-0, byte 2 bits 7-6
    t[3][c] = v << 16;                              // byte 2, bits 5-0
  }
  return t;
}

constexpr std::array<Table, 4> kTables = make_tables();

// The three bytes of the group of four characters at `in`, in the low 24 bits of a
// little-endian word, with kBad set when a character is not in the alphabet.
inline uint32_t group(const unsigned char* in) {
  return kTables[0][in[0]] | kTables[1][in[1]] | kTables[2][in[2]] | kTables[3][in[3]];
}

// Writes a group's three bytes, and one more byte of scratch that the next group overwrites.
inline void put_group(uint8_t* out, uint32_t bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &bytes, 4);
  } else {
    out[0] = static_cast<uint8_t>(bytes);
    out[1] = static_cast<uint8_t>(bytes >> 8);
    out[2] = static_cast<uint8_t>(bytes >> 16);
  }
}

// Every pair of input bytes as its two characters, so that encoding takes two lookups per
// three bytes.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
  std::array<std::array<char, 2>, 4096> p{};
  for (size_t i = 0; i < 4096; ++i)
    p[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return p;
}

constexpr std::array<std::array<char, 2>, 4096> kPairs = make_pairs();

}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
  std::string out(encoded_size(bytes.size()), '\0');
  const uint8_t* in = bytes.data();
  char* o = out.data();
  size_t n = bytes.size();
  for (; n >= 3; n -= 3, in += 3, o += 4) {
    const uint32_t w = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    std::memcpy(o, kPairs[w >> 12].data(), 2);
    std::memcpy(o + 2, kPairs[w & 0xfff].data(), 2);
  }
  if (n == 1) {
    o[0] = kAlphabet[in[0] >> 2];
    o[1] = kAlphabet[(in[0] & 0x3) << 4];
    o[2] = o[3] = '=';
  } else if (n == 2) {
    o[0] = kAlphabet[in[0] >> 2];
    o[1] = kAlphabet[((in[0] & 0x3) << 4) | (in[1] >> 4)];
    o[2] = kAlphabet[(in[1] & 0xf) << 2];
    o[3] = '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> decode(std::string_view text) {
  // Canonical text comes in whole groups of four characters, "=" only as the padding of the last
  // group, and the bits that padding leaves over all zero: exactly one text per byte string.
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<uint8_t>();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t groups = text.size() / 4;
  const unsigned char* last = in + 4 * (groups - 1);

  // The last group decides the length: three bytes, or fewer behind padding.
  const uint8_t a = kValues[last[0]], b = kValues[last[1]];
  if (a == kInvalid || b == kInvalid) return std::nullopt;
  size_t tail;
  uint8_t c = 0, d = 0;
  if (last[2] == '=' && last[3] == '=') {
    if ((b & 0xf) != 0) return std::nullopt;
    tail = 1;
  } else if (last[3] == '=') {
    c = kValues[last[2]];
    if (c == kInvalid || (c & 0x3) != 0) return std::nullopt;
    tail = 2;
  } else {
    c = kValues[last[2]];
    d = kValues[last[3]];
    if (c == kInvalid || d == kInvalid) return std::nullopt;
    tail = 3;
  }

  std::vector<uint8_t> out(3 * (groups - 1) + tail);
  uint8_t* o = out.data();
  // Every group but the last is written a word at a time, a byte or two past its own bytes, which
  // the next group's cover; the loops stop while that stays inside the output, and the last
  // group is written byte by byte. Errors are gathered and looked at once per run of groups, so
  // that a valid text pays for no branch per group.
  constexpr size_t kRun = 16;
  size_t left = groups - 1;
  while (left > 0) {
    const size_t run = left < kRun ? left : kRun;
    uint32_t bad = 0;
    size_t i = 0;
    // Two groups at a time while eight bytes fit before the end: one store of their six.
    if constexpr (std::endian::native == std::endian::little) {
      for (; i + 2 <= run && o + 8 <= out.data() + out.size(); i += 2, in += 8, o += 6) {
        const uint32_t lo = group(in), hi = group(in + 4);
        bad |= lo | hi;
        const uint64_t six = uint64_t{lo} | (uint64_t{hi} << 24);
        std::memcpy(o, &six, 8);
      }
    }
    for (; i < run; ++i, in += 4, o += 3) {
      const uint32_t bytes = group(in);
      bad |= bytes;
      put_group(o, bytes);
    }
    if (bad & kBad) return std::nullopt;
    left -= run;
  }
  o[0] = static_cast<uint8_t>((a << 2) | (b >> 4));
  if (tail > 1) o[1] = static_cast<uint8_t>((b << 4) | (c >> 2));
  if (tail > 2) o[2] = static_cast<uint8_t>((c << 6) | d);
  return out;
}

}  // namespace mirvel::pemto_proto::base64
