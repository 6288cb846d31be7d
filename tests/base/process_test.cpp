#include "base/process.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace korvane::process {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

Command sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// Running (a zombie left to an init that does not reap counts as gone).
bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

using korvane::testing::read_text;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = limits(); }
  void TearDown() override { limits() = saved_; }
  Limits saved_;
};

TEST_F(ProcessTest, CapturesOutputAndExitStatus) {
  auto out = run(sh("printf 'hello\\nworld'; printf oops >&2; exit 3"));
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(out->out, "hello\nworld");
  EXPECT_EQ(out->err_tail, "oops");
  EXPECT_EQ(out->status, (ExitStatus{true, 3, 0}));
  EXPECT_FALSE(out->status.success());
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->status.describe(), "exit status 3");
}

TEST_F(ProcessTest, StdinIsDevNullUnlessPiped) {
  // A reader of stdin sees end of input at once.
  auto out = run(sh("cat; echo done"), {.timeout = 5s, .stdin_data = {}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "done\n");
  EXPECT_FALSE(out->timed_out);

  // Piped data larger than a pipe buffer is written while output is read.
  std::string big(300 * 1024, 'x');
  auto echoed = run(sh("cat"), {.timeout = 10s, .stdin_data = big});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out.size(), big.size());
}

TEST_F(ProcessTest, KeepsOnlyTheLastBytesOfStderrAndCapsStdout) {
  limits().stdout_capture = 1000;
  auto out = run(sh("i=0; while [ $i -lt 3000 ]; do printf 'a'; i=$((i+1)); done >&2; printf END >&2;"
                    "head -c 5000 /dev/zero"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->err_tail.size(), 3003u);  // under 8 KiB: all kept
  limits().stderr_tail = 100;
  out = run(sh("head -c 20000 /dev/zero | tr '\\0' b >&2; printf END >&2; head -c 5000 /dev/zero"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->err_tail.size(), 100u);
  EXPECT_EQ(out->err_tail.substr(97), "END");
  EXPECT_EQ(out->out.size(), 1000u);
  EXPECT_TRUE(out->out_truncated);
  EXPECT_EQ(Limits{}.stderr_tail, 8192u);
}

TEST_F(ProcessTest, TimeOutKillsTheWholeGroup) {
  TempDir dir;
  auto pidfile = dir.path() / "grandchild";
  limits().term_wait = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto out = run(sh("sleep 30 & echo $! > " + pidfile.string() + "; wait"), {.timeout = 300ms, .stdin_data = {}});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->status.success());
  EXPECT_LT(took, 5s);
  pid_t grandchild = std::stoi(read_text(pidfile));
  // The grandchild shared the group and got the signal too.
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST_F(ProcessTest, StopEscalatesFromGraceToTermToKill) {
  limits().stop_grace = 100ms;
  limits().term_wait = 200ms;
  // Exits on SIGTERM: stopped by TERM after the grace period.
  Command polite = sh("sleep 30");
  auto a = Child::spawn(polite);
  ASSERT_TRUE(a);
  auto st = (*a)->stop();
  EXPECT_EQ(st.signal, SIGTERM);

  // Ignores SIGTERM: killed after term_wait.
  auto b = Child::spawn(sh("trap '' TERM; echo trapped; while :; do sleep 0.05; done"));
  ASSERT_TRUE(b);
  LineReader out((*b)->stdout_fd());
  ASSERT_EQ(out.next(), std::optional<std::string>("trapped"));  // the trap is installed
  auto start = std::chrono::steady_clock::now();
  st = (*b)->stop();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 20s);

  // Exits on its own within the grace period: no signal at all. The grace
  // is long here, so a shell slow to start on a busy machine still exits first.
  limits().stop_grace = 60s;
  auto c = Child::spawn(sh("exit 0"));
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->stop().success());
}

TEST_F(ProcessTest, DestroyingAChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto c = Child::spawn(sh("sleep 30"));
    ASSERT_TRUE(c);
    pid = (*c)->pid();
    EXPECT_FALSE((*c)->try_wait());
  }
  EXPECT_FALSE(alive(pid));  // reaped: not even a zombie
}

