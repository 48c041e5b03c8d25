// Carrying an older store into the daemon, with our real daemon both as the main daemon and as
// the helper started on the old store. Every case must end with the helper gone (killed and
// reaped) and its socket file removed.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>

#include "content/pemto_plane.h"
#include "content/support/holding_proxy.h"
#include "pemto_daemon/support/daemon_process.h"
#include "pemto_proto/base64.h"

namespace mirvel::node {
namespace {

namespace fs = std::filesystem;
using pemto_daemon::testing::DaemonProcess;
using pemto_daemon::testing::TempDir;
using pemto_proto::PinPolicy;
using pemto_proto::Request;
using pemto_proto::ResponseData;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Plane = Pemto<PemtoSocket>;
using test::HoldingProxy;

const SocketAddr kHost = *SocketAddr::parse("192.0.2.1:9041");

// The processes this test process has started and not yet reaped.
std::set<pid_t> children() {
  std::set<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Another process that ends meanwhile leaves a stat that cannot be read (ESRCH): not ours.
    const int fd = ::open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (got <= 0) continue;
    const std::string stat(buf, static_cast<size_t>(got));
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid && ppid == ::getpid()) out.insert(std::stoi(name));
  }
  return out;
}

// An older store: the daemon's own store in the plane's work directory, holding `n` blobs that
// the index there names.
struct OldStore {
  explicit OldStore(int n) {
    DaemonProcess old(dir.path(), "work");
    auto p = Plane::open(PemtoSocket{old.socket()}, work);
    EXPECT_TRUE(p);
    Identity id = Identity::generate();
    for (int i = 0; i < n; ++i) {
      auto r = (*p)->publish(id, GestureKey{}, schema::blob::Recording{},
                             wire::Bytes(512, static_cast<uint8_t>(i)), 100 + i, kHost);
      EXPECT_TRUE(r) << r.error().full();
      digests.push_back(r->digest);
      roots.push_back(content::hex(*(*p)->root(r->digest)));
    }
    old.stop();
  }

