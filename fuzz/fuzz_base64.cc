// Arbitrary text through the content Base64 decoder: it never reads or writes out of bounds; it
// takes exactly the texts libsodium's strict decoder takes (less those with bytes above ASCII,
// which libsodium reads as "/") and gives the same bytes; whatever it takes encodes back to the
// same text.
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "pemto_proto/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvel::pemto_proto;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = base64::decode(text);

  std::vector<uint8_t> theirs(size / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  bool sodium_ok = sodium_base642bin(theirs.data(), theirs.size(), text.data(), text.size(),
                                     nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
                   end == text.data() + text.size();
  theirs.resize(len);
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; }))
    sodium_ok = false;

  if (ours.has_value() != sodium_ok) std::abort();
  if (ours && *ours != theirs) std::abort();
  if (ours && base64::encode(*ours) != text) std::abort();
  return 0;
}