TEST_F(ProcessTest, ExplicitEnvironmentCwdAndOwnGroup) {
  TempDir dir;
  Command c = sh("echo \"$KV_SET|${KV_UNSET-none}\"; pwd; "
                 "cut -d' ' -f5 /proc/$$/stat; echo $$");
  c.env = Env::current();
  c.env.set("KV_SET", "yes").set("KV_UNSET", "x").unset("KV_UNSET");
  c.cwd = dir.path();
  auto out = run(c);
  ASSERT_TRUE(out);
  std::istringstream lines(out->out);
  std::string env_line, cwd, pgid, pid;
  std::getline(lines, env_line);
  std::getline(lines, cwd);
  std::getline(lines, pgid);
  std::getline(lines, pid);
  EXPECT_EQ(env_line, "yes|none");
  EXPECT_EQ(std::filesystem::canonical(cwd), std::filesystem::canonical(dir.path()));
  EXPECT_EQ(pgid, pid);  // leader of its own process group
  EXPECT_NE(std::stoi(pgid), ::getpgrp());

  // A new session: the child leads its session and its group.
  Command own = sh("cut -d' ' -f5,6 /proc/$$/stat; echo $$");
  own.new_session = true;
  auto s = run(own);
  ASSERT_TRUE(s);
  std::istringstream sl(s->out);
  std::string ids, self;
  std::getline(sl, ids);
  std::getline(sl, self);
  EXPECT_EQ(ids, self + " " + self);
}

TEST_F(ProcessTest, OtherDescriptorsAreClosedAndSigpipeIsDefaultInTheChild) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  auto out = run(sh("if [ -e /proc/$$/fd/" + std::to_string(leaked) +
                    " ]; then echo open; else echo closed; fi; grep SigIgn /proc/$$/status"));
  ::close(leaked);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out.substr(0, 7), "closed\n");
  // SIGPIPE (bit 13) is not ignored in the child even though it is here.
  auto mask = std::stoull(out->out.substr(out->out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

TEST_F(ProcessTest, ProgramsAreFoundInTheCommandsPathOnlyThroughAbsoluteEntries) {
  TempDir dir;
  dir.script("kv-tool", "#!/bin/sh\necho found\n");
  Command c;
  c.program = "kv-tool";
  c.env.set("PATH", "relative/dir:" + dir.path().string());
  auto out = run(c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "found\n");

  c.env.set("PATH", "/nonexistent");
  auto missing = run(c);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "starting `kv-tool`");
  EXPECT_NE(missing.error().root().find("No such file or directory"), std::string::npos);

  EXPECT_FALSE(find_executable("kv-tool", "."));
  EXPECT_FALSE(find_executable("", "/bin"));
}

TEST_F(ProcessTest, StreamingChildLinesInAndOut) {
  Command c = sh("while read line; do echo \"out:$line\"; echo \"err:$line\" >&2; done");
  c.in = Stdio::Pipe;
  auto child = Child::spawn(c);
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->write_stdin("one\ntwo\n"));
  (*child)->close_stdin();
  std::vector<std::string> out, err;
  bool ended = pump_lines(**child, {[&](std::string_view l) { out.emplace_back(l); },
                                    [&](std::string_view l) { err.emplace_back(l); }},
                          std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(ended);
  EXPECT_EQ(out, (std::vector<std::string>{"out:one", "out:two"}));
  EXPECT_EQ(err, (std::vector<std::string>{"err:one", "err:two"}));
  auto st = (*child)->wait_for(5s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());

  // LineReader over a handed-over descriptor; a final line without "\n".
  auto c2 = Child::spawn(sh("printf 'a\\nbb\\nccc'"));
  ASSERT_TRUE(c2);
  Fd fd = (*c2)->take_stdout();
  LineReader reader(fd.get(), 2);
  std::vector<std::string> got;
  while (auto l = reader.next()) got.push_back(*l);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "bb", "cc", "c"}));
}

