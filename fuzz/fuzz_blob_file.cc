// Hostile blob files in the store's directory (a copied or damaged data directory): the store
// opens whatever is there without crashing and without reading past the file's bound; it holds a
// file's blob exactly when the file decodes and its blob is the one its summary names; what it
// holds describes the blob as the blob itself says (author, kind, time, size), whatever the
// file's summary claimed; and it reads back unchanged.
//
// Input: the bytes of one file, written into a fresh directory under a name that is not its
// digest's (the loader renames it).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "content/blob.h"
#include "content/blob_store.h"

namespace {

using namespace mirvel;
using namespace mirvel::node;
namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("mirvel-fuzz-blob-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto decoded = decode_blob_file(bytes);
  if (!decoded) return 0;
  if (decoded->read > size) std::abort();
  const Stored* file = &decoded->stored;
  const bool valid = verify_blob(file->blob, file->summary.digest).has_value();
  // Checked on the file's own bytes, as the store checks it, the verdict is the same.
  if (verify_blob(file->blob, file->summary.digest, bytes.first(decoded->read)).has_value() !=
      valid)
    std::abort();
  // Only a file that could load is written: the others would only fill the log with the
  // loader's complaints, and their bytes already went through the same reading.
  if (!valid) return 0;

  const fs::path& dir = scratch();
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "0000.blob", std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto store = BlobStore::persistent(dir);
  if (!store) std::abort();
  const Digest digest = file->summary.digest;
  auto held = (*store)->get(digest);
  auto summary = (*store)->summary(digest);
  if ((*store)->len() != 1 || !held || !summary) std::abort();
  if (wire::encode(*held) != wire::encode(file->blob)) std::abort();
  if (summary->author != held->author || summary->kind != held->kind ||
      summary->published != held->published || summary->bytes != held->payload.size())
    std::abort();
  if (!fs::exists(dir / blob_file_name(digest))) std::abort();
  return 0;
}
