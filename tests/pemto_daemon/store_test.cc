// The daemon's parts that need no process: its settings, its texts and its store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "base/blake3.h"
#include "base/hex.h"
#include "pemto_daemon/config.h"
#include "pemto_daemon/store.h"
#include "pemto_daemon/support/daemon_process.h"
#include "pemto_daemon/ticket.h"

namespace mirvel::pemto_daemon {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each case hands config_from_env a lookup over its own map instead of the process environment, so
// a case sees only the variables it lists and nothing inherited from the machine running the
// tests.
TEST(PemtoDaemonConfig, SettingsComeFromTheEnvironmentAndOddValuesAreRefused) {
  using Env = std::map<std::string, std::string>;
  // read folds both outcomes into one string, the settings line or the error's message, so a
  // single EXPECT_EQ checks accepted and refused environments alike.
  auto read = [](const Env& env) -> std::string {
    // A name missing from the map yields nullopt, which config_from_env takes as an unset
    // variable.
    auto c = config_from_env([&](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    if (!c) return c.error().message();
    return fmt::format("store={} socket={} discovery={} wan={} peers={} misbehave={}",
                       c->store.native(), c->socket.native(), c->discovery, c->wan_upload,
                       c->discovery_dir.native(), name(c->misbehave));
  };
  // Worked case: with only HOME=/h and XDG_RUNTIME_DIR=/run/u, the store falls back to
  // /h/.local/share/pemto, the socket to /run/u/pemto.sock and the peers directory to
  // /run/u/pemto-peers. Discovery defaults to true and WAN upload to false.
  struct Case {
    Env env;
    std::string_view result;
  } cases[] = {
      {{{"PEMTO_STORE", "/s"}, {"PEMTO_SOCKET", "/p.sock"}, {"XDG_RUNTIME_DIR", "/run/u"}},
       "store=/s socket=/p.sock discovery=true wan=false peers=/run/u/pemto-peers misbehave="},
      {{{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "/run/u"}},
       "store=/h/.local/share/pemto socket=/run/u/pemto.sock discovery=true wan=false "
       "peers=/run/u/pemto-peers misbehave="},
      {{{"XDG_DATA_HOME", "/d"},
        {"HOME", "/h"},
        {"XDG_RUNTIME_DIR", "/r"},
        {"PEMTO_DISCOVERY", "false"},
        {"PEMTO_WAN_UPLOAD", "true"}},
       "store=/d/pemto socket=/r/pemto.sock discovery=false wan=true peers=/r/pemto-peers "
       "misbehave="},
      {{{"PEMTO_STORE", "/s"},
        {"PEMTO_SOCKET", "/p"},
        {"XDG_RUNTIME_DIR", "/r"},
        {"PEMTO_TEST_MISBEHAVE", "alter-bytes"}},
       "store=/s socket=/p discovery=true wan=false peers=/r/pemto-peers misbehave=alter-bytes"},
      {{{"PEMTO_SOCKET", "/p"}}, "no store: set PEMTO_STORE (or XDG_DATA_HOME or HOME)"},
      {{{"PEMTO_STORE", "/s"}}, "no socket: set PEMTO_SOCKET (or XDG_RUNTIME_DIR)"},
      {{{"PEMTO_STORE", "/s"}, {"PEMTO_SOCKET", "/p"}, {"PEMTO_DISCOVERY", "maybe"}},
       "PEMTO_DISCOVERY must be true or false, not \"maybe\""},
      {{{"PEMTO_STORE", "/s"}, {"PEMTO_SOCKET", "/p"}, {"PEMTO_TEST_MISBEHAVE", "explode"}},
       "PEMTO_TEST_MISBEHAVE \"explode\" is none of old, wrong-kind, stall, close, never-pin, "
       "alter-bytes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read(c.env), c.result);

  // Without a runtime directory the announcements go to the temporary directory, even one that
  // does not exist (discovery then only warns when the daemon starts).
  std::string uid = std::to_string(::getuid());
  // The process's own TMPDIR is also set here, so its earlier value, or its absence, is saved
  // first and put back once the case has run.
  const char* real_tmpdir = std::getenv("TMPDIR");
  std::optional<std::string> saved =
      real_tmpdir ? std::optional<std::string>(real_tmpdir) : std::nullopt;
  ::setenv("TMPDIR", "/no/such/dir", 1);
  // With no XDG_RUNTIME_DIR the peers directory lands in TMPDIR and ends in the user id, so it
  // differs between users of one temporary directory.
  EXPECT_EQ(read({{"PEMTO_STORE", "/s"}, {"PEMTO_SOCKET", "/p"}, {"TMPDIR", "/no/such/dir"}}),
            "store=/s socket=/p discovery=true wan=false peers=/no/such/dir/pemto-peers-" + uid +
                " misbehave=");
  // Restoring, or unsetting when there was none, keeps the changed TMPDIR from leaking into later
  // tests in the same process.
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // A relative TMPDIR is not used. The peers directory falls back to /tmp and still carries the
  // user id.
  EXPECT_EQ(
      read({{"PEMTO_STORE", "/s"}, {"PEMTO_SOCKET", "/p"}, {"TMPDIR", "relative"}}),
      "store=/s socket=/p discovery=true wan=false peers=/tmp/pemto-peers-" + uid + " misbehave=");
}

TEST(PemtoDaemonTicket, HashesAndTicketsHaveOneCanonicalForm) {
  // The hash ends in an upper-case C, so the first check shows canonical_id lowering the case
  // rather than refusing it.
  std::string id(64, 'a'), hash = std::string(63, 'b') + "C";
  EXPECT_EQ(canonical_id(hash), std::string(63, 'b') + "c");
  // Empty, short and non-hex texts are refused. The next two lines show that both the alphabet and
  // the exact length of 64 are checked.
  for (std::string_view bad : {"", "abc", "g"})
    EXPECT_FALSE(canonical_id(bad)) << bad;
  EXPECT_FALSE(canonical_id(std::string(63, 'a') + "g"));
  EXPECT_FALSE(canonical_id(std::string(65, 'a')));

  // The socket path contains colons, and the round trip below recovers it whole, so parse_ticket
  // takes everything after the third field as the path.
  Ticket t{id, std::string(64, 'c'), "/run/user/1000/odd:name.sock"};
  std::string text = format_ticket(t);
  EXPECT_EQ(text, "pemto1:" + id + ":" + std::string(64, 'c') + ":/run/user/1000/odd:name.sock");
  EXPECT_EQ(parse_ticket(text), t);
  // Each of these is refused: the prefix alone, another version tag, an empty or relative socket
  // path, a semicolon for a colon, a non-hex id, and a bare id.
  for (const std::string& bad :
       {std::string("pemto1:"), "pemto2:" + id + ":" + id + ":/s", "pemto1:" + id + ":" + id + ":",
        "pemto1:" + id + ":" + id + ":relative.sock", "pemto1:" + id + ";" + id + ":/s",
        "pemto1:" + id.substr(1) + "x:" + id + ":/s", id})
    EXPECT_FALSE(parse_ticket(bad)) << bad;
}

// Copies a string's characters into the byte vector that Store::put and Store::read deal in.
std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(PemtoDaemonStore, ContentLivesUnderItsHashAndMetaSurvivesReopening) {
  TempDir dir;
  fs::path root = dir.path() / "store";
  // Opening a root that does not exist yet creates its blobs directory and a meta holding a
  // canonical node id and no pins.
  auto store = Store::open(root);
  ASSERT_TRUE(store) << store.error().full();
  EXPECT_TRUE(fs::is_directory(root / "blobs"));
  ASSERT_TRUE(canonical_id(store->meta().node_id));
  EXPECT_TRUE(store->meta().pins.empty());

  auto hash = store->put(bytes_of("voice"));
  ASSERT_TRUE(hash);
  // The returned name is the hex BLAKE3 digest of the content, so the same bytes always get the
  // same name.
  EXPECT_EQ(*hash, hex::encode(blake3::hash(bytes_of("voice"))));
  EXPECT_EQ(*store->read(*hash), bytes_of("voice"));
  EXPECT_EQ(store->size(*hash), 5u);
  EXPECT_EQ(store->hashes(), std::vector<std::string>{*hash});

  // One of the two pins names a hash with no blob in the store, so meta may hold pins for content
  // that is absent.
  Meta meta = store->meta();
  meta.pins[*hash] = {true};
  meta.pins[std::string(64, '0')] = {false};
  ASSERT_TRUE(store->save_meta(meta));
  // An interrupted write leaves a temporary sibling; the next start clears it away.
  std::ofstream(root / "blobs" / (*hash + ".0123456789abcdef.tmp")) << "half";
  // index.json is still present after reopening, so opening leaves other files in the root
  // untouched.
  std::ofstream(root / "index.json") << "{}";

  // The reopened store must give back the saved meta exactly, and list only the real blob, not the
  // leftover .tmp sibling.
  auto again = Store::open(root);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(again->meta(), meta);
  EXPECT_EQ(again->hashes(), std::vector<std::string>{*hash});
  EXPECT_TRUE(fs::exists(root / "index.json"));

  // A well-formed hash with no blob gives NotFound. That is distinct from the InvalidData that
  // damaged content gives in the next test.
  auto missing = again->read(std::string(64, '1'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST(PemtoDaemonStore, DamagedContentAndMetaAreRefusedNotServed) {
  TempDir dir;
  fs::path root = dir.path() / "store";
  auto store = Store::open(root);
  ASSERT_TRUE(store);
  auto hash = *store->put(bytes_of("voice"));
  // Overwriting the blob with other bytes leaves it under a name that no longer matches its
  // content. read must refuse it rather than serve the wrong bytes.
  std::ofstream(root / "blobs" / hash) << "noise";
  auto damaged = store->read(hash);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), ErrorKind::InvalidData);
  EXPECT_NE(damaged.error().message().find("no longer holds the content"), std::string::npos);
  // Putting the right bytes again repairs it.
  EXPECT_EQ(store->put(bytes_of("voice")), hash);
  EXPECT_EQ(store->read(hash), bytes_of("voice"));

  // Each text is bad in a different way: pins without a node_id, a node id that is not 64 hex
  // digits, a pin under a short key with an empty record, and cut-off JSON.
  for (std::string_view meta :
       {R"({"pins":{}})", R"({"node_id":"x"})", R"({"node_id":"NODE","pins":{"ab":{}}})", "{"}) {
    std::string text(meta);
    // NODE becomes 64 'a's, so that case fails only on its pin and not on the node id.
    if (auto at = text.find("NODE"); at != std::string::npos)
      text.replace(at, 4, std::string(64, 'a'));
    std::ofstream(root / "meta.json") << text;
    auto opened = Store::open(root);
    ASSERT_FALSE(opened) << text;
    // Every refusal names the file that was being read in its full message.
    EXPECT_NE(opened.error().full().find("reading "), std::string::npos) << opened.error().full();
  }
}

}  // namespace
}  // namespace mirvel::pemto_daemon
