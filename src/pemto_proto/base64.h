// Base64 (RFC 4648, standard alphabet, "=" padding), the form in which blobs travel inline in
// requests and replies. Decoding is strict: canonical padding only, no blanks, nothing outside
// the alphabet, no non-zero trailing bits, so one byte string has exactly one text. What travels
// this way is public content, so neither direction takes constant time: both go by tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirvel::pemto_proto::base64 {

std::string encode(std::span<const uint8_t> bytes);
// Nothing for text that is not canonical Base64.
std::optional<std::vector<uint8_t>> decode(std::string_view text);
// The length of the text for `n` bytes.
constexpr size_t encoded_size(size_t n) {
  return (n + 2) / 3 * 4;
}

}  // namespace mirvel::pemto_proto::base64
