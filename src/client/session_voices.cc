// Voices at the current place: recording and publishing, playing (fetching first when needed),
// withdrawing, the list with its reply links, live talk and the level meter.
#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "audio/recording.h"
#include "base/print.h"
#include "client/session.h"
#include "client/session_detail.h"
#include "node/host.h"
#include "node/workers.h"
#include "schema/assoc.h"

namespace mirvel::client {

using schema::blob::Summary;

namespace {

// Live levels keep the meter moving this long after the last one.
constexpr Duration kLiveHearing = std::chrono::milliseconds(250);
// The meter's peak falls this much per level, and never below the floor.
constexpr float kPeakDecay = 0.995f;
constexpr float kPeakFloor = 0.005f;

uint64_t age_from(uint64_t now_unix, uint64_t published) {
  return now_unix > published ? now_unix - published : 0;
}

}  // namespace

namespace session {

Error run_only_reason(const node::Accepted& a) {
  if (a.persist_error) return *a.persist_error;
  return a.persisted == node::Persisted::Failed ? Error("write failed")
                                                : Error("the store keeps no files");
}

void report_sketch(const GestureKey& place, const Result<node::Accepted>& stored) {
  if (!stored)
    mirvel::print_to(stderr, "sketch of place {} not saved: {:#}\n", place, stored.error());
  else if (!stored->survives_restart())
    mirvel::print_to(stderr, "WARN: the sketch of place {} is kept for this run only: {:#}\n",
                     place, run_only_reason(*stored));
}

}  // namespace session

bool post_store(const std::shared_ptr<SaveLine>& line, node::Workers& workers,
                size_t SaveLine::*count, std::function<StoreDone()> store,
                std::function<StoreDone(Error)> failed) {
  {
    std::lock_guard g(line->mu);
    ++(line.get()->*count);
  }
  const bool queued = workers.post([line, store = std::move(store), failed = std::move(failed)] {
    std::optional<StoreDone> done;
    try {
      done = store();
    } catch (const std::exception& e) {
      done = failed(Error(fmt::format("saving failed: {}", e.what())));
    } catch (...) {
      done = failed(Error("saving failed"));
    }
    line->deliver(std::move(*done));
  });
  if (!queued) {
    {
      std::lock_guard g(line->mu);
      --(line.get()->*count);
    }
    line->idle.notify_all();
  }
  return queued;
}

Outputs Session::record_toggle() {
  touch();
  if (talking_ || talk_opening_) return {};
  if (recording_) return stop_and_publish();
  if (record_opening_) {
    // Pressed again while the microphone opens: not wanted after all. It is closed once open.
    record_opening_ = false;
    return {Output::VoicesChanged};
  }
  if (!audio_) {
    mirvel::print_to(stdout, "record tapped but no audio engine\n");
    return {};
  }
  // The microphone opens on a thread of its own: a sound server slow to answer must not freeze
  // the window. The recording begins once it is open.
  switch (audio_->open_capture_async()) {
    case MicState::Open:
      return begin_recording();
    case MicState::Opening:
      record_opening_ = true;
      return {Output::VoicesChanged};
    case MicState::Closed:
      break;
  }
  mirvel::print_to(stdout, "record tapped but the microphone would not open\n");
  return {};
}

Outputs Session::begin_recording() {
  if (!audio_->start_recording()) {
    mirvel::print_to(stdout, "record tapped but the microphone would not open\n");
    return {};
  }
  (void)audio_->player().send(PlayerCmd{PlayerCmd::Stop{}});
  playing_.reset();
  play_started_.reset();
  recording_ = true;
  microphone_lost_ = false;
  record_started_ = now();
  // A visitor who records again after a save is still here: no reset for the saved voice.
  saved_at_.reset();
  return {Output::VoicesChanged};
}

Outputs Session::on_mic_opened() {
  if (!audio_) return {};
  const MicState mic = audio_->settle_capture();
  if (mic == MicState::Opening) return {};
  const bool record = std::exchange(record_opening_, false);
  const bool talk = std::exchange(talk_opening_, false);
  Outputs out;
  if (mic == MicState::Open) {
    if (talk) switch_talking(true);
    if (record) out = begin_recording();
  } else if (record) {
    mirvel::print_to(stdout, "record tapped but the microphone would not open\n");
  }
  // Opened for nobody (let go, pressed again, or the place left meanwhile): closed again.
  audio_->release_if_idle();
  if ((record || talk) && out.empty()) out.push_back(Output::VoicesChanged);
  return out;
}

Outputs Session::on_microphone_lost(Instant now) {
  if (!audio_ || (!recording_ && !talking_)) return {};
  // A recording that has run longer than its cap without reaching it, from a microphone that never
  // delivered a sample: it went before its first, or hangs without a word. One that delivered and
  // then went quiet is lost by the engine's own count.
  const bool starved = recording_overdue(now) && !audio_->capture_delivered();
  if (!starved && !audio_->capture_lost()) return {};
  mirvel::print_to(stderr, "WARN: the microphone went away: {} ended\n",
                   recording_ ? "the recording" : "talk");
  microphone_lost_ = true;
  Outputs out{Output::VoicesChanged};
  if (talking_) switch_talking(false);
  if (recording_) {
    const Outputs saved = stop_and_publish();
    out.insert(out.end(), saved.begin(), saved.end());
  }
  audio_->release_if_idle();
  return out;
}

OutputState Session::output_state() const {
  return audio_ ? audio_->output_state() : OutputState::Unheard;
}

Outputs Session::stop_and_publish() {
  if (!audio_) return {};
  std::vector<float> samples = audio_->stop_recording();
  recording_ = false;
  record_started_.reset();
  return publish_recording(std::move(samples));
}

// ---- Saving

std::shared_ptr<SaveLine> make_save_line() {
  return std::make_shared<SaveLine>();
}

void Session::on_saved(std::function<void()> wake) {
  std::lock_guard g(saves_->mu);
  saves_->wake = std::move(wake);
}

bool Session::saving() const {
  std::lock_guard g(saves_->mu);
  return saves_->in_flight > 0;
}

Outputs Session::publish_recording(std::vector<float> samples) {
  if (!current_) return {};
  if (samples.size() < kMinRecordingSamples) {
    mirvel::print_to(stdout, "recording too short ({} samples) — discarded\n", samples.size());
    return {};
  }
  const GestureKey place = current_->key;
  // The peers told of the new voice are those at its place now: by the time the worker has
  // stored it the user may be elsewhere, and that leaf's members have nothing to do with it.
  std::vector<SocketAddr> announce_to;
  {
    auto node = net_.host.substrate->lock();
    announce_to = node->announce_targets();
  }
  auto line = saves_;
  // A save that never ends would keep the record button off for good: it always delivers.
  const bool queued = post_store(
      line, line->workers, &SaveLine::in_flight,
      [host = net_.host, place, announce_to = std::move(announce_to),
       pcm = std::move(samples)]() mutable -> StoreDone {
        SaveDone done{place, 0, fail("not saved"), false};
        if (auto encoded = audio::encode_recording(pcm)) {
          done.duration_ms = encoded->duration_ms;
          done.accepted = host.publish(
              place, schema::blob::Recording{schema::blob::Codec::Opus, encoded->duration_ms},
              std::move(encoded->bytes), std::move(announce_to));
        } else {
          done.accepted = fail(std::move(encoded.error()));
          done.encode_failed = true;
        }
        return done;
      },
      [place](Error e) -> StoreDone {
        return SaveDone{place, 0, fail(std::move(e)), false};
      });
  if (!queued) {
    // The queue is full, or no thread could be started (the worker said why already).
    if (line->workers.pending() >= kMaxSavesWaiting)
      mirvel::print_to(stderr,
                       "recording not saved: {} recordings are already waiting to be saved\n",
                       kMaxSavesWaiting);
    else
      mirvel::print_to(stderr, "recording not saved: no thread could be started to save it\n");
  }
  return {Output::VoicesChanged};
}

void Session::publish_sketch(const GestureKey& place, const std::vector<Point>& sketch) {
  // The place picked again before its sketch was stored: that one is on its way, and another
  // (made in another second, so another blob) would be a second sketch of the same place.
  if (std::any_of(sketches_on_way_.begin(), sketches_on_way_.end(),
                  [&](const GestureKey& k) { return same_place(k, place); }))
    return;
  // Told to the members of the place now, as a recording is.
  std::vector<SocketAddr> announce_to;
  {
    auto node = net_.host.substrate->lock();
    announce_to = node->announce_targets();
  }
  if (!post_store(
          saves_, saves_->publishes, &SaveLine::publishing,
          [host = net_.host, place, payload = session::encode_sketch(sketch),
           announce_to = std::move(announce_to)]() mutable -> StoreDone {
            return SketchDone{place, host.publish(place, schema::blob::GesturePath{1},
                                                  std::move(payload), std::move(announce_to))};
          },
          [place](Error e) -> StoreDone {
            return SketchDone{place, fail(std::move(e))};
          }))
    mirvel::print_to(stderr,
                     "sketch of place {} not saved: {} sketches and reply links already waiting\n",
                     place, kMaxPublishesWaiting);
  else
    sketches_on_way_.push_back(place);
}

void SaveLine::deliver(StoreDone d) {
  std::function<void()> w;
  {
    std::lock_guard g(mu);
    --(std::holds_alternative<SaveDone>(d) ? in_flight : publishing);
    done.push_back(std::move(d));
    w = wake;
  }
  idle.notify_all();
  if (w) w();
}

void Session::finish_before_exit(Duration limit) {
  // A voice being recorded when the program is told to end is kept as a stop would keep it,
  // within the same wait as the saves already queued.
  if (recording_) {
    mirvel::print_to(stderr, "stopping the recording under way and saving it before closing\n");
    (void)stop_and_publish();
  }
  auto line = saves_;
  {
    std::unique_lock lk(line->mu);
    if (line->in_flight > 0)
      mirvel::print_to(stderr, "finishing {} recording(s) before closing\n", line->in_flight);
    if (line->publishing > 0)
      mirvel::print_to(stderr, "finishing {} sketch(es) and reply link(s) before closing\n",
                       line->publishing);
    std::fflush(stderr);
    if (!line->idle.wait_for(lk, limit,
                             [&] { return line->in_flight == 0 && line->publishing == 0; })) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      if (line->in_flight > 0)
        mirvel::print_to(stderr, "gave up waiting after {} s: {} recording(s) not saved\n", secs,
                         line->in_flight);
      if (line->publishing > 0)
        mirvel::print_to(stderr,
                         "gave up waiting after {} s: {} sketch(es) and reply link(s) not saved\n",
                         secs, line->publishing);
    }
  }
  (void)take_saved();
  lists_.flush();
  net_.host.save_tables();
}

