// The reply link: a given recording has a reply at a given place.
#pragma once

#include <span>

#include "schema/common.h"

namespace mirvel::schema::assoc {

struct Edge {
  // Digest of the answered recording.
  Digest digest{};
  // The place of the answered recording; the link is published under this key.
  GestureKey place;
  // The place that holds the reply.
  GestureKey reply_place;
  // Length of the answered recording when the reply was made.
  uint32_t duration_ms = 0;
  MIRVEL_RECORD(Edge, digest, place, reply_place, duration_ms);
};

// Cannot fail.
Bytes encode(const Edge& edge);
// Bytes after the duration are ignored.
wire::Decoded<Edge> decode(std::span<const uint8_t> bytes);

}  // namespace mirvel::schema::assoc
