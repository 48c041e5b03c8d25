// Bringing the network side of the process up: the control socket, identity, node state, QUIC
// endpoint, content plane, DHT client and host, and every network thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/socket_addr.h"
#include "client/bootstrap.h"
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

// The relay the program uses: `command_line` (`--bootstrap`) when given, else `MIRVEL_BOOTSTRAP`
// when it holds a literal address with a port, else the built-in relay by name. Nothing is
// resolved here: the relay client resolves a name on its own thread.
RelaySpec relay_from(std::optional<SocketAddr> command_line);

// The address the node states for itself (in its announcements, joins, blob summaries and mDNS
// record): `bound`, or when its IP is unspecified this machine's own IP of that family with the
// bound port (`bound` as it is when the machine has none).
SocketAddr node_address(const SocketAddr& bound);
// Where peers reach the QUIC endpoint bound at `endpoint`: the node address's IP when the
// endpoint's IP is unspecified.
SocketAddr advertised_address(const SocketAddr& endpoint, const SocketAddr& node_addr);

// Brings everything up; the process's first network step. Fails only when the control socket
// cannot be bound or report its address, the identity cannot be loaded or created, or the
// daemon content plane cannot be opened, and then before any network thread starts.
// A relay of the other address family than the control socket is said to be unusable, and the
// node runs without one.
Result<Net> start(std::optional<SocketAddr> bind, RelaySpec relay, Sender<LivePacket> audio);

}  // namespace mirvel::client
