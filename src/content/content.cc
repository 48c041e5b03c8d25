/*
 * Gives every plane a default recording count, built only from its own all_summaries.
 */
#include "content/content.h"

#include <variant>

namespace mirvel::node {

size_t ContentPlane::recordings() {
  size_t n = 0;
  // Each call copies and scans every summary, so the cost grows with the store.
  for (const auto& s : all_summaries())
    if (std::holds_alternative<schema::blob::Recording>(s.kind)) ++n;
  return n;
}

}  // namespace mirvel::node
