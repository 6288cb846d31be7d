// The real executable, started headless on a HOME that holds sessions of an
// earlier run: the orphaned standalone one is failed on disk before start-up
// completes, the task session and the finished one stay byte for byte.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "events/session.hpp"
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

  process::Command cmd;
  cmd.program = KORVANE_BINARY_DIR "/korvane";
  cmd.env = process::Env::current();
  cmd.env.set("HOME", home.path().string())
      .set("XDG_RUNTIME_DIR", home.path().string())
      .set("KORVANE_SHELL", "headless")
      .set("SHELL", "/bin/sh")
      .set("PATH", "/usr/bin:/bin")
      .unset("SPDLOG_LEVEL");
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().chain();
  process::LineReader out((*child)->stdout_fd());
  std::vector<std::string> lines;
  bool ready = false;
  while (auto line = out.next()) {
    lines.push_back(*line);
    if (line->find("korvane_lib: start-up complete") != std::string::npos) {
      ready = true;
      break;
    }
  }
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

}  // namespace
}  // namespace korvane
