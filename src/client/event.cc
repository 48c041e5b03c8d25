#include "client/event.h"

#include <optional>

#include "base/poison_mutex.h"

namespace mirvel::client {

namespace {

PoisonMutex<std::optional<Sender<Event>>>& sink() {
  static PoisonMutex<std::optional<Sender<Event>>> sink;
  return sink;
}

}  // namespace

Receiver<Event> install_sink() {
  auto [tx, rx] = make_channel<Event>();
  auto held = sink().lock();
  *held = std::move(tx);
  return std::move(rx);
}

void forward(Event event) {
  auto held = sink().lock();
  if (*held) (*held)->send(std::move(event));
}

}  // namespace mirvel::client
