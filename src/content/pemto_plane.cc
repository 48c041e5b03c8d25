#include "content/pemto_plane.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>

#include "base/file_io.h"
#include "base/hex.h"
#include "base/print.h"
#include "content/blob.h"
#include "pemto_proto/envelope.h"
#include "schema/blob_json.h"
#include "schema/wire.h"

namespace mirvel::node {

namespace fs = std::filesystem;
namespace json = schema::json;
using pemto_proto::PinPolicy;
using pemto_proto::Request;
using pemto_proto::ResponseData;

namespace {

constexpr std::string_view kIndexFile = "index.json";

// Scratch files are "<64 hex>.<16 hex>.blob" (spool) and "<64 hex>.<16 hex>.out" (materialized),
// the index's temporary siblings "index.json.<16 hex>.tmp". One left by a crash is deleted at the
// next start once it is this old; a younger one may belong to a call still under way.
constexpr time_t kStaleScratchSeconds = 3600;

// The request buffer starts at this size; a "put" grows it to its line.
constexpr size_t kRequestBufferBytes = 128;
// Replies are read this much at a time.
constexpr size_t kReadChunkBytes = 8192;

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether `name` is one of our scratch or temporary names.
bool is_scratch_name(std::string_view name) {
  auto nonce_then = [](std::string_view rest, std::string_view ext) {
    return rest.size() == 1 + 16 + ext.size() && rest[0] == '.' &&
           is_lower_hex(rest.substr(1, 16)) && rest.substr(17) == ext;
  };
  if (name.starts_with(kIndexFile)) return nonce_then(name.substr(kIndexFile.size()), ".tmp");
  if (name.size() < 64 || !is_lower_hex(name.substr(0, 64))) return false;
  std::string_view rest = name.substr(64);
  return nonce_then(rest, ".blob") || nonce_then(rest, ".out");
}

void remove_stale_scratch(const fs::path& dir) {
  const time_t now = ::time(nullptr);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_scratch_name(it->path().filename().native())) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime >= kStaleScratchSeconds) ::unlink(it->path().c_str());
  }
}

// A path as the daemon gets it: text, anything not UTF-8 replaced.
std::string path_text(const fs::path& p) {
  const std::string& s = p.native();
  if (wire::valid_utf8(as_bytes(s))) return s;
  // Rare enough to do byte by byte: keep each valid sequence, replace each invalid byte.
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    if (i + len <= s.size() && wire::valid_utf8(as_bytes(std::string_view(s).substr(i, len)))) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

Error unexpected_reply(std::string_view what, const ResponseData& reply) {
  return Error(fmt::format("unexpected {} reply: {}", what, reply.debug()));
}

// Whether a failed request surely changed nothing: it never reached the daemon, or the daemon
// refused it. Any other failure (no answer, a garbled or unexpected one) leaves it unknown. The
// daemon refuses an unpin only when the hold stays, on disk as in memory (one it wrote to
// meta.json but could not sync, it answers as done); a pin it made but cannot vouch for is an
// error like any other, and no failed pin is counted on or given back.
bool refused(const Error& e) {
  return e.message().starts_with("connecting to pemto at ") || daemon_answered(e);
}

// Summary then blob, compact.
Result<wire::Bytes> stored_bytes(const Summary& summary, const Blob& blob) {
  wire::Bytes out;
  wire::encode_into(out, summary);
  wire::encode_into(out, blob);
  if (out.size() > kMaxStoredBlobBytes)
    return fail(fmt::format("{} bytes is more than a stored blob may hold ({})", out.size(),
                            kMaxStoredBlobBytes),
                ErrorKind::InvalidInput);
  return out;
}

size_t cost(const Blob& blob) {
  return sizeof(Blob) + blob.payload.size() + blob.signature.size();
}

// ---------------------------------------------------------------------------------------------
// The call

Result<file_io::UniqueFd> connect_unix(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) return fail(Error::from_errno(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  file_io::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(file_io::os_error());
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) return fail(file_io::os_error());
  }
  return fd;
}

Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // No SIGPIPE: a daemon that closed early is an error here, not the end of the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file_io::os_error());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Up to and including the first line feed, or to the end of the stream; the line feed is not
// returned, and anything after it is ignored. The whole line must arrive within `timeout` and
// hold at most `max` bytes.
Result<std::string> read_line(int fd, Duration timeout, size_t max) {
  const Instant deadline = MonoClock::now() + timeout;
  std::string line;
  char chunk[kReadChunkBytes];
  for (;;) {
    Duration left = saturating_since(deadline, MonoClock::now());
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, INT32_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(file_io::os_error());
    }
    if (ready == 0) return fail("timed out", ErrorKind::TimedOut);
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(file_io::os_error());
    }
    if (n == 0) return line;
    std::string_view got(chunk, static_cast<size_t>(n));
    size_t nl = got.find('\n');
    std::string_view part = got.substr(0, nl);
    if (line.size() + part.size() > max)
      return fail(fmt::format("reply longer than {} bytes", max), ErrorKind::InvalidData);
    line.append(part);
    if (nl != std::string_view::npos) return line;
  }
}

}  // namespace

