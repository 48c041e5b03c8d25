// Reading and writing the daemon protocol's records field by field, from one declaration: each
// record's MIRVEL_RECORD names its fields (the JSON names) and types, and `JsonShape<T>` adds how
// each may be absent. Internal to the protocol's readers and writers.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pemto_proto/envelope.h"
#include "pemto_proto/request.h"
#include "pemto_proto/response.h"
#include "schema/json.h"
#include "schema/wire.h"

namespace mirvel::pemto_proto::detail {

// Each record gets its specialization from PEMTO_JSON_SHAPE below. If a record type reaches the
// record branch of `read_value` without one, `JsonShape<T>::kShape` does not compile.
template <class T>
struct JsonShape;

// The shape's names must be the record's fields, in order: the two declarations cannot drift.
template <class T, size_t N>
constexpr bool names_match(const json::Field (&fields)[N]) {
  // The counts are compared first, so `fields[i++]` never reads past the array. Then the names are
  // compared pairwise, and `&&` stops at the first mismatch. Example: PinPolicy has one wire
  // field, "open_lan", and kFields is {"open_lan"}, so N is 1 and the single comparison holds.
  constexpr size_t n = std::tuple_size_v<decltype(T::wire_fields())>;
  if (n != N) return false;
  bool same = true;
  size_t i = 0;
  std::apply([&](const auto&... f) { ((same = same && f.name == fields[i++].name), ...); },
             T::wire_fields());
  return same;
}

// Because of the static_assert, renaming, adding or reordering a field in MIRVEL_RECORD without
// updating the matching entry here fails the build. `excess` names a `json::Excess` enumerator:
// ApiError uses TrailingCharacters and every other record uses InvalidLength.
#define PEMTO_JSON_SHAPE(T, expecting, excess, ...)                                \
  template <>                                                                      \
  struct JsonShape<T> {                                                            \
    static constexpr json::Field kFields[] = {__VA_ARGS__};                        \
    static_assert(names_match<T>(kFields));                                        \
    static constexpr json::Shape kShape{expecting, kFields, json::Excess::excess}; \
  }

using json::Presence;

// A field listed without a Presence takes the default of `json::Field`. Only the fields marked
// Defaulted or Optional are given another presence.
PEMTO_JSON_SHAPE(PinPolicy, "struct PinPolicy", InvalidLength, {"open_lan", Presence::Defaulted});
PEMTO_JSON_SHAPE(RelayInfo, "struct RelayInfo", InvalidLength, {"url"}, {"connected"},
                 {"last_error", Presence::Defaulted}, {"auth_denied", Presence::Defaulted});
PEMTO_JSON_SHAPE(GlobalStatus, "struct GlobalStatus", InvalidLength, {"version"}, {"protocol"},
                 {"node_id", Presence::Optional}, {"store_path"}, {"pins"}, {"connected_peers"},
                 {"relays", Presence::Defaulted});
PEMTO_JSON_SHAPE(HashStatus, "struct HashStatus", InvalidLength, {"hash"}, {"have_bytes"},
                 {"total_bytes", Presence::Optional}, {"complete"}, {"pinned"}, {"active_peers"});
PEMTO_JSON_SHAPE(PinInfo, "struct PinInfo", InvalidLength, {"hash"}, {"policy"}, {"complete"},
                 {"have_bytes"}, {"total_bytes", Presence::Defaulted});
PEMTO_JSON_SHAPE(PeerInfo, "struct PeerInfo", InvalidLength, {"node_id"}, {"connected"});
PEMTO_JSON_SHAPE(ApiError, "struct ApiError", TrailingCharacters, {"code"}, {"message"});

// The JSON names of an enumeration's values.
inline std::span<const std::string_view> json_names(ErrorCode) {
  // `write_value` uses the enum's numeric value as an index into these spans, and `read_value`
  // turns the index of a matched name back into the enum. So each list must follow enumeration
  // order: index 0, "reflink-or-copy", is ReflinkOrCopy.
  return kErrorCodes;
}
inline std::span<const std::string_view> json_names(MaterializeMode) {
  static constexpr std::string_view names[] = {"reflink-or-copy", "copy"};
  return names;
}

// This forward declaration is needed because `read_field` calls `read_value` and the record branch
// of `read_value` calls `read_field`.
template <class T>
Result<void> read_value(json::Reader& r, T& out);

// Reads field `index` of `rec` from the reader.
template <class T>
Result<void> read_field(json::Reader& r, T& rec, size_t index) {
  // The fold walks every field but reads only the one whose position equals `index`. For example,
  // index 2 of HashStatus reads into `total_bytes`. A read failure is passed back through `out`.
  Result<void> out;
  size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((i++ == index ? (void)(out = read_value(r, rec.*(f.ptr))) : void()), ...);
      },
      T::wire_fields());
  return out;
}

