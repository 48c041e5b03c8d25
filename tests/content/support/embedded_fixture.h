// Nodes with the in-process content plane on loopback, and hosts that answer fetches with
// whatever bytes a test gives them.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "content/embedded.h"
#include "transport/support/transport_fixture.h"

namespace mirvel::node::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "embedded_test.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline GestureKey place() {
  GestureKey k;
  k.bytes.fill(0x21);
  return k;
}

inline wire::Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return wire::Bytes(std::istreambuf_iterator<char>(in), {});
}

// The blob files in `dir`, by name.
inline std::vector<std::string> blob_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".blob") out.push_back(e.path().filename().string());
  return out;
}

// A node: its own `blobs` directory, a QUIC endpoint on loopback, the in-process plane over
// both and, when asked, its blob server.
struct Peer {
  explicit Peer(std::optional<BlobServerOptions> serve = BlobServerOptions{},
                const transport::TransportOptions& to = transport::test::fast_options())
      : id(Identity::generate()), t(transport::test::make_transport(id, to)) {
    auto s = BlobStore::persistent(blobs());
    if (!s) throw std::runtime_error(s.error().full());
    store = *s;
    plane = std::make_shared<Embedded>(store, t);
    if (serve) {
      auto started = BlobServer::start(t, store, std::move(*serve));
      if (!started) throw std::runtime_error(started.error().full());
      server = std::move(*started);
    }
  }

  fs::path blobs() const { return dir.path() / "blobs"; }
  SocketAddr addr() const { return *t.local_addr(); }

  // A recording of this node, filed at `place()` and held at its own endpoint.
  Digest publish(wire::Bytes payload, uint64_t when = 1'700'000'000) {
    auto r = plane->publish(id, place(), schema::blob::Recording{schema::blob::Codec::Opus, 4000},
                            std::move(payload), when, addr());
    if (!r) throw std::runtime_error(r.error().full());
    return r->digest;
  }

  // What an announcement of `digest` by this node tells a fetcher.
  FetchTarget target(const Digest& digest) const {
    return FetchTarget{digest, addr(), id.peer_id(), place(), std::nullopt};
  }

  TempDir dir;
  Identity id;
  transport::Transport t;
  std::shared_ptr<BlobStore> store;
  std::shared_ptr<Embedded> plane;
  std::unique_ptr<BlobServer> server;
};

// A host that takes one connection, reads its request and answers with `answer`, bytes chosen
// by the test; then it waits for the fetcher to close. Only for fetches whose dial succeeds.
class ScriptedHost {
 public:
  explicit ScriptedHost(wire::Bytes answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedHost() {
    if (thread_.joinable()) thread_.join();
  }

  // What the fetcher asked, and how it left.
  struct Seen {
    wire::Bytes request;
    transport::CloseReason closed;
  };
  Seen seen() {
    thread_.join();
    return seen_;
  }

  transport::test::Node node;

 private:
  void run() {
    auto conn = node.t.accept();
    if (!conn) return;
    auto streams = conn->accept_bi();
    if (!streams) return;
    auto request = streams->second.read_to_end(1024);
    if (request) seen_.request = *request;
    (void)streams->first.write_all(answer_);
    (void)streams->first.finish();
    seen_.closed = conn->wait_closed();
  }

  wire::Bytes answer_;
  Seen seen_;
  std::thread thread_;
};

// Waits (boundedly) until `pred` holds: for effects that land on other threads a moment later.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Threads of this process whose name starts with `prefix`.
inline size_t threads_named(std::string_view prefix) {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) ++n;
  }
  closedir(d);
  return n;
}

}  // namespace mirvel::node::test