Outputs Session::take_saved() {
  std::deque<StoreDone> done;
  {
    std::lock_guard g(saves_->mu);
    done.swap(saves_->done);
  }
  Outputs out;
  for (StoreDone& any : done) {
    if (auto* link = std::get_if<LinkDone>(&any)) {
      const Outputs o = reply_stored(*link);
      out.insert(out.end(), o.begin(), o.end());
      continue;
    }
    if (auto* sketch = std::get_if<SketchDone>(&any)) {
      if (auto it = std::find(sketches_on_way_.begin(), sketches_on_way_.end(), sketch->place);
          it != sketches_on_way_.end())
        sketches_on_way_.erase(it);
      session::report_sketch(sketch->place, sketch->accepted);
      continue;
    }
    SaveDone& d = std::get<SaveDone>(any);
    if (!d.accepted) {
      if (d.encode_failed)
        mirvel::print_to(stderr, "recording encode failed: {:#}\n", d.accepted.error());
      else
        // Nothing was stored or announced: the voice is lost, and the user must not be told it
        // was saved.
        mirvel::print_to(stderr, "recording not saved: {:#}\n", d.accepted.error());
      out.push_back(Output::VoicesChanged);
      continue;
    }
    // Held in memory only, the voice is gone when the program ends: the user must hear that it
    // was not saved, not that it was.
    const bool run_only = !d.accepted->survives_restart();
    if (run_only) {
      mirvel::print_to(stderr, "WARN: the recording at {} is kept for this run only: {:#}\n",
                       d.place, session::run_only_reason(*d.accepted));
      mirvel::print_to(
          stdout,
          "recording kept in memory only at {} ({:.1f} s): it is lost when the program ends\n",
          d.place, d.duration_ms / 1000.0);
    } else {
      mirvel::print_to(stdout, "recording saved at {} ({:.1f} s)\n", d.place,
                       d.duration_ms / 1000.0);
    }
    // The saved mark, and in the kiosk modes the reset after it, belong to the place the voice
    // was recorded at; a user who has moved on since is not pulled back.
    if (current_ && same_place(current_->key, d.place)) {
      saved_for_run_only_ = run_only;
      saved_at_ = now();
      out.push_back(Output::RecordingSaved);
    }
    out.push_back(Output::VoicesChanged);
  }
  return out;
}

