/*
 * Runs the runtime scanner against throwaway folders of shell scripts that play the part of
 * command-line tools, and checks what it finds, which versions it reads and how it behaves when a
 * tool or shell hangs. A test writes scripts and settings files below one temporary root, points
 * HOME, PATH and SHELL there, calls the scanner and compares the result; scripts often leave a log
 * file behind, so the test can count how many processes were started. Environment, scanner
 * settings, scan cache and change callback are shared by the whole process, so the fixture sets
 * them before a test and puts them back after it. Coroutines are driven from plain test code
 * through a small thread pool that is joined before results are judged.
 */
#include "agents/runtime_scanner.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Creates the missing parent folders first, since opening the stream does not. The temporary
// stream is closed at the end of its statement, so the text is on disk before the mode changes.
// The default mode has no execute bits, and the mode replaces the old one: writing over a tool
// with this function stops it being executable.
void write(const fs::path& p, std::string_view text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

// The body is run by /bin/sh and the mode is 0744. The fixture's PATH holds only the fake tools,
// which is why bodies that need to wait call /bin/sleep by its absolute path.
void write_tool(const fs::path& p, std::string_view body) {
  write(p, "#!/bin/sh\n" + std::string(body) + "\n", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

using korvane::testing::read_text;

// Counts line feeds, so a last line that is not finished yet does not count. The polling tests use
// this to wait for whole log records.
int count_lines(const fs::path& p) {
  std::string text = read_text(p);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not expanded again. The searched text must not be empty, or the loop would match at each
  // position without end. With $T standing for /tmp/a, "$T/x:$T" becomes "/tmp/a/x:/tmp/a".
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Blocks the calling thread until the task is done, so it must not be called from a coroutine. T
// cannot be void, because the result is held in a variable while the pool is joined.
template <class T>
T run_async(asio::awaitable<T> task) {
  asio::thread_pool io(2);
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  // An exception thrown inside the task comes out of this call and fails the test.
  T value = fut.get();
  // Waits for whatever else is still running on this pool, not just for the task itself, so no
  // work of one call on it runs into the next step of the test.
  io.join();
  return value;
}

// A temporary home, a PATH of fake tools, a login shell that finds nothing
// and empty system folders. The environment is put back afterwards.
class ScannerTest : public ::testing::Test {
 protected:
  // Members are set up in the order they are declared, and the paths below are built from this
  // folder, so it has to stay first. It is also destroyed last.
  testing::TempDir tmp;
  fs::path root = tmp.path();
  fs::path home = root / "home";
  fs::path bin = root / "bin";
  fs::path sys1 = root / "sys1";
  fs::path sys2 = root / "sys2";
  fs::path shell = root / "shell";
  // A copy made when the fixture is constructed, before SetUp changes the live settings.
  korvane::agents::ScannerSettings saved_settings = korvane::agents::scanner_settings();
  // An empty optional means the variable was not set at all, which TearDown must tell apart from a
  // variable set to an empty text.
  std::map<std::string, std::optional<std::string>> saved_env;

  void SetUp() override {
    for (const char* name : {"HOME", "PATH", "SHELL"}) {
      const char* v = std::getenv(name);
      // The value is copied into a string because the pointer from getenv may no longer be valid
      // once setenv changes the same variable.
      saved_env[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    fs::create_directories(home);
    fs::create_directories(bin);
    fs::create_directories(sys1);
    fs::create_directories(sys2);
    // Prints nothing and fails, so by default a name that is not on PATH has to be found in the
    // folders.
    write_tool(shell, "exit 1");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", bin.c_str(), 1);
    ::setenv("SHELL", shell.c_str(), 1);
    // Two folders of the test replace the machine's own, so tools installed on the machine cannot
    // turn up in a result. Their order matters to the tests: sys1 is searched before sys2.
    korvane::agents::scanner_settings().system_dirs = {sys1, sys2};
    korvane::agents::scanner_settings().version_timeout = 5000ms;
    korvane::agents::scanner_settings().shell_timeout = 5000ms;
    // The cache outlives a test, so a list left by an earlier one could otherwise answer the first
    // lookup of this one.
    korvane::agents::clear_scan_cache();
  }
  void TearDown() override {
    for (auto& [k, v] : saved_env) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    korvane::agents::scanner_settings() = saved_settings;
    // A test's callback may hold references to its local variables, so it must not stay registered
    // after the test, even when an assertion made the test return early.
    korvane::agents::on_scan_cache_change(nullptr);
    korvane::agents::clear_scan_cache();
  }
  // Built from the temporary home and not from the HOME variable, so it names the same folder
  // after a test has unset HOME.
  fs::path config_dir() const { return home / ".korvane"; }
  std::vector<korvane::agents::DetectedRuntime> scan() { return run_async(korvane::agents::scan_runtimes()); }
  // Puts the temporary root in place of $T. Other shell variables such as $PATH or $1 are left for
  // the shell, but a variable whose name starts with a capital T would be damaged.
  std::string t(std::string s) const { return replace_all(std::move(s), "$T", root.string()); }
};

// The last nine built-in entries in list order, for tools that are not installed. The text has no
// opening bracket and no comma at its end, so the test can put its own five entries before it and
// close the array.
const char* kOfflineTail =
    R"({"name":"OpenCode","provider":"opencode","bin":"opencode","version":null,"path":"","status":"offline","account":null},)"
    R"({"name":"OpenClaw","provider":"openclaw","bin":"openclaw","version":null,"path":"","status":"offline","account":null},)"
    R"({"name":"Hermes ACP","provider":"hermes","bin":"hermes","version":null,"path":"","status":"offline","account":null},)"
    R"({"name":"Kimi ACP","provider":"kimi","bin":"kimi","version":null,"path":"","status":"offline","account":null},)"
    R"({"name":"Pi","provider":"pi","bin":"pi","version":null,"path":"","status":"offline","account":null},)"
    R"({"name":"Aider","provider":"aider","bin":"aider","version":null,"path":"","status":"offline","account":null},)"
    R"({"name":"Cline","provider":"cline","bin":"cline","version":null,"path":"","status":"offline","account":null},)"
    R"({"name":"Continue","provider":"continue","bin":"continue","version":null,"path":"","status":"offline","account":null},)"
    R"({"name":"Cody","provider":"cody","bin":"cody","version":null,"path":"","status":"offline","account":null})";

TEST_F(ScannerTest, ListAndJsonOfFakeTools) {
  // These four scripts take different ways to a version: claude answers the first argument, codex
  // writes to stderr and fails, gemini prints a usage line until it is given -v, and cursor-agent
  // never gives a version. The last one must still be online, since that depends on the file being
  // found and not on its version.
  write_tool(bin / "claude", R"([ "$1" = "--version" ] && echo "tool v2.0.1-beta build 7"; exit 0)");
  write_tool(bin / "codex", R"(echo "codex-cli 0.9.1" >&2; exit 3)");
  write_tool(bin / "gemini", R"(if [ "$1" = "-v" ]; then echo 1.4.2; else echo "usage: gemini [options]"; fi)");
  write_tool(bin / "cursor-agent", "echo no version here");
  // A file without execute bits is not a tool, on PATH or in a system folder.
  write(bin / "opencode", "#!/bin/sh\necho 9.9.9\n");
  write(sys1 / "opencode", "#!/bin/sh\necho 9.9.9\n");
  // Signed in to Copilot without the tool installed.
  write(home / ".config" / "gh" / "hosts.yml", "github.com:\n    user: octocat\n");
  // The account comes from this file, not from the gemini script, which knows nothing of it.
  write(home / ".gemini" / "google_accounts.json", R"({"active":"me@example.com"})");

  const auto list = scan();
  ASSERT_EQ(list.size(), 14u);
  const std::string expected = t(
      R"([{"name":"Claude Code","provider":"claude","bin":"claude","version":"2.0.1","path":"$T/bin/claude","status":"online","account":null},)"
      R"({"name":"OpenAI Codex","provider":"codex","bin":"codex","version":"0.9.1","path":"$T/bin/codex","status":"online","account":null},)"
      R"({"name":"Gemini CLI","provider":"gemini","bin":"gemini","version":"1.4.2","path":"$T/bin/gemini","status":"online","account":"me@example.com"},)"
      R"({"name":"Cursor Agent","provider":"cursor","bin":"cursor-agent","version":null,"path":"$T/bin/cursor-agent","status":"online","account":null},)"
      R"({"name":"GitHub Copilot CLI","provider":"copilot","bin":"copilot","version":null,"path":"","status":"offline","account":"octocat"},)" +
      std::string(kOfflineTail) + "]");
  // Comparing the whole text also fixes the order of entries and fields, and that a missing
  // version or account is written as null while a missing path is an empty text.
  EXPECT_EQ(json::to_text(list), expected);
}

TEST_F(ScannerTest, NoHomeGivesOnlyBuiltins) {
  write(config_dir() / korvane::agents::kExtrasFileName, R"({"extras":[{"bin":"x"}]})");
  ::unsetenv("HOME");
  // Without HOME the configuration folder may still come from the password
  // database; it is not this test's folder, so no extra of ours shows.
  const auto list = scan();
  // At least 14 and not exactly 14, because the folder found through the password database may
  // bring extras of its own.
  ASSERT_GE(list.size(), 14u);
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_NE(list[i].provider, "user:x");
}

TEST_F(ScannerTest, ResolutionOrderAndExecutableBits) {
  // PATH first, then the home folders in their order, then the system folders.
  write_tool(home / "bin" / "tool", "echo");
  // The same name is added in places of rising priority, so each new file has to take over from
  // the one found before it. Adding them the other way round would show nothing, as the first
  // would win throughout.
  write_tool(home / ".cargo/bin" / "tool", "echo");
  EXPECT_EQ(korvane::agents::resolve_binary("tool"), home / ".cargo/bin" / "tool");
  write_tool(home / ".local/bin" / "tool", "echo");
  EXPECT_EQ(korvane::agents::resolve_binary("tool"), home / ".local/bin" / "tool");
  write_tool(bin / "tool", "echo");
  EXPECT_EQ(korvane::agents::resolve_binary("tool"), bin / "tool");

  // A system folder file without execute bits is skipped for the next folder.
  write(sys1 / "sysonly", "#!/bin/sh\n");
  // The only file of this name has mode 0600, so there is no result until the second folder gets
  // an executable one.
  EXPECT_EQ(korvane::agents::resolve_binary("sysonly"), std::nullopt);
  write_tool(sys2 / "sysonly", "echo");
  EXPECT_EQ(korvane::agents::resolve_binary("sysonly"), sys2 / "sysonly");
  // Group or other execute bits are enough.
  write(sys1 / "sysonly", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::others_exec);
  // The file in sys1 now wins over the one in sys2, though its owner has no execute bit: a set
  // execute bit for others is what makes it count.
  EXPECT_EQ(korvane::agents::resolve_binary("sysonly"), sys1 / "sysonly");
  // A folder of that name is not a tool.
  fs::create_directories(home / ".local/bin" / "dironly");
  EXPECT_EQ(korvane::agents::resolve_binary("dironly"), std::nullopt);
  // An absolute path resolves to itself.
  write_tool(root / "elsewhere" / "abs", "echo");
  EXPECT_EQ(korvane::agents::resolve_binary((root / "elsewhere" / "abs").string()), root / "elsewhere" / "abs");
  EXPECT_EQ(korvane::agents::resolve_binary("missing"), std::nullopt);
}

TEST_F(ScannerTest, NvmVersionFoldersInByteOrder) {
  const fs::path node = home / ".nvm" / "versions" / "node";
  write_tool(node / "v20.10.0" / "bin" / "nvmtool", "echo 20");
  write_tool(node / "v9.11.2" / "bin" / "nvmtool", "echo 9");
  write(node / "v99.0.0", "a file, not a version folder");
  fs::create_directories(node / "v99.1.0");  // a folder without the tool
  // Folder names are compared as bytes and the greatest one wins, so v9.11.2 beats v20.10.0
  // because '9' is greater than '2'. The two v99 names would sort higher still, but one is a plain
  // file and the other holds no tool, so the search passes over them.
  EXPECT_EQ(korvane::agents::resolve_binary("nvmtool"), node / "v9.11.2" / "bin" / "nvmtool");
  // A link to a folder counts as a folder.
  write_tool(root / "linked" / "bin" / "nvmtool", "echo linked");
  // The name starts with "vz" so that it sorts after the digits and is tried before v9.11.2.
  fs::create_directory_symlink(root / "linked", node / "vz-link");
  EXPECT_EQ(korvane::agents::resolve_binary("nvmtool"), node / "vz-link" / "bin" / "nvmtool");
  // Home folders come before nvm.
  write_tool(home / "n/bin" / "nvmtool", "echo n");
  EXPECT_EQ(korvane::agents::resolve_binary("nvmtool"), home / "n/bin" / "nvmtool");
}

TEST_F(ScannerTest, LoginShellLookup) {
  // Gets one line for each start of the fake shell with its arguments, so its line count is the
  // number of starts.
  const fs::path shell_log = root / "shell.log";
  // A login shell that greets first (ending without a line feed) and knows
  // the tools of a folder not on PATH: it answers each name the script asks
  // for as the script would.
  write_tool(shell, t(R"(printf '%s\n' "$*" >> "$T/shell.log"
echo "Welcome back!"
printf 'no line feed'
names=${4#for n in }
names=${names%%;*}
for name in $names; do
  answer=""
  if [ -e "$T/shellonly/$name" ]; then answer="  $T/shellonly/$name  "; fi
  printf '\nkorvane-lookup %s %s\n' "$name" "$answer"
done
exit 1)"));
  // Mode 0600, so the folder searches would not accept such a file. It is found because the
  // shell's answer is taken if the file exists.
  write(root / "shellonly" / "shelltool", "not even executable");
  // The answer is picked out although greetings come before it, spaces surround the path and the
  // shell ends with status 1. Only the marked line for the asked name counts.
  EXPECT_EQ(korvane::agents::resolve_binary("shelltool"), root / "shellonly" / "shelltool");
  const std::string asked = read_text(shell_log);
  // A match at position 0 means the log starts with this text. The fake shell relies on the same
  // form: it takes the fourth argument, strips "for n in " and cuts at the first semicolon, which
  // leaves the names.
  EXPECT_EQ(asked.rfind("-l -i -c for n in shelltool; do ", 0), 0u) << asked;

  // Names that are not plain words never reach the shell.
  write(root / "shellonly" / "a.b", "x");
  // The file a.b exists in the folder the fake shell knows, so a lookup that did ask the shell
  // would find it and fail here.
  EXPECT_EQ(korvane::agents::resolve_binary("a.b"), std::nullopt);
  EXPECT_EQ(korvane::agents::resolve_binary("x y"), std::nullopt);
  // Still the one line from shelltool: the two names above started no shell. This must be checked
  // before the script is replaced below, as the later ones write no log.
  EXPECT_EQ(count_lines(shell_log), 1);

  // A shell whose answer names no file, or that gives none, moves on to the
  // folders.
  write_tool(home / ".local/bin" / "fallback", "echo");
  EXPECT_EQ(korvane::agents::resolve_binary("fallback"), home / ".local/bin" / "fallback");
  // The first line has the right form but names a file that does not exist. The second is a bare
  // path without the marker.
  write_tool(shell, "echo korvane-lookup fallback /nonexistent/tool; echo /nonexistent/tool; exit 0");
  EXPECT_EQ(korvane::agents::resolve_binary("fallback"), home / ".local/bin" / "fallback");
  // An answer for a name that was not asked for is not taken.
  write_tool(shell, t("echo korvane-lookup notasked $T/shellonly/shelltool"));
  EXPECT_EQ(korvane::agents::resolve_binary("other"), std::nullopt);
  // No shell at all.
  ::setenv("SHELL", (root / "no-such-shell").c_str(), 1);
  EXPECT_EQ(korvane::agents::resolve_binary("fallback"), home / ".local/bin" / "fallback");
}

// The user's real login shell, whose profile puts a folder of tools on PATH
// and is slow to start: a scan starts it once for every tool PATH does not
// give, and finds the tools of that folder.
TEST_F(ScannerTest, AScanAsksOneLoginShellForEveryToolPathDoesNotGive) {
  const fs::path sh = "/bin/sh";
  ASSERT_TRUE(fs::exists(sh));
  ::setenv("SHELL", sh.c_str(), 1);
  ::setenv("ENV", "", 1);
  // A login sh reads this file from HOME, so it logs one line for each shell start. Only $T is
  // filled in here; $PATH stays for the shell, which puts the new folder in front of it.
  write(home / ".profile", t("echo started >> \"$T/profile.log\"\nPATH=\"$T/profiled:$PATH\"\nexport PATH\n"));
  write_tool(root / "profiled" / "kimi", R"(echo "kimi 1.2.3")");
  write_tool(root / "profiled" / "aider", R"(echo "aider 0.9.0")");
  write_tool(bin / "claude", R"(echo "2.0.0")");
  auto list = scan();
  std::map<std::string, std::string> online;
  for (const auto& d : list)
    if (d.status == korvane::agents::RuntimeStatus::online) online[d.provider] = d.path + " " + d.version.value_or("");
  // Comparing the whole map also shows that no other tool is online. The paths tell where each was
  // found: claude on PATH, the other two through the shell's profile.
  EXPECT_EQ(online, (std::map<std::string, std::string>{
                        {"aider", (root / "profiled" / "aider").string() + " 0.9.0"},
                        {"claude", (bin / "claude").string() + " 2.0.0"},
                        {"kimi", (root / "profiled" / "kimi").string() + " 1.2.3"},
                    }));
  // Several built-in tools are missing from PATH, so one shell for each of them would leave
  // several lines here.
  EXPECT_EQ(read_text(root / "profile.log"), "started\n") << "one login shell for the whole scan";
}

TEST_F(ScannerTest, HungLoginShellIsBounded) {
  korvane::agents::scanner_settings().shell_timeout = 300ms;
  // exec puts sleep in the place of the shell under the same process id, so the id written to the
  // file is that of the process that hangs.
  write_tool(shell, R"(echo $$ > ")" + (root / "shell.pid").string() + R"("; exec /bin/sleep 1000)");
  write_tool(home / "bin" / "late", "echo");
  // The lookup goes on to the home folders after the shell's time-out, so a hung shell costs time
  // but not the result.
  EXPECT_EQ(korvane::agents::resolve_binary("late"), home / "bin" / "late");
  const pid_t pid = std::stoi(read_text(root / "shell.pid"));
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // waited for would still exist as a zombie, so this also checks that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the hung shell was killed and reaped";
}

TEST(ExtractVersion, Cases) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"tool v2.0.1-beta build 7", "2.0.1"},
      {"1.2.3.4.5", "1.2.3.4"},
      {"v3.1", "3.1"},
      {"2.1.347 (Claude Code)", "2.1.347"},
      {"codex-cli 0.177.3", "0.177.3"},
      {"\n\n  \r\n  gemini 0.61.0  \n", "0.61.0"},
      {"usage: tool [options]\nversion 1.2.3", std::nullopt},
      {"version 7", std::nullopt},
      {"", std::nullopt},
      {"   \n \n", std::nullopt},
      {"build \xd9\xa1.\xd9\xa2", "\xd9\xa1.\xd9\xa2"},  // Arabic-Indic digits
      {"\xff\xfe 4.5.6", "4.5.6"},
      {"release-10.20", "10.20"},
  };
  for (const auto& c : cases) EXPECT_EQ(korvane::agents::extract_version(c.text), c.want) << c.text;
}

TEST_F(ScannerTest, VersionProbeArguments) {
  struct Case {
    const char* what;
    const char* body;
    std::optional<std::string> want;
  };
  // The arguments --version, -v and version are tried until one gives a version. stdout goes
  // before stderr, and the exit status is not looked at. A script that ignores its arguments and
  // prints no version in its first line gives nothing for any of them.
  const Case cases[] = {
      {"stdout", R"(echo "tool v2.0.1-beta build 7")", "2.0.1"},
      {"stderr only", R"(echo "x 3.4.5" >&2)", "3.4.5"},
      {"stdout before stderr", R"(echo "1.0.0"; echo "2.0.0" >&2)", "1.0.0"},
      // The version line first, then more than the kept stderr tail of notes.
      {"stderr version before 64 KiB of notes",
       R"(echo "tool 8.1.2" >&2; i=0; while [ $i -lt 1024 ]; do echo "note note note note note note note note note note note note note" >&2; i=$((i+1)); done)",
       "8.1.2"},
      {"non-zero exit still read", R"(echo 4.4.4; exit 9)", "4.4.4"},
      {"only -v answers", R"([ "$1" = "-v" ] && echo "v5.5"; exit 1)", "5.5"},
      {"only version answers", R"([ "$1" = "version" ] && echo "6.6.6")", "6.6.6"},
      {"version on the second line only", R"(echo "Tool"; echo "7.7.7")", std::nullopt},
      {"garbage", R"(printf '\377\376\001\033[31mzzz\n'; head -c 3000 /dev/urandom 2>/dev/null | tr -d '0-9')",
       std::nullopt},
      {"nothing", "exit 1", std::nullopt},
  };
  for (const auto& c : cases) {
    // The same path is written again for each case, so a result remembered by path would show up
    // as a wrong version in the next case.
    write_tool(root / "probe", c.body);
    EXPECT_EQ(korvane::agents::detect_version(root / "probe"), c.want) << c.what;
  }
  // A program that cannot be started gives no version instead of an exception.
  EXPECT_EQ(korvane::agents::detect_version(root / "no-such-tool"), std::nullopt);
}

TEST_F(ScannerTest, ProbeRunsInNeutralFolderWithEmptyStdin) {
  // cat returns only at the end of its input, so the version line is reached only if the probe's
  // stdin ends. An input left open would hold the script until the time-out.
  write_tool(root / "probe", t(R"(pwd > "$T/cwd"; cat > "$T/stdin"; echo 1.0)"));
  EXPECT_EQ(korvane::agents::detect_version(root / "probe"), "1.0");
  EXPECT_EQ(read_text(root / "cwd"), "/\n");
  EXPECT_EQ(read_text(root / "stdin"), "");
}

// For processes the test did not start itself. Unlike a plain kill check it accepts a zombie,
// because a grandchild may be left to a parent that does not collect it.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie waiting for a parent that does not reap counts as gone.
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in brackets and may itself contain spaces or brackets, so the last ')'
  // is the one to trust. In "812 (sleep) Z 1" it is at position 10 and the state letter at 12.
  // Text without a bracket gives false, and callers that poll ask again.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(ScannerTest, HungToolDoesNotHangTheScan) {
  // Room for the tool's shell to start and note its processes on a loaded
  // machine before the time-out ends it.
  korvane::agents::scanner_settings().version_timeout = 1s;
  const fs::path pids = root / "pids";
  // Hangs on every argument, with a child of its own in the same group.
  write_tool(bin / "claude", t(R"(/bin/sleep 1000 & echo $! >> "$T/pids"; echo $$ >> "$T/pids"; wait)"));
  write_tool(bin / "codex", "echo 0.1.0");

  const auto list = scan();
  ASSERT_EQ(list.size(), 14u);
  // The tool is there, so it is online; the time-out costs it only its version.
  EXPECT_EQ(list[0].status, korvane::agents::RuntimeStatus::online);
  EXPECT_EQ(list[0].version, std::nullopt);
  EXPECT_EQ(list[1].version, "0.1.0");
  // The first argument used up the tool's limit and was killed with its
  // whole group; the others are not run into the same hang.
  std::istringstream in(read_text(pids));
  int n = 0;
  for (pid_t pid; in >> pid; ++n) {
    // A killed process may take a moment to disappear, so this waits up to 100 times 10 ms before
    // it judges.
    for (int i = 0; i < 100 && !process_gone(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(pid)) << pid;
  }
  // One start of the script writes two ids, its child's and its own. Two therefore means a single
  // argument was tried; a second try would have made it four.
  EXPECT_EQ(n, 2);
}

// A caller that gives up on its scan (the losing side of `||`) ends that
// scan's probes at once and starts no further one; a scan of the same tools
// going on beside it keeps its own probes and finds the version.
TEST_F(ScannerTest, AScanItsCallerGivesUpEndsItsOwnProbesOnly) {
  // Far longer than the test needs, so a probe that ends early was ended by the cancellation and
  // not by its time-out.
  korvane::agents::scanner_settings().version_timeout = 60s;
  const fs::path pids = root / "pids";
  // Notes its process, then answers only once the test releases it.
  write_tool(bin / "claude",
             t(R"(echo $$ >> "$T/pids"; while [ ! -e "$T/release" ]; do /bin/sleep 0.02; done; echo 2.0.0)"));
  auto started = [&] { return count_lines(pids); };

  asio::thread_pool io(2);
  auto kept = asio::co_spawn(io, korvane::agents::scan_runtimes(), asio::use_future);
  // The coroutine gets a copy of this token, and the cancel call further down has to reach that
  // copy.
  korvane::async::CancellationToken give_up;
  // The token is a parameter and not a capture because parameters are kept in the coroutine's own
  // frame, while captures live in the lambda object and could be gone when the coroutine resumes.
  auto racing = [](korvane::async::CancellationToken token) -> asio::awaitable<std::chrono::steady_clock::duration> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto scan = korvane::agents::scan_runtimes();
    auto waiting = token.cancelled();
    // When one side finishes, the operator cancels the other and returns only after both have
    // ended. Reaching the next line therefore means the scan has really stopped.
    co_await (std::move(scan) || std::move(waiting));
    // The time is taken inside the coroutine, so a delay in waking the test's thread is not
    // counted as part of the cancellation.
    co_return std::chrono::steady_clock::now().time_since_epoch();
  };
  auto given_up = asio::co_spawn(io, racing(give_up), asio::use_future);
  // Waits up to 10 s for both scans to have a running probe. Cancelling earlier could end a scan
  // that had not started one, and then there would be no probe to see killed.
  for (int i = 0; i < 1000 && started() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started(), 2) << "both scans probe the tool";
  std::vector<pid_t> probes;
  {
    std::istringstream in(read_text(pids));
    for (pid_t pid; in >> pid;) probes.push_back(pid);
  }
  const auto cancelled_at = std::chrono::steady_clock::now();
  give_up.cancel();
  ASSERT_EQ(given_up.wait_for(10s), std::future_status::ready);
  const auto answered_at = std::chrono::steady_clock::time_point(given_up.get());
  EXPECT_LT(answered_at - cancelled_at, 1s) << "the given-up scan ends at once";
  auto gone = [&] {
    int n = 0;
    for (pid_t pid : probes) n += process_gone(pid) ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 100 && gone() < 1; ++i) std::this_thread::sleep_for(10ms);
  // The log does not tell which id belongs to which scan, so only the number is checked. Zero
  // would mean the probe was left running, and two that the other scan lost its probe as well.
  EXPECT_EQ(gone(), 1) << "the given-up scan's probe is killed, the other one runs on";

  // Lets the surviving probe leave its waiting loop and print its version.
  write(root / "release", "");
  ASSERT_EQ(kept.wait_for(30s), std::future_status::ready);
  const auto list = kept.get();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].version, "2.0.0");
  // The script logs before it waits, so a further argument tried for the cancelled scan would have
  // added a third line.
  EXPECT_EQ(started(), 2) << "no probe started for the given-up scan after it ended";
  io.join();
}

TEST_F(ScannerTest, OneLimitCoversAllVersionArguments) {
  // Three seconds for a tool's arguments together. For claude, --version uses about one second and
  // prints nothing, which leaves about two for -v.
  korvane::agents::scanner_settings().version_timeout = 3s;
  // "--version" hangs; "-v" answers, within what is left of the limit.
  write_tool(bin / "claude", R"([ "$1" = "--version" ] && exec /bin/sleep 1; [ "$1" = "-v" ] && echo 3.1.4)");
  // Every argument hangs past the limit: the probe ends with the limit.
  write_tool(bin / "codex", "exec /bin/sleep 1000");
  const auto start = std::chrono::steady_clock::now();
  const auto list = scan();
  // A limit for each argument would let codex run for three times 3 s, or 9 s, which is above the
  // bound of 8 s checked below. A shared limit ends it after about 3 s.
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(list.size(), 14u);
  EXPECT_EQ(list[0].version, "3.1.4");
  EXPECT_EQ(list[1].status, korvane::agents::RuntimeStatus::online);
  EXPECT_EQ(list[1].version, std::nullopt);
  // One limit for codex's three arguments, not three (room for a slow start).
  EXPECT_LT(took, 8s);
}

TEST(ProviderIds, Normalize) {
  // The id is trimmed and put in lower case, and a character other than a letter, digit, '_', '-'
  // or ':' becomes one '-', also when it takes several bytes. The prefixes user: and custom: are
  // kept; otherwise user: is put in front, so "a_b:c" becomes "user:a_b:c". A blank id becomes
  // "user:unnamed", but a bare "custom:" stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"my-agent", "user:my-agent"},     {"Custom:My Tool", "custom:my-tool"}, {"Foo.Bar", "user:foo-bar"},
      {"", "user:unnamed"},              {"   ", "user:unnamed"},             {"user:x", "user:x"},
      {"  USER:Mixed  ", "user:mixed"},  {"a_b:c", "user:a_b:c"},            {"\xc3\xa9t\xc3\xa9", "user:-t-"},
      {"custom:", "custom:"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(korvane::agents::normalize_provider_id(in), want) << in;
}

TEST_F(ScannerTest, ExtrasFileEntries) {
  // Entries may be objects or arrays in the order bin, display name, provider. Unknown keys are
  // ignored at both levels.
  write(config_dir() / korvane::agents::kExtrasFileName, R"({
    "other": 1,
    "extras": [
      {"bin": "my-agent"},
      {"bin": "  tool2 ", "display_name": "  ", "provider": "Custom:My Tool"},
      {"bin": "t3", "display_name": " Shown ", "provider": "Foo.Bar"},
      {"bin": "t4", "provider": "   "},
      {"bin": "   "},
      ["t5", "Five", "user:five"],
      ["t6"],
      {"bin": "t7", "display_name": null, "provider": null, "unknown": [1]}
    ]})");
  // Seven results from eight entries, as the one with a blank bin is dropped. A blank display name
  // falls back to the bin, but " Shown " keeps its spaces. A provider that is null or absent is
  // made from the bin, while one of only spaces is treated as given and becomes "user:unnamed".
  const std::vector<korvane::agents::UserExtra> want = {
      {"my-agent", "my-agent", "user:my-agent"}, {"tool2", "tool2", "custom:my-tool"},
      {"t3", " Shown ", "user:foo-bar"},         {"t4", "t4", "user:unnamed"},
      {"t5", "Five", "user:five"},               {"t6", "t6", "user:t6"},
      {"t7", "t7", "user:t7"},
  };
  testing::LogCapture logs;
  EXPECT_EQ(korvane::agents::load_user_extras(config_dir()), want);
  EXPECT_TRUE(logs.lines().empty());

  // The outer object may also be written as an array whose first element is the list of extras,
  // hence the double brackets.
  write(config_dir() / korvane::agents::kExtrasFileName, R"([[{"bin":"arr"}]])");
  EXPECT_EQ(korvane::agents::load_user_extras(config_dir()), (std::vector<korvane::agents::UserExtra>{{"arr", "arr", "user:arr"}}));
  write(config_dir() / korvane::agents::kExtrasFileName, "[]");
  EXPECT_TRUE(korvane::agents::load_user_extras(config_dir()).empty());
  write(config_dir() / korvane::agents::kExtrasFileName, "{}");
  EXPECT_TRUE(korvane::agents::load_user_extras(config_dir()).empty());
  fs::remove(config_dir() / korvane::agents::kExtrasFileName);
  EXPECT_TRUE(korvane::agents::load_user_extras(config_dir()).empty());
  EXPECT_TRUE(logs.lines().empty()) << "a missing file is silent";
}

TEST_F(ScannerTest, MalformedExtrasAreIgnoredWithWarning) {
  // Each file text is paired with a piece of the error the warning must carry. In the second case
  // the first entry is valid, so it shows that one bad entry discards the whole file.
  const std::pair<const char*, const char*> cases[] = {
      {"{not json", "line 1"},
      {R"({"extras":[{"bin":"ok"},{"display_name":"no bin"}]})", "missing field `bin`"},
      {R"({"extras":[{"bin":"a","bin":"b"}]})", "duplicate field `bin`"},
      {R"({"extras":[],"extras":[]})", "duplicate field `extras`"},
      {R"({"extras":[{"bin":3}]})", "invalid type"},
      {R"({"extras":[["a","b","c","d"]]})", "invalid length 4"},
      {"{\"extras\":[{\"bin\":\"\xff\"}]}", "UTF-8"},
  };
  // With this tool on PATH, keeping the valid entry of a bad file would show as a fifteenth item
  // in the list.
  write_tool(bin / "ok", "echo 1.0");
  for (auto [text, error] : cases) {
    write(config_dir() / korvane::agents::kExtrasFileName, text);
    // Created anew in each round, so the check for exactly one warning sees only the current
    // file's.
    testing::LogCapture logs;
    const auto list = scan();
    EXPECT_EQ(list.size(), 14u) << text;
    auto warned = logs.matching("runtime_scanner_extras.json malformed; ignoring");
    ASSERT_EQ(warned.size(), 1u) << text;
    EXPECT_NE(warned[0].find("korvane_lib::runtime_scanner"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find(error), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("path=" + (config_dir() / korvane::agents::kExtrasFileName).string()), std::string::npos) << warned[0];
  }
}

TEST_F(ScannerTest, ExtrasAndCustomDefinitionsAfterBuiltins) {
  write_tool(bin / "my-agent", "echo my-agent 3.2.1");
  write_tool(bin / "mycli", "echo 1.0.0 should never be run");
  write(config_dir() / korvane::agents::kExtrasFileName,
        R"({"extras":[{"bin":"my-agent"},{"bin":"gone","display_name":"Gone","provider":"custom:shared"}]})");
  // The first command is looked up by name, the second is missing and the third is an absolute
  // path. The third also has a blank name and a kind that is not in normal form, to see what
  // becomes of them.
  write(config_dir() / "runtime_custom.json", R"({"adapters":[
      {"kind":"custom:mycli","name":"My CLI","command":"mycli"},
      {"kind":"custom:shared","name":"Shared","command":"not-on-path"},
      {"kind":"Not Normalized","name":"  ","command":")" + (bin / "my-agent").string() + R"("}]})");
  const auto list = scan();
  // 14 built-ins, then 2 extras, then 3 custom definitions.
  ASSERT_EQ(list.size(), 19u);
  std::string tail;
  for (std::size_t i = 14; i < list.size(); ++i) tail += json::to_text(list[i]) + "\n";
  // mycli is online but has no version, because custom commands are looked up and not run. The
  // custom kind and the blank name come out unchanged, while ids from the extras file are
  // normalized.
  EXPECT_EQ(tail, t(R"({"name":"my-agent","provider":"user:my-agent","bin":"my-agent","version":"3.2.1","path":"$T/bin/my-agent","status":"online","account":null}
{"name":"Gone","provider":"custom:shared","bin":"gone","version":null,"path":"","status":"offline","account":null}
{"name":"My CLI","provider":"custom:mycli","bin":"mycli","version":null,"path":"$T/bin/mycli","status":"online","account":null}
{"name":"Shared","provider":"custom:shared","bin":"not-on-path","version":null,"path":"","status":"offline","account":null}
{"name":"  ","provider":"Not Normalized","bin":"$T/bin/my-agent","version":null,"path":"$T/bin/my-agent","status":"online","account":null}
)"));

  // Custom commands are looked up along PATH only.
  write_tool(home / ".local/bin" / "not-on-path", "echo");
  ::setenv("PATH", "/nonexistent", 1);
  // Positions 16, 17 and 18 are the three custom definitions. The second now has a file in a home
  // folder that a built-in or an extra would be found in, and it must still be offline.
  const auto again = scan();
  ASSERT_EQ(again.size(), 19u);
  EXPECT_EQ(again[16].status, korvane::agents::RuntimeStatus::offline);
  EXPECT_EQ(again[17].status, korvane::agents::RuntimeStatus::offline);
  EXPECT_EQ(again[17].path, "");
  EXPECT_EQ(again[18].status, korvane::agents::RuntimeStatus::online) << "an absolute command needs no PATH";

  // The extra comes first for a provider id both declare.
  auto d = run_async(korvane::agents::detect_by_provider("custom:shared"));
  EXPECT_FALSE(d.available);
  // The message carries the provider id that was asked for, not the bin of the entry.
  EXPECT_EQ(d.error, "custom:shared binary not found on PATH");
}

TEST_F(ScannerTest, BadCustomListWarnsAndKeepsTheRest) {
  write_tool(bin / "my-agent", "echo 1.0");
  write(config_dir() / korvane::agents::kExtrasFileName, R"({"extras":[{"bin":"my-agent"}]})");
  const fs::path custom = config_dir() / "runtime_custom.json";
  // The first round has a file without the command field, which fails while parsing. The second
  // has a folder in its place, which fails while reading.
  for (int variant = 0; variant < 2; ++variant) {
    // Clears whatever the round before left under this name; a folder cannot be created where a
    // file stands.
    fs::remove_all(custom);
    if (variant == 0) write(custom, R"({"adapters":[{"kind":"custom:x","name":"X"}]})");
    else fs::create_directories(custom);  // cannot be read as a file
    testing::LogCapture logs;
    const auto list = scan();
    // 14 built-ins and the one extra: the failed custom list takes nothing else with it.
    EXPECT_EQ(list.size(), 15u);
    EXPECT_EQ(list.back().provider, "user:my-agent");
    auto warned = logs.matching("runtime_scanner: failed to load custom adapter list");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(variant == 0 ? "parsing" : "reading"), std::string::npos) << warned[0];
  }
}

class DetectByProviderTest : public ScannerTest {
 protected:
  fs::path runs = root / "runs";
  void SetUp() override {
    // Must come first, because it creates the folders and sets the environment the lines below
    // rely on. The script's pause of 0.3 s keeps a scan going long enough for callers that arrive
    // together to meet it.
    ScannerTest::SetUp();
    // Every scan runs `claude --version` once; it logs each run.
    write_tool(bin / "claude", t(R"([ "$1" = "--version" ] && echo run >> "$T/runs"; /bin/sleep 0.3; echo "2.5.0")"));
    // Signed in to codex while no codex tool exists, so a lookup that took the account as proof of
    // the tool would be caught.
    write(home / ".codex" / "auth.json", R"({"auth_mode":"apikey"})");
  }
};

TEST_F(DetectByProviderTest, ResultsFromTheScan) {
  auto claude = run_async(korvane::agents::detect_by_provider("claude"));
  EXPECT_EQ(claude, (korvane::agents::RuntimeDetection{true, "2.5.0", (bin / "claude").string(), std::nullopt, std::nullopt}));
  auto codex = run_async(korvane::agents::detect_by_provider("codex"));
  EXPECT_EQ(codex, (korvane::agents::RuntimeDetection{false, std::nullopt, std::nullopt, std::nullopt,
                                              "codex binary not found on PATH"}));
  auto pi = run_async(korvane::agents::detect_by_provider("pi"));
  EXPECT_EQ(pi.error, "pi binary not found on PATH");
  auto shell_kind = run_async(korvane::agents::detect_by_provider("shell"));
  // An id the scan does not know gets another message than a known tool that was not found.
  EXPECT_EQ(shell_kind, (korvane::agents::RuntimeDetection{false, std::nullopt, std::nullopt, std::nullopt,
                                                   "shell not registered in scanner"}));
  EXPECT_EQ(count_lines(runs), 1) << "one scan served all four";
}

TEST_F(DetectByProviderTest, CacheWindow) {
  // Long enough for the calls below on a loaded machine.
  korvane::agents::scanner_settings().cache_window = 6000ms;
  // The first call finds an empty cache and scans. The second asks for another provider and is
  // answered from the same list, so the log stays at one line.
  run_async(korvane::agents::detect_by_provider("claude"));
  run_async(korvane::agents::detect_by_provider("codex"));
  EXPECT_EQ(count_lines(runs), 1);
  // A scan of its own neither reads nor refreshes the cache.
  scan();
  EXPECT_EQ(count_lines(runs), 2);
  // The count stays at 2, so the direct scan did not discard the cached list either.
  run_async(korvane::agents::detect_by_provider("gemini"));
  EXPECT_EQ(count_lines(runs), 2);
  // Just longer than the window of 6000 ms, so the list is out of date at the next call.
  std::this_thread::sleep_for(6100ms);
  run_async(korvane::agents::detect_by_provider("claude"));
  EXPECT_EQ(count_lines(runs), 3) << "a new scan after the window";
  run_async(korvane::agents::detect_by_provider("claude"));
  EXPECT_EQ(count_lines(runs), 3);
}

TEST_F(DetectByProviderTest, AStaleListAnswersAtOnceAndIsRefreshedBehindIt) {
  // The tool's version comes from a file; while "hold" exists it waits for
  // "gate" before answering.
  write(root / "version", "2.5.0\n");
  write_tool(bin / "claude", t(R"([ "$1" = "--version" ] || exit 1
echo run >> "$T/runs"
if [ -e "$T/hold" ]; then while [ ! -e "$T/gate" ]; do /bin/sleep 0.02; done; fi
/bin/cat "$T/version")"));
  std::promise<void> changed;
  // Atomic because the callback may run on another thread than the test.
  std::atomic<int> changes{0};
  korvane::agents::on_scan_cache_change([&] {
    // fetch_add returns the count before the addition, so the promise is set at the second change
    // only. The first is the initial list, and setting a promise twice would throw.
    if (changes.fetch_add(1) == 1) changed.set_value();
  });
  EXPECT_EQ(run_async(korvane::agents::detect_by_provider("claude")).version, "2.5.0");
  EXPECT_EQ(changes.load(), 1) << "the first list counts as a change";

  // Every list is stale from now on; the next scan is held at the gate.
  korvane::agents::scanner_settings().cache_window = 0ms;
  write(root / "version", "2.6.0\n");
  // Created only after the first scan, which would otherwise have waited at the gate as well.
  write(root / "hold", "");
  // A pool of its own instead of run_async, which joins its pool before returning and could wait
  // there for the held refresh, while the gate is opened only further down.
  asio::thread_pool io(2);
  auto first = asio::co_spawn(io, korvane::agents::detect_by_provider("claude"), asio::use_future).get();
  auto second = asio::co_spawn(io, korvane::agents::detect_by_provider("claude"), asio::use_future).get();
  // Both answered from the old list while the refresh waits at the gate.
  EXPECT_EQ(first.version, "2.5.0");
  EXPECT_EQ(second.version, "2.5.0");
  EXPECT_FALSE(fs::exists(root / "gate"));
  EXPECT_TRUE(korvane::agents::scan_cache_refreshing());

  // The gate has to open before the fixture's version time-out of 5000 ms ends the held probe, or
  // the refreshed list would have no version.
  write(root / "gate", "");
  auto signalled = changed.get_future();
  ASSERT_EQ(signalled.wait_for(120s), std::future_status::ready) << "no change reported";
  // Lets the rest of the work on the pool finish before the runs are counted.
  io.join();
  EXPECT_EQ(count_lines(runs), 2) << "one refresh for both stale callers";
  // Widened first, so this call reads the refreshed list as it is and does not start another scan.
  korvane::agents::scanner_settings().cache_window = 60s;
  EXPECT_EQ(run_async(korvane::agents::detect_by_provider("claude")).version, "2.6.0");

  // A refresh that finds the same list tells nobody.
  fs::remove(root / "hold");
  korvane::agents::scanner_settings().cache_window = 0ms;
  EXPECT_EQ(run_async(korvane::agents::detect_by_provider("claude")).version, "2.6.0");
  // The third run shows that a refresh took place, so the unchanged count of changes below means
  // an equal list was found and not that nothing was scanned.
  EXPECT_EQ(count_lines(runs), 3);
  EXPECT_EQ(changes.load(), 2);
  // The callback refers to two local variables, so it is removed before they go out of scope.
  korvane::agents::on_scan_cache_change(nullptr);
}

TEST_F(DetectByProviderTest, ConcurrentStaleCallersShareOneScan) {
  asio::thread_pool io(4);
  std::vector<std::future<korvane::agents::RuntimeDetection>> calls;
  // Five callers on four threads meet an empty cache. Three ask for claude and two for tools that
  // are missing, so sharing must work across providers too.
  for (const char* p : {"claude", "claude", "codex", "gemini", "claude"}) {
    calls.push_back(asio::co_spawn(io, korvane::agents::detect_by_provider(p), asio::use_future));
  }
  std::vector<korvane::agents::RuntimeDetection> got;
  for (auto& c : calls) got.push_back(c.get());
  io.join();
  EXPECT_EQ(count_lines(runs), 1);
  EXPECT_TRUE(got[0].available);
  EXPECT_EQ(got[0].version, "2.5.0");
  // Positions 0, 1 and 4 are the claude callers and must get equal results from the shared scan.
  EXPECT_EQ(got[1], got[0]);
  EXPECT_EQ(got[4], got[0]);
  EXPECT_EQ(got[2].error, "codex binary not found on PATH");
  EXPECT_EQ(got[3].error, "gemini binary not found on PATH");
}

// The real tools from the npm registry, installed once into a cache folder.
std::optional<fs::path> agent_cli_bin() {
  process::Command cmd;
  cmd.program = std::string(KORVANE_SOURCE_DIR) + "/scripts/agent-clis";
  // Passed through so that messages of the installation show in the test's output, while stdout is
  // kept for the path.
  cmd.err = process::Stdio::Inherit;
  auto ran = process::run(cmd, {.timeout = 100s, .stdin_data = std::nullopt});
  // A script that cannot start, takes longer than 100 s or fails gives no folder, and the caller
  // then skips its test instead of failing it.
  if (!ran || ran->timed_out || !ran->status.success()) return std::nullopt;
  std::string out = ran->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return std::nullopt;
  return fs::path(out);
}

// Packages lie beside the bin folder: for node_modules/.bin and @openai/codex the file is
// node_modules/@openai/codex/package.json. The folder must not end in a slash, or its parent path
// would be the bin folder itself. An unreadable file or a missing version gives an empty text,
// which the caller rejects.
std::string package_version(const fs::path& bin_dir, const std::string& package) {
  auto v = json::parse(read_text(bin_dir.parent_path() / package / "package.json"));
  if (!v) return "";
  const json::Node* version = v->find("version");
  return version ? std::string(version->text) : "";
}

TEST_F(ScannerTest, RealAgentTools) {
  auto clis = agent_cli_bin();
  if (!clis) GTEST_SKIP() << "npm could not install the agent CLIs (scripts/agent-clis); real-tool check skipped";
  // Node for the script launchers, and nothing else of the system.
  auto node = process::find_executable("node", saved_env["PATH"].value_or("/usr/bin:/bin"));
  // The search above uses the PATH saved before SetUp, since the present one holds only the fake
  // tools folder.
  if (!node) GTEST_SKIP() << "node not found";
  ::setenv("PATH", (clis->string() + ":" + fs::path(*node).parent_path().string()).c_str(), 1);
  // Under a loaded machine the Node start-up of a tool may take long.
  korvane::agents::scanner_settings().version_timeout = 60s;

  const auto list = scan();
  ASSERT_EQ(list.size(), 14u);
  // The numbers are positions in the scan's list, so they depend on the order of the built-in
  // tools.
  const std::pair<int, std::string> tools[] = {
      {0, "@anthropic-ai/claude-code"}, {1, "@openai/codex"}, {2, "@google/gemini-cli"}};
  for (const auto& [index, package] : tools) {
    const auto& entry = list[static_cast<std::size_t>(index)];
    // The expected version is read from the installed package, so the test holds for whichever
    // version was installed.
    const std::string want = package_version(*clis, package);
    ASSERT_FALSE(want.empty()) << package;
    EXPECT_EQ(entry.status, korvane::agents::RuntimeStatus::online) << package;
    EXPECT_EQ(entry.version, want) << package;
    EXPECT_EQ(entry.path, (*clis / entry.bin).string());
  }
}

}  // namespace
}  // namespace korvane
