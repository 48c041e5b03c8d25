// The audio engine: the client's single owner of sound. It plays decoded stored voices and live
// walkie-talkie packets, captures the microphone on demand into the recording buffer and into
// live Opus packets, and reports levels, the recording cap and the end of a playback as client
// events.
//
// Threads: the player and the forwarder run from `start` for the rest of the process; a recorder
// runs while the microphone is open. Samples cross between them and the device callbacks only
// through single-producer/single-consumer rings, so no callback ever waits for a worker, and no
// worker waits for a device: an output that stops taking samples delays nothing but its own
// sound.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "audio/io.h"
#include "audio/ring.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/poison_mutex.h"
#include "client/event.h"
#include "client/live_player.h"

namespace mirvel::client {

using Packet = std::vector<uint8_t>;

// Live packets waiting for the player at most: over a second of 20 ms packets, far more than the
// playback ring holds, so it never binds while the player keeps up.
inline constexpr size_t kMaxPlayerPackets = 64;
// 60 s at 48 kHz: the longest recording. The engine keeps nothing past it.
inline constexpr size_t kRecordCapSamples = 2'880'000;
inline constexpr auto kRecordCapTime = std::chrono::seconds(kRecordCapSamples / 48'000);
// An output that could not be opened is tried again, when there is something to play, at most
// this often: each try may wait for a sound server that does not answer. An output that was
// open and went away is opened again at once, the next time there is something to play; one that
// plays into nothing is opened anew at most this often, so that speakers that come back are found.
inline constexpr auto kReopenInterval = std::chrono::seconds(10);
// An output that has taken nothing for this long while a stored voice waits for room has
// stalled: the voice is reported done and the output is opened anew. Long enough for a device
// that is slow to resume (a Bluetooth headset) to catch up without losing the voice's tail. A
// microphone that delivered and then gave nothing for as long has gone away the same way.
inline constexpr auto kStallGrace = std::chrono::seconds(2);

struct PlayerCmd {
  struct Play {
    std::vector<float> samples;  // 48 kHz mono
    uint64_t id = 0;             // the sender's number for this play; its PlaybackDone carries it
  };
  struct Stop {};
  struct Packet {
    PeerId src;                  // the talker
    uint64_t seq;                // the talker's number for it
    std::vector<uint8_t> bytes;  // one live Opus packet
  };
  std::variant<Play, Stop, Packet> cmd;
};

// How the engine opens its streams; the real one picks PipeWire or ALSA. Called off the UI
// thread: the microphone by a thread of its own, the speakers by the player.
class StreamOpener {
 public:
  virtual ~StreamOpener() = default;
  virtual Result<audio::io::OpenStream> open_capture(audio::io::CaptureCallback callback) = 0;
  virtual Result<audio::io::OpenStream> open_playback(audio::io::PlaybackCallback callback) = 0;
};

std::shared_ptr<StreamOpener> system_streams();

// What the speakers are, as the window shows it.
enum class OutputState : uint8_t {
  Opening,  // being opened (at start, the sound server may take seconds to answer)
  Heard,    // a device that plays
  Unheard,  // none could be opened, or what opened plays into nothing (ALSA's null plugin, a
            // PipeWire stream that nothing links yet)
};

// The microphone, as the Session sees it.
enum class MicState : uint8_t { Closed, Opening, Open };

class AudioEngine {
 public:
  // Starts the player and forwarder threads; the player opens the output, so that a sound
  // server slow to answer holds up nothing else. A missing output only warns; the error is for
  // a worker thread that could not be started.
  static Result<std::unique_ptr<AudioEngine>> start(
      Receiver<LivePacket> inbound, Sender<Packet> outbound,
      std::shared_ptr<StreamOpener> streams = system_streams());
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Opens the output when none is open. A failure only warns; the player tries again when it
  // has something to play, at most every `kReopenInterval`.
  void open_playback();
  OutputState output_state() const;
  // Opens the microphone if it is not open, on the calling thread; true when it is open
  // afterwards. An opening under way on its own thread is waited for.
  bool ensure_capture();
  // Opens the microphone on a thread of its own unless it is open or being opened, and returns
  // its state. When the opening is over, `MicOpened` tells the UI to take it in with
  // `settle_capture`.
  MicState open_capture_async();
  // Takes in an opening that is over: Open when the microphone is open, Closed when it would not
  // open (warned about), Opening while it is still under way.
  MicState settle_capture();
  bool start_recording();
  std::vector<float> stop_recording();
  // The recording under way holds `kRecordCapSamples`: it has reached its cap.
  bool recording_full() const { return shared_->buffer.lock()->size() >= kRecordCapSamples; }
  // Closes the microphone when neither recording nor talking.
  void release_if_idle();
  // Captured audio goes out as live packets while set; set only after `ensure_capture` returned
  // true, cleared before `release_if_idle`.
  void set_talking(bool on) { shared_->talking.store(on); }
  bool talking() const { return shared_->talking.load(); }
  bool capture_open() const { return capture_.has_value(); }
  // The open microphone went away: its stream failed (unplugged, its sound server gone), or it
  // delivered and then gave nothing for `kStallGrace` (its device removed from under it). It
  // stays open, capturing nothing, until released.
  bool capture_lost() const;
  // The open microphone's device has delivered samples since it opened, whether or not the
  // recorder kept up with them.
  bool capture_delivered() const;
  const Sender<PlayerCmd>& player() const { return player_; }
  // Whether the play numbered `play` has ended (its `PlaybackDone` sent), as the last play to end
  // did. The UI's event queue drops the newest events when full, and a voice whose end was lost
  // there would seem to play for good.
  bool play_ended(uint64_t play) const { return shared_->last_ended.load() == play; }
  // Live packets handed to the player that it has not taken yet; at most `kMaxPlayerPackets`.
  size_t live_packets_waiting() const { return shared_->queued_packets.load(); }

  // What the workers and callbacks share with the engine.
  struct Shared {
    std::atomic<bool> quit{false};
    std::atomic<bool> recording{false};
    std::atomic<bool> talking{false};
    std::atomic<bool> playback_open{false};
    // Live packets handed to the player and not yet taken by it.
    std::atomic<size_t> queued_packets{0};
    // The player thread ended: live packets have nowhere to go.
    std::atomic<bool> player_gone{false};
    PoisonMutex<std::vector<float>> buffer;
    // Only so the output callback can own the rings' consumer ends; it never waits for it.
    std::mutex playback_mu;
    audio::SampleConsumer playback_ring;
    // One ring per live talker, added to the stored voices' ring by the output callback.
    std::array<audio::SampleConsumer, kLiveSlots> live_rings;
    // Samples the player has put into the stored voices' ring and the output has taken, in all.
    // A stopped voice's samples (those up to `voice_flush_to`) are dropped, not played.
    std::atomic<uint64_t> voice_pushed{0};
    std::atomic<uint64_t> voice_popped{0};
    std::atomic<uint64_t> voice_flush_to{0};
    // The number of the last play that ended with its `PlaybackDone`.
    std::atomic<uint64_t> last_ended{0};
    // The output's last pull, as steady-clock nanoseconds, and how many samples it took.
    std::atomic<int64_t> last_pull_ns{0};
    std::atomic<size_t> pull_size{0};
    // The open output stream; the engine and the player's later attempts both put it here.
    std::mutex output_mu;
    std::optional<audio::io::StreamHandle> output;
    std::atomic<bool> output_opening{false};
    // The microphone being opened on a thread of its own, and what came of it.
    std::mutex mic_mu;
    std::condition_variable mic_done;
    bool mic_opening = false;
    struct MicOpening {
      Result<audio::io::OpenStream> opened;
      audio::SampleConsumer ring;
      // When the device last delivered samples, as steady-clock nanoseconds; 0 before the first.
      std::shared_ptr<std::atomic<int64_t>> heard;
    };
    std::optional<MicOpening> mic_outcome;
  };

 private:
  // One opening of the microphone. Dropping it stops the recorder, then closes the stream.
  struct CaptureRun {
    std::shared_ptr<std::atomic<bool>> stop;
    std::optional<audio::io::StreamHandle> stream;
    // When the device last delivered samples (see `Shared::MicOpening`).
    std::shared_ptr<std::atomic<int64_t>> heard;
    CaptureRun(std::shared_ptr<std::atomic<bool>> s, audio::io::StreamHandle h,
               std::shared_ptr<std::atomic<int64_t>> last)
        : stop(std::move(s)), stream(std::move(h)), heard(std::move(last)) {}
    CaptureRun(CaptureRun&&) = default;
    ~CaptureRun();
  };

  AudioEngine(std::shared_ptr<Shared> shared, Sender<PlayerCmd> player, Sender<Packet> outbound,
              std::shared_ptr<StreamOpener> streams);
  // Starts the recorder for a microphone that opened; false (warned) when it cannot start.
  bool take_capture(Shared::MicOpening mic);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<StreamOpener> streams_;
  Sender<PlayerCmd> player_;
  Sender<Packet> outbound_;
  std::optional<CaptureRun> capture_;
};

}  // namespace mirvel::client