Outputs Session::play(const Digest& digest) {
  touch();
  if (recording_) return {};
  if (playing_ == digest) {
    if (audio_) (void)audio_->player().send(PlayerCmd{PlayerCmd::Stop{}});
    playing_.reset();
    play_started_.reset();
    return {Output::VoicesChanged};
  }
  if (auto blob = net_.host.content->get(digest)) {
    if (!audio_) {
      mirvel::print_to(stdout, "play tapped but no audio engine\n");
      return {};
    }
    auto pcm = audio::decode_recording(blob->payload);
    if (!pcm) {
      mirvel::print_to(stderr, "playback decode failed: {:#}\n", pcm.error());
      return {};
    }
    (void)audio_->player().send(PlayerCmd{PlayerCmd::Play{std::move(*pcm), ++play_id_}});
    playing_ = digest;
    play_started_ = now();
    return {Output::VoicesChanged};
  }

  if (!current_) return {Output::VoicesChanged};
  std::optional<Summary> found;
  {
    auto node = net_.host.substrate->lock();
    const Summary* listed = node->discovery.index().find_at(
        current_->key, [&](const Summary& s) { return s.digest == digest; });
    if (listed) found = *listed;
  }
  if (!found) return {Output::VoicesChanged};
  awaited_ = digest;
  node::Effects effects;
  effects.push_back(node::effect::FetchBlobNeeded{digest, found->host, found->author,
                                                  found->gesture_key, std::nullopt});
  net_.host.apply(std::move(effects));
  mirvel::print_to(stdout, "fetching recording {} over QUIC\n", node::host::short_id(digest));
  return {Output::VoicesChanged};
}

