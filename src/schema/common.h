// Types shared by the wire records of every module.
#pragma once

#include <array>
#include <cstdint>

#include "base/gesture_key.h"
#include "base/identity.h"
#include "base/keyed_hash.h"
#include "base/socket_addr.h"
#include "schema/wire.h"

namespace mirvel::schema {

// A BLAKE3 digest of a blob, or a content daemon's root hash: 32 raw bytes on the wire.
using Digest = std::array<uint8_t, 32>;

// Digests are chosen by peers: tables keyed by them hash with the per-process key.
struct DigestHash {
  size_t operator()(const Digest& d) const noexcept { return keyed_hash(d); }
};

using wire::Bytes;
using wire::WireError;

}  // namespace mirvel::schema
