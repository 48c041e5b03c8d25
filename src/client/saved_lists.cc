/*
 * Keeps the lists of recent places, favourite places and seen reply links in memory and in
 * fixed-size record files under the data directory. Each file is a plain run of records. Loading
 * reads at most one record past its limit, and `Overlong` decides what happens to a longer file.
 * Every change re-encodes the whole list and hands it to its `ListFile`. That goes to a shared
 * `ListWriter`, whose detached thread writes the latest bytes per path. `flush` waits for that
 * thread, and the destructor calls it.
 */
#include "client/saved_lists.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/identity.h"
#include "base/print.h"
#include "base/thread.h"
#include "node/saved.h"

namespace mirvel::client {

namespace fs = std::filesystem;

namespace {

// A record's raw bytes, as they lie in the file.
auto& raw(GestureKey& k) {
  return k.bytes;
}
const auto& raw(const GestureKey& k) {
  return k.bytes;
}
auto& raw(schema::Digest& d) {
  return d;
}
const auto& raw(const schema::Digest& d) {
  return d;
}

// Splits `bytes` into whole `N`-byte records, keeps at most `max`, and counts the remainder. For
// example, with `N` 4, `max` 2 and 13 bytes, there are 3 whole records and 1 tail byte. That gives
// `overlong` true and keeps the first 2 records.
template <class T, size_t N>
ListRecords<T> decode_records(std::span<const uint8_t> bytes, size_t max) {
  ListRecords<T> out;
  const size_t whole = bytes.size() / N;
  out.tail_bytes = bytes.size() % N;
  out.overlong = whole > max;
  out.items.resize(std::min(whole, max));
  for (size_t i = 0; i < out.items.size(); ++i)
    std::memcpy(raw(out.items[i]).data(), bytes.data() + i * N, N);
  return out;
}

// `record_bytes` only sizes the reservation; each item contributes exactly the bytes `raw` gives
// for it.
template <class Range>
wire::Bytes encode_records(const Range& items, size_t record_bytes) {
  wire::Bytes out;
  out.reserve(std::size(items) * record_bytes);
  for (const auto& item : items)
    out.insert(out.end(), raw(item).begin(), raw(item).end());
  return out;
}

// How a list treats a file with more records than it holds.
enum class Overlong {
  // The list keeps only its first records anyway: take those, and write the file as usual.
  KeepFirst,
  // Not a file we wrote: leave it alone and keep the list in memory for this run.
  Refuse,
};

template <class T>
struct Loaded {
  std::vector<T> items;
  ListFile file;
};

// Reads one list file. `what` names its records in messages ("places", "reply links").
template <class T, size_t N>
Loaded<T> load_list(const std::optional<fs::path>& dir, std::string_view name, size_t max,
                    Overlong overlong, std::string_view what) {
  if (!dir) return {};
  const fs::path path = *dir / name;
  node::host::remove_stale_temps(path, std::chrono::system_clock::now());
  // One record past the limit tells a full list from a larger file.
  auto bytes = file_io::read_prefix(path, (max + 1) * N);
  // `max + 1` records is read so that `decode_records` can tell a full list from a larger file.
  // Any tail count then covers only the bytes read.
  if (!bytes) {
    // A missing file is a normal first run: the list starts empty and is written on its first
    // change.
    if (bytes.error().kind() == ErrorKind::NotFound) return {{}, ListFile(path, true)};
    mirvel::print_to(
        stderr, "WARN: {}: unreadable ({}), left as it is; changes are kept for this run only\n",
        path.string(), bytes.error());
    return {{}, ListFile(path, false)};
  }
  ListRecords<T> records = decode_records<T, N>(*bytes, max);
  // An overlong file only warns about being overlong; any partial record at its end goes
  // unmentioned.
  if (records.overlong) {
    if (overlong == Overlong::Refuse) {
      mirvel::print_to(
          stderr,
          "WARN: {}: more than {} {}, not a list of ours; left as it is, changes are kept "
          "for this run only\n",
          path.string(), max, what);
      // Returning a non-writable `ListFile` keeps every later `save` away from a file this code
      // did not produce.
      return {{}, ListFile(path, false)};
    }
    mirvel::print_to(stderr, "WARN: {}: more than {} {}, only the first {} kept\n", path.string(),
                     max, what, max);
  } else if (records.tail_bytes > 0) {
    mirvel::print_to(stderr, "WARN: {}: {} byte(s) of a partial record at the end ignored\n",
                     path.string(), records.tail_bytes);
  }
  return {std::move(records.items), ListFile(path, true)};
}

}  // namespace

ListRecords<GestureKey> decode_keys(std::span<const uint8_t> bytes, size_t max) {
  return decode_records<GestureKey, kKeyRecordBytes>(bytes, max);
}

ListRecords<schema::Digest> decode_digests(std::span<const uint8_t> bytes, size_t max) {
  return decode_records<schema::Digest, kDigestRecordBytes>(bytes, max);
}

wire::Bytes encode_keys(std::span<const GestureKey> keys) {
  return encode_records(keys, kKeyRecordBytes);
}

wire::Bytes encode_digests(std::span<const schema::Digest> digests) {
  return encode_records(digests, kDigestRecordBytes);
}

// ---- Writing

struct ListWriter::Failing {
  // One flag per file, shared with its queued writes, so each failing file warns once until one of
  // its writes succeeds again.
  std::atomic<bool> failing{false};
};

struct ListWriter::State {
  struct Pending {
    wire::Bytes bytes;
    std::shared_ptr<Failing> failing;
  };
  mutable std::mutex mu;
  mutable std::condition_variable idle;
  // Keyed by path, so a second `put` before the first is written replaces the older bytes: only
  // the newest contents of each file are written.
  std::map<fs::path, Pending> pending;
  // True while a `drain` is taking from `pending`; `put` starts a new one only when this is false.
  bool running = false;
};

namespace {

void write_list(const fs::path& path, std::span<const uint8_t> bytes,
                ListWriter::Failing& failing) {
  if (auto r = node::host::write_table(path, bytes); !r) {
    // `exchange` reports only the first failure of a run of failures; the `store(false)` on
    // success makes the next failure warn again.
    if (!failing.failing.exchange(true))
      mirvel::print_to(stderr, "WARN: {} not saved: {:#}; changes are kept for this run only\n",
                       path.string(), r.error());
    return;
  }
  failing.failing.store(false);
}

// Takes the queued writes one by one until none is left, then ends.
void drain(const std::shared_ptr<ListWriter::State>& s) {
  std::unique_lock lk(s->mu);
  while (!s->pending.empty()) {
    // Paths are taken in the map's order, not the order they were queued.
    auto next = s->pending.begin();
    const fs::path path = next->first;
    ListWriter::State::Pending p = std::move(next->second);
    s->pending.erase(next);
    // The lock is released during the write so `put` can queue more without waiting; the loop then
    // sees those writes when it locks again.
    lk.unlock();
    write_list(path, p.bytes, *p.failing);
    lk.lock();
  }
  // `running` is cleared only after `pending` was seen empty under the same lock, so a `put` in
  // between cannot leave its write unattended.
  s->running = false;
  s->idle.notify_all();
}

}  // namespace

ListWriter::ListWriter() : state_(std::make_shared<State>()) {}

void ListWriter::put(const fs::path& path, wire::Bytes bytes, std::shared_ptr<Failing> failing) {
  auto s = state_;
  {
    std::lock_guard lk(s->mu);
    s->pending[path] = State::Pending{std::move(bytes), std::move(failing)};
    // A drain under way will see this entry before it ends.
    if (s->running) return;
    s->running = true;
  }
  if (spawn_detached("list-writer", [s] { drain(s); })) return;
  // No thread to be had: the write is done here rather than lost.
  drain(s);
}

void ListWriter::flush() const {
  std::unique_lock lk(state_->mu);
  // Returns once nothing is queued and no drain runs, including a drain run on the calling thread.
  state_->idle.wait(lk, [&] { return !state_->running && state_->pending.empty(); });
}

// Each file gets its own failure flag, so one unwritable file does not silence another's warning.
ListFile::ListFile(std::optional<std::filesystem::path> path, bool writable)
    : path_(std::move(path)),
      writable_(writable),
      failing_(std::make_shared<ListWriter::Failing>()) {}

void ListFile::save(std::span<const uint8_t> bytes) {
  if (!writable()) return;
  // With a writer the bytes are copied and written later; without one they are written before
  // `save` returns.
  if (writer_)
    writer_->put(*path_, wire::Bytes(bytes.begin(), bytes.end()), failing_);
  else
    write_list(*path_, bytes, *failing_);
}

SavedLists::SavedLists(const std::optional<fs::path>& data_dir) {
  auto recents = load_list<GestureKey, kKeyRecordBytes>(data_dir, kRecentsFileName, kMaxRecents,
                                                        Overlong::KeepFirst, "places");
  recents_ = std::move(recents.items);
  recents_file_ = std::move(recents.file);

  auto favourites = load_list<GestureKey, kKeyRecordBytes>(
      data_dir, kFavouritesFileName, kMaxFavourites, Overlong::Refuse, "places");
  favourites_ = std::move(favourites.items);
  favourites_file_ = std::move(favourites.file);

  auto seen = load_list<schema::Digest, kDigestRecordBytes>(
      data_dir, kSeenRepliesFileName, kMaxSeenReplies, Overlong::Refuse, "reply links");
  // Duplicates in the file are dropped, and `seen_order_` keeps the first-seen order that eviction
  // relies on.
  for (const auto& d : seen.items)
    if (seen_.insert(d).second) seen_order_.push_back(d);
  seen_file_ = std::move(seen.file);

  // The writer is attached only after all three loads, so later saves are queued rather than
  // written inline.
  writer_ = std::make_shared<ListWriter>();
  for (ListFile* f : {&recents_file_, &favourites_file_, &seen_file_})
    f->write_through(writer_);
}

// Waits for queued writes so no change made in this run is left unwritten.
SavedLists::~SavedLists() {
  flush();
}

void SavedLists::flush() const {
  if (writer_) writer_->flush();
}

SavedLists SavedLists::from_default_data_dir() {
  auto dir = identity::default_data_dir();
  return SavedLists(dir ? std::optional<fs::path>(std::move(*dir)) : std::nullopt);
}

void SavedLists::note_recent(const GestureKey& key) {
  // With recents [A, B, C], noting B removes it and puts it at the front, giving [B, A, C]; the
  // last entry falls off only past `kMaxRecents`.
  std::erase_if(recents_, [&](const GestureKey& k) { return same_place(k, key); });
  recents_.insert(recents_.begin(), key);
  if (recents_.size() > kMaxRecents) recents_.resize(kMaxRecents);
  recents_file_.save(encode_keys(recents_));
}

bool SavedLists::is_favourite(const GestureKey& key) const {
  return std::any_of(favourites_.begin(), favourites_.end(),
                     [&](const GestureKey& k) { return same_place(k, key); });
}

bool SavedLists::toggle_favourite(const GestureKey& key) {
  auto it = std::find_if(favourites_.begin(), favourites_.end(),
                         [&](const GestureKey& k) { return same_place(k, key); });
  if (it != favourites_.end()) {
    favourites_.erase(it);
  } else if (favourites_.size() >= kMaxFavourites) {
    mirvel::print_to(stderr,
                     "WARN: {} favourite places already; remove one before adding another\n",
                     kMaxFavourites);
    // Only a full list refuses; a removal, or an addition below the limit, returns true and is
    // saved.
    return false;
  } else {
    favourites_.insert(favourites_.begin(), key);
  }
  favourites_file_.save(encode_keys(favourites_));
  return true;
}

bool SavedLists::is_reply_seen(const schema::Digest& digest) const {
  return seen_.contains(digest);
}

size_t SavedLists::mark_replies_seen(std::span<const schema::Digest> digests) {
  size_t added = 0;
  for (const auto& d : digests) {
    // Already-seen digests are skipped, so calling again with the same digests adds nothing and
    // writes nothing.
    if (!seen_.insert(d).second) continue;
    seen_order_.push_back(d);
    ++added;
    // Oldest first out: past `kMaxSeenReplies` the earliest remaining digest is forgotten, so the
    // file never exceeds the limit that loading refuses beyond.
    if (seen_order_.size() > kMaxSeenReplies) {
      seen_.erase(seen_order_.front());
      seen_order_.pop_front();
    }
  }
  if (added > 0) save_seen();
  return added;
}

void SavedLists::save_seen() {
  // This check skips encoding the list when the file cannot be written anyway. The records are
  // written oldest first, so reloading restores the same eviction order.
  if (!seen_file_.writable()) return;
  seen_file_.save(encode_records(seen_order_, kDigestRecordBytes));
}

}  // namespace mirvel::client
