/*
 * Sends one request line to a daemon's unix socket and reads one reply line back. `call`
 * serialises a request, runs it through `exchange`, and turns the reply envelope into either its
 * data or an error.
 */
#include "pemto_daemon/client.h"

#include <sys/socket.h>

#include "pemto_daemon/limits.h"
#include "pemto_daemon/socket_io.h"
#include "pemto_proto/envelope.h"

namespace mirvel::pemto_daemon {

Result<std::string> exchange(const std::filesystem::path& socket, std::string_view line,
                             std::chrono::milliseconds timeout, size_t max_reply) {
  // The deadline is taken once, so the write and the read share it: a slow write leaves less time
  // to wait for the reply.
  auto deadline = io::Clock::now() + timeout;
  auto fd = io::connect_unix(socket);
  if (!fd)
    return fail(std::move(fd.error()).context(fmt::format("connecting to {}", socket.native())));
  std::string out(line);
  out += '\n';
  if (auto w = io::write_all(fd->get(), out, deadline); !w)
    return fail(std::move(w.error()).context("writing the request"));
  auto reply = io::read_line(fd->get(), max_reply, deadline);
  if (!reply) return fail(std::move(reply.error()).context("reading the reply"));
  return reply;
}

Result<pemto_proto::ResponseData> call(const std::filesystem::path& socket,
                                       const pemto_proto::Request& request,
                                       std::chrono::milliseconds timeout) {
  std::string line;
  pemto_proto::write_request(line, request);
  // Any reply line is limited to kMaxLineBytes; a longer reply fails the exchange.
  auto reply = exchange(socket, line, timeout, kMaxLineBytes);
  if (!reply) return unexpected(std::move(reply.error()));
  auto envelope = pemto_proto::read_envelope(*reply);
  if (!envelope) return fail(std::move(envelope.error()).context("parsing the reply"));
  // An error envelope that carries no error object still fails, with its message given as
  // "unknown".
  if (!envelope->ok)
    return fail(
        fmt::format("pemto error: {}", envelope->error ? envelope->error->message : "unknown"));
  // An ok envelope must carry data; a bare ok is treated as a failure.
  if (!envelope->data) return fail("ok reply without data");
  return std::move(*envelope->data);
}

}  // namespace mirvel::pemto_daemon
