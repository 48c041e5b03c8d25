#include "client/live_player.h"

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "audio/recording.h"
#include "base/print.h"
#include "client/event.h"

namespace mirvel::client {

namespace {

using audio::kFrameSamples;
using audio::kSampleRate;
using namespace std::chrono_literals;

// The slack a live packet's audio should have at least when it reaches its ring: how much later
// than usual a packet may come without the output running dry. Every millisecond of it is a
// millisecond of delay, and an output that takes a quantum at a time adds up to a quantum more
// at random, so it is kept small. A packet later than that is concealed, then played a frame
// late, which gives the talker's later packets a frame more slack until the backlog is worked
// off.
constexpr Duration kJitterAllowance = 5ms;
// A missing packet is concealed this long before the output would run dry without it: the
// player wakes a little late on a busy machine.
constexpr Duration kConcealMargin = 1ms;
// A talker silent this long may come back counting from anywhere (its program restarted): no
// copy of a packet is this late.
constexpr Duration kRestartGap = 1s;
// A number this far from the expected one is a new count, not a late or early packet: a second
// of talk.
constexpr uint64_t kResyncSpan = 50;
// Frames the decoder invents in a row at most, for packets that did not come in time; after
// that the talker is taken to have stopped (or to be cut off), and the ring runs dry.
constexpr size_t kMaxConcealInRow = 2;
// Packets over which the smallest slack is taken before the backlog is judged: two seconds, so
// that slack a late packet bought is kept while packets keep coming late every so often.
constexpr size_t kTrimWindow = 100;
// Samples taken out of one 20 ms frame at most while a backlog is worked off: 10 % faster, which
// a listener does not notice.
constexpr size_t kMaxSqueeze = 96;
// Room to decode one packet into: 40 ms, twice the frame every talker sends.
constexpr size_t kDecodeSamples = 1920;

size_t pull_or_frame(const PullClock& c) {
  return c.size ? c.size : kFrameSamples;
}

}  // namespace

Duration PullClock::period() const {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
      static_cast<double>(size ? size : kFrameSamples) / kSampleRate));
}

Instant PullClock::when_needed(size_t index, Instant now) const {
  const Duration p = period();
  Instant next = last ? std::max(*last + p, now) : now;
  return next + p * static_cast<int64_t>(index / pull_or_frame(*this));
}

void LivePlayer::DecoderFree::operator()(OpusDecoder* d) const {
  opus_decoder_destroy(d);
}

void squeeze(std::span<const float> frame, size_t remove, std::vector<float>& out) {
  out.clear();
  if (remove >= frame.size()) return;
  const size_t n = frame.size() - remove;
  if (n < 2 || remove == 0) {
    out.assign(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(n));
    return;
  }
  const double step = static_cast<double>(frame.size() - 1) / static_cast<double>(n - 1);
  for (size_t i = 0; i < n; ++i) {
    const double p = step * static_cast<double>(i);
    const auto i0 = std::min(static_cast<size_t>(p), frame.size() - 2);
    const double f = p - static_cast<double>(i0);
    out.push_back(static_cast<float>(frame[i0] + (frame[i0 + 1] - frame[i0]) * f));
  }
}

LivePlayer::LivePlayer(std::array<audio::SampleProducer, kLiveSlots> slots)
    : slots_(std::move(slots)), decoded_(kDecodeSamples) {
  sources_.reserve(kLiveSlots);
  squeezed_.reserve(kDecodeSamples);
}

LivePlayer::~LivePlayer() = default;

size_t LivePlayer::level(const Source& s) const {
  return kLiveSlotSamples - slots_[s.slot].free_slots();
}

LivePlayer::Source* LivePlayer::source_for(const PeerId& src, Instant now) {
  for (auto& s : sources_)
    if (s.src == src) return &s;
  Source* slot_holder = nullptr;
  size_t slot = 0;
  if (sources_.size() < kLiveSlots) {
    for (slot = 0; slot < kLiveSlots; ++slot) {
      if (std::none_of(sources_.begin(), sources_.end(),
                       [&](const Source& s) { return s.slot == slot; }))
        break;
    }
  } else {
    // The talker heard least lately gives up its place, if it has gone quiet.
    slot_holder = &*std::min_element(
        sources_.begin(), sources_.end(),
        [](const Source& a, const Source& b) { return a.last_heard < b.last_heard; });
    if (saturating_since(now, slot_holder->last_heard) < kRestartGap) return nullptr;
    slot = slot_holder->slot;
  }
  int err = OPUS_OK;
  std::unique_ptr<OpusDecoder, DecoderFree> decoder(opus_decoder_create(kSampleRate, 1, &err));
  if (err != OPUS_OK || !decoder) {
    mirvel::print_to(stderr, "opus decoder init failed: {}\n", opus_strerror(err));
    return nullptr;
  }
  Source fresh;
  fresh.src = src;
  fresh.slot = slot;
  fresh.decoder = std::move(decoder);
  if (slot_holder) {
    *slot_holder = std::move(fresh);
    return slot_holder;
  }
  sources_.push_back(std::move(fresh));
  return &sources_.back();
}

