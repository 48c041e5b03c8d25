/*
 * Checks blob signing and verification against expected values fixed in the file. It then checks
 * which failure verify_blob reports when a blob is altered, and the byte layout and verification
 * of retraction messages. A fixed seed gives the same identity, and so the same signatures, on
 * every run, which lets canonical bytes, digest and signature be compared as hex. Each table case
 * starts from an unaltered copy, so one case's change never carries into the next. place() and
 * host() reach only the summary and are never arguments of canonical_bytes, so they do not move
 * the digest or the signature.
 */
#include "content/blob.h"

#include <gtest/gtest.h>

#include "base/blake3.h"
#include "schema/support/bytes.h"

namespace mirvel::node {
namespace {

using schema::blob::Codec;
using schema::blob::GesturePath;
using schema::blob::Recording;
using testing::cat;
using testing::hex_of;

// Decodes a hex string of exactly N bytes. A bad string records a test failure that names it and
// yields N zero bytes, so the test goes on and fails at its own comparisons instead of stopping
// here.
template <size_t N>
std::array<uint8_t, N> from_hex(std::string_view text) {
  auto bytes = hex::decode_array<N>(text);
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or(std::array<uint8_t, N>{});
}

// The expected values below were worked out without this code: the canonical bytes assembled by
// hand, their digest by b3sum, the signatures by libsodium's crypto_sign_detached under the seed
// of RFC 8032's first test vector (and checked with crypto_sign_verify_detached).
constexpr std::string_view kSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The peer id the seed must produce, asserted first in the signing test. Both canonical vectors
// begin with these same 32 bytes, because the author comes first in the canonical encoding.
constexpr std::string_view kAuthor =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Rebuilt from the same seed on every call, so every call gives the same key pair.
Identity author() {
  return Identity::from_seed(from_hex<32>(kSeed));
}

// Every byte of the key is 0x11. sign_blob copies it into the summary only; canonical_bytes takes
// no gesture key, so changing it leaves the digest and signature as they are.
GestureKey place() {
  GestureKey k;
  k.bytes.fill(0x11);
  return k;
}

// The host recorded in the summary. Like place(), it is not an argument of canonical_bytes, so the
// vectors do not depend on it.
SocketAddr host() {
  return *SocketAddr::parse("192.0.2.1:9041");
}

// The string's characters as bytes with no terminating zero, so text("voice") is 5 bytes.
wire::Bytes text(std::string_view s) {
  return wire::Bytes(s.begin(), s.end());
}

// One fixed case: the inputs to sign_blob (time, kind and payload) and the three outputs expected
// from them, each written as lowercase hex to match hex_of.
struct Vector {
  const char* name;
  uint64_t published;
  Kind kind;
  wire::Bytes payload;
  std::string_view canonical;
  std::string_view digest;
  std::string_view signature;
};

// Two cases: a recording with a five-byte payload, and a GesturePath with no payload at all.
const Vector kVectors[] = {
    {"a recording of 1500 ms", 1700000000, Recording{Codec::Opus, 1500}, text("voice"),
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
     "80e2cfaa06"
     "0000dc0b"
     "05766f696365",
     "28a6c23054581a7f11638cacca7ee1056d6eb8bda27250e53806abc86c29259e",
     "4491dd63feb3b6980c828b5fe5cc51dd88b13e84b1e8085acef868b52fb49e76"
     "d589821c0164ef35638b13e1fe54bba9bb519527fc92e88d18f6cdb8e7d0410a"},
    // An empty payload leaves a single 00 after the kind.
    {"an empty sketch",
     1,
     GesturePath{1},
     {},
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
     "01"
     "0301"
     "00",
     "f8411985022261c5707839b8df0a15294bfdfbe3b7154f8f0db552ec1b3bfa7d",
     "6ca12714a4a0b53c262227151ddfe862347922a03916b7ac4534eddceebc74da"
     "5f91707735e3b7eea75e332c90de1999ce07341092ecb12dd703e6a623f83b08"},
};

// For each vector, canonical_bytes and sign_blob must each reproduce the expected hex, and
// sign_blob must carry every input through unchanged into both the blob and the summary.
TEST(BlobSigning, FixedSeedGivesFixedBytesDigestAndSignature) {
  Identity id = author();
  ASSERT_EQ(id.peer_id().to_hex(), kAuthor);
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    // Computed apart from sign_blob, so the test fails if the two paths ever encode the same blob
    // differently.
    auto canonical = canonical_bytes(id.peer_id(), v.published, v.kind, v.payload);
    ASSERT_TRUE(canonical);
    EXPECT_EQ(hex_of(*canonical), v.canonical);

    // The summary must repeat the blob's facts, with bytes equal to the payload length: 5 for
    // "voice", 0 for the empty sketch.
    auto signed_blob = sign_blob(id, place(), v.kind, v.payload, v.published, host());
    ASSERT_TRUE(signed_blob);
    const Blob& b = signed_blob->blob;
    const Summary& s = signed_blob->summary;
    EXPECT_EQ(hex_of(b.signature), v.signature);
    EXPECT_EQ(hex_of(s.digest), v.digest);
    EXPECT_EQ(b.author, id.peer_id());
    EXPECT_EQ(b.published, v.published);
    EXPECT_EQ(b.kind, v.kind);
    EXPECT_EQ(b.payload, v.payload);
    EXPECT_EQ(s.gesture_key, place());
    EXPECT_EQ(s.author, id.peer_id());
    EXPECT_EQ(s.kind, v.kind);
    EXPECT_EQ(s.published, v.published);
    EXPECT_EQ(s.bytes, v.payload.size());
    EXPECT_EQ(s.host, host());
    // The canonical bytes are the blob's own encoding without the signature.
    EXPECT_EQ(hex_of(wire::encode(b)), hex_of(cat({*canonical, "40", b.signature})));
    // The digest the summary holds is the one that verifies, closing the round trip from signing
    // to checking.
    EXPECT_TRUE(verify_blob(b, s.digest));
  }
}

// verify_blob checks the digest first, then the signature's length, then the signature against the
// author key, and names only the first check that fails.
TEST(BlobSigning, VerificationNamesTheFirstCheckThatFails) {
  Identity id = author();
  auto signed_blob =
      sign_blob(id, place(), Recording{Codec::Opus, 1500}, text("voice"), 1700000000, host());
  ASSERT_TRUE(signed_blob);
  const Blob good = signed_blob->blob;
  const Digest digest = signed_blob->summary.digest;

  // Signed over the same bytes by someone else: a real signature, only not this author's.
  Identity other = Identity::from_seed(Identity::Seed{7});
  // These are the good blob's canonical bytes, so the foreign signature covers exactly what the
  // real one does and differs only in its key.
  auto canonical = canonical_bytes(good.author, good.published, good.kind, good.payload);
  ASSERT_TRUE(canonical);
  // Installed by one case below: the digest still matches, so only the final signature check can
  // refuse it.
  Signature foreign = other.sign(*canonical);

  // alter receives the foreign signature so that one case can install it; every other case ignores
  // it.
  struct Case {
    const char* name;
    void (*alter)(Blob&, const Signature&);
    const char* error;  // nullptr: verifies
  } cases[] = {
      {"untouched", [](Blob&, const Signature&) {}, nullptr},
      // The digest is checked first, so a second fault behind it does not show.
      {"payload altered", [](Blob& b, const Signature&) { b.payload[0] ^= 1; }, "digest mismatch"},
      {"payload and signature altered",
       [](Blob& b, const Signature&) {
         b.payload[0] ^= 1;
         b.signature.resize(63);
       },
       "digest mismatch"},
      {"time altered", [](Blob& b, const Signature&) { b.published += 1; }, "digest mismatch"},
      {"kind altered",
       [](Blob& b, const Signature&) {
         b.kind = Recording{Codec::Opus, 1501};
       },
       "digest mismatch"},
      {"author altered", [](Blob& b, const Signature&) { b.author.bytes[0] ^= 1; },
       "digest mismatch"},
      {"63-byte signature", [](Blob& b, const Signature&) { b.signature.resize(63); },
       "signature is not 64 bytes: 63"},
      {"65-byte signature", [](Blob& b, const Signature&) { b.signature.push_back(0); },
       "signature is not 64 bytes: 65"},
      {"no signature", [](Blob& b, const Signature&) { b.signature.clear(); },
       "signature is not 64 bytes: 0"},
      {"signature bit flipped", [](Blob& b, const Signature&) { b.signature[10] ^= 0x20; },
       "signature does not verify against author pubkey"},
      {"another author's signature",
       [](Blob& b, const Signature& s) { b.signature.assign(s.begin(), s.end()); },
       "signature does not verify against author pubkey"},
      {"all-zero signature", [](Blob& b, const Signature&) { b.signature.assign(64, 0); },
       "signature does not verify against author pubkey"},
  };
  for (const auto& c : cases) {
    // Each case works on its own copy, so the alterations never pile up.
    Blob b = good;
    c.alter(b, foreign);
    auto r = verify_blob(b, digest);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(fmt::format("{:#}", r.error()), c.error) << c.name;
    }
  }

