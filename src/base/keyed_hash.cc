/*
 * Hashes byte strings with libsodium's crypto_shorthash under a key drawn randomly once, on first
 * use, by a function-local static. The first size_t bytes of the output are the hash.
 */
#include "base/keyed_hash.h"

#include <sodium.h>

#include <cstring>

namespace mirvel {

namespace {

struct HashKey {
  unsigned char key[crypto_shorthash_KEYBYTES];
  HashKey() {
    // Without an initialised libsodium there is no key to hash with, so the process traps.
    if (sodium_init() < 0) __builtin_trap();
    randombytes_buf(key, sizeof key);
  }
};

}  // namespace

size_t keyed_hash(std::span<const uint8_t> bytes) noexcept {
  static const HashKey k;
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, bytes.data(), bytes.size(), k.key);
  size_t h;
  std::memcpy(&h, out, sizeof h);
  return h;
}

}  // namespace mirvel
