#include "workbench/pty_terminal.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace korvane::workbench {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;
using korvane::testing::write_file;
using namespace std::chrono_literals;

// Every bridge envelope sent, by terminal.
class Envelopes : public PageEmitter {
 public:
  Result<void> emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::string(event));
    payloads_.push_back(payload);
    cv_.notify_all();
    return {};
  }

  struct Stream {
    std::string output;            // the decoded bytes, in order
    std::vector<std::size_t> chunks;  // decoded size of each data envelope
    int exits = 0;
    bool data_after_exit = false;
  };

  Stream stream(const std::string& id) const {
    std::lock_guard lock(mu_);
    return stream_locked(id);
  }

  // Waits (bounded, generously) until the terminal's output holds `text`.
  bool wait_output(const std::string& id, const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return stream_locked(id).output.find(text) != std::string::npos; });
  }
  bool wait_exit(const std::string& id) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return stream_locked(id).exits > 0; });
  }

  // A terminal page that holds its bound while `full`: a producer waits (at
  // most its `max` each time).
  bool wait_for_room(std::string_view label, std::chrono::milliseconds max) override {
    std::unique_lock lock(mu_);
    EXPECT_EQ(label, "terminal");
    if (!full_) return true;
    ++waiting_;
    cv_.notify_all();
    const bool room = cv_.wait_for(lock, max, [&] { return !full_; });
    --waiting_;
    return room;
  }
  void set_full(bool full) {
    std::lock_guard lock(mu_);
    full_ = full;
    cv_.notify_all();
  }
  // Waits until a producer waits for room.
  bool wait_for_waiter() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return waiting_ > 0; });
  }

 private:
  Stream stream_locked(const std::string& id) const {
    Stream s;
    for (std::size_t i = 0; i < payloads_.size(); ++i) {
      const auto& env = payloads_[i];
      EXPECT_EQ(events_[i], "korvane://bridge");
      if (env.value("topic", "") != "pty" || env["payload"].value("ptyId", "") != id) continue;
      const std::string action = env.value("action", "");
      if (action == "data") {
        if (s.exits > 0) s.data_after_exit = true;
        auto bytes = base64_decode(env["payload"].value("data", ""));
        EXPECT_TRUE(bytes);
        if (bytes) {
          s.output += *bytes;
          s.chunks.push_back(bytes->size());
        }
      } else if (action == "exit") {
        ++s.exits;
        EXPECT_EQ(env["payload"].size(), 1u);
      }
    }
    return s;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
  int waiting_ = 0;
  std::vector<std::string> events_;
  std::vector<json::Value> payloads_;
};

// Waits until the reader thread has removed the terminal.
bool wait_removed(PtyManager& m, const std::string& id) {
  for (int i = 0; i < 6000 && m.contains(id); ++i) std::this_thread::sleep_for(10ms);
  return !m.contains(id);
}

class Pty : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    return tmp_.script(name, "#!/bin/sh\n" + body).string();
  }
  std::string spawn(const std::string& shell, const std::string& cwd = "",
                    std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", home().string());
    auto id = manager_->spawn(envelopes_, shell, cwd, env);
    EXPECT_TRUE(id) << id.error().chain();
    if (id) spawned_.push_back(*id);
    return id ? *id : std::string();
  }
  // A check that failed half-way leaves its terminals running: end them, so
  // no reader thread outlives the test and runs on into the process's exit.
  void TearDown() override {
    for (const auto& id : spawned_) {
      if (!manager_->contains(id)) continue;
      (void)manager_->kill(id);
      EXPECT_TRUE(wait_removed(*manager_, id)) << id;
    }
  }
  fs::path home() {
    fs::create_directories(tmp_.path() / "home");
    return fs::canonical(tmp_.path() / "home");
  }

  TempDir tmp_;
  std::shared_ptr<Envelopes> envelopes_ = std::make_shared<Envelopes>();
  std::shared_ptr<PtyManager> manager_ = PtyManager::create();
  std::vector<std::string> spawned_;
};

