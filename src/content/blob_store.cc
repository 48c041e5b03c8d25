#include "content/blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <set>

#include "base/file_io.h"
#include "base/hex.h"
#include "base/print.h"

namespace mirvel::node {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtension = "blob";
constexpr size_t kNameDigestBytes = 16;

// A file is rewritten through "<name>.<16 random hex digits>.tmp": the extension is not "blob", so
// the loader passes over it. One left by a crash is deleted at the next start once it is this
// old; a younger one may belong to another process writing into the same directory right now.
constexpr std::string_view kTempExtension = "tmp";
constexpr size_t kTempNonceBytes = 8;
constexpr time_t kStaleTempSeconds = 3600;

using file_io::os_error;

// The part of a file name after its last dot; none without a dot, or when the only dot leads.
std::optional<std::string_view> extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Exactly the name `file_io::replace_file` gives its temporary files, and nothing a user might have
// put there by hand.
bool is_our_temp_name(std::string_view name) {
  constexpr size_t kStem = 2 * kNameDigestBytes;
  constexpr size_t kNonce = 2 * kTempNonceBytes;
  if (name.size() != kStem + 1 + kExtension.size() + 1 + kNonce + 1 + kTempExtension.size())
    return false;
  std::string_view stem = name.substr(0, kStem);
  name.remove_prefix(kStem);
  if (!is_lower_hex(stem) || name.substr(0, 1 + kExtension.size()) != ".blob") return false;
  name.remove_prefix(1 + kExtension.size());
  if (name.front() != '.' || !is_lower_hex(name.substr(1, kNonce))) return false;
  return name.substr(1 + kNonce) == ".tmp";
}

void remove_if_stale_temp(const fs::path& path, time_t now) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (now - st.st_mtime >= kStaleTempSeconds) ::unlink(path.c_str());
}

Result<uint32_t> payload_size(const wire::Bytes& payload) {
  if (payload.size() > std::numeric_limits<uint32_t>::max())
    return fail(fmt::format("payload of {} bytes is too long for a blob", payload.size()),
                ErrorKind::InvalidInput);
  return static_cast<uint32_t>(payload.size());
}

struct Loaded {
  fs::path path;
  Stored entry;
};

// One file's entry, or nothing after printing why it was passed over. Only the first
// kMaxBlobFileBytes are read: bytes after the blob do not count anyway, and a blob reaching past
// them is no blob we could have written or fetched.
std::optional<Stored> load_file(const fs::path& path) {
  auto bytes = file_io::read_prefix(path, kMaxBlobFileBytes);
  if (!bytes) {
    mirvel::print_to(stderr, "blob store: unreadable {}\n", path.string());
    return std::nullopt;
  }
  auto file = decode_blob_file(*bytes);
  if (!file) {
    mirvel::print_to(stderr, "blob store: undecodable {}\n", path.string());
    return std::nullopt;
  }
  // Checked on the file's own bytes, which hold the canonical bytes as we wrote them.
  if (!verify_blob(file->stored.blob, file->stored.summary.digest,
                   std::span(*bytes).first(file->read))) {
    mirvel::print_to(stderr, "blob store: verification failed, skipping {}\n", path.string());
    return std::nullopt;
  }
  // The summary is not signed: the blob says who made it, what it is, when and how big, as it
  // does for a fetched blob. Only the place and the host are the file's to say.
  Stored& stored = file->stored;
  auto size = payload_size(stored.blob.payload);
  if (!size) {
    mirvel::print_to(stderr, "blob store: undecodable {}\n", path.string());
    return std::nullopt;
  }
  stored.summary.author = stored.blob.author;
  stored.summary.kind = stored.blob.kind;
  stored.summary.published = stored.blob.published;
  stored.summary.bytes = *size;
  return std::move(stored);
}

}  // namespace

std::optional<BlobFile> decode_blob_file(std::span<const uint8_t> bytes) {
  wire::Reader r(bytes);
  auto summary = r.read<Summary>();
  if (!summary) return std::nullopt;
  auto blob = r.read<Blob>();
  if (!blob) return std::nullopt;
  return BlobFile{Stored{std::move(*summary), std::move(*blob)}, r.position()};
}

