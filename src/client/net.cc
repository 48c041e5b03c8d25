#include "client/net.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/identity.h"
#include "client/bootstrap.h"
#include "client/local_addr.h"
#include "client/mdns.h"
#include "client/recv_loop.h"
#include "content/pemto_plane.h"

namespace mirvel::client {

namespace fs = std::filesystem;

namespace {

SocketAddr with_ip_of(const SocketAddr& ip_from, uint16_t port) {
  if (ip_from.is_v4()) return SocketAddr::v4(ip_from.ip4(), port);
  return SocketAddr::v6(ip_from.ip_bytes(), port);
}

}  // namespace

RelaySpec relay_from(std::optional<SocketAddr> command_line) {
  if (command_line) return *command_line;
  if (const char* v = std::getenv("MIRVEL_BOOTSTRAP"))
    if (auto a = SocketAddr::parse(v)) return *a;
  return RelaySpec::named(default_relay_text());
}

SocketAddr node_address(const SocketAddr& bound) {
  if (!bound.is_unspecified()) return bound;
  const auto ip = local_ip(bound.family());
  return ip ? with_ip_of(*ip, bound.port()) : bound;
}

SocketAddr advertised_address(const SocketAddr& endpoint, const SocketAddr& node_addr) {
  if (!endpoint.is_unspecified()) return endpoint;
  return with_ip_of(node_addr, endpoint.port());
}

namespace {

struct Plane {
  std::shared_ptr<node::ContentPlane> plane;
  std::shared_ptr<node::BlobStore> quic_store;
};

Result<Plane> open_plane(const std::optional<transport::Transport>& transport) {
  std::optional<fs::path> data_dir;
  auto dir = identity::default_data_dir();
  if (dir) data_dir = *dir;

  if (const char* socket = std::getenv("MIRVEL_PEMTO_SOCKET")) {
    // temp_directory_path throws when TMPDIR names no directory: fall back to /tmp then.
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    const fs::path work = data_dir ? *data_dir / "pemto" : tmp / "mirvel-pemto";
    auto plane = node::Pemto<node::PemtoSocket>::open(node::PemtoSocket{socket}, work);
    if (!plane) return fail(std::move(plane.error()));
    // This plane runs no QUIC server, and the daemon moves content only between daemons on its
    // own machine: the user must know that nothing recorded here reaches anyone elsewhere.
    std::printf(
        "content plane: pemto at %s (this machine shares its recordings with no other machine: it "
        "neither serves voices to other machines nor fetches theirs)\n",
        socket);
    auto carried = (*plane)->adopt_store(work);
    if (!carried)
      std::fprintf(stderr, "WARN: the in-process store was not carried into pemto: %s\n",
                   carried.error().full().c_str());
    else if (*carried > 0)
      std::printf("carried %zu blob(s) from the in-process store into pemto\n", *carried);
    return Plane{*plane, nullptr};
  }

  std::shared_ptr<node::BlobStore> store;
  Result<std::shared_ptr<node::BlobStore>> opened =
      data_dir ? node::BlobStore::persistent(*data_dir / "blobs")
               : Result<std::shared_ptr<node::BlobStore>>(fail(std::move(dir.error())));
  if (opened) {
    store = *opened;
    if (!store->is_empty())
      std::printf("blob store: %zu blob(s) restored from disk\n", store->len());
  } else {
    std::fprintf(stderr, "WARN: blob store not persistent: %s\n", opened.error().full().c_str());
    store = std::make_shared<node::BlobStore>();
  }
  auto plane = std::make_shared<node::Embedded>(store, transport);
  return Plane{plane, store};
}

}  // namespace

Result<Net> start(std::optional<SocketAddr> bind, RelaySpec relay, Sender<LivePacket> audio) {
  auto socket = node::UdpSocket::bind(bind.value_or(SocketAddr::v4({0, 0, 0, 0}, 0)));
  if (!socket) return fail(std::move(socket.error()));
  auto bound = (*socket)->local_addr();
  if (!bound) return fail(std::move(bound.error()));
  std::printf("bound at %s\n", bound->to_string().c_str());

  auto loaded = Identity::load_or_generate();
  if (!loaded) return fail(std::move(loaded.error()));
  auto identity = std::make_shared<const Identity>(std::move(*loaded));
  std::printf("identity %s (%s)\n", fmt::format("{}", identity->peer_id()).c_str(),
              identity->peer_id().to_hex().c_str());

  const SocketAddr node_addr = node_address(*bound);
  auto substrate = node::make_shared_substrate(identity->peer_id(), node_addr, MonoClock::now());

  // The blob endpoint shares the control socket: peers reach it where they reach the node,
  // through the holes punched for the node's own traffic, and fetches leave from there too.
  std::optional<transport::Transport> transport;
  std::optional<SocketAddr> advertised;
  {
    auto t = transport::Transport::create_on(*identity, *socket);
    if (!t) {
      std::fprintf(stderr, "WARN: QUIC endpoint failed to bind: %s\n", t.error().full().c_str());
    } else {
      transport = std::move(*t);
      if (auto at = transport->local_addr()) {
        std::printf("blob endpoint at %s\n", at->to_string().c_str());
        advertised = advertised_address(*at, node_addr);
      }
    }
  }

  auto plane = open_plane(transport);
  if (!plane) return fail(std::move(plane.error()));

  Net net;
  // The receive loop hands the endpoint its datagrams. With the daemon plane nothing serves or
  // fetches over QUIC: the endpoint goes, and QUIC datagrams are dropped.
  std::optional<transport::Transport> quic;
  if (transport && plane->quic_store) {
    auto server = node::host::spawn_blob_server(*transport, plane->quic_store);
    if (!server) return fail(std::move(server.error()).context("start the blob server"));
    net.blob_server = std::move(*server);
    quic = transport;
  }
  transport.reset();

  auto shared_socket = *socket;
  // Its requests name the node address, like everything else the node says about itself.
  auto dht = node::DhtClient::create(
      [shared_socket](const SocketAddr& to, std::span<const uint8_t> datagram) {
        (void)shared_socket->send_to(to, datagram);
      },
      node_addr, identity->peer_id(), node::dht_of(substrate));

  node::Host host;
  host.local_addr = node_addr;
  host.advertised = advertised;
  host.socket = shared_socket;
  host.content = plane->plane;
  host.identity = identity;
  host.substrate = substrate;
  host.sink = std::make_shared<ClientSink>(std::move(audio));
  host.dht = dht;

  if (auto data = identity::default_data_dir())
    host.service_blobs = std::make_shared<node::ServiceBlobs>(*data / "service_blobs.bin");

  // The saved tables come back before the held blobs, so that what was retracted before the
  // restart stays gone.
  auto ticker = host.start_ticker();

  if (relay.addr && relay.addr->family() != bound->family()) {
    std::fprintf(stderr,
                 "WARN: relay %s is no %s address, which the node's %s socket needs: "
                 "running without a relay\n",
                 relay.addr->to_string().c_str(), family_name(bound->family()).data(),
                 family_name(bound->family()).data());
    relay = std::nullopt;
  }
  auto relay_addr = std::make_shared<RelayAddress>();

  host.reseed_from_store();
  if (auto r = spawn_recv_loop(host, relay_addr, std::move(quic)); !r)
    return fail(std::move(r.error()).context("start the receive loop"));
  if (auto r = host.spawn_ticker(std::move(ticker)); !r)
    return fail(std::move(r.error()).context("start the ticker"));

  // A peer found on the local network is greeted with a hello: each enters the other's routing
  // table (so the DHT works on a network without a relay) and each is sent the other's listings.
  // The hello is a probe too: the peer's pong proves its address, so that what it asks next is
  // answered in full at once.
  auto mdns = start_mdns(node_addr, [host, family = bound->family()](const SocketAddr& peer) {
    // The control socket cannot reach an address of the other family.
    if (peer.family() != family) return;
    forward(DiscoveredPeer{peer, DiscoveredPeer::Via::Mdns});
    schema::Frame hello;
    {
      auto node = host.substrate->lock();
      hello = node->probe_frame(peer, MonoClock::now());
    }
    host.send_frame(hello, peer);
  });
  if (mdns)
    net.mdns = std::make_shared<MdnsHandle>(std::move(*mdns));
  else
    std::fprintf(stderr, "WARN: mDNS init failed: %s\n", mdns.error().message().c_str());

  if (!relay.empty()) {
    auto started = spawn_relay_client(
        std::move(relay), bound->family(), relay_addr,
        [shared_socket](const SocketAddr& to, std::span<const uint8_t> datagram) {
          return shared_socket->send_to(to, datagram);
        },
        dht, substrate, identity->peer_id());
    if (!started) return fail(std::move(started.error()).context("start the relay client"));
  }

  net.host = host;
  net.local_addr = *bound;
  net.dht = dht;
  return net;
}

}  // namespace mirvel::client
