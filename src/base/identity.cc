#include "base/identity.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file_io.h"

namespace mirvel {

namespace fs = std::filesystem;

namespace {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

using file_io::os_error;

// The key at `path`, or nothing when there is no file.
Result<std::optional<Identity>> read_key(const fs::path& path) {
  // A key file is judged by its length; anything longer than a seed is refused whatever its size,
  // so there is no need to read more than one byte past it.
  auto bytes = file_io::read_prefix(path, Identity::Seed().size() + 1);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::NotFound) return std::optional<Identity>();
    return fail(std::move(bytes.error()));
  }
  if (bytes->size() != Identity::Seed().size()) {
    sodium_memzero(bytes->data(), bytes->size());
    return fail(
        Error(fmt::format("malformed peer.key at {}: {}", path.string(), "expected 32 bytes"),
              ErrorKind::InvalidData));
  }
  Identity::Seed seed;
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  sodium_memzero(bytes->data(), bytes->size());
  Identity id = Identity::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return std::optional<Identity>(std::move(id));
}

enum class Placed { Ours, Theirs };

// Moves the finished `tmp` to `path` unless a key is already there. Hard links and
// RENAME_NOREPLACE both refuse to replace; file systems that offer neither get a check followed
// by a rename, which is only racy against a second process starting in the same instant.
Result<Placed> place_without_replacing(const fs::path& tmp, const fs::path& path) {
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return Placed::Ours;
  }
  if (errno == EEXIST) return Placed::Theirs;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK)
    return fail(os_error());
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
    return Placed::Ours;
  if (errno == EEXIST) return Placed::Theirs;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(os_error());
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return Placed::Theirs;
  if (errno != ENOENT) return fail(os_error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(os_error());
  return Placed::Ours;
}

// Creates the key file with a fresh identity. The seed is written and synced in a sibling file
// first and only then given the name `peer.key`, so a crash or a full disk never leaves a short
// key that every later start would refuse. When another process placed its key first, the
// result is nothing and the caller reads theirs.
Result<std::optional<Identity>> create_key(const fs::path& path) {
  Identity id = Identity::generate();
  fs::path tmp = file_io::unique_temp_sibling(path);
  auto written = file_io::write_new_synced(tmp, id.seed(), 0600);
  Result<Placed> placed = written ? place_without_replacing(tmp, path)
                                  : Result<Placed>(fail(std::move(written.error())));
  if (!placed || *placed == Placed::Theirs) ::unlink(tmp.c_str());
  if (!placed) return fail(std::move(placed.error()));
  if (*placed == Placed::Theirs) return std::optional<Identity>();
  if (auto r = file_io::fsync_dir(path.parent_path()); !r) return fail(std::move(r.error()));
  return std::optional<Identity>(std::move(id));
}

}  // namespace

bool PeerId::verify(std::span<const uint8_t> message, const Signature& sig) const {
  ensure_sodium();
  // libsodium refuses small-order and non-canonical keys and non-canonical signatures.
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), bytes.data()) == 0;
}

Identity Identity::from_seed(const Seed& seed) {
  ensure_sodium();
  Identity id;
  id.seed_ = seed;
  crypto_sign_seed_keypair(id.peer_id_.bytes.data(), id.secret_.data(), seed.data());
  return id;
}

Identity Identity::generate() {
  ensure_sodium();
  Seed seed;
  randombytes_buf(seed.data(), seed.size());
  Identity id = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return id;
}

Result<Identity> Identity::load_or_generate() {
  auto dir = identity::default_data_dir();
  if (!dir) return fail(std::move(dir.error()));
  return load_or_generate_at(*dir / "peer.key");
}

Result<Identity> Identity::load_or_generate_at(const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::from_errno(ec.value()));
  }
  // A rival start may place its key between our read and our create; a second read then finds
  // it. Only a file that keeps vanishing again (someone deleting it) exhausts the rounds.
  for (int round = 0; round < 3; ++round) {
    auto loaded = read_key(path);
    if (!loaded) return fail(std::move(loaded.error()));
    if (*loaded) return std::move(**loaded);
    auto created = create_key(path);
    if (!created) return fail(std::move(created.error()));
    if (*created) return std::move(**created);
  }
  return fail(Error(fmt::format("peer.key at {} keeps vanishing", path.string())));
}

