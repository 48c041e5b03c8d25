// Test failures show state-machine values by their compact encoding, not as raw object bytes.
#pragma once

#include <ostream>

#include "base/hex.h"
#include "services/sm.h"

namespace mirvel::node::sm {

inline void PrintTo(const Value& v, std::ostream* os) {
  *os << "Value(" << hex::encode(encode(v)) << ")";
}

}  // namespace mirvel::node::sm
