/*
 * Carries reply-link Edge records through the generic wire encoder and decoder.
 */
#include "schema/assoc.h"

namespace mirvel::schema::assoc {

Bytes encode(const Edge& edge) {
  return wire::encode(edge);
}

wire::Decoded<Edge> decode(std::span<const uint8_t> bytes) {
  return wire::decode<Edge>(bytes);
}

}  // namespace mirvel::schema::assoc
