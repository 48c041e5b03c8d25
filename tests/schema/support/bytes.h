// Building expected byte strings in tests: hex pieces and runs of one byte.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/hex.h"
#include "schema/wire.h"

namespace mirvel::testing {

// `count` copies of `byte`.
struct Repeat {
  uint8_t byte;
  size_t count;
};

// Concatenates hex pieces (blanks allowed), repeats and byte strings.
inline wire::Bytes cat(
    std::initializer_list<std::variant<std::string_view, Repeat, wire::Bytes>> parts) {
  wire::Bytes out;
  for (const auto& p : parts) {
    if (auto* b = std::get_if<wire::Bytes>(&p)) {
      out.insert(out.end(), b->begin(), b->end());
    } else if (auto* h = std::get_if<std::string_view>(&p)) {
      std::string clean;
      for (char c : *h)
        if (c != ' ') clean += c;
      auto bytes = hex::decode(clean);
      if (!bytes) throw std::invalid_argument("bad hex in test: " + std::string(*h));
      out.insert(out.end(), bytes->begin(), bytes->end());
    } else {
      auto r = std::get<Repeat>(p);
      out.insert(out.end(), r.count, r.byte);
    }
  }
  return out;
}

inline std::string hex_of(std::span<const uint8_t> b) {
  return hex::encode(b);
}

}  // namespace mirvel::testing
