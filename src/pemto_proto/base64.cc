#include "pemto_proto/base64.h"

#include <sodium.h>

namespace mirvel::pemto_proto::base64 {

std::string encode(std::span<const uint8_t> bytes) {
  // libsodium's arguments are declared never null, and an empty span's may be.
  if (bytes.empty()) return {};
  // libsodium writes a terminating NUL after the text.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(encoded_size(bytes.size()));
  return out;
}

std::optional<std::vector<uint8_t>> decode(std::string_view text) {
  // libsodium's original variant is strict: exact padding, no stray characters, zero trailing
  // bits. The length test only spares it texts that cannot be canonical.
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<uint8_t>();
  std::vector<uint8_t> out(text.size() / 4 * 3);
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace mirvel::pemto_proto::base64
