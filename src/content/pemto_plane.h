// The daemon content plane: recordings kept by the external content daemon instead of in process.
//
// Every blob lives in the daemon under the daemon's own content hash, its root. Beside the daemon
// the plane keeps a small persistent index from digest to root and summary (`index.json` in its
// work directory) and a bounded in-memory cache of blobs it stored or read back. Each daemon
// request is one JSON line out and one JSON line back on a connection of its own, so the daemon
// may restart between any two requests.
//
// Blobs travel inline ("put" with Base64 bytes, "read" returning them); a daemon that does not
// know those requests gets files in the work directory instead ("add" of a spool file,
// "materialize" into an output file).
#pragma once

#include <concepts>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/keyed_hash.h"
#include "base/poison_mutex.h"
#include "content/content.h"
#include "pemto_proto/base64.h"
#include "pemto_proto/request.h"
#include "pemto_proto/response.h"

namespace mirvel::node {

using namespace std::chrono_literals;

// How long one daemon call waits for the reply line.
inline constexpr Duration kPemtoReadTimeout = 120s;
// How long `fetch` waits for the daemon to complete a pinned root, and how often it asks.
inline constexpr Duration kFetchCompleteDeadline = 60s;
inline constexpr Duration kFetchPollInterval = 200ms;

// The stored form of a blob (its summary, then the blob) is never bigger than a blob file.
inline constexpr size_t kMaxStoredBlobBytes = kMaxBlobFileBytes;
// The longest reply line read from a daemon: a "bytes" reply of the largest stored blob in
// Base64, with room for the JSON around it and for a status with many relays. A daemon that sends
// more is refused, not buffered.
inline constexpr size_t kMaxReplyLineBytes =
    pemto_proto::base64::encoded_size(kMaxStoredBlobBytes) + 65536;
// Bytes of blobs kept in memory. The node's store budget is 256 MiB of recordings, most of them
// never played twice; a quarter of that covers what is played repeatedly, and anything evicted is
// read back from the daemon on demand.
inline constexpr size_t kMaxCacheBytes = size_t{64} << 20;
// `index.json` takes a few kilobytes per entry; this is far beyond any index a store budget
// allows, and a bigger file is refused rather than read into memory.
inline constexpr size_t kMaxIndexFileBytes = size_t{256} << 20;
// The longest entry of `index.json` as it is written: every number of its summary at its widest
// and the longest host (about 1.4 KB is usual, however small the blob).
inline constexpr size_t kMaxIndexEntryBytes = 2048;
// Entries the index takes at most: twice the blobs the node's retention keeps (the user's own are
// never let go, and fetches add some between its passes), and few enough that `index.json` never
// grows past what opening reads. A node must always start.
inline constexpr size_t kMaxIndexEntries = kMaxIndexFileBytes / kMaxIndexEntryBytes / 2;

namespace content {
// 64 lowercase hex digits: index keys, file names, hashes made from 32-byte values.
std::string hex(const Digest& value);
}  // namespace content

// One exchange with the daemon per call, on a connection of its own.
struct PemtoSocket {
  std::filesystem::path path;
  // How long the reply line may take to arrive, in all.
  Duration read_timeout = kPemtoReadTimeout;
  // The longest reply line accepted.
  size_t max_reply = kMaxReplyLineBytes;

