// What the program says on its standard output and error. A stream that cannot take a line (its
// disk is full, nobody reads its pipe any more) loses that line and the program goes on: fmt's own
// print throws then, which would end the thread that only meant to report something, and on the
// UI thread the program, at the moment the disk filled up.
#pragma once

#include <fmt/core.h>

#include <cstdio>
#include <string>
#include <utility>

namespace mirvel {

template <class... Args>
void print_to(std::FILE* to, fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    (void)std::fwrite(text.data(), 1, text.size(), to);
  } catch (...) {
    // No memory for one line of text: it is lost like a line the stream refused.
  }
}

}  // namespace mirvel
