// The envelope that every reply line of the content daemon holds: {"ok":true,"data":{…}} or
// {"ok":false,"error":{"code":"not_found","message":"…"}}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pemto_proto/response.h"
#include "schema/wire.h"

namespace mirvel::pemto_proto {

// Written "bad_request", "invalid_argument", "not_found", "io", "internal", "unimplemented".
MIRVEL_ENUM(ErrorCode, BadRequest, InvalidArgument, NotFound, Io, Internal, Unimplemented);

struct ApiError {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
  MIRVEL_RECORD(ApiError, code, message);
};

struct Envelope {
  // Whether the request succeeded: then `data` carries the reply, else `error` says why. The two
  // are independent here; what a missing one means is the caller's business.
  bool ok = false;
  std::optional<ResponseData> data;
  std::optional<ApiError> error;

  static Envelope success(ResponseData data) { return {true, std::move(data), std::nullopt}; }
  static Envelope failure(ErrorCode code, std::string message) {
    return {false, std::nullopt, ApiError{code, std::move(message)}};
  }
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The JSON names of the error codes, in enumeration order.
inline constexpr std::string_view kErrorCodes[] = {
    "bad_request", "invalid_argument", "not_found", "io", "internal", "unimplemented"};

// Reads the text of one reply line: one envelope (an object, or an array [ok, data, error]) and
// then only blanks, tabs, carriage returns and line feeds. A failure carries one message, that of
// the first fault met; nothing of the reply is kept.
Result<Envelope> read_envelope(std::string_view text);

// Appends the envelope as one compact JSON object, absent members left out, without a line feed
// (the daemon's side).
void write_envelope(std::string& out, const Envelope& envelope);
std::string to_json(const Envelope& envelope);

}  // namespace mirvel::pemto_proto
