// The real executable, started headless on a HOME that holds sessions of an
// earlier run: the orphaned standalone one is failed on disk before start-up
// completes, the task session and the finished one stay byte for byte.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/cgroup.hpp"
#include "base/fsutil.hpp"
#include "base/process.hpp"
#include "base/timefmt.hpp"
#include "events/session.hpp"
#include "runtime/strays.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using events::Session;
using events::SessionState;

using korvane::testing::read_text;

TEST(RuntimeReconcileTest, TheRealBinaryFailsOrphanedSessionsAtStartUp) {
  testing::TempDir home;
  fs::path sessions = home.path() / ".korvane" / "runtime_sessions";
  auto stored = [&](const std::string& id, SessionState state, std::optional<std::string> task) {
    Session s;
    s.id = id;
    s.runtime_kind = "claude";
    s.state = state;
    s.workspace_path = "/tmp/ws";
    s.prompt = "p";
    s.started_at = "2026-01-01T00:00:00+00:00";
    s.task_id = std::move(task);
    s.log_path = (sessions / id / "events.jsonl").string();
    testing::write_file(sessions / id / "meta.json", s.serialize());
    return sessions / id / "meta.json";
  };
  auto orphan = stored("11111111-1111-4111-8111-111111111111", SessionState::running, std::nullopt);
  auto task = stored("22222222-2222-4222-8222-222222222222", SessionState::running, "task-1");
  auto done = stored("33333333-3333-4333-8333-333333333333", SessionState::completed, std::nullopt);
  const std::string task_before = read_text(task), done_before = read_text(done);

  process::Command cmd = korvane::testing::headless_app(home.path());
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().chain();
  process::LineReader out((*child)->stdout_fd());
  std::vector<std::string> lines;
  const bool ready = korvane::testing::read_until_started(out, lines);
  ASSERT_TRUE(ready) << ::testing::PrintToString(lines);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("reconcile: marked orphaned standalone session failed (app restarted) "
                  "session_id=11111111-1111-4111-8111-111111111111") != std::string::npos;
  })) << ::testing::PrintToString(lines);

  auto failed = Session::deserialize(read_text(orphan));
  ASSERT_TRUE(failed) << failed.error().chain();
  EXPECT_EQ(failed->state, SessionState::failed);
  EXPECT_TRUE(failed->ended_at);
  EXPECT_EQ(read_text(task), task_before);
  EXPECT_EQ(read_text(done), done_before);

  (*child)->signal_group(SIGTERM);
  while (auto line = out.next()) lines.push_back(*line);
  auto st = (*child)->wait_for(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
}

