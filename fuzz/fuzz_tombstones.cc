// A hostile tombstones.bin (any bytes, any length, either form) loaded at start: nothing
// crashes, the restored set stays within its bounds and shares, every restored retraction keeps
// its blob out of the index, and saving the set and loading that again gives the same set.
//
// Input: a form byte, then the file's bytes. When the form byte is odd the file is made of
// 9-byte short rows instead (see `expand`), so that the fuzzer reaches the per-author limits with
// short inputs.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>

#include "base/file_io.h"
#include "node/saved.h"
#include "node/substrate.h"

namespace {

using namespace mirvel;
using namespace mirvel::node;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const Instant kNow = Instant(100'000s);
// The wall clock at start; receipts and times of issue in the rows are UNIX seconds near it.
const WallTime kWall = WallTime(std::chrono::seconds(1'700'000'000));

const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("mirvel-fuzz-tomb-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Short rows: digest byte, author byte, then how long before the start the retraction was
// issued (3 bytes, seconds) and received (4 bytes, seconds after its issue).
wire::Bytes expand(std::span<const uint8_t> in) {
  std::vector<TombstoneRow> rows;
  const uint64_t start = unix_secs(kWall);
  for (size_t i = 0; i + 9 <= in.size(); i += 9) {
    TombstoneRow r;
    r.digest.fill(in[i]);
    r.author.bytes.fill(in[i + 1]);
    const uint64_t before = in[i + 2] | uint64_t{in[i + 3]} << 8 | uint64_t{in[i + 4]} << 16;
    const uint64_t after = in[i + 5] | uint64_t{in[i + 6]} << 8 | uint64_t{in[i + 7]} << 16 |
                           uint64_t{in[i + 8]} << 24;
    r.issued = start - before;
    r.received = r.issued + after;
    rows.push_back(r);
  }
  return host::encode_tombstones(rows);
}

using Row = std::tuple<Digest, PeerId, uint64_t>;

std::set<Row> rows_of(const Substrate& node) {
  std::set<Row> out;
  for (const TombstoneRow& r : node.tombstones_snapshot())
    if (!out.emplace(r.digest, r.author, r.issued).second) std::abort();
  return out;
}

// The last set loaded, as the ticker saves it (with the receipts).
std::vector<TombstoneRow> saved_rows;

std::set<Row> load(const fs::path& path) {
  PeerId own;
  own.bytes.fill(0xee);
  PoisonMutex<Substrate> locked(own, SocketAddr::v4({127, 0, 0, 1}, 9000), kNow);
  SavedTables tables(TablePaths{std::nullopt, std::nullopt, path});
  tables.load(locked, kNow, kWall);
  auto n = locked.lock();
  if (n->discovery.tombstone_count() > BlobDiscovery::kMaxTombstones) std::abort();
  std::set<Row> rows = rows_of(*n);
  for (const auto& [digest, author, issued] : rows)
    if (n->discovery.tombstone_count_of(author) > BlobDiscovery::kMaxTombstonesPerAuthor)
      std::abort();
  saved_rows = n->discovery.tombstones_snapshot(kNow, unix_secs(kWall));
  for (const auto& [digest, author, issued] : rows) {
    Summary s;
    s.digest = digest;
    s.author = author;
    n->discovery.index_held(s);
    if (n->discovery.index().first_of(digest) != nullptr) std::abort();
  }
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const wire::Bytes bytes = (data[0] & 1) ? expand(rest) : wire::Bytes(rest.begin(), rest.end());

  const fs::path first = scratch() / "tombstones.bin";
  const fs::path second = scratch() / "again.bin";
  // Written, as its date says, just before the start.
  if (!file_io::replace_file_dated(first, bytes, static_cast<int64_t>(unix_secs(kWall))))
    std::abort();
  const std::set<Row> restored = load(first);
  // Every restored row came from the file.
  const auto file_rows = host::decode_tombstones(bytes);
  for (const Row& row : restored)
    if (std::none_of(file_rows.begin(), file_rows.end(), [&](const TombstoneRow& r) {
          return Row{r.digest, r.author, r.issued} == row;
        }))
      std::abort();

  if (!host::save_tombstone_rows(second, saved_rows, kWall)) std::abort();
  if (load(second) != restored) std::abort();
  return 0;
}
