// Carrying an older store into the content daemon: the store our program once kept itself, in the
// daemon's own format, under the daemon plane's work directory. A temporary second daemon (the
// helper) is started on it and asked for each root the index names that the main daemon lacks;
// the main daemon stores and pins what it hands over. Once every root came across, or the old
// store answered that it cannot hand it over (it lacks it, or holds it damaged), the old store is
// parked under new names; a root it gave no answer for is tried again at the next start, with the
// old store in place.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/file_io.h"
#include "base/print.h"
#include "content/pemto_plane.h"

extern char** environ;

namespace mirvel::node {

namespace fs = std::filesystem;
using pemto_proto::PinPolicy;
using pemto_proto::Request;
using pemto_proto::ResponseData;

namespace {

// The helper daemon: killed, reaped and its socket file removed on every way out.
class Helper {
 public:
  Helper(pid_t pid, fs::path socket) : pid_(pid), socket_(std::move(socket)) {}
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() { end(); }

  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (!socket_.empty()) {
      ::unlink(socket_.c_str());
      socket_.clear();
    }
  }

  // The exit status, once the helper has ended on its own.
  std::optional<int> exited() {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_;
  fs::path socket_;
};

// Whether something accepts connections at `path`: the file alone may be a leftover, or still
// being set up.
bool accepts(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  file_io::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

Result<pid_t> start_helper(const fs::path& program, const fs::path& store, const fs::path& socket) {
  const std::pair<std::string_view, std::string> settings[] = {
      {"PEMTO_STORE", store.native()},
      {"PEMTO_SOCKET", socket.native()},
      {"PEMTO_DISCOVERY", "false"},
      {"PEMTO_WAN_UPLOAD", "false"},
  };
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    std::string_view name = v.substr(0, v.find('='));
    bool replaced = std::any_of(std::begin(settings), std::end(settings),
                                [&](const auto& s) { return s.first == name; });
    if (!replaced) vars.emplace_back(v);
  }
  for (const auto& [name, value] : settings)
    vars.push_back(fmt::format("{}={}", name, value));
  std::vector<char*> envp;
  for (auto& v : vars)
    envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int err = posix_spawn_file_actions_init(&actions); err != 0)
    return fail(Error::from_errno(err));
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::string prog = program.native();
  std::string arg = "--user";
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail(Error::from_errno(err));
  return pid;
}

Result<void> park(const fs::path& dir) {
  uint64_t secs = unix_secs();
  fs::path blobs = dir / "blobs";
  if (::rename(blobs.c_str(), (dir / fmt::format("blobs.adopted-{}", secs)).c_str()) != 0)
    return fail(file_io::os_error().context("parking the old blobs"));
  // The meta file may never have existed.
  (void)::rename((dir / "meta.json").c_str(),
                 (dir / fmt::format("meta.json.adopted-{}", secs)).c_str());
  (void)file_io::fsync_dir(dir);
  return {};
}

}  // namespace

