// A session on loopback with nothing real behind it but a UDP socket: an in-memory blob store
// behind a plane that records fetches, a clock driven by hand, saved lists in a temporary
// directory, and peer sockets that catch what the session sends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/key.h"
#include "base/normalize.h"
#include "base/resample.h"
#include "client/session.h"
#include "content/blob_store.h"
#include "content/content.h"
#include "schema/sketch.h"
#include "transport/udp.h"

namespace mirvel::client::session_test {

using namespace std::chrono_literals;
using node::Blob;
using node::Summary;

// An in-memory plane that keeps every fetch it is asked for and refuses it, as a plane with no
// way to reach the holder would.
class RecordingPlane final : public node::ContentPlane {
 public:
  std::shared_ptr<node::BlobStore> store = std::make_shared<node::BlobStore>();

  std::optional<node::PlaneStatus> status() override {
    node::PlaneStatus st;
    st.plane = "embedded";
    return st;
  }
  Result<node::Accepted> publish(const Identity& identity, const GestureKey& key, node::Kind kind,
                                 wire::Bytes payload, uint64_t published,
                                 const SocketAddr& host) override {
    if (before_publish) before_publish();
    if (refuse_publish) return fail("the store is gone");
    auto a = store->publish(identity, key, std::move(kind), std::move(payload), published, host);
    if (a && fail_persist) {
      a->persisted = node::Persisted::Failed;
      a->persist_error = Error("disk full");
    }
    return a;
  }
  std::optional<Blob> get(const Digest& d) override { return store->get(d); }
  std::optional<Summary> summary(const Digest& d) override { return store->summary(d); }
  std::vector<Summary> all_summaries() override { return store->all_summaries(); }
  size_t len() override { return store->len(); }
  Result<Blob> fetch(const node::FetchTarget& t) override {
    std::lock_guard g(mu);
    fetches.push_back(t.digest);
    return fail("nobody to fetch from");
  }
  Result<node::Accepted> ingest(const Blob& blob, const Summary& s) override {
    return store->ingest(blob, s.digest, s.gesture_key, s.host);
  }
  Result<bool> remove(const Digest& d) override { return store->remove(d); }

  std::vector<Digest> fetched() {
    std::lock_guard g(mu);
    return fetches;
  }

  bool refuse_publish = false;
  bool fail_persist = false;
  // Runs at the start of every publish, on the publishing thread.
  std::function<void()> before_publish;

 private:
  std::mutex mu;
  std::vector<Digest> fetches;
};

// A socket standing for a peer: it catches the frames the session sends it.
struct PeerSocket {
  std::shared_ptr<node::UdpSocket> socket =
      *node::UdpSocket::bind(SocketAddr::v4({127, 0, 0, 1}, 0));
  SocketAddr addr = *socket->local_addr();

