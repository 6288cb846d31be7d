// Saves of the policy, preference and note commands on a HOME whose disk is
// full (a small file system of its own, filled for real): the page gets the
// command's own message first, then the operating system's cause.
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "commands/app_state_fixture.hpp"
#include "commands/command_fixture.hpp"
#include "memory/session_memory.hpp"
#include "support/small_fs.hpp"

namespace korvane::commands {
namespace {

namespace fs = std::filesystem;
using json::Value;
using korvane::testing::CommandShell;
using korvane::testing::ScopedEnv;
using korvane::testing::TempDir;

TEST(FullHome, EachSaveNamesWhatFailedAndThatTheDiskIsFull) {
  korvane::testing::SmallFilesystem disk(24 * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  testing::AppStateFixture fixture;
  ScopedEnv home("HOME", disk.path().string());
  const fs::path data = disk.path() / ".korvane";
  const std::string sid = "123e4567-e89b-12d3-a456-426614174000";
  // A note goes into a session memory that exists.
  auto memory = memory::SessionMemory::make_new(sid, "claude", "/w");
  ASSERT_TRUE(memory.save_blocking(data));
  TempDir repo;  // elsewhere: only the trust record lies in the full HOME
  CommandShell shell;
  shell.app()->manage(fixture.state);
  disk.fill();

  const std::string full = ": No space left on device (os error 28)";
  struct Case {
    std::string command;
    Value args;
    std::string message;  // what the command's own message is
  };
  const Case cases[] = {
      {"hook_policy_save", {{"config", Value::object()}}, "writing " + (data / "hook-policy.json").string()},
      {"update_supervisor_preferences", {{"preferences", {{"auto_start_daemon", false}}}}, "writing config file"},
      {"runtime_save_notepad_manual_note",
       {{"args", {{"session_id", sid}, {"content", "a note"}}}},
       "writing " + memory::memory_json_path(data, sid).string()},
      {"ai_policy_save",
       {{"repoPath", repo.path().string()}, {"config", {{"version", 1}}}},
       "recording the policy to save at " + (repo.path() / ".tamrel" / "ai-policy.json").string() + " in " +
           (data / "trusted-project-policies.json").string()},
  };
  for (const auto& c : cases) {
    auto answer = shell.invoke(c.command, c.args);
    EXPECT_EQ(korvane::testing::error_text(answer), c.message + full) << c.command;
  }
  // A read that fails for no reason of the system's keeps the message alone.
  disk.free();
  korvane::testing::write_file(data / "hook-policy.json", "{\"version\": ");
  EXPECT_EQ(korvane::testing::error_text(shell.invoke("hook_policy_get", Value::object())),
            "parsing " + (data / "hook-policy.json").string());
}

}  // namespace
}  // namespace korvane::commands
