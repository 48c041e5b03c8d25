/*
 * Runs thread bodies under a catch-all that reports failures to standard error, raises the calling
 * thread's priority, and starts named detached threads, turning a failure to start one into an
 * error result.
 */
#include "base/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

namespace mirvel {

bool run_guarded(std::string_view name, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    // The name is a string_view that need not end in NUL, so its length is passed through %.*s.
    std::fprintf(stderr, "thread '%.*s' failed: %s\n", static_cast<int>(name.size()), name.data(),
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "thread '%.*s' failed: unknown exception\n",
                 static_cast<int>(name.size()), name.data());
  }
  return false;
}

bool favour_this_thread() {
  // On Linux a nice value set through the thread id applies to that thread alone.
  constexpr int kFavouredNice = -10;
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kFavouredNice) == 0;
}

Result<void> spawn_detached(std::string_view name, std::function<void()> body) {
  if (name.size() > kMaxThreadName) {
    return fail(fmt::format("thread name '{}' is longer than {} bytes", name, kMaxThreadName),
                ErrorKind::InvalidInput);
  }
  try {
    // The name is copied into a std::string because the view may not outlive this call and
    // pthread_setname_np needs a NUL-terminated name; the thread owns both copies after detach.
    std::thread t([name = std::string(name), body = std::move(body)] {
      if (!name.empty()) pthread_setname_np(pthread_self(), name.c_str());
      run_guarded(name, body);
    });
    t.detach();
  } catch (const std::system_error& e) {
    return fail(Error::from_errno(e.code().value()).context(fmt::format("spawn thread '{}'", name)));
  }
  return {};
}

}  // namespace mirvel
