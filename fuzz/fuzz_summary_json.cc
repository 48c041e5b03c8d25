// Hostile summary documents: the JSON reader never crashes, overflows its stack or reads out of
// bounds; whatever it accepts is valid JSON and writes back to a document that reads equal.
#include <cstdlib>
#include <string_view>

#include "schema/blob_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvel::schema;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Reader any(text);
  bool well_formed = any.skip() && any.finish();
  auto summary = blob::summary_from_json(text);
  if (!summary) return 0;
  if (!well_formed) std::abort();
  for (std::string_view indent : {"  ", "\t"}) {
    auto again = blob::summary_from_json(blob::to_json(*summary, indent, size % 3));
    if (!again || !(*again == *summary)) std::abort();
  }
  return 0;
}