TEST_F(Pty, LoginShellRunsWithItsArgumentsEnvironmentAndFolder) {
  fs::create_directories(tmp_.path() / "work");
  const std::string work = fs::canonical(tmp_.path() / "work").string();
  const std::string sh = script("shell", "echo \"args=$*|cwd=$(pwd)|term=$TERM|foo=$FOO\"\n");
  const std::string id = spawn(sh, work, {{"FOO", "bar baz"}});
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
  ASSERT_TRUE(envelopes_->wait_exit(id));
  auto s = envelopes_->stream(id);
  EXPECT_NE(s.output.find("args=-l|cwd=" + work + "|term=xterm-256color|foo=bar baz"), std::string::npos)
      << s.output;
  EXPECT_EQ(s.exits, 1);
  EXPECT_FALSE(s.data_after_exit);

  // Once the output has ended the terminal is gone.
  ASSERT_TRUE(wait_removed(*manager_, id));
  auto w = manager_->write(id, "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().chain(), "unknown pty id: " + id);
  EXPECT_EQ(manager_->resize(id, 1, 1).error().chain(), "unknown pty id: " + id);
  EXPECT_EQ(manager_->kill(id).error().chain(), "unknown pty id: " + id);
}

TEST_F(Pty, MissingFolderStartsInHomeAndEnvReplacesTerm) {
  const std::string sh = script("shell", "echo \"cwd=$(pwd)|term=$TERM\"\n");
  const std::string id = spawn(sh, (tmp_.path() / "no-such-dir").string(), {{"TERM", "dumb"}});
  ASSERT_TRUE(envelopes_->wait_exit(id));
  EXPECT_NE(envelopes_->stream(id).output.find("cwd=" + home().string() + "|term=dumb"), std::string::npos)
      << envelopes_->stream(id).output;
}

TEST_F(Pty, WithoutAShellTheProcessShellIsUsed) {
  const std::string sh = script("from-env", "echo started-from-env\n");
  const char* old = std::getenv("SHELL");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SHELL", sh.c_str(), 1);
  auto id = manager_->spawn(envelopes_, std::nullopt, "", {{"HOME", home().string()}});
  if (saved) ::setenv("SHELL", saved->c_str(), 1);
  else ::unsetenv("SHELL");
  ASSERT_TRUE(id) << id.error().chain();
  EXPECT_TRUE(envelopes_->wait_output(*id, "started-from-env"));
  EXPECT_TRUE(envelopes_->wait_exit(*id));
}

TEST_F(Pty, ShellThatCannotStartRegistersNothing) {
  const std::string missing = (tmp_.path() / "no-shell").string();
  auto id = manager_->spawn(envelopes_, missing, "", {});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().chain(), "failed to spawn pty shell '" + missing + "': No such file or directory (os error 2)");
  auto bare = manager_->spawn(envelopes_, std::string("korvane-no-such-shell"), "", {});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().chain().rfind("failed to spawn pty shell 'korvane-no-such-shell': ", 0), 0u);
  // Found but not executable as a program.
  write_file(tmp_.path() / "not-exec", "#!/bin/sh\n");
  auto denied = manager_->spawn(envelopes_, (tmp_.path() / "not-exec").string(), "", {});
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().chain().find("Permission denied"), std::string::npos) << denied.error().chain();
  EXPECT_EQ(manager_->size(), 0u);
}

