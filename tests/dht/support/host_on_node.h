// A real Host on a loopback node of the DHT harness: the node's state and DHT client are the
// host's, and its content is the store given (the in-process one, or one standing in front of
// it). Shared by the advertising test and benchmark.
#pragma once

#include <memory>

#include "base/error.h"
#include "content/embedded.h"
#include "dht/support/loopback_net.h"
#include "node/host.h"
#include "transport/udp.h"

namespace mirvel::testing {

class NoSink final : public node::HostSink {
 public:
  void on_audio(node::effect::AudioReceived) override {}
  void on_blob_fetched(const node::Digest&) override {}
};

// `identity` must be the one whose PeerId `node` was started with.
inline Result<node::Host> host_on(LoopbackNode& node, std::shared_ptr<node::ContentPlane> plane,
                                  std::shared_ptr<const Identity> identity) {
  // The host's own sending socket; the DHT traffic goes through the node's.
  auto socket = node::UdpSocket::bind(SocketAddr::v4({127, 0, 0, 1}, 0));
  if (!socket) return unexpected(std::move(socket.error()));
  node::Host host;
  host.socket = *socket;
  host.local_addr = node.addr();
  // Its blob endpoint: what peers would fetch the voices from. Nothing needs to answer there.
  host.advertised = node.addr();
  host.content = std::move(plane);
  host.identity = std::move(identity);
  host.substrate = node.node();
  host.sink = std::make_shared<NoSink>();
  host.dht = node.shared_client();
  return host;
}

}  // namespace mirvel::testing
