// The JSON form of a blob `Summary`, as the daemon content plane keeps it in its index file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "schema/blob.h"
#include "schema/json.h"

namespace mirvel::schema::blob {

// Writes the summary object into a document being written: byte arrays as arrays of decimal
// numbers, the kind as {"Variant": {fields}}, the host as "192.0.2.1:9041" or
// "[fe80::1%3]:443".
void write_json(json::Writer& w, const Summary& summary);
// The summary as a document of its own, pretty printed with `indent` per level from `level` on.
std::string to_json(const Summary& summary, std::string_view indent = "  ", size_t level = 0);

// Reads a summary value (an object in any member order, or an array of the seven fields) from
// a document being read.
Result<Summary> read_json(json::Reader& r);
// Reads a document holding one summary and nothing else but whitespace.
Result<Summary> summary_from_json(std::string_view text);

// The parts on their own, for records that embed them.
void write_json(json::Writer& w, const Kind& kind);
Result<Kind> read_kind_json(json::Reader& r);
Result<Codec> read_codec_json(json::Reader& r);
// A socket address as a JSON string.
Result<SocketAddr> read_socket_addr_json(json::Reader& r);

}  // namespace mirvel::schema::blob