// An earlier run was killed (SIGKILL) while a session's tree ran: the agent
// and its children, one of them in a session of its own that emptied its
// environment, all ignoring HUP and TERM, outlived it. The next start-up of
// the real executable ends them before it marks the session failed, and
// start-up completes with none of them left.
TEST(RuntimeReconcileTest, TheNextStartUpEndsWhatAKilledRunsSessionLeftBeforeItFailsIt) {
  testing::TempDir home;
  const std::string id = "44444444-4444-4444-8444-444444444444";
  const fs::path base = home.path() / ".korvane";
  Session s;
  s.id = id;
  s.runtime_kind = "shell";
  s.state = SessionState::running;
  s.workspace_path = home.path().string();
  s.prompt = "p";
  s.started_at = format_rfc3339(std::chrono::system_clock::now() - 1min);
  s.log_path = (base / "runtime_sessions" / id / "events.jsonl").string();
  const fs::path meta = base / "runtime_sessions" / id / "meta.json";
  testing::write_file(meta, s.serialize());

  // The earlier run: it starts the session's tree as the app does (the mark,
  // the cgroup where there is one) and is killed.
  const std::string tree = runtime::tree_name(runtime::tree_scope(base), id);
  const fs::path ws = home.path() / "ws";
  fs::create_directories(ws);
  process::Command run;
  run.program = "/bin/sh";
  run.args = {"-c",
              "sh -c 'trap \"\" HUP TERM; "
              "sh -c \"trap \\\"\\\" HUP TERM; echo \\$\\$ > child.pid; exec sleep 600\" & "
              "env -i /usr/bin/setsid /bin/sh -c \"trap \\\"\\\" HUP TERM; echo \\$\\$ > bare.pid; exec /usr/bin/sleep 600\" & "
              "echo $$ > agent.pid; exec sleep 600' & "
              "while [ ! -s child.pid ] || [ ! -s bare.pid ] || [ ! -s agent.pid ]; do sleep 0.01; done; "
              "echo ready; exec sleep 600"};
  run.cwd = ws;
  run.env.set(std::string(runtime::kSessionTreeEnv), tree);
  // Where the system allows cgroups, the earlier run sat in a cgroup of its
  // own (as a desktop gives each launch one), not in the next run's.
  std::optional<fs::path> earlier_scope;
  if (auto root = cgroup::root()) {
    earlier_scope = root->parent_path() / ("earlier-run-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directories(*earlier_scope / root->filename() / tree, ec);
    if (!ec) run.cgroup = *earlier_scope / root->filename() / tree;
  }
  run.in = process::Stdio::Null;
  auto earlier = process::Child::spawn(run);
  ASSERT_TRUE(earlier) << earlier.error().chain();
  process::LineReader said((*earlier)->stdout_fd());
  ASSERT_EQ(said.next(), std::optional<std::string>("ready"));
  // The run alone is killed, as a kill -9 of the app kills the app alone.
  ASSERT_EQ(::kill((*earlier)->pid(), SIGKILL), 0);
  auto killed = (*earlier)->wait_for(30s);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
  std::vector<pid_t> left;
  for (const char* f : {"agent.pid", "child.pid", "bare.pid"})
    left.push_back(static_cast<pid_t>(std::stol(read_text(ws / f))));
  if (!run.cgroup) {
    // Without a cgroup nothing but its parent names the bare one as the
    // session's, and its parent was the run that was killed.
    ::kill(left.back(), SIGKILL);
    left.pop_back();
  }
  auto dead = [](pid_t pid) {
    // Gone, or a zombie nobody reaps (no init in a container).
    auto stat = fsutil::read_file("/proc/" + std::to_string(pid) + "/stat");
    return !stat || stat->find(") Z") != std::string::npos;
  };
  for (pid_t pid : left) ASSERT_FALSE(dead(pid)) << pid;

  process::Command cmd = korvane::testing::headless_app(home.path());
  cmd.env.unset(std::string(runtime::kSessionTreeEnv));
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().chain();
  process::LineReader out((*child)->stdout_fd());
  std::vector<std::string> lines;
  const bool ready = korvane::testing::read_until_started(out, lines);
  ASSERT_TRUE(ready) << ::testing::PrintToString(lines);
  for (pid_t pid : left) EXPECT_TRUE(dead(pid)) << pid;
  auto line_of = [&](std::string_view text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  auto ended = line_of("reconcile: ended processes an earlier run's session left session_id=" + id);
  auto failed = line_of("reconcile: marked orphaned standalone session failed (app restarted) session_id=" + id);
  ASSERT_NE(ended, lines.end()) << ::testing::PrintToString(lines);
  ASSERT_NE(failed, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_LT(ended, failed);
  auto stored = Session::deserialize(read_text(meta));
  ASSERT_TRUE(stored) << stored.error().chain();
  EXPECT_EQ(stored->state, SessionState::failed);
  if (run.cgroup) {
    EXPECT_FALSE(fs::exists(*run.cgroup));
  }
  if (earlier_scope) cgroup::remove(*earlier_scope);

  (*child)->signal_group(SIGTERM);
  while (auto line = out.next()) lines.push_back(*line);
  auto st = (*child)->wait_for(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace korvane