// The shape of a variant's fields, "struct variant {Enum}::{Variant}": every field required but
// an optional one, which may also be left off the end of an array.
template <class V>
const json::Shape& variant_shape(std::string_view enum_name) {
  // These are function-local statics, so they are built once per V on the first call. The
  // `expecting` text keeps the `enum_name` of that first call.
  static constexpr size_t n = std::tuple_size_v<decltype(V::wire_fields())>;
  static const std::string expecting =
      fmt::format("struct variant {}::{}", enum_name, V::kWireName);
  // Presence comes from each field's type: a `std::optional` field is Defaulted, any other field
  // is Required. For example, Request::Status's `hash` is Defaulted and Materialize's `mode` is
  // Required. `V{}` appears only inside decltype, so it is never evaluated.
  static const std::array<json::Field, n> fields = [] {
    std::array<json::Field, n> out{};
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((out[i++] =
                json::Field{f.name,
                            wire::is_optional<std::remove_cvref_t<decltype(V{}.*(f.ptr))>>::value
                                ? Presence::Defaulted
                                : Presence::Required}),
           ...);
        },
        V::wire_fields());
    return out;
  }();
  static const json::Shape shape{expecting, fields, json::Excess::InvalidLength};
  return shape;
}

// Calls `f` with `std::in_place_type<A>` for the alternative A of `Variant` at `index`.
template <class Variant, class F>
Result<void> with_alternative(size_t index, F&& f) {
  Result<void> out;
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((I == index ? (void)(out = f(std::in_place_type<std::variant_alternative_t<I, Variant>>))
                 : void()),
     ...);
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
  return out;
}

// Each branch is chosen at compile time. The string and bool branches come before the integer
// branches, and the optional and vector branches come before the generic record branch.
template <class T>
Result<void> read_value(json::Reader& r, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return json::assign(out, r.read_string("a string"));
  } else if constexpr (std::is_same_v<T, bool>) {
    return json::assign(out, r.read_bool("a boolean"));
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return json::assign(out, r.read_uint(std::numeric_limits<uint64_t>::max(), "u64"));
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    // The reader is bounded at 4294967295, so the narrowing cast below cannot lose bits. A larger
    // number fails as a read error.
    auto v = r.read_uint(std::numeric_limits<uint32_t>::max(), "u32");
    if (!v) return unexpected(std::move(v.error()));
    out = static_cast<uint32_t>(*v);
    return {};
  } else if constexpr (wire::is_optional<T>::value) {
    // Null is detected from the next token's type before anything is consumed. `read_null` then
    // consumes the null, and the optional ends up empty.
    auto t = r.peek();
    if (!t) return unexpected(std::move(t.error()));
    if (*t == json::Type::Null) {
      out.reset();
      return r.read_null("a value");
    }
    // The value is read into a fresh object, so a failed read returns before the assignment and
    // leaves `out` as it was.
    typename T::value_type v{};
    if (auto x = read_value(r, v); !x) return x;
    out = std::move(v);
    return {};
  } else if constexpr (wire::is_vector<T>::value) {
    // The vector is cleared first so earlier contents never mix with the input. If a read fails
    // partway, the vector keeps only the elements read so far.
    out.clear();
    return json::read_array(r, "a sequence", [&](json::Reader& r, size_t) -> Result<void> {
      typename T::value_type v{};
      if (auto x = read_value(r, v); !x) return x;
      out.push_back(std::move(v));
      return {};
    });
  } else if constexpr (wire::WireEnum<T>) {
    return json::read_enum(r, json_names(T{}),
                           [&](json::Reader& r, size_t i, json::VariantForm form) {
                             // `i` is the position of the matched name in `json_names(T{})`, which
                             // is why those lists must follow enumeration order.
                             out = static_cast<T>(i);
                             return json::unit_variant(r, form);
                           });
  } else if constexpr (std::is_same_v<T, ResponseData>) {
    return json::assign(out, read_response(r));
  } else {
    // Any type not caught by the branches above must be a record. The static_assert turns an
    // unsupported field type into a clear compile error.
    static_assert(wire::Record<T>, "no JSON form for this type");
    return json::read_struct(r, JsonShape<T>::kShape,
                             [&](json::Reader& r, size_t f) { return read_field(r, out, f); });
  }
}

template <class T>
void write_members(json::Writer& w, const T& rec);

template <class T>
void write_value(json::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    // Bool is tested first, so it is written as true or false and never reaches this numeric
    // branch. Both uint32_t and uint64_t are written here.
    w.uint(v);
  } else if constexpr (wire::is_optional<T>::value) {
    if (v) {
      write_value(w, *v);
    } else {
      // `write_members` skips empty optional members, so null is written only for an empty
      // optional that is not a record member, such as one held directly in a vector.
      w.null();
    }
  } else if constexpr (wire::is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v)
      write_value(w, e);
    w.end_array();
  } else if constexpr (wire::WireEnum<T>) {
    w.string(json_names(v)[static_cast<size_t>(v)]);
  } else if constexpr (std::is_same_v<T, ResponseData>) {
    write_response(w, v);
  } else {
    static_assert(wire::Record<T>, "no JSON form for this type");
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }
}

// Writes each field as a member of the object being written; absent optional fields are left out.
template <class T>
void write_members(json::Writer& w, const T& rec) {
  // Empty optional members produce no key at all, which matches the Defaulted or Optional presence
  // that the readers allow for them. `(void)one` keeps the lambda from being reported unused when
  // `wire_fields()` is empty and the fold never calls it.
  auto one = [&](const auto& field) {
    const auto& v = rec.*(field.ptr);
    if constexpr (wire::is_optional<std::remove_cvref_t<decltype(v)>>::value) {
      if (!v) return;
    }
    w.key(field.name);
    write_value(w, v);
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, T::wire_fields());
  (void)one;
}

}  // namespace mirvel::pemto_proto::detail