// Lines of every length, written through a pipe in odd pieces: each comes
// back whole (or in pieces of the limit), in order, with nothing lost at the
// reader's buffer edges.
TEST_F(ProcessTest, LineReaderKeepsLinesWholeAcrossItsBuffer) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<std::string> sent;
  for (std::size_t len : {0u, 1u, 65535u, 65536u, 65537u, 200000u, 3u, 4u * 1024 * 1024 + 7u, 0u, 12u}) {
    std::string line(len, 'a');
    for (std::size_t i = 0; i < len; i += 13) line[i] = static_cast<char>('a' + (i / 13) % 26);
    sent.push_back(line);
  }
  std::thread writer([&] {
    std::string all;
    for (const auto& l : sent) all += l + "\n";
    all += "tail-without-feed";
    for (std::size_t off = 0, piece = 1; off < all.size(); off += piece, piece = piece * 7 % 100003 + 1) {
      std::size_t n = std::min(piece, all.size() - off);
      ASSERT_EQ(::write(fds[1], all.data() + off, n), static_cast<ssize_t>(n));
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0], 1u << 20);
  std::vector<std::string> got;
  while (auto l = reader.next()) got.push_back(*l);
  writer.join();
  ::close(fds[0]);
  std::vector<std::string> want;
  for (const auto& l : sent) {
    if (l.size() <= (1u << 20)) {
      want.push_back(l);
      continue;
    }
    for (std::size_t off = 0; off < l.size(); off += 1u << 20) want.push_back(l.substr(off, 1u << 20));
  }
  want.push_back("tail-without-feed");
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i;
}

TEST_F(ProcessTest, PumpStopsAtTheDeadline) {
  auto child = Child::spawn(sh("echo first; sleep 30"));
  ASSERT_TRUE(child);
  std::vector<std::string> out;
  bool ended = pump_lines(**child, {[&](std::string_view l) { out.emplace_back(l); }, {}},
                          std::chrono::steady_clock::now() + 3s);  // room for the echo on a loaded machine
  EXPECT_FALSE(ended);
  EXPECT_EQ(out, std::vector<std::string>{"first"});
  limits().term_wait = 100ms;
  EXPECT_EQ((*child)->stop(0ms).signal, SIGTERM);
}

// Whether the thread `tid` of this process is gone.
bool thread_gone(pid_t tid) { return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

using korvane::testing::eventually;

// A child ends with the process that started it, killed however it dies,
// but not with the thread that happened to start it.
TEST_F(ProcessTest, AChildEndsWithItsParentProcessNotWithTheThreadThatStartedIt) {
  {
    std::unique_ptr<Child> child;
    pid_t tid = 0;
    std::thread starter([&] {
      tid = static_cast<pid_t>(::gettid());
      auto c = Child::spawn(sh("exec sleep 600"));
      if (c) child = std::move(*c);
    });
    starter.join();
    ASSERT_TRUE(child);
    ASSERT_TRUE(eventually([&] { return thread_gone(tid); }));
    // A parent-death signal would have been sent by now, and SIGKILL wins.
    EXPECT_EQ(child->stop(0ms).signal, SIGTERM);
  }
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    auto c = Child::spawn(sh("exec sleep 600"));
    pid_t pid = c ? (*c)->pid() : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    ::sleep(120);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(report[0]);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(alive(grandchild));
  ::kill(parent, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
}

void other_sigchld_handler(int) {}

// Adopted orphans are reaped as they end, also while a library's SIGCHLD
// handler has taken the signal from the reaper's; a child this program waits
// for itself keeps its exit status for its owner.
TEST_F(ProcessTest, TheReaperTakesAdoptedOrphansAndLeavesOwnedChildren) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  start_orphan_reaper();
  auto owned = Child::spawn(sh("exit 7"));
  ASSERT_TRUE(owned);
  auto orphan = [&] {
    auto leaving = run(sh("sleep 0.2 >/dev/null 2>&1 & echo $!"), {.timeout = 30s, .stdin_data = std::nullopt});
    EXPECT_TRUE(leaving && leaving->status.success());
    return leaving ? static_cast<pid_t>(std::stol(leaving->out)) : -1;
  };
  // Gone entirely: not left a zombie of this process.
  auto gone = [](pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); };
  const pid_t first = orphan();
  EXPECT_TRUE(eventually([&] { return gone(first); }));

  // A handler that does not pass the signal on, as a library may install.
  struct sigaction other {};
  other.sa_handler = other_sigchld_handler;
  other.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&other.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &other, nullptr), 0);
  const pid_t second = orphan();
  ASSERT_GT(second, 0);
  // Found by the handler check of a few seconds, not the sweep of every minute.
  EXPECT_TRUE(eventually([&] { return gone(second); }, 30s));

  auto status = (*owned)->wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{true, 7, 0}));
}

}  // namespace
}  // namespace korvane::process
