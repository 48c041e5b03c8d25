#include "node/saved.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/file_io.h"

namespace mirvel::node {

namespace fs = std::filesystem;

namespace host {
namespace {

// Another writer renaming the sibling away just before we lock it is the only reason to go
// round again; this many in a row means something keeps interfering, and the save is dropped.
constexpr int kTempAttempts = 64;

uint64_t elapsed_since(uint64_t saved_at, WallTime wall) {
  const uint64_t now_secs = unix_secs(wall);
  return now_secs > saved_at ? now_secs - saved_at : 0;
}

void say_unreadable(const fs::path& path) {
  fmt::print(stderr, "{}: unreadable, ignored\n", path.string());
}

// Saves a table when its rows (ages aside) differ from `last`.
template <class Rows, class File>
bool save_rows(const fs::path& path, Rows rows, wire::Bytes comparison, wire::Bytes& last,
               WallTime wall) {
  if (comparison == last) return false;
  const wire::Bytes bytes = wire::encode(File{unix_secs(wall), std::move(rows)});
  if (!write_table(path, bytes)) return false;
  last = std::move(comparison);
  return true;
}

// Reads and decodes a table file outside the lock; none when there is nothing to restore.
template <class File>
std::optional<File> read_rows(const fs::path& path, size_t limit) {
  auto bytes = file_io::read_prefix(path, limit);
  if (!bytes) return std::nullopt;
  auto decoded = wire::decode<File>(*bytes);
  if (!decoded) {
    say_unreadable(path);
    return std::nullopt;
  }
  return std::move(*decoded);
}

}  // namespace

uint64_t unix_secs(WallTime t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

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

wire::Bytes encode_tombstones(std::span<const TombstoneRow> rows) {
  wire::Bytes out(rows.size() * kTombstoneRowBytes);
  uint8_t* p = out.data();
  for (const auto& r : rows) {
    std::memcpy(p, r.digest.data(), 32);
    std::memcpy(p + 32, r.author.bytes.data(), 32);
    for (int i = 0; i < 8; ++i)
      p[64 + i] = static_cast<uint8_t>(r.issued >> (8 * i));
    p += kTombstoneRowBytes;
  }
  return out;
}

std::vector<TombstoneRow> decode_tombstones(std::span<const uint8_t> bytes) {
  std::vector<TombstoneRow> rows(bytes.size() / kTombstoneRowBytes);
  const uint8_t* p = bytes.data();
  for (auto& r : rows) {
    std::memcpy(r.digest.data(), p, 32);
    std::memcpy(r.author.bytes.data(), p + 32, 32);
    r.issued = 0;
    for (int i = 0; i < 8; ++i)
      r.issued |= uint64_t{p[64 + i]} << (8 * i);
    p += kTombstoneRowBytes;
  }
  return rows;
}

fs::path temp_path(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("bin.tmp");
  return tmp;
}

Result<void> write_table(const fs::path& path, std::span<const uint8_t> bytes) {
  const fs::path tmp = temp_path(path);
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    // Non-blocking so that a FIFO planted at the name is refused instead of waited on; a
    // symbolic link there is refused too.
    file_io::UniqueFd fd(::open(
        tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0666));
    if (!fd) return fail(file_io::os_error());
    // The sibling's name is fixed, so two writers of one table would otherwise fill the same file
    // at once and one of them rename the other's half-written bytes into place. The lock goes
    // with the open file, and so with a writer killed mid-write.
    while (::flock(fd.get(), LOCK_EX) != 0)
      if (errno != EINTR) return fail(file_io::os_error());
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0) return fail(file_io::os_error());
    if (!S_ISREG(held.st_mode)) return fail("not a regular file", ErrorKind::InvalidInput);
    if (::lstat(tmp.c_str(), &named) != 0) {
      if (errno == ENOENT) continue;
      return fail(file_io::os_error());
    }
    // The writer we waited for renamed this very file over the table: truncating it now would
    // empty the live table. Start again on a fresh sibling.
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;

    bool renamed = false;
    auto written = [&]() -> Result<void> {
      if (::ftruncate(fd.get(), 0) != 0) return fail(file_io::os_error());
      if (auto r = file_io::write_all(fd.get(), bytes); !r) return r;
      if (::fsync(fd.get()) != 0) return fail(file_io::os_error());
      // Still locked: the next writer must not reopen the name before it has moved.
      if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(file_io::os_error());
      renamed = true;
      return file_io::fsync_dir(path.parent_path());
    }();
    // A sibling left behind would only be reused; removing it gives back the space of a write
    // that failed for want of it. After the rename the name may already be another writer's.
    if (!written && !renamed) ::unlink(tmp.c_str());
    return written;
  }
  return fail("temporary file kept changing under us", ErrorKind::Other);
}

bool save_contacts(const fs::path& path, PoisonMutex<Substrate>& node, Instant now,
                   wire::Bytes& last, WallTime wall) {
  std::vector<dht::ContactRow> rows = node.lock()->dht.table.snapshot(now);
  wire::Bytes comparison = contact_comparison_bytes(rows);
  return save_rows<std::vector<dht::ContactRow>, ContactsFile>(path, std::move(rows),
                                                               std::move(comparison), last, wall);
}

uint64_t load_contacts(const fs::path& path, PoisonMutex<Substrate>& node, Instant now,
                       WallTime wall) {
  auto file = read_rows<ContactsFile>(path, kMaxContactsFileBytes);
  if (!file) return 0;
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
  auto file = read_rows<ProvidersFile>(path, kMaxProvidersFileBytes);
  if (!file) return 0;
  const uint64_t elapsed = elapsed_since(file->saved_at, wall);
  return node.lock()->dht.store.restore(std::move(file->rows), elapsed, now);
}

bool save_tombstone_rows(const fs::path& path, std::span<const TombstoneRow> rows) {
  return write_table(path, encode_tombstones(rows)).has_value();
}

std::vector<TombstoneRow> load_tombstone_rows(const fs::path& path) {
  auto bytes = file_io::read_prefix(path, kMaxTombstonesFileBytes);
  if (!bytes) return {};
  return decode_tombstones(*bytes);
}

}  // namespace host

