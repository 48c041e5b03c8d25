/*
 * Reads and writes the ResponseData object tagged by "kind". Both directions pick the alternative
 * by its index in kKinds. Status and HashStatus wrap a record whose members sit beside "kind":
 * those members are read against the inner record's JsonShape and written from `v.status`. Every
 * other alternative uses its own fields through `variant_shape`. `debug` hands the variant to
 * `wire::debug`.
 */
#include "pemto_proto/response.h"

#include "pemto_proto/json_fields.h"

namespace mirvel::pemto_proto {

namespace {

// `Status` and `HashStatus` carry a record whose members stand beside "kind".
template <class V>
concept Flattened =
    std::is_same_v<V, ResponseData::Status> || std::is_same_v<V, ResponseData::HashStatus>;

}  // namespace

std::string ResponseData::debug() const {
  return wire::debug(value);
}

Result<ResponseData> read_response(json::Reader& r) {
  ResponseData data;
  auto ok = json::read_internally_tagged(
      r, "kind", ResponseData::kKinds, "internally tagged enum ResponseData",
      [&](size_t index, json::TaggedContent& content) {
        return detail::with_alternative<ResponseData::Variant>(
            index, [&]<class V>(std::in_place_type_t<V>) -> Result<void> {
              V v{};
              Result<void> fields;
              // For a Flattened alternative, the field indices `f` refer to the inner record, so
              // the reads go to `v.status`, not to `v`.
              if constexpr (Flattened<V>) {
                using Inner = decltype(v.status);
                fields = content.read_fields(
                    detail::JsonShape<Inner>::kShape,
                    [&](json::Reader& r, size_t f) { return detail::read_field(r, v.status, f); });
              } else {
                fields = content.read_fields(
                    detail::variant_shape<V>("ResponseData"),
                    [&](json::Reader& r, size_t f) { return detail::read_field(r, v, f); });
              }
              if (!fields) return fields;
              data.value = std::move(v);
              return {};
            });
      });
  // Unlike `read_request`, this does not call `finish`. The value is the "data" member inside an
  // envelope, and after it comes back `read_envelope` calls `finish` on the reader.
  if (!ok) return unexpected(std::move(ok.error()));
  return data;
}

void write_response(json::Writer& w, const ResponseData& data) {
  w.begin_object();
  w.key("kind");
  w.string(data.kind());
  std::visit(
      [&]<class V>(const V& v) {
        if constexpr (Flattened<V>) {
          detail::write_members(w, v.status);
        } else {
          detail::write_members(w, v);
        }
      },
      data.value);
  w.end_object();
}

}  // namespace mirvel::pemto_proto
