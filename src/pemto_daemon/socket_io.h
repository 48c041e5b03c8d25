// Unix stream sockets with deadlines: every wait is bounded, so neither a stalled peer nor a
// stalled client can hold a thread for longer than its deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_io.h"

namespace mirvel::pemto_daemon::io {

using Clock = std::chrono::steady_clock;

// Connects to the socket at `path`.
Result<file_io::UniqueFd> connect_unix(const std::filesystem::path& path);

// Listens on a new socket at `path` (which must not exist), readable and writable by its owner
// only.
Result<file_io::UniqueFd> listen_unix(const std::filesystem::path& path, int backlog);

// Reads up to and including the first line feed, or to the end of the stream, and returns the
// line without its line feed. Fails with kind InvalidData past `limit` bytes, with TimedOut at
// `deadline`, and with Interrupted once `stop` (when given) is set.
Result<std::string> read_line(int fd, size_t limit, Clock::time_point deadline,
                              const std::atomic<bool>* stop = nullptr);

// Writes all of `bytes` before `deadline`.
Result<void> write_all(int fd, std::string_view bytes, Clock::time_point deadline);

// Waits until the other end closes the connection, `deadline` passes or `stop` is set; whatever
// else it sends is read and dropped.
void wait_for_close(int fd, Clock::time_point deadline, const std::atomic<bool>& stop);

}  // namespace mirvel::pemto_daemon::io
