/*
 * Checks how the process PATH is widened with the login shell's PATH, folders under the home
 * folder and system folders. Since augment_process_path changes the environment of the process, it
 * is run in a forked child that sets its variables, widens, and sends the resulting PATH back
 * through a pipe. Small scripts play the login shell and can be chatty, silent, failing or slow.
 * The parts that only compute, such as widened_path and dedup_entries, are called directly.
 */
#include "core/path_env.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace korvane::path_env {
namespace {

using testing::TempDir;

// Runs the widening in a child process with the given environment changes
// (nullopt: unset) and returns the PATH it ended with, or "<unset>".
std::string widen_in_child(const std::map<std::string, std::optional<std::string>>& env,
                           std::chrono::milliseconds shell_limit = std::chrono::milliseconds(5000)) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    for (const auto& [k, v] : env) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
    // Changed in the child's copy only, so the limit does not carry over to other tests.
    process::limits().login_shell = shell_limit;
    augment_process_path();
    const char* p = std::getenv("PATH");
    std::string out = p ? p : "<unset>";
    [[maybe_unused]] auto n = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end, or read would never report the end. Reading comes
  // before waitpid so that a child with more text than the pipe holds is not left blocked.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  return out;
}

const std::string kHomeU =
    "/Users/u/.local/bin:/Users/u/bin:/Users/u/.cargo/bin:/Users/u/.bun/bin:/Users/u/.deno/bin:"
    "/Users/u/go/bin:/Users/u/.npm-global/bin:/Users/u/.volta/bin";
const std::string kSystem =
    "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:/usr/bin:/bin:/usr/sbin:/sbin";

// A fake login shell: records its arguments, greets like a chatty start-up
// file, sets PATH and runs the command it was given.
std::string fake_shell(const TempDir& dir, const std::string& path, const std::string& tail = "") {
  // Run as shell -ilc command, the script finds the command in $2 and runs it with PATH set to
  // path. tail goes last, so what it prints comes after the value.
  auto args = dir.path() / "args";
  return dir
      .script("fake-shell",
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > '" + args.string() + "'\n"
              "echo 'Welcome to your shell'\n"
              "echo 'direnv: loading ~/.envrc' >&2\n"
              "PATH='" + path + "'; export PATH\n"
              "/bin/sh -c \"$2\"\n"
              "printf '\\n'\n" + tail)
      .string();
}

TEST(PathEnvTest, ThePartsExampleGivesExactlyTheWidenedPath) {
  TempDir dir;
  auto shell = fake_shell(dir, "/opt/homebrew/bin:/usr/bin:/bin");
  auto got = widen_in_child({{"PATH", "/usr/bin:/bin"}, {"SHELL", shell}, {"HOME", "/Users/u"}});
  // Inherited entries come first, then the shell's, the home folders and the system ones.
  // /opt/homebrew/bin is listed by the shell and as a system folder, so it stays at the earlier
  // place and is not repeated.
  EXPECT_EQ(got,
            "/usr/bin:/bin:/opt/homebrew/bin:/Users/u/.local/bin:/Users/u/bin:/Users/u/.cargo/bin:"
            "/Users/u/.bun/bin:/Users/u/.deno/bin:/Users/u/go/bin:/Users/u/.npm-global/bin:"
            "/Users/u/.volta/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:/usr/sbin:/sbin");

  // The shell got exactly two arguments: -ilc and the command.
  std::ifstream f(dir.path() / "args");
  std::string a1, a2, extra;
  std::getline(f, a1);
  std::getline(f, a2);
  EXPECT_EQ(a1, "-ilc");
  EXPECT_NE(a2.find("\"$PATH\""), std::string::npos);
  // Each argument was written on its own line, so a failing third read also shows that the command
  // holds no line break.
  EXPECT_FALSE(std::getline(f, extra));
}

