/*
 * Out-and-back is tested first, so a key within both radii resolves to OUT_AND_BACK; sidestep
 * takes the nearer direction.
 */
#include "base/verbs.h"

#include <algorithm>

#include "base/key.h"

namespace mirvel::verbs {

uint8_t resolve(const GestureKey& k) {
  if (key::key_distance(k, OUT_AND_BACK_KEY) <= kOutAndBackRadius) return OUT_AND_BACK;
  const uint32_t sidestep =
      std::min(key::key_distance(k, SIDESTEP_PLUS_KEY), key::key_distance(k, SIDESTEP_MINUS_KEY));
  if (sidestep <= kSidestepRadius) return SIDESTEP;
  return NO_VERB;
}

}  // namespace mirvel::verbs
