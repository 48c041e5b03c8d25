// Hashing for tables keyed by values that remote peers choose (PeerIds, gesture keys,
// addresses, digests): SipHash with a per-process random key, so that nobody can craft many keys
// that land in one bucket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mirvel {

size_t keyed_hash(std::span<const uint8_t> bytes) noexcept;

}  // namespace mirvel
