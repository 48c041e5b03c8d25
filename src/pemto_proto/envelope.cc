/*
 * Reads and writes the envelope around each reply line. `read_envelope` hands `json::read_struct`
 * a fixed three-field shape and routes each field index to the reader for `ok`, `data` or `error`.
 * It then calls `r.finish()` so that nothing may follow the envelope. `write_envelope` always
 * writes "ok" and writes "data" and "error" only when present, and `to_json` collects that output
 * into a fresh string.
 */
#include "pemto_proto/envelope.h"

#include "pemto_proto/json_fields.h"

namespace mirvel::pemto_proto {

namespace {

// The position of each field here is the index that the switch below receives, so reordering this
// array would send members to the wrong field. "data" and "error" are Defaulted, so a reply may
// leave them out.
constexpr json::Field kEnvelopeFields[] = {
    {"ok"}, {"data", json::Presence::Defaulted}, {"error", json::Presence::Defaulted}};
constexpr json::Shape kEnvelopeShape{"struct Envelope", kEnvelopeFields};

}  // namespace

Result<Envelope> read_envelope(std::string_view text) {
  json::Reader r(text);
  Envelope envelope;
  auto ok = json::read_struct(r, kEnvelopeShape, [&](json::Reader& r, size_t f) -> Result<void> {
    switch (f) {
      case 0:
        return json::assign(envelope.ok, r.read_bool("a boolean"));
      case 1:
        return detail::read_value(r, envelope.data);
      default:
        return detail::read_value(r, envelope.error);
    }
  });
  if (!ok) return unexpected(std::move(ok.error()));
  if (auto end = r.finish(); !end) return unexpected(std::move(end.error()));
  return envelope;
}

void write_envelope(std::string& out, const Envelope& envelope) {
  json::Writer w(out);
  w.begin_object();
  w.key("ok");
  w.boolean(envelope.ok);
  if (envelope.data) {
    w.key("data");
    write_response(w, *envelope.data);
  }
  if (envelope.error) {
    w.key("error");
    detail::write_value(w, *envelope.error);
  }
  w.end_object();
}

std::string to_json(const Envelope& envelope) {
  std::string out;
  write_envelope(out, envelope);
  return out;
}

}  // namespace mirvel::pemto_proto