TablePaths TablePaths::in(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return {};
  return {*data_dir / kContactsFileName, *data_dir / kProvidersFileName,
          *data_dir / kTombstonesFileName};
}

void SavedTables::load(PoisonMutex<Substrate>& node, Instant now, WallTime wall) {
  std::vector<TombstoneRow> rows;
  if (paths_.tombstones) rows = host::load_tombstone_rows(*paths_.tombstones);
  {
    auto s = node.lock();
    for (const auto& row : rows)
      s->discovery.restore_tombstone(row, now);
    tomb_saved_ = {s->discovery.tombstone_count(), s->discovery.tombstone_serial()};
  }
  if (paths_.providers) {
    uint64_t n = host::load_providers(*paths_.providers, node, now, wall);
    if (n > 0)
      fmt::print(stderr, "restored {} provider record(s) from {}\n", n, paths_.providers->string());
  }
  if (paths_.contacts) {
    uint64_t n = host::load_contacts(*paths_.contacts, node, now, wall);
    if (n > 0) fmt::print(stderr, "restored {} contact(s) from {}\n", n, paths_.contacts->string());
  }
}

void SavedTables::save(PoisonMutex<Substrate>& node, uint64_t pass, Instant now, WallTime wall) {
  const bool due = pass % kSaveEveryPasses == 0;
  if (due && paths_.contacts)
    host::save_contacts(*paths_.contacts, node, now, contacts_last_, wall);
  if (due && paths_.providers) {
    if (pass % kProvidersForcedEveryPasses == 0) providers_last_.clear();
    host::save_providers(*paths_.providers, node, now, providers_last_, wall);
  }
  if (!paths_.tombstones) return;
  std::vector<TombstoneRow> rows;
  TombMark mark;
  {
    auto s = node.lock();
    mark = {s->discovery.tombstone_count(), s->discovery.tombstone_serial()};
    // Only a change is worth the copy under the lock; a write that failed is tried again with
    // the other tables, not every second.
    if (mark == tomb_saved_ || (mark == tomb_failed_ && !due)) return;
    rows = s->discovery.tombstones_snapshot();
  }
  if (host::save_tombstone_rows(*paths_.tombstones, rows)) {
    tomb_saved_ = mark;
    tomb_failed_.reset();
  } else {
    tomb_failed_ = mark;
  }
}

}  // namespace mirvel::node
