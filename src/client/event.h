// The client event channel: what the network and audio threads tell the UI. Every sender goes
// through `forward`, which drops the event while no UI listens; the UI installs the one channel
// with `install_sink` and reads it on a thread of its own.
#pragma once

#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/gesture_key.h"
#include "base/identity.h"
#include "base/socket_addr.h"
#include "schema/common.h"
#include "schema/dht.h"

namespace mirvel::client {

struct Announce {
  GestureKey key;
  schema::dht::Path path;  // the place's sketch
  SocketAddr from;         // the address the sender names for itself
  PeerId peer_id;
};
struct DiscoveredPeer {
  SocketAddr addr;
};
struct Pong {
  SocketAddr observed;           // this node's address as the relay sees it
  std::vector<SocketAddr> peers;  // at most 8, distinct
};
struct BlobFetched {
  schema::Digest digest;
};
struct NearbyIndexed {
  GestureKey key;
};
struct MicLevel {
  float rms;
};
struct RecordCapReached {};
struct PlayLevel {
  float rms;
};
struct PlaybackDone {};

using Event = std::variant<Announce, DiscoveredPeer, Pong, BlobFetched, NearbyIndexed, MicLevel,
                           RecordCapReached, PlayLevel, PlaybackDone>;

// Replaces the channel's sender (ending an earlier receiver's channel) and returns the receiver.
Receiver<Event> install_sink();

// Sends the event to the installed channel; dropped when there is none or its receiver is gone.
// Callable from any thread; never waits beyond one short lock.
void forward(Event event);

}  // namespace mirvel::client
