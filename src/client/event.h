// The client event channel: what the network and audio threads tell the UI. Every sender goes
// through `forward`, which drops the event while no UI listens; the UI installs the one channel
// with `install_sink` and reads it on a thread of its own.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/gesture_key.h"
#include "base/identity.h"
#include "base/socket_addr.h"
#include "node/host.h"
#include "schema/common.h"
#include "schema/dht.h"

namespace mirvel::client {

struct Announce {
  GestureKey key;
  schema::dht::Path path;  // the place's sketch
  SocketAddr from;         // the address the sender names for itself
  PeerId peer_id;
  friend bool operator==(const Announce&, const Announce&) = default;
};
struct DiscoveredPeer {
  // How the peer was found: its mDNS service resolved, a hello of its own arrived (a punch
  // after the relay introduced us, or its greeting after it found us), or the first answer of a
  // peer the relay introduced came in: the path punched to it works, although what the session
  // sent it on the introduction was lost on the way.
  enum class Via : uint8_t { Mdns, Hello, Punch };
  SocketAddr addr;
  Via via = Via::Mdns;
  friend bool operator==(const DiscoveredPeer&, const DiscoveredPeer&) = default;
};
struct Pong {
  SocketAddr observed;            // this node's address as the relay sees it
  std::vector<SocketAddr> peers;  // at most 8, distinct
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct BlobFetched {
  schema::Digest digest;
  friend bool operator==(const BlobFetched&, const BlobFetched&) = default;
};
struct NearbyIndexed {
  GestureKey key;
  friend bool operator==(const NearbyIndexed&, const NearbyIndexed&) = default;
};
struct MicLevel {
  float rms;
  friend bool operator==(const MicLevel&, const MicLevel&) = default;
};
struct RecordCapReached {
  friend bool operator==(const RecordCapReached&, const RecordCapReached&) = default;
};
struct PlayLevel {
  float rms;
  friend bool operator==(const PlayLevel&, const PlayLevel&) = default;
};
// A stored voice is over: fed whole, or ended because it could not play. It names the play it
// ends (the number its `PlayerCmd::Play` carried), so that an end that reaches the UI after the
// next voice began is not taken for that voice's.
struct PlaybackDone {
  uint64_t play = 0;
  friend bool operator==(const PlaybackDone&, const PlaybackDone&) = default;
};
// An opening of the microphone on its own thread is over (opened or not): the engine's
// `settle_capture` takes it in.
struct MicOpened {
  friend bool operator==(const MicOpened&, const MicOpened&) = default;
};

using Event = std::variant<Announce, DiscoveredPeer, Pong, BlobFetched, NearbyIndexed, MicLevel,
                           RecordCapReached, PlayLevel, PlaybackDone, MicOpened>;

// Events waiting for the UI. Most are driven by datagrams anyone can send: a UI that falls this
// far behind loses the newest rather than let the queue grow (levels come 50 times a second, so
// this is minutes of backlog).
inline constexpr size_t kMaxQueuedEvents = 8192;
// Relayed live-audio packets waiting for the forwarder: 20 ms each, several seconds from a few
// talkers at once.
inline constexpr size_t kMaxQueuedAudioPackets = 512;

// Replaces the channel's sender (ending an earlier receiver's channel) and returns the receiver.
Receiver<Event> install_sink();

// Sends the event to the installed channel; dropped when there is none or its receiver is gone.
// Callable from any thread; never waits beyond one short lock.
void forward(Event event);

// One live packet heard: its source, the source's sequence number and the Opus bytes.
using LivePacket = node::effect::AudioReceived;

// The channel that carries relayed live audio from the receive loop to the audio engine.
std::pair<Sender<LivePacket>, Receiver<LivePacket>> audio_channel();

// The node's sink: live audio into the audio channel, fetch notices as events.
class ClientSink final : public node::HostSink {
 public:
  explicit ClientSink(Sender<LivePacket> audio) : audio_(std::move(audio)) {}
  void on_audio(LivePacket packet) override { (void)audio_.send(std::move(packet)); }
  void on_blob_fetched(const schema::Digest& digest) override { forward(BlobFetched{digest}); }

 private:
  Sender<LivePacket> audio_;
};

}  // namespace mirvel::client
