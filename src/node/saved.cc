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

namespace mirvel::node {

namespace fs = std::filesystem;

namespace host {
namespace {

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
std::optional<File> read_rows(const fs::path& path, size_t limit,
                              std::optional<File> (*decode)(std::span<const uint8_t>)) {
  // One byte past the limit tells a file of exactly the limit from a larger one.
  auto bytes = file_io::read_prefix(path, limit + 1);
  if (!bytes) return std::nullopt;
  auto file = decode(*bytes);
  if (!file) say_unreadable(path);
  return file;
}

}  // namespace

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
  const size_t row_bytes = receipts ? kTombstoneReceiptRowBytes : kTombstoneRowBytes;
  std::vector<TombstoneRow> rows(bytes.size() / row_bytes);
  const uint8_t* p = bytes.data();
  for (auto& r : rows) {
    std::memcpy(r.digest.data(), p, 32);
    std::memcpy(r.author.bytes.data(), p + 32, 32);
    r.issued = get_u64(p + 64);
    if (receipts) r.received = get_u64(p + 72);
    p += row_bytes;
  }
  return rows;
}

Result<void> write_table(const fs::path& path, std::span<const uint8_t> bytes) {
  return file_io::replace_file(path, bytes);
}

size_t remove_stale_temps(const fs::path& path, WallTime wall) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string table = path.filename().string();
  const int64_t now = static_cast<int64_t>(unix_secs(wall));
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!file_io::is_temp_sibling_name(p.filename().native(), table)) continue;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - static_cast<int64_t>(st.st_mtime) < kStaleTempSecs) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

bool save_contacts(const fs::path& path, PoisonMutex<Substrate>& node, Instant now,
                   wire::Bytes& last, WallTime wall) {
  std::vector<dht::ContactRow> rows = node.lock()->dht.table.snapshot(now);
  wire::Bytes comparison = contact_comparison_bytes(rows);
  return save_rows<std::vector<dht::ContactRow>, ContactsFile>(path, std::move(rows),
                                                               std::move(comparison), last, wall);
}

std::optional<ContactsFile> decode_contacts(std::span<const uint8_t> bytes) {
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

bool save_tombstone_rows(const fs::path& path, std::span<const TombstoneRow> rows) {
  return write_table(path, encode_tombstones(rows)).has_value();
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

TablePaths TablePaths::in(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return {};
  return {*data_dir / kContactsFileName, *data_dir / kProvidersFileName,
          *data_dir / kTombstonesFileName};
}

void SavedTables::load(PoisonMutex<Substrate>& node, Instant now, WallTime wall) {
  for (const auto& path : {paths_.contacts, paths_.providers, paths_.tombstones})
    if (path) host::remove_stale_temps(*path, wall);
  std::vector<TombstoneRow> rows;
  if (paths_.tombstones) rows = host::load_tombstone_rows(*paths_.tombstones);
  {
    auto s = node.lock();
    for (const auto& row : rows)
      s->discovery.restore_tombstone(row, now, unix_secs(wall));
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
    rows = s->discovery.tombstones_snapshot(now, unix_secs(wall));
  }
  if (host::save_tombstone_rows(*paths_.tombstones, rows)) {
    tomb_saved_ = mark;
    tomb_failed_.reset();
  } else {
    tomb_failed_ = mark;
  }
}

}  // namespace mirvel::node
