// The 20-byte key of a place, made from a drawn stroke (see key.h for how).
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "base/display.h"
#include "base/hex.h"
#include "base/keyed_hash.h"

namespace mirvel {

struct GestureKey {
  static constexpr size_t kSize = 20;
  // Marks a fixed run of raw bytes for the compact encoding.
  static constexpr bool kRawBytes = true;

  std::array<uint8_t, kSize> bytes{};

  // The version lives in the high nibble of byte 0.
  uint8_t version() const { return bytes[0] >> 4; }
  std::string to_hex() const { return hex::encode(bytes); }
  std::string debug() const { return "GestureKey(" + to_hex() + ")"; }

  // Byte-wise unsigned ordering: tables key on it.
  auto operator<=>(const GestureKey&) const = default;
};

// Two keys name the same place when their first 17 bytes agree: the start heading (byte 17) and
// the two bytes after it do not make another place.
inline constexpr size_t kPlaceBytes = 17;

inline bool same_place(const GestureKey& a, const GestureKey& b) {
  return std::equal(a.bytes.begin(), a.bytes.begin() + kPlaceBytes, b.bytes.begin());
}

// The key that stands for its whole place: bytes 17-19 cleared. In the byte-wise order it comes
// right before every other key of its place, and those follow it side by side.
inline GestureKey place_of(const GestureKey& key) {
  GestureKey out = key;
  std::fill(out.bytes.begin() + kPlaceBytes, out.bytes.end(), uint8_t{0});
  return out;
}

}  // namespace mirvel

template <>
struct std::hash<mirvel::GestureKey> {
  size_t operator()(const mirvel::GestureKey& k) const noexcept {
    return mirvel::keyed_hash(k.bytes);
  }
};

// `{}` prints the 40 hex digits, `{:?}` the debug form.
template <>
struct fmt::formatter<mirvel::GestureKey>
    : mirvel::PlainOrDebugFormatter<mirvel::GestureKey, &mirvel::GestureKey::to_hex> {};
