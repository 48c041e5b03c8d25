#include "base/identity.h"

#include <sodium.h>

#include <cstdlib>

namespace mirvel {

namespace {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

}  // namespace

bool PeerId::verify(std::span<const uint8_t> message, const Signature& sig) const {
  ensure_sodium();
  // libsodium refuses small-order and non-canonical keys and non-canonical signatures.
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), bytes.data()) ==
         0;
}

Identity Identity::from_seed(const Seed& seed) {
  ensure_sodium();
  Identity id;
  id.seed_ = seed;
  crypto_sign_seed_keypair(id.peer_id_.bytes.data(), id.secret_.data(), seed.data());
  return id;
}

Identity Identity::generate() {
  ensure_sodium();
  Seed seed;
  randombytes_buf(seed.data(), seed.size());
  Identity id = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return id;
}

Signature Identity::sign(std::span<const uint8_t> message) const {
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

}  // namespace mirvel
