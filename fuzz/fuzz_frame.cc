// Hostile datagrams: decoding never crashes, never reads out of bounds and never allocates more
// than the input backs; whatever decodes re-encodes to a frame that decodes equal, and the
// encoding is canonical from then on.
#include <cstdlib>

#include "schema/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mirvel::schema::Frame;
  auto frame = Frame::decode(std::span(data, size));
  if (!frame) return 0;
  auto bytes = Frame::encode(*frame);
  if (!bytes) std::abort();
  if (bytes->size() > size) std::abort();  // only shorter varint forms can change the size
  auto again = Frame::decode(*bytes);
  if (!again || !(*again == *frame)) std::abort();
  auto bytes_again = Frame::encode(*again);
  if (!bytes_again || *bytes_again != *bytes) std::abort();
  (void)mirvel::wire::debug(*frame);
  return 0;
}
