// Time in the protocol core. Tables never read a clock: every operation that needs the time
// takes the caller's monotonic instant, so tests drive time by hand.
#pragma once

#include <chrono>
#include <cstdint>

namespace mirvel {

using MonoClock = std::chrono::steady_clock;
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

}  // namespace mirvel
