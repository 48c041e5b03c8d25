// Hostile stored voices: any peer can publish a recording, and playing it decodes the container
// on the UI thread. Decoding never crashes, never reads out of bounds and never yields more audio
// than the frame bound allows; whatever container reads back writes again to one that reads
// equal.
#include <cstdlib>

#include "audio/recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvel;
  std::span<const uint8_t> bytes(data, size);
  auto packets = audio::recording_packets(bytes);
  auto pcm = audio::decode_recording(bytes);
  if (!packets) {
    if (pcm) std::abort();
    return 0;
  }
  if (packets->empty() || packets->size() > audio::kMaxRecordingPackets) std::abort();
  if (pcm && pcm->size() > packets->size() * audio::kFrameSamples) std::abort();
  // Only shorter varint forms can change the size.
  auto again = wire::encode(audio::StoredVoice{*packets});
  if (again.size() > size) std::abort();
  auto reread = audio::recording_packets(again);
  if (!reread || *reread != *packets) std::abort();
  return 0;
}
