// Levelled diagnostic events from background steps (fetch fall-backs, pushes, push allowances):
// a text, a level and named fields. Nothing receives them unless a receiver is installed, so by
// default they cost a few string copies and are never shown; tests install one to watch them.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvel::diag {

enum class Level { Debug, Info, Warn };

struct Event {
  Level level = Level::Info;
  std::string text;
  std::vector<std::pair<std::string, std::string>> fields;
};

using Receiver = std::function<void(const Event&)>;

// Installs `receiver` for the whole process (an empty one removes it). It may be called from any
// thread, several at once.
void set_receiver(Receiver receiver);

void emit(Level level, std::string_view text,
          std::initializer_list<std::pair<std::string_view, std::string>> fields = {});

}  // namespace mirvel::diag
