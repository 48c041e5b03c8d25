// Formatting of our value types: `{}` shows a value's plain text form, `{:?}` its diagnostic
// form (the type name around it).
#pragma once

#include <fmt/format.h>

#include <string>

namespace mirvel {

// A formatter for a type with a plain form given by `Plain` and a `debug()` member.
template <class T, std::string (T::*Plain)() const>
struct PlainOrDebugFormatter {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    return it;
  }
  auto format(const T& v, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", debug ? v.debug() : (v.*Plain)());
  }
};

}  // namespace mirvel
