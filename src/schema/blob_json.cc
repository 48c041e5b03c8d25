/*
 * Converts a blob `Summary`, its `Kind` and its `Codec` to and from JSON through `json::Writer`
 * and `json::Reader`. Writing always emits the summary as an object, with keys in a fixed order.
 * It emits a kind as a one-key object naming the variant, such as {"StateMachine": {"version":
 * 2}}. Reading goes through `json::read_struct` and `json::read_enum`, so it also accepts the
 * array form of a record and a bare variant name where those helpers allow it. The name tables
 * here are position-indexed and must stay in step with the `Kind` alternatives, the `Codec`
 * enumerators and the switch arms below.
 */
#include "schema/blob_json.h"

#include <limits>

namespace mirvel::schema::blob {

namespace {

// The order must match the alternatives of `Kind`: `write_json` indexes this table with
// `kind.index()`, and `read_kind_json` maps a found position back to an alternative through its
// switch.
constexpr std::string_view kKindNames[] = {"Recording", "ServiceManifest", "StateMachine",
                                           "GesturePath", "Association"};
// A name's position becomes the codec value through `static_cast<Codec>(i)`, so entries follow the
// enumerator values.
constexpr std::string_view kCodecNames[] = {"Opus"};

// Positions here are the field indexes that the switch in `read_json` dispatches on, and in the
// array form they are also the element positions.
constexpr json::Field kSummaryFields[] = {{"gesture_key"}, {"digest"}, {"author"}, {"kind"},
                                          {"published"},   {"bytes"},  {"host"}};
constexpr json::Shape kSummaryShape{"struct Summary", kSummaryFields};

constexpr json::Field kRecordingFields[] = {{"codec"}, {"duration_ms"}};
constexpr json::Field kFormatFields[] = {{"format"}};
constexpr json::Field kVersionFields[] = {{"version"}};
// Parallel to `kKindNames`: entry i describes the fields of variant i. The last three variants
// share the single `version` field.
constexpr json::Shape kKindShapes[] = {
    {"struct variant Kind::Recording", kRecordingFields},
    {"struct variant Kind::ServiceManifest", kFormatFields},
    {"struct variant Kind::StateMachine", kVersionFields},
    {"struct variant Kind::GesturePath", kVersionFields},
    {"struct variant Kind::Association", kVersionFields},
};

// Each byte is written as a decimal number, so the bytes {1, 255} become [1,255].
void write_bytes(json::Writer& w, std::span<const uint8_t> bytes) {
  w.begin_array();
  for (uint8_t b : bytes)
    w.uint(b);
  w.end_array();
}

// `read_uint` already refuses anything above 65535, so the narrowing cast cannot truncate. Input
// 65536 fails as "invalid value: integer `65536`, expected u16".
Result<uint16_t> read_u16(json::Reader& r) {
  auto v = r.read_uint(std::numeric_limits<uint16_t>::max(), "u16");
  if (!v) return unexpected(std::move(v.error()));
  return static_cast<uint16_t>(*v);
}

// Reads a one-field kind (`ServiceManifest`, `StateMachine`, `GesturePath`, `Association`).
template <class V>
Result<void> read_u16_variant(json::Reader& r, json::VariantForm form, const json::Shape& shape,
                              Kind& out) {
  // `V` is the one-field kind being read. It is assigned to `out` only after every field has read
  // successfully, so a failure leaves `out` unchanged.
  V v;
  auto ok = json::struct_variant(r, form, shape, [&](json::Reader& r, size_t) -> Result<void> {
    auto x = read_u16(r);
    if (!x) return unexpected(std::move(x.error()));
    // These shapes have a single field, so the field index is ignored and the value is stored
    // through the member pointer of V's first wire field.
    v.*(std::get<0>(V::wire_fields()).ptr) = *x;
    return {};
  });
  if (!ok) return ok;
  out = v;
  return {};
}

}  // namespace

// The variant name key wraps an object of fields. For example, `ServiceManifest` with format 3
// becomes {"ServiceManifest":{"format":3}}.
void write_json(json::Writer& w, const Kind& kind) {
  w.begin_object();
  w.key(kKindNames[kind.index()]);
  w.begin_object();
  if (auto* rec = std::get_if<Recording>(&kind)) {
    w.key("codec");
    // `wire_enum_names` is indexed by the enumerator's numeric value to find its name.
    w.string(wire_enum_names(rec->codec)[static_cast<uint32_t>(rec->codec)]);
    w.key("duration_ms");
    w.uint(rec->duration_ms);
  } else if (auto* sm = std::get_if<ServiceManifest>(&kind)) {
    w.key("format");
    w.uint(sm->format);
  } else {
    w.key("version");
    std::visit(
        [&](const auto& v) {
          if constexpr (requires { v.version; }) w.uint(v.version);
        },
        kind);
  }
  w.end_object();
  w.end_object();
}

void write_json(json::Writer& w, const Summary& s) {
  w.begin_object();
  w.key("gesture_key");
  write_bytes(w, s.gesture_key.bytes);
  w.key("digest");
  write_bytes(w, s.digest);
  w.key("author");
  write_bytes(w, s.author.bytes);
  w.key("kind");
  write_json(w, s.kind);
  w.key("published");
  w.uint(s.published);
  w.key("bytes");
  w.uint(s.bytes);
  w.key("host");
  // The host is written as its `to_string` text, which `read_socket_addr_json` parses back.
  w.string(s.host.to_string());
  w.end_object();
}

std::string to_json(const Summary& summary, std::string_view indent, size_t level) {
  std::string out;
  json::Writer w(out, indent, level);
  write_json(w, summary);
  return out;
}

Result<Codec> read_codec_json(json::Reader& r) {
  // This initial value is overwritten by the visitor whenever `read_enum` succeeds; it is returned
  // only then.
  Codec codec = Codec::Opus;
  auto ok = json::read_enum(r, kCodecNames, [&](json::Reader& r, size_t i, json::VariantForm form) {
    codec = static_cast<Codec>(i);
    return json::unit_variant(r, form);
  });
  if (!ok) return unexpected(std::move(ok.error()));
  return codec;
}

Result<Kind> read_kind_json(json::Reader& r) {
  Kind kind;
  auto ok = json::read_enum(
      r, kKindNames, [&](json::Reader& r, size_t i, json::VariantForm form) -> Result<void> {
        switch (i) {
          case 0: {
            Recording rec;
            auto fields = json::struct_variant(
                r, form, kKindShapes[0], [&](json::Reader& r, size_t f) -> Result<void> {
                  // Field 0 is `codec` and field 1 is `duration_ms`, per `kRecordingFields`.
                  // `json::assign` stores the value only on success.
                  if (f == 0) return json::assign(rec.codec, read_codec_json(r));
                  return json::assign(rec.duration_ms,
                                      r.read_uint(std::numeric_limits<uint32_t>::max(), "u32"));
                });
            if (!fields) return fields;
            kind = rec;
            return {};
          }
          case 1:
            return read_u16_variant<ServiceManifest>(r, form, kKindShapes[1], kind);
          case 2:
            return read_u16_variant<StateMachine>(r, form, kKindShapes[2], kind);
          case 3:
            return read_u16_variant<GesturePath>(r, form, kKindShapes[3], kind);
          // `read_enum` passes only indexes that name an entry of `kKindNames`, so this arm is
          // reached for index 4 alone.
          default:
            return read_u16_variant<Association>(r, form, kKindShapes[4], kind);
        }
      });
  if (!ok) return unexpected(std::move(ok.error()));
  return kind;
}

Result<SocketAddr> read_socket_addr_json(json::Reader& r) {
  auto text = r.read_string("socket address");
  if (!text) return unexpected(std::move(text.error()));
  auto addr = SocketAddr::parse(*text);
  // A well-formed string that `SocketAddr::parse` rejects fails here, for example "localhost".
  if (!addr) return fail(r.error("invalid socket address syntax"));
  return *addr;
}

Result<Summary> read_json(json::Reader& r) {
  Summary s;
  auto ok = json::read_struct(r, kSummaryShape, [&](json::Reader& r, size_t f) -> Result<void> {
    switch (f) {
      case 0:
        return json::read_byte_array(r, s.gesture_key.bytes);
      case 1:
        return json::read_byte_array(r, s.digest);
      case 2:
        return json::read_byte_array(r, s.author.bytes);
      case 3:
        return json::assign(s.kind, read_kind_json(r));
      case 4:
        return json::assign(s.published, r.read_uint(UINT64_MAX, "u64"));
      case 5:
        return json::assign(s.bytes, r.read_uint(std::numeric_limits<uint32_t>::max(), "u32"));
      default:
        // Field 6, `host`, is the last entry of `kSummaryFields`.
        return json::assign(s.host, read_socket_addr_json(r));
    }
  });
  if (!ok) return unexpected(std::move(ok.error()));
  return s;
}

Result<Summary> summary_from_json(std::string_view text) {
  json::Reader r(text);
  auto s = read_json(r);
  if (!s) return s;
  // This rejects anything but whitespace after the summary. For example, "{...} x" fails with
  // "trailing characters".
  if (auto end = r.finish(); !end) return unexpected(std::move(end.error()));
  return s;
}

}  // namespace mirvel::schema::blob
