// A session as the desktop holds it, with nothing behind it but a loopback socket, the
// in-process content plane over a store (in memory, or in a directory) and saved lists in a
// directory of their own. For the benchmarks of what the session does on the UI thread.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "client/event.h"
#include "client/session.h"
#include "content/blob_store.h"
#include "content/embedded.h"
#include "node/substrate.h"
#include "transport/udp.h"

namespace mirvel::bench {

struct SessionRig {
  std::filesystem::path dir;
  std::shared_ptr<node::BlobStore> store;
  std::shared_ptr<const Identity> identity = std::make_shared<const Identity>(Identity::generate());
  std::optional<client::Session> session;

  // `on_disk`: the store keeps its blobs as files under the rig's directory, synced as the
  // program's own store does. `plane`, when given, holds the blobs instead (the daemon plane).
  explicit SessionRig(client::SessionConfig config, bool on_disk = false,
                      std::unique_ptr<client::AudioEngine> audio = nullptr,
                      std::shared_ptr<node::ContentPlane> plane = nullptr) {
    dir = std::filesystem::temp_directory_path() /
          ("mirvel-rig-" + std::to_string(::getpid()) + "-" + std::to_string(++count()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "lists");
    store =
        on_disk ? *node::BlobStore::persistent(dir / "blobs") : std::make_shared<node::BlobStore>();
    auto socket = *node::UdpSocket::bind(SocketAddr::v4({127, 0, 0, 1}, 0));
    const SocketAddr local = *socket->local_addr();
    node::Host host;
    host.local_addr = local;
    host.socket = socket;
    host.content = plane ? std::move(plane) : std::make_shared<node::Embedded>(store);
    host.identity = identity;
    host.substrate = node::make_shared_substrate(identity->peer_id(), local, MonoClock::now());
    host.sink = std::make_shared<client::ClientSink>(Sender<client::LivePacket>{});
    client::Net net;
    net.host = std::move(host);
    net.local_addr = local;
    session.emplace(client::Session::with_parts(std::move(net), std::move(audio), {}, config,
                                                client::SavedLists(dir / "lists"),
                                                client::SessionClock::system()));
  }
  ~SessionRig() {
    session->settle();
    session->net().host.workers->wait_idle();
    session.reset();
    std::filesystem::remove_all(dir);
  }
  SessionRig(const SessionRig&) = delete;
  SessionRig& operator=(const SessionRig&) = delete;

  client::Session& s() { return *session; }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
};

}  // namespace mirvel::bench
