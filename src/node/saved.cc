/*
 * Keeps the node's DHT contacts, provider records and retraction tombstones in files across
 * restarts. A save takes a snapshot under the node lock, compares its rows without their ages to
 * the bytes of the last successful write, and only on a difference encodes them with the
 * wall-clock time and replaces the file. A load reads a bounded prefix, decodes it, and restores
 * the rows under the node lock, aged by the wall-clock time since writing. Tombstones use a
 * fixed-width format of their own. `SavedTables` serialises every load and save through its mutex,
 * skips tombstone writes whose count-and-serial mark is unchanged, and keeps held retractions in
 * every written file until they are settled.
 */
#include "node/saved.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/print.h"

namespace mirvel::node {

namespace fs = std::filesystem;

namespace host {
namespace {

// When the saved time lies ahead of this run's clock the elapsed time is zero, not a wrapped huge
// value: saved_at 1000 read at 900 gives 0, so the rows are not aged at all.
uint64_t elapsed_since(uint64_t saved_at, WallTime wall) {
  const uint64_t now_secs = unix_secs(wall);
  return now_secs > saved_at ? now_secs - saved_at : 0;
}

void say_unreadable(const fs::path& path) {
  mirvel::print_to(stderr, "{}: unreadable, ignored\n", path.string());
}

// Saves a table when its rows (ages aside) differ from `last`.
template <class Rows, class File>
bool save_rows(const fs::path& path, Rows rows, wire::Bytes comparison, wire::Bytes& last,
               WallTime wall) {
  // The comparison bytes always carry the row count, so an empty `last` never matches and forces a
  // write.
  if (comparison == last) return false;
  const wire::Bytes bytes = wire::encode(File{unix_secs(wall), std::move(rows)});
  // On a failed write `last` is left alone, so the next call compares unequal again and retries.
  if (!write_table(path, bytes)) return false;
  last = std::move(comparison);
  return true;
}

// Reads and decodes a table file outside the lock; none when there is nothing to restore.
template <class File>
std::optional<File> read_rows(const fs::path& path, size_t limit,
                              std::optional<File> (*decode)(std::span<const uint8_t>)) {
  // One byte past the limit tells a file of exactly the limit from a larger one.
  auto bytes = file_io::read_prefix(path, limit + 1);
  // A file that cannot be read returns nothing silently; only a decode failure is reported. A file
  // over the limit arrives here with limit+1 bytes, and the decoder's size check refuses it.
  if (!bytes) return std::nullopt;
  auto file = decode(*bytes);
  if (!file) say_unreadable(path);
  return file;
}

}  // namespace

// Only key, peer and address go in; ages are left out, so a table whose rows have merely grown
// older compares equal and is not rewritten.
wire::Bytes contact_comparison_bytes(std::span<const dht::ContactRow> rows) {
  wire::Bytes out;
  wire::Writer w(out);
  w.varint(rows.size());
  for (const auto& r : rows) {
    w.write(r.key);
    w.write(r.peer);
    w.write(r.addr);
  }
  return out;
}

wire::Bytes provider_comparison_bytes(std::span<const dht::ProviderRow> rows) {
  wire::Bytes out;
  wire::Writer w(out);
  w.varint(rows.size());
  for (const auto& r : rows) {
    w.write(r.key);
    w.write(r.provider);
    w.write(r.listing);
  }
  return out;
}

namespace {

// Little-endian: v = 0x0102 stores 0x02 in p[0], 0x01 in p[1] and zeros in the other six bytes.
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

// Row layout: digest at 0, author at 32, issued at 64, received at 72, 80 bytes in all. No rows
// give empty bytes with no header, which decodes back to no rows.
wire::Bytes encode_tombstones(std::span<const TombstoneRow> rows) {
  if (rows.empty()) return {};
  wire::Bytes out(kTombstonesHeader.size() + rows.size() * kTombstoneReceiptRowBytes);
  std::memcpy(out.data(), kTombstonesHeader.data(), kTombstonesHeader.size());
  uint8_t* p = out.data() + kTombstonesHeader.size();
  for (const auto& r : rows) {
    std::memcpy(p, r.digest.data(), 32);
    std::memcpy(p + 32, r.author.bytes.data(), 32);
    put_u64(p + 64, r.issued);
    put_u64(p + 72, r.received.value_or(r.issued));
    p += kTombstoneReceiptRowBytes;
  }
  return out;
}

std::vector<TombstoneRow> decode_tombstones(std::span<const uint8_t> bytes) {
  // A file of the first form starts with a digest: 16 bytes spelling the header are as likely
  // as a hash collision.
  const bool receipts =
      bytes.size() >= kTombstonesHeader.size() &&
      std::memcmp(bytes.data(), kTombstonesHeader.data(), kTombstonesHeader.size()) == 0;
  if (receipts) bytes = bytes.subspan(kTombstonesHeader.size());
  // With the header, 16 + 165 bytes give 165 / 80 = 2 rows and the trailing 5 bytes are dropped;
  // without it, 150 bytes give 150 / 72 = 2 rows.
  const size_t row_bytes = receipts ? kTombstoneReceiptRowBytes : kTombstoneRowBytes;
  std::vector<TombstoneRow> rows(bytes.size() / row_bytes);
  const uint8_t* p = bytes.data();
  for (auto& r : rows) {
    std::memcpy(r.digest.data(), p, 32);
    std::memcpy(r.author.bytes.data(), p + 32, 32);
    r.issued = get_u64(p + 64);
    // First-form rows carry no receipt, so `received` is not set from the file.
    if (receipts) r.received = get_u64(p + 72);
    p += row_bytes;
  }
  return rows;
}

Result<void> write_table(const fs::path& path, std::span<const uint8_t> bytes) {
  return file_io::replace_file(path, bytes);
}

size_t remove_stale_temps(const fs::path& path, WallTime wall) {
  // A bare file name has its siblings looked for in the current directory.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string table = path.filename().string();
  const int64_t now = static_cast<int64_t>(unix_secs(wall));
  size_t removed = 0;
  std::error_code ec;
  // An error opening or advancing the directory ends the sweep quietly with what was removed so
  // far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!file_io::is_temp_sibling_name(p.filename().native(), table)) continue;
    struct stat st;
    // `lstat` with `S_ISREG` passes over symlinks and directories that happen to match the sibling
    // name.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Age is the file's mtime against this run's wall clock: now 10000 and mtime 7000 give 3000 <
    // 3600, so the file stays.
    if (now - static_cast<int64_t>(st.st_mtime) < kStaleTempSecs) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

bool save_contacts(const fs::path& path, PoisonMutex<Substrate>& node, Instant now,
                   wire::Bytes& last, WallTime wall) {
  // The lock lives only for this statement; building the comparison, encoding and writing happen
  // outside it.
  std::vector<dht::ContactRow> rows = node.lock()->dht.table.snapshot(now);
  wire::Bytes comparison = contact_comparison_bytes(rows);
  return save_rows<std::vector<dht::ContactRow>, ContactsFile>(path, std::move(rows),
                                                               std::move(comparison), last, wall);
}

std::optional<ContactsFile> decode_contacts(std::span<const uint8_t> bytes) {
  // The size check runs before decoding, so an oversized file never reaches the decoder.
  if (bytes.size() > kMaxContactsFileBytes) return std::nullopt;
  auto file = wire::decode<ContactsFile>(bytes);
  if (!file) return std::nullopt;
  // Every record the table makes carries its peer's node key, so a row that does not was forged
  // or garbled; taken in, it would sit at a point of the key space its peer does not own (and a
  // row naming this very node under another key would slip past the table's check of its own).
  std::erase_if(file->rows,
                [](const dht::ContactRow& r) { return r.key != dht::node_key(r.peer); });
  return std::move(*file);
}

std::optional<ProvidersFile> decode_providers(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxProvidersFileBytes) return std::nullopt;
  auto file = wire::decode<ProvidersFile>(bytes);
  if (!file) return std::nullopt;
  return std::move(*file);
}

uint64_t load_contacts(const fs::path& path, PoisonMutex<Substrate>& node, Instant now,
                       WallTime wall) {
  auto file = read_rows(path, kMaxContactsFileBytes, decode_contacts);
  if (!file) return 0;
  // The file's age in wall seconds is handed to the table's restore, which returns how many rows
  // it kept.
  const uint64_t elapsed = elapsed_since(file->saved_at, wall);
  return node.lock()->dht.table.restore(std::move(file->rows), elapsed, now);
}

bool save_providers(const fs::path& path, PoisonMutex<Substrate>& node, Instant now,
                    wire::Bytes& last, WallTime wall) {
  std::vector<dht::ProviderRow> rows = node.lock()->dht.store.snapshot(now);
  wire::Bytes comparison = provider_comparison_bytes(rows);
  return save_rows<std::vector<dht::ProviderRow>, ProvidersFile>(path, std::move(rows),
                                                                 std::move(comparison), last, wall);
}

uint64_t load_providers(const fs::path& path, PoisonMutex<Substrate>& node, Instant now,
                        WallTime wall) {
  auto file = read_rows(path, kMaxProvidersFileBytes, decode_providers);
  if (!file) return 0;
  const uint64_t elapsed = elapsed_since(file->saved_at, wall);
  return node.lock()->dht.store.restore(std::move(file->rows), elapsed, now);
}

Result<void> write_tombstone_rows(const fs::path& path, std::span<const TombstoneRow> rows,
                                  WallTime wall) {
  // The file's modification time is set to `wall`, which `load` later reads back as the moment the
  // receipts were reckoned against.
  return file_io::replace_file_dated(path, encode_tombstones(rows),
                                     static_cast<int64_t>(unix_secs(wall)));
}

bool save_tombstone_rows(const fs::path& path, std::span<const TombstoneRow> rows, WallTime wall) {
  return write_tombstone_rows(path, rows, wall).has_value();
}

uint64_t tombstone_age(const TombstoneRow& row, uint64_t written, WallTime wall) {
  // A retraction is passed on as it is made, so its time stands in for a receipt not saved.
  const uint64_t received = row.received.value_or(row.issued);
  // Example: issued 1000 with no receipt, file written at 1600, now 2600: 600 at writing plus 1000
  // since gives 1600, provided 1000 is under the pause cap. A receipt later than the file's date
  // counts as 0.
  const uint64_t at_writing = written > received ? written - received : 0;
  const uint64_t since = std::min(elapsed_since(written, wall), kMaxCountedPauseSecs);
  return at_writing + since;
}

std::vector<TombstoneRow> load_tombstone_rows(const fs::path& path) {
  auto bytes = file_io::read_prefix(path, kMaxTombstonesFileBytes);
  if (!bytes) return {};
  auto rows = decode_tombstones(*bytes);
  // Rows of the first form are shorter: as many bytes hold more of them.
  if (rows.size() > BlobDiscovery::kMaxTombstones) rows.resize(BlobDiscovery::kMaxTombstones);
  return rows;
}

}  // namespace host

// Without a data directory all three paths are absent, and every load and save then skips those
// tables.
TablePaths TablePaths::in(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return {};
  return {*data_dir / kContactsFileName, *data_dir / kProvidersFileName,
          *data_dir / kTombstonesFileName};
}

void SavedTables::locate(TablePaths paths) {
  std::lock_guard lk(mu_);
  paths_ = std::move(paths);
}

TablePaths SavedTables::paths() const {
  std::lock_guard lk(mu_);
  return paths_;
}

void SavedTables::load(PoisonMutex<Substrate>& node, Instant now, WallTime wall) {
  std::lock_guard lk(mu_);
  // Stale temporary siblings are cleared before anything is read or written.
  for (const auto& path : {paths_.contacts, paths_.providers, paths_.tombstones})
    if (path) host::remove_stale_temps(*path, wall);
  std::vector<TombstoneRow> rows;
  // The file is dated when its receipts were reckoned; one that lost its date (copied, say)
  // counts as written now.
  uint64_t written = unix_secs(wall);
  if (paths_.tombstones) {
    rows = host::load_tombstone_rows(*paths_.tombstones);
    if (auto at = file_io::modified_secs(*paths_.tombstones))
      written = static_cast<uint64_t>(std::max<int64_t>(*at, 0));
  }
  {
    auto s = node.lock();
    for (const auto& row : rows)
      s->discovery.restore_aged_tombstone(row, now, host::tombstone_age(row, written, wall));
    // The mark taken after restoring makes the first pass skip rewriting the tombstones just
    // loaded.
    tomb_saved_ = {s->discovery.tombstone_count(), s->discovery.tombstone_serial()};
  }
  if (paths_.providers) {
    uint64_t n = host::load_providers(*paths_.providers, node, now, wall);
    if (n > 0)
      mirvel::print_to(stderr, "restored {} provider record(s) from {}\n", n,
                       paths_.providers->string());
  }
  if (paths_.contacts) {
    uint64_t n = host::load_contacts(*paths_.contacts, node, now, wall);
    if (n > 0)
      mirvel::print_to(stderr, "restored {} contact(s) from {}\n", n, paths_.contacts->string());
  }
}

void SavedTables::save_rows_locked(PoisonMutex<Substrate>& node, bool due, bool force_providers,
                                   Instant now, WallTime wall) {
  if (due && paths_.contacts)
    host::save_contacts(*paths_.contacts, node, now, contacts_last_, wall);
  if (due && paths_.providers) {
    // Clearing `last` makes the comparison differ, so the file is rewritten with fresh ages. 300
    // is a multiple of 60, so a forced pass is always also a due pass.
    if (force_providers) providers_last_.clear();
    host::save_providers(*paths_.providers, node, now, providers_last_, wall);
  }
}

void SavedTables::save(PoisonMutex<Substrate>& node, uint64_t pass, Instant now, WallTime wall) {
  std::lock_guard lk(mu_);
  // Pass 60 saves contacts and providers; pass 61 only checks the tombstones.
  const bool due = pass % kSaveEveryPasses == 0;
  save_rows_locked(node, due, pass % kProvidersForcedEveryPasses == 0, now, wall);
  if (!paths_.tombstones) return;
  {
    auto s = node.lock();
    const TombMark mark{s->discovery.tombstone_count(), s->discovery.tombstone_serial()};
    // Only a change is worth the copy under the lock; a write that failed is tried again with
    // the other tables, not every second.
    if (mark == tomb_saved_ || (mark == tomb_failed_ && !due)) return;
  }
  (void)write_tombstones_locked(node, now, wall);
}

// Callers hold `mu_`. The mark and the snapshot come from one lock, so the mark describes exactly
// the rows written.
Result<void> SavedTables::write_tombstones_locked(PoisonMutex<Substrate>& node, Instant now,
                                                  WallTime wall) {
  std::vector<TombstoneRow> rows;
  TombMark mark;
  {
    auto s = node.lock();
    mark = {s->discovery.tombstone_count(), s->discovery.tombstone_serial()};
    rows = s->discovery.tombstones_snapshot(now, unix_secs(wall));
  }
  // A pending retraction is newer than one the node holds of the same blob by the same author.
  for (const TombstoneRow& p : pending_) {
    std::erase_if(
        rows, [&](const TombstoneRow& r) { return r.digest == p.digest && r.author == p.author; });
    // The pending row takes the place of any node row with the same digest and author.
    rows.push_back(p);
  }
  auto written = host::write_tombstone_rows(*paths_.tombstones, rows, wall);
  if (written) {
    // A success clears any earlier failure, so later passes compare against this mark alone.
    tomb_saved_ = mark;
    tomb_failed_.reset();
  } else {
    tomb_failed_ = mark;
  }
  return written;
}

Result<void> SavedTables::hold(const TombstoneRow& row, PoisonMutex<Substrate>& node, Instant now,
                               WallTime wall) {
  std::lock_guard lk(mu_);
  if (!paths_.tombstones) return {};
  // At 16 held retractions a further one is refused before anything is written.
  if (pending_.size() >= kMaxPending)
    return fail(Error::format("{} withdrawals are under way already", pending_.size()));
  pending_.push_back(row);
  auto written = write_tombstones_locked(node, now, wall);
  if (!written) {
    // A failed write takes the row back out, so nothing stays pending for a retraction that will
    // not go ahead.
    pending_.pop_back();
    return fail(
        std::move(written.error()).context(fmt::format("saving {}", paths_.tombstones->string())));
  }
  return {};
}

void SavedTables::settle(const TombstoneRow& row, bool made, PoisonMutex<Substrate>& node,
                         Instant now, WallTime wall) {
  std::lock_guard lk(mu_);
  const auto it = std::find(pending_.begin(), pending_.end(), row);
  // A row that is not pending, such as one whose hold failed, is ignored.
  if (it == pending_.end()) return;
  pending_.erase(it);
  // When the retraction was made the node holds the tombstone itself, and the file already has it.
  if (made || !paths_.tombstones) return;
  // Not made: the file must not keep it, or the next start would withdraw the blob unasked.
  // When this write fails, the ticker's next due save tries again.
  if (!write_tombstones_locked(node, now, wall)) tomb_saved_ = kUnsaved;
}

Result<void> SavedTables::save_tombstones(PoisonMutex<Substrate>& node, Instant now,
                                          WallTime wall) {
  std::lock_guard lk(mu_);
  if (!paths_.tombstones) return {};
  {
    auto s = node.lock();
    // A pending row does not change the mark; this write happens only when the node's own set
    // changed.
    if (TombMark{s->discovery.tombstone_count(), s->discovery.tombstone_serial()} == tomb_saved_)
      return {};
  }
  return write_tombstones_locked(node, now, wall);
}

void SavedTables::save_at_exit(PoisonMutex<Substrate>& node, Instant now, WallTime wall) {
  std::lock_guard lk(mu_);
  // Called with `due` true and providers not forced, so only changed tables are rewritten.
  // Tombstones are written whatever their mark, and a failed write is ignored.
  save_rows_locked(node, true, false, now, wall);
  if (paths_.tombstones) (void)write_tombstones_locked(node, now, wall);
}

}  // namespace mirvel::node