std::vector<uint8_t> Identity::to_pkcs8_der() const {
  // OneAsymmetricKey version 2 (v2 because the public key is included): the algorithm
  // id-Ed25519 without parameters, the seed as a CurvePrivateKey OCTET STRING inside the
  // privateKey OCTET STRING, then the public key as [1] IMPLICIT BIT STRING with no unused bits.
  static constexpr uint8_t kHead[] = {
      0x30, 0x51,                                // SEQUENCE, 81 bytes
      0x02, 0x01, 0x01,                          // version v2
      0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70,  // AlgorithmIdentifier 1.3.101.112
      0x04, 0x22, 0x04, 0x20,                    // privateKey { CurvePrivateKey }
  };
  static constexpr uint8_t kPublicHead[] = {0x81, 0x21, 0x00};
  std::vector<uint8_t> der;
  der.reserve(sizeof kHead + seed_.size() + sizeof kPublicHead + PeerId::kSize);
  der.insert(der.end(), std::begin(kHead), std::end(kHead));
  der.insert(der.end(), seed_.begin(), seed_.end());
  der.insert(der.end(), std::begin(kPublicHead), std::end(kPublicHead));
  der.insert(der.end(), peer_id_.bytes.begin(), peer_id_.bytes.end());
  return der;
}

Signature Identity::sign(std::span<const uint8_t> message) const {
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

namespace identity {

namespace {

// File-system types whose mounts may be shared by several machines.
constexpr std::string_view kNetworkFsTypes[] = {
    "9p", "nfs", "afs", "nfs4", "cifs", "smb3", "ceph", "glusterfs", "fuse.sshfs",
};

// Upper bounds for reading the two system files: far above any real size, so that a broken
// procfs cannot make start-up swallow memory.
constexpr size_t kMaxMountsBytes = 64 << 20;
constexpr size_t kMaxHostnameBytes = 64 << 10;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i]))
      ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i]))
      ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

// The mounts table escapes spaces in paths as \040; that is the only escape worth undoing here.
std::string decode_mount_point(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size();) {
    if (field.substr(i, 4) == "\\040") {
      out += ' ';
      i += 4;
    } else {
      out += field[i++];
    }
  }
  return out;
}

// The named parts of a path: empty parts (repeated or trailing slashes) and "." say nothing.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = end + 1;
  }
  return out;
}

// Whether `prefix` names `path` or one of its ancestors, compared by whole components.
bool is_path_prefix(std::string_view prefix, std::string_view path) {
  bool prefix_absolute = !prefix.empty() && prefix.front() == '/';
  bool path_absolute = !path.empty() && path.front() == '/';
  if (prefix_absolute != path_absolute) return false;
  auto p = components(prefix);
  auto q = components(path);
  return p.size() <= q.size() && std::equal(p.begin(), p.end(), q.begin());
}

bool on_network_fs(std::string_view mounts, std::string_view dir) {
  std::optional<std::string_view> best_type;
  size_t best_len = 0;
  while (!mounts.empty()) {
    size_t nl = mounts.find('\n');
    std::string_view line = mounts.substr(0, nl);
    mounts = nl == std::string_view::npos ? std::string_view() : mounts.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fields = split_fields(line);
    if (fields.size() < 3) continue;
    std::string mount_point = decode_mount_point(fields[1]);
    if (!is_path_prefix(mount_point, dir)) continue;
    // The deepest mount holding the directory decides; the first of equal depth wins.
    if (!best_type || mount_point.size() > best_len) {
      best_type = fields[2];
      best_len = mount_point.size();
    }
  }
  return best_type && std::find(std::begin(kNetworkFsTypes), std::end(kNetworkFsTypes),
                                *best_type) != std::end(kNetworkFsTypes);
}

bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// The host name becomes one directory under "hosts": anything that would name another place
// (a separator, ".", "..") or no place at all is treated as no host name.
bool usable_host_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos && is_utf8(name);
}

std::optional<std::string> host_name(const DataDirSources& sources) {
  if (sources.etc_hostname) {
    std::string_view name = trim(*sources.etc_hostname);
    if (usable_host_name(name)) return std::string(name);
  }
  if (auto name = sources.env("HOSTNAME"); name && usable_host_name(*name)) return name;
  return std::nullopt;
}

std::optional<std::string> read_text(const char* path, size_t limit) {
  auto bytes = file_io::read_prefix(path, limit + 1);
  if (!bytes || bytes->size() > limit) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_dir() {
  if (auto home = env_var("HOME"); home && !home->empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

Result<fs::path> data_dir_from(const DataDirSources& sources) {
  if (auto dir = sources.env("MIRVEL_DATA_DIR")) return fs::path(*dir);

  fs::path platform;
  if (auto xdg = sources.env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    platform = *xdg;
  else if (sources.home && !sources.home->empty())
    platform = fs::path(*sources.home) / ".local/share";
  else
    return fail("no platform data dir", ErrorKind::NotFound);

  fs::path base = platform / "mirvel";
  if (!sources.mounts || !on_network_fs(*sources.mounts, platform.native())) return base;
  if (auto host = host_name(sources)) return base / "hosts" / *host;
  return base;
}

Result<fs::path> default_data_dir() {
  DataDirSources sources;
  sources.env = env_var;
  sources.home = home_dir();
  sources.mounts = read_text("/proc/self/mounts", kMaxMountsBytes);
  sources.etc_hostname = read_text("/etc/hostname", kMaxHostnameBytes);
  return data_dir_from(sources);
}

}  // namespace identity

}  // namespace mirvel