namespace content {
std::string hex(const Digest& value) {
  return hex::encode(value);
}
}  // namespace content

Result<ResponseData> PemtoSocket::call(Request request) const {
  auto fd = connect_unix(path);
  if (!fd)
    return fail(
        std::move(fd.error()).context(fmt::format("connecting to pemto at {}", path.native())));
  std::string out;
  out.reserve(kRequestBufferBytes);
  pemto_proto::write_request(out, request);
  out += '\n';
  if (auto w = send_all(fd->get(), out); !w)
    return fail(std::move(w.error()).context("writing pemto request"));
  auto line = read_line(fd->get(), read_timeout, max_reply);
  if (!line) return fail(std::move(line.error()).context("reading pemto reply"));
  if (!wire::valid_utf8(as_bytes(*line)))
    return fail(Error("stream did not contain valid UTF-8", ErrorKind::InvalidData)
                    .context("reading pemto reply"));
  fd = {};
  auto envelope = pemto_proto::read_envelope(*line);
  if (!envelope) return fail(std::move(envelope.error()).context("parsing pemto reply"));
  if (envelope->ok) {
    if (!envelope->data) return fail("ok reply without data");
    return std::move(*envelope->data);
  }
  // The daemon's code stays as the error's kind: whether it lacks the content, found the request
  // or the content invalid (content damaged on its disk among them), or failed otherwise.
  ErrorKind kind = ErrorKind::Other;
  if (envelope->error && envelope->error->code == pemto_proto::ErrorCode::NotFound)
    kind = ErrorKind::NotFound;
  if (envelope->error && envelope->error->code == pemto_proto::ErrorCode::InvalidArgument)
    kind = ErrorKind::InvalidData;
  return fail(
      Error(fmt::format("pemto error: {}", envelope->error ? envelope->error->message : "unknown"),
            kind));
}

// ---------------------------------------------------------------------------------------------
// The index file

std::string index_to_json(const PemtoIndex& index) {
  std::string out;
  json::Writer w(out, "  ");
  w.begin_object();
  for (const auto& [key, entry] : index) {
    w.key(key);
    w.begin_object();
    w.key("root");
    w.string(entry.root);
    w.key("summary");
    schema::blob::write_json(w, entry.summary);
    w.end_object();
  }
  w.end_object();
  return out;
}

namespace {

constexpr json::Field kEntryFields[] = {{"root"}, {"summary"}};
constexpr json::Shape kEntryShape{"struct IndexEntry", kEntryFields};

Result<void> read_entry_field(json::Reader& r, size_t field, IndexEntry& out) {
  if (field == 0) return json::assign(out.root, r.read_string("a string"));
  return json::assign(out.summary, schema::blob::read_json(r));
}

Result<IndexEntry> read_entry(json::Reader& r) {
  IndexEntry entry;
  auto t = r.peek();
  if (!t) return unexpected(std::move(t.error()));
  if (*t != json::Type::Array) {
    auto ok = json::read_struct(r, kEntryShape, [&](json::Reader& r, size_t field) {
      return read_entry_field(r, field, entry);
    });
    if (!ok) return unexpected(std::move(ok.error()));
    return entry;
  }
  // By position: exactly two elements; any other count is named with the count found.
  if (auto b = r.begin_array(); !b) return unexpected(std::move(b.error()));
  size_t n = 0;
  for (;;) {
    auto more = r.next_element();
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) break;
    auto v = n < 2 ? read_entry_field(r, n, entry) : r.skip();
    if (!v) return unexpected(std::move(v.error()));
    ++n;
  }
  if (n != 2)
    return fail(r.error(fmt::format("invalid length {}, expected {}", n,
                                    json::with_elements("struct IndexEntry", 2))));
  return entry;
}

}  // namespace

Result<PemtoIndex> index_from_json(std::string_view text) {
  json::Reader r(text);
  PemtoIndex index;
  if (auto b = r.begin_object(); !b) return unexpected(std::move(b.error()));
  for (;;) {
    auto key = r.next_key();
    if (!key) return unexpected(std::move(key.error()));
    if (!*key) break;
    auto entry = read_entry(r);
    if (!entry) return unexpected(std::move(entry.error()));
    index.insert_or_assign(std::move(**key), std::move(*entry));
  }
  if (auto f = r.finish(); !f) return unexpected(std::move(f.error()));
  return index;
}

