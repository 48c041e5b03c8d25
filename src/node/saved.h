// The node tables kept across restarts, one file each in the data directory: the DHT contacts
// (contacts.bin), the DHT provider records with their listings (providers.bin) and the
// retraction tombstones (tombstones.bin).
//
// Contacts and provider records come back with their ages: each file carries the wall-clock time
// of writing and every row how old it was then, so a record reloaded after a pause is as old as
// it would have been without the restart, and one that would have expired meanwhile is dropped.
// Tombstones too: tombstones.bin is dated when written, and each row's receipt is reckoned
// against that date, on the clock that wrote both.
//
// The ticker loads the tables and saves them on its schedule; a retraction and a clean exit save
// them too, through the `SavedTables` every copy of the host shares. The node lock is held only
// around a snapshot or a restore; the encoding, decoding and file I/O happen outside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/poison_mutex.h"
#include "content/blob_index.h"
#include "dht/store.h"
#include "dht/table.h"
#include "node/substrate.h"
#include "schema/wire.h"

namespace mirvel::node {

inline constexpr std::string_view kContactsFileName = "contacts.bin";
inline constexpr std::string_view kProvidersFileName = "providers.bin";
inline constexpr std::string_view kTombstonesFileName = "tombstones.bin";

namespace host {

// The largest table file we read. Well above anything we write (48 contacts of at most 82
// bytes; 8192 provider records of at most about 1.3 KB), so a file of ours is always read whole;
// a larger one is not ours and is refused as unreadable before it can cost more memory.
inline constexpr size_t kMaxContactsFileBytes = size_t{64} << 10;
inline constexpr size_t kMaxProvidersFileBytes = size_t{16} << 20;
// tombstones.bin as first written: rows of digest, author and issued time.
inline constexpr size_t kTombstoneRowBytes = 72;
// As written now: this header, then rows that also carry the time of receipt, which a restored
// tombstone needs to expire on time.
inline constexpr std::string_view kTombstonesHeader = "mirvel tombs v2\n";
inline constexpr size_t kTombstoneReceiptRowBytes = 80;
// tombstones.bin is read no further than the tombstones the node can hold: the rows past them
// would only evict the ones before.
inline constexpr size_t kMaxTombstonesFileBytes =
    kTombstonesHeader.size() + BlobDiscovery::kMaxTombstones * kTombstoneReceiptRowBytes;
// A temporary sibling left by a writer that died mid-write is removed at the next start once it
// is this old; a younger one may belong to another process still writing into the directory.
inline constexpr int64_t kStaleTempSecs = 3600;

// contacts.bin: the time of writing, then the routing table's rows.
struct ContactsFile {
  // Whole seconds since the Unix epoch.
  uint64_t saved_at = 0;
  std::vector<dht::ContactRow> rows;
  MIRVEL_RECORD(ContactsFile, saved_at, rows);
};

// providers.bin: the time of writing, then the provider store's rows.
struct ProvidersFile {
  uint64_t saved_at = 0;
  std::vector<dht::ProviderRow> rows;
  MIRVEL_RECORD(ProvidersFile, saved_at, rows);
};

// The contents of contacts.bin and providers.bin; none when they do not decode or are larger
// than any file we write. Rows under a key that is not their peer's node key are dropped from
// contacts: we never write one.
std::optional<ContactsFile> decode_contacts(std::span<const uint8_t> bytes);
std::optional<ProvidersFile> decode_providers(std::span<const uint8_t> bytes);

// The rows without their ages: what decides whether a table changed since its last write. Never
// empty (the row count is always there), so empty "last" bytes force the next write.
wire::Bytes contact_comparison_bytes(std::span<const dht::ContactRow> rows);
wire::Bytes provider_comparison_bytes(std::span<const dht::ProviderRow> rows);

// tombstones.bin: `kTombstonesHeader`, then 80-byte rows (digest, author, issued and received,
// both u64 little-endian UNIX seconds); empty for no rows. A row without its receipt is written
// as received when issued. The first form, 72-byte rows without the receipt and without a
// header, still reads. Any length decodes; a trailing partial row is dropped.
wire::Bytes encode_tombstones(std::span<const TombstoneRow> rows);
std::vector<TombstoneRow> decode_tombstones(std::span<const uint8_t> bytes);

// Replaces `path` with `bytes` whole: written to a temporary sibling of its own
// ("<path>.<16 hex>.tmp"), fsynced, renamed over `path`, then the directory fsynced. A writer
// killed at any point leaves the old table in place, and two writers of one table (two
// processes sharing a data directory) never fill the same sibling.
Result<void> write_table(const std::filesystem::path& path, std::span<const uint8_t> bytes);
// Removes the temporary siblings of `path` that a killed writer left behind, once they are
// `kStaleTempSecs` old. Returns how many went.
size_t remove_stale_temps(const std::filesystem::path& path, WallTime wall);

// Writes contacts.bin when the routing table's rows (ages aside) differ from `last`, the
// comparison bytes of the last successful write, which it then updates. Failures are silent and
// leave `last` alone, so the next call tries again. True when the file was rewritten.
bool save_contacts(const std::filesystem::path& path, PoisonMutex<Substrate>& node, Instant now,
                   wire::Bytes& last, WallTime wall = std::chrono::system_clock::now());
// Restores contacts.bin into the routing table, aged by the time since it was written. A file
// that cannot be read restores nothing, silently; one that does not decode, or is larger than
// any we write, says "<path>: unreadable, ignored". Returns the number of contacts restored.
uint64_t load_contacts(const std::filesystem::path& path, PoisonMutex<Substrate>& node, Instant now,
                       WallTime wall = std::chrono::system_clock::now());

// The same for providers.bin and the provider store.
bool save_providers(const std::filesystem::path& path, PoisonMutex<Substrate>& node, Instant now,
                    wire::Bytes& last, WallTime wall = std::chrono::system_clock::now());
uint64_t load_providers(const std::filesystem::path& path, PoisonMutex<Substrate>& node,
                        Instant now, WallTime wall = std::chrono::system_clock::now());

// The time between two runs counts towards the age of the tombstones carried across, up to this
// much: a node switched off for a week ages them as it should, while a start with a clock set
// wrong by months ages them by no more than half their life.
inline constexpr uint64_t kMaxCountedPauseSecs = BlobDiscovery::kTombstoneLifetimeSecs / 2;

// Writes tombstones.bin (an empty file for no rows), synced, dated `wall`: the moment its rows'
// receipts were reckoned against. The error of a failed write.
Result<void> write_tombstone_rows(const std::filesystem::path& path,
                                  std::span<const TombstoneRow> rows,
                                  WallTime wall = std::chrono::system_clock::now());
// The same; true when written, failures silent.
bool save_tombstone_rows(const std::filesystem::path& path, std::span<const TombstoneRow> rows,
                         WallTime wall = std::chrono::system_clock::now());
// The rows of tombstones.bin, at most `BlobDiscovery::kMaxTombstones`; none, silently, when it
// cannot be read.
std::vector<TombstoneRow> load_tombstone_rows(const std::filesystem::path& path);
// How old a row of a tombstones.bin written at `written` (UNIX seconds) is at `wall`: its age when
// the file was written, measured on the clock that wrote it (its receipt against the file's date,
// so a clock that was wrong then counts for nothing), plus the pause since on this run's clock,
// never negative and at most `kMaxCountedPauseSecs`. A row without a receipt counts from its
// retraction's time.
uint64_t tombstone_age(const TombstoneRow& row, uint64_t written, WallTime wall);

}  // namespace host

// Where the three tables live; each absent without a data directory.
struct TablePaths {
  std::optional<std::filesystem::path> contacts;
  std::optional<std::filesystem::path> providers;
  std::optional<std::filesystem::path> tombstones;

