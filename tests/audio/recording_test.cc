#include "audio/recording.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "schema/support/bytes.h"

namespace mirvel::audio {
namespace {

using testing::cat;
using testing::Repeat;

// A logarithmic sweep from 100 Hz to 8 kHz at half scale.
std::vector<float> sweep(size_t n) {
  constexpr double f0 = 100, f1 = 8000;
  const double seconds = static_cast<double>(n) / kSampleRate, k = std::log(f1 / f0);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / kSampleRate;
    double phase = 2 * std::numbers::pi * f0 * seconds / k * (std::exp(t / seconds * k) - 1);
    v[i] = 0.5f * static_cast<float>(std::sin(phase));
  }
  return v;
}

double snr_db(std::span<const float> x, std::span<const float> y, size_t lag, size_t from,
              size_t n) {
  double signal = 0, noise = 0;
  for (size_t i = from; i < from + n; ++i) {
    double a = x[i], d = a - y[i + lag];
    signal += a * a;
    noise += d * d;
  }
  return 10 * std::log10(signal / noise);
}

// The codec delays the signal by a few milliseconds; find by how much on a stretch of the sweep
// where the pitch is high enough to pin the lag to one sample.
size_t codec_delay(std::span<const float> x, std::span<const float> y) {
  size_t best = 0;
  double best_snr = -1e9;
  const size_t from = x.size() * 3 / 4, n = std::min<size_t>(4800, x.size() / 8);
  for (size_t lag = 0; lag < kFrameSamples; ++lag) {
    double s = snr_db(x, y, lag, from, n);
    if (s > best_snr) best_snr = s, best = lag;
  }
  return best;
}

const wire::Bytes kSilentPacket = cat({"f8fffe"});  // one 20 ms CELT frame of silence

TEST(Recording, SweepSurvivesTheRoundTrip) {
  struct Case {
    size_t samples;
    size_t packets;
    uint32_t duration_ms;
  } cases[] = {{48000, 50, 1000}, {2'880'000, 3000, 60'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    auto x = sweep(c.samples);
    auto encoded = encode_recording(x);
    ASSERT_TRUE(encoded) << fmt::format("{:#}", encoded.error());
    EXPECT_EQ(encoded->duration_ms, c.duration_ms);
    auto packets = recording_packets(encoded->bytes);
    ASSERT_TRUE(packets);
    ASSERT_EQ(packets->size(), c.packets);
    auto y = decode_recording(encoded->bytes);
    ASSERT_TRUE(y) << fmt::format("{:#}", y.error());
    ASSERT_EQ(y->size(), c.samples);
    size_t lag = codec_delay(x, *y);
    EXPECT_GT(lag, 0u);
    EXPECT_LT(lag, kFrameSamples / 2);
    // Around 19 dB for the one-second sweep, 33 dB for the slow one; anything under 12 means the
    // audio came back damaged, whatever the libopus version.
    EXPECT_GT(snr_db(x, *y, lag, 0, c.samples - lag), 12.0);
  }
}

TEST(Recording, PacketsAreTwentyMillisecondMonoFramesAtTheStoredBitrate) {
  auto encoded = encode_recording(sweep(480'000));
  ASSERT_TRUE(encoded);
  auto packets = recording_packets(encoded->bytes);
  ASSERT_TRUE(packets);
  size_t total = 0;
  for (const auto& p : *packets) {
    ASSERT_GE(p.size(), 1u);
    ASSERT_LE(p.size(), kMaxPacketBytes);
    EXPECT_EQ(opus_packet_get_nb_samples(p.data(), static_cast<opus_int32>(p.size()), 48000), 960);
    EXPECT_EQ(opus_packet_get_nb_channels(p.data()), 1);
    total += p.size();
  }
  // 48,000 b/s is 120 bytes a frame; the encoder's rate control stays near it on average.
  double mean = static_cast<double>(total) / static_cast<double>(packets->size());
  EXPECT_GT(mean, 96.0);
  EXPECT_LT(mean, 144.0);
}

// The settings are what every node's player expects and what the blob's duration assumes: an
// encoder set up by hand as a stored voice must produce the very same packets.
TEST(Recording, PacketsComeFromTheStoredVoiceEncoderSettings) {
  auto x = sweep(48'000);
  auto encoded = encode_recording(x);
  ASSERT_TRUE(encoded);
  auto packets = recording_packets(encoded->bytes);
  ASSERT_TRUE(packets);

  int err = OPUS_OK;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
  ASSERT_EQ(err, OPUS_OK);
  ASSERT_EQ(opus_encoder_ctl(enc, OPUS_SET_BITRATE(48000)), OPUS_OK);
  ASSERT_EQ(opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10)), OPUS_OK);
  std::vector<wire::Bytes> expected;
  std::vector<unsigned char> out(4000);
  for (size_t at = 0; at < x.size(); at += 960) {
    opus_int32 n = opus_encode_float(enc, x.data() + at, 960, out.data(), 4000);
    ASSERT_GT(n, 0);
    expected.emplace_back(out.begin(), out.begin() + n);
  }
  opus_encoder_destroy(enc);
  EXPECT_EQ(*packets, expected);
}

TEST(Recording, ContainerIsACountThenLengthPrefixedPackets) {
  auto encoded = encode_recording(std::vector<float>(961, 0.25f));
  ASSERT_TRUE(encoded);
  auto packets = recording_packets(encoded->bytes);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 2u);
  // Every byte of the container is the count, the lengths and the packets: nothing else.
  wire::Bytes expected = {0x02};
  for (const auto& p : *packets) {
    size_t n = p.size();
    for (; n > 0x7f; n >>= 7)
      expected.push_back(static_cast<uint8_t>(0x80 | (n & 0x7f)));
    expected.push_back(static_cast<uint8_t>(n));
    expected.insert(expected.end(), p.begin(), p.end());
  }
  EXPECT_EQ(encoded->bytes, expected);

  // Lengths are LEB128: 120 is one byte, 300 two.
  StoredVoice voice{{wire::Bytes(120, 0xaa), wire::Bytes(300, 0xbb)}};
  EXPECT_EQ(wire::encode(voice), cat({"02 78", Repeat{0xaa, 120}, "ac02", Repeat{0xbb, 300}}));
  auto back = recording_packets(wire::encode(voice));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, voice.packets);
}

TEST(Recording, FramesAreCountedUpAndTheLastIsPaddedWithSilence) {
  struct Case {
    size_t samples;
    size_t packets;
  } cases[] = {{1, 1}, {959, 1}, {960, 1}, {961, 2}, {1919, 2}, {1920, 2}, {12'000, 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    auto x = sweep(c.samples);
    auto encoded = encode_recording(x);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->duration_ms, 20 * c.packets);
    auto y = decode_recording(encoded->bytes);
    ASSERT_TRUE(y);
    EXPECT_EQ(y->size(), 960 * c.packets);
    // The encoder is deterministic: the short last frame must encode exactly as if the caller
    // had appended the zeros.
    x.resize(960 * c.packets, 0.0f);
    auto padded = encode_recording(x);
    ASSERT_TRUE(padded);
    EXPECT_EQ(encoded->bytes, padded->bytes);
  }
}

TEST(Recording, RefusesEmptyAndOverlongInput) {
  auto empty = encode_recording({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(fmt::format("{:#}", empty.error()), "empty recording");

  std::vector<float> overlong(kMaxRecordingSamples + 1, 0.0f);
  auto refused = encode_recording(overlong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{:#}", refused.error()),
            "recording too long (5760001 samples, at most 5760000)");
}

TEST(Recording, NonFiniteSamplesStillEncode) {
  std::vector<float> x(4800, std::nanf(""));
  x[100] = INFINITY;
  auto encoded = encode_recording(x);
  ASSERT_TRUE(encoded);
  auto y = decode_recording(encoded->bytes);
  ASSERT_TRUE(y);
  for (float s : *y)
    ASSERT_TRUE(std::isfinite(s));
}

TEST(Recording, HostileContainersFailCleanly) {
  const std::string end = "Hit the end of buffer, expected more data";
  wire::Bytes one_too_many = {0xf1, 0x2e};  // 6001
  for (int i = 0; i < 6001; ++i)
    one_too_many.insert(one_too_many.end(), {0x03, 0xf8, 0xff, 0xfe});
  struct Case {
    const char* name;
    wire::Bytes bytes;
    std::string error;
  } cases[] = {
      {"nothing", {}, end},
      {"zero packets", cat({"00"}), "recording payload holds no frames"},
      {"zero packets then bytes", cat({"00 03f8fffe"}), "recording payload holds no frames"},
      {"count promises more than follow", cat({"02 03f8fffe"}), end},
      {"packet longer than the input", cat({"01 ffff03 f8fffe"}), end},
      {"count never ends", cat({"80"}), end},
      {"count longer than 64 bits", cat({"ffffffffffffffffff7f"}),
       "Found a varint that did not terminate within its type"},
      {"count of 2^64 - 1", cat({"ffffffffffffffffff01 00"}),
       "recording payload holds too many frames (18446744073709551615, at most 6000)"},
      {"one packet too many", one_too_many,
       "recording payload holds too many frames (6001, at most 6000)"},
      // A frame count of zero in a code-3 packet.
      {"malformed packet", cat({"02 03f8fffe 02 0300"}), "opus_decode_float: corrupted stream"},
      // 60 ms of SILK: more than one frame.
      {"packet longer than a frame", cat({"02 03f8fffe 01 18"}),
       "opus_decode_float: buffer too small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_recording(c.bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(fmt::format("{:#}", got.error()), c.error);
  }
  // The count and the packets fail the same way when only split out.
  auto packets = recording_packets(cat({"00"}));
  ASSERT_FALSE(packets);
  EXPECT_EQ(fmt::format("{:#}", packets.error()), "recording payload holds no frames");
}

TEST(Recording, ReadsThePacketsAndNothingAfterThem) {
  auto encoded = encode_recording(sweep(4000));
  ASSERT_TRUE(encoded);
  auto plain = decode_recording(encoded->bytes);
  ASSERT_TRUE(plain);
  auto with_tail = encoded->bytes;
  with_tail.insert(with_tail.end(), {0xff, 0xff, 0xff, 0x00, 0x13});
  auto tailed = decode_recording(with_tail);
  ASSERT_TRUE(tailed);
  EXPECT_EQ(*tailed, *plain);

  // The largest container a peer may send decodes in full; an empty packet is a lost one, which
  // the decoder conceals with a frame of its own.
  wire::Bytes largest = {0xf0, 0x2e};  // 6000
  for (size_t i = 0; i + 1 < kMaxRecordingPackets; ++i) {
    largest.push_back(0x03);
    largest.insert(largest.end(), kSilentPacket.begin(), kSilentPacket.end());
  }
  largest.push_back(0x00);
  auto decoded = decode_recording(largest);
  ASSERT_TRUE(decoded) << fmt::format("{:#}", decoded.error());
  EXPECT_EQ(decoded->size(), kMaxRecordingSamples);
}

TEST(Recording, FrameRms) {
  struct Case {
    std::vector<float> block;
    float rms;
  } cases[] = {
      {{}, 0.0f},
      {std::vector<float>(960, 0.3f), 0.3f},
      {std::vector<float>(960, -0.7f), 0.7f},
      {{3.0f, 4.0f}, std::sqrt(12.5f)},
  };
  // Summing 960 squares in single precision drifts by a few parts in a million.
  for (const auto& c : cases)
    EXPECT_NEAR(frame_rms(c.block), c.rms, 1e-5f) << c.block.size();
}

}  // namespace
}  // namespace mirvel::audio
