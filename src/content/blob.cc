#include "content/blob.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/blake3.h"

namespace mirvel::node {

namespace {

constexpr std::string_view kRetractTag = "mirvel-retract-v1";
static_assert(kRetractTag.size() + 32 + 8 == kRetractionMessageSize);

}  // namespace

namespace {

// The canonical bytes up to the payload's own: author, time, kind and the payload's length.
wire::Bytes canonical_head(const PeerId& author, uint64_t published, const Kind& kind,
                           size_t payload_size, size_t reserve) {
  wire::Bytes out;
  out.reserve(PeerId::kSize + 10 + 8 + 10 + reserve);
  // The author's bytes go in by hand: GCC 12 takes the inlined insert into the fresh reservation
  // for an overflow and warns.
  out.resize(PeerId::kSize);
  std::memcpy(out.data(), author.bytes.data(), PeerId::kSize);
  wire::Writer w(out);
  w.write(published);
  w.write(kind);
  w.varint(payload_size);
  return out;
}

}  // namespace

Result<wire::Bytes> canonical_bytes(const PeerId& author, uint64_t published, const Kind& kind,
                                    std::span<const uint8_t> payload) {
  // Writing into memory cannot fail; the result type stays for callers that treat it as able to.
  wire::Bytes out = canonical_head(author, published, kind, payload.size(), payload.size());
  wire::Writer(out).raw(payload);
  return out;
}

EncodingParts encoding_parts(const Blob& blob) {
  EncodingParts parts;
  parts.head = canonical_head(blob.author, blob.published, blob.kind, blob.payload.size(), 0);
  wire::Writer(parts.tail).write(blob.signature);
  return parts;
}

namespace {

// Where `blob`'s canonical bytes begin in `read_from`, and how long they are (see
// canonical_payload_offset).
std::optional<std::pair<size_t, size_t>> locate_canonical(const Blob& blob,
                                                          std::span<const uint8_t> read_from) {
  const EncodingParts parts = encoding_parts(blob);
  const size_t canonical = parts.head.size() + blob.payload.size();
  const size_t size = canonical + parts.tail.size();
  if (read_from.size() < size) return std::nullopt;
  // The payload was read from just before the signature: with both ends as we would write them,
  // the bytes in between are the payload and those before them the canonical head.
  const auto encoding = read_from.last(size);
  const auto head = encoding.first(parts.head.size());
  const auto tail = encoding.last(parts.tail.size());
  if (!std::equal(head.begin(), head.end(), parts.head.begin()) ||
      !std::equal(tail.begin(), tail.end(), parts.tail.begin()))
    return std::nullopt;
  return std::pair(read_from.size() - size, canonical);
}

}  // namespace

std::optional<size_t> canonical_payload_offset(const Blob& blob,
                                               std::span<const uint8_t> read_from) {
  const auto at = locate_canonical(blob, read_from);
  if (!at) return std::nullopt;
  return at->first + at->second - blob.payload.size();
}

Result<SignedBlob> sign_blob(const Identity& identity, const GestureKey& gesture_key, Kind kind,
                             wire::Bytes payload, uint64_t published, const SocketAddr& host) {
  // The summary states the payload's length as a u32: a longer payload would be described wrongly.
  if (payload.size() > std::numeric_limits<uint32_t>::max())
    return fail(fmt::format("payload of {} bytes is too long for a blob", payload.size()),
                ErrorKind::InvalidInput);
  auto canonical = canonical_bytes(identity.peer_id(), published, kind, payload);
  if (!canonical) return fail(std::move(canonical.error()).context("canonical encode"));
  Signature sig = identity.sign(*canonical);
  Digest digest = blake3::hash(*canonical);
  auto size = static_cast<uint32_t>(payload.size());
  SignedBlob out{
      .blob = Blob{identity.peer_id(), published, kind, std::move(payload),
                   wire::Bytes(sig.begin(), sig.end())},
      .summary =
          Summary{gesture_key, digest, identity.peer_id(), std::move(kind), published, size, host},
  };
  return out;
}

namespace {

Result<void> verify_canonical(const Blob& blob, const Digest& expected,
                              std::span<const uint8_t> canonical) {
  if (blake3::hash(canonical) != expected) return fail("digest mismatch");
  if (blob.signature.size() != 64)
    return fail(fmt::format("signature is not 64 bytes: {}", blob.signature.size()));
  Signature sig;
  std::memcpy(sig.data(), blob.signature.data(), sig.size());
  if (!blob.author.verify(canonical, sig))
    return fail("signature does not verify against author pubkey");
  return {};
}

}  // namespace

Result<void> verify_blob(const Blob& blob, const Digest& expected) {
  auto canonical = canonical_bytes(blob.author, blob.published, blob.kind, blob.payload);
  if (!canonical) return fail(std::move(canonical.error()).context("canonical encode"));
  return verify_canonical(blob, expected, *canonical);
}

Result<void> verify_blob(const Blob& blob, const Digest& expected,
                         std::span<const uint8_t> read_from) {
  const auto at = locate_canonical(blob, read_from);
  if (!at) return verify_blob(blob, expected);
  return verify_canonical(blob, expected, read_from.subspan(at->first, at->second));
}

std::array<uint8_t, kRetractionMessageSize> retraction_message(const Digest& digest,
                                                               uint64_t issued) {
  std::array<uint8_t, kRetractionMessageSize> msg;
  std::memcpy(msg.data(), kRetractTag.data(), kRetractTag.size());
  std::memcpy(msg.data() + kRetractTag.size(), digest.data(), digest.size());
  for (size_t i = 0; i < 8; ++i)
    msg[kRetractTag.size() + digest.size() + i] = static_cast<uint8_t>(issued >> (8 * i));
  return msg;
}

bool verify_retraction(const PeerId& author, const Digest& digest, uint64_t issued,
                       std::span<const uint8_t> signature) {
  if (signature.size() != 64) return false;
  Signature sig;
  std::memcpy(sig.data(), signature.data(), sig.size());
  return author.verify(retraction_message(digest, issued), sig);
}

Signature sign_retraction(const Identity& identity, const Digest& digest, uint64_t issued) {
  return identity.sign(retraction_message(digest, issued));
}

}  // namespace mirvel::node
