// Hostile reply lines from a content daemon: the envelope reader never crashes, overflows its
// stack or reads out of bounds; whatever it accepts is valid JSON, has a diagnostic form, and
// written back the daemon's way reads equal. The same line read as a request (what our daemon
// does with a client's line, through the same record reader) holds to the same rules.
#include <cstdlib>
#include <string_view>

#include "pemto_proto/envelope.h"
#include "pemto_proto/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  schema::json::Reader any(text);
  bool well_formed = any.skip() && any.finish();
  if (auto request = pemto_proto::read_request(text)) {
    if (!well_formed) std::abort();
    auto again = pemto_proto::read_request(pemto_proto::to_json(*request));
    if (!again || !(*again == *request)) std::abort();
  }
  auto envelope = pemto_proto::read_envelope(text);
  if (!envelope) return 0;
  if (!well_formed) std::abort();
  if (envelope->data && envelope->data->debug().empty()) std::abort();
  auto again = pemto_proto::read_envelope(pemto_proto::to_json(*envelope));
  if (!again || !(*again == *envelope)) std::abort();
  return 0;
}