std::string relay_state(const pemto_proto::RelayInfo& relay) {
  if (relay.auth_denied) return fmt::format("denied: {}", *relay.auth_denied);
  if (relay.connected) return "connected";
  if (relay.last_error) return fmt::format("down: {}", *relay.last_error);
  return "connecting";
}

bool predates_inline(const Error& error) {
  std::string text = error.full();
  return text.find("unknown variant") != std::string::npos ||
         text.find("unknown request") != std::string::npos;
}

Result<std::string> peer_name(std::span<const uint8_t> peer) {
  if (peer.size() == sizeof(Digest)) return hex::encode(peer);
  if (!wire::valid_utf8(peer))
    return fail(
        Error("invalid utf-8 sequence", ErrorKind::InvalidInput).context("ticket is not a string"));
  return std::string(as_text(peer));
}

// ---------------------------------------------------------------------------------------------
// The plane

template <PemtoCall Call>
Pemto<Call>::Pemto(Call socket, fs::path work_dir, PemtoIndex index, PemtoOptions options)
    : socket_(std::move(socket)),
      work_dir_(std::move(work_dir)),
      index_path_(work_dir_ / kIndexFile),
      options_(options),
      index_(std::move(index)) {}

template <PemtoCall Call>
Result<std::shared_ptr<Pemto<Call>>> Pemto<Call>::open(Call socket, fs::path work_dir,
                                                       PemtoOptions options) {
  std::error_code ec;
  fs::create_directories(work_dir, ec);
  if (ec)
    return fail(Error::from_errno(ec.value())
                    .context(fmt::format("creating pemto work dir {}", work_dir.native())));
  remove_stale_scratch(work_dir);
  fs::path index_path = work_dir / kIndexFile;
  PemtoIndex index;
  auto bytes = file_io::read_prefix(index_path, kMaxIndexFileBytes + 1);
  if (bytes) {
    if (bytes->size() > kMaxIndexFileBytes)
      return fail(Error(fmt::format("larger than {} bytes", kMaxIndexFileBytes))
                      .context(fmt::format("parsing {}", index_path.native())));
    auto parsed = index_from_json(as_text(*bytes));
    if (!parsed)
      return fail(
          std::move(parsed.error()).context(fmt::format("parsing {}", index_path.native())));
    index = std::move(*parsed);
  } else if (bytes.error().kind() != ErrorKind::NotFound) {
    // Starting empty would rewrite the file without its entries at the next change, and every
    // recording it named would be lost to this node.
    return fail(std::move(bytes.error()).context(fmt::format("reading {}", index_path.native())));
  }
  return std::shared_ptr<Pemto>(
      new Pemto(std::move(socket), std::move(work_dir), std::move(index), options));
}

template <PemtoCall Call>
std::optional<IndexEntry> Pemto<Call>::entry(const Digest& digest) const {
  auto index = index_.lock();
  auto it = index->find(content::hex(digest));
  if (it == index->end()) return std::nullopt;
  return it->second;
}

template <PemtoCall Call>
Result<void> Pemto<Call>::persist_index(const PemtoIndex& index, bool* in_place) const {
  std::string text = index_to_json(index);
  auto written = file_io::replace_file(index_path_, as_bytes(text), 0666, in_place);
  if (!written) mirvel::print_to(stderr, "pemto index persist failed: {:#}\n", written.error());
  return written;
}

template <PemtoCall Call>
Accepted Pemto<Call>::accepted(const Digest& digest, Result<void> persisted) const {
  Accepted out;
  out.digest = digest;
  if (!persisted) {
    // The daemon holds the blob, but without its index entry on disk this node will not find it
    // after a restart.
    out.persisted = Persisted::Failed;
    out.persist_error = std::move(persisted.error());
  }
  return out;
}

template <PemtoCall Call>
Result<fs::path> Pemto<Call>::scratch_file(const Digest& digest, std::string_view extension) const {
  std::error_code ec;
  fs::create_directories(work_dir_, ec);
  if (ec)
    return fail(Error::from_errno(ec.value())
                    .context(fmt::format("creating pemto spool {}", work_dir_.native())));
  // "<hex>.<16 hex>.tmp" with the extension swapped: unique per call.
  fs::path p = file_io::unique_temp_sibling(work_dir_ / content::hex(digest));
  p.replace_extension(extension);
  return p;
}

