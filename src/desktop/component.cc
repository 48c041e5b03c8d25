/*
 * Flushes stdout and stderr, then ends the process immediately with status 101.
 */
#include "desktop/component.h"

#include <cstdio>
#include <cstdlib>

namespace mirvel::app::mailbox_detail {

void die_after_failed_update() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace mirvel::app::mailbox_detail
