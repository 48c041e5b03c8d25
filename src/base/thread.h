// Starting background threads. Every thread body runs inside a guard that catches whatever
// escapes it, prints the failure and ends only that thread: a failure in the background never
// takes the process down. Starting a thread can itself fail (resource limits); that is an error
// for the caller to handle, never a crash of the calling loop.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace mirvel {

// Linux truncates nothing for us: pthread_setname_np refuses names over 15 bytes.
inline constexpr size_t kMaxThreadName = 15;

// Starts `body` on a new detached thread named `name` (at most 15 bytes; empty for an unnamed
// thread).
Result<void> spawn_detached(std::string_view name, std::function<void()> body);

// Asks the scheduler to run the calling thread ahead of ordinary work (a nice value of -10), for
// threads that must keep pace with a sound device. An unprivileged process may not be allowed
// to; the thread then runs as it was. Returns whether it was allowed.
bool favour_this_thread();

// Runs `body`, printing anything it throws to standard error as
// "thread '<name>' failed: <what>". Returns false when it threw.
bool run_guarded(std::string_view name, const std::function<void()>& body) noexcept;

}  // namespace mirvel
