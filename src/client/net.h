// Bringing the network side of the process up: the control socket, identity, node state, QUIC
// endpoint, content plane, DHT client and host, and every network thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/socket_addr.h"
#include "client/event.h"
#include "client/mdns.h"
#include "content/embedded.h"
#include "dht/dht_client.h"
#include "node/host.h"

namespace mirvel::client {

// What `start` brought up. It lives for the rest of the process inside the session.
struct Net {
  node::Host host;
  // The control socket's address as the system reports it (0.0.0.0 and the chosen port when no
  // address was asked for).
  SocketAddr local_addr;
  // Present while mDNS advertising and browsing run.
  std::shared_ptr<MdnsHandle> mdns;
  std::shared_ptr<node::DhtClient> dht;
  // Serves held blobs to peers (in-process plane with a QUIC endpoint only).
  std::shared_ptr<node::BlobServer> blob_server;
};

// The relay from `MIRVEL_BOOTSTRAP` when it holds a literal address with a port; otherwise the
// built-in relay, resolved.
std::optional<SocketAddr> bootstrap_from_env();
// Resolves "host:port" through the system resolver (blocking); the first address. Says on
// standard error when the name does not resolve.
std::optional<SocketAddr> resolve_bootstrap(std::string_view text);

// The address the node states for itself: `bound`, or when its IP is unspecified this machine's
// own IP of that family with the bound port (`bound` as it is when there is none).
SocketAddr node_address(const SocketAddr& bound);
// Where peers reach the QUIC endpoint bound at `endpoint`: the node address's IP when the
// endpoint's IP is unspecified.
SocketAddr advertised_address(const SocketAddr& endpoint, const SocketAddr& node_addr);

// Brings everything up; the process's first network step. Fails only when the control socket
// cannot be bound or report its address, the identity cannot be loaded or created, or the
// daemon content plane cannot be opened, and then before any network thread starts.
Result<Net> start(std::optional<SocketAddr> bind, std::optional<SocketAddr> bootstrap,
                  Sender<wire::Bytes> audio);

}  // namespace mirvel::client