std::string blob_file_name(const Digest& digest) {
  return hex::encode(std::span(digest).first(kNameDigestBytes)) + "." + std::string(kExtension);
}

Result<std::shared_ptr<BlobStore>> BlobStore::persistent(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return fail(
        Error::from_errno(ec.value()).context(fmt::format("create blob dir {}", dir.string())));
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("read blob dir"));

  // The later of two files with one digest wins, as listed.
  std::map<Digest, Loaded> loaded;
  // Every file that loaded, by digest, so that strays can be tidied once the winners are known.
  std::map<Digest, std::vector<fs::path>> files;
  const time_t now = ::time(nullptr);
  // A listing error ends the listing: what was read so far still loads.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    fs::path path = it->path();
    std::string name = path.filename().string();
    if (is_our_temp_name(name)) {
      remove_if_stale_temp(path, now);
      continue;
    }
    if (extension(name) != kExtension) continue;
    auto entry = load_file(path);
    if (!entry) continue;
    Digest digest = entry->summary.digest;
    files[digest].push_back(path);
    loaded.insert_or_assign(digest, Loaded{path, std::move(*entry)});
  }

  // Where each digest's winning file lies right now. Such a file is the only copy its blob is
  // sure to have: it is never renamed over, nor tidied away as a stray of another digest.
  std::set<fs::path> winners;
  for (const auto& [digest, l] : loaded)
    winners.insert(l.path);

  Map map;
  for (auto& [digest, l] : loaded) {
    // `remove` deletes a blob's file by the name its digest gives. A blob loaded from a file of
    // another name would come back at every start however often it was removed, so the file
    // that won takes that name and its stray copies go. While another blob's file holds that
    // name, this one keeps its own until a later start finds the name free.
    fs::path canonical = dir / blob_file_name(digest);
    bool in_place = l.path == canonical;
    if (!in_place && !winners.contains(canonical)) {
      if (::rename(l.path.c_str(), canonical.c_str()) == 0) {
        winners.erase(l.path);
        winners.insert(canonical);
        in_place = true;
      } else {
        mirvel::print_to(stderr, "blob store: rename {} to {} failed: {}\n", l.path.string(),
                         canonical.string(), os_error());
      }
    }
    if (in_place) {
      for (const auto& p : files[digest])
        if (p != l.path && p != canonical && !winners.contains(p)) ::unlink(p.c_str());
    }
    map.emplace(digest, std::make_shared<const Stored>(std::move(l.entry)));
  }
  auto store = std::make_shared<BlobStore>();
  store->dir_ = dir;
  *store->entries_.lock() = std::move(map);
  return store;
}

Result<void> BlobStore::persist(const Stored& entry) const {
  if (!dir_) return {};
  // The summary's encoding, then the blob's, written from the blob itself: the payload is never
  // copied into a buffer of its own first.
  EncodingParts parts = encoding_parts(entry.blob);
  wire::Bytes head = wire::encode(entry.summary);
  head.insert(head.end(), parts.head.begin(), parts.head.end());
  const std::span<const uint8_t> file[] = {head, entry.blob.payload, parts.tail};
  const size_t size = head.size() + entry.blob.payload.size() + parts.tail.size();
  if (size > kMaxBlobFileBytes)
    return fail(
        fmt::format("{} bytes is more than a blob file may hold ({})", size, kMaxBlobFileBytes),
        ErrorKind::InvalidInput);
  return file_io::replace_file_parts(*dir_ / blob_file_name(entry.summary.digest), file);
}

Accepted BlobStore::keep(std::shared_ptr<const Stored> entry) {
  Accepted out;
  out.digest = entry->summary.digest;
  std::unique_lock<std::mutex> file_lock;
  if (!dir_) {
    out.persisted = Persisted::MemoryOnly;
  } else {
    file_lock = std::unique_lock(stripe(out.digest));
    if (auto r = persist(*entry); !r) {
      mirvel::print_to(stderr, "blob store: persist {} failed: {}\n",
                       (*dir_ / blob_file_name(out.digest)).string(), r.error());
      out.persisted = Persisted::Failed;
      out.persist_error = std::move(r.error());
    }
  }
  std::shared_ptr<const Stored> replaced;
  {
    auto map = entries_.lock();
    auto& slot = (*map)[out.digest];
    replaced = std::exchange(slot, std::move(entry));
  }
  // `replaced` (a whole payload, maybe) is freed here, outside the lock.
  return out;
}