template <PemtoCall Call>
void Pemto<Call>::unpin(const std::string& root, std::string_view why) const {
  Result<ResponseData> reply = ask(Request::Unpin{root});
  if (!reply) {
    mirvel::print_to(stderr, "WARN: pemto unpin {} {} err: {:#}\n", root, why, reply.error());
  } else if (!reply->get_if<ResponseData::Done>()) {
    mirvel::print_to(stderr, "WARN: pemto unpin {} {} err: {}\n", root, why,
                     unexpected_reply("unpin", *reply).message());
  }
}

template <PemtoCall Call>
std::optional<Blob> Pemto<Call>::cached(const Digest& digest) {
  std::shared_ptr<const Blob> blob;
  {
    auto cache = cache_.lock();
    auto it = cache->at.find(digest);
    if (it == cache->at.end()) return std::nullopt;
    cache->order.splice(cache->order.begin(), cache->order, it->second);
    blob = it->second->second;
  }
  return *blob;
}

template <PemtoCall Call>
void Pemto<Call>::cache_put(const Digest& digest, const Blob& blob) {
  size_t bytes = cost(blob);
  if (bytes > options_.cache_bytes) {
    cache_drop(digest);
    return;
  }
  auto copy = std::make_shared<const Blob>(blob);
  auto cache = cache_.lock();
  if (auto it = cache->at.find(digest); it != cache->at.end()) {
    cache->bytes -= cost(*it->second->second);
    cache->order.erase(it->second);
    cache->at.erase(it);
  }
  while (!cache->order.empty() && cache->bytes + bytes > options_.cache_bytes) {
    auto& last = cache->order.back();
    cache->bytes -= cost(*last.second);
    cache->at.erase(last.first);
    cache->order.pop_back();
  }
  cache->order.emplace_front(digest, std::move(copy));
  cache->at[digest] = cache->order.begin();
  cache->bytes += bytes;
}

template <PemtoCall Call>
void Pemto<Call>::cache_if_listed(const Digest& digest, const std::string& root, const Blob& blob) {
  auto index = index_.lock();
  if (auto it = index->find(content::hex(digest)); it != index->end() && it->second.root == root)
    cache_put(digest, blob);
}

template <PemtoCall Call>
void Pemto<Call>::cache_drop(const Digest& digest) {
  auto cache = cache_.lock();
  auto it = cache->at.find(digest);
  if (it == cache->at.end()) return;
  cache->bytes -= cost(*it->second->second);
  cache->order.erase(it->second);
  cache->at.erase(it);
}

template <PemtoCall Call>
Result<void> Pemto<Call>::room_for(const Digest& digest) const {
  auto index = index_.lock();
  if (index->size() < options_.max_entries || index->contains(content::hex(digest))) return {};
  return fail(
      Error::format("the pemto index names {} blobs, as many as it may", options_.max_entries));
}

template <PemtoCall Call>
Result<typename Pemto<Call>::Stored> Pemto<Call>::store_entry(const Blob& blob,
                                                              const Summary& summary) {
  if (auto room = room_for(summary.digest); !room) return unexpected(std::move(room.error()));
  auto bytes = stored_bytes(summary, blob);
  if (!bytes) return fail(std::move(bytes.error()).context("encoding blob for pemto"));

  auto handed = hand_over(summary.digest, *bytes);
  if (!handed) return unexpected(std::move(handed.error()));
  std::string root = std::move(*handed);

  // The pin is this entry's hold on the root; the entry it replaces gives its own back.
  Result<ResponseData> pin = ask(Request::Pin{root, PinPolicy{true}});
  if (!pin) return unexpected(std::move(pin.error()));
  if (!pin->get_if<ResponseData::Pinned>()) return fail(unexpected_reply("pin", *pin));
  // The content may have gone between the put and the pin: another program on the daemon held
  // it and let it go, or the put's grace ran out, and a collection came. The daemon answers the
  // pin as made all the same, since it may yet obtain the content elsewhere, and the entry
  // would list a blob nobody can read. Held by the pin now, it is handed over again, and stays.
  auto held = [&]() -> Result<void> {
    auto whole = complete(root);
    if (!whole) return unexpected(std::move(whole.error()));
    if (*whole) return {};
    auto again = hand_over(summary.digest, *bytes);
    if (!again) return unexpected(std::move(again.error()));
    if (*again != root) return fail(fmt::format("{} came back as {}", root, *again));
    return {};
  }();
  if (!held) {
    unpin(root, "of a blob it could not store");
    return fail(std::move(held.error()).context(fmt::format("making sure pemto holds {}", root)));
  }
  std::optional<IndexEntry> replaced;
  Result<void> persisted;
  {
    std::lock_guard changing(changing_);
    auto index = index_.lock();
    std::string key = content::hex(summary.digest);
    if (auto it = index->find(key); it != index->end()) replaced = std::move(it->second);
    index->insert_or_assign(std::move(key), IndexEntry{root, summary});
    persisted = persist_index(*index);
  }
  // Until the file stops naming the replaced root, a restart reads it: its hold stays.
  if (replaced && persisted) unpin(replaced->root, "of a replaced index entry");
  cache_if_listed(summary.digest, root, blob);
  return Stored{std::move(root), std::move(persisted)};
}