TEST(PathEnvTest, AFailingSilentOrSlowShellContributesNothing) {
  TempDir dir;
  const std::string base = "/usr/bin:/bin:" + kHomeU + ":/opt/homebrew/bin:/opt/homebrew/sbin:"
                           "/usr/local/bin:/usr/local/sbin:/usr/sbin:/sbin";
  struct Case {
    std::string name;
    std::string body;
  };
  // exit1 prints a path but reports failure, nomarkers succeeds without running the command it was
  // given, and blank runs it with a PATH of one space; none of these may add an entry.
  std::vector<Case> cases = {
      {"exit1", "#!/bin/sh\necho /from/shell\nexit 1\n"},
      {"empty", "#!/bin/sh\nexit 0\n"},
      {"blank", "#!/bin/sh\n/bin/sh -c \"PATH=' '; $2\"\n"},
      {"killed", "#!/bin/sh\nkill -9 $$\n"},
      {"nomarkers", "#!/bin/sh\necho /from/shell\n"},
      {"slow", "#!/bin/sh\nsleep 30\n"},
  };
  for (const auto& c : cases) {
    auto shell = dir.script(c.name, c.body).string();
    auto start = std::chrono::steady_clock::now();
    auto got = widen_in_child({{"PATH", "/usr/bin:/bin"}, {"SHELL", shell}, {"HOME", "/Users/u"}},
                              std::chrono::milliseconds(300));
    EXPECT_EQ(got, base) << c.name;
    // Well under the 30 seconds that slow would sleep, so the 300 ms limit really ended the wait,
    // with room left for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
  }
  // A shell that cannot be started.
  EXPECT_EQ(widen_in_child({{"PATH", "/usr/bin:/bin"}, {"SHELL", "/nonexistent/shell"},
                            {"HOME", "/Users/u"}}),
            base);
  EXPECT_EQ(widen_in_child({{"PATH", "/usr/bin:/bin"}, {"SHELL", ""}, {"HOME", "/Users/u"}}), base);
}

TEST(PathEnvTest, BannersAroundTheValueNeverReachPath) {
  TempDir dir;
  // Start-up output before and after the value, on stdout and stderr.
  auto shell = fake_shell(dir, "/from/shell:/usr/bin", "echo 'bye'\n");
  auto got = widen_in_child({{"PATH", "/usr/bin"}, {"SHELL", shell}, {"HOME", "/h"}});
  EXPECT_EQ(got.rfind("/usr/bin:/from/shell:/h/.local/bin:", 0), 0u) << got;
  EXPECT_EQ(got.find("Welcome"), std::string::npos);
  EXPECT_EQ(got.find("direnv"), std::string::npos);
  EXPECT_EQ(got.find("bye"), std::string::npos);
}

TEST(PathEnvTest, WithoutShellVariableBinShIsRun) {
  // This runs the machine's real /bin/sh, whose start-up files may add other entries, so only the
  // inherited front is compared.
  EXPECT_EQ(widen_in_child({{"SHELL", std::nullopt}, {"PATH", "/kv/first"}, {"HOME", "/Users/u"}})
                .rfind("/kv/first:", 0),
            0u);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("SHELL");
    // One child tries three values in turn: with SHELL unset or not valid UTF-8 the answer is
    // /bin/sh, otherwise the value as given.
    std::string a = login_shell();
    ::setenv("SHELL", "/bin/\xff", 1);
    std::string b = login_shell();
    ::setenv("SHELL", "/usr/bin/zsh", 1);
    std::string c = login_shell();
    std::string out = a + "|" + b + "|" + c;
    [[maybe_unused]] auto n = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[256];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "/bin/sh|/bin/sh|/usr/bin/zsh");
}

TEST(PathEnvTest, HomeWithColonLeavesPathUnchangedAndNoHomeDropsHomeEntries) {
  TempDir dir;
  auto shell = fake_shell(dir, "/from/shell");
  // A colon separates PATH entries, so /Users/a:b would break into two wrong folders. The whole
  // widening is given up then, and even /from/shell is left out.
  EXPECT_EQ(widen_in_child({{"PATH", "/usr/bin:/bin"}, {"SHELL", shell}, {"HOME", "/Users/a:b"}}),
            "/usr/bin:/bin");
  // No PATH at all: nothing inherited, the rest still comes.
  EXPECT_EQ(widen_in_child({{"PATH", std::nullopt}, {"SHELL", shell}, {"HOME", "/Users/u"}}),
            "/from/shell:" + kHomeU + ":" + kSystem);

  // No home folder from either source: only inherited, shell and system entries.
  EXPECT_EQ(widened_path({"/usr/bin:/bin", "/from/shell", std::nullopt}),
            "/usr/bin:/bin:/from/shell:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:"
            "/usr/local/sbin:/usr/sbin:/sbin");
}

