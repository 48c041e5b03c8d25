// Time in the protocol core. Tables never read a clock: every operation that needs the time
// takes the caller's monotonic instant, so tests drive time by hand.
#pragma once

#include <chrono>
#include <cstdint>

namespace mirvel {

using MonoClock = std::chrono::steady_clock;
// Wall-clock time: only for what is stated to others (publication and retraction times, file
// headers), never for timers.
using WallTime = std::chrono::system_clock::time_point;
using Instant = MonoClock::time_point;
using Duration = MonoClock::duration;

// Whole seconds from `earlier` to `later`; a difference that would be negative counts as zero.
inline uint64_t whole_secs_since(Instant later, Instant earlier) {
  if (later <= earlier) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count());
}

// `later - earlier`, never negative.
inline Duration saturating_since(Instant later, Instant earlier) {
  return later > earlier ? later - earlier : Duration::zero();
}

// Whole seconds since the UNIX epoch; 0 for a clock set before it.
inline uint64_t unix_secs(WallTime t = std::chrono::system_clock::now()) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

}  // namespace mirvel