  // The intact blob checked against a wrong expected digest is still refused at the very first
  // check.
  Digest wrong = digest;
  wrong[31] ^= 1;
  auto r = verify_blob(good, wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "digest mismatch");
}

// Each key gets an all-zero signature of the correct length, so the length check passes and only
// the key and signature remain to fail.
TEST(BlobSigning, AnAuthorThatIsNoPublicKeyFailsAtTheSignature) {
  // Not a curve point, or a small-order one: the digest still matches because it covers these
  // very bytes, and only the signature check can refuse the blob.
  for (std::string_view key :
       {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000"}) {
    Blob b;
    b.author.bytes = from_hex<32>(key);
    b.published = 3;
    b.kind = GesturePath{1};
    b.payload = text("x");
    // 64 zero bytes pass the length check, leaving the decision to the signature check.
    b.signature.assign(64, 0);
    auto canonical = canonical_bytes(b.author, b.published, b.kind, b.payload);
    ASSERT_TRUE(canonical);
    // The digest handed in is BLAKE3 over the canonical bytes themselves, so the digest check
    // passes for every key.
    auto r = verify_blob(b, blake3::hash(*canonical));
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message(), "signature does not verify against author pubkey") << key;
  }
}

// Checks that the retraction message is built to a fixed layout and that its signature verifies
// only under the exact author, digest and time that were signed.
TEST(Retraction, MessageLayoutAndSignature) {
  Digest digest;
  digest.fill(0x44);
  // The 17-byte prefix, the 32 digest bytes, then the issued time as 8 bytes with the least
  // significant byte first: issued 1 gives 01 followed by seven 00 bytes.
  auto msg = retraction_message(digest, 1);
  EXPECT_EQ(hex_of(msg),
            "6d697276656c2d726574726163742d7631"  // mirvel-retract-v1
            "4444444444444444444444444444444444444444444444444444444444444444"
            "0100000000000000");
  // 17 prefix bytes and 32 digest bytes make 49 bytes, or 98 hex digits, so the substring is the
  // time alone: 0x0102030405060708 comes out as 0807060504030201.
  EXPECT_EQ(hex_of(retraction_message(digest, 0x0102030405060708)).substr(98), "0807060504030201");

  // From libsodium over the message above.
  constexpr std::string_view kSig =
      "eda3bd19a1bac93a577f6f965254a9b29370a10b59a8c52486e666aca676460a"
      "67bb3217870d0ae10ba1d3735b405ba4c30bb4494024fa7ce6ad4982117f7a01";
  Identity id = author();
  // Ed25519 signing is deterministic, so this seed and message always give kSig.
  Signature sig = sign_retraction(id, digest, 1);
  EXPECT_EQ(hex_of(sig), kSig);

  const PeerId me = id.peer_id();
  const PeerId someone_else = Identity::from_seed(Identity::Seed{7}).peer_id();
  Digest other_digest = digest;
  other_digest[0] ^= 1;
  // The valid signature as bytes, then one byte short and one byte long, so that the rows below
  // can check that 63 and 65 bytes are refused.
  wire::Bytes full(sig.begin(), sig.end());
  wire::Bytes short_sig(sig.begin(), sig.end() - 1);
  wire::Bytes long_sig = full;
  long_sig.push_back(0);

  // Each row changes one input from the signed one, and only the unchanged row may verify, so the
  // time, the digest and the author are all bound by the signature.
  struct Case {
    const char* name;
    PeerId author;
    Digest digest;
    uint64_t issued;
    wire::Bytes sig;
    bool valid;
  } cases[] = {
      {"as signed", me, digest, 1, full, true},
      {"issued one second later", me, digest, 2, full, false},
      {"issued one second earlier", me, digest, 0, full, false},
      {"another digest", me, other_digest, 1, full, false},
      {"another author", someone_else, digest, 1, full, false},
      {"63-byte signature", me, digest, 1, short_sig, false},
      {"65-byte signature", me, digest, 1, long_sig, false},
      {"empty signature", me, digest, 1, {}, false},
  };
  // The result is compared straight with valid: the check says only yes or no and gives no error
  // to name.
  for (const auto& c : cases)
    EXPECT_EQ(verify_retraction(c.author, c.digest, c.issued, c.sig), c.valid) << c.name;
}

}  // namespace
}  // namespace mirvel::node
