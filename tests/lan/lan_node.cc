// lan_node [--bind <addr>] [--bootstrap <addr>]: one node as the program runs it, without a
// window, for the tests that put real machines on a network. It starts the network side and the
// Session the way the window's start-up does, with a sound card of its own that this program
// paces in real time: the microphone hears a steady tone, and the speakers count the samples
// they play that are not silence.
//
// Commands come one per line on standard input; each gets one line of answer on file descriptor
// 3. Between commands the program runs the Session as the window's main loop does: client events
// as they come, a tick every second, the live-audio pump every 20 ms while talking. A deck that
// is ready is taken at once, at the entry the window goes to.
//
//   id                       -> "id <peer id> <node address> <bound address>"
//   draw <x>,<y> ...         -> "at <place key> drawn <drawn key> deck <entries>"
//   open <key>               -> "at <place key>"
//   reset                    -> "ok"
//   record <ms>              -> after <ms>: "recorded <digest>" (or "recorded none")
//   play <digest>            -> "ok"
//   playing                  -> "playing <digest>" or "playing none"
//   holds <digest>           -> "holds <BLAKE3 of the whole stored blob>" or "holds none"
//   knows <key> <digest>     -> "knows yes" / "knows no": indexed near the key
//   members                  -> "members <peer id> ...": others heard directly at the place
//   peers                    -> "peers <address> ...": addresses the session has seen
//   observed                 -> "observed <address>" or "observed none"
//   talk on|off              -> "ok"
//   heard                    -> "heard <samples played that were not silence>"
//   direct <peer id>         -> "direct <address> <whole seconds>": where the peer itself was
//                               last heard from, and how long ago (its routing-table record);
//                               "direct none" when it was not heard directly
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/hex.h"
#include "client/audio.h"
#include "client/event.h"
#include "client/net.h"
#include "client/session.h"
#include "schema/wire.h"

namespace mirvel::lan_node {
namespace {

using namespace std::chrono_literals;

// A sound card paced by a thread of its own: every 10 ms the microphone delivers 10 ms of a
// 440 Hz tone and the speakers take 10 ms of samples.
class PacedCard final : public client::StreamOpener,
                        public std::enable_shared_from_this<PacedCard> {
 public:
  static constexpr size_t kBlock = 480;

  Result<audio::io::OpenStream> open_capture(audio::io::CaptureCallback cb) override {
    std::lock_guard g(mu_);
    capture_ = std::move(cb);
    return open(true);
  }
  Result<audio::io::OpenStream> open_playback(audio::io::PlaybackCallback cb) override {
    std::lock_guard g(mu_);
    playback_ = std::move(cb);
    return open(false);
  }

  void run() {
    std::thread([self = shared_from_this()] {
      auto next = std::chrono::steady_clock::now();
      std::vector<float> mic(kBlock), out(kBlock);
      double phase = 0;
      for (;;) {
        next += 10ms;
        std::this_thread::sleep_until(next);
        for (float& s : mic) {
          s = static_cast<float>(0.3 * std::sin(phase));
          phase += 2 * std::numbers::pi * 440.0 / 48000.0;
        }
        std::fill(out.begin(), out.end(), 0.0f);
        std::lock_guard g(self->mu_);
        if (self->capture_) self->capture_(mic);
        if (self->playback_) {
          self->playback_(out);
          for (float s : out)
            if (std::fabs(s) > 1e-4f) self->heard_.fetch_add(1);
        }
      }
    }).detach();
  }

  uint64_t heard() const { return heard_.load(); }

 private:
  struct Stream final : audio::alsa::Stream {
    Stream(std::shared_ptr<PacedCard> c, bool cap) : card(std::move(c)), capture(cap) {}
    ~Stream() override {
      std::lock_guard g(card->mu_);
      if (capture)
        card->capture_ = nullptr;
      else
        card->playback_ = nullptr;
    }
    Result<void> play() override { return {}; }
    std::shared_ptr<PacedCard> card;
    bool capture;
  };
  audio::io::OpenStream open(bool capture) {
    return {audio::io::StreamHandle(std::make_unique<Stream>(shared_from_this(), capture)),
            "paced"};
  }

  std::mutex mu_;
  audio::io::CaptureCallback capture_;
  audio::io::PlaybackCallback playback_;
  std::atomic<uint64_t> heard_{0};
};

void answer(const std::string& line) {
  const std::string out = line + "\n";
  (void)!::write(3, out.data(), out.size());
}

std::optional<GestureKey> parse_key(const std::string& text) {
  auto bytes = hex::decode_array<GestureKey::kSize>(text);
  if (!bytes) return std::nullopt;
  return GestureKey{*bytes};
}

std::optional<schema::Digest> parse_digest(const std::string& text) {
  return hex::decode_array<32>(text);
}

class Driver {
 public:
  Driver(client::Session session, std::shared_ptr<PacedCard> card, Receiver<client::Event> events)
      : session_(std::move(session)), card_(std::move(card)), events_(std::move(events)) {}

