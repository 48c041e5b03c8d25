/*
 * Tests the binary wire encoding of blob records. It checks the exact bytes of codecs, kinds,
 * summaries, blobs and fetch responses, and the errors for indices outside a variant table or
 * malformed numbers. It also checks that a summary and a blob read one after the other from one
 * buffer, as in a blob file, and the debug text used in log lines. Random round trips for several
 * record types also check that every truncated encoding is refused.
 */
#include "schema/blob.h"

#include <gtest/gtest.h>

#include "schema/assoc.h"
#include "schema/dht.h"
#include "schema/service.h"
#include "support/bytes.h"
#include "support/random_value.h"

namespace mirvel::schema::blob {
namespace {

using testing::cat;
using testing::hex_of;
using testing::Repeat;

Summary example_summary() {
  Summary s;
  s.gesture_key.bytes.fill(0x11);
  s.digest.fill(0x44);
  s.author.bytes.fill(0x22);
  s.kind = Recording{Codec::Opus, 1500};
  s.published = uint64_t{1} << 31;
  s.bytes = 300;
  s.host = *SocketAddr::parse("192.0.2.1:9041");
  return s;
}

Blob example_blob() {
  Blob b;
  b.author.bytes.fill(0x22);
  b.published = 5;
  b.kind = GesturePath{1};
  b.payload = {0x01, 0x7f, 0x81};
  b.signature = {0xaa, 0xbb, 0xcc};  // not 64 bytes: carried all the same
  return b;
}

// Comparing hex strings makes a mismatch print readable bytes. The canonical_bytes case is the
// blob encoding without its final signature piece. A FetchResponse starts with its variant index,
// and Found continues with the blob.
TEST(BlobRecords, EncodeToTheirBytes) {
  struct Case {
    const char* name;
    wire::Bytes got, want;
  } cases[] = {
      {"codec", wire::encode(Codec::Opus), cat({"00"})},
      {"recording of 1500 ms", wire::encode(Kind{Recording{Codec::Opus, 1500}}),
       cat({"00 00 dc0b"})},
      {"service manifest format 300", wire::encode(Kind{ServiceManifest{300}}), cat({"01 ac02"})},
      {"state machine version 2", wire::encode(Kind{StateMachine{2}}), cat({"02 02"})},
      {"gesture path version 1", wire::encode(Kind{GesturePath{1}}), cat({"03 01"})},
      {"association version 1", wire::encode(Kind{Association{1}}), cat({"04 01"})},
      {"summary", wire::encode(example_summary()),
       cat({Repeat{0x11, 20}, Repeat{0x44, 32}, Repeat{0x22, 32}, "00 00 dc0b", "8080808008",
            "ac02", "00 c0000201 d146"})},
      {"blob with a short signature", wire::encode(example_blob()),
       cat({Repeat{0x22, 32}, "05", "03 01", "03 017f81", "03 aabbcc"})},
      {"canonical bytes leave the signature off", canonical_bytes(example_blob()),
       cat({Repeat{0x22, 32}, "05", "03 01", "03 017f81"})},
      {"found", wire::encode(FetchResponse{Found{example_blob()}}),
       cat({"00", Repeat{0x22, 32}, "05 0301 03017f81 03aabbcc"})},
      {"not found", wire::encode(FetchResponse{NotFound{}}), cat({"01"})},
      {"refused", wire::encode(FetchResponse{Refused{}}), cat({"02"})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex_of(c.got), hex_of(c.want)) << c.name;
}

TEST(BlobRecords, ReadersRefuseIndicesOutsideTheirTables) {
  // An index one past the last table entry gives InvalidValue, as does codec index 1 inside a
  // Recording.
  EXPECT_EQ(wire::decode<FetchResponse>(cat({"03"})).error(), WireError::InvalidValue);
  EXPECT_EQ(wire::decode<Kind>(cat({"05 01"})).error(), WireError::InvalidValue);
  EXPECT_EQ(wire::decode<Kind>(cat({"00 01 dc0b"})).error(), WireError::InvalidValue);
  EXPECT_EQ(wire::decode<Codec>(cat({"01"})).error(), WireError::InvalidValue);
  EXPECT_EQ(wire::decode<Message>(cat({"02"})).error(), WireError::InvalidValue);
  // The codec index is still accepted as Opus when written in this two-byte form.
  EXPECT_EQ(*wire::decode<Codec>(cat({"8000"})), Codec::Opus);
  // A malformed or oversized number gives BadVarint instead of InvalidValue.
  EXPECT_EQ(wire::decode<Kind>(cat({"01 ffff04"})).error(), WireError::BadVarint);
  EXPECT_EQ(wire::decode<Kind>(cat({"00 00 ffffffff1f"})).error(), WireError::BadVarint);
}

TEST(BlobRecords, ASummaryAndABlobReadOneAfterTheOther) {
  // The layout of a blob file.
  wire::Bytes file = wire::encode(example_summary());
  wire::encode_into(file, example_blob());
  file.push_back(0xee);  // left over: ignored
  wire::Reader r(file);
  // Each read consumes exactly its own record, so the second read starts at the blob.
  EXPECT_EQ(*r.read<Summary>(), example_summary());
  EXPECT_EQ(*r.read<Blob>(), example_blob());
  EXPECT_EQ(r.remaining(), 1u);
}

TEST(BlobRecords, TextFormForLogLines) {
  // The debug text names each variant followed by its fields in braces, and shows byte arrays as
  // decimal lists.
  EXPECT_EQ(wire::debug(Codec::Opus), "Opus");
  EXPECT_EQ(wire::debug(Kind{Recording{Codec::Opus, 1500}}),
            "Recording { codec: Opus, duration_ms: 1500 }");
  EXPECT_EQ(wire::debug(Kind{ServiceManifest{300}}), "ServiceManifest { format: 300 }");
  Summary s = example_summary();
  s.gesture_key.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 255};
  s.digest = {};
  s.author.bytes = {};
  s.host = *SocketAddr::parse("[fe80::1%3]:443");
  std::string zeros =
      "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
      "0, 0, 0, 0, 0, 0, 0]";
  EXPECT_EQ(
      wire::debug(s),
      "Summary { gesture_key: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, "
      "19, 255], digest: " +
          zeros + ", author: " + zeros +
          ", kind: Recording { codec: Opus, duration_ms: 1500 }, published: 2147483648, "
          "bytes: 300, host: [fe80::1%3]:443 }");
  EXPECT_EQ(wire::debug(FetchResponse{NotFound{}}), "NotFound");
}

// Every record that travels on its own, outside a frame.
template <class T>
void round_trips(testing::Rng& rng, int rounds) {
  // Each random value must decode back equal, and every proper prefix of its encoding must fail.
  // The empty prefix (cut 0) is checked too.
  for (int i = 0; i < rounds; ++i) {
    T v = testing::random_value<T>(rng);
    auto bytes = wire::encode(v);
    auto back = wire::decode<T>(bytes);
    ASSERT_TRUE(back) << wire::debug(v) << ": " << wire::name(back.error());
    ASSERT_EQ(*back, v) << wire::debug(v);
    for (size_t cut = 0; cut < bytes.size(); ++cut)
      ASSERT_FALSE(wire::decode<T>(std::span(bytes).first(cut))) << wire::debug(v) << " " << cut;
  }
}

TEST(RoundTrip, RecordsCarriedOutsideFramesComeBackEqual) {
  // The generator is passed by reference, so each type draws from where the previous call left
  // off. Reordering these calls changes which values each type gets.
  testing::Rng rng(2104);
  round_trips<Summary>(rng, 200);
  round_trips<Blob>(rng, 200);
  round_trips<FetchResponse>(rng, 200);
  round_trips<Kind>(rng, 100);
  round_trips<dht::Provider>(rng, 200);
  round_trips<talkie::AudioRelayBody>(rng, 200);
  round_trips<service::Envelope>(rng, 100);
  round_trips<assoc::Edge>(rng, 100);
}

}  // namespace
}  // namespace mirvel::schema::blob
