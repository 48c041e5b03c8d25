// Both ends of a blob fetch over QUIC as a hostile peer sees them: the request a serving node
// reads, and the answer a fetching node reads. Neither crashes nor allocates beyond what the
// bytes back; an answer reads back the same once re-encoded; a found blob is kept only when it
// verifies against the digest that was asked for, and what is kept reads back unchanged.
//
// Input: the bytes of one request or one answer, read both ways. The last byte (which the
// answer's decoding ignores when it trails) picks the digest asked for: the blob's own (odd) or
// the answer's first 32 bytes (even), so that matching and mismatching blobs both reach the
// store.
#include <cstdlib>
#include <cstring>

#include "base/blake3.h"
#include "content/blob.h"
#include "content/blob_store.h"
#include "content/embedded.h"

namespace {

using namespace mirvel;
using namespace mirvel::node;
using schema::blob::FetchResponse;
using schema::blob::Found;

void server_side(std::span<const uint8_t> request) {
  auto digest = read_fetch_request(request);
  if (!digest) {
    if (request.size() >= 32) std::abort();
    return;
  }
  if (request.size() < 32 || std::memcmp(digest->data(), request.data(), 32) != 0) std::abort();
}

void fetcher_side(std::span<const uint8_t> answer, bool own_digest) {
  auto read = read_fetch_response(answer);
  if (!read) return;
  if (read->read > answer.size()) std::abort();
  const wire::Bytes encoded = wire::encode(read->response);
  auto again = read_fetch_response(encoded);
  if (!again || wire::encode(again->response) != encoded) std::abort();

  const auto* found = std::get_if<Found>(&read->response);
  if (found == nullptr) return;
  Digest asked{};
  if (own_digest) {
    auto canonical = canonical_bytes(found->blob.author, found->blob.published, found->blob.kind,
                                     found->blob.payload);
    if (!canonical) return;
    asked = blake3::hash(*canonical);
  } else {
    std::memcpy(asked.data(), answer.data(), std::min(answer.size(), asked.size()));
  }
  const bool verifies = verify_blob(found->blob, asked).has_value();
  // Checked on the bytes it arrived in, as the fetch checks it, the verdict is the same.
  if (verify_blob(found->blob, asked, answer.first(read->read)).has_value() != verifies)
    std::abort();
  BlobStore store;
  GestureKey key;
  key.bytes[0] = 0x20;
  auto kept = store.ingest(found->blob, asked, key, SocketAddr::v4({127, 0, 0, 1}, 7000));
  if (kept.has_value() != verifies) std::abort();
  if (!kept) {
    if (store.len() != 0) std::abort();
    return;
  }
  auto held = store.get(asked);
  if (!held || wire::encode(*held) != wire::encode(found->blob)) std::abort();
  auto summary = store.summary(asked);
  if (!summary || summary->author != found->blob.author ||
      summary->bytes != found->blob.payload.size())
    std::abort();
  // The same blob under any other digest is refused.
  Digest other = asked;
  other[0] ^= 1;
  if (store.ingest(found->blob, other, key, SocketAddr()).has_value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  server_side(bytes);
  if (size == 0) return 0;
  fetcher_side(bytes, (data[size - 1] & 1) != 0);
  return 0;
}