TEST_F(Pty, KeystrokesAndSizeReachTheShell) {
  const std::string sh = script("shell",
                                "stty -echo\necho ready\nread line\necho \"got:$line\"\n"
                                "read go\nstty size\nread done\n");
  const std::string id = spawn(sh);
  ASSERT_TRUE(envelopes_->wait_output(id, "ready"));
  ASSERT_TRUE(manager_->write(id, ""));  // nothing, and no error
  ASSERT_TRUE(manager_->write(id, "hello pty\n"));
  ASSERT_TRUE(envelopes_->wait_output(id, "got:hello pty"));
  ASSERT_TRUE(manager_->resize(id, 40, 123));
  ASSERT_TRUE(manager_->write(id, "\n"));
  ASSERT_TRUE(envelopes_->wait_output(id, "40 123"));
  ASSERT_TRUE(manager_->write(id, "\n"));
  ASSERT_TRUE(envelopes_->wait_exit(id));
}

// While the terminal page holds its bound, the output waits and keystrokes
// still reach the program (an interrupt for a flood does not wait for it).
TEST_F(Pty, KeystrokesGoInWhileOutputWaitsForThePage) {
  const fs::path typed = tmp_.path() / "typed";
  const std::string sh = script("shell", "stty -echo\necho ready\nread go\necho held-chunk\nread line\n: > '" +
                                             typed.string() + "'\nread done\n");
  const std::string id = spawn(sh);
  ASSERT_TRUE(envelopes_->wait_output(id, "ready"));
  envelopes_->set_full(true);
  ASSERT_TRUE(manager_->write(id, "\n"));
  ASSERT_TRUE(envelopes_->wait_for_waiter());
  ASSERT_TRUE(manager_->write(id, "x\n"));
  for (int i = 0; i < 6000 && !fs::exists(typed); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(typed));
  EXPECT_EQ(envelopes_->stream(id).output.find("held-chunk"), std::string::npos)
      << "the keystrokes waited until the page took the output";
  envelopes_->set_full(false);
  ASSERT_TRUE(envelopes_->wait_output(id, "held-chunk"));
  ASSERT_TRUE(manager_->write(id, "\n"));
  ASSERT_TRUE(envelopes_->wait_exit(id));
}

TEST_F(Pty, InitialSizeIs24By80) {
  const std::string id = spawn(script("shell", "stty size\n"));
  ASSERT_TRUE(envelopes_->wait_exit(id));
  EXPECT_NE(envelopes_->stream(id).output.find("24 80"), std::string::npos);
}

TEST_F(Pty, LargeOutputComesInChunksOfAtMost8192Bytes) {
  const std::string id = spawn(script("shell", "head -c 50000 /dev/zero | tr '\\000' a\n"));
  ASSERT_TRUE(envelopes_->wait_exit(id));
  auto s = envelopes_->stream(id);
  EXPECT_EQ(std::count(s.output.begin(), s.output.end(), 'a'), 50000);
  EXPECT_GE(s.chunks.size(), 7u);
  for (auto n : s.chunks) EXPECT_LE(n, kReadChunk);
  EXPECT_EQ(s.exits, 1);
}

TEST_F(Pty, KillEndsAShellThatIgnoresHangup) {
  const std::string id = spawn(script("shell", "trap '' HUP TERM\necho ready\nwhile read x; do :; done\n"));
  ASSERT_TRUE(envelopes_->wait_output(id, "ready"));
  const pid_t pid = manager_->child_pid(id).value();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager_->kill(id));
  // It waited through its pauses before the hard kill.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  ASSERT_TRUE(envelopes_->wait_exit(id));
  ASSERT_TRUE(wait_removed(*manager_, id));
  // Reaped: the process is gone.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(Pty, KillEndsAnOrdinaryShellAtOnce) {
  const std::string id = spawn(script("shell", "echo ready\nwhile read x; do :; done\n"));
  ASSERT_TRUE(envelopes_->wait_output(id, "ready"));
  ASSERT_TRUE(manager_->kill(id));
  ASSERT_TRUE(envelopes_->wait_exit(id));
  EXPECT_EQ(envelopes_->stream(id).exits, 1);
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool wait_ended(pid_t pid) {
  for (int i = 0; i < 6000 && !ended(pid); ++i) std::this_thread::sleep_for(10ms);
  return ended(pid);
}