template <PemtoCall Call>
Result<std::string> Pemto<Call>::hand_over(const Digest& digest, const wire::Bytes& bytes) const {
  Result<ResponseData> put = ask(Request::Put{pemto_proto::base64::encode(bytes)});
  if (put) {
    auto* added = put->get_if<ResponseData::Added>();
    if (!added) return fail(unexpected_reply("put", *put));
    return std::move(added->hash);
  }
  if (!predates_inline(put.error())) return unexpected(std::move(put.error()));
  auto spool = scratch_file(digest, ".blob");
  if (!spool) return unexpected(std::move(spool.error()));
  if (auto w = file_io::write_new_synced(*spool, bytes, 0666); !w)
    return fail(std::move(w.error()).context(fmt::format("spooling blob to {}", spool->native())));
  Result<ResponseData> add = ask(Request::Add{path_text(*spool), false});
  ::unlink(spool->c_str());
  if (!add) return unexpected(std::move(add.error()));
  auto* added = add->get_if<ResponseData::Added>();
  if (!added) return fail(unexpected_reply("add", *add));
  return std::move(added->hash);
}

template <PemtoCall Call>
Result<bool> Pemto<Call>::complete(const std::string& root) const {
  Result<ResponseData> status = ask(Request::Status{root});
  if (!status) return unexpected(std::move(status.error()));
  auto* s = status->get_if<ResponseData::HashStatus>();
  if (!s) return fail(unexpected_reply("status", *status));
  return s->status.complete;
}

template <PemtoCall Call>
Result<Blob> Pemto<Call>::materialize(const std::string& root, const Digest& digest) const {
  std::vector<uint8_t> bytes;
  Result<ResponseData> read = ask(Request::Read{root});
  if (read) {
    auto* data = read->get_if<ResponseData::Bytes>();
    if (!data) return fail(unexpected_reply("read", *read));
    auto decoded = pemto_proto::base64::decode(data->data);
    if (!decoded)
      return fail(
          Error("invalid Base64", ErrorKind::InvalidData).context("decoding pemto read reply"));
    bytes = std::move(*decoded);
  } else if (!predates_inline(read.error())) {
    return unexpected(std::move(read.error()));
  } else {
    auto out = scratch_file(digest, ".out");
    if (!out) return unexpected(std::move(out.error()));
    Result<ResponseData> done = ask(
        Request::Materialize{root, path_text(*out), pemto_proto::MaterializeMode::ReflinkOrCopy});
    if (!done) {
      ::unlink(out->c_str());
      return unexpected(std::move(done.error()));
    }
    if (!done->get_if<ResponseData::Materialized>()) {
      ::unlink(out->c_str());
      return fail(unexpected_reply("materialize", *done));
    }
    auto file = file_io::read_prefix(*out, kMaxStoredBlobBytes + 1);
    // With a name of its own per call, a file left behind would only pile up: it goes either way.
    ::unlink(out->c_str());
    if (!file) return fail(std::move(file.error()).context("reading materialized blob"));
    if (file->size() > kMaxStoredBlobBytes)
      return fail(Error(fmt::format("larger than {} bytes", kMaxStoredBlobBytes))
                      .context("reading materialized blob"));
    bytes = std::move(*file);
  }

  wire::Reader r(bytes);
  auto summary = r.read<Summary>();
  if (!summary)
    return fail(Error(std::string(wire::message(summary.error()))).context("decoding stored blob"));
  auto blob = r.read<Blob>();
  if (!blob)
    return fail(Error(std::string(wire::message(blob.error()))).context("decoding stored blob"));
  // Checked on the daemon's bytes where they lie, with no copy of the payload made for it.
  if (auto v = verify_blob(*blob, digest, std::span(bytes).first(r.position())); !v)
    return unexpected(std::move(v.error()));
  return std::move(*blob);
}

template <PemtoCall Call>
std::optional<PlaneStatus> Pemto<Call>::status() {
  Result<ResponseData> reply = ask(Request::Status{});
  if (!reply) return std::nullopt;
  auto* s = reply->get_if<ResponseData::Status>();
  if (!s) return std::nullopt;
  PlaneStatus out;
  out.plane = "pemto";
  out.node_id = s->status.node_id;
  out.pins = s->status.pins;
  for (const auto& relay : s->status.relays)
    out.relays.emplace_back(relay.url, relay_state(relay));
  return out;
}