Outputs Session::redact(const Digest& digest) {
  touch();
  if (auto r = net_.host.retract(digest); !r) {
    mirvel::print_to(stderr, "redact {} refused: {:#}\n", node::host::short_id(digest), r.error());
    return {};
  }
  if (playing_ == digest) {
    if (audio_) (void)audio_->player().send(PlayerCmd{PlayerCmd::Stop{}});
    playing_.reset();
    play_started_.reset();
  }
  return {Output::VoicesChanged};
}

std::vector<RowVM> Session::list_recordings() {
  if (!current_) return {};
  const GestureKey place = current_->key;
  const uint64_t now_unix = clock_.unix_now();

  // The place's newest summaries, read from its bucket rather than by sorting the whole index: at
  // a busy place (a kiosk after its first visitors) the oldest would hide the voice just left.
  // They are copied out under the node lock; the content plane (which may be the daemon, behind
  // a socket) is asked after it is released.
  std::vector<Summary> here;
  {
    auto node = net_.host.substrate->lock();
    here = node->discovery.index().newest_at(place, kNearSummaries);
  }
  auto& content = *net_.host.content;

  struct Link {
    Digest target;
    ReplyVM reply;
  };
  std::vector<Link> links;
  for (const Summary& s : here) {
    if (!session::is_kind_association(s.kind)) continue;
    auto blob = content.get(s.digest);
    if (!blob) continue;
    auto edge = schema::assoc::decode(blob->payload);
    if (!edge) continue;
    const bool known = std::any_of(links.begin(), links.end(), [&](const Link& l) {
      return l.target == edge->digest && l.reply.key == edge->reply_place;
    });
    if (known || !same_place(edge->place, place)) continue;
    links.push_back(
        Link{edge->digest, ReplyVM{age_from(now_unix, s.published), edge->reply_place}});
  }

  std::vector<RowVM> rows;
  for (const Summary& s : here) {
    const auto* rec = std::get_if<schema::blob::Recording>(&s.kind);
    if (!rec) continue;
    RowVM row;
    row.digest = s.digest;
    row.age_secs = age_from(now_unix, s.published);
    row.duration = rec->duration_ms;
    row.own = s.author == own_id();
    // Held is what matters, and the summary tells it without reading the voice itself.
    row.held = content.summary(s.digest).has_value();
    row.playing = playing_ == s.digest;
    for (const Link& l : links)
      if (l.target == s.digest) row.replies.push_back(l.reply);
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const RowVM& a, const RowVM& b) {
    if (a.age_secs != b.age_secs) return a.age_secs < b.age_secs;
    return a.digest < b.digest;
  });
  return rows;
}

