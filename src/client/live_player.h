// Live talk as the player plays it. Every talker has a decoder and a sample ring of its own, and
// the output callback adds the rings up, so two people talking at once are both heard. Packets
// of one talker come in their own order, through different members of the place, so each talker
// also has a small jitter buffer: packets are played by sequence number, duplicates and packets
// too late to play are dropped, and a packet that is still missing when its turn comes is
// concealed by the decoder. The live backlog is kept near its target: a burst starts with just
// enough silence ahead of it to absorb the usual jitter, and a backlog beyond that (a late packet
// that made the output wait) is worked off by playing a few frames slightly faster.
//
// Runs on the player thread; the output is seen only through the rings' levels and the times at
// which the output callback takes its samples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/ring.h"
#include "base/clock.h"
#include "base/identity.h"

struct OpusDecoder;

namespace mirvel::client {

// Talkers played at once. Sources are named by the packets, which anyone can send: past this,
// a new talker waits until one of them has been silent for a while.
inline constexpr size_t kLiveSlots = 4;
// 120 ms per talker: the most one talker's audio runs ahead of the output.
inline constexpr size_t kLiveSlotSamples = 5760;
// Packets of one talker held back while an earlier one is missing: 160 ms of talk, more than the
// jitter buffer ever waits.
inline constexpr size_t kMaxHeldPackets = 8;

// When the output takes its samples: the callback notes each pull.
struct PullClock {
  std::optional<Instant> last;  // the newest pull; none before the first
  size_t size = 0;              // samples it took

  // When the sample `index` places into a ring will be taken, as far as the last pull tells.
  // Without a pull to go by, or when the next one is overdue, the next pull is taken to be now.
  Instant when_needed(size_t index, Instant now) const;
  Duration period() const;
};

class LivePlayer {
 public:
  // `slots` are the producer ends of the rings the output callback mixes.
  explicit LivePlayer(std::array<audio::SampleProducer, kLiveSlots> slots);
  ~LivePlayer();
  LivePlayer(const LivePlayer&) = delete;
  LivePlayer& operator=(const LivePlayer&) = delete;

  // One live packet heard at `now`.
  void packet(const PeerId& src, uint64_t seq, std::span<const uint8_t> opus,
              const PullClock& clock, Instant now);
  // Conceals the packets whose turn has come and that are not here, and plays what waited behind
  // them. Returns when it should be asked again; none while no talk is under way.
  std::optional<Instant> tick(const PullClock& clock, Instant now);
  // Forgets every packet held back (a stored voice takes the output).
  void clear();

  size_t sources() const { return sources_.size(); }

 private:
  struct DecoderFree {
    void operator()(OpusDecoder* d) const;
  };
  struct Source {
    PeerId src;
    size_t slot = 0;
    std::unique_ptr<OpusDecoder, DecoderFree> decoder;
    bool started = false;  // heard before
    bool playing = false;  // a burst of talk is under way: missing packets are concealed
    uint64_t next = 0;     // the number whose audio goes to the ring next
    std::map<uint64_t, std::vector<uint8_t>> held;
    Instant last_heard;
    size_t concealed_in_row = 0;
    std::optional<uint64_t> last_concealed;
    // Backlog control: the smallest slack seen over the current window, and the samples still
    // to be worked off.
    std::optional<Duration> min_slack;
    size_t window = 0;
    size_t compress_left = 0;
  };

  Source* source_for(const PeerId& src, Instant now);
  void start_burst(Source& s, uint64_t seq, const PullClock& clock, Instant now);
  // Notes how early packet `seq` came, and decides on the backlog at the end of a window.
  void note_slack(Source& s, uint64_t seq, const PullClock& clock, Instant now);
  // Decodes the packet numbered `s.next` (or conceals it when `opus` is empty) into the ring;
  // false when the ring had no room for all of it.
  bool play_next(Source& s, std::span<const uint8_t> opus, const PullClock& clock, Instant now);
  // Plays the held packets that follow on without a gap.
  void play_held(Source& s, const PullClock& clock, Instant now);
  size_t level(const Source& s) const;

  std::array<audio::SampleProducer, kLiveSlots> slots_;
  std::vector<Source> sources_;
  std::vector<float> decoded_;
  std::vector<float> squeezed_;
};

// Plays `frame` `remove` samples shorter by linear interpolation, its first and last samples
// kept, so it joins its neighbours without a click.
void squeeze(std::span<const float> frame, size_t remove, std::vector<float>& out);

}  // namespace mirvel::client
