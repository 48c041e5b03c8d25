/*
 * Converts bytes to lowercase hex, two digits per byte, high nibble first, and back. decode
 * accepts either case and returns nothing for an odd length or any non-hex character.
 */
#include "base/hex.h"

namespace mirvel::hex {

namespace {

// -1 marks a character that is not a hex digit, so decode can refuse the whole text.
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // For 0xa7 the high nibble 0xa gives 'a' and the low nibble 7 gives '7', producing "a7".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

std::optional<std::vector<uint8_t>> decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "Fe", hi is 15 and lo is 14, so the byte is 15<<4 | 14 = 0xfe.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace mirvel::hex