template <PemtoCall Call>
Result<Accepted> Pemto<Call>::publish(const Identity& identity, const GestureKey& gesture_key,
                                      Kind kind, wire::Bytes payload, uint64_t published,
                                      const SocketAddr& host) {
  auto signed_blob =
      sign_blob(identity, gesture_key, std::move(kind), std::move(payload), published, host);
  if (!signed_blob) return unexpected(std::move(signed_blob.error()));
  auto stored = store_entry(signed_blob->blob, signed_blob->summary);
  if (!stored) return unexpected(std::move(stored.error()));
  return accepted(signed_blob->summary.digest, std::move(stored->persisted));
}

template <PemtoCall Call>
Result<Accepted> Pemto<Call>::ingest(const Blob& blob, const Summary& given) {
  if (auto v = verify_blob(blob, given.digest); !v) return unexpected(std::move(v.error()));
  // What the blob says of itself is checked; what the summary says of it is not, so those fields
  // come from the blob.
  Summary summary = given;
  summary.author = blob.author;
  summary.kind = blob.kind;
  summary.published = blob.published;
  if (blob.payload.size() > std::numeric_limits<uint32_t>::max())
    return fail("payload too long for a blob", ErrorKind::InvalidInput);
  summary.bytes = static_cast<uint32_t>(blob.payload.size());
  auto stored = store_entry(blob, summary);
  if (!stored) return unexpected(std::move(stored.error()));
  return accepted(summary.digest, std::move(stored->persisted));
}

template <PemtoCall Call>
std::optional<Blob> Pemto<Call>::get(const Digest& digest) {
  if (auto blob = cached(digest)) return blob;
  auto e = entry(digest);
  if (!e) return std::nullopt;
  auto blob = materialize(e->root, digest);
  if (!blob) {
    mirvel::print_to(stderr, "pemto get {} err: {:#}\n", content::hex(digest), blob.error());
    return std::nullopt;
  }
  cache_if_listed(digest, e->root, *blob);
  return std::move(*blob);
}

template <PemtoCall Call>
std::optional<Summary> Pemto<Call>::summary(const Digest& digest) {
  auto e = entry(digest);
  if (!e) return std::nullopt;
  return std::move(e->summary);
}

template <PemtoCall Call>
std::vector<Summary> Pemto<Call>::all_summaries() {
  auto index = index_.lock();
  std::vector<Summary> out;
  out.reserve(index->size());
  for (const auto& [key, e] : *index)
    out.push_back(e.summary);
  return out;
}

template <PemtoCall Call>
size_t Pemto<Call>::len() {
  return index_.lock()->size();
}

template <PemtoCall Call>
Result<Blob> Pemto<Call>::fetch(const FetchTarget& target) {
  if (auto blob = get(target.digest)) return std::move(*blob);
  std::string root;
  if (auto e = entry(target.digest)) {
    root = e->root;
  } else if (target.root) {
    root = content::hex(*target.root);
  } else {
    return fail(fmt::format("no pemto root known for digest {} and none announced",
                            content::hex(target.digest)));
  }

  // A full index could not name it: nothing is pinned or fetched.
  if (auto room = room_for(target.digest); !room) return unexpected(std::move(room.error()));
  // This pin is the fetch's own hold on the root: it becomes the hold of the entry the fetch
  // adds, and is given back on every other way out, whoever else holds the root meanwhile.
  Result<ResponseData> pin = ask(Request::Pin{root, PinPolicy{false}});
  if (!pin) return unexpected(std::move(pin.error()));
  if (!pin->get_if<ResponseData::Pinned>()) return fail(unexpected_reply("pin", *pin));
  auto fetched = [&]() -> Result<Blob> {
    const Instant deadline = MonoClock::now() + options_.fetch_deadline;
    for (;;) {
      auto whole = complete(root);
      if (!whole) return unexpected(std::move(whole.error()));
      if (*whole) break;
      if (MonoClock::now() >= deadline)
        return fail(fmt::format("timed out waiting for {} to complete", root), ErrorKind::TimedOut);
      std::this_thread::sleep_for(options_.fetch_poll);
    }
    return materialize(root, target.digest);
  }();
  if (!fetched) {
    // Whatever a peer announced is not kept when it does not turn out to be the blob asked for.
    unpin(root, "after a failed fetch");
    return fetched;
  }

  bool added = false;
  Result<void> persisted;
  {
    std::lock_guard changing(changing_);
    auto index = index_.lock();
    std::string key = content::hex(target.digest);
    if (!index->contains(key)) {
      Summary s;
      s.gesture_key = target.gesture_key;
      s.digest = target.digest;
      s.author = fetched->author;
      s.kind = fetched->kind;
      s.published = fetched->published;
      s.bytes = static_cast<uint32_t>(
          std::min<size_t>(fetched->payload.size(), std::numeric_limits<uint32_t>::max()));
      s.host = target.host;
      index->emplace(key, IndexEntry{root, std::move(s)});
      bool in_place = false;
      persisted = persist_index(*index, &in_place);
      // Pinned content that no index names would stay in the daemon for good: what the file
      // cannot name is not kept. But a file that took the old one's place names it, though its
      // directory could not be synced after it (a disk going bad): a restart reads it, so the
      // entry stays, with the fetch's hold as its own, and the fetch is done (its failure was
      // printed). Given back, the next collection would take a voice that the next start lists.
      // A crash of the machine may still bring back the old file, which does not name it: at
      // worst a hold that nobody lists.
      added = persisted.has_value() || in_place;
      if (!added) index->erase(key);
    }
  }
  if (!persisted && !added) {
    unpin(root, "after a failed fetch");
    return fail(std::move(persisted.error()).context("pemto index persist failed"));
  }
  // Named meanwhile (fetched or stored by another call), the entry has a hold of its own.
  if (!added) unpin(root, "fetched twice");
  cache_if_listed(target.digest, root, *fetched);
  return fetched;
}

