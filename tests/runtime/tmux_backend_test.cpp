// tmux backend: quoting, shell lines and names as tables; starting, typing
// into, finding and killing sessions on a private tmux server.
#include "runtime/tmux_backend.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_server.hpp"

namespace korvane::runtime {
namespace {

namespace fs = std::filesystem;
using korvane::testing::PrivateTmuxServer;
using korvane::testing::TempDir;

using korvane::testing::read_text;

// Sets only the program and its arguments. The command's own environment and folder keep their
// defaults, so a test that needs them fills them in on the result.
agents::LaunchCommand cmd(std::string program, std::vector<std::string> args) {
  agents::LaunchCommand c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

// A single quote cannot be escaped inside single quotes, so shell_quote closes the quotes, adds \'
// and opens them again: it's becomes 'it'\''s'. Plain words are quoted too, and an empty text
// becomes '' so that it still counts as an argument.
TEST(TmuxShellQuote, QuotesEveryTextAndEscapesSingleQuotes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"it's", R"('it'\''s')"},
      {"", "''"},
      {"plain", "'plain'"},
      {R"(a b $HOME "q" `x` \n)", R"('a b $HOME "q" `x` \n')"},
      {"''", R"(''\'''\''')"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

TEST(TmuxShellLine, BuildsTheLineWithSortedEnvironment) {
  auto line = command_to_shell_string(cmd("claude", {"-p", "hi"}), {{"B", "2"}, {"A", "x y"}});
  ASSERT_TRUE(line) << line.error().chain();
  EXPECT_EQ(*line, "env A='x y' B='2' 'claude' '-p' 'hi'");

  // No "env" part for an empty map; the command's own environment and folder
  // are not part of the line.
  auto c = cmd("/bin/prog", {"it's", ""});
  c.env = {{"SECRET", "s"}};
  c.cwd = "/elsewhere";
  auto bare = command_to_shell_string(c, {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, R"('/bin/prog' 'it'\''s' '')");

  // The same entries inserted in another order give the same line.
  std::map<std::string, std::string> one, two;
  for (std::string k : {"Z", "a", "M_1", "_x"}) one[k] = k + "v";
  for (std::string k : {"_x", "M_1", "a", "Z"}) two[k] = k + "v";
  EXPECT_EQ(command_to_shell_string(c, one).value(), command_to_shell_string(c, two).value());
  // The order is by byte value, not alphabetical: M (0x4D), Z (0x5A), _ (0x5F), a (0x61).
  EXPECT_EQ(command_to_shell_string(c, one).value(), R"(env M_1='M_1v' Z='Zv' _x='_xv' a='av' '/bin/prog' 'it'\''s' '')");
}

TEST(TmuxShellLine, RefusesBadNamesAndBytes) {
  for (std::string good : {"A_1", "_x", "a", "_"}) {
    EXPECT_TRUE(command_to_shell_string(cmd("p", {}), {{good, "v"}})) << good;
    EXPECT_TRUE(is_valid_env_name(good)) << good;
  }
  // One bad name refuses the whole line, even beside a good entry. "A=B" shows why: env splits at
  // the first "=", so it would set A to "B=v" instead. The two bytes before X are a letter outside
  // ASCII, which is refused as well.
  for (std::string bad : {"1A", "A-B", "", "\xC3\x84X", "A B", "A=B"}) {
    auto r = command_to_shell_string(cmd("p", {}), {{"GOOD", "1"}, {bad, "v"}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().chain(), "invalid env var name: " + bad);
  }
  // The byte 0xFF occurs nowhere in valid UTF-8.
  auto prog = command_to_shell_string(cmd("p\xff", {}), {});
  ASSERT_FALSE(prog);
  EXPECT_EQ(prog.error().chain(), "command program is not valid UTF-8");
  // Arguments are checked before the environment.
  auto arg = command_to_shell_string(cmd("p", {"ok", "\xC3("}), {{"1A", "v"}});
  // Both inputs are bad: 0xC3 opens a two-byte sequence that "(" cannot finish, and 1A starts with
  // a digit. The message therefore tells which check ran first.
  ASSERT_FALSE(arg);
  EXPECT_EQ(arg.error().chain(), "command arg is not valid UTF-8");
}

TEST(TmuxNameComponent, AcceptsTheAllowedCharactersOnly) {
  for (std::string good : {"3f2b8c1e-0d4a-4b6e-9a57-1c2d3e4f5a6b", "task.1", "a_b", "A-Z.09_"})
    EXPECT_TRUE(validate_name_component(good)) << good;
  // In a tmux target ":" ends the session part and a leading "=" asks for an exact match, so
  // neither may be part of a name. The last entry gives its length explicitly, because a plain
  // literal would stop at the zero byte and leave the valid name "a".
  struct Case {
    std::string in, error;
  } bad[] = {
      {"", "tmux name component is empty"},
      {"a b", "tmux name component contains disallowed characters"},
      {"a/b", "tmux name component contains disallowed characters"},
      {"a:b", "tmux name component contains disallowed characters"},
      {"=a", "tmux name component contains disallowed characters"},
      {"caf\xC3\xA9", "tmux name component contains disallowed characters"},
      {std::string("a\0b", 3), "tmux name component contains disallowed characters"},
  };
  for (const auto& c : bad) {
    auto r = validate_name_component(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().chain(), c.error);
  }
}

TEST(TmuxSessionName, PrefixesTheValidatedId) {
  EXPECT_EQ(TmuxBackend::session_name_for("3f2b8c1e-0d4a-4b6e-9a57-1c2d3e4f5a6b").value(),
            "korvane-3f2b8c1e-0d4a-4b6e-9a57-1c2d3e4f5a6b");
  // tmux names a session "a.b" as "a_b"; the name given is the one tmux uses.
  EXPECT_EQ(TmuxBackend::session_name_for("task.1").value(), "korvane-task_1");
  auto bad = TmuxBackend::session_name_for("a b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "tmux name component contains disallowed characters");
  // The flag alone decides whether there is a code; with false the number is ignored.
  EXPECT_EQ(format_exit_code(true, 1), "Some(1)");
  EXPECT_EQ(format_exit_code(false, -1), "None");
}

// ---------------------------------------------------------------------------
// A real, private tmux server.

class TmuxBackendServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateTmuxServer::tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    // tmux_settings() hands out a reference to settings that outlive the test, so they are copied
    // before a test changes them.
    saved_ = tmux_settings();
    server_ = std::make_unique<PrivateTmuxServer>();
  }
  void TearDown() override {
    server_.reset();
    // Some tests point the program at a script or path inside their temporary folder; the next
    // test must not inherit that.
    tmux_settings() = saved_;
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return korvane::testing::run_co(ioc_, std::move(a));
  }

  // Waits (bounded) until `done` holds, checking every 20 ms.
  template <class F>
  bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so that a condition that came true during the final sleep
    // still counts.
    return done();
  }

  // Asks the server directly, not through TmuxBackend, so the answer does not depend on the code
  // under test. The "=" is needed because tmux otherwise accepts a session whose name merely
  // starts with the given text.
  bool alive(const std::string& name) { return server_->tmux({"has-session", "-t", "=" + name}) == 0; }

  boost::asio::io_context ioc_;
  TmuxSettings saved_;
  std::unique_ptr<PrivateTmuxServer> server_;
  TempDir tmp_;
};

TEST_F(TmuxBackendServer, SpawnRunsTheCommandInTheWorkspaceWithItsEnvironment) {
  EXPECT_TRUE(TmuxBackend::is_available());
  fs::path ws = tmp_.path() / "ws";
  fs::create_directories(ws);
  fs::path logs = tmp_.path() / "a" / "b";  // created by the start
  // Random, so that the search through /proc below can match only this run's value.
  const std::string marker = "kv" + fsutil::random_hex(8);
  const std::string secret = marker + "-'quoted' $HOME value";
  // The command prints the value and its folder, then blocks in read. That keeps the session alive
  // for the checks that follow, until a line is typed and it exits with 3.
  auto spawned = run(TmuxBackend::spawn(
      "3f2b8c1e-0d4a-4b6e-9a57-1c2d3e4f5a6b",
      cmd("/bin/sh", {"-c", "printf '%s|%s\\n' \"$KV_SECRET\" \"$(pwd)\"; read line; exit 3"}),
      {{"KV_SECRET", secret}}, ws, logs));
  ASSERT_TRUE(spawned) << spawned.error().chain();
  const std::string name = "korvane-3f2b8c1e-0d4a-4b6e-9a57-1c2d3e4f5a6b";
  EXPECT_EQ(spawned->session_name, name);
  EXPECT_EQ(spawned->pane_log, logs / "pane.log");
  EXPECT_EQ(spawned->exit_code_file, logs / "exit_code.txt");
  struct stat st {};
  ASSERT_EQ(::stat(spawned->pane_log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The pane is a terminal, which turns each line feed into carriage return and line feed.
  const std::string expected = secret + "|" + ws.string() + "\r\n";
  ASSERT_TRUE(eventually([&] { return read_text(spawned->pane_log).find(expected) != std::string::npos; }))
      << read_text(spawned->pane_log);
  EXPECT_FALSE(fs::exists(spawned->exit_code_file));

  // While the session runs, no process shows the value on its command line.
  bool seen = false;
  // The command's own arguments hold only the text $KV_SECRET, so a match would mean that the
  // value itself was passed as an argument. command_to_shell_string writes values out in full, so
  // its line must not become an argument of any process.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string cmdline = read_text(entry.path() / "cmdline");
    if (cmdline.find(marker) != std::string::npos) seen = true;
  }
  EXPECT_FALSE(seen) << "the environment value is visible in a process's command line";

  // "go" has no line feed, yet read returns: send_keys also presses Enter after the text.
  auto typed = run(TmuxBackend::send_keys(name, "go"));
  ASSERT_TRUE(typed) << typed.error().chain();
  ASSERT_TRUE(eventually([&] { return !alive(name); }));
  EXPECT_EQ(read_text(spawned->exit_code_file), "3");
}

TEST_F(TmuxBackendServer, OutputOfACommandThatEndsAtOnceIsKept) {
  server_->keep_alive();
  // The command may be finished before a pipe could be attached to its pane, so the pane waits for
  // its pipe before the command runs. Comparing the whole log, "x0\r\n" in the first round, shows
  // that nothing is lost or added; several rounds give a race more chances to show.
  for (int i = 0; i < 5; ++i) {
    fs::path logs = tmp_.path() / ("s" + std::to_string(i));
    auto spawned = run(TmuxBackend::spawn("fast-" + std::to_string(i), cmd("printf", {"x%s\\n", std::to_string(i)}),
                                          {}, tmp_.path(), logs));
    ASSERT_TRUE(spawned) << spawned.error().chain();
    std::string want = "x" + std::to_string(i) + "\r\n";
    EXPECT_TRUE(eventually([&] { return read_text(spawned->pane_log) == want; })) << read_text(spawned->pane_log);
    EXPECT_TRUE(eventually([&] { return read_text(spawned->exit_code_file) == "0"; }));
  }
}

TEST_F(TmuxBackendServer, SpawnStartsFreshFilesAndChecksItsInputFirst) {
  fs::path logs = tmp_.path() / "logs";
  fs::create_directories(logs);
  korvane::testing::write_file(logs / "pane.log", "old output\n");
  korvane::testing::write_file(logs / "exit_code.txt", "7");
  ::chmod((logs / "pane.log").c_str(), 0644);
  auto spawned = run(TmuxBackend::spawn("fresh", cmd("sleep", {"600"}), {}, tmp_.path(), logs));
  ASSERT_TRUE(spawned) << spawned.error().chain();
  EXPECT_EQ(read_text(logs / "pane.log"), "");
  // A leftover 7 would make the running session look as if it had already ended with that code.
  EXPECT_FALSE(fs::exists(logs / "exit_code.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((logs / "pane.log").c_str(), &st), 0);
  // The old log was 0644, and the mode given when opening a file applies only if the file is
  // created. An existing log therefore has to have its mode set explicitly.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Bad names and environment names start nothing.
  struct Case {
    std::string id;
    std::map<std::string, std::string> env;
    std::string error;
  } bad[] = {
      {"a b", {}, "tmux name component contains disallowed characters"},
      {"", {}, "tmux name component is empty"},
      {"ok", {{"1A", "v"}}, "invalid env var name: 1A"},
      {"ok", {{"A-B", "v"}}, "invalid env var name: A-B"},
      {"ok", {{"", "v"}}, "invalid env var name: "},
  };
  for (const auto& c : bad) {
    fs::path dir = tmp_.path() / "bad";
    auto r = run(TmuxBackend::spawn(c.id, cmd("true", {}), c.env, tmp_.path(), dir));
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().chain(), c.error);
    // The names are checked before the log folder is made, so a refused start leaves nothing on
    // disk.
    EXPECT_FALSE(fs::exists(dir));
  }
  EXPECT_EQ(server_->sessions(), std::vector<std::string>{"korvane-fresh"});

  // A log folder that cannot be made: a regular file where a folder belongs.
  korvane::testing::write_file(tmp_.path() / "file", "x");
  auto blocked = run(TmuxBackend::spawn("blocked", cmd("true", {}), {}, tmp_.path(), tmp_.path() / "file" / "logs"));
  ASSERT_FALSE(blocked);
  // message() is the outermost text alone, while chain() also appends the causes, which here come
  // from the system.
  EXPECT_EQ(blocked.error().message(), "creating tmux log dir " + (tmp_.path() / "file" / "logs").string());
}

TEST_F(TmuxBackendServer, SendKeysTypesTextLiterally) {
  fs::path out = tmp_.path() / "typed.txt";
  // The path is quoted twice: here for the script given to sh -c, and again when the whole script
  // becomes one argument of the pane's shell line.
  auto spawned = run(TmuxBackend::spawn(
      "typing", cmd("/bin/sh", {"-c", "read -r line; printf '%s' \"$line\" > " + shell_quote(out.string())}), {},
      tmp_.path(), tmp_.path() / "logs"));
  ASSERT_TRUE(spawned) << spawned.error().chain();
  // Key names, an option-like start and shell text all arrive as typed.
  const std::string text = "-l Enter C-c $HOME; 'q'";
  auto typed = run(TmuxBackend::send_keys("korvane-typing", text));
  ASSERT_TRUE(typed) << typed.error().chain();
  // The redirection creates the file before printf writes to it, so its existence alone could
  // still mean an empty file. Once the session is gone, the text is complete.
  ASSERT_TRUE(eventually([&] { return fs::exists(out) && !alive("korvane-typing"); }));
  EXPECT_EQ(read_text(out), text);

  auto gone = run(TmuxBackend::send_keys("korvane-typing", "x"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().chain(), "tmux send-keys failed: exit Some(1)");
  // send_keys takes the full session name, prefix included, and applies the same character rules
  // as for ids. This error comes from that check, the one above from tmux's exit status.
  auto bad = run(TmuxBackend::send_keys("korvane-a b", "x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "tmux name component contains disallowed characters");
}

TEST_F(TmuxBackendServer, TargetsMatchExactNamesOnly) {
  auto ab = run(TmuxBackend::spawn("ab", cmd("sleep", {"600"}), {}, tmp_.path(), tmp_.path() / "ab"));
  ASSERT_TRUE(ab) << ab.error().chain();
  // "korvane-a" is a prefix of the running "korvane-ab": never taken for it.
  EXPECT_EQ(run(TmuxBackend::has_session("korvane-a")), TmuxPresence::gone);
  // Stop also succeeds when there is nothing to stop, so its result cannot show that the wrong
  // session was spared; the alive check below does.
  EXPECT_TRUE(run(TmuxBackend::stop("korvane-a")));
  EXPECT_FALSE(run(TmuxBackend::send_keys("korvane-a", "x")));
  EXPECT_TRUE(alive("korvane-ab"));

  EXPECT_EQ(run(TmuxBackend::has_session("korvane-ab")), TmuxPresence::alive);
  EXPECT_TRUE(run(TmuxBackend::stop("korvane-ab")));
  EXPECT_FALSE(alive("korvane-ab"));
  EXPECT_EQ(run(TmuxBackend::has_session("korvane-ab")), TmuxPresence::gone);
  // Stopping what does not exist succeeds; a bad name does not.
  EXPECT_TRUE(run(TmuxBackend::stop("korvane-ab")));
  auto bad = run(TmuxBackend::stop(""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "tmux name component is empty");

  // An id with "." runs under the name tmux gives it, and is found by it.
  auto dotted = run(TmuxBackend::spawn("task.1", cmd("sleep", {"600"}), {}, tmp_.path(), tmp_.path() / "t1"));
  ASSERT_TRUE(dotted) << dotted.error().chain();
  EXPECT_EQ(dotted->session_name, "korvane-task_1");
  EXPECT_EQ(run(TmuxBackend::has_session(dotted->session_name)), TmuxPresence::alive);
  EXPECT_EQ(server_->sessions(), std::vector<std::string>{"korvane-task_1"});
}

// A stand-in for tmux that records its arguments and fails as told.
class TmuxBackendFake : public TmuxBackendServer {
 protected:
  // Writes a script that notes the subcommand, then exits with the given status if it is the
  // failing one, and otherwise hands over to the real tmux. Noting comes first, so the failing
  // call is listed too. calls() has a file to read only after this has set record_.
  fs::path fake(const std::string& failing_command, int status) {
    record_ = tmp_.path() / "calls.txt";
    // The pane's own wait for its pipe ("wait-for NAME") is not recorded.
    std::string body = "#!/bin/sh\nif [ \"$1\" != wait-for ] || [ \"$2\" = -S ]; then printf '%s\\n' \"$1\" >> " +
                       shell_quote(record_.string()) +
                       "; fi\n"
                       "if [ \"$1\" = " +
                       shell_quote(failing_command) + " ]; then exit " + std::to_string(status) +
                       "; fi\n"
                       "exec tmux \"$@\"\n";
    return tmp_.script("faketmux", body);
  }
  std::string calls() { return read_text(record_); }
  fs::path record_;
};

TEST_F(TmuxBackendFake, FailingNewSessionStopsBeforePipePane) {
  tmux_settings().program = fake("new-session", 1).string();
  auto r = run(TmuxBackend::spawn("nope", cmd("true", {}), {}, tmp_.path(), tmp_.path() / "logs"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "tmux new-session failed: exit Some(1)");
  // No session came into being, so there is neither a pipe to attach nor a session to kill.
  EXPECT_EQ(calls(), "new-session\n");
  EXPECT_EQ(read_text(tmp_.path() / "logs" / "pane.log"), "");
}

TEST_F(TmuxBackendFake, FailingPipePaneKillsTheSession) {
  tmux_settings().program = fake("pipe-pane", 2).string();
  // The session already runs when the pipe fails, and sleep would keep it there for ten minutes.
  // An empty session list therefore proves that spawn removed it.
  auto r = run(TmuxBackend::spawn("piped", cmd("sleep", {"600"}), {}, tmp_.path(), tmp_.path() / "logs"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "tmux pipe-pane failed: exit Some(2)");
  // The stop looks for the panes' processes before it kills the session.
  EXPECT_EQ(calls(), "new-session\npipe-pane\nlist-panes\nkill-session\n");
  EXPECT_TRUE(server_->sessions().empty());
}

TEST_F(TmuxBackendServer, MissingTmux) {
  tmux_settings().program = (tmp_.path() / "no-such-tmux").string();
  EXPECT_FALSE(TmuxBackend::is_available());
  auto spawned = run(TmuxBackend::spawn("x", cmd("true", {}), {}, tmp_.path(), tmp_.path() / "logs"));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().message(), "spawning tmux new-session");
  auto typed = run(TmuxBackend::send_keys("korvane-x", "y"));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(), "spawning tmux send-keys");
  EXPECT_TRUE(run(TmuxBackend::stop("korvane-x")));
  // Unknown is kept apart from gone: tmux could not be asked, so nothing is said about the
  // session, although stop above reports success.
  EXPECT_EQ(run(TmuxBackend::has_session("korvane-x")), TmuxPresence::unknown);

  // tmux that runs but fails.
  tmux_settings().program = tmp_.script("failtmux", "#!/bin/sh\nexit 1\n").string();
  // Being able to start the program is not enough; it must also exit with zero.
  EXPECT_FALSE(TmuxBackend::is_available());
}

}  // namespace
}  // namespace korvane::runtime
