// A small tmpfs of the test's own, for what must happen when the disk fills up. Mounting needs
// root; a test without it is skipped with `why_not()` as the reason.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace mirvel::testing {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(size_t bytes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "small_tmpfs.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      why_not_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    path_ = tmpl;
    if (::geteuid() != 0) {
      why_not_ = "mounting a tmpfs needs root";
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_not_ = std::string("mounting a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return path_; }

  // Takes every byte left with a file of its own; true when the file system is full.
  bool fill() {
    const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return false;
    const std::vector<char> chunk(4096, 'x');
    for (size_t n = chunk.size(); n > 0;) {
      const ssize_t w = ::write(fd, chunk.data(), n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
      }
      // A short write leaves less than a chunk: go on a byte at a time.
      if (static_cast<size_t>(w) < n) n = 1;
    }
    ::close(fd);
    return false;
  }
  // Fills it, then gives back `bytes` of the filler: a tmpfs counts whole pages, so a write of
  // one page then fits and one more does not.
  bool fill_leaving(size_t bytes) {
    if (!fill()) return false;
    struct stat st;
    const std::filesystem::path filler = path_ / "filler";
    if (::stat(filler.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) < bytes) return false;
    return ::truncate(filler.c_str(), st.st_size - static_cast<off_t>(bytes)) == 0;
  }
  // Gives the space back.
  void free() { ::unlink((path_ / "filler").c_str()); }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace mirvel::testing