  static TablePaths in(const std::optional<std::filesystem::path>& data_dir);
};

// The node's saved tables between their loads and saves: the ticker loads them at start and
// saves them on its schedule, a retraction has its tombstone written before its blob goes, and a
// clean exit saves them all. Shared by every copy of the host; any thread may call.
class SavedTables {
 public:
  // Contacts and providers are saved (when changed) at every this many passes.
  static constexpr uint64_t kSaveEveryPasses = 60;
  // providers.bin is rewritten at every this many passes even when unchanged.
  static constexpr uint64_t kProvidersForcedEveryPasses = 300;
  // Retractions under way at once, whose tombstones are on disk before they are made: each is a
  // withdrawal the user asked for, one at a time.
  static constexpr size_t kMaxPending = 16;

  explicit SavedTables(TablePaths paths = {}) : paths_(std::move(paths)) {}
  SavedTables(const SavedTables&) = delete;
  SavedTables& operator=(const SavedTables&) = delete;

  // Where the tables are kept from now on; set at start, before they are loaded.
  void locate(TablePaths paths);
  TablePaths paths() const;

  // Start-up, before the first pass: tombstones (as old as their rows say, never replacing one
  // held), then provider records, then contacts; says on standard error what was restored.
  // Clears away the temporary siblings that crashed writers left.
  void load(PoisonMutex<Substrate>& node, Instant now,
            WallTime wall = std::chrono::system_clock::now());
  // The saving steps of pass number `pass` (1 for the first): contacts and providers when due,
  // then tombstones when they changed.
  void save(PoisonMutex<Substrate>& node, uint64_t pass, Instant now,
            WallTime wall = std::chrono::system_clock::now());

