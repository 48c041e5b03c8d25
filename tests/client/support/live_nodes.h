// Whole nodes that talk live on loopback, each with its own audio engine on a fake device that
// runs on a clock of its own: what the live-talk benchmarks measure mouth-to-ear latency and
// audibility with. Each node has a socket, node state, host, receive loop and a ticker like the
// real program's; its session sends live packets as the window does.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "client/recv_loop.h"
#include "client/saved_lists.h"
#include "client/session.h"
#include "content/blob_store.h"
#include "content/embedded.h"
#include "fake_audio.h"
#include "transport/udp.h"

namespace mirvel::client::live_nodes {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pushes `quantum` samples into the microphone every quantum's worth of time, from `phase` on,
// each sample from `voice` (given the sample's index), and keeps the time of each push.
class PacedMic {
 public:
  PacedMic(std::shared_ptr<fake_audio::FakeDevice> device, std::function<float(uint64_t)> voice,
           size_t quantum = 960, std::chrono::nanoseconds phase = {})
      : device_(std::move(device)), voice_(std::move(voice)), quantum_(quantum) {
    thread_ = std::thread([this, phase] { run(phase); });
  }
  ~PacedMic() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t samples() const { return pushed_.load(); }
  // When sample `i` was spoken: its block was pushed once its last sample had been captured.
  std::optional<Clock::time_point> spoken_at(uint64_t i) {
    std::lock_guard g(mu_);
    const size_t block = i / quantum_;
    if (block >= times_.size()) return std::nullopt;
    const auto rest = static_cast<int64_t>(quantum_ - i % quantum_);
    return times_[block] - std::chrono::nanoseconds(rest * 1'000'000'000 / 48000);
  }

 private:
  void run(std::chrono::nanoseconds phase) {
    favour_this_thread();  // it stands for a sound server's real-time thread
    const auto period = std::chrono::nanoseconds(quantum_ * 1'000'000'000 / 48000);
    auto next = Clock::now() + phase + period;
    uint64_t at = 0;
    while (!stop_) {
      std::this_thread::sleep_until(next);
      next += period;
      std::vector<float> block(quantum_);
      for (auto& s : block)
        s = voice_(at++);
      device_->push(std::move(block));
      const auto now = Clock::now();
      {
        std::lock_guard g(mu_);
        times_.push_back(now);
      }
      pushed_ = at;
    }
  }

  std::shared_ptr<fake_audio::FakeDevice> device_;
  std::function<float(uint64_t)> voice_;
  size_t quantum_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> pushed_{0};
  std::mutex mu_;
  std::vector<Clock::time_point> times_;
  std::thread thread_;
};

// What live packets came to a node, in the order they came: each talker's number and when.
class Arrivals final : public node::HostSink {
 public:
  explicit Arrivals(std::shared_ptr<node::HostSink> next) : next_(std::move(next)) {}
  void on_audio(node::effect::AudioReceived packet) override {
    {
      std::lock_guard g(mu_);
      seen_.push_back({packet.seq, Clock::now()});
    }
    next_->on_audio(std::move(packet));
  }
  void on_blob_fetched(const Digest& d) override { next_->on_blob_fetched(d); }

  struct Seen {
    uint64_t seq;
    Clock::time_point at;
  };
  std::vector<Seen> take() {
    std::lock_guard g(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::shared_ptr<node::HostSink> next_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// One node: socket, node state, host, receive loop, ticker, audio engine on a fake device, and
// a session that talks.
class LiveNode {
 public:
  explicit LiveNode(std::shared_ptr<const Identity> identity) : identity_(std::move(identity)) {
    socket_ = *node::UdpSocket::bind(SocketAddr::v4({127, 0, 0, 1}, 0));
    addr_ = *socket_->local_addr();
    auto [audio_tx, audio_rx] = audio_channel();
    auto [out_tx, out_rx] = make_channel<Packet>();
    node::Host host;
    host.local_addr = addr_;
    host.socket = socket_;
    host.content = std::make_shared<node::Embedded>(std::make_shared<node::BlobStore>());
    host.identity = identity_;
    host.substrate = node::make_shared_substrate(identity_->peer_id(), addr_, Clock::now());
    arrivals = std::make_shared<Arrivals>(std::make_shared<ClientSink>(audio_tx));
    host.sink = arrivals;
    host_ = host;
    auto engine = AudioEngine::start(std::move(audio_rx), std::move(out_tx), device);
    Net net;
    net.host = host;
    net.local_addr = addr_;
    session_.emplace(Session::with_parts(std::move(net), std::move(*engine), std::move(out_rx),
                                         SessionConfig::own(), SavedLists(std::nullopt),
                                         SessionClock::system()));
    recv_ = std::thread([this] { receive(); });
    tick_ = std::thread([this] { ticks(); });
  }
  ~LiveNode() {
    stop_ = true;
    recv_.join();
    tick_.join();
    session_.reset();
  }
  LiveNode(const LiveNode&) = delete;
  LiveNode& operator=(const LiveNode&) = delete;

  const PeerId& id() const { return identity_->peer_id(); }
  const SocketAddr& addr() const { return addr_; }
  Session& session() { return *session_; }

  void open(const GestureKey& place) { apply(host_.substrate->lock()->open_solo(place)); }
  void join(const GestureKey& place, const LiveNode& via) {
    apply(host_.substrate->lock()->join(place, via.id(), via.addr(), Clock::now()));
  }
  size_t members() { return host_.substrate->lock()->members().size(); }

  std::shared_ptr<fake_audio::FakeDevice> device = std::make_shared<fake_audio::FakeDevice>();
  std::shared_ptr<Arrivals> arrivals;

 private:
  void apply(node::Effects effects) { host_.apply(std::move(effects)); }
  void receive() {
    RecvLoop loop(host_, std::make_shared<RelayAddress>());
    std::vector<uint8_t> buf(RecvLoop::kBufferBytes);
    while (!stop_) {
      auto got = socket_->recv_from(buf, 50ms);
      if (!got || !*got) continue;
      loop.handle(std::span(buf).first((*got)->first), (*got)->second, Clock::now());
    }
  }
  void ticks() {
    auto next = Clock::now();
    while (!stop_) {
      next += 1s;
      while (!stop_ && Clock::now() < next)
        std::this_thread::sleep_for(20ms);
      if (stop_) break;
      apply(host_.substrate->lock()->tick(Clock::now()));
    }
  }

  std::shared_ptr<const Identity> identity_;
  std::shared_ptr<node::UdpSocket> socket_;
  SocketAddr addr_;
  node::Host host_;
  std::optional<Session> session_;
  std::atomic<bool> stop_{false};
  std::thread recv_, tick_;
};

// Talk on or off as the window does it: the microphone opens on a thread of its own, and the
// window takes the opening in when the engine says it is over.
inline void set_talking(Session& s, bool on) {
  s.set_talking(on);
  const auto limit = Clock::now() + 20s;
  while (s.talk_opening() && Clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
    s.handle_event(MicOpened{});
  }
}

// The window's UI thread as far as live talk goes: the push-to-talk pump, a main-loop timer that
// fires 20 ms after it last ran, and, every 33 ms, a frame drawn in `render` (a window drawn
// without a GPU keeps its thread busy that long; nothing else runs on it meanwhile).
class TalkPump {
 public:
  explicit TalkPump(std::vector<LiveNode*> nodes, std::chrono::milliseconds render = {})
      : nodes_(std::move(nodes)) {
    thread_ = std::thread([this, render] {
      auto pump_due = Clock::now() + 20ms, frame_due = Clock::now() + 33ms;
      while (!stop_) {
        std::this_thread::sleep_until(std::min(pump_due, frame_due));
        const auto now = Clock::now();
        if (render.count() > 0 && now >= frame_due) {
          frame_due += 33ms;
          const auto drawn = now + render;
          while (Clock::now() < drawn) {
          }
          continue;
        }
        if (now < pump_due) continue;
        {
          std::lock_guard g(mu);
          for (LiveNode* n : nodes_)
            n->session().pump_live_audio();
        }
        pump_due = Clock::now() + 20ms;
      }
    });
  }
  ~TalkPump() {
    stop_ = true;
    thread_.join();
  }
  // Held while the caller uses a session: the sessions belong to one UI thread.
  std::mutex mu;

 private:
  std::vector<LiveNode*> nodes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace mirvel::client::live_nodes