  [[noreturn]] void run() {
    std::string input;
    auto last_tick = std::chrono::steady_clock::now();
    auto last_pump = last_tick;
    for (;;) {
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) {
        char buf[4096];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) std::_Exit(0);
        input.append(buf, static_cast<size_t>(n));
        for (size_t at; (at = input.find('\n')) != std::string::npos;) {
          const std::string line = input.substr(0, at);
          input.erase(0, at + 1);
          command(line);
        }
      }
      std::optional<client::Event> e;
      while (events_.try_recv(e) == TryRecv::Value) {
        apply(session_.handle_event(std::move(*e)));
        e.reset();
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - last_tick >= 1s) {
        last_tick = now;
        apply(session_.tick(MonoClock::now()));
      }
      if (session_.talking() && now - last_pump >= 20ms) {
        last_pump = now;
        session_.pump_live_audio();
      }
      if (record_until_ && now >= *record_until_) {
        record_until_.reset();
        apply(session_.record_toggle());
        recorded_ = true;
      }
      // The recording is saved by the session's worker; its outcome is taken as the window
      // takes it, and the voice is there once it has been.
      if (recorded_ && !session_.saving()) {
        recorded_ = false;
        apply(session_.take_saved());
        answer("recorded " + newest_own());
      }
    }
  }

 private:
  // What the window does with a session's outputs, as far as the flow goes: a ready deck is taken
  // at once, at the nearest place found when there is one, else at the drawn stroke.
  void apply(const client::Outputs& outputs) {
    for (const auto& o : outputs) {
      if (o.kind == client::Output::CandidatesReady && session_.view() == client::View::Choosing &&
          !session_.deck().empty())
        apply(session_.pick(session_.deck().size() >= 2 ? 1 : 0));
    }
  }

  std::string here() const {
    return session_.current() ? session_.current()->key.to_hex() : "none";
  }

  // The microphone opens on a thread of its own, and the session hears of it through an event:
  // the events are handled, as the window's loop would, until the opening is over.
  void settle_mic() {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while ((session_.record_opening() || session_.talk_opening()) &&
           std::chrono::steady_clock::now() < limit) {
      std::optional<client::Event> e;
      if (events_.try_recv(e) == TryRecv::Value)
        apply(session_.handle_event(std::move(*e)));
      else
        std::this_thread::sleep_for(1ms);
    }
  }

  std::string newest_own() {
    for (const auto& row : session_.list_recordings())
      if (row.own) return hex::encode(row.digest);
    return "none";
  }

