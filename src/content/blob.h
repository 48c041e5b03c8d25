// Signing and checking blobs. A blob is signed by its author over its canonical bytes and named
// by the BLAKE3 digest of the same bytes; whoever receives one checks both before keeping it.
#pragma once

#include <optional>
#include <span>

#include "base/error.h"
#include "base/identity.h"
#include "schema/blob.h"

namespace mirvel::node {

using schema::Digest;
using schema::blob::Blob;
using schema::blob::Kind;
using schema::blob::Summary;

// The compact encoding of a blob without its signature: what is signed and digested.
Result<wire::Bytes> canonical_bytes(const PeerId& author, uint64_t published, const Kind& kind,
                                    std::span<const uint8_t> payload);

// A blob's compact encoding in three parts, so that it can be sent or written straight from the
// blob, its payload never copied: `head` (author, time, kind and the payload's length), the
// payload, `tail` (the signature with its length). Head and payload are the canonical bytes.
struct EncodingParts {
  wire::Bytes head;
  wire::Bytes tail;
};
EncodingParts encoding_parts(const Blob& blob);

// Where `blob`'s payload lies in `read_from`, the bytes it was just decoded from, which must end
// where its encoding ended: known when those bytes end in the blob's canonical bytes and its
// signature encoded as every node encodes them, and nothing for any other encoding.
std::optional<size_t> canonical_payload_offset(const Blob& blob,
                                               std::span<const uint8_t> read_from);

struct SignedBlob {
  Blob blob;
  Summary summary;
};

// Signs a new blob as `identity` and describes it for place `gesture_key`, held at `host`.
Result<SignedBlob> sign_blob(const Identity& identity, const GestureKey& gesture_key, Kind kind,
                             wire::Bytes payload, uint64_t published, const SocketAddr& host);

// The digest first, then the signature's length, then the signature itself.
Result<void> verify_blob(const Blob& blob, const Digest& expected);

// verify_blob for a blob just decoded from `read_from` (see canonical_payload_offset). When the
// canonical bytes lie there whole, they are hashed and checked where they lie rather than built
// again: a large blob costs no copy to check. Any other encoding is checked as verify_blob
// checks it.
Result<void> verify_blob(const Blob& blob, const Digest& expected,
                         std::span<const uint8_t> read_from);

// The 57-byte message an author signs to withdraw a blob.
inline constexpr size_t kRetractionMessageSize = 57;
std::array<uint8_t, kRetractionMessageSize> retraction_message(const Digest& digest,
                                                               uint64_t issued);

bool verify_retraction(const PeerId& author, const Digest& digest, uint64_t issued,
                       std::span<const uint8_t> signature);

// A retraction signed by `identity`.
Signature sign_retraction(const Identity& identity, const Digest& digest, uint64_t issued);

}  // namespace mirvel::node