  // Writes tombstones.bin now, synced, with the node's tombstones and `row`, a retraction about to
  // be made, which every save keeps until `settle`: a retraction is on disk before its blob goes
  // and before anyone is told it is done. The error when it could not be written; then nothing is
  // pending. Without a tombstone table there is nothing to write.
  Result<void> hold(const TombstoneRow& row, PoisonMutex<Substrate>& node, Instant now,
                    WallTime wall = std::chrono::system_clock::now());
  // The retraction held by `hold` was made (the node holds its tombstone), or was not: then the
  // file is written again without it.
  void settle(const TombstoneRow& row, bool made, PoisonMutex<Substrate>& node, Instant now,
              WallTime wall = std::chrono::system_clock::now());
  // Writes tombstones.bin now, synced, when the node holds tombstones not written yet. The
  // error when it could not be written.
  Result<void> save_tombstones(PoisonMutex<Substrate>& node, Instant now,
                               WallTime wall = std::chrono::system_clock::now());
  // A clean exit: contacts and providers when they changed, tombstones in any case, so that they
  // carry their ages of this moment into the next run.
  void save_at_exit(PoisonMutex<Substrate>& node, Instant now,
                    WallTime wall = std::chrono::system_clock::now());

 private:
  // The tombstone set as last saved: its size and the discovery's tombstone serial. The size
  // alone misses a change once the set is full (each new tombstone evicts the oldest) and a
  // newer retraction replacing an older one of the same author.
  struct TombMark {
    size_t count = 0;
    uint64_t serial = 0;
    friend bool operator==(const TombMark&, const TombMark&) = default;
  };
  // No set of the node's: the next save writes.
  static constexpr TombMark kUnsaved{SIZE_MAX, UINT64_MAX};

  void save_rows_locked(PoisonMutex<Substrate>& node, bool due, bool force_providers, Instant now,
                        WallTime wall);
  // Writes the node's tombstones and the pending ones, and notes the set as saved.
  Result<void> write_tombstones_locked(PoisonMutex<Substrate>& node, Instant now, WallTime wall);

  mutable std::mutex mu_;
  TablePaths paths_;
  wire::Bytes contacts_last_;
  wire::Bytes providers_last_;
  TombMark tomb_saved_;
  // The mark of a write that failed: retried with the other tables rather than every pass.
  std::optional<TombMark> tomb_failed_;
  std::vector<TombstoneRow> pending_;
};

}  // namespace mirvel::node
