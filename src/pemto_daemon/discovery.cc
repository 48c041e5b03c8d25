/*
 * Keeps a directory of announcements through which daemons of this machine find one another: each
 * daemon writes its socket path into a file named by its node id, and `others` reads back every
 * other daemon's file. `open` must succeed before the others are used, since it sets the directory
 * they all work in.
 */
#include "pemto_daemon/discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.h"
#include "pemto_daemon/limits.h"
#include "pemto_daemon/ticket.h"

namespace mirvel::pemto_daemon {

namespace fs = std::filesystem;

namespace {

// A socket path fits a sockaddr_un; anything longer in an announcement is not one.
constexpr size_t kMaxAnnouncementBytes = 108;

}  // namespace

Result<Discovery> Discovery::open(const fs::path& dir) {
  // An existing directory is accepted here and checked below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(file_io::os_error().context(fmt::format("creating {}", dir.native())));
  struct stat st;
  // `lstat` rather than `stat`, so a symlink fails the directory test instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(file_io::os_error().context(fmt::format("checking {}", dir.native())));
  // The mask 022 rejects a directory that group or others can write to.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0)
    return fail(
        fmt::format("{} is not a directory of ours that only we can write to", dir.native()));
  Discovery d;
  d.dir_ = dir;
  return d;
}

Result<void> Discovery::announce(const std::string& node_id, const fs::path& socket) const {
  const std::string& text = socket.native();
  return file_io::replace_file(dir_ / node_id,
                               {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 0600);
}

// A failed unlink, such as a file already gone, is ignored.
void Discovery::withdraw(const std::string& node_id) const {
  ::unlink((dir_ / node_id).c_str());
}

std::vector<std::pair<std::string, fs::path>> Discovery::others(
    const std::string& own_node_id) const {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  // Stops at the first error or at `kMaxDiscovered` entries, keeping whatever was gathered so far.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end && out.size() < kMaxDiscovered;
       it.increment(ec)) {
    std::string name = it->path().filename().native();
    // Skips names that `canonical_id` would change, and skips this daemon's own announcement.
    if (canonical_id(name) != name || name == own_node_id) continue;
    auto text = file_io::read_prefix(it->path(), kMaxAnnouncementBytes);
    // Unreadable, empty or relative-path announcements are skipped; at most 108 bytes are read.
    if (!text || text->empty() || (*text)[0] != '/') continue;
    out.emplace_back(std::move(name), fs::path(std::string(text->begin(), text->end())));
  }
  return out;
}

}  // namespace mirvel::pemto_daemon
