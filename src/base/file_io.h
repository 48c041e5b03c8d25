// File primitives shared by everything that keeps state on disk. Every file we rewrite goes
// through a uniquely named temporary sibling that is written, fsynced and renamed over the old
// one, so a crash at any moment leaves either the old content or the new, never a mix or a stub.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mirvel::file_io {

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the error: on network file systems a failed write may only show here.
  Result<void> close();

 private:
  int fd_ = -1;
};

// The last OS error (errno) as an error value.
Error os_error();

// Writes all of `bytes`, retrying interrupted and partial writes.
Result<void> write_all(int fd, std::span<const uint8_t> bytes);

// Makes a rename or unlink in `dir` durable. File systems that cannot sync a directory at all
// count as success.
Result<void> fsync_dir(const std::filesystem::path& dir);

// At most `limit` bytes from the start of the regular file at `path`. Anything else (a
// directory, a pipe, a device) is refused rather than read: opening a pipe would wait for a
// writer forever. A missing file gives an error of kind NotFound.
Result<std::vector<uint8_t>> read_prefix(const std::filesystem::path& path, size_t limit);

// "<path>.<16 random hex digits>.tmp": a sibling no other writer picks.
std::filesystem::path unique_temp_sibling(const std::filesystem::path& path);
// Whether the file name `name` is one `unique_temp_sibling` gives a file named `of`: what a
// writer killed before its rename leaves behind.
bool is_temp_sibling_name(std::string_view name, std::string_view of);

// Creates `path` (which must not exist) with `mode` (before the umask), writes `bytes` and
// fsyncs it. The file is removed again when any step fails.
Result<void> write_new_synced(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                              mode_t mode);

// Puts `bytes` at `path` through a unique temporary sibling, fsync, rename and a directory
// fsync. A failure mostly leaves the old file in place; but when only the directory's sync after
// the rename failed, the new file has taken its place. `in_place` (when given) tells which: it is
// set once the rename is done, and then a restart reads the new file, though a crash of the
// machine may still bring back the old.
Result<void> replace_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                          mode_t mode = 0666, bool* in_place = nullptr);

// replace_file for content that lies in several pieces, written one after another: a large piece
// need not be copied next to the others first.
Result<void> replace_file_parts(const std::filesystem::path& path,
                                std::span<const std::span<const uint8_t>> parts,
                                mode_t mode = 0666);

// replace_file, with the file's modification time set to `modified` (seconds since the UNIX
// epoch) before it is synced: for a file whose content is reckoned from the moment it was
// written, which it then carries with it.
Result<void> replace_file_dated(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                int64_t modified);
// The modification time of `path` in whole seconds since the UNIX epoch; none when it cannot be
// read.
std::optional<int64_t> modified_secs(const std::filesystem::path& path);

}  // namespace mirvel::file_io
