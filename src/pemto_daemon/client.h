// One exchange with a content daemon over its socket: a request line out, a reply line back. The
// daemon uses it to fetch from and push to other daemons; tests use it to drive the daemon.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pemto_proto/request.h"
#include "pemto_proto/response.h"

namespace mirvel::pemto_daemon {

// Writes `line` and a line feed to the daemon at `socket` and returns its reply line (without
// the line feed). The whole exchange must end within `timeout`; a reply line is at most
// `max_reply` bytes.
Result<std::string> exchange(const std::filesystem::path& socket, std::string_view line,
                             std::chrono::milliseconds timeout, size_t max_reply);

// One request: the reply's data when the envelope says ok, else an error carrying the daemon's
// message ("pemto error: …").
Result<pemto_proto::ResponseData> call(const std::filesystem::path& socket,
                                       const pemto_proto::Request& request,
                                       std::chrono::milliseconds timeout);

}  // namespace mirvel::pemto_daemon
