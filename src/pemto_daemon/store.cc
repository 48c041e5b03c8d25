#include "pemto_daemon/store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/blake3.h"
#include "base/file_io.h"
#include "base/hex.h"
#include "pemto_daemon/limits.h"
#include "pemto_daemon/ticket.h"
#include "schema/json.h"

namespace mirvel::pemto_daemon {

namespace fs = std::filesystem;
namespace json = schema::json;

namespace {

constexpr std::string_view kBlobs = "blobs";
constexpr std::string_view kMeta = "meta.json";
// meta.json holds a node id and at most `kMaxPins` entries of a few short lines.
constexpr size_t kMaxMetaBytes = kMaxPins * 160 + 4096;

constexpr json::Field kMetaFields[] = {{"node_id"}, {"pins", json::Presence::Defaulted}};
constexpr json::Shape kMetaShape{"struct Meta", kMetaFields};
constexpr json::Field kPinFields[] = {{"open_lan", json::Presence::Defaulted},
                                      {"holds", json::Presence::Defaulted}};
constexpr json::Shape kPinShape{"struct Pin", kPinFields};

Result<Pin> read_pin(json::Reader& r) {
  Pin pin;
  auto ok = json::read_struct(r, kPinShape, [&](json::Reader& r, size_t f) -> Result<void> {
    if (f == 0) {
      auto open = r.read_bool("a boolean");
      if (!open) return unexpected(std::move(open.error()));
      pin.policy.open_lan = *open;
      return {};
    }
    auto holds = r.read_uint(kMaxHolds, fmt::format("a count of holds from 1 to {}", kMaxHolds));
    if (!holds) return unexpected(std::move(holds.error()));
    if (*holds == 0) return fail(r.error("a pin without holds"));
    pin.holds = *holds;
    return {};
  });
  if (!ok) return unexpected(std::move(ok.error()));
  return pin;
}

Result<Meta> parse_meta(std::string_view text) {
  json::Reader r(text);
  Meta meta;
  auto ok = json::read_struct(r, kMetaShape, [&](json::Reader& r, size_t f) -> Result<void> {
    if (f == 0) {
      auto id = r.read_string("a string");
      if (!id) return unexpected(std::move(id.error()));
      auto canonical = canonical_id(*id);
      if (!canonical) return fail(r.error(fmt::format("invalid node id {:?}", *id)));
      meta.node_id = *canonical;
      return {};
    }
    if (auto b = r.begin_object(); !b) return b;
    for (;;) {
      auto key = r.next_key();
      if (!key) return unexpected(std::move(key.error()));
      if (!*key) return {};
      auto hash = canonical_id(**key);
      if (!hash) return fail(r.error(fmt::format("invalid hash {:?}", **key)));
      if (meta.pins.size() >= kMaxPins)
        return fail(r.error(fmt::format("more than {} pins", kMaxPins)));
      auto pin = read_pin(r);
      if (!pin) return unexpected(std::move(pin.error()));
      meta.pins[*hash] = *pin;
    }
  });
  if (!ok) return unexpected(std::move(ok.error()));
  if (auto end = r.finish(); !end) return unexpected(std::move(end.error()));
  return meta;
}

std::string meta_json(const Meta& meta) {
  std::string out;
  json::Writer w(out, "  ");
  w.begin_object();
  w.key("node_id");
  w.string(meta.node_id);
  w.key("pins");
  w.begin_object();
  for (const auto& [hash, pin] : meta.pins) {
    w.key(hash);
    w.begin_object();
    w.key("open_lan");
    w.boolean(pin.policy.open_lan);
    // Left out for a single hold, so that the file stays as earlier builds wrote and read it.
    if (pin.holds > 1) {
      w.key("holds");
      w.uint(pin.holds);
    }
    w.end_object();
  }
  w.end_object();
  w.end_object();
  out += '\n';
  return out;
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string fresh_node_id() {
  if (sodium_init() < 0) std::abort();
  std::array<uint8_t, 32> id;
  randombytes_buf(id.data(), id.size());
  return hex::encode(id);
}

}  // namespace

std::string content_hash(std::span<const uint8_t> bytes) {
  return hex::encode(blake3::hash(bytes));
}

Result<Store> Store::open(const fs::path& dir) {
  Store s;
  s.dir_ = dir;
  std::error_code ec;
  fs::create_directories(dir / kBlobs, ec);
  if (ec)
    return fail(Error(ec.message()).context(fmt::format("creating {}", (dir / kBlobs).native())));

  // Leftovers of writes cut short by a crash: never content, since a write ends with a rename.
  for (fs::directory_iterator it(dir / kBlobs, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rm;
    if (it->path().extension() == ".tmp") fs::remove(it->path(), rm);
  }
  // The same for meta.json, whose siblings sit in the store's root beside files that are not
  // ours: only names of the form our writer gives them go.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rm;
    if (file_io::is_temp_sibling_name(it->path().filename().native(), kMeta))
      fs::remove(it->path(), rm);
  }

  fs::path meta_path = dir / kMeta;
  auto text = file_io::read_prefix(meta_path, kMaxMetaBytes + 1);
  if (text) {
    if (text->size() > kMaxMetaBytes)
      return fail(fmt::format("{} is larger than {} bytes", meta_path.native(), kMaxMetaBytes));
    auto meta =
        parse_meta(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!meta)
      return fail(std::move(meta.error()).context(fmt::format("reading {}", meta_path.native())));
    s.meta_ = std::move(*meta);
  } else if (text.error().kind() == ErrorKind::NotFound) {
    s.meta_.node_id = fresh_node_id();
    if (auto saved = s.save_meta(s.meta_); !saved) return unexpected(std::move(saved.error()));
  } else {
    return fail(std::move(text.error()).context(fmt::format("reading {}", meta_path.native())));
  }
  return s;
}

Result<void> Store::save_meta(const Meta& meta, bool* in_place) const {
  if (in_place) *in_place = false;
  const fs::path path = dir_ / kMeta;
  const std::string context = fmt::format("writing {}", path.native());
  // `file_io::replace_file` in its steps, so as to know whether the file took the old one's place.
  const fs::path tmp = file_io::unique_temp_sibling(path);
  if (auto w = file_io::write_new_synced(tmp, as_bytes(meta_json(meta)), 0600); !w)
    return fail(std::move(w.error()).context(context));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = file_io::os_error();
    ::unlink(tmp.c_str());
    return fail(std::move(e).context(context));
  }
  if (auto synced = file_io::fsync_dir(dir_); !synced) {
    if (in_place) *in_place = true;
    return fail(std::move(synced.error()).context(context));
  }
  return {};
}

fs::path Store::blob_path(std::string_view hash) const {
  return dir_ / kBlobs / std::string(hash);
}

Result<std::string> Store::put(std::span<const uint8_t> bytes) const {
  if (bytes.size() > kMaxBlobBytes)
    return fail(fmt::format("content of {} bytes is larger than the {} bytes a blob may hold",
                            bytes.size(), kMaxBlobBytes),
                ErrorKind::InvalidInput);
  std::string hash = content_hash(bytes);
  fs::path path = blob_path(hash);
  // The name is the content: a file that holds it needs no second write. One that no longer
  // does (a damaged disk, a hand-edited store) is written afresh, or it would stay unreadable
  // while every put of the right bytes reported success.
  if (size(hash) == bytes.size()) {
    auto held = file_io::read_prefix(path, bytes.size() + 1);
    if (held && std::equal(held->begin(), held->end(), bytes.begin(), bytes.end())) {
      // The put that wrote the file may have failed to sync the directory after its rename (a
      // disk going bad), and a crash of the machine could then drop it: answered as stored, its
      // client pins and lists it, so its name is made durable first.
      if (auto synced = file_io::fsync_dir(path.parent_path()); !synced)
        return fail(std::move(synced.error())
                        .context(fmt::format("syncing {}", path.parent_path().native())));
      // Stored again counts as stored now: collection spares it for its grace time, as it does
      // fresh content (its pin comes in a request of its own).
      (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
      return hash;
    }
  }
  if (auto r = file_io::replace_file(path, bytes, 0644); !r)
    return fail(std::move(r.error()).context(fmt::format("writing {}", path.native())));
  return hash;
}

Result<std::vector<uint8_t>> Store::read(std::string_view hash) const {
  fs::path path = blob_path(hash);
  auto bytes = file_io::read_prefix(path, kMaxBlobBytes + 1);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::NotFound)
      return fail(fmt::format("{} is not in this store", hash), ErrorKind::NotFound);
    return fail(std::move(bytes.error()).context(fmt::format("reading {}", path.native())));
  }
  // Never hand out content that is not what its name says (a damaged disk, a hand-edited store).
  if (bytes->size() > kMaxBlobBytes || content_hash(*bytes) != hash)
    return fail(fmt::format("{} no longer holds the content it is named by", path.native()),
                ErrorKind::InvalidData);
  return bytes;
}

std::optional<uint64_t> Store::size(std::string_view hash) const {
  struct stat st;
  if (::stat(blob_path(hash).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool Store::younger_than(std::string_view hash, std::chrono::seconds age) const {
  std::error_code ec;
  auto written = fs::last_write_time(blob_path(hash), ec);
  if (ec) return false;
  return fs::file_time_type::clock::now() - written < age;
}

Result<void> Store::remove(std::string_view hash) const {
  std::error_code ec;
  fs::remove(blob_path(hash), ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("removing {}", hash)));
  return file_io::fsync_dir(dir_ / kBlobs);
}

std::vector<std::string> Store::hashes() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir_ / kBlobs, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (canonical_id(name) == name) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace mirvel::pemto_daemon
