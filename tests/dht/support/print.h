// Readable failure messages: records print in their diagnostic form instead of as raw bytes.
#pragma once

#include <chrono>
#include <ostream>

#include "dht/table.h"
#include "schema/dht.h"
#include "schema/wire.h"

namespace mirvel::schema::dht {
template <wire::Record T>
void PrintTo(const T& v, std::ostream* os) {
  *os << wire::debug(v);
}
}  // namespace mirvel::schema::dht

namespace mirvel::schema::blob {
template <wire::Record T>
void PrintTo(const T& v, std::ostream* os) {
  *os << wire::debug(v);
}
}  // namespace mirvel::schema::blob

namespace mirvel::dht {
template <wire::Record T>
void PrintTo(const T& v, std::ostream* os) {
  *os << wire::debug(v);
}
inline void PrintTo(const PeerRecord& r, std::ostream* os) {
  *os << "PeerRecord { seen: "
      << std::chrono::duration_cast<std::chrono::milliseconds>(r.seen.time_since_epoch()).count()
      << " ms, addr: " << r.addr.to_string() << ", peer: " << r.peer.debug()
      << ", key: " << r.key.to_hex() << ", heard_directly: " << r.heard_directly << " }";
}
}  // namespace mirvel::dht
