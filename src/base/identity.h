// The node's long-lived Ed25519 identity, its PeerId, and where the node keeps its files.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/display.h"
#include "base/hex.h"
#include "base/keyed_hash.h"

namespace mirvel {

using Signature = std::array<uint8_t, 64>;

// A node's 32-byte Ed25519 public key: its name on every layer.
struct PeerId {
  static constexpr size_t kSize = 32;
  static constexpr bool kRawBytes = true;

  std::array<uint8_t, kSize> bytes{};

  // True only when the bytes are a valid curve point and `sig` is a valid RFC 8032 signature of
  // `message` under it. Never throws.
  bool verify(std::span<const uint8_t> message, const Signature& sig) const;

  std::string to_hex() const { return hex::encode(bytes); }
  // The first 8 hex digits: how a peer is shown.
  std::string short_hex() const { return hex::encode(std::span(bytes).first(4)); }
  std::string debug() const { return "PeerId(" + short_hex() + ")"; }

  auto operator<=>(const PeerId&) const = default;
};

class Identity {
 public:
  using Seed = std::array<uint8_t, 32>;

  // A new identity from the OS random source.
  static Identity generate();
  // The identity of a known seed.
  static Identity from_seed(const Seed& seed);
  // `peer.key` in the default data directory.
  static Result<Identity> load_or_generate();
  // Reads the 32-byte seed at `path`, or creates the file with a new one when it does not exist.
  // A file of any other length is refused (ErrorKind::InvalidData) and never overwritten.
  static Result<Identity> load_or_generate_at(const std::filesystem::path& path);

  Signature sign(std::span<const uint8_t> message) const;
  // The private key as a PKCS#8 (RFC 5958) DER document including the public key.
  std::vector<uint8_t> to_pkcs8_der() const;

  const PeerId& peer_id() const { return peer_id_; }
  const Seed& seed() const { return seed_; }

 private:
  Seed seed_{};
  std::array<uint8_t, 64> secret_{};  // libsodium's expanded form: seed then public key
  PeerId peer_id_;
};

namespace identity {

// Everything the data-directory rule looks at, gathered by the caller so that the rule itself
// touches nothing.
struct DataDirSources {
  // An environment variable's raw bytes, or nothing when it is unset.
  std::function<std::optional<std::string>(std::string_view name)> env;
  // The user's home directory, when there is one.
  std::optional<std::string> home;
  // The text of /proc/self/mounts, or nothing when it could not be read.
  std::optional<std::string> mounts;
  // The text of /etc/hostname, or nothing when it could not be read.
  std::optional<std::string> etc_hostname;
};

// The node's data directory: `MIRVEL_DATA_DIR` unchanged when set; otherwise "mirvel" under the
// per-user data directory, with "hosts/<host name>" below it when that directory lies on a
// network file system, so that machines sharing a home keep separate keys. Fails with
// ErrorKind::NotFound "no platform data dir" when there is no per-user data directory.
Result<std::filesystem::path> data_dir_from(const DataDirSources& sources);

// `data_dir_from` over this process's environment, home, mounts table and host name.
Result<std::filesystem::path> default_data_dir();

}  // namespace identity

}  // namespace mirvel

template <>
struct std::hash<mirvel::PeerId> {
  size_t operator()(const mirvel::PeerId& p) const noexcept { return mirvel::keyed_hash(p.bytes); }
};

// `{}` prints the short form, `{:?}` the debug form.
template <>
struct fmt::formatter<mirvel::PeerId>
    : mirvel::PlainOrDebugFormatter<mirvel::PeerId, &mirvel::PeerId::short_hex> {};
