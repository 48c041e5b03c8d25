// Lowercase hex, two digits per byte: the form of digests, keys and ids everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirvel::hex {

std::string encode(std::span<const uint8_t> bytes);

// Decodes an even number of hex digits (either case). Anything else gives nothing.
std::optional<std::vector<uint8_t>> decode(std::string_view text);

// Decodes exactly N bytes (2N digits).
template <size_t N>
std::optional<std::array<uint8_t, N>> decode_array(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto v = decode(text);
  if (!v) return std::nullopt;
  std::array<uint8_t, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = (*v)[i];
  return out;
}

}  // namespace mirvel::hex
