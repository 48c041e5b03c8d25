// The daemon's store, a directory holding
//
//   blobs/<hash>   each content in a file of its own, named by the lowercase hex BLAKE3 hash of
//                  its bytes;
//   meta.json      {"node_id": "<64 hex>", "pins": {"<hash>": {"open_lan": true}, …}}, with
//                  "holds": <n> beside "open_lan" for content pinned more than once.
//
// Both are written crash-safe: a temporary sibling, fsync, rename. Other files in the directory
// are left alone (our program keeps its own work files beside an adopted store).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pemto_proto/request.h"

namespace mirvel::pemto_daemon {

// Content pinned by several clients (the programs of two users sharing a daemon, a fetch beside a
// program's own copy) stays until each has unpinned it: every "pin" is a hold, every "unpin"
// gives one back. A file without "holds" (an earlier build wrote none) holds each pin once.
struct Pin {
  pemto_proto::PinPolicy policy;
  uint64_t holds = 1;
  friend bool operator==(const Pin&, const Pin&) = default;
};

struct Meta {
  std::string node_id;
  std::map<std::string, Pin> pins;
  friend bool operator==(const Meta&, const Meta&) = default;
};

// The hash of `bytes` in canonical form.
std::string content_hash(std::span<const uint8_t> bytes);

class Store {
 public:
  // Opens the store in `dir`, creating it, `blobs` and `meta.json` (with a fresh random node id)
  // where missing. Temporary files left by an interrupted write are removed. A `meta.json` that
  // cannot be read is an error: its pins are not to be dropped silently.
  static Result<Store> open(const std::filesystem::path& dir);

  const std::filesystem::path& dir() const { return dir_; }
  // The meta as it was when the store was opened.
  const Meta& meta() const { return meta_; }
  // Rewrites meta.json. A failure mostly leaves the old file in place; but when only the sync of
  // the directory after the rename failed, the new file has taken its place, and `in_place` (when
  // given) is set: a restart reads the new meta, though a crash of the machine may still bring
  // back the old.
  Result<void> save_meta(const Meta& meta, bool* in_place = nullptr) const;

  // Stores content (at most `kMaxBlobBytes`) and returns its hash once its file and the
  // directory entry naming it are synced, also for content already held, which counts as stored
  // now (see `younger_than`).
  Result<std::string> put(std::span<const uint8_t> bytes) const;
  // The content of a canonical hash; an error of kind NotFound when it is not held, and an error
  // when the file no longer hashes to its name.
  Result<std::vector<uint8_t>> read(std::string_view hash) const;
  // The size of held content.
  std::optional<uint64_t> size(std::string_view hash) const;
  // Whether the content was stored less than `age` ago.
  bool younger_than(std::string_view hash, std::chrono::seconds age) const;
  Result<void> remove(std::string_view hash) const;
  // The hashes of all held content.
  std::vector<std::string> hashes() const;

  std::filesystem::path blob_path(std::string_view hash) const;

 private:
  std::filesystem::path dir_;
  Meta meta_;
};

}  // namespace mirvel::pemto_daemon
