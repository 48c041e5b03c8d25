/*
 * Tests the command-line front end of the desktop program. parse_args turns an argument list into
 * either an AppInit payload or a HelpWanted marker. format_cli_error renders a failed parse with
 * its chain of causes, and usage_text supplies the help text. probe_daemon_socket is driven
 * through injected environment and file-existence lookups, and kStyleSheet is searched for its
 * rules in order. The last group spawns the built program with stdout and stderr sent to temporary
 * files, so help and argument errors are checked end to end by exit status and output.
 */
#include "desktop/cli.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace mirvel::app {
namespace {

// Thin wrapper so each case can hand over a plain vector of string_views; the result is either a
// failure or one of the two alternatives.
Result<std::variant<AppInit, HelpWanted>> parse(std::vector<std::string_view> args) {
  return parse_args(args);
}

SocketAddr addr(std::string_view text) {
  // Precondition: `text` must parse, because the result is dereferenced without a check; only
  // literal addresses known to be valid are passed.
  return *SocketAddr::parse(text);
}

TEST(CommandLine, OptionsSetThePayloadAndTheLastOneWins) {
  struct Case {
    std::vector<std::string_view> args;
    AppInit want;
  };
  // An empty list gives a default AppInit. The two mode flags overwrite each other, so with
  // --exhibit then --kiosk the later --kiosk wins. A repeated --fullscreen stays true, and a
  // repeated --bind keeps only its last address.
  const Case cases[] = {
      {{}, AppInit{}},
      {{"--kiosk"}, AppInit{.mode = kModeKiosk}},
      {{"--exhibit", "--kiosk"}, AppInit{.mode = kModeKiosk}},
      {{"--kiosk", "--exhibit"}, AppInit{.mode = kModeExhibit}},
      {{"--fullscreen", "--fullscreen"}, AppInit{.fullscreen = true}},
      {{"--bind", "[::]:0"}, AppInit{.bind = addr("[::]:0")}},
      {{"--bind", "192.0.2.7:9041", "--bind", "127.0.0.1:1"}, AppInit{.bind = addr("127.0.0.1:1")}},
      {{"--bootstrap", "[2001:db8::1]:9041", "--exhibit", "--bind", "0.0.0.0:9041"},
       AppInit{.bind = addr("0.0.0.0:9041"),
               .bootstrap = addr("[2001:db8::1]:9041"),
               .mode = kModeExhibit}},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    // On failure the full error text is printed, and the ASSERT stops the loop at the first bad
    // case.
    ASSERT_TRUE(got) << got.error().full();
    ASSERT_TRUE(std::holds_alternative<AppInit>(*got));
    // Printing the arguments shows which case differs; this needs AppInit to compare with ==.
    EXPECT_EQ(std::get<AppInit>(*got), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLine, HelpAndErrorsAreMetStrictlyLeftToRight) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;  // empty: help is wanted
  };
  // Parsing decides at the first token that settles the outcome. "-h" before "--bogus" means help,
  // while "--bogus" before "-h" is an error. "--kiosk --help --bind" is still help, because the
  // option that lacks an address comes after it.
  const Case cases[] = {
      {{"-h", "--bogus"}, ""},
      {{"--kiosk", "--help", "--bind"}, ""},
      {{"--bogus", "-h"}, "Error: unknown argument: --bogus (try --help)\n"},
      {{"--bind"}, "Error: --bind needs an address\n"},
      {{"--kiosk", "--bootstrap"}, "Error: --bootstrap needs an address\n"},
      // A host name is not a socket address here.
      {{"--bind", "localhost:9000"},
       "Error: parse --bind localhost:9000\n\nCaused by:\n    invalid socket address syntax\n"},
      {{"--bootstrap", "1.2.3"},
       "Error: parse --bootstrap 1.2.3\n\nCaused by:\n    invalid socket address syntax\n"},
      // The address is consumed even when it looks like an option.
      {{"--bind", "--help"},
       "Error: parse --bind --help\n\nCaused by:\n    invalid socket address syntax\n"},
      {{"KIOSK"}, "Error: unknown argument: KIOSK (try --help)\n"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    // An empty expected error marks a help case.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().full();
      EXPECT_TRUE(std::holds_alternative<HelpWanted>(*got)) << ::testing::PrintToString(c.args);
    } else {
      ASSERT_FALSE(got) << ::testing::PrintToString(c.args);
      // With a single cause the text is "Error: " plus the outer message, then a "Caused by:"
      // block whose one cause is indented and unnumbered.
      EXPECT_EQ(format_cli_error(got.error()), c.error);
    }
  }
}

TEST(CommandLine, ErrorsWithSeveralCausesNumberThem) {
  Error e = Error("inner").context("middle").context("outer");
  // With two causes each gets an index from 0, outermost first after the head. "outer" heads the
  // text, "middle" is 0 and "inner" is 1.
  EXPECT_EQ(format_cli_error(e), "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n");
}

TEST(CommandLine, UsageIsFiveLinesNamingTheSideWindows) {
  const std::string text = usage_text();
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  // getline does not yield an empty line after a final newline, so five lines plus the back()
  // check prove the text ends with exactly one newline.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[0],
            "Usage: mirvel [--kiosk | --exhibit] [--fullscreen] [--bind <addr>] [--bootstrap "
            "<addr>]");
  EXPECT_EQ(lines[3],
            "  --exhibit    the kiosk plus two side windows (\"mirvel \xE2\x80\x94 left\" / "
            "\"mirvel \xE2\x80\x94 right\")");
  EXPECT_EQ(lines[4],
            "  MIRVEL_PEMTO_SOCKET=<path> uses a pemto daemon instead of the in-process core");
}