template <PemtoCall Call>
Result<size_t> Pemto<Call>::adopt_store(const fs::path& dir, const AdoptOptions& options) const {
  std::error_code ec;
  if (!fs::is_directory(dir / "blobs", ec)) return size_t{0};

  std::vector<std::string> roots;
  {
    auto index = index_.lock();
    for (const auto& [key, e] : *index)
      roots.push_back(e.root);
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());

  // What the main daemon holds completely already needs no carrying; anything else (an
  // incomplete root, an odd reply, a failed call) is carried.
  std::vector<std::string> already;
  std::erase_if(roots, [&](const std::string& root) {
    auto whole = complete(root);
    if (!whole || !*whole) return false;
    already.push_back(root);
    return true;
  });

  // The helper, started for the first root that needs the old store.
  std::optional<Helper> helper;
  std::optional<PemtoSocket> old;
  auto start = [&]() -> Result<void> {
    if (old) return {};
    fs::path temp = options.temp_dir;
    if (temp.empty()) {
      temp = fs::temp_directory_path(ec);
      if (ec) temp = "/tmp";
    }
    const fs::path socket = temp / fmt::format("mirvel-adopt-{}.sock", ::getpid());
    ::unlink(socket.c_str());
    auto pid = start_helper(options.program, dir, socket);
    if (!pid) return fail(std::move(pid.error()).context("starting pemto-daemon on the old store"));
    helper.emplace(*pid, socket);

    auto never_opened = [&](Error cause) {
      return fail(std::move(cause).context(
          fmt::format("the helper daemon on {} never opened its socket", dir.native())));
    };
    const Instant deadline = MonoClock::now() + options.socket_wait;
    for (;;) {
      if (accepts(socket)) break;
      if (auto status = helper->exited())
        return never_opened(Error(fmt::format("it exited with status {}", *status)));
      if (MonoClock::now() > deadline)
        return never_opened(Error(
            fmt::format(
                "nothing accepted connections at {} for {} ms", socket.native(),
                std::chrono::duration_cast<std::chrono::milliseconds>(options.socket_wait).count()),
            ErrorKind::TimedOut));
      std::this_thread::sleep_for(options.socket_poll);
    }
    old.emplace(PemtoSocket{socket, options.helper_read_timeout});
    return {};
  };

  // Roots carried, roots asked of the old store, and those it gave no answer for: it may hold
  // them yet.
  size_t count = 0;
  size_t asked = 0;
  size_t unanswered = 0;
  // Carries one root from the old store into the main daemon; `pinned` when the main daemon
  // holds a pin of this adoption on it already.
  auto carry = [&](const std::string& root, bool pinned) -> Result<void> {
    if (auto started = start(); !started) return unexpected(std::move(started.error()));
    ++asked;
    auto read = old->call(Request::Read{root});
    if (!read) {
      mirvel::print_to(stderr, "adopt: {} is not in the old store either: {:#}\n", root,
                       read.error());
      // The old store said it cannot hand the root over (it lacks it, or holds it damaged): no
      // later start would read it either. Without an answer, or when its disk failed the read, a
      // later start may yet.
      const Error& e = read.error();
      const bool never = daemon_answered(e) &&
                         (e.kind() == ErrorKind::NotFound || e.kind() == ErrorKind::InvalidData);
      if (!never) ++unanswered;
      return {};
    }
    auto* bytes = read->get_if<ResponseData::Bytes>();
    if (!bytes)
      return fail(fmt::format("unexpected read reply from the old store: {}", read->debug()));
    // Hands the bytes the old store read out to the main daemon, which must name them `root`.
    auto put = [&]() -> Result<void> {
      Result<ResponseData> reply = ask(Request::Put{bytes->data});
      if (!reply) return unexpected(std::move(reply.error()));
      auto* added = reply->get_if<ResponseData::Added>();
      if (!added) return fail(fmt::format("unexpected put reply: {}", reply->debug()));
      if (added->hash != root)
        return fail(fmt::format("adopt: {} came back as {}", root, added->hash));
      return {};
    };
    if (auto put_first = put(); !put_first) return unexpected(std::move(put_first.error()));
    if (!pinned) {
      Result<ResponseData> pin = ask(Request::Pin{root, PinPolicy{true}});
      if (!pin) return unexpected(std::move(pin.error()));
      if (!pin->get_if<ResponseData::Pinned>())
        return fail(fmt::format("unexpected pin reply: {}", pin->debug()));
    }
    // Between the put and the pin another program may have pinned and unpinned the content (a
    // ticket import does) and a collection taken it; the pin is answered as made all the same.
    // Under the pin it is handed over again, and stays. The old store is parked only once the
    // main daemon holds every root it carried: it may hold the only copy.
    auto held = [&]() -> Result<void> {
      auto whole = complete(root);
      if (!whole) return unexpected(std::move(whole.error()));
      if (*whole) return {};
      if (auto again = put(); !again) return again;
      whole = complete(root);
      if (!whole) return unexpected(std::move(whole.error()));
      if (!*whole) return fail("the daemon does not hold it complete after a put under its pin");
      return {};
    }();
    if (!held)
      return fail(
          std::move(held.error()).context(fmt::format("adopt: making sure pemto holds {}", root)));
    ++count;
    return {};
  };
  auto stays = [&] {
    mirvel::print_to(
        stderr,
        "adopt: {} of {} root(s) could not be read from the old store in {}; it stays in "
        "place and is tried again at the next start\n",
        unanswered, asked, dir.native());
    return count;
  };

  for (const auto& root : roots)
    if (auto carried = carry(root, false); !carried) return unexpected(std::move(carried.error()));
  if (unanswered > 0) return stays();

  // What the main daemon held already still gets the pin its entry needs: whether pinned by
  // nobody (an earlier adoption stored it and then failed to pin it) or by another program on
  // the daemon, it would go at the next collection after that program let it go. Pinned only by
  // the run that parks the old store: every run before it finds the same roots held, and a
  // start that carries nothing takes no hold. At worst, after a run that failed, what the main
  // daemon came to hold since (carried by that run, or stored by this node meanwhile) gets a
  // second hold that nobody lists.
  //
  // The content may go between the look and the pin (that other program lets it go, and a
  // collection comes), and the daemon answers the pin as made all the same, since it may yet
  // obtain the content elsewhere: so the root counts as held only when the daemon holds it
  // complete after the pin. Otherwise it is carried under the pin already made, which is the
  // entry's hold.
  for (const auto& root : already) {
    Result<ResponseData> pin = ask(Request::Pin{root, PinPolicy{true}});
    if (!pin) return unexpected(std::move(pin.error()));
    if (!pin->get_if<ResponseData::Pinned>())
      return fail(fmt::format("unexpected pin reply: {}", pin->debug()));
    if (auto whole = complete(root); whole && *whole) continue;
    if (auto carried = carry(root, true); !carried) return unexpected(std::move(carried.error()));
  }
  if (unanswered > 0) return stays();
  helper.reset();

  if (auto p = park(dir); !p) return unexpected(std::move(p.error()));
  return count;
}

template Result<size_t> Pemto<PemtoSocket>::adopt_store(const fs::path&, const AdoptOptions&) const;

}  // namespace mirvel::node