  // The next frame within `wait`.
  std::optional<schema::Frame> next(std::chrono::milliseconds wait = 5000ms) {
    std::vector<uint8_t> buf(65536);
    auto got = socket->recv_from(buf, wait);
    if (!got || !*got) return std::nullopt;
    auto frame = schema::Frame::decode(std::span(buf).first((*got)->first));
    if (!frame) return std::nullopt;
    return *frame;
  }
  // Every frame that arrives before a short quiet spell; a fault shows as a frame too many.
  std::vector<schema::Frame> drain() {
    std::vector<schema::Frame> out;
    while (auto f = next(200ms))
      out.push_back(std::move(*f));
    return out;
  }
};

inline const schema::dht::Announce* as_announce(const schema::Frame& f) {
  auto* dht = std::get_if<schema::body::Dht>(&f.body);
  return dht ? std::get_if<schema::dht::Announce>(&dht->message) : nullptr;
}

inline bool is_blob_announce(const schema::Frame& f) {
  return std::holds_alternative<schema::body::Blob>(f.body);
}

// A stroke of `n` points on an arc, `turn` radians long: different turns make different keys.
inline std::vector<Point> arc(size_t n, double turn = 4.0, double scale = 100.0) {
  std::vector<Point> pts;
  for (size_t i = 0; i < n; ++i) {
    const double a = turn * static_cast<double>(i) / static_cast<double>(n - 1);
    pts.push_back(Point{400 + scale * std::cos(a), 300 + scale * std::sin(a)});
  }
  return pts;
}

// A stroke through `corners`, `per` points to a segment.
inline std::vector<Point> polyline(std::initializer_list<Point> corners, size_t per = 20) {
  std::vector<Point> out;
  const std::vector<Point> c(corners);
  for (size_t i = 0; i + 1 < c.size(); ++i)
    for (size_t j = 0; j < per; ++j) {
      const double f = static_cast<double>(j) / static_cast<double>(per);
      out.push_back(Point{c[i].x + (c[i + 1].x - c[i].x) * f, c[i].y + (c[i + 1].y - c[i].y) * f});
    }
  out.push_back(c.back());
  return out;
}

// The strokes of the sideways-step and out-and-back verbs.
inline const std::vector<Point> kSidestep = polyline({{0, 0}, {100, 0}, {100, 100}, {200, 100}});
inline const std::vector<Point> kOutAndBack = polyline({{0, 0}, {200, 0}, {0, 0}});

// The key the session takes for a stroke.
inline GestureKey key_of_stroke(std::span<const Point> pts) {
  return key::gesture_key_from_path(normalize::normalize(resample::resample(pts, 64)));
}

// A key `d` away from `base` (through one shape byte), with the same heading.
inline GestureKey key_near(const GestureKey& base, uint32_t d) {
  GestureKey k = base;
  for (size_t i = 13; i <= 16 && d > 0; ++i) {
    const uint32_t step = std::min<uint32_t>(d, 31);
    if (k.bytes[i] < 128)
      k.bytes[i] = static_cast<uint8_t>(k.bytes[i] + step * 8);
    else
      k.bytes[i] = static_cast<uint8_t>(k.bytes[i] - step * 8);
    d -= step;
  }
  return k;
}

// The same place under another heading.
inline GestureKey turned(GestureKey k, uint8_t heading) {
  k.bytes[17] = heading;
  return k;
}

inline schema::blob::Kind recording_kind(uint32_t ms = 1500) {
  return schema::blob::Recording{schema::blob::Codec::Opus, ms};
}

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("mirvel-session-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    socket = *node::UdpSocket::bind(SocketAddr::v4({127, 0, 0, 1}, 0));
    local = *socket->local_addr();
  }
  void TearDown() override {
    if (session) session->settle();
    if (session) session->net().host.workers->wait_idle();
    session.reset();
    std::filesystem::remove_all(dir);
  }

  // The session under test; built once per test.
  Session& make(SessionConfig config = SessionConfig::own(),
                std::unique_ptr<AudioEngine> audio = nullptr, Receiver<Packet> live = {}) {
    node::Host host;
    host.local_addr = local;
    host.socket = socket;
    host.content = plane;
    host.identity = identity;
    host.substrate = node::make_shared_substrate(identity->peer_id(), local, t);
    host.sink = std::make_shared<ClientSink>(Sender<LivePacket>{});
    Net net;
    net.host = std::move(host);
    net.local_addr = bound.value_or(local);
    auto now = [this] { return t; };
    auto unix_now = [this] { return unix_t; };
    session.emplace(Session::with_parts(std::move(net), std::move(audio), std::move(live), config,
                                        SavedLists(dir), SessionClock{now, unix_now}));
    return *session;
  }

  Session& s() { return *session; }

  // A session of the user's own at a place, its audio on this machine's devices: false when the
  // engine would not start.
  bool at_a_place_on_this_machines_audio() {
    auto [in_tx, in_rx] = make_channel<LivePacket>();
    auto [out_tx, out_rx] = make_channel<Packet>();
    auto engine = AudioEngine::start(std::move(in_rx), std::move(out_tx), system_streams());
    if (!engine) return false;
    make(SessionConfig::own(), std::move(*engine));
    GestureKey here;
    here.bytes[0] = 0x20;
    here.bytes[2] = 0x5a;
    s().open_place(here);
    return true;
  }

