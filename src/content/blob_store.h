// The node's own store of blobs, keyed by digest: what it published and what it fetched. Opened
// on a directory, it mirrors every blob into one file there so that the store survives a restart.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/keyed_hash.h"
#include "base/poison_mutex.h"
#include "content/blob.h"

namespace mirvel::node {

// One entry of the store.
struct Stored {
  Summary summary;
  Blob blob;
};

// A blob file is written only by us and holds one blob no bigger than a fetch answer (16 MiB, its
// variant tag included) after a summary of at most 126 bytes; the margin is generous. Nothing
// past this many bytes is ever read from a file, and no bigger file is ever written.
inline constexpr size_t kMaxFetchAnswerBytes = size_t{16} << 20;
inline constexpr size_t kMaxBlobFileBytes = kMaxFetchAnswerBytes + 4096;

// "<first 16 digest bytes in lowercase hex>.blob"
std::string blob_file_name(const Digest& digest);

// The summary and blob at the front of a blob file's bytes, and how many bytes they took; none
// when they do not decode. Whether the blob is the one the summary names is the caller's to
// check.
struct BlobFile {
  Stored stored;
  size_t read = 0;
};
std::optional<BlobFile> decode_blob_file(std::span<const uint8_t> bytes);

// How far a blob the store accepted got towards surviving a restart.
enum class Persisted {
  // Its file is written and synced.
  File,
  // The store keeps no files: the blob lasts as long as the process.
  MemoryOnly,
  // Its file could not be written: the blob is held for this run only.
  Failed,
};

struct Accepted {
  Digest digest{};
  Persisted persisted = Persisted::File;
  // Why the file could not be written, when `persisted` is Failed.
  std::optional<Error> persist_error;

  bool survives_restart() const { return persisted == Persisted::File; }
};

class BlobStore {
 public:
  // An empty store kept only in memory; it never touches the file system.
  BlobStore() = default;
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  // Creates `dir` when needed and loads every blob file in it. A file that cannot be read,
  // decoded or verified is reported on standard error and left alone.
  static Result<std::shared_ptr<BlobStore>> persistent(const std::filesystem::path& dir);

  // Signs a new blob and keeps it. Fails only when signing does; a blob whose file could not be
  // written is still held and served, and the answer says so.
  Result<Accepted> publish(const Identity& identity, const GestureKey& gesture_key, Kind kind,
                           wire::Bytes payload, uint64_t published, const SocketAddr& host);

  // Keeps a blob received from elsewhere once it matches `digest` and is properly signed; the
  // stored summary takes author, kind, time and size from the blob itself.
  Result<Accepted> ingest(Blob blob, const Digest& digest, const GestureKey& gesture_key,
                          const SocketAddr& host);
  // The same for a blob just decoded from `read_from` (a fetch answer, say), which is checked on
  // those bytes where they lie: see verify_blob.
  Result<Accepted> ingest(Blob blob, const Digest& digest, const GestureKey& gesture_key,
                          const SocketAddr& host, std::span<const uint8_t> read_from);

  std::optional<Blob> get(const Digest& digest) const;
  // The stored entry itself, shared rather than copied: it never changes, so a server can send
  // a large blob from it while the store goes on.
  std::shared_ptr<const Stored> held(const Digest& digest) const;
  std::optional<Summary> summary(const Digest& digest) const;
  // In no particular order.
  std::vector<Summary> all_summaries() const;
  size_t len() const;
  bool is_empty() const { return len() == 0; }

  // Whether the digest was held. A blob file of that name is deleted whether or not it was; when
  // that fails the result is the error, and the blob stays held and served, so that the removal
  // can be tried again. A missing file is no failure.
  Result<bool> remove(const Digest& digest);

  const std::optional<std::filesystem::path>& directory() const { return dir_; }

 private:
  // Entries are immutable once built, so a reader copies a blob out after releasing the lock.
  using Map = std::unordered_map<Digest, std::shared_ptr<const Stored>, schema::DigestHash>;

  // File work for one digest, and the map change that goes with it, run under that digest's
  // stripe so that concurrent calls for one digest leave the map and the directory agreeing.
  static constexpr size_t kFileStripes = 64;

  std::mutex& stripe(const Digest& digest) { return stripes_[digest[0] % kFileStripes]; }
  Accepted keep(std::shared_ptr<const Stored> entry);
  // Writes the entry's file; nothing when the store has no directory.
  Result<void> persist(const Stored& entry) const;
  // Keeps a blob already checked against `digest`.
  Result<Accepted> keep_checked(Blob blob, const Digest& digest, const GestureKey& gesture_key,
                                const SocketAddr& host);

  std::optional<std::filesystem::path> dir_;
  std::array<std::mutex, kFileStripes> stripes_;
  mutable PoisonMutex<Map> entries_;
};

}  // namespace mirvel::node
