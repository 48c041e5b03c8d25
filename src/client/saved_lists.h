// The user's lists kept across runs in the data directory: the places engaged recently
// (recents.bin), the places marked as favourites (favourites.bin) and the reply links already
// shown (replies.seen). The files are bare records back to back, no header and no count:
// 20-byte gesture keys newest first, and 32-byte association digests oldest first.
//
// The files are read once at start and rewritten whole after every change, each through a
// temporary sibling that is synced and renamed. The writing happens on a worker of the lists'
// own, so a change never waits for the disk: a file is written with its newest bytes, and bytes
// overtaken by a newer change before their turn are skipped. A crash or an exit mid-write leaves
// the previous file whole (and a temporary sibling that the next start clears away). Reading never
// trusts them: a file is read only up to the most its list can hold, a partial record at its end is
// dropped with a word on standard error, and a file that cannot be read or is larger than any we
// write is left exactly as it is: its list starts empty and lives in memory for the run, so nothing
// on disk is lost.
//
// Only the UI thread touches these lists; there is no lock.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/gesture_key.h"
#include "schema/common.h"
#include "schema/wire.h"

namespace mirvel::client {

inline constexpr std::string_view kRecentsFileName = "recents.bin";
inline constexpr std::string_view kFavouritesFileName = "favourites.bin";
inline constexpr std::string_view kSeenRepliesFileName = "replies.seen";

inline constexpr size_t kKeyRecordBytes = GestureKey::kSize;
inline constexpr size_t kDigestRecordBytes = 32;

// The places page shows this many recent places; older ones fall off the end.
inline constexpr size_t kMaxRecents = 24;
// Favourites are added by hand, one tap each: nobody reaches this, but the file read has to stop
// somewhere (200 KB).
inline constexpr size_t kMaxFavourites = 10'000;
// Every reply link a peer publishes at a place we visit ends up here once shown, so peers make
// this grow. At the bound the oldest entries go: the worst that does is show an old invitation
// again. 2 MiB on disk.
inline constexpr size_t kMaxSeenReplies = 65'536;

// The whole records at the start of a list file, at most `max`. `tail_bytes` counts the bytes
// of a partial record at the end; `overlong` says that more whole records followed the first
// `max`.
template <class T>
struct ListRecords {
  std::vector<T> items;
  size_t tail_bytes = 0;
  bool overlong = false;
};

ListRecords<GestureKey> decode_keys(std::span<const uint8_t> bytes, size_t max);
ListRecords<schema::Digest> decode_digests(std::span<const uint8_t> bytes, size_t max);
wire::Bytes encode_keys(std::span<const GestureKey> keys);
wire::Bytes encode_digests(std::span<const schema::Digest> digests);

// Writes list files on a worker thread, one file at a time, each with the newest bytes given
// for it. Shared by the lists of one data directory.
class ListWriter {
 public:
  ListWriter();
  // Whether the last write of a file failed: a data directory that stays unwritable is reported
  // once, not at every change.
  struct Failing;
  // Queues `bytes` for `path`, replacing bytes queued for it and not yet taken; returns at once.
  void put(const std::filesystem::path& path, wire::Bytes bytes, std::shared_ptr<Failing> failing);
  // Blocks until every queued write is done (tests, and a clean end).
  void flush() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One list's file: where it is, whether this run may write it, and whether the last write
// failed.
class ListFile {
 public:
  ListFile() = default;
  ListFile(std::optional<std::filesystem::path> path, bool writable);

  const std::optional<std::filesystem::path>& path() const { return path_; }
  bool writable() const { return path_.has_value() && writable_; }
  // Replaces the file with `bytes` (through `writer` once given one, else at once); a failure
  // is reported on standard error once until a write succeeds again. Does nothing for a list
  // that is not written this run.
  void save(std::span<const uint8_t> bytes);
  void write_through(std::shared_ptr<ListWriter> writer) { writer_ = std::move(writer); }

 private:
  std::optional<std::filesystem::path> path_;
  bool writable_ = false;
  std::shared_ptr<ListWriter::Failing> failing_;
  std::shared_ptr<ListWriter> writer_;
};

// The three lists, as the session holds them.
class SavedLists {
 public:
  // Reads the three files from `data_dir`; without a data directory every list starts empty and
  // is never written. Temporary siblings that a killed writer left behind are cleared away.
  explicit SavedLists(const std::optional<std::filesystem::path>& data_dir);
  SavedLists(SavedLists&&) = default;
  SavedLists& operator=(SavedLists&&) = default;
  // Waits for the lists' writes still under way.
  ~SavedLists();
  // The lists of the current data directory (none when it cannot be determined).
  static SavedLists from_default_data_dir();

  // Newest first.
  const std::vector<GestureKey>& recents() const { return recents_; }
  const std::vector<GestureKey>& favourites() const { return favourites_; }

  // A place was engaged: entries of the same place go, the key comes first, at most
  // `kMaxRecents` stay; then recents.bin is rewritten.
  void note_recent(const GestureKey& key);

  bool is_favourite(const GestureKey& key) const;
  // Removes the first favourite of the same place, or puts the key first when there is none;
  // then favourites.bin is rewritten. At `kMaxFavourites` a new favourite is refused with a
  // word on standard error, and false is returned; otherwise true.
  bool toggle_favourite(const GestureKey& key);

  bool is_reply_seen(const schema::Digest& digest) const;
  // Adds the digests not seen yet (the oldest going past `kMaxSeenReplies`) and, when at least
  // one was new, rewrites replies.seen. Returns how many were new.
  size_t mark_replies_seen(std::span<const schema::Digest> digests);
  size_t seen_reply_count() const { return seen_order_.size(); }
  // Blocks until every change so far is on disk, or has failed (tests).
  void flush() const;

  const ListFile& recents_file() const { return recents_file_; }
  const ListFile& favourites_file() const { return favourites_file_; }
  const ListFile& seen_file() const { return seen_file_; }

 private:
  void save_seen();

  std::vector<GestureKey> recents_;
  std::vector<GestureKey> favourites_;
  // Oldest first: the order of the file, and the order they go in.
  std::deque<schema::Digest> seen_order_;
  std::unordered_set<schema::Digest, schema::DigestHash> seen_;

  ListFile recents_file_;
  ListFile favourites_file_;
  ListFile seen_file_;
  std::shared_ptr<ListWriter> writer_;
};

}  // namespace mirvel::client