  // A recording stopped as the UI stops it: handed over for saving, then, once the save is
  // done, its outcome taken as the UI takes it when woken. Both lists of outputs, in order.
  Outputs save(std::vector<float> samples) {
    Outputs out = s().publish_recording(std::move(samples));
    s().settle();
    const Outputs done = s().take_saved();
    out.insert(out.end(), done.begin(), done.end());
    return out;
  }
  // This node's recordings once its saves are done and taken in, as the window takes them in:
  // their lengths in milliseconds.
  std::map<Digest, uint32_t> saved_recordings() {
    s().settle();
    s().take_saved();
    std::map<Digest, uint32_t> out;
    for (const Summary& sum : plane->all_summaries())
      if (auto* rec = std::get_if<schema::blob::Recording>(&sum.kind);
          rec && sum.author == identity->peer_id())
        out.emplace(sum.digest, rec->duration_ms);
    return out;
  }
  node::Host& host() { return const_cast<node::Host&>(session->net().host); }

  // A blob held here, written by `who`, indexed as the node indexes held blobs.
  Summary hold(const Identity& who, const GestureKey& key, schema::blob::Kind kind,
               wire::Bytes payload = {1, 2, 3}, std::optional<uint64_t> published = {}) {
    auto a = plane->store->publish(who, key, std::move(kind), std::move(payload),
                                   published.value_or(unix_t), other_addr);
    EXPECT_TRUE(a);
    Summary sum = *plane->store->summary(a->digest);
    host().substrate->lock()->discovery.index_held(sum);
    return sum;
  }
  // A summary a peer announced; the blob is not held here.
  Summary announced(const PeerId& author, const GestureKey& key, schema::blob::Kind kind,
                    uint8_t tag, std::optional<uint64_t> published = {}) {
    Summary sum;
    sum.gesture_key = key;
    sum.digest.fill(tag);
    sum.author = author;
    sum.kind = std::move(kind);
    sum.published = published.value_or(unix_t);
    sum.bytes = 100;
    sum.host = other_addr;
    host().substrate->lock()->discovery.on_announce(sum, 2, std::nullopt, other_addr, {});
    return sum;
  }
  // `peer` joins the leaf the session is at, from `from`.
  void member_joins(const PeerId& peer, const SocketAddr& from, const GestureKey& leaf) {
    leaf_message(from, schema::leaf::Join{leaf, peer, {from}, 8});
  }
  // `peer` leaves it, as a node going elsewhere says.
  void member_leaves(const PeerId& peer, const SocketAddr& from, const GestureKey& leaf) {
    leaf_message(from, schema::leaf::Leave{leaf, peer});
  }
  void leaf_message(const SocketAddr& from, schema::leaf::Message m) {
    auto effects = host().substrate->lock()->on_inbound(
        from, schema::Frame{schema::SCHEMA_VERSION, schema::body::Leaf{std::move(m)}}, t);
    host().apply(std::move(effects));
  }

  // The peer at `at` answers the node's probe, as a genuine peer's receive loop does: its address
  // is proven, and what waited for that goes out.
  void answers_probe(const SocketAddr& at) {
    node::Effects effects;
    {
      auto node = host().substrate->lock();
      const schema::bootstrap::Pong pong{node->guard().cookie(at, t), at, {}, std::nullopt};
      effects = node->on_pong(at, pong, 0, t).effects;
    }
    host().apply(std::move(effects));
  }

  std::filesystem::path dir;
  Instant t = Instant{} + 100000s;
  uint64_t unix_t = 1'700'000'000;
  std::shared_ptr<RecordingPlane> plane = std::make_shared<RecordingPlane>();
  std::shared_ptr<const Identity> identity = std::make_shared<const Identity>(Identity::generate());
  Identity stranger = Identity::generate();
  SocketAddr other_addr = SocketAddr::v4({127, 0, 0, 1}, 9);
  std::shared_ptr<node::UdpSocket> socket;
  // The node address; the socket's own.
  SocketAddr local;
  // The address the socket reports when it differs from the node address (bound to 0.0.0.0).
  std::optional<SocketAddr> bound;
  std::optional<Session> session;
};

}  // namespace mirvel::client::session_test
