// tmux task helpers: exit files and answers as tables; the stall watch, the
// auto-answer loop and the pane.log tailer on a private tmux server or on a
// file the test writes; the terminal attach with a stand-in terminal.
#include "runtime/tmux_task.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "runtime/tmux_backend.hpp"
#include "support/eventually.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_server.hpp"

namespace korvane::runtime::tmux_task {
namespace {

namespace fs = std::filesystem;
using backend::ClaimedAgent;
using korvane::testing::PrivateTmuxServer;
using korvane::testing::TempDir;
using std::chrono::milliseconds;

using korvane::testing::read_text;

// The stream closes on return, so the bytes are in the file before the caller's next step. Binary
// mode writes "\r\n" and single bytes of a UTF-8 sequence exactly as given.
void append(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}

// The whole script travels as the one argument after -c, so quoting inside it is read by /bin/sh
// alone.
agents::LaunchCommand sh(std::string script) {
  agents::LaunchCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// The accepted form is white space, at most one sign, decimal digits, white space, with a value
// that fits in 32 bits. So 2147483647 passes and 2147483648 gives none rather than wrapping to a
// negative code.
TEST(TmuxExitCode, ParsesASigned32BitIntegerOnly) {
  // Two literals below are split after a hex escape because C++ lets such an escape run on over
  // following hex digits: written in one piece, "\xFF1" would be a single escape.
  struct Case {
    std::string text;
    std::optional<std::int32_t> want;
  } cases[] = {
      {"0\n", 0},
      {"+7", 7},
      {"-1", -1},
      {" \t42\r\n", 42},
      {"\xC2\xA0" "5\xE2\x80\x83", 5},  // Unicode white space around it
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"007", 7},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"1.0", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"\xFF" "1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_exit_code(c.text), c.want) << '"' << c.text << '"';

  // The reader gives none both for a missing file and for one it cannot read, so callers see one
  // "no exit status" result. The file with "3" also shows that no line end is needed.
  TempDir tmp;
  boost::asio::io_context ioc;
  EXPECT_EQ(korvane::testing::run_co(ioc, read_exit_code(tmp.path() / "missing")), std::nullopt);
  korvane::testing::write_file(tmp.path() / "exit_code.txt", "3");
  EXPECT_EQ(korvane::testing::run_co(ioc, read_exit_code(tmp.path() / "exit_code.txt")), 3);
  // A folder where the file should be: unreadable, so none.
  fs::create_directories(tmp.path() / "dir");
  EXPECT_EQ(korvane::testing::run_co(ioc, read_exit_code(tmp.path() / "dir")), std::nullopt);
}

// Patterns are trimmed and case counts. A star after a space stands for optional arguments: "git
// *" takes "git" and "git status" but not "gitx status". A star right after text is a plain
// prefix, so "git*" does take "gitx". A blank pattern matches nothing, not even an empty command.
TEST(TmuxCommandPattern, ExactPrefixAndWordPatterns) {
  struct Case {
    std::string pattern, command;
    bool match;
  } cases[] = {
      {"git status", "git status", true},
      {"  git status ", "git status", true},
      {"git status", "git status -s", false},
      {"git status", "Git status", false},
      {"git st*", "git status", true},
      {"git st*", "git st", true},
      {"git st*", "git sx", false},
      {"git *", "git", true},
      {"git *", "git status", true},
      {"git *", "gitx", false},
      {"git *", "gitx status", false},
      {"git*", "gitx", true},
      {"*", "anything at all", true},
      {" * ", "x", true},
      {"", "x", false},
      {"   ", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(command_pattern_matches(c.pattern, c.command), c.match) << c.pattern << " ~ " << c.command;
}

// Sets just the three permission fields the answer depends on; the rest of the agent keeps its
// defaults.
ClaimedAgent tmux_agent(std::vector<std::string> allowed, std::vector<std::string> disallowed, bool skip = false) {
  ClaimedAgent a;
  a.allowed_tools = std::move(allowed);
  a.disallowed_tools = std::move(disallowed);
  a.dangerously_skip_permissions = skip;
  return a;
}

// No value means that nothing is typed. The rows fix the order of the rules: a prompt marker must
// be there, a disallowed pattern beats an allowed one, and skip counts only when no pattern
// matched. Shell operators rule out "y" even with skip, yet a disallowed pattern still gives "n":
// "rm x; ls" is denied by "rm *". With no command to match, patterns play no part, so skip answers
// "y" even where "*" is disallowed.
TEST(TmuxDecideResponse, AnswersPromptsByTheLastCommandLine) {
  // Ends its first line with "\r\n", as a pane log does, and leaves the question without a line
  // end, since a waiting prompt has none yet.
  const std::string git_prompt = "Tool: git status\r\nRun it? [y/n] ";
  struct Case {
    const char* what;
    std::string text;
    ClaimedAgent agent;
    std::optional<std::string> want;
  } cases[] = {
      {"no prompt marker", "Tool: git status\n", tmux_agent({"*"}, {}, true), std::nullopt},
      {"disallowed wins", git_prompt, tmux_agent({"git status"}, {"git *"}), "n"},
      {"prefix pattern", git_prompt, tmux_agent({"git st*"}, {}), "y"},
      {"no pattern matches", git_prompt, tmux_agent({"ls"}, {"rm *"}), std::nullopt},
      {"no pattern matches, skip", git_prompt, tmux_agent({"ls"}, {}, true), "y"},
      {"later Command: decides", "Tool: ls\nCommand: rm -rf x\nok? (y/n)", tmux_agent({"ls"}, {"rm *"}), "n"},
      {"later Command: decides (allowed)", "Tool: rm x\nCommand: ls\nok? (y/n)", tmux_agent({"ls"}, {"rm *"}), "y"},
      {"empty last command line", "Tool: ls\nTool:\nok? [y/n]", tmux_agent({"ls"}, {}), std::nullopt},
      {"empty last command line, skip", "Tool: ls\nTool:   \nok? [y/n]", tmux_agent({}, {"*"}, true), "y"},
      {"(Y/N) is a prompt", "Command: ls\nProceed (Y/N)?", tmux_agent({"ls"}, {}), "y"},
      {"[Y/n/a] is a prompt", "Tool: ls\nProceed [Y/n/always]", tmux_agent({"ls"}, {}), "y"},
      {"lower-case tool: is not a command line", "tool: ls\nok [y/n]", tmux_agent({"ls"}, {}), std::nullopt},
      {"lower-case tool: with skip", "tool: rm x\nok [y/n]", tmux_agent({}, {"rm *"}, true), "y"},
      {"short lines are skipped", "Command: ls\nTool\nok [y/n]", tmux_agent({"ls"}, {}), "y"},
      {"no command line, skip", "continue? [y/n]", tmux_agent({}, {}, true), "y"},
      {"no command line", "continue? [y/n]", tmux_agent({"*"}, {}), std::nullopt},
      {"word boundary", "Tool: gitx status\n[y/n]", tmux_agent({"git *"}, {}), std::nullopt},
      {"chained never y", "Tool: git status; rm -rf ~\n[y/n]", tmux_agent({"git *"}, {}, true), std::nullopt},
      {"piped never y", "Tool: git log | sh\n[y/n]", tmux_agent({"*"}, {}), std::nullopt},
      {"and-ed never y", "Tool: ls && rm x\n[y/n]", tmux_agent({"ls*"}, {}), std::nullopt},
      {"redirect never y", "Tool: git status > /etc/x\n[y/n]", tmux_agent({"git *"}, {}), std::nullopt},
      {"input redirect never y", "Tool: git apply < p\n[y/n]", tmux_agent({"git *"}, {}), std::nullopt},
      {"substitution never y", "Tool: git $(rm x)\n[y/n]", tmux_agent({"git *"}, {}), std::nullopt},
      {"backquote never y", "Tool: git `rm x`\n[y/n]", tmux_agent({"git *"}, {}), std::nullopt},
      {"chained still denied", "Tool: rm x; ls\n[y/n]", tmux_agent({"*"}, {"rm *"}), "n"},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_response(c.text, c.agent), c.want) << c.what;
}

// ---------------------------------------------------------------------------
// The tailer on a file the test writes.

class TmuxPaneTailer : public ::testing::Test {
 protected:
  // tmux_settings() hands out shared settings that the code under test reads too, so the old
  // values are kept for TearDown. The short intervals let a test see each step within
  // milliseconds.
  void SetUp() override {
    saved_ = tmux_settings();
    tmux_settings().tail_poll = milliseconds(20);
    tmux_settings().tail_file_wait = milliseconds(10);
    log_ = tmp_.path() / "pane.log";
  }
  // The order matters: cancelling lets run() return, the join waits for that, and only then do the
  // settings change, so the tail's thread is not reading them meanwhile. A test that never called
  // start() has no thread to join.
  void TearDown() override {
    stop_.cancel();
    if (runner_.joinable()) runner_.join();
    tmux_settings() = saved_;
  }

  // Starts the tailer on its own thread; lines are collected under a lock.
  void start() {
    // The callback locks, stores and returns without suspending, so the mutex is never held across
    // a suspension point.
    auto tail = tail_pane_log(log_, stop_, finished_, [this](std::string line) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
      co_return;
    });
    // The handler runs whether the tail returned or threw, so ended_ means just "over". Spawning
    // before the thread starts gives run() work; on an empty context it would return at once.
    boost::asio::co_spawn(ioc_, std::move(tail), [this](std::exception_ptr) { ended_ = true; });
    runner_ = std::thread([this] { ioc_.run(); });
  }
  // Returns a copy made under the lock, so a test can compare it while the tail's thread goes on
  // adding lines.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Polls from the test's thread while the tail runs on its own. The check after the deadline
  // catches a condition that came true during the last sleep.
  bool eventually(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return done();
  }
  // Compares the whole list, so a line that is extra, missing or out of place fails here or at the
  // next call.
  bool lines_are(const std::vector<std::string>& want) {
    return eventually([&] { return lines() == want; });
  }

  TempDir tmp_;
  fs::path log_;
  TmuxSettings saved_;
  // stop_ ends the tail without reading on; finished_ lets it hand over what is left in the file
  // and then end.
  async::CancellationToken stop_, finished_;
  boost::asio::io_context ioc_;
  std::thread runner_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Atomic because the runner's thread sets it while the test's thread polls it.
  std::atomic<bool> ended_{false};
};

TEST_F(TmuxPaneTailer, HandsOverLinesAndPartialLinesAsThePaneWritesThem) {
  korvane::testing::write_file(log_, "one\r\ntwo\n");
  start();
  EXPECT_TRUE(lines_are({"one", "two"})) << ::testing::PrintToString(lines());
  // Text without a line end is handed over at once; what follows is a new line.
  append(log_, "abc");
  // Each append waits until the one before has shown up. Without that wait "abc" and "def" could
  // be read in one go and come out as the single line "abcdef".
  EXPECT_TRUE(lines_are({"one", "two", "abc"}));
  append(log_, "def\r\n");
  EXPECT_TRUE(lines_are({"one", "two", "abc", "def"}));
  // A line end that only finishes text already handed over adds no line, even
  // when it comes split from its carriage return.
  append(log_, "ghi");
  EXPECT_TRUE(lines_are({"one", "two", "abc", "def", "ghi"}));
  // These two appends go out with no wait between them, so the tailer may read them together or
  // apart; both must give the same lines.
  append(log_, "\r");
  append(log_, "\nnext\n");
  EXPECT_TRUE(lines_are({"one", "two", "abc", "def", "ghi", "next"})) << ::testing::PrintToString(lines());
  // Escape sequences stay as the pane wrote them; a long line comes whole.
  std::string long_line(20000, 'x');
  append(log_, "\x1b[1mbold\x1b[0m\n" + long_line + "\n");
  EXPECT_TRUE(lines_are({"one", "two", "abc", "def", "ghi", "next", "\x1b[1mbold\x1b[0m", long_line}));
  // Having reached the end of the file does not end the tail; it goes on waiting for more until it
  // is stopped.
  EXPECT_FALSE(ended_);
  stop_.cancel();
  EXPECT_TRUE(eventually([&] { return ended_.load(); }));
}

TEST_F(TmuxPaneTailer, DecodesWithReplacementAndHoldsBackAnIncompleteSequence) {
  korvane::testing::write_file(log_, "caf\xC3");
  start();
  // The first byte of "é" alone is held back: "caf" goes out, "é" waits.
  EXPECT_TRUE(lines_are({"caf"}));
  append(log_, "\xA9 ok\n");
  // The bytes C3 and A9 meet again and decode as one "é". It opens a new line because "caf" had
  // already been handed over.
  EXPECT_TRUE(lines_are({"caf", "\xC3\xA9 ok"})) << ::testing::PrintToString(lines());
  // An invalid byte becomes U+FFFD and the output goes on.
  append(log_, "bad\xFF byte\nafter\n");
  EXPECT_TRUE(lines_are({"caf", "\xC3\xA9 ok", "bad\xEF\xBF\xBD byte", "after"}));
  // A three-byte sequence arriving one byte at a time.
  append(log_, "\xE2");
  append(log_, "\x82");
  append(log_, "\xAC\n");
  // E2 82 AC is the euro sign. However the three appends are grouped into reads, it must arrive as
  // one character, with no replacement for its first bytes.
  EXPECT_TRUE(lines_are({"caf", "\xC3\xA9 ok", "bad\xEF\xBF\xBD byte", "after", "\xE2\x82\xAC"}))
      << ::testing::PrintToString(lines());
}

TEST_F(TmuxPaneTailer, DrainsAndEndsWhenTheSessionHasFinished) {
  korvane::testing::write_file(log_, "");
  start();
  append(log_, "last line\npartial \xE2\x82");
  // Comes right after the append, so the tailer may not have read those bytes yet; finishing must
  // still make it read to the end of the file.
  finished_.cancel();
  // Everything is handed over, the incomplete sequence as U+FFFD, and the
  // tailer ends by itself.
  EXPECT_TRUE(eventually([&] { return ended_.load(); }));
  // "partial " goes out as soon as it is read, so the held-back bytes follow as an entry of their
  // own. E2 82 is one cut-off sequence and gives one U+FFFD, not two.
  EXPECT_EQ(lines(), (std::vector<std::string>{"last line", "partial ", "\xEF\xBF\xBD"}));
}

// One tail of pane.log on a thread of its own, from an offset, noting its
// lines and the progress it reports.
class OneTail {
 public:
  // With `finished` set, the token is cancelled before the tail starts, so the tail reads from the
  // offset to the end of the file and ends by itself. Otherwise it follows the file until stop().
  OneTail(const fs::path& log, std::uintmax_t from_offset, bool finished) {
    if (finished) finished_.cancel();
    auto on_line = [this](std::string line) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
      co_return;
    };
    auto on_progress = [this](std::uintmax_t offset) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mu_);
      progress_.push_back(offset);
      co_return;
    };
    boost::asio::co_spawn(ioc_, tail_pane_log(log, stop_, finished_, on_line, from_offset, on_progress),
                          [this](std::exception_ptr) { ended_ = true; });
    runner_ = std::thread([this] { ioc_.run(); });
  }
  // The callbacks write into this object's members, so the thread must be joined before those are
  // destroyed. Cancelling a tail that has already ended does no harm, and the constructor always
  // starts the thread.
  ~OneTail() {
    stop_.cancel();
    runner_.join();
  }
  // Returns once the tail is over, so no callback runs afterwards and the lines and offsets read
  // next are final.
  void stop() {
    stop_.cancel();
    EXPECT_TRUE(korvane::testing::eventually([&] { return ended_.load(); }));
  }
  bool ended() const { return ended_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::uintmax_t> progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }

