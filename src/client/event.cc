#include "client/event.h"

#include <optional>

#include "base/poison_mutex.h"

namespace mirvel::client {

namespace {

// Never destroyed: detached network and audio threads may still forward while the process exits,
// after static destructors have begun.
PoisonMutex<std::optional<Sender<Event>>>& sink() {
  static auto* sink = new PoisonMutex<std::optional<Sender<Event>>>();
  return *sink;
}

}  // namespace

Receiver<Event> install_sink() {
  auto [tx, rx] = make_channel<Event>(kMaxQueuedEvents);
  auto held = sink().lock();
  *held = std::move(tx);
  return std::move(rx);
}

void forward(Event event) {
  auto held = sink().lock();
  if (*held) (*held)->send(std::move(event));
}

std::pair<Sender<LivePacket>, Receiver<LivePacket>> audio_channel() {
  return make_channel<LivePacket>(kMaxQueuedAudioPackets);
}

}  // namespace mirvel::client