TEST(PathEnvTest, FilteringKeepsFirstAbsoluteOccurrenceAsWritten) {
  // Repeats are found by comparing a tidied form, without doubled slashes, single-dot parts or a
  // final slash, while the first spelling is what stays. Double dots are not resolved, as /a/../b
  // can differ from /b when /a is a symbolic link; letter case counts, and a folder need not
  // exist.
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  std::vector<Case> cases = {
      {{"/usr/bin/", "/x", "/usr/bin"}, {"/usr/bin/", "/x"}},
      {{"/usr//bin", "/usr/./bin", "/usr/bin/."}, {"/usr//bin"}},
      {{"", "/a", "", "/b", ""}, {"/a", "/b"}},
      {{"./git", "bin", ".", "~/bin", "/ok"}, {"/ok"}},
      {{"/Usr/bin", "/usr/bin"}, {"/Usr/bin", "/usr/bin"}},
      {{"/a/../b", "/b"}, {"/a/../b", "/b"}},
      {{"/does/not/exist"}, {"/does/not/exist"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dedup_entries(c.in), c.out);

  // Leading, trailing and doubled ":" never leave an empty entry; relative
  // inherited and shell entries are dropped.
  auto got = widened_path({":/usr/bin/::bin:./git:", "::/s1:relative:/usr/bin:", "/h"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find("::"), std::string::npos);
  EXPECT_NE(got->front(), ':');
  EXPECT_NE(got->back(), ':');
  EXPECT_EQ(got->rfind("/usr/bin/:/s1:/h/.local/bin:", 0), 0u) << *got;
  EXPECT_EQ(got->find("relative"), std::string::npos);
  EXPECT_EQ(got->find("./git"), std::string::npos);
  // The system /usr/bin is a repeat of the inherited /usr/bin/.
  EXPECT_EQ(got->find(":/usr/bin:"), std::string::npos);
}

TEST(PathEnvTest, InheritedBytesAreKeptAndShellOutputIsDecodedAndTrimmed) {
  TempDir dir;
  // A shell reporting invalid UTF-8 and Unicode blanks around its value.
  auto shell = dir.script("odd",
                          "#!/bin/sh\n"
                          "/bin/sh -c \"PATH=\\\"$(printf '\\342\\200\\203 /s/\\377x:/t\\n')\\\"; $2\"\n")
                   .string();
  auto got = widen_in_child({{"PATH", "/raw/\xff"}, {"SHELL", shell}, {"HOME", "/h"}});
  // The invalid byte inherited from PATH stays raw, while the same byte reported by the shell
  // becomes U+FFFD, written as EF BF BD. The em space in front of /s is trimmed away.
  EXPECT_EQ(got.rfind("/raw/\xff:/s/\xEF\xBF\xBDx:/t:/h/", 0), 0u) << got;

  // A sequence cut off at the end, here two of three bytes, turns into one replacement and not
  // two.
  EXPECT_EQ(decode_utf8_lossy("a\xffz\xe2\x82"), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
  EXPECT_EQ(decode_utf8_lossy("\xc3\xa9"), "\xc3\xa9");
  // E3 80 80 is the ideographic space and C2 85 the next-line control, blanks that an ASCII-only
  // trim would leave.
  EXPECT_EQ(trim_unicode_space("\xe3\x80\x80 \t/p\n\xc2\x85"), "/p");
  EXPECT_EQ(trim_unicode_space(" \n "), "");
  EXPECT_TRUE(is_valid_utf8("/usr/bin"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
}

}  // namespace
}  // namespace korvane::path_env