Result<Accepted> BlobStore::publish(const Identity& identity, const GestureKey& gesture_key,
                                    Kind kind, wire::Bytes payload, uint64_t published,
                                    const SocketAddr& host) {
  auto made =
      sign_blob(identity, gesture_key, std::move(kind), std::move(payload), published, host);
  if (!made) return fail(std::move(made.error()));
  // A payload made by appending (an encoder's output) reserves up to twice what it holds, and
  // the store keeps it as long as the blob is held: for the node's own recordings, for good.
  made->blob.payload.shrink_to_fit();
  return keep(
      std::make_shared<const Stored>(Stored{std::move(made->summary), std::move(made->blob)}));
}

Result<Accepted> BlobStore::ingest(Blob blob, const Digest& digest, const GestureKey& gesture_key,
                                   const SocketAddr& host) {
  if (auto r = verify_blob(blob, digest); !r) return fail(std::move(r.error()));
  return keep_checked(std::move(blob), digest, gesture_key, host);
}

Result<Accepted> BlobStore::ingest(Blob blob, const Digest& digest, const GestureKey& gesture_key,
                                   const SocketAddr& host, std::span<const uint8_t> read_from) {
  if (auto r = verify_blob(blob, digest, read_from); !r) return fail(std::move(r.error()));
  return keep_checked(std::move(blob), digest, gesture_key, host);
}

Result<Accepted> BlobStore::keep_checked(Blob blob, const Digest& digest,
                                         const GestureKey& gesture_key, const SocketAddr& host) {
  auto size = payload_size(blob.payload);
  if (!size) return fail(std::move(size.error()));
  Summary summary{gesture_key, digest, blob.author, blob.kind, blob.published, *size, host};
  blob.payload.shrink_to_fit();
  return keep(std::make_shared<const Stored>(Stored{std::move(summary), std::move(blob)}));
}

std::shared_ptr<const Stored> BlobStore::held(const Digest& digest) const {
  auto map = entries_.lock();
  auto it = map->find(digest);
  return it == map->end() ? nullptr : it->second;
}

std::optional<Blob> BlobStore::get(const Digest& digest) const {
  // The payload is copied after the lock is released: the entry itself never changes.
  auto entry = held(digest);
  if (!entry) return std::nullopt;
  return entry->blob;
}

std::optional<Summary> BlobStore::summary(const Digest& digest) const {
  auto entry = held(digest);
  if (!entry) return std::nullopt;
  return entry->summary;
}

std::vector<Summary> BlobStore::all_summaries() const {
  std::vector<Summary> out;
  auto map = entries_.lock();
  out.reserve(map->size());
  for (const auto& [digest, entry] : *map)
    out.push_back(entry->summary);
  return out;
}

size_t BlobStore::len() const {
  return entries_.lock()->size();
}

Result<bool> BlobStore::remove(const Digest& digest) {
  // The entry leaves the map; it (a whole payload, maybe) is freed once the lock is released.
  auto take = [&] {
    std::shared_ptr<const Stored> taken;
    auto map = entries_.lock();
    if (auto it = map->find(digest); it != map->end()) {
      taken = std::move(it->second);
      map->erase(it);
    }
    return taken;
  };
  if (!dir_) return take() != nullptr;
  std::lock_guard file_lock(stripe(digest));
  // A blob whose file may still come back at the next start stays held, so that the removal
  // can be tried again; once the file is gone, the retry finds nothing to delete and ends. It
  // stays held until then, too: a reader that found it missing meanwhile would take it for let
  // go, though a removal that fails keeps it.
  fs::path path = *dir_ / blob_file_name(digest);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(os_error().context(fmt::format("delete {}", path.string())));
  // Without this a crash could bring the file, and with it the blob, back.
  if (auto r = file_io::fsync_dir(*dir_); !r)
    return fail(std::move(r.error()).context(fmt::format("delete {}", path.string())));
  return take() != nullptr;
}

}  // namespace mirvel::node