 private:
  async::CancellationToken stop_, finished_;
  boost::asio::io_context ioc_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::uintmax_t> progress_;
  std::atomic<bool> ended_{false};
  std::thread runner_;
};

// A tail stopped anywhere and taken up again at the offset it reported last
// hands over every line once: the second goes on within the line the first
// handed over the start of, and rereads what the first held back (a carriage
// return, an unfinished sequence).
TEST_F(TmuxPaneTailer, TakenUpAgainWhereItsProgressEndedItHandsOverEveryLineOnce) {
  struct Case {
    const char* name;
    std::string before_stop;        // written while the first tail runs
    std::string first_last;         // the first tail's last line
    std::string after_stop;         // written while no tail runs
    std::vector<std::string> want;  // the lines of both tails, in order
  } cases[] = {
      {"between lines", "one\r\ntwo\n", "two", "three\nfour", {"one", "two", "three", "four"}},
      {"within a line", "one\nhalf", "half", " done\nnext\n", {"one", "half", " done", "next"}},
      {"the line end of a partial line", "one\nhalf", "half", "\nnext\n", {"one", "half", "next"}},
      {"a carriage return held back", "one\r", "one", "\nnext\n", {"one", "next"}},
      {"an unfinished sequence held back", "caf\xC3", "caf", "\xA9\n\xE2\x82\xAC\n",
       {"caf", "\xC3\xA9", "\xE2\x82\xAC"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvane::testing::write_file(log_, c.before_stop);
    std::vector<std::string> all;
    std::uintmax_t at = 0;
    {
      OneTail first(log_, 0, false);
      // Waits for a progress report as well as the line, since the two arrive through separate
      // callbacks and back() below needs at least one offset.
      ASSERT_TRUE(korvane::testing::eventually([&] {
        auto l = first.lines();
        return !l.empty() && l.back() == c.first_last && !first.progress().empty();
      }));
      first.stop();
      all = first.lines();
      at = first.progress().back();
    }
    // The offset may lie short of the file's size, because held-back bytes are not yet counted as
    // done: "caf\xC3" is four bytes, and the last has to be read again.
    EXPECT_LE(at, c.before_stop.size());
    append(log_, c.after_stop);
    // The second tail is given only the log and the offset, so those must tell it whether it
    // starts within a line. In the third case it starts at the "\n" after "half" and must not
    // report an empty line for it.
    OneTail second(log_, at, true);
    ASSERT_TRUE(korvane::testing::eventually([&] { return second.ended(); }));
    for (auto& l : second.lines()) all.push_back(l);
    EXPECT_EQ(all, c.want);
    ASSERT_FALSE(second.progress().empty());
    // Offsets count from the start of the file, not from where the tail began. In the first case
    // that is 9 bytes before the stop and 10 after it, so 19.
    EXPECT_EQ(second.progress().back(), c.before_stop.size() + c.after_stop.size());
  }
}

TEST_F(TmuxPaneTailer, EndsQuietlyWithoutAFile) {
  // With the 10 ms wait from SetUp, three tries let the tailer give up quickly on a file that
  // never appears.
  tmux_settings().tail_file_tries = 3;
  start();
  EXPECT_TRUE(eventually([&] { return ended_.load(); }));
  EXPECT_TRUE(lines().empty());
}

TEST_F(TmuxPaneTailer, StopEndsAtOnceWithoutDraining) {
  korvane::testing::write_file(log_, "seen\n");
  start();
  EXPECT_TRUE(lines_are({"seen"}));
  stop_.cancel();
  EXPECT_TRUE(eventually([&] { return ended_.load(); }));
  // Written only after the tail has ended, so the check below cannot race with a last read.
  append(log_, "unseen\n");
  EXPECT_EQ(lines(), std::vector<std::string>{"seen"});
}

// ---------------------------------------------------------------------------
// On a private tmux server.

class TmuxTaskServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this function, so no server is started and the test body does not
    // run.
    if (!PrivateTmuxServer::tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    saved_ = tmux_settings();
    tmux_settings().stall_poll = milliseconds(100);
    tmux_settings().respond_poll = milliseconds(50);
    tmux_settings().tail_poll = milliseconds(20);
    server_ = std::make_unique<PrivateTmuxServer>();
    server_->keep_alive();
  }
  void TearDown() override {
    server_.reset();
    tmux_settings() = saved_;
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return korvane::testing::run_co(ioc_, std::move(a));
  }
  // Each id gets its own folder under tmp_, which keeps the files of two sessions apart. On
  // failure the test is marked failed and goes on with an empty TmuxSpawn. The streamed error is
  // evaluated only then, so a good result is never asked for one.
  TmuxSpawn spawn(const std::string& id, const std::string& script) {
    auto s = run(TmuxBackend::spawn(id, sh(script), {}, tmp_.path(), tmp_.path() / id));
    EXPECT_TRUE(s) << s.error().chain();
    return s.value_or(TmuxSpawn{});
  }
  // The "=" makes tmux match the name exactly. Without it a target also matches as a prefix, and a
  // longer session name could pass for this one.
  bool alive(const std::string& name) { return server_->tmux({"has-session", "-t", "=" + name}) == 0; }

  // What a session's waiter does: tail the pane while waiting for the end,
  // then read the exit status.
  struct Outcome {
    std::vector<std::string> lines;
    bool stalled = false;
    std::optional<std::int32_t> exit_code;
  };
  Outcome follow(const TmuxSpawn& s, std::uint32_t threshold) {
    // The session and the threshold are parameters because a coroutine's frame holds copies of its
    // parameters, while captures stay in the lambda object.
    auto co = [](TmuxSpawn s, std::uint32_t threshold) -> boost::asio::awaitable<Outcome> {
      auto out = std::make_shared<Outcome>();
      async::CancellationToken stop, finished;
      auto tail_done = std::make_shared<async::CancellationToken>();
      auto tail = tail_pane_log(s.pane_log, stop, finished, [out](std::string line) -> boost::asio::awaitable<void> {
        // Takes no lock: the tail and the wait share one executor, and the lines are copied out
        // only after the tail is over.
        out->lines.push_back(std::move(line));
        co_return;
      });
      // Named first: g++ 12 destroys a lambda temporary of a co_await
      // expression twice.
      auto executor = co_await boost::asio::this_coro::executor;
      auto on_end = [tail_done](std::exception_ptr) { tail_done->cancel(); };
      boost::asio::co_spawn(executor, std::move(tail), std::move(on_end));
      // The wait comes first, since the exit status is read only once the session has ended or has
      // been killed as stalled.
      out->stalled = co_await wait_with_stall_detection(s.session_name, s.pane_log, stop, threshold);
      out->exit_code = co_await read_exit_code(s.exit_code_file);
      // Only now may the tail stop following: the session writes no more, so a last read to the
      // end gets everything.
      finished.cancel();
      // The token serves as a "tail is over" signal. Returning without waiting for it could copy
      // the lines before the final ones are in.
      co_await tail_done->cancelled();
      co_return *out;
    };
    return run(co(s, threshold));
  }

  boost::asio::io_context ioc_;
  TmuxSettings saved_;
  std::unique_ptr<PrivateTmuxServer> server_;
  TempDir tmp_;
};

// The threshold of 1000 quiet polls at 100 ms is about 100 seconds, far beyond these commands, so
// only the session's own end finishes the wait.
TEST_F(TmuxTaskServer, ASessionsOutputAndExitStatus) {
  Outcome three = follow(spawn("three", "printf '1\\n2\\n3\\n'; exit 3"), 1000);
  EXPECT_FALSE(three.stalled);
  EXPECT_EQ(three.exit_code, 3);
  EXPECT_EQ(three.lines, (std::vector<std::string>{"1", "2", "3"}));

  // Output without a final line end, from a command that ends at once.
  Outcome bare = follow(spawn("bare", "printf 'no line end'"), 1000);
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_EQ(bare.lines, std::vector<std::string>{"no line end"});
}

TEST_F(TmuxTaskServer, ASilentPaneStallsAndIsKilled) {
  TmuxSpawn s = spawn("silent", "sleep 600");
  // Three quiet polls of 100 ms are enough here. The killed shell leaves no exit status behind,
  // hence none below.
  Outcome o = follow(s, 3);
  EXPECT_TRUE(o.stalled);
  EXPECT_EQ(o.exit_code, std::nullopt);
  EXPECT_FALSE(alive(s.session_name));
}

TEST_F(TmuxTaskServer, AGrowingPaneNeverStalls) {
  // Prints every 10 ms for about a second; three quiet polls of 100 ms would
  // be a stall.
  TmuxSpawn s = spawn("busy", "i=0; while [ $i -lt 100 ]; do echo $i; i=$((i+1)); sleep 0.01; done");
  Outcome o = follow(s, 3);
  EXPECT_FALSE(o.stalled);
  EXPECT_EQ(o.exit_code, 0);
  // An assert, because back() on an empty list would be undefined.
  ASSERT_EQ(o.lines.size(), 100u);
  EXPECT_EQ(o.lines.back(), "99");
}

TEST_F(TmuxTaskServer, CancellingTheWaitLeavesTheSessionRunning) {
  TmuxSpawn s = spawn("kept", "sleep 600");
  async::CancellationToken cancel;
  auto co = [](TmuxSpawn s, async::CancellationToken cancel) -> boost::asio::awaitable<bool> {
    // Cancelled before the wait begins. With a threshold of 1 the first quiet poll would count as
    // a stall, so false and a living session show that the cancel comes first.
    cancel.cancel();
    co_return co_await wait_with_stall_detection(s.session_name, s.pane_log, cancel, 1);
  };
  EXPECT_FALSE(run(co(s, cancel)));
  EXPECT_TRUE(alive(s.session_name));
}

TEST_F(TmuxTaskServer, WithoutTmuxOnlyTheStallRuleEndsTheWait) {
  // A tmux that cannot be run says nothing about the session, so it must not be taken for the
  // session's end. The missing log counts as one that does not grow, and three polls of 100 ms
  // give the 300 ms checked below.
  tmux_settings().program = (tmp_.path() / "no-such-tmux").string();
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(wait_with_stall_detection("korvane-none", tmp_.path() / "missing.log", {}, 3)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3 * milliseconds(100));
}

TEST_F(TmuxTaskServer, AutoRespondAnswersAnAllowedCommand) {
  fs::path reply = tmp_.path() / "reply.txt";
  // `read` waits for a whole line, so a reply shows that Enter was typed after the "y". The final
  // sleep keeps the session alive while the test looks at the file.
  TmuxSpawn s = spawn("ask", "printf 'Tool: git status\\nok? [y/n] '; read -r a; printf '%s' \"$a\" > " +
                                 shell_quote(reply.string()) + "; sleep 600");
  async::CancellationToken cancel;
  auto loop_done = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(ioc_, auto_respond_loop(s.pane_log, s.session_name, tmux_agent({"git status"}, {}), cancel),
                        [loop_done](std::exception_ptr) { *loop_done = true; });
  std::thread runner([this] { ioc_.run(); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for content rather than for the file to exist, because the shell's redirection creates
  // it empty before printf writes.
  while (read_text(reply).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(read_text(reply), "y");
  cancel.cancel();
  // The loop is the only work on the context, so run() returns once the cancel has ended it, and
  // the flag is then settled.
  runner.join();
  EXPECT_TRUE(*loop_done);
}

TEST_F(TmuxTaskServer, AutoRespondEndsWhenAnAnswerCannotBeTyped) {
  // A prompt in the log of a session that does not exist.
  fs::path log = tmp_.path() / "pane.log";
  korvane::testing::write_file(log, "");
  auto co = [](fs::path log) -> boost::asio::awaitable<void> {
    append(log, "go on? [y/n]");
    // The prompt is in the log before the loop starts, so the loop has to look at earlier text
    // too. Skip makes the answer "y" without a command line, and nobody cancels the token, so only
    // the failed typing can end the loop.
    co_await auto_respond_loop(log, "korvane-gone", tmux_agent({}, {}, true), {});
  };
  run(co(log));  // returns: the loop ended by itself
}

// ---------------------------------------------------------------------------
// Opening a terminal on a session.

class TmuxTerminalAttach : public TmuxTaskServer {
 protected:
  void SetUp() override {
    TmuxTaskServer::SetUp();
    // The skip in the base class returns only from the base's SetUp, so this one has to check for
    // itself.
    if (IsSkipped()) return;
    const char* old = std::getenv("TERMINAL");
    // Copied into a string because a later setenv may invalidate the pointer from getenv. An unset
    // variable leaves the optional empty, and TearDown then unsets it again instead of setting it
    // to "".
    if (old) old_terminal_ = old;
    argv_file_ = tmp_.path() / "argv.txt";
  }
  void TearDown() override {
    if (old_terminal_)
      ::setenv("TERMINAL", old_terminal_->c_str(), 1);
    else
      ::unsetenv("TERMINAL");
    TmuxTaskServer::TearDown();
  }
  // A terminal that records its arguments, then runs `tail`.
  void fake_terminal(const std::string& tail) {
    // Prints one argument per line, so the test sees how the command was split. The arguments are
    // recorded before `tail` runs, and `tail` comes last so that it decides the exit status.
    auto path = tmp_.script("fake-terminal", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                                 shell_quote(argv_file_.string()) + "\n" + tail + "\n");
    ::setenv("TERMINAL", path.c_str(), 1);
  }
  std::optional<std::string> old_terminal_;
  fs::path argv_file_;
};

TEST_F(TmuxTerminalAttach, RunsTheTerminalWithAnExactAttach) {
  fake_terminal("exit 0");
  auto r = run(open_terminal_attach("korvane-abc"));
  ASSERT_TRUE(r) << r.error().chain();
  // The command after -e comes as separate arguments, not as one string for a shell, and "=" ties
  // the attach to exactly this session.
  EXPECT_EQ(read_text(argv_file_), "-e\ntmux\nattach\n-t\n=korvane-abc\n");

  ::unsetenv("TERMINAL");
  // Without TERMINAL the fallback is x-terminal-emulator. Only the argument list is built here, so
  // none needs to be installed.
  EXPECT_EQ(terminal_attach_argv("korvane-abc"),
            (std::vector<std::string>{"x-terminal-emulator", "-e", "tmux", "attach", "-t", "=korvane-abc"}));
}

TEST_F(TmuxTerminalAttach, ReportsATerminalThatFailsAndLeavesARunningOneAlone) {
  fake_terminal("exit 3");
  auto failed = run(open_terminal_attach("korvane-abc"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "terminal exit Some(3)");

  // `exec` puts sleep in the shell's place, so the process being watched is the one that stays up.
  // It outlives the 100 ms start time set next, and that counts as success.
  fake_terminal("exec sleep 5");
  tmux_settings().terminal_start = milliseconds(100);
  EXPECT_TRUE(run(open_terminal_attach("korvane-abc")));

  ::setenv("TERMINAL", (tmp_.path() / "no-such-terminal").c_str(), 1);
  auto missing = run(open_terminal_attach("korvane-abc"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "terminal attach");
}

TEST_F(TmuxTerminalAttach, ChecksTheNameAndTmuxFirst) {
  fake_terminal("exit 0");
  for (std::string bad : {"", "a b", "a;b", "=x"}) {
    auto r = run(open_terminal_attach(bad));
    ASSERT_FALSE(r) << bad;
    // rfind with position 0 tests for a prefix, leaving the rest of the message open.
    EXPECT_EQ(r.error().message().rfind("tmux name component", 0), 0u) << r.error().chain();
  }
  tmux_settings().program = (tmp_.path() / "no-such-tmux").string();
  auto r = run(open_terminal_attach("korvane-abc"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "tmux not installed");
  EXPECT_FALSE(fs::exists(argv_file_));
}

}  // namespace
}  // namespace korvane::runtime::tmux_task