  std::shared_ptr<Plane> plane(const fs::path& socket) const {
    auto p = Plane::open(PemtoSocket{socket}, work);
    EXPECT_TRUE(p) << p.error().full();
    return *p;
  }
  std::shared_ptr<Plane> plane(const DaemonProcess& main) const { return plane(main.socket()); }
  AdoptOptions options(fs::path program = PEMTO_DAEMON_PATH) const {
    AdoptOptions o;
    o.program = std::move(program);
    o.temp_dir = dir.path();
    return o;
  }
  fs::path helper_socket() const {
    return dir.path() / fmt::format("mirvel-adopt-{}.sock", ::getpid());
  }
  // The suffix under which `name` was parked, or nothing while it is in place.
  std::optional<std::string> parked(std::string_view name) const {
    std::optional<std::string> out;
    for (const auto& e : fs::directory_iterator(work)) {
      std::string f = e.path().filename();
      std::string prefix = fmt::format("{}.adopted-", name);
      if (f.starts_with(prefix)) out = f.substr(prefix.size());
    }
    return out;
  }
  bool in_place() const { return fs::is_directory(work / "blobs") && !parked("blobs"); }
  // Puts the old store's content for `root` into `main` by hand.
  void give(const DaemonProcess& main, const std::string& root) const {
    std::ifstream in(work / "blobs" / root, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    auto r = main.call(Request::Put{pemto_proto::base64::encode(bytes)});
    ASSERT_TRUE(r && r->get_if<ResponseData::Added>());
    ASSERT_EQ(r->get_if<ResponseData::Added>()->hash, root);
  }

  TempDir dir;
  fs::path work = dir.path() / "work";
  std::vector<Digest> digests;
  std::vector<std::string> roots;
};

// The main daemon holds a root of the old store pinned already, but by another program on it
// (another node of the machine fetched that voice before): the adopting plane's entry needs a
// hold of its own, or the other program's retention collects what this index lists.
TEST(AdoptStore, ARootAnotherProgramPinsGetsAHoldOfItsOwn) {
  OldStore old(1);
  DaemonProcess main(old.dir.path(), "main");
  const std::string& root = old.roots[0];
  old.give(main, root);
  auto pinned = main.call(Request::Pin{root, pemto_proto::PinPolicy{false}});
  ASSERT_TRUE(pinned && pinned->get_if<ResponseData::Pinned>());
  auto plane = old.plane(main);
  auto n = plane->adopt_store(old.work, old.options());
  ASSERT_TRUE(n) << n.error().full();
  // The other program lets it go, and the daemon collects.
  ASSERT_TRUE(main.call(Request::Unpin{root}));
  ASSERT_TRUE(main.call(Request::Gc{}));
  EXPECT_TRUE(plane->summary(old.digests[0]));
  EXPECT_TRUE(main.call(Request::Read{root})) << "listed by the adopting plane, collected";
}

pemto_proto::HashStatus status_of(const DaemonProcess& d, const std::string& root) {
  auto s = d.call(Request::Status{root});
  EXPECT_TRUE(s && s->get_if<ResponseData::HashStatus>());
  if (!s || !s->get_if<ResponseData::HashStatus>()) return {};
  return s->get_if<ResponseData::HashStatus>()->status;
}

// A root's content goes from the main daemon between the adoption's look at it (its status, or
// its put of the old store's bytes) and its pin: another program on the daemon lets it go (it
// held it, or took a ticket for it, which pins and unpins), and a collection comes. The daemon
// answers the pin as made all the same, since it may yet obtain the content elsewhere; the
// adoption lists the voice, and parks the old store, only once the main daemon holds it
// complete, held once for the entry that names it.
TEST(AdoptStore, ARootIsCarriedUntilTheMainDaemonHoldsItComplete) {
  struct Case {
    const char* name;
    // Whether another program holds the root on the main daemon before the adoption.
    bool other_holds;
    // What the other program does while the adoption's pin is on its way.
    std::function<void(const DaemonProcess& main, const std::string& root)> meanwhile;
  };
  const Case cases[] = {
      {"held there, and let go after the adoption's status", true,
       [](const DaemonProcess& main, const std::string& root) {
         ASSERT_TRUE(main.call(Request::Unpin{root}));
         ASSERT_TRUE(main.call(Request::Gc{}));
       }},
      {"carried, and a ticket taken for it after the adoption's put", false,
       [](const DaemonProcess& main, const std::string& root) {
         ASSERT_TRUE(main.call(Request::Pin{root, PinPolicy{false}}));
         ASSERT_TRUE(main.call(Request::Unpin{root}));
         ASSERT_TRUE(main.call(Request::Gc{}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OldStore old(1);
    const std::string& root = old.roots[0];
    DaemonProcess main(old.dir.path(), "main");
    if (c.other_holds) {
      old.give(main, root);
      ASSERT_TRUE(main.call(Request::Pin{root, PinPolicy{false}}));
    }
    HoldingProxy proxy(old.dir.path() / "proxy.sock", main.socket());
    auto plane = old.plane(proxy.path());
    proxy.hold("pin");
    auto adopted =
        std::async(std::launch::async, [&] { return plane->adopt_store(old.work, old.options()); });
    ASSERT_TRUE(proxy.arrived("pin", 1));
    c.meanwhile(main, root);
    proxy.release("pin", true);
    auto n = adopted.get();
    ASSERT_TRUE(n) << n.error().full();
    EXPECT_EQ(*n, 1u);
    EXPECT_FALSE(old.in_place());

    ASSERT_TRUE(plane->summary(old.digests[0]));
    ASSERT_TRUE(main.call(Request::Gc{}));
    EXPECT_TRUE(status_of(main, root).complete) << "listed, the main daemon lacks it, and the old "
                                                   "store that had it is parked";
    EXPECT_TRUE(status_of(main, root).pinned);
    EXPECT_TRUE(plane->get(old.digests[0]));
    // Held once: a second hold would keep it on the daemon's disk after its removal.
    ASSERT_TRUE(main.call(Request::Unpin{root}));
    EXPECT_FALSE(status_of(main, root).pinned);
  }
}

TEST(AdoptStore, NoOldStoreMeansNothingToDo) {
  TempDir dir;
  AdoptOptions options;
  // Were a helper started, this program would fail the adoption.
  options.program = "/nonexistent";
  auto p = Plane::open(PemtoSocket{dir.path() / "absent.sock"}, dir.path() / "work");
  ASSERT_TRUE(p);
  auto n = (*p)->adopt_store(dir.path() / "work", options);
  ASSERT_TRUE(n) << n.error().full();
  EXPECT_EQ(*n, 0u);
  // A file named blobs is no store either.
  std::ofstream(dir.path() / "work" / "blobs") << "x";
  EXPECT_EQ((*p)->adopt_store(dir.path() / "work", options), 0u);
}

TEST(AdoptStore, WithNothingLeftToCarryTheOldStoreIsParkedWithoutAHelper) {
  struct Case {
    std::string name;
    bool empty_index;
    bool held_by_main;
    bool without_meta;
  };
  const Case cases[] = {
      {"empty index", true, false, false},
      {"every root already held", false, true, false},
      {"no meta file", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OldStore old(2);
    DaemonProcess main(old.dir.path(), "main");
    if (c.empty_index) fs::remove(old.work / "index.json");
    if (c.held_by_main)
      for (const auto& root : old.roots)
        old.give(main, root);
    if (c.without_meta) fs::remove(old.work / "meta.json");
    auto before = children();
    // Were a helper started, this program would fail the adoption.
    auto n = old.plane(main)->adopt_store(old.work, old.options("/nonexistent"));
    ASSERT_TRUE(n) << n.error().full();
    EXPECT_EQ(*n, 0u);
    EXPECT_FALSE(fs::exists(old.work / "blobs"));
    ASSERT_TRUE(old.parked("blobs"));
    if (!c.without_meta) {
      EXPECT_EQ(old.parked("meta.json"), old.parked("blobs"));
    }
    EXPECT_EQ(children(), before);
    // Held by the main daemon but pinned by nobody (stored by an earlier adoption that failed
    // to pin it): each root the index names is pinned now, once, and outlives a collection.
    if (c.held_by_main) {
      ASSERT_TRUE(main.call(Request::Gc{}));
      for (const auto& root : old.roots) {
        auto s = main.call(Request::Status{root});
        ASSERT_TRUE(s && s->get_if<ResponseData::HashStatus>());
        EXPECT_TRUE(s->get_if<ResponseData::HashStatus>()->status.pinned) << root;
        EXPECT_TRUE(main.call(Request::Read{root})) << root;
        ASSERT_TRUE(main.call(Request::Unpin{root}));
        s = main.call(Request::Status{root});
        EXPECT_FALSE(s->get_if<ResponseData::HashStatus>()->status.pinned) << root;
      }
    }
  }
}

TEST(AdoptStore, CarriesEveryRootOnceThenParksTheOldStore) {
  OldStore old(3);
  DaemonProcess main(old.dir.path(), "main");
  // A second entry with the first one's root: carried once.
  {
    std::ifstream in(old.work / "index.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto index = index_from_json(text);
    ASSERT_TRUE(index);
    IndexEntry first = index->at(content::hex(old.digests[0]));
    first.summary.digest.fill(0xff);
    (*index)[content::hex(first.summary.digest)] = first;
    std::ofstream(old.work / "index.json", std::ios::trunc) << index_to_json(*index);
  }
  auto before = children();
  auto plane = old.plane(main);
  auto n = plane->adopt_store(old.work, old.options());
  ASSERT_TRUE(n) << n.error().full();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(children(), before);
  EXPECT_FALSE(fs::exists(old.helper_socket()));
  EXPECT_FALSE(fs::exists(old.work / "blobs"));
  EXPECT_FALSE(fs::exists(old.work / "meta.json"));
  ASSERT_TRUE(old.parked("blobs"));
  EXPECT_EQ(old.parked("meta.json"), old.parked("blobs"));
  for (const auto& root : old.roots) {
    auto s = main.call(Request::Status{root});
    ASSERT_TRUE(s && s->get_if<ResponseData::HashStatus>());
    EXPECT_TRUE(s->get_if<ResponseData::HashStatus>()->status.complete);
    EXPECT_TRUE(s->get_if<ResponseData::HashStatus>()->status.pinned);
  }
  for (const auto& d : old.digests)
    EXPECT_TRUE(plane->get(d));
  // Done once: the next start finds nothing to carry.
  EXPECT_EQ(plane->adopt_store(old.work, old.options("/nonexistent")), 0u);
}

// A root the old store answers that it cannot hand over, as it lacks it or holds it damaged, is
// skipped with a message on standard error; the rest are carried and the old store parked, since
// no later start would read that root either. Kept in place, the old store had every start pin
// each root the main daemon held already once more: a voice the user then removed stayed pinned,
// and on the daemon's disk, for good.
TEST(AdoptStore, ARootTheOldStoreCannotHandOverIsSkippedAndTheRestAreHeldOnce) {
  struct Case {
    const char* name;
    bool damaged;  // else absent
    int starts;
  };
  const Case cases[] = {
      {"absent, two starts", false, 2},
      {"damaged, two starts", true, 2},
      {"damaged, three starts", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OldStore old(3);
    DaemonProcess main(old.dir.path(), "main");
    const fs::path unreadable = old.work / "blobs" / old.roots[1];
    if (c.damaged) {
      std::fstream f(unreadable, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(100);
      f.put('\xff');
    } else {
      fs::remove(unreadable);
    }
    auto before = children();
    ::testing::internal::CaptureStderr();
    auto n = old.plane(main)->adopt_store(old.work, old.options());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(n) << n.error().full();
    EXPECT_EQ(*n, 2u);
    EXPECT_THAT(err, HasSubstr(fmt::format(
                         "adopt: {} is not in the old store either: pemto error: ", old.roots[1])));
    EXPECT_FALSE(old.in_place());
    EXPECT_EQ(old.parked("meta.json"), old.parked("blobs"));
    EXPECT_EQ(children(), before);
    EXPECT_FALSE(fs::exists(old.helper_socket()));

    for (int start = 1; start < c.starts; ++start) {
      auto again = old.plane(main)->adopt_store(old.work, old.options());
      ASSERT_TRUE(again) << again.error().full();
      EXPECT_EQ(*again, 0u);
    }
    // The user removes a carried voice, and the collection after it takes its content.
    auto plane = old.plane(main);
    auto removed = plane->remove(old.digests[0]);
    ASSERT_TRUE(removed) << removed.error().full();
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(status_of(main, old.roots[0]).pinned) << "held again at each start";
    EXPECT_FALSE(status_of(main, old.roots[0]).complete)
        << "removed, and kept on the daemon's disk";
    EXPECT_TRUE(plane->get(old.digests[2]));
  }
}

// A helper that takes the old store's requests but answers none says nothing of what the old
// store holds, nor does one whose disk fails its reads (a sector going bad, a file it may not
// open): the old store stays in place, and the next start carries what is left. A start that
// carries nothing takes no hold either: a root the main daemon held already gets the pin its
// entry needs once, from the start that parks the old store.
TEST(AdoptStore, AnOldStoreThatCouldNotBeReadIsCarriedAtTheNextStartAndEachRootHeldOnce) {
  struct Case {
    const char* name;
    bool mute;  // else the reads fail
  };
  for (const Case& c : {Case{"the helper answers nothing", true},
                        Case{"the old store's disk fails the reads", false}}) {
    SCOPED_TRACE(c.name);
    OldStore old(3);
    DaemonProcess main(old.dir.path(), "main");
    // Held by the main daemon, pinned by nobody: an earlier adoption stored it and failed to pin
    // it.
    old.give(main, old.roots[0]);
    fs::path helper = PEMTO_DAEMON_PATH;
    if (c.mute) {
      helper = old.dir.path() / "mute-helper.sh";
      std::ofstream(helper) << fmt::format(
          "#!/bin/sh\nPEMTO_TEST_MISBEHAVE=close exec '{}' \"$@\"\n", PEMTO_DAEMON_PATH);
      fs::permissions(helper, fs::perms::owner_all);
    }
    // A read the disk fails: the blob's name leads to a directory for as long as it is set.
    auto fail_reads = [&](bool on) {
      for (size_t i = 1; i < old.roots.size(); ++i) {
        const fs::path blob = old.work / "blobs" / old.roots[i];
        const fs::path aside = old.dir.path() / old.roots[i];
        if (on) {
          fs::rename(blob, aside);
          fs::create_directory(blob);
        } else {
          fs::remove(blob);
          fs::rename(aside, blob);
        }
      }
    };
    if (!c.mute) fail_reads(true);
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start);
      auto before = children();
      ::testing::internal::CaptureStderr();
      auto n = old.plane(main)->adopt_store(old.work, old.options(helper));
      std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(n) << n.error().full();
      EXPECT_EQ(*n, 0u);
      EXPECT_THAT(err, HasSubstr("2 of 2 root(s) could not be read from the old store in"));
      EXPECT_THAT(err, HasSubstr("it stays in place and is tried again at the next start"));
      EXPECT_TRUE(old.in_place());
      EXPECT_TRUE(fs::exists(old.work / "meta.json"));
      EXPECT_EQ(children(), before);
      EXPECT_FALSE(fs::exists(old.helper_socket()));
      EXPECT_FALSE(status_of(main, old.roots[0]).pinned) << "a start that carried nothing held it";
    }
    if (!c.mute) fail_reads(false);

    auto n = old.plane(main)->adopt_store(old.work, old.options());
    ASSERT_TRUE(n) << n.error().full();
    EXPECT_EQ(*n, 2u);
    EXPECT_FALSE(old.in_place());
    auto plane = old.plane(main);
    for (size_t i = 0; i < old.digests.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(plane->get(old.digests[i]));
      auto removed = plane->remove(old.digests[i]);
      ASSERT_TRUE(removed) << removed.error().full();
      EXPECT_FALSE(status_of(main, old.roots[i]).pinned) << "held more than once";
      EXPECT_FALSE(status_of(main, old.roots[i]).complete)
          << "removed, and kept on the daemon's disk";
    }
  }
}

TEST(AdoptStore, AHelperThatNeverServesFailsTheAdoptionAndIsCleanedUp) {
  struct Case {
    std::string name;
    std::string script;  // a shell script as the helper program, or a program path
    std::string error;
  };
  const Case cases[] = {
      {"never opens its socket", "exec sleep 600",
       "the helper daemon on {} never opened its socket"},
      {"a plain file where the socket goes", ": > \"$PEMTO_SOCKET\"; exec sleep 600",
       "the helper daemon on {} never opened its socket"},
      {"exits at once", "exit 3", "the helper daemon on {} never opened its socket: it exited"},
      {"cannot be started", "", "starting pemto-daemon on the old store: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OldStore old(1);
    DaemonProcess main(old.dir.path(), "main");
    const fs::path pid_file = old.dir.path() / "helper.pid";
    fs::path program = old.dir.path() / "absent-helper";
    if (!c.script.empty()) {
      program = old.dir.path() / "helper.sh";
      std::ofstream(program) << fmt::format("#!/bin/sh\necho $$ > '{}'\n{}\n", pid_file.native(),
                                            c.script);
      fs::permissions(program, fs::perms::owner_all);
    }
    auto before = children();
    AdoptOptions options = old.options(program);
    options.socket_wait = 300ms;
    options.socket_poll = 10ms;
    auto n = old.plane(main)->adopt_store(old.work, options);
    ASSERT_FALSE(n);
    EXPECT_THAT(n.error().full(),
                StartsWith(fmt::format(fmt::runtime(c.error), old.work.native())));
    EXPECT_EQ(children(), before);
    EXPECT_FALSE(fs::exists(old.helper_socket()));
    EXPECT_TRUE(old.in_place());
    if (fs::exists(pid_file)) {
      pid_t pid = 0;
      std::ifstream(pid_file) >> pid;
      EXPECT_NE(::kill(pid, 0), 0) << "helper " << pid << " still runs";
    }
  }
}

TEST(AdoptStore, AMainDaemonThatAnswersOddlyEndsTheAdoptionWithTheOldStoreInPlace) {
  OldStore old(2);
  DaemonProcess main(old.dir.path(), "main", {{"PEMTO_TEST_MISBEHAVE", "wrong-kind"}});
  auto before = children();
  auto n = old.plane(main)->adopt_store(old.work, old.options());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().full(), "unexpected put reply: Done");
  EXPECT_EQ(children(), before);
  EXPECT_FALSE(fs::exists(old.helper_socket()));
  EXPECT_TRUE(old.in_place());
}

}  // namespace
}  // namespace mirvel::node
