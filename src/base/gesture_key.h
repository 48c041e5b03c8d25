// The 20-byte key of a place, made from a drawn stroke (see key.h for how).
#pragma once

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