// ---------------- the content daemon's socket ----------------

struct ProbeCase {
  const char* name;
  // Variables that are set, possibly to empty strings; a name absent from the map reads as unset.
  std::map<std::string, std::string> env;
  // Paths the fake existence check reports as present.
  std::set<std::string> existing;
  SocketProbe::Outcome outcome;
  // Expected path, empty unless the outcome is Found.
  std::string path;
};

TEST(SocketProbe, TheEnvironmentDecidesFirstThenTheFirstExistingCandidate) {
  using O = SocketProbe::Outcome;
  const std::string system = "/run/pemto/pemto.sock";
  // Either MIRVEL_PEMTO_SOCKET or MIRVEL_PEMTO_EMBED, even when empty, skips probing. Otherwise
  // the system path is tried first, then pemto.sock under XDG_RUNTIME_DIR; a trailing slash on the
  // directory still gives a single slash. With no runtime directory, the relative and root-level
  // names in `existing` must not be reached.
  const ProbeCase cases[] = {
      {"named socket, even empty", {{"MIRVEL_PEMTO_SOCKET", ""}}, {system}, O::Skipped, ""},
      {"embedded store asked for", {{"MIRVEL_PEMTO_EMBED", ""}}, {system}, O::Skipped, ""},
      {"both candidates: the first wins",
       {{"XDG_RUNTIME_DIR", "/run/user/7"}},
       {system, "/run/user/7/pemto.sock"},
       O::Found,
       system},
      {"the user's socket",
       {{"XDG_RUNTIME_DIR", "/run/user/7/"}},
       {"/run/user/7/pemto.sock"},
       O::Found,
       "/run/user/7/pemto.sock"},
      {"no runtime directory: only the first is tried",
       {},
       {"pemto.sock", "/pemto.sock"},
       O::NotFound,
       ""},
      {"nothing there", {{"XDG_RUNTIME_DIR", "/run/user/7"}}, {}, O::NotFound, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tried;
    // Returns nullopt for an unset variable so the code under test can tell unset from empty.
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // Records every path asked about, so the skipped cases can prove that nothing was looked up.
    auto exists = [&](const std::string& p) {
      tried.push_back(p);
      return c.existing.contains(p);
    };
    SocketProbe got = probe_daemon_socket(env, exists);
    EXPECT_EQ(got.outcome, c.outcome) << c.name;
    EXPECT_EQ(got.path, c.path) << c.name;
    // Only skipped cases check `tried`; for the others the number of lookups is left open.
    if (c.outcome == O::Skipped) {
      EXPECT_TRUE(tried.empty()) << c.name;
    }
  }
}

// path_exists accepts a regular file, not only a socket. A dangling symlink counts as absent, so
// links are followed to their target.
TEST(SocketProbe, AnyFileTypeCountsAndLinksAreFollowed) {
  char dir_template[] = "/tmp/mirvel-probe-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so the array then holds the new directory's name.
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  std::ofstream(dir + "/pemto.sock") << "not a socket";
  ASSERT_EQ(::symlink("nowhere", (dir + "/dangling").c_str()), 0);
  EXPECT_TRUE(path_exists(dir + "/pemto.sock"));
  EXPECT_FALSE(path_exists(dir + "/dangling"));
  EXPECT_FALSE(path_exists(dir + "/absent"));
  ::unlink((dir + "/pemto.sock").c_str());
  ::unlink((dir + "/dangling").c_str());
  ::rmdir(dir.c_str());
}

TEST(StyleSheet, HoldsThePaletteRulesInOrder) {
  const std::string_view css = kStyleSheet;
  // The sheet starts with a newline before its first rule.
  EXPECT_EQ(css.front(), '\n');
  const char* rules[] = {
      "window, .surface { background-color: #1e1e23; }",
      ".panel { background-color: #18181d; }",
      ".ink { color: #ededed; }",
      ".dim { color: #787882; }",
      ".rec { color: #d95a50; }",
      ".numeric { font-feature-settings: \"tnum\"; }",
      ".mini {\n  background-color: #18181d;\n  border: 1px solid alpha(#787882, 0.25);\n"
      "  border-radius: 12px;\n  padding: 2px;\n}",
      ".navbtn {\n  background-color: alpha(#18181d, 0.92);\n  border: 1px solid alpha(#18181d, "
      "0.6);\n  border-radius: 15px;\n  padding: 6px 10px;\n}",
      "list.voices, list.voices row { background-color: transparent; }",
      "list.voices row { border-bottom: 1px solid #18181d; }",
  };
  // Each rule is searched for from the end of the previous match, so the rules must appear in this
  // order; other text may sit between them.
  size_t from = 0;
  for (const char* rule : rules) {
    size_t at = css.find(rule, from);
    ASSERT_NE(at, std::string_view::npos) << rule;
    from = at + std::string_view(rule).size();
  }
}

// ---------------- the program itself ----------------

struct ProgramRun {
  // Stays -1 when spawning fails or the child ends without a normal exit, such as by a signal.
  int status = -1;
  std::string out, err;
};

// Reads the whole file as raw bytes, so output is compared exactly.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the program with `args` and an environment without a display.
ProgramRun run_program(std::vector<std::string> args) {
  char out_path[] = "/tmp/mirvel-out-XXXXXX", err_path[] = "/tmp/mirvel-err-XXXXXX";
  // mkstemp both creates and opens the files; the dup2 actions make them the child's stdout (1)
  // and stderr (2).
  int out_fd = ::mkstemp(out_path), err_fd = ::mkstemp(err_path);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // argv[0] is the program path; the other entries borrow the buffers of `args`, which lives until
  // this function returns.
  std::vector<char*> argv{const_cast<char*>(MIRVEL_PROGRAM_PATH)};
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string embed = "MIRVEL_PEMTO_EMBED=1";
  // The environment holds nothing but this one variable, so no display variable reaches the child.
  // Per the probe test, MIRVEL_PEMTO_EMBED also skips the daemon socket probe.
  char* envp[] = {embed.data(), nullptr};
  pid_t pid = -1;
  ProgramRun run;
  if (posix_spawn(&pid, MIRVEL_PROGRAM_PATH, &actions, nullptr, argv.data(), envp) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // By now the child has been waited for, so its output is complete; the parent closes its own
  // descriptors before reading the files back.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fd);
  ::close(err_fd);
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  ::unlink(out_path);
  ::unlink(err_path);
  return run;
}

TEST(Program, HelpAndCommandLineErrorsEndBeforeTheToolkitStarts) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Help goes to stdout with status 0. Argument errors go to stderr with status 1 and the same
  // text format_cli_error gives at the parser level, before any window is made.
  const Case cases[] = {
      {{"--help"}, 0, usage_text(), ""},
      {{"-h", "--nonsense"}, 0, usage_text(), ""},
      {{"--nonsense", "-h"}, 1, "", "Error: unknown argument: --nonsense (try --help)\n"},
      {{"--kiosk", "--bind"}, 1, "", "Error: --bind needs an address\n"},
      {{"--bind", "1.2.3"},
       1,
       "",
       "Error: parse --bind 1.2.3\n\nCaused by:\n    invalid socket address syntax\n"},
  };
  for (const auto& c : cases) {
    ProgramRun run = run_program(c.args);
    EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.err, c.err) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace mirvel::app
