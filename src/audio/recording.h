// The stored-voice container, the payload of a `Recording` blob: the Opus packets of one voice in
// playing order, as a sequence of byte strings in the compact encoding. Nothing else is stored
// (no rate, channel count, frame size or duration): every voice is 48 kHz mono float audio cut
// into 20 ms frames, and a packet decodes to one frame.
//
// The functions are pure: no thread, no device, no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "schema/wire.h"

namespace mirvel::audio {

inline constexpr int kSampleRate = 48000;
// 20 ms at 48 kHz: one Opus packet of a stored voice.
inline constexpr size_t kFrameSamples = 960;
inline constexpr uint32_t kFrameMs = 20;
// The output buffer handed to the encoder: no packet of a stored voice is longer.
inline constexpr size_t kMaxPacketBytes = 4000;
// The engine reports its cap at 60 s (3,000 frames) and the recording stops when the UI gets to
// that report, a little later. Twice the cap leaves room for any such lag and still bounds what a
// container from a peer can make us decode: at most 5,760,000 samples (23 MB).
inline constexpr size_t kMaxRecordingPackets = 6000;
inline constexpr size_t kMaxRecordingSamples = kMaxRecordingPackets * kFrameSamples;

// The container as the compact encoding writes it: a packet count, then each packet as a length
// and its bytes.
struct StoredVoice {
  std::vector<wire::Bytes> packets;
  MIRVEL_RECORD(StoredVoice, packets);
};

struct EncodedRecording {
  wire::Bytes bytes;     // the container
  uint32_t duration_ms;  // 20 ms per packet; goes into the blob's kind
};

// Encodes captured samples into a container. The last partial frame is padded with silence, so
// the voice comes back up to 959 samples longer. Fails on an empty input ("empty recording"), on
// one longer than kMaxRecordingSamples (no peer would play it), or with the libopus call that
// failed and its description as the cause.
Result<EncodedRecording> encode_recording(std::span<const float> pcm);

// Decodes a container into samples, the packets' audio concatenated; no partial audio on failure.
Result<std::vector<float>> decode_recording(std::span<const uint8_t> bytes);

// The container's packets in order, each an owned copy; bytes after the last packet are ignored.
// Fails with the compact encoding's error for malformed input, with "recording payload holds no
// frames" for zero packets, and when more packets are declared than kMaxRecordingPackets.
Result<std::vector<wire::Bytes>> recording_packets(std::span<const uint8_t> bytes);

// Root mean square of a block, in single precision; 0 for an empty block. Feeds the level meters.
float frame_rms(std::span<const float> samples);

}  // namespace mirvel::audio