  void command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "id") {
      const auto& net = session_.net();
      answer(fmt::format("id {} {} {}", net.host.own_id().to_hex(), net.host.local_addr,
                         net.local_addr));
    } else if (verb == "draw") {
      std::vector<Point> points;
      for (std::string xy; in >> xy;) {
        const auto comma = xy.find(',');
        points.push_back(Point{std::stod(xy.substr(0, comma)), std::stod(xy.substr(comma + 1))});
      }
      apply(session_.finish_stroke(points));
      std::string drawn = "none";
      for (const auto& c : session_.deck())
        if (c.drawn) drawn = c.key.to_hex();
      answer(fmt::format("at {} drawn {} deck {}", here(), drawn, session_.deck().size()));
    } else if (verb == "open") {
      std::string text;
      in >> text;
      auto key = parse_key(text);
      if (!key) return answer("error bad key");
      apply(session_.open_place(*key));
      answer("at " + here());
    } else if (verb == "reset") {
      apply(session_.start_over());
      answer("ok");
    } else if (verb == "record") {
      int ms = 0;
      in >> ms;
      apply(session_.record_toggle());
      settle_mic();
      if (!session_.recording()) return answer("recorded none");
      record_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    } else if (verb == "play") {
      std::string text;
      in >> text;
      auto digest = parse_digest(text);
      if (!digest) return answer("error bad digest");
      apply(session_.play(*digest));
      answer("ok");
    } else if (verb == "playing") {
      answer("playing " + (session_.playing() ? hex::encode(*session_.playing()) : "none"));
    } else if (verb == "holds") {
      std::string text;
      in >> text;
      auto digest = parse_digest(text);
      if (!digest) return answer("error bad digest");
      auto blob = session_.content()->get(*digest);
      if (!blob) return answer("holds none");
      answer("holds " + hex::encode(blake3::hash(wire::encode(*blob))));
    } else if (verb == "knows") {
      std::string key_text, digest_text;
      in >> key_text >> digest_text;
      auto key = parse_key(key_text);
      auto digest = parse_digest(digest_text);
      if (!key || !digest) return answer("error bad key or digest");
      bool known = false;
      {
        auto node = session_.net().host.substrate->lock();
        for (const auto& ns : node->discovery.index().near(*key, client::kNearSummaries))
          known = known || ns.summary.digest == *digest;
      }
      answer(known ? "knows yes" : "knows no");
    } else if (verb == "members") {
      std::string out = "members";
      const Instant now = MonoClock::now();
      auto node = session_.net().host.substrate->lock();
      for (const auto& m : node->members())
        if (m.peer != session_.net().host.own_id() && m.is_direct(now))
          out += " " + m.peer.to_hex();
      answer(out);
    } else if (verb == "peers") {
      std::string out = "peers";
      for (const auto& [addr, seen] : session_.peers_seen())
        out += " " + addr.to_string();
      answer(out);
    } else if (verb == "observed") {
      answer("observed " + (session_.observed() ? session_.observed()->to_string() : "none"));
    } else if (verb == "talk") {
      std::string on;
      in >> on;
      apply(session_.set_talking(on == "on"));
      settle_mic();
      answer(session_.talking() == (on == "on") ? "ok" : "error talk refused");
    } else if (verb == "heard") {
      answer(fmt::format("heard {}", card_->heard()));
    } else if (verb == "direct") {
      std::string text;
      in >> text;
      const auto bytes = hex::decode_array<32>(text);
      if (!bytes) return answer("error bad peer id");
      PeerId peer;
      peer.bytes = *bytes;
      const Instant now = MonoClock::now();
      std::string out = "direct none";
      auto node = session_.net().host.substrate->lock();
      for (const auto& r : node->dht.table.records())
        if (r.peer == peer && r.heard_directly && node->dht.table.is_verified(peer))
          out = fmt::format("direct {} {}", r.addr, whole_secs_since(now, r.seen));
      answer(out);
    } else {
      answer("error unknown command " + verb);
    }
  }

  client::Session session_;
  std::shared_ptr<PacedCard> card_;
  Receiver<client::Event> events_;
  std::optional<std::chrono::steady_clock::time_point> record_until_;
  bool recorded_ = false;
};

int run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::optional<SocketAddr> bind, bootstrap;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    auto addr = SocketAddr::parse(argv[i + 1]);
    if (!addr || (flag != "--bind" && flag != "--bootstrap")) {
      std::fprintf(stderr, "usage: lan_node [--bind <addr>] [--bootstrap <addr>]\n");
      return 1;
    }
    (flag == "--bind" ? bind : bootstrap) = *addr;
  }

  // The order of the window's start-up.
  auto events = client::install_sink();
  auto [inbound_tx, inbound_rx] = client::audio_channel();
  auto net = client::start(bind, client::relay_from(bootstrap), std::move(inbound_tx));
  if (!net) {
    fmt::print(stderr, "FATAL: network init failed: {:#}\n", net.error());
    return 2;
  }
  std::printf("lan_node: network started\n");
  auto [outbound_tx, outbound_rx] = make_channel<client::Packet>();
  auto card = std::make_shared<PacedCard>();
  card->run();
  auto engine = client::AudioEngine::start(std::move(inbound_rx), std::move(outbound_tx), card);
  if (!engine) {
    fmt::print(stderr, "FATAL: audio: {:#}\n", engine.error());
    return 3;
  }
  Driver driver(client::Session::with_config(std::move(*net), std::move(*engine),
                                             std::move(outbound_rx), client::SessionConfig::own()),
                card, std::move(events));
  driver.run();
}

}  // namespace
}  // namespace mirvel::lan_node

int main(int argc, char** argv) {
  return mirvel::lan_node::run(argc, argv);
}
