/*
 * Gives POSIX file helpers: an owning descriptor, read and write loops that retry EINTR, directory
 * fsync and random temporary names. Rewrites flow through write_parts_synced, which creates the
 * temporary with O_EXCL, writes every part, optionally stamps the mtime, fsyncs and closes.
 * replace_parts then renames that file over the target and fsyncs the parent directory. The public
 * write and replace functions only wrap these two with one part or a fixed mode. Failures become
 * Result errors taken from errno by os_error, which must run before any other call can change
 * errno.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "base/hex.h"

namespace mirvel::file_io {

namespace fs = std::filesystem;

// The self-move check keeps the descriptor from being closed and then taken back; otherwise the
// current descriptor is closed before o's is adopted.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> UniqueFd::close() {
  // Releasing first means the destructor never closes it a second time, even when close fails;
  // EINTR is not reported as an error and the close is not retried.
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(os_error());
  return {};
}

Error os_error() {
  return Error::from_errno(errno);
}

Result<void> write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error());
    }
    // A zero-byte write of a non-empty buffer would otherwise loop forever, so it is turned into a
    // WriteZero error.
    if (n == 0) return fail("failed to write whole buffer", ErrorKind::WriteZero);
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<void> fsync_dir(const fs::path& dir) {
  // A bare file name has an empty parent path, which stands for the current directory.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(os_error());
  // EINVAL and ENOTSUP mean the directory cannot be synced at all, and these count as success.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return fail(os_error());
  return fd.close();
}

Result<std::vector<uint8_t>> read_prefix(const fs::path& path, size_t limit) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one; fstat then refuses both.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(os_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error());
  if (S_ISDIR(st.st_mode)) return fail(Error::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", ErrorKind::InvalidInput);
  // procfs files report size 0: start small and grow up to the limit.
  std::vector<uint8_t> out(std::min(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), limit));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() == limit) break;
      // Growth doubles from at least 4096 and is capped at limit. With a reported size of 0 and a
      // limit of 10000, the buffer goes to 4096, 8192, then 10000; once it is full at limit, the
      // loop stops without reading more.
      out.resize(std::min(limit, std::max<size_t>(2 * out.size(), 4096)));
    }
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error());
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // The buffer is cut to the bytes actually read, because the file may end before its reported
  // size.
  out.resize(got);
  return out;
}

fs::path unique_temp_sibling(const fs::path& path) {
  // sodium_init runs once under static initialisation; randombytes_buf cannot be used without it,
  // so failure aborts.
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) std::abort();
  std::array<uint8_t, 8> nonce;
  randombytes_buf(nonce.data(), nonce.size());
  fs::path tmp = path;
  tmp += ".";
  // Eight random bytes give 16 lowercase hex digits, the kNonce length that is_temp_sibling_name
  // checks.
  tmp += hex::encode(nonce);
  tmp += ".tmp";
  return tmp;
}

bool is_temp_sibling_name(std::string_view name, std::string_view of) {
  constexpr size_t kNonce = 16;
  constexpr std::string_view kExt = ".tmp";
  // The exact length is checked first; for `of` = "peer.key" (8 chars) a match is 8+1+16+4 = 29
  // chars.
  if (name.size() != of.size() + 1 + kNonce + kExt.size()) return false;
  if (!name.starts_with(of) || name[of.size()] != '.' || !name.ends_with(kExt)) return false;
  const std::string_view nonce = name.substr(of.size() + 1, kNonce);
  return std::all_of(nonce.begin(), nonce.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

Result<void> write_parts_synced(const fs::path& path,
                                std::span<const std::span<const uint8_t>> parts, mode_t mode,
                                std::optional<int64_t> modified = std::nullopt) {
  // O_EXCL makes the open fail if the name exists, so an existing file is never truncated or
  // reused.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return fail(os_error());
  auto written = [&]() -> Result<void> {
    for (const auto& part : parts)
      if (auto r = write_all(fd.get(), part); !r) return r;
    if (modified) {
      // The first entry (access time) is left unchanged by UTIME_OMIT; the second sets the
      // modification time to whole seconds.
      const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*modified), 0}};
      if (::futimens(fd.get(), times) != 0) return fail(os_error());
    }
    if (::fsync(fd.get()) != 0) return fail(os_error());
    // Closing here, before any rename, surfaces write errors that only show at close.
    return fd.close();
  }();
  // Any failure after a successful open removes the half-written file; a failed open returns
  // before this.
  if (!written) ::unlink(path.c_str());
  return written;
}

Result<void> replace_parts(const fs::path& path, std::span<const std::span<const uint8_t>> parts,
                           mode_t mode, std::optional<int64_t> modified, bool* in_place = nullptr) {
  if (in_place) *in_place = false;
  fs::path tmp = unique_temp_sibling(path);
  if (auto r = write_parts_synced(tmp, parts, mode, modified); !r) return r;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is captured before unlink, which could overwrite it.
    Error e = os_error();
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  }
  // Set right after the rename, before the directory sync, so a sync failure still reports that
  // the new file is at `path`.
  if (in_place) *in_place = true;
  return fsync_dir(path.parent_path());
}

}  // namespace

Result<void> write_new_synced(const fs::path& path, std::span<const uint8_t> bytes, mode_t mode) {
  const std::span<const uint8_t> parts[] = {bytes};
  return write_parts_synced(path, parts, mode);
}

Result<void> replace_file(const fs::path& path, std::span<const uint8_t> bytes, mode_t mode,
                          bool* in_place) {
  const std::span<const uint8_t> parts[] = {bytes};
  return replace_parts(path, parts, mode, std::nullopt, in_place);
}

Result<void> replace_file_parts(const fs::path& path,
                                std::span<const std::span<const uint8_t>> parts, mode_t mode) {
  return replace_parts(path, parts, mode, std::nullopt);
}

Result<void> replace_file_dated(const fs::path& path, std::span<const uint8_t> bytes,
                                int64_t modified) {
  const std::span<const uint8_t> parts[] = {bytes};
  return replace_parts(path, parts, 0666, modified);
}

std::optional<int64_t> modified_secs(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Only the seconds part is kept; nanoseconds are dropped.
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

}  // namespace mirvel::file_io
