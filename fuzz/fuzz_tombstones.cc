// A hostile tombstones.bin (any bytes, any length) loaded at start: nothing crashes, the restored
// set stays within its bounds, every restored retraction keeps its blob out of the index, and
// saving the set and loading that again gives the same set.
//
// Input: the file's bytes. Rows are 72 bytes; to let the fuzzer reach the per-author limits
// with short inputs, a row may also be given as a 9-byte short form (see `expand`) when the first
// byte is odd.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>

#include "node/saved.h"
#include "node/substrate.h"

namespace {

using namespace mirvel;
using namespace mirvel::node;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const Instant kNow = Instant(100'000s);

const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("mirvel-fuzz-tomb-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Short rows: digest byte, author byte, issued (7 bytes), each byte filling its whole field.
wire::Bytes expand(std::span<const uint8_t> in) {
  std::vector<TombstoneRow> rows;
  for (size_t i = 0; i + 9 <= in.size(); i += 9) {
    TombstoneRow r;
    r.digest.fill(in[i]);
    r.author.bytes.fill(in[i + 1]);
    for (int b = 0; b < 7; ++b)
      r.issued |= uint64_t{in[i + 2 + b]} << (8 * b);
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

std::set<Row> load(const fs::path& path) {
  PeerId own;
  own.bytes.fill(0xee);
  PoisonMutex<Substrate> locked(own, SocketAddr::v4({127, 0, 0, 1}, 9000), kNow);
  SavedTables tables(TablePaths{std::nullopt, std::nullopt, path});
  tables.load(locked, kNow);
  auto n = locked.lock();
  if (n->discovery.tombstone_count() > BlobDiscovery::kMaxTombstones) std::abort();
  std::set<Row> rows = rows_of(*n);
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
  {
    std::ofstream out(first, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  const std::set<Row> restored = load(first);
  // Every restored row came from the file.
  const auto file_rows = host::decode_tombstones(bytes);
  for (const Row& row : restored)
    if (std::none_of(file_rows.begin(), file_rows.end(), [&](const TombstoneRow& r) {
          return Row{r.digest, r.author, r.issued} == row;
        }))
      std::abort();

  std::vector<TombstoneRow> saved;
  for (const auto& [digest, author, issued] : restored)
    saved.push_back(TombstoneRow{digest, author, issued});
  if (!host::save_tombstone_rows(second, saved)) std::abort();
  if (load(second) != restored) std::abort();
  return 0;
}