template <PemtoCall Call>
std::optional<Digest> Pemto<Call>::root(const Digest& digest) {
  auto e = entry(digest);
  if (!e) return std::nullopt;
  return hex::decode_array<32>(e->root);
}

template <PemtoCall Call>
std::optional<wire::Bytes> Pemto<Call>::export_provider(const Digest& root) {
  Result<ResponseData> reply = ask(Request::TicketExport{content::hex(root)});
  if (!reply) return std::nullopt;
  auto* t = reply->get_if<ResponseData::Ticket>();
  if (!t) return std::nullopt;
  return wire::Bytes(t->ticket.begin(), t->ticket.end());
}

template <PemtoCall Call>
Result<void> Pemto<Call>::import_provider(std::span<const uint8_t> ticket) {
  if (!wire::valid_utf8(ticket))
    return fail(Error("invalid utf-8 sequence", ErrorKind::InvalidInput)
                    .context("provider handle is not a valid pemto ticket string"));
  Result<ResponseData> reply =
      ask(Request::TicketImport{std::string(as_text(ticket)), PinPolicy{false}});
  if (!reply) return unexpected(std::move(reply.error()));
  auto* pinned = reply->get_if<ResponseData::Pinned>();
  if (!pinned) return fail(unexpected_reply("ticket import", *reply));
  if (pinned->hash.empty()) return {};
  // The daemon now knows where the content is, and has tried to obtain it. Its pin is given
  // back: the fetch that follows holds the root itself, for as long as an entry names it, and a
  // ticket naming content that no fetch asks for would otherwise stay pinned for good.
  unpin(pinned->hash, "after a ticket import");
  return {};
}

template <PemtoCall Call>
Result<void> Pemto<Call>::allow_push_from(std::span<const uint8_t> peer, uint64_t ttl_secs) {
  auto name = peer_name(peer);
  if (!name) return unexpected(std::move(name.error()));
  Result<ResponseData> reply = ask(Request::PeerAllowPush{std::move(*name), ttl_secs});
  if (!reply) return unexpected(std::move(reply.error()));
  if (!reply->get_if<ResponseData::Done>()) return fail(unexpected_reply("allow-push", *reply));
  return {};
}

template <PemtoCall Call>
Result<void> Pemto<Call>::push_to(const Digest& root, std::span<const uint8_t> peer,
                                  uint64_t ttl_secs) {
  if (auto allowed = allow_push_from(peer, ttl_secs); !allowed) return allowed;
  auto name = peer_name(peer);
  if (!name) return unexpected(std::move(name.error()));
  Result<ResponseData> reply = ask(Request::Push{content::hex(root), std::move(*name)});
  if (!reply) return unexpected(std::move(reply.error()));
  if (!reply->get_if<ResponseData::Pushed>()) return fail(unexpected_reply("push", *reply));
  return {};
}

