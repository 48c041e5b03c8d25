/*
 * Converts a Request to one JSON object and reads one back. Writing puts "type" from kTypes first,
 * then the active variant's fields through `write_members`. Reading lets `read_internally_tagged`
 * look up "type" among kTypes. The resulting index goes through `with_alternative` to the variant
 * type, whose fields are read against `variant_shape`. `read_pin_policy` is `read_value` on a
 * PinPolicy.
 */
#include "pemto_proto/request.h"

#include "pemto_proto/json_fields.h"

namespace mirvel::pemto_proto {

void write_request(std::string& out, const Request& request) {
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string(request.type());
  std::visit([&](const auto& v) { detail::write_members(w, v); }, request.value);
  w.end_object();
}

std::string to_json(const Request& request) {
  std::string out;
  write_request(out, request);
  return out;
}

Result<PinPolicy> read_pin_policy(json::Reader& r) {
  PinPolicy policy;
  if (auto ok = detail::read_value(r, policy); !ok) return unexpected(std::move(ok.error()));
  return policy;
}

Result<Request> read_request(std::string_view text) {
  json::Reader r(text);
  Request request;
  auto ok = json::read_internally_tagged(
      r, "type", Request::kTypes, "internally tagged enum Request",
      [&](size_t index, json::TaggedContent& content) {
        return detail::with_alternative<Request::Variant>(
            index, [&]<class V>(std::in_place_type_t<V>) -> Result<void> {
              V v{};
              auto fields = content.read_fields(
                  detail::variant_shape<V>("Request"),
                  [&](json::Reader& r, size_t f) { return detail::read_field(r, v, f); });
              if (!fields) return fields;
              request.value = std::move(v);
              return {};
            });
      });
  if (!ok) return unexpected(std::move(ok.error()));
  // `finish` runs only after the whole object has been read, so any extra content after the
  // request fails the read.
  if (auto end = r.finish(); !end) return unexpected(std::move(end.error()));
  return request;
}

}  // namespace mirvel::pemto_proto
