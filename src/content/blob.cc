#include "content/blob.h"

#include <cstring>
#include <limits>

#include "base/blake3.h"

namespace mirvel::node {

namespace {

constexpr std::string_view kRetractTag = "mirvel-retract-v1";
static_assert(kRetractTag.size() + 32 + 8 == kRetractionMessageSize);

}  // namespace

Result<wire::Bytes> canonical_bytes(const PeerId& author, uint64_t published, const Kind& kind,
                                    std::span<const uint8_t> payload) {
  // Writing into memory cannot fail; the result type stays for callers that treat it as able to.
  wire::Bytes out;
  out.reserve(PeerId::kSize + 10 + 8 + 10 + payload.size());
  // The author's bytes go in by hand: GCC 12 takes the inlined insert into the fresh reservation
  // for an overflow and warns.
  out.resize(PeerId::kSize);
  std::memcpy(out.data(), author.bytes.data(), PeerId::kSize);
  wire::Writer w(out);
  w.write(published);
  w.write(kind);
  w.bytes(payload);
  return out;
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

Result<void> verify_blob(const Blob& blob, const Digest& expected) {
  auto canonical = canonical_bytes(blob.author, blob.published, blob.kind, blob.payload);
  if (!canonical) return fail(std::move(canonical.error()).context("canonical encode"));
  if (blake3::hash(*canonical) != expected) return fail("digest mismatch");
  if (blob.signature.size() != 64)
    return fail(fmt::format("signature is not 64 bytes: {}", blob.signature.size()));
  Signature sig;
  std::memcpy(sig.data(), blob.signature.data(), sig.size());
  if (!blob.author.verify(*canonical, sig))
    return fail("signature does not verify against author pubkey");
  return {};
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