template <PemtoCall Call>
Result<bool> Pemto<Call>::remove(const Digest& digest) {
  const std::string key = content::hex(digest);
  std::unique_lock changing(changing_);
  IndexEntry taken;
  // The file as it was, under a name of its own: a removal the daemon refuses puts it back with
  // a rename, which a full disk does not refuse as it may refuse a rewrite.
  std::optional<fs::path> before;
  // Puts the file back as it was. Nothing else changed the index meanwhile, and the entry is
  // still in it, so the file as it was is the index.
  auto put_back = [&](const PemtoIndex& index) {
    if (before && ::rename(before->c_str(), index_path_.c_str()) == 0) {
      (void)file_io::fsync_dir(work_dir_);
    } else {
      if (before) ::unlink(before->c_str());
      (void)persist_index(index);
    }
  };
  {
    auto index = index_.lock();
    auto it = index->find(key);
    if (it == index->end()) return false;
    taken = it->second;
    fs::path kept = file_io::unique_temp_sibling(index_path_);
    if (::link(index_path_.c_str(), kept.c_str()) == 0) before = std::move(kept);
    // The file stops naming it before the daemon lets it go. A removal the file cannot record is
    // refused with nothing changed: the content stays pinned, as the entry the next start reads
    // still lists it. Unpinned, it would go at the collection the daemon runs after any other
    // removal, from under that entry.
    index->erase(it);
    bool in_place = false;
    auto persisted = persist_index(*index, &in_place);
    // Here the entry stays until the daemon has let go, which may take long: a reader that found
    // it missing meanwhile would take the blob for let go, though a removal the daemon refuses
    // keeps it. No other change of the index, nor its rewrite of the file, comes before this
    // removal is over, so none writes the entry back into the file meanwhile.
    index->emplace(key, taken);
    if (!persisted) {
      // A new file that took the old one's place (only the directory's sync after it failed)
      // no longer names it, and a restart would read that: the file as it was comes back too.
      if (in_place)
        put_back(*index);
      else if (before)
        ::unlink(before->c_str());
      return fail(std::move(persisted.error()).context("pemto index persist failed"));
    }
  }
  Result<ResponseData> reply = ask(Request::Unpin{taken.root});
  Result<void> unpinned;
  if (!reply)
    unpinned = unexpected(std::move(reply.error()));
  else if (!reply->get_if<ResponseData::Done>())
    unpinned = fail(unexpected_reply("unpin", *reply));
  if (!unpinned) {
    bool held = refused(unpinned.error());
    if (!held) {
      // Sent, and neither done nor refused as far as we heard (no answer, a garbled one): the
      // daemon may have let go. The entry comes back only with a hold the daemon surely has, at
      // worst one more than it needs, and only on content it holds complete: had it let go, a
      // collection meanwhile (another removal's, another program's) may have taken the content,
      // and the daemon answers the pin as made all the same, since it may yet obtain it
      // elsewhere. Such a pin is given back, and the voice stays removed, as the user asked.
      Result<ResponseData> pin = ask(Request::Pin{taken.root, PinPolicy{false}});
      if (pin && pin->get_if<ResponseData::Pinned>()) {
        auto whole = complete(taken.root);
        held = whole && *whole;
        if (!held) unpin(taken.root, "of a removed blob the daemon no longer holds");
      }
    }
    if (held) {
      // The daemon keeps it pinned (it is down, restarting, or could not record the unpin): so
      // the entry comes back, here and in the file, and the removal can be tried again. Without
      // it the removal would be refused as of a blob not held, and the content would stay
      // pinned for good.
      put_back(*index_.lock());
      return unexpected(std::move(unpinned.error()));
    }
    // Listed again it might be held by nobody, and collected from under its entry, or gone
    // already: it stays removed, as the file already says, and at worst the daemon keeps a hold
    // nobody lists.
    mirvel::print_to(stderr, "WARN: pemto unpin {} of a removed blob went unanswered: {:#}\n",
                     taken.root, unpinned.error());
  }
  {
    // Gone from the cache with its entry: a read that found the entry and answers later does not
    // put it back (`cache_if_listed`).
    auto index = index_.lock();
    index->erase(key);
    cache_drop(digest);
  }
  if (before) ::unlink(before->c_str());
  changing.unlock();
  collect(taken.root);
  return true;
}

template <PemtoCall Call>
void Pemto<Call>::collect(const std::string& root) const {
  // Unpinned content stays in the daemon's store, readable through its socket, until collected:
  // without this every blob ever held would stay on the daemon's disk, whatever the budget.
  Result<ResponseData> reply = ask(Request::Gc{});
  if (!reply) {
    mirvel::print_to(stderr, "WARN: pemto gc after unpinning {} err: {:#}\n", root, reply.error());
  } else if (!reply->get_if<ResponseData::GcDone>()) {
    mirvel::print_to(stderr, "WARN: pemto gc after unpinning {} err: {}\n", root,
                     unexpected_reply("gc", *reply).message());
  }
}

template class Pemto<PemtoSocket>;

}  // namespace mirvel::node
