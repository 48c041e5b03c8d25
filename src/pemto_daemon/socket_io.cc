/*
 * Implements the deadline-bounded Unix socket calls. Every read and write first waits in poll
 * through wait_for, which, when a stop flag is given, splits its wait into slices of at most
 * kStopCheck, so a stopping daemon is noticed within 200 ms. The read or write that follows uses
 * MSG_DONTWAIT, so a readiness that turns out false leads back to the wait instead of blocking
 * past the deadline. connect_unix and listen_unix only build the address and the socket.
 */
#include "pemto_daemon/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mirvel::pemto_daemon::io {

namespace {

// How often a wait looks at its stop flag.
constexpr auto kStopCheck = std::chrono::milliseconds(200);

// The path must leave room for a terminating zero in sun_path; addr is zero-initialised, so the
// byte after the copied path is already zero, and a path of sizeof sun_path minus one bytes is the
// longest accepted.
Result<sockaddr_un> unix_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.empty() || p.size() >= sizeof addr.sun_path)
    return fail(
        fmt::format("socket path {} is empty or longer than {} bytes", p, sizeof addr.sun_path - 1),
        ErrorKind::InvalidInput);
  std::memcpy(addr.sun_path, p.data(), p.size());
  return addr;
}

// Waits for `events` on `fd`: true when ready, an error at the deadline or on stop.
Result<void> wait_for(int fd, short events, Clock::time_point deadline,
                      const std::atomic<bool>* stop) {
  for (;;) {
    if (stop && stop->load()) return fail("the daemon is stopping", ErrorKind::Interrupted);
    auto now = Clock::now();
    if (now >= deadline) return fail("timed out", ErrorKind::TimedOut);
    // The added millisecond makes up for the truncating cast: with 0.4 ms left, poll would get 0
    // and return at once, spinning until the deadline; with 1 ms it sleeps past it, and the next
    // pass reports TimedOut.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                std::chrono::milliseconds(1);
    if (stop) left = std::min<std::chrono::milliseconds>(left, kStopCheck);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file_io::os_error());
    }
    // Zero means the slice ran out, so the loop checks the stop flag and the deadline again;
    // readiness also covers error and hang-up, which the caller's recv or send then reports.
    if (n > 0) return {};
  }
}

}  // namespace

Result<file_io::UniqueFd> connect_unix(const std::filesystem::path& path) {
  auto addr = unix_address(path);
  if (!addr) return unexpected(std::move(addr.error()));
  file_io::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(file_io::os_error());
  // A connect interrupted by a signal is tried again; any other failure is returned as the system
  // error.
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0)
      return fd;
    if (errno != EINTR) return fail(file_io::os_error());
  }
}

Result<file_io::UniqueFd> listen_unix(const std::filesystem::path& path, int backlog) {
  auto addr = unix_address(path);
  if (!addr) return unexpected(std::move(addr.error()));
  file_io::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(file_io::os_error());
  // The socket file appears with the permissions the umask leaves; none but the owner may
  // connect, so it is created under a umask that leaves nothing to others.
  mode_t old = ::umask(077);
  int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  // The bind error is saved before umask is restored, so no later call can overwrite it.
  int bind_errno = errno;
  ::umask(old);
  if (bound != 0) return fail(Error::from_errno(bind_errno));
  // When listen fails, the socket file that bind just created is removed, so the path is free for
  // another attempt.
  if (::listen(fd.get(), backlog) != 0) {
    Error e = file_io::os_error();
    ::unlink(path.c_str());
    return fail(std::move(e));
  }
  return fd;
}

Result<std::string> read_line(int fd, size_t limit, Clock::time_point deadline,
                              const std::atomic<bool>* stop) {
  std::string line;
  char buf[65536];
  for (;;) {
    if (auto w = wait_for(fd, POLLIN, deadline, stop); !w) return unexpected(std::move(w.error()));
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(file_io::os_error());
    }
    // At the end of the stream, whatever was gathered is returned as the line, possibly empty.
    if (n == 0) return line;
    std::string_view got(buf, static_cast<size_t>(n));
    // Bytes after the first line feed in this chunk are discarded, not kept for a later call.
    size_t nl = got.find('\n');
    size_t take = nl == std::string_view::npos ? got.size() : nl;
    // The limit is checked before appending: with a limit of 10, 8 bytes held and 3 more before
    // the line feed, 11 exceeds 10 and the call fails even though the line ends here.
    if (line.size() + take > limit)
      return fail(fmt::format("a line longer than {} bytes", limit), ErrorKind::InvalidData);
    line.append(got.substr(0, take));
    if (nl != std::string_view::npos) return line;
  }
}

Result<void> write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // No stop flag is passed, so only the deadline bounds a write.
    if (auto w = wait_for(fd, POLLOUT, deadline, nullptr); !w) return w;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would end
    // the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(file_io::os_error());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void wait_for_close(int fd, Clock::time_point deadline, const std::atomic<bool>& stop) {
  char buf[4096];
  for (;;) {
    // Any failed wait (deadline, stop or system error) ends the wait without a report.
    if (!wait_for(fd, POLLIN, deadline, &stop)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return;
    // Received data is dropped; a hard error ends the wait just as a close does.
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
  }
}

}  // namespace mirvel::pemto_daemon::io
