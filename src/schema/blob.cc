#include "schema/blob.h"

namespace mirvel::schema::blob {

Bytes canonical_bytes(const Blob& blob) {
  Bytes out;
  wire::Writer w(out);
  w.write(blob.author);
  w.write(blob.published);
  w.write(blob.kind);
  w.write(blob.payload);
  return out;
}

}  // namespace mirvel::schema::blob
