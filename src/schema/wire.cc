/*
 * Gives each wire decoding error a message and a name, checks that bytes are well-formed UTF-8,
 * and appends readable renderings of bytes and of text to a string. None of these functions depend
 * on one another.
 */
#include "schema/wire.h"

namespace mirvel::wire {

// The fallback after the switch handles a value outside the named enumerators and gives the same
// text as InvalidValue.
std::string_view message(WireError e) {
  switch (e) {
    case WireError::UnexpectedEnd: return "Hit the end of buffer, expected more data";
    case WireError::BadVarint: return "Found a varint that did not terminate within its type";
    case WireError::BadBool: return "Found a bool that wasn't 0 or 1";
    case WireError::BadUtf8: return "Tried to parse invalid utf-8";
    case WireError::BadOption: return "Found an Option discriminant that wasn't 0 or 1";
    case WireError::InvalidValue: return "Failed to decode a value";
  }
  return "Failed to decode a value";
}

std::string_view name(WireError e) {
  switch (e) {
    case WireError::UnexpectedEnd: return "UnexpectedEnd";
    case WireError::BadVarint: return "BadVarint";
    case WireError::BadBool: return "BadBool";
    case WireError::BadUtf8: return "BadUtf8";
    case WireError::BadOption: return "BadOption";
    case WireError::InvalidValue: return "InvalidValue";
  }
  return "InvalidValue";
}

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
    // Lead bytes 0x80 to 0xC1 fall to the final else. These are continuation bytes and the leads
    // of overlong two-byte forms, so C0 80 fails at its first byte.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      // E0 needs a second byte of at least A0 to rule out overlong three-byte forms. ED is capped
      // at 9F so that the surrogates U+D800 to U+DFFF are refused.
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      // F0 with a second byte below 90 would be overlong. F4 with one above 8F would go past
      // U+10FFFF.
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // This is checked before any following byte is indexed, so a sequence cut short at the end
    // fails instead of reading past the span.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xc0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Bytes are written in decimal and separated by commas. For example, {1, 255} appends "[1, 255]",
// and an empty span appends "[]".
void debug_bytes(std::string& out, std::span<const uint8_t> bytes) {
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += fmt::to_string(bytes[i]);
  }
  out += ']';
}

void debug_text(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace mirvel::wire
