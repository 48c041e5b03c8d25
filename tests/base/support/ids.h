// Keys and peer ids made of one repeated byte: easy to tell apart in test failures.
#pragma once

#include <cstdint>

#include "base/gesture_key.h"
#include "base/identity.h"

namespace mirvel::testing {

inline GestureKey key_of(uint8_t b) {
  GestureKey k;
  k.bytes.fill(b);
  return k;
}

inline PeerId peer_of(uint8_t b) {
  PeerId p;
  p.bytes.fill(b);
  return p;
}

}  // namespace mirvel::testing
