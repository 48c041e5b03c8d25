// The bytes the program has allocated and not yet freed: what a table holds, measured as the
// difference across building it.
#pragma once

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIRVEL_HEAP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MIRVEL_HEAP_ASAN 1
#endif

#ifdef MIRVEL_HEAP_ASAN
// The sanitizer's runtime exports it; g++ installs no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace mirvel::testing {

inline size_t heap_in_use() {
#ifdef MIRVEL_HEAP_ASAN
  // The sanitizer's allocator stands in for malloc's, whose own count would read nothing.
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace mirvel::testing