TEST_F(Pty, WritesToAProgramThatDoesNotReadQueueUpToTheBound) {
  // In raw mode a full line buffer holds the terminal's input back (in line
  // mode the kernel drops what overflows a line and takes input for ever).
  const std::string id = spawn(script("shell", "stty raw -echo\necho ready\nexec sleep 100000\n"));
  ASSERT_TRUE(envelopes_->wait_output(id, "ready"));
  // Each paste returns at once; the terminal takes a few KiB, the rest waits.
  const std::string paste(256 * 1024, 'x');
  std::size_t queued = 0;
  Result<void> refused;
  while (queued <= kMaxPendingInput + paste.size() && (refused = manager_->write(id, paste))) queued += paste.size();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("is not reading its input"), std::string::npos) << refused.error().chain();
  EXPECT_GE(queued, kMaxPendingInput - paste.size());
  EXPECT_TRUE(manager_->write(id, ""));  // nothing is always accepted
  // Killing does not wait behind the queued input.
  ASSERT_TRUE(manager_->kill(id));
  ASSERT_TRUE(envelopes_->wait_exit(id));
  ASSERT_TRUE(wait_removed(*manager_, id));
}

TEST_F(Pty, KillEndsJobsThatIgnoreTheHangupAndTheTabEnds) {
  // With job control the job runs in a process group of its own on the
  // terminal, ignoring SIGHUP and SIGTERM: only the tab's kill ends it.
  const std::string id = spawn(script("shell",
                                      "set -m\n(trap '' HUP TERM; while :; do sleep 1; done) &\n"
                                      "echo \"job=$!\"\necho ready\nwhile read x; do :; done\n"));
  ASSERT_TRUE(envelopes_->wait_output(id, "ready"));
  const std::string out = envelopes_->stream(id).output;
  const auto at = out.find("job=");
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t job = std::stoi(out.substr(at + 4));
  ASSERT_FALSE(ended(job));
  ASSERT_TRUE(manager_->kill(id));
  ASSERT_TRUE(envelopes_->wait_exit(id));
  ASSERT_TRUE(wait_removed(*manager_, id));
  EXPECT_TRUE(wait_ended(job));
  EXPECT_EQ(envelopes_->stream(id).exits, 1);
}

TEST_F(Pty, ATabEndsWithItsShellThoughAJobStillHoldsTheTerminal) {
  // A job in a session of its own escapes the tab's signals but keeps the
  // terminal open: the tab still ends when its shell does.
  const std::string id = spawn(script("shell",
                                      "setsid sh -c 'trap \"\" HUP TERM; echo $$ > \"$HOME/job\"; "
                                      "exec sleep 100000' &\n"
                                      "until [ -s \"$HOME/job\" ]; do sleep 0.01; done\necho bye\n"));
  ASSERT_TRUE(envelopes_->wait_exit(id));
  ASSERT_TRUE(wait_removed(*manager_, id));
  EXPECT_NE(envelopes_->stream(id).output.find("bye"), std::string::npos);
  std::ifstream job_file(home() / "job");
  pid_t job = 0;
  job_file >> job;
  ASSERT_GT(job, 0);
  EXPECT_FALSE(ended(job));  // it lives on, without the tab
  ::kill(job, SIGKILL);
}

TEST(Base64, EncodesAndDecodesStrictly) {
  struct Case {
    std::string plain, coded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.coded);
    EXPECT_EQ(base64_decode(c.coded).value(), c.plain);
  }
  for (std::string bad : {"Zg", "Zm8", "Zg=", "Z===", "Zm9v\n", "Zm 9v", "Zm-_", "Zh==", "Zm9=", "=Zm9", "Zg==Zg=="}) {
    auto r = base64_decode(bad);
    EXPECT_FALSE(r) << bad;
  }
}

}  // namespace
}  // namespace korvane::workbench
