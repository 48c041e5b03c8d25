#include "schema/frame.h"

#include <fmt/format.h>

namespace mirvel::schema {

namespace {
// Room made up front for an encoded frame: most frames fit, so the buffer is allocated once;
// larger ones simply grow.
constexpr size_t kEncodeReserve = 512;
}  // namespace

std::string DecodeError::debug() const {
  if (auto* m = std::get_if<Malformed>(&value))
    return fmt::format("Malformed({})", wire::name(m->kind));
  const auto& v = std::get<Version>(value);
  return fmt::format("Version {{ got: {}, expected: {} }}", v.got, v.expected);
}

expected<Bytes, WireError> Frame::encode(const Frame& frame) {
  Bytes out;
  out.reserve(kEncodeReserve);
  wire::encode_into(out, frame);
  return out;
}

expected<Frame, DecodeError> Frame::decode(std::span<const uint8_t> datagram) {
  wire::Reader r(datagram);
  Frame frame;
  if (!r.read_into(frame)) return unexpected(DecodeError{DecodeError::Malformed{r.error()}});
  if (frame.version != SCHEMA_VERSION)
    return unexpected(DecodeError{DecodeError::Version{frame.version, SCHEMA_VERSION}});
  return frame;
}

}  // namespace mirvel::schema
