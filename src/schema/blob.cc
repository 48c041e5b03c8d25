#include "schema/blob.h"

namespace mirvel::schema::blob {

Bytes canonical_bytes(const Blob& blob) {
  // Starting from the author's bytes rather than an empty buffer also keeps GCC 12's
  // -Wstringop-overflow from misjudging the first insertion.
  Bytes out(blob.author.bytes.begin(), blob.author.bytes.end());
  out.reserve(64 + blob.payload.size());
  wire::Writer w(out);
  w.write(blob.published);
  w.write(blob.kind);
  w.write(blob.payload);
  return out;
}

}  // namespace mirvel::schema::blob