size_t Session::held_voices() {
  return net_.host.content->recordings();
}

Outputs Session::set_talking(bool on) {
  if (on == (talking_ || talk_opening_)) return {};
  // Talk and a recording exclude each other, as the record button does while talking: talk
  // turned on mid-recording would leave that button dead until the recording's cap.
  if (on && (recording_ || record_opening_)) return {};
  touch();
  if (talk_opening_) {
    // Let go before the microphone opened: talk never began. It is closed once open.
    talk_opening_ = false;
    return {};
  }
  if (on) talk_had_company_ = present_count() > 0;
  if (audio_ && on) {
    switch (audio_->open_capture_async()) {
      case MicState::Open:
        break;
      case MicState::Opening:
        talk_opening_ = true;
        return {};
      case MicState::Closed:
        return {};
    }
  }
  switch_talking(on);
  return {};
}

void Session::switch_talking(bool on) {
  if (audio_) {
    audio_->set_talking(on);
    if (!on) audio_->release_if_idle();
  }
  talking_ = on;
  if (on) saved_at_.reset();  // still here, as for a new recording
  if (on) microphone_lost_ = false;
  talk_had_company_ = on && (talk_had_company_ || present_count() > 0);
  node::Effects effects;
  {
    auto node = net_.host.substrate->lock();
    effects = node->set_talking(on);
  }
  net_.host.apply(std::move(effects));
}

void Session::pump_live_audio() {
  if (!live_rx_) return;
  std::optional<Packet> packet;
  while (live_rx_.try_recv(packet) == TryRecv::Value) {
    node::Effects effects;
    {
      auto node = net_.host.substrate->lock();
      effects = node->send_audio(std::move(*packet));
    }
    packet.reset();
    net_.host.apply(std::move(effects));
  }
}

void Session::apply_meter(float v) {
  // Levels come from our own audio threads, but a stray NaN or infinity must not pin the peak
  // or the meter for the rest of the run.
  const bool usable = std::isfinite(v);
  float p = peak_ * kPeakDecay;
  if (usable && v > p) p = v;
  peak_ = std::max(p, kPeakFloor);
  level_ = usable ? std::clamp(v / peak_, 0.0f, 1.0f) : 0.0f;
  touch();
}

float Session::vu() const {
  if (recording_ || talking_ || playing_) return level_;
  return hearing_live() ? level_ : 0.0f;
}

bool Session::hearing_live() const {
  return live_heard_ && saturating_since(clock_.now(), *live_heard_) < kLiveHearing;
}

}  // namespace mirvel::client