void LivePlayer::start_burst(Source& s, uint64_t seq, const PullClock& clock, Instant now) {
  // Each press of the talk button has an encoder of its own: what the decoder kept from the last
  // burst would only make a click.
  opus_decoder_ctl(s.decoder.get(), OPUS_RESET_STATE);
  s.started = true;
  s.playing = true;
  s.next = seq;
  s.held.clear();
  s.concealed_in_row = 0;
  s.last_concealed.reset();
  s.min_slack.reset();
  s.window = 0;
  s.compress_left = 0;
  // Silence ahead of the first packet, in whole pulls, until it has the slack the jitter needs.
  const Duration slack = clock.when_needed(level(s), now) - now;
  if (slack >= kJitterAllowance) return;
  const Duration p = clock.period();
  const auto pulls = static_cast<size_t>((kJitterAllowance - slack + p - Duration(1)) / p);
  for (size_t i = 0; i < pulls * pull_or_frame(clock) && slots_[s.slot].push(0.0f); ++i) {
  }
}

void LivePlayer::packet(const PeerId& src, uint64_t seq, std::span<const uint8_t> opus,
                        const PullClock& clock, Instant now) {
  Source* found = source_for(src, now);
  if (!found) return;
  Source& s = *found;
  const Duration silent = saturating_since(now, s.last_heard);
  s.last_heard = now;
  if (!s.started || silent >= kRestartGap) {
    start_burst(s, seq, clock, now);
  } else if (seq < s.next) {
    if (s.playing && s.last_concealed == seq && seq + 1 == s.next) {
      // It came just after its turn, which the decoder filled in: it is played now, a frame
      // later than planned, and the talker's later packets have that much more slack.
      s.next = seq;
      s.last_concealed.reset();
      play_next(s, opus, clock, now);
      play_held(s, clock, now);
      return;
    }
    // Late, or a copy; or, far behind, a talker that started counting again.
    if (s.next - seq <= kResyncSpan) return;
    start_burst(s, seq, clock, now);
  } else if (!s.playing || seq - s.next > kResyncSpan) {
    start_burst(s, seq, clock, now);
  }
  note_slack(s, seq, clock, now);
  if (seq == s.next) {
    play_next(s, opus, clock, now);
    play_held(s, clock, now);
    return;
  }
  if (!s.held.emplace(seq, std::vector<uint8_t>(opus.begin(), opus.end())).second) return;
  if (s.held.size() > kMaxHeldPackets) {
    // Too many wait behind the gap: it is not filling any more.
    s.next = s.held.begin()->first;
    play_held(s, clock, now);
  }
}

void LivePlayer::note_slack(Source& s, uint64_t seq, const PullClock& clock, Instant now) {
  // How long before the output needs this packet's audio.
  const size_t ahead = level(s) + static_cast<size_t>(seq - s.next) * kFrameSamples;
  const Duration slack = clock.when_needed(ahead, now) - now;
  s.min_slack = s.min_slack ? std::min(*s.min_slack, slack) : slack;
  if (++s.window < kTrimWindow) return;
  // Over the whole window every packet came with a pull to spare: that pull is backlog.
  const Duration p = clock.period();
  if (*s.min_slack > kJitterAllowance + p) {
    const auto spare = static_cast<size_t>((*s.min_slack - kJitterAllowance) / p);
    s.compress_left = spare * pull_or_frame(clock);
  }
  s.min_slack.reset();
  s.window = 0;
}

bool LivePlayer::play_next(Source& s, std::span<const uint8_t> opus, const PullClock&, Instant) {
  int n = 0;
  if (opus.empty()) {
    n = opus_decode_float(s.decoder.get(), nullptr, 0, decoded_.data(),
                          static_cast<int>(kFrameSamples), 0);
    ++s.concealed_in_row;
    s.last_concealed = s.next;
  } else {
    n = opus_decode_float(s.decoder.get(), opus.data(), static_cast<opus_int32>(opus.size()),
                          decoded_.data(), static_cast<int>(decoded_.size()), 0);
    s.concealed_in_row = 0;
  }
  ++s.next;
  if (n < 0) return false;  // a packet that does not decode is dropped
  std::span<const float> samples(decoded_.data(), static_cast<size_t>(n));
  if (s.compress_left > 0 && samples.size() > kMaxSqueeze * 2) {
    const size_t remove = std::min(s.compress_left, kMaxSqueeze);
    squeeze(samples, remove, squeezed_);
    s.compress_left -= remove;
    samples = squeezed_;
  }
  // What does not fit is dropped: live audio does not wait.
  const bool fitted = slots_[s.slot].push_some(samples) == samples.size();
  forward(PlayLevel{audio::frame_rms(samples)});
  return fitted;
}

void LivePlayer::play_held(Source& s, const PullClock& clock, Instant now) {
  while (!s.held.empty() && s.held.begin()->first <= s.next) {
    auto node = s.held.extract(s.held.begin());
    if (node.key() == s.next) play_next(s, node.mapped(), clock, now);
  }
}

std::optional<Instant> LivePlayer::tick(const PullClock& clock, Instant now) {
  std::optional<Instant> wake;
  for (auto& s : sources_) {
    if (!s.playing) continue;
    Instant due = clock.when_needed(level(s), now) - kConcealMargin;
    while (now >= due) {
      // The next packet's turn has come and it is not here.
      if (s.concealed_in_row < kMaxConcealInRow) {
        if (!play_next(s, {}, clock, now)) {
          due = now + clock.period();  // the output takes nothing: look again a pull later
          break;
        }
        play_held(s, clock, now);
      } else if (!s.held.empty()) {
        s.next = s.held.begin()->first;
        play_held(s, clock, now);
      } else {
        s.playing = false;  // the talker has stopped, or is cut off
        break;
      }
      due = clock.when_needed(level(s), now) - kConcealMargin;
    }
    if (s.playing) wake = wake ? std::min(*wake, due) : due;
  }
  return wake;
}

void LivePlayer::clear() {
  for (auto& s : sources_) {
    s.held.clear();
    s.playing = false;
  }
}

}  // namespace mirvel::client
