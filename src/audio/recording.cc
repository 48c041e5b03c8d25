/*
 * Turns captured mono samples into the stored-voice container and back with libopus, and measures
 * block levels. Encoding cuts the input into frames of kFrameSamples, pads the last one, and runs
 * every frame through one encoder set up for stored quality before writing the packets with the
 * compact encoding. Decoding first checks the declared packet count, then parses the whole
 * container and feeds each packet to one decoder in playing order. Every libopus failure becomes
 * an Error naming the call that failed.
 */
#include "audio/recording.h"

#include <opus.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace mirvel::audio {

namespace {

// Stored voices favour quality over speed: the encode runs once, when the recording stops.
constexpr opus_int32 kStoredBitrate = 48000;
constexpr int kStoredComplexity = 10;

struct EncoderDeleter {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
struct DecoderDeleter {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
using EncoderPtr = std::unique_ptr<OpusEncoder, EncoderDeleter>;
using DecoderPtr = std::unique_ptr<OpusDecoder, DecoderDeleter>;

// "<call>: <libopus's description>", the description kept as the cause.
Error opus_error(std::string call, int code) {
  return Error(opus_strerror(code)).context(std::move(call));
}

Error wire_error(wire::WireError e) {
  return Error(std::string(wire::message(e)), ErrorKind::InvalidData);
}

Result<EncoderPtr> stored_voice_encoder() {
  int err = OPUS_OK;
  // One channel at kSampleRate. Both the returned code and the pointer are checked, so a failed
  // create never reaches the ctl calls.
  EncoderPtr enc(opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_AUDIO, &err));
  if (err != OPUS_OK || !enc) return fail(opus_error("opus_encoder_create", err));
  err = opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(kStoredBitrate));
  if (err != OPUS_OK) return fail(opus_error("opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST)", err));
  err = opus_encoder_ctl(enc.get(), OPUS_SET_COMPLEXITY(kStoredComplexity));
  if (err != OPUS_OK) return fail(opus_error("opus_encoder_ctl(OPUS_SET_COMPLEXITY_REQUEST)", err));
  return enc;
}

}  // namespace

Result<EncodedRecording> encode_recording(std::span<const float> pcm) {
  if (pcm.empty()) return fail("empty recording", ErrorKind::InvalidInput);
  // A container we would refuse from a peer is one nobody could play.
  if (pcm.size() > kMaxRecordingSamples)
    return fail(Error(fmt::format("recording too long ({} samples, at most {})", pcm.size(),
                                  kMaxRecordingSamples),
                      ErrorKind::InvalidInput));
  auto enc = stored_voice_encoder();
  if (!enc) return fail(std::move(enc.error()));

  StoredVoice voice;
  // One slot per started frame. For example, 1000 samples reserve 1000 / 960 + 1 = 2 packets.
  voice.packets.reserve(pcm.size() / kFrameSamples + 1);
  std::array<float, kFrameSamples> frame;
  std::array<unsigned char, kMaxPacketBytes> out;
  for (size_t at = 0; at < pcm.size(); at += kFrameSamples) {
    // Only the last pass can be short. With 1000 samples, the second pass starts at 960, copies 40
    // samples and zero-fills the other 920, because the encoder always takes a whole 960-sample
    // frame.
    size_t n = std::min(kFrameSamples, pcm.size() - at);
    std::copy_n(pcm.begin() + static_cast<ptrdiff_t>(at), n, frame.begin());
    std::fill(frame.begin() + static_cast<ptrdiff_t>(n), frame.end(), 0.0f);
    // Returns the packet's byte count, or a negative libopus code that is passed on through
    // opus_error.
    opus_int32 len = opus_encode_float(enc->get(), frame.data(), static_cast<int>(kFrameSamples),
                                       out.data(), static_cast<opus_int32>(out.size()));
    if (len < 0) return fail(opus_error("opus_encode_float", len));
    voice.packets.emplace_back(out.begin(), out.begin() + len);
  }
  // At most kMaxRecordingPackets packets: the product fits easily.
  auto duration_ms = static_cast<uint32_t>(voice.packets.size()) * kFrameMs;
  // Counts padded frames. For example, 1000 samples give 2 packets and 40 ms.
  return EncodedRecording{wire::encode(voice), duration_ms};
}

Result<std::vector<wire::Bytes>> recording_packets(std::span<const uint8_t> bytes) {
  // The count alone first: a hostile one must be refused before anything is read on its strength.
  wire::Reader head(bytes);
  uint64_t count = 0;
  // This reader only looks at the count prefix. wire::decode below parses the same bytes again
  // from their start.
  if (!head.count(count)) return fail(wire_error(head.error()));
  if (count == 0) return fail("recording payload holds no frames", ErrorKind::InvalidData);
  if (count > kMaxRecordingPackets)
    return fail(Error(fmt::format("recording payload holds too many frames ({}, at most {})", count,
                                  kMaxRecordingPackets),
                      ErrorKind::InvalidData));
  auto voice = wire::decode<StoredVoice>(bytes);
  if (!voice) return fail(wire_error(voice.error()));
  return std::move(voice->packets);
}

Result<std::vector<float>> decode_recording(std::span<const uint8_t> bytes) {
  auto packets = recording_packets(bytes);
  if (!packets) return fail(std::move(packets.error()));

  int err = OPUS_OK;
  // The decoder carries state from one packet to the next, so all packets go through this one
  // decoder in order.
  DecoderPtr dec(opus_decoder_create(kSampleRate, 1, &err));
  if (err != OPUS_OK || !dec) return fail(opus_error("opus_decoder_create", err));

  std::vector<float> pcm;
  // This is an upper bound, since each packet adds at most kFrameSamples samples.
  pcm.reserve(packets->size() * kFrameSamples);
  std::array<float, kFrameSamples> frame;
  for (const auto& packet : *packets) {
    // A packet longer than one frame is refused by the decoder as too large for the buffer, so
    // no packet adds more than kFrameSamples.
    int n = opus_decode_float(dec.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                              frame.data(), static_cast<int>(kFrameSamples), 0);
    if (n < 0) return fail(opus_error("opus_decode_float", n));
    // Only the n samples the decoder reported are appended. Any failure returns before pcm leaves
    // the function, so no partial audio escapes.
    pcm.insert(pcm.end(), frame.begin(), frame.begin() + n);
  }
  return pcm;
}

float frame_rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  // Sums the squares, then takes the root of their mean. For example, {0.6, 0.8} gives a sum of
  // 1.0, a mean of 0.5, and about 0.707.
  float sum = 0.0f;
  for (float s : samples)
    sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

}  // namespace mirvel::audio
