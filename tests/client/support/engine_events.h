// What the audio engine tells the UI, as its tests catch it: the client events, read from a sink
// of the test's own, and a wait for a condition with a generous limit.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "client/event.h"

namespace mirvel::client::engine_test {

using namespace std::chrono_literals;

struct Events {
  Receiver<Event> rx = install_sink();

  // The next event of type T, skipping others; nothing after 20 s.
  template <class T>
  std::optional<T> next(std::vector<Event>* skipped = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Event> e;
      if (rx.try_recv(e) != TryRecv::Value) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (auto* t = std::get_if<T>(&*e)) return *t;
      if (skipped) skipped->push_back(*e);
    }
    return std::nullopt;
  }
  // Every event that arrives within `wait`.
  std::vector<Event> drain(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    std::vector<Event> out;
    std::optional<Event> e;
    while (rx.try_recv(e) == TryRecv::Value)
      out.push_back(std::move(*e));
    return out;
  }
};

// Whether `pred` comes to hold within 20 s.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace mirvel::client::engine_test
