// Payloads of other authors' blobs as the session reads them: a place's sketch (its stroke as
// byte pairs) and a reply link. Decoding never crashes nor allocates beyond what the bytes back;
// a decoded sketch is kept at a bounded size, every point of it finite and within the square the
// bytes can span (a byte of -128, which no node writes, reaches just past -1); both read back
// the same once re-encoded.
//
// Input: the payload; its first byte's low bit says which of the two it is read as.
#include <cmath>
#include <cstdlib>

#include "client/session.h"
#include "client/session_detail.h"
#include "schema/assoc.h"
#include "schema/sketch.h"

namespace {

using namespace mirvel;
using namespace mirvel::client;

void sketch(std::span<const uint8_t> payload) {
  auto pairs = schema::sketch::decode(payload);
  if (!pairs) return;
  if (pairs->size() > payload.size() / 2) std::abort();
  const std::vector<Point> kept = session::bounded_sketch(session::from_sketch(*pairs));
  if (kept.size() > std::max(kMaxSketchPoints, kStrokePoints)) std::abort();
  constexpr double kReach = 128.0 / 127.0;
  for (const Point& p : kept)
    if (!(std::fabs(p.x) <= kReach) || !(std::fabs(p.y) <= kReach)) std::abort();
  // The byte pairs survive a round trip: k / 127 quantises back to k, and -128 to -127.
  auto again = schema::sketch::decode(schema::sketch::encode(*pairs));
  if (!again || again->size() != pairs->size()) std::abort();
  for (size_t i = 0; i < pairs->size(); ++i) {
    const auto [x, y] = (*pairs)[i];
    if ((*again)[i] != std::pair{std::max(x, -1.0), std::max(y, -1.0)}) std::abort();
  }
}

void link(std::span<const uint8_t> payload) {
  auto edge = schema::assoc::decode(payload);
  if (!edge) return;
  const wire::Bytes bytes = schema::assoc::encode(*edge);
  if (bytes.size() > payload.size()) std::abort();
  auto again = schema::assoc::decode(bytes);
  if (!again || schema::assoc::encode(*again) != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> payload(data + 1, size - 1);
  if (data[0] & 1)
    link(payload);
  else
    sketch(payload);
  return 0;
}