  // The reply's data, or the error with its context ("connecting to pemto at {}", "writing pemto
  // request", "reading pemto reply", "parsing pemto reply"), "ok reply without data" or
  // "pemto error: {message}".
  Result<pemto_proto::ResponseData> call(pemto_proto::Request request) const;
};

// Whether a failed call is the daemon's own answer, an error reply, rather than no answer or one
// that could not be read.
inline bool daemon_answered(const Error& e) {
  return e.message().starts_with("pemto error: ");
}

// What the plane needs of its daemon connection.
template <class C>
concept PemtoCall = requires(const C& c, pemto_proto::Request r) {
  { c.call(std::move(r)) } -> std::same_as<Result<pemto_proto::ResponseData>>;
};

// One entry of the index.
struct IndexEntry {
  // The daemon's content hash as it reported it, or the hex of a root announced by a peer.
  std::string root;
  Summary summary;
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

struct TextHash {
  size_t operator()(const std::string& s) const noexcept {
    return keyed_hash(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};
// Keyed by the digest's `content::hex`.
using PemtoIndex = std::unordered_map<std::string, IndexEntry, TextHash>;

// `index.json`: one object, each member an index key with {"root": …, "summary": …}, pretty
// printed with two spaces per level; "{}" when empty.
std::string index_to_json(const PemtoIndex& index);
// Entries in any member order or as [root, summary]; a repeated index key keeps the later one.
Result<PemtoIndex> index_from_json(std::string_view text);

// The plane status text of one relay of the daemon.
std::string relay_state(const pemto_proto::RelayInfo& relay);

// Whether an error says the daemon predates inline transfer ("put" and "read").
bool predates_inline(const Error& error);

// What the plane sends as the "node_id" of a push allowance or a push, given the peer's name as
// the node passes it: exactly 32 bytes are a raw node id, sent as 64 hex digits; anything else
// must be text (a provider ticket, or a node id as text) and is sent unchanged, since the daemon
// both derives the node id from a ticket and learns from it how to reach that peer.
Result<std::string> peer_name(std::span<const uint8_t> peer);

struct PemtoOptions {
  Duration fetch_deadline = kFetchCompleteDeadline;
  Duration fetch_poll = kFetchPollInterval;
  size_t cache_bytes = kMaxCacheBytes;
  size_t max_entries = kMaxIndexEntries;
};

// Adoption of an older store (see `Pemto::adopt_store`).
inline constexpr Duration kHelperSocketWait = 20s;
inline constexpr Duration kHelperSocketPoll = 100ms;

struct AdoptOptions {
  // The helper program: a bare name is looked up in the search path.
  std::filesystem::path program = "pemto-daemon";
  // Where the helper's socket goes; empty for the system temporary directory.
  std::filesystem::path temp_dir;
  Duration socket_wait = kHelperSocketWait;
  Duration socket_poll = kHelperSocketPoll;
  Duration helper_read_timeout = kPemtoReadTimeout;
};

template <PemtoCall Call>
class Pemto final : public ContentPlane {
 public:
  // Creates the work directory when missing and loads `index.json` (a missing file is an empty
  // index). Sends nothing to the daemon.
  static Result<std::shared_ptr<Pemto>> open(Call socket, std::filesystem::path work_dir,
                                             PemtoOptions options = {});

  std::optional<PlaneStatus> status() override;
  Result<Accepted> publish(const Identity& identity, const GestureKey& gesture_key, Kind kind,
                           wire::Bytes payload, uint64_t published,
                           const SocketAddr& host) override;
  std::optional<Blob> get(const Digest& digest) override;
  std::optional<Summary> summary(const Digest& digest) override;
  std::vector<Summary> all_summaries() override;
  size_t len() override;
  Result<Blob> fetch(const FetchTarget& target) override;
  std::optional<Digest> root(const Digest& digest) override;
  std::optional<wire::Bytes> export_provider(const Digest& root) override;
  Result<void> import_provider(std::span<const uint8_t> ticket) override;
  Result<void> allow_push_from(std::span<const uint8_t> peer, uint64_t ttl_secs) override;
  Result<void> push_to(const Digest& root, std::span<const uint8_t> peer,
                       uint64_t ttl_secs) override;
  Result<Accepted> ingest(const Blob& blob, const Summary& summary) override;
  Result<bool> remove(const Digest& digest) override;

  // Carries the content that the index names from an older store in `dir` (a `blobs` directory
  // and `meta.json`, the daemon's own format) into the daemon, through a helper daemon started
  // on it, then parks the old store under new names. Returns the number of roots carried. A root
  // the old store answers it cannot hand over is skipped with a message; the old store stays in
  // place, to be tried again at the next start, when the helper gave no answer for a root or
  // anything failed.
  Result<size_t> adopt_store(const std::filesystem::path& dir,
                             const AdoptOptions& options = {}) const;

  const Call& socket() const { return socket_; }
  const std::filesystem::path& work_dir() const { return work_dir_; }
  const std::filesystem::path& index_path() const { return index_path_; }
  // A copy of the index entry under the digest.
  std::optional<IndexEntry> entry(const Digest& digest) const;

 private:
  // Blobs most recently used first, bounded by bytes.
  struct Cache {
    using Item = std::pair<Digest, std::shared_ptr<const Blob>>;
    std::list<Item> order;
    std::unordered_map<Digest, std::list<Item>::iterator, schema::DigestHash> at;
    size_t bytes = 0;
  };
  struct Stored {
    std::string root;
    Result<void> persisted;
  };

  Pemto(Call socket, std::filesystem::path work_dir, PemtoIndex index, PemtoOptions options);

  // One request to the daemon.
  Result<pemto_proto::ResponseData> ask(pemto_proto::Request request) const {
    return socket_.call(std::move(request));
  }

  // Rewrites `index.json`; called with the index lock held so rewrites never interleave.
  // `in_place` as for `file_io::replace_file`: set when the new file took the old one's place,
  // even though the rewrite failed (only the directory's sync after it did).
  Result<void> persist_index(const PemtoIndex& index, bool* in_place = nullptr) const;
  Result<Stored> store_entry(const Blob& blob, const Summary& summary);
  // Stores the bytes in the daemon: inline, or through a spool file for an older daemon. Returns
  // the root the daemon reports.
  Result<std::string> hand_over(const Digest& digest, const wire::Bytes& bytes) const;
  // Whether the daemon holds all of `root` (one "status" request).
  Result<bool> complete(const std::string& root) const;
  Result<Blob> materialize(const std::string& root, const Digest& digest) const;
  // An error when the index is full and does not name `digest` yet.
  Result<void> room_for(const Digest& digest) const;
  Accepted accepted(const Digest& digest, Result<void> persisted) const;

  std::optional<Blob> cached(const Digest& digest);
  void cache_put(const Digest& digest, const Blob& blob);
  void cache_drop(const Digest& digest);
  // `cache_put`, while the index names the digest with `root`: a read whose answer comes after a
  // removal took the entry out (and the cache's copy with it) leaves nothing behind. The index's
  // lock is taken before the cache's, here and in the removal.
  void cache_if_listed(const Digest& digest, const std::string& root, const Blob& blob);

  // Gives back one hold this plane made on `root`, saying on standard error when the daemon
  // would not take it back (`why` names the occasion). The daemon counts holds, so this never
  // lets go of a hold made for an index entry or by another client of the daemon.
  void unpin(const std::string& root, std::string_view why) const;
  // Has the daemon collect what is no longer pinned, `root` among it.
  void collect(const std::string& root) const;

  // A file in the work directory that no other call uses: "<hex>.<16 hex>.<extension>".
  Result<std::filesystem::path> scratch_file(const Digest& digest,
                                             std::string_view extension) const;

  Call socket_;
  std::filesystem::path work_dir_;
  std::filesystem::path index_path_;
  PemtoOptions options_;
  mutable PoisonMutex<PemtoIndex> index_;
  // Held across every change of the index and its rewrite of the file, and across a removal's
  // unpin: the daemon holds each root once for each entry that names it, and a removal the
  // daemon refuses puts back the file as it was before it, with no write that a full disk could
  // refuse. Taken before `index_`; no daemon request is made under it but a removal's unpin, and
  // when its answer is lost, the pin after it and the look at whether the daemon holds the content.
  std::mutex changing_;
  PoisonMutex<Cache> cache_;
};

}  // namespace mirvel::node
