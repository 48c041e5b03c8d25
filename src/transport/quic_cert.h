// The node's self-signed certificate and the TLS credentials built from it. Nodes have no
// certificate authority: the certificate only carries the node's Ed25519 key, which is its PeerId.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/identity.h"

namespace mirvel::transport::detail {

// How a certificate is minted. Everything but `identity` exists to build misbehaving peers in
// tests; a node always mints with the defaults.
struct CertParams {
  const Identity* identity = nullptr;
  // Put this key into the subject name, ahead of the real key, the way a forger would.
  std::optional<PeerId> planted_key;
  // Load this key for the handshake signatures instead of the certificate's own.
  const Identity* handshake_key = nullptr;
};

// Owns the minted certificate and the credentials (certificate + key) every TLS session of the
// endpoint uses, client and server alike. Credentials are read-only after setup, so sessions on
// both I/O threads share them.
class Credentials {
 public:
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  static Result<std::unique_ptr<Credentials>> mint(const CertParams& params);
  // Credentials that offer no certificate at all (a misbehaving dialler in tests).
  static Result<std::unique_ptr<Credentials>> without_certificate();

  const std::vector<uint8_t>& certificate_der() const { return der_; }
  gnutls_certificate_credentials_t get() const { return creds_; }

 private:
  Credentials() = default;
  std::vector<uint8_t> der_;
  gnutls_certificate_credentials_t creds_ = nullptr;
};

// The Ed25519 key of the certificate's subject public key info, read by a real X.509 parse.
Result<PeerId> subject_public_key(std::span<const uint8_t> der);

}  // namespace mirvel::transport::detail
