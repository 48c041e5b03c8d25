/*
 * Mints the node's self-signed X.509 certificate from its Ed25519 identity, wraps it in GnuTLS
 * certificate credentials, and reads the Ed25519 key back out of a peer's certificate by a full
 * parse. `mint` loads the identity's key pair and has `build_certificate` fill in, self-sign and
 * export the certificate as DER into the new `Credentials`. It then imports that DER again and
 * pairs it with the key used for handshake signatures, which is the same key unless test
 * parameters name another. The small owner structs free their GnuTLS handles on every return path,
 * so each step may bail out early.
 */
#include "transport/quic_cert.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace mirvel::transport::detail {

namespace {

// Turns a negative GnuTLS return code into an Error carrying the library's text for that code.
Error gnutls_error(int rv) {
  return Error(gnutls_strerror(rv));
}

// Holds a private key handle and deinitialises it when the holder leaves scope, so every early
// return below releases it; a handle never initialised stays null and is skipped.
struct X509Key {
  gnutls_x509_privkey_t key = nullptr;
  ~X509Key() {
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

// The same ownership, for a certificate handle.
struct X509Crt {
  gnutls_x509_crt_t crt = nullptr;
  ~X509Crt() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
};

// GnuTLS cannot read the PKCS#8 form of an Ed25519 key, so the key pair goes in raw: the
// 32-byte seed as the private part and the public key beside it (GnuTLS 3.7 crashes when the
// public key is left out).
Result<void> load_key(const Identity& id, X509Key& out) {
  if (int rv = gnutls_x509_privkey_init(&out.key); rv < 0) return fail(gnutls_error(rv));
  // The PeerId bytes are the Ed25519 public key and go in as the x coordinate; Ed25519 has no y,
  // hence the null.
  gnutls_datum_t pub{const_cast<uint8_t*>(id.peer_id().bytes.data()), PeerId::kSize};
  gnutls_datum_t seed{const_cast<uint8_t*>(id.seed().data()), Identity::Seed().size()};
  if (int rv = gnutls_x509_privkey_import_ecc_raw(out.key, GNUTLS_ECC_CURVE_ED25519, &pub, nullptr,
                                                  &seed);
      rv < 0)
    return fail(gnutls_error(rv));
  return {};
}

// DER of an OCTET STRING holding the bytes a certificate scanner mistakes for a subject key.
std::vector<uint8_t> planted_value(const PeerId& key) {
  // The second byte is the OCTET STRING's length: the eight fixed bytes after it plus the key
  // appended below.
  std::vector<uint8_t> v = {0x04, 8 + PeerId::kSize, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21,
                            0x00};
  v.insert(v.end(), key.bytes.begin(), key.bytes.end());
  return v;
}

Result<void> build_certificate(const CertParams& params, X509Key& key, std::vector<uint8_t>& der) {
  X509Crt c;
  // Wraps each GnuTLS call so that a negative code becomes a failure labelled with the stage, and
  // the caller sees which part of building the certificate broke.
  auto step = [](int rv, const char* what) -> Result<void> {
    if (rv < 0) return fail(gnutls_error(rv).context(what));
    return {};
  };
  if (auto r = step(gnutls_x509_crt_init(&c.crt), "certificate parameters"); !r) return r;
  if (auto r = step(gnutls_x509_crt_set_version(c.crt, 3), "certificate parameters"); !r) return r;
  // Sixteen random bytes form the serial number; the two adjustments below touch only the first
  // byte.
  uint8_t serial[16];
  randombytes_buf(serial, sizeof serial);
  // For a first byte of 0x80 the two steps give 0x01, for 0xfe they give 0x7f; the other fifteen
  // bytes stay as drawn.
  serial[0] &= 0x7f;  // a positive INTEGER
  serial[0] |= 0x01;  // and no leading zero byte to strip
  if (auto r =
          step(gnutls_x509_crt_set_serial(c.crt, serial, sizeof serial), "certificate parameters");
      !r)
    return r;
  // Nobody checks the validity period; it spans far more than any node will live.
  if (auto r = step(gnutls_x509_crt_set_activation_time(c.crt, 157766400),  // 1975-01-01
                    "certificate parameters");
      !r)
    return r;
  // No well-defined expiration, so the certificate never lapses.
  if (auto r =
          step(gnutls_x509_crt_set_expiration_time(c.crt, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION),
               "certificate parameters");
      !r)
    return r;
  // Only test parameters set a planted key. It is added to the subject before the common name,
  // with the raw flag set so GnuTLS takes the value as the DER built above.
  if (params.planted_key) {
    auto v = planted_value(*params.planted_key);
    if (auto r =
            step(gnutls_x509_crt_set_dn_by_oid(c.crt, "1.3.6.1.4.1.32473.1", 1, v.data(), v.size()),
                 "certificate parameters");
        !r)
      return r;
  }
  // The length leaves out the terminating NUL; the same holds for the alternative name below.
  static constexpr char kCommonName[] = "mirvel peer";
  if (auto r = step(gnutls_x509_crt_set_dn_by_oid(c.crt, GNUTLS_OID_X520_COMMON_NAME, 0,
                                                  kCommonName, sizeof kCommonName - 1),
                    "certificate parameters");
      !r)
    return r;
  static constexpr char kName[] = "mirvel";
  if (auto r = step(gnutls_x509_crt_set_subject_alt_name(c.crt, GNUTLS_SAN_DNSNAME, kName,
                                                         sizeof kName - 1, GNUTLS_FSAN_SET),
                    "certificate parameters");
      !r)
    return r;
  if (auto r = step(gnutls_x509_crt_set_key(c.crt, key.key), "certificate parameters"); !r)
    return r;
  // Self-signed: the certificate is its own issuer and is signed with the identity key over
  // SHA-512.
  if (auto r =
          step(gnutls_x509_crt_sign2(c.crt, c.crt, key.key, GNUTLS_DIG_SHA512, 0), "self-signing");
      !r)
    return r;
  gnutls_datum_t out{};
  // GnuTLS allocates the exported buffer; it is copied into `der` and freed right after.
  if (auto r = step(gnutls_x509_crt_export2(c.crt, GNUTLS_X509_FMT_DER, &out), "self-signing"); !r)
    return r;
  der.assign(out.data, out.data + out.size);
  gnutls_free(out.data);
  return {};
}

}  // namespace

Credentials::~Credentials() {
  if (creds_) gnutls_certificate_free_credentials(creds_);
}

// A failure at any step returns the error, and the half-built object is destroyed, which frees its
// credentials if they were allocated.
Result<std::unique_ptr<Credentials>> Credentials::mint(const CertParams& params) {
  // The constructor is private, so the object is created with new here rather than through
  // make_unique.
  std::unique_ptr<Credentials> out(new Credentials());
  X509Key key;
  if (auto r = load_key(*params.identity, key); !r)
    return fail(std::move(r.error()).context("key pair from identity"));
  if (auto r = build_certificate(params, key, out->der_); !r) return fail(std::move(r.error()));

  X509Key sign_key;
  // The certificate's own key signs the handshake unless a test handshake key replaces it.
  X509Key* tls_key = &key;
  if (params.handshake_key) {
    if (auto r = load_key(*params.handshake_key, sign_key); !r)
      return fail(std::move(r.error()).context("key pair from identity"));
    tls_key = &sign_key;
  }
  if (int rv = gnutls_certificate_allocate_credentials(&out->creds_); rv < 0)
    return fail(gnutls_error(rv).context("own certificate"));
  // GnuTLS checks that the key matches the certificate's public key; a different handshake key
  // would fail that check, so it is switched off only in that case.
  if (params.handshake_key)
    gnutls_certificate_set_flags(out->creds_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  X509Crt crt;
  // The certificate goes into the credentials from the exported DER, so they hold the same
  // certificate as `der_`.
  gnutls_datum_t der{out->der_.data(), static_cast<unsigned>(out->der_.size())};
  if (int rv = gnutls_x509_crt_init(&crt.crt); rv < 0)
    return fail(gnutls_error(rv).context("own certificate"));
  if (int rv = gnutls_x509_crt_import(crt.crt, &der, GNUTLS_X509_FMT_DER); rv < 0)
    return fail(gnutls_error(rv).context("own certificate"));
  if (int rv = gnutls_certificate_set_x509_key(out->creds_, &crt.crt, 1, tls_key->key); rv < 0)
    return fail(gnutls_error(rv).context("own certificate"));
  return out;
}

// Allocates credentials and attaches no certificate or key, so a session using them offers none.
Result<std::unique_ptr<Credentials>> Credentials::without_certificate() {
  std::unique_ptr<Credentials> out(new Credentials());
  if (int rv = gnutls_certificate_allocate_credentials(&out->creds_); rv < 0)
    return fail(gnutls_error(rv).context("own certificate"));
  return out;
}

// Parses the DER as X.509 and returns the subject key only when it is an Ed25519 key of
// PeerId::kSize bytes.
Result<PeerId> subject_public_key(std::span<const uint8_t> der) {
  X509Crt c;
  if (int rv = gnutls_x509_crt_init(&c.crt); rv < 0) return fail(gnutls_error(rv));
  gnutls_datum_t d{const_cast<uint8_t*>(der.data()), static_cast<unsigned>(der.size())};
  if (int rv = gnutls_x509_crt_import(c.crt, &d, GNUTLS_X509_FMT_DER); rv < 0)
    return fail(gnutls_error(rv).context("certificate does not parse"));
  if (gnutls_x509_crt_get_pk_algorithm(c.crt, nullptr) != GNUTLS_PK_EDDSA_ED25519)
    return fail("certificate key is not Ed25519");
  gnutls_ecc_curve_t curve;
  gnutls_datum_t x{}, y{};
  if (int rv = gnutls_x509_crt_get_pk_ecc_raw(c.crt, &curve, &x, &y); rv < 0)
    return fail(gnutls_error(rv).context("certificate key"));
  // Starts as the failure so that one return path follows, and x and y are freed on both outcomes.
  Result<PeerId> out = fail("certificate key is not 32 bytes");
  if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == PeerId::kSize) {
    PeerId p;
    std::memcpy(p.bytes.data(), x.data, PeerId::kSize);
    out = p;
  }
  gnutls_free(x.data);
  gnutls_free(y.data);
  return out;
}

}  // namespace mirvel::transport::detail
