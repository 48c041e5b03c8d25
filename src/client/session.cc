// The session's core: construction, strokes to places, the resets and the shapes of places.
#include "client/session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/key.h"
#include "base/normalize.h"
#include "base/print.h"
#include "base/resample.h"
#include "base/thread.h"
#include "client/session_detail.h"
#include "node/host.h"
#include "schema/sketch.h"

namespace mirvel::client {

using schema::blob::Summary;

SessionConfig SessionConfig::default_for(std::optional<std::string_view> mirvel_bench) {
  SessionConfig c;
  c.idle_reset = std::chrono::seconds(45);
  c.reset_after_save = std::chrono::seconds(3);
  c.candidate_limit = 2;
  c.bench = mirvel_bench.has_value() && *mirvel_bench != "0";
  return c;
}

SessionConfig SessionConfig::default_config() {
  const char* v = std::getenv("MIRVEL_BENCH");
  return default_for(v ? std::optional<std::string_view>(v) : std::nullopt);
}

SessionConfig SessionConfig::own() {
  SessionConfig c;
  c.candidate_limit = 7;
  c.bench = true;
  return c;
}

SessionClock SessionClock::system() {
  return SessionClock{[] { return MonoClock::now(); }, [] { return unix_secs(); }};
}

Session Session::with_config(Net net, std::unique_ptr<AudioEngine> audio, Receiver<Packet> live_rx,
                             SessionConfig config) {
  return Session(std::move(net), std::move(audio), std::move(live_rx), config,
                 SavedLists::from_default_data_dir(), SessionClock::system());
}

Session Session::with_parts(Net net, std::unique_ptr<AudioEngine> audio, Receiver<Packet> live_rx,
                            SessionConfig config, SavedLists lists, SessionClock clock) {
  return Session(std::move(net), std::move(audio), std::move(live_rx), config, std::move(lists),
                 std::move(clock));
}

Session::Session(Net net, std::unique_ptr<AudioEngine> audio, Receiver<Packet> live_rx,
                 SessionConfig config, SavedLists lists, SessionClock clock)
    : audio_(std::move(audio)),
      live_rx_(std::move(live_rx)),
      lists_(std::move(lists)),
      config_(config),
      clock_(std::move(clock)),
      net_(std::move(net)) {
  last_touch_ = now();
  has_audio_ = audio_ != nullptr;
  start_live_sender();
}

void Session::start_live_sender() {
  if (!live_rx_) return;
  // Each live packet goes into the leaf as soon as the recorder has encoded it. Waiting for the
  // window's 20 ms timer would delay it by up to a frame, and a window busy drawing sends two at
  // once, which a listener hears as a gap.
  auto rx = std::make_shared<Receiver<Packet>>(std::move(live_rx_));
  auto sent = spawn_detached("live-send", [rx, host = net_.host] {
    favour_this_thread();  // a packet late to leave is late everywhere
    while (auto packet = rx->recv()) {
      node::Effects effects;
      {
        auto node = host.substrate->lock();
        effects = node->send_audio(std::move(*packet));
      }
      host.apply(std::move(effects));
    }
  });
  if (!sent) {
    // The window's pump sends them instead.
    mirvel::print_to(stderr, "WARN: live packets wait for the window: {:#}\n", sent.error());
    live_rx_ = std::move(*rx);
  }
}

Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

void Session::touch() {
  last_touch_ = now();
}

// ---- Helpers

namespace session {

std::vector<Point> bounded_sketch(std::vector<Point> points) {
  if (points.size() <= kMaxSketchPoints) return points;
  return resample::resample(points, kStrokePoints);
}

std::vector<Point> from_sketch(const std::vector<schema::sketch::Point>& pairs) {
  std::vector<Point> out;
  out.reserve(pairs.size());
  for (const auto& [x, y] : pairs)
    out.push_back(Point{x, y});
  return out;
}

wire::Bytes encode_sketch(std::span<const Point> points) {
  std::vector<schema::sketch::Point> pairs;
  pairs.reserve(points.size());
  for (const Point& p : points)
    pairs.emplace_back(p.x, p.y);
  return schema::sketch::encode(pairs);
}

bool is_kind_recording(const schema::blob::Kind& k) {
  return std::holds_alternative<schema::blob::Recording>(k);
}
bool is_kind_association(const schema::blob::Kind& k) {
  return std::holds_alternative<schema::blob::Association>(k);
}

void log_stroke(std::span<const Point> points) {
  const char* path = std::getenv("MIRVEL_STROKE_LOG");
  if (!path) return;
  std::string line = "[";
  for (size_t i = 0; i < points.size(); ++i) {
    if (i > 0) line += ',';
    line += fmt::format("[{:.3f},{:.3f}]", points[i].x, points[i].y);
  }
  line += "]\n";
  // A debugging aid: a log that cannot be written is no reason to lose the stroke.
  if (std::FILE* f = std::fopen(path, "a")) {
    (void)std::fwrite(line.data(), 1, line.size(), f);
    (void)std::fclose(f);
  }
}

}  // namespace session

using namespace session;

std::optional<Via> Session::pool_via(const GestureKey& key) const {
  for (const PoolEntry& e : pool_)
    if (same_place(e.key, key)) return e.via;
  return std::nullopt;
}

void Session::add_to_pool(PoolEntry entry) {
  if (pool_.size() >= kMaxPool) pool_.erase(pool_.begin());
  pool_.push_back(std::move(entry));
}

void Session::climb(const GestureKey& key) {
  if (net_.dht) net_.dht->climb(key);
}

void Session::note_recent(const GestureKey& key) {
  lists_.note_recent(key);
}

void Session::forget_saved_mark() {
  // The mark belongs to the place the voice was saved at. Where a reset follows the save, it
  // still comes: the mark goes with it.
  if (!config_.reset_after_save) saved_at_.reset();
}

void Session::quiet() {
  if (audio_) {
    (void)audio_->player().send(PlayerCmd{PlayerCmd::Stop{}});
    if (recording_) (void)audio_->stop_recording();
    audio_->set_talking(false);
    audio_->release_if_idle();
  }
  record_started_.reset();
  talking_ = false;
  recording_ = false;
  // A microphone still opening is closed once open.
  record_opening_ = false;
  talk_opening_ = false;
  playing_.reset();
  play_started_.reset();
  awaited_.reset();
}

// ---- Anchors and shapes

std::vector<Candidate> Session::match_anchors(const GestureKey& key) {
  std::vector<std::pair<uint32_t, GestureKey>> kept;
  if (config_.candidate_limit > 0) {
    auto node = net_.host.substrate->lock();
    for (const auto& ns : node->discovery.index().near(key, kNearSummaries)) {
      const Summary& s = ns.summary;
      if (!is_kind_recording(s.kind) && !is_kind_association(s.kind)) continue;
      if (same_place(s.gesture_key, key)) continue;
      if (std::any_of(kept.begin(), kept.end(),
                      [&](const auto& k) { return same_place(k.second, s.gesture_key); }))
        continue;
      kept.emplace_back(ns.distance, s.gesture_key);
      if (kept.size() >= config_.candidate_limit) break;
    }
  }
  std::vector<Candidate> out;
  out.reserve(kept.size());
  for (const auto& [distance, k] : kept)
    out.push_back(Candidate{shape_for(k), pool_via(k), k, distance, false});
  return out;
}

std::optional<Summary> Session::sketch_summary(const GestureKey& key) {
  // A place's own summaries are filed together: the sketch is looked up there, not by sorting
  // the whole index around the key.
  auto node = net_.host.substrate->lock();
  const Summary* found = node->discovery.index().find_at(key, [](const Summary& s) {
    return std::holds_alternative<schema::blob::GesturePath>(s.kind);
  });
  return found ? std::optional<Summary>(*found) : std::nullopt;
}

void Session::fetch_sketches(const std::vector<Candidate>& anchors) {
  node::Effects effects;
  for (const Candidate& a : anchors) {
    auto s = sketch_summary(a.key);
    if (!s || net_.host.content->summary(s->digest)) continue;
    effects.push_back(
        node::effect::FetchBlobNeeded{s->digest, s->host, s->author, a.key, std::nullopt});
  }
  if (!effects.empty()) net_.host.apply(std::move(effects));
}

std::vector<Point> Session::shape_for(const GestureKey& key) {
  for (const PoolEntry& e : pool_)
    if (same_place(e.key, key)) return e.sketch;
  if (auto s = sketch_summary(key))
    if (auto blob = net_.host.content->get(s->digest))
      if (auto pairs = schema::sketch::decode(blob->payload); pairs && !pairs->empty())
        return bounded_sketch(from_sketch(*pairs));
  return decoded_path(key);
}

void Session::refresh_pick_shapes() {
  for (Candidate& c : deck_)
    if (!c.drawn) c.sketch = shape_for(c.key);
}

std::vector<Point> Session::decoded_path(const GestureKey& key) {
  return normalize::normalize(key::decode_key(key));
}

std::string Session::age_str(uint64_t secs) {
  if (secs <= 5) return "nå";
  if (secs < 60) return fmt::format("{} s", secs);
  if (secs < 3600) return fmt::format("{} min", secs / 60);
  if (secs < 86400) return fmt::format("{} t", secs / 3600);
  return fmt::format("{} d", secs / 86400);
}

std::string Session::short_key(const GestureKey& key) {
  return node::host::short_id(key.bytes);
}

// ---- Strokes to places

Outputs Session::finish_stroke(std::span<const Point> points) {
  touch();
  if (view_ != View::Idle) return {};
  if (points.size() < kMinStrokePoints) {
    mirvel::print_to(stdout, "stroke too short — ignored\n");
    return {};
  }
  log_stroke(points);

  std::vector<Point> sketch = normalize::normalize(resample::resample(points, kStrokePoints));
  const GestureKey key = key::gesture_key_from_path(sketch);

  std::vector<Candidate> anchors = match_anchors(key);
  fetch_sketches(anchors);

  deck_.clear();
  deck_.push_back(Candidate{std::move(sketch), pool_via(key), key, 0, true});
  for (Candidate& a : anchors)
    deck_.push_back(std::move(a));

  {
    auto node = net_.host.substrate->lock();
    node->note_interest(key, now());
  }
  climb(key);

  mirvel::print_to(stdout, "drew {} — {} candidate(s)\n", key, deck_.size());
  view_ = View::Choosing;
  return {Output::CandidatesReady};
}

Outputs Session::pick(size_t index) {
  touch();
  if (index >= deck_.size()) return {};
  // A recording belongs to the place it is made at: a step ends it, and it is saved there and
  // told to the members there before the node moves on.
  if (recording_) (void)stop_and_publish();
  // Talk is for the members here: a step leaves them, and it ends.
  if (talking_) switch_talking(false);
  // A press whose microphone is still opening never begins: it would begin at the place stepped
  // to.
  record_opening_ = false;
  talk_opening_ = false;
  Candidate c = deck_[index];
  const Instant t = now();

  if (c.drawn) {
    std::erase_if(pool_, [&](const PoolEntry& e) { return e.key == c.key; });
    add_to_pool(PoolEntry{c.sketch, std::nullopt, c.key});
  }
  announce_presence(c);

  node::Effects effects;
  {
    auto node = net_.host.substrate->lock();
    effects = c.via ? node->join(c.key, c.via->peer, c.via->addr, t) : node->open_solo(c.key);
    node->note_interest(c.key, t);
  }
  net_.host.apply(std::move(effects));

  if (c.drawn && !sketch_summary(c.key)) publish_sketch(c.key, c.sketch);

  reannounce_later(c.key, t);
  mirvel::print_to(stdout, "engaged {} ({})\n", short_key(c.key), c.via ? "join" : "solo");
  mark_replies_seen_at(c.key);
  note_recent(c.key);

  pending_.reset();
  forget_saved_mark();
  current_ = std::move(c);
  view_ = View::AtPlace;
  return {Output::Arrived, Output::VoicesChanged};
}

Outputs Session::open_place(const GestureKey& key) {
  touch();
  quiet();
  pending_.reset();
  deck_.clear();

  const std::optional<Via> via = pool_via(key);
  const Instant t = now();
  Candidate place{shape_for(key), via, key, 0, false};
  announce_presence(place);
  node::Effects effects;
  {
    auto node = net_.host.substrate->lock();
    effects = node->leave();
    auto entered = via ? node->join(key, via->peer, via->addr, t) : node->open_solo(key);
    effects.insert(effects.end(), std::make_move_iterator(entered.begin()),
                   std::make_move_iterator(entered.end()));
    node->note_interest(key, t);
  }
  net_.host.apply(std::move(effects));
  climb(key);

  note_recent(key);
  forget_saved_mark();
  current_ = std::move(place);
  reannounce_later(key, t);
  mark_replies_seen_at(key);
  view_ = View::AtPlace;
  mirvel::print_to(stdout, "opened place {}\n", short_key(key));
  return {Output::Arrived, Output::VoicesChanged};
}

Outputs Session::travel(const GestureKey& key) {
  if (view_ != View::AtPlace || !current_ || same_place(key, current_->key)) return {};
  return open_place(key);
}

Outputs Session::start_over() {
  return reset_flow();
}

Outputs Session::reset_flow() {
  quiet();
  pending_.reset();
  saved_at_.reset();
  node::Effects effects;
  {
    auto node = net_.host.substrate->lock();
    effects = node->leave();
  }
  net_.host.apply(std::move(effects));
  current_.reset();
  deck_.clear();
  bench_.reset();
  view_ = View::Idle;
  // The word that the microphone went away was for the visitor it happened to.
  microphone_lost_ = false;
  touch();
  return {Output::FlowReset};
}

Outputs Session::tick(Instant now) {
  auto& content = *net_.host.content;
  if (content.degraded()) content.resume();
  // The talk control shows only while someone else is here: when the last of them leaves, the
  // control held to talk goes away and its release never comes (also while the microphone is
  // still opening for it).
  if (talking_ || talk_opening_) {
    if (present_count() > 0)
      talk_had_company_ = true;
    else if (talk_had_company_)
      (void)set_talking(false);
  }
  // The cap reached, in case the word of it was lost on the way (the window's queue drops the
  // newest events when full).
  if (recording_at_cap()) return stop_and_publish();
  // A microphone that went away sends no word of it: the engine is asked here.
  if (Outputs lost = on_microphone_lost(now); !lost.empty()) return lost;
  // Past its cap's time without its cap's count, from a microphone that still delivers: a loaded
  // machine held the recorder back and its ring dropped what it could not hold. The microphone is
  // fine, and the recording ends as one at its cap does.
  if (recording_overdue(now)) return stop_and_publish();
  // In case the word that the microphone's opening is over was lost on the way.
  if (Outputs mic = on_mic_opened(); !mic.empty()) return mic;
  // The same for the end of the voice playing: the window's queue drops the newest events when
  // full, and a voice playing for good would hold the kiosk's reset off for good.
  if (playing_ && audio_ && audio_->play_ended(play_id_))
    if (Outputs done = on_playback_done(play_id_); !done.empty()) return done;
  // The reset after a save is for the next visitor; one who is recording or talking again, or
  // has pressed to and waits for the microphone, is still here.
  if (saved_at_ && config_.reset_after_save && !recording_ && !talking_ && !record_opening_ &&
      !talk_opening_ && saturating_since(now, *saved_at_) >= *config_.reset_after_save)
    return reset_flow();
  // Without a reset to end it, the saved mark ends by itself.
  if (saved_at_ && !config_.reset_after_save &&
      saturating_since(now, *saved_at_) >= kSavedMarkShown)
    saved_at_.reset();
  // A talk holds the reset off only while someone is here to hear it: one turned on alone by a
  // stroke has no control to end it, and would keep the microphone open for ever.
  const bool heard = talking_ && present_count() > 0;
  if (config_.idle_reset && view_ != View::Idle && !heard && !recording_ && !playing_ &&
      saturating_since(now, last_touch_) >= *config_.idle_reset) {
    mirvel::print_to(stdout, "idle timeout — resetting for the next visitor\n");
    return reset_flow();
  }
  if (view_ == View::AtPlace) return {Output::VoicesChanged};
  return {};
}

// ---- Saved lists

bool Session::is_favourite(const GestureKey& key) const {
  return lists_.is_favourite(key);
}

Outputs Session::toggle_favourite(const GestureKey& key) {
  (void)lists_.toggle_favourite(key);
  return {Output::VoicesChanged};
}

}  // namespace mirvel::client
