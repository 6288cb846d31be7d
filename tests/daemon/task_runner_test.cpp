/*
 * Checks the small rules that shape a daemon task: blocked environment keys, the missing-root
 * message, the project root, post-session options, isolation, allow patterns and short ids. Those
 * tests call a rule with literal input and compare the result. The last test works on disk
 * instead: it points HOME at a temporary directory and runs the task_workdir coroutine on an
 * io_context through run_co, so HOME must be set before the call.
 */
#include "daemon/task_runner.hpp"

#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "daemon_fixture.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

namespace korvane::daemon::task_runner {
namespace {

namespace fs = std::filesystem;
using korvane::testing::run_co;
using korvane::testing::TempDir;
using testing::ScopedEnv;

TEST(TaskRunnerRules, EnvKeyBlocklistIsExact) {
  // Every loader variable, not only the well-known ones: each can load code.
  for (std::string k : {"PATH", "KORVANE_TASK_ID", "KORVANE_", "KORVANE_X", "LD_PRELOAD", "LD_LIBRARY_PATH",
                        "DYLD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES", "DYLD_FALLBACK_LIBRARY_PATH", "LD_AUDIT",
                        "LD_PROFILE", "LD_DEBUG_OUTPUT", "LD_PRELOADX", "DYLD_FRAMEWORK_PATH", "GLIBC_TUNABLES"})
    EXPECT_TRUE(is_env_key_blocked(k)) << k;
  // Near misses that must stay allowed. Matching respects case and does not trim, "KORVANE" lacks
  // the underscore that the blocked "KORVANE_" has, and "LDFLAGS" does not start with "LD_".
  for (std::string k : {"KORVANE", "korvane_x", "Path", " PATH", "PATH ", "HOME", "ld_audit", " LD_AUDIT", "LDFLAGS",
                        "OLD_PATH", ""})
    EXPECT_FALSE(is_env_key_blocked(k)) << k;
}

TEST(TaskRunnerRules, MissingProjectRootMessage) {
  MissingRootFacts f{std::string("mbp"), "d1", "r1", std::string("p1"), std::nullopt};
  EXPECT_EQ(missing_project_root_message(f),
            "local_path_not_configured: device \"mbp\" (daemon=d1, runtime=r1) has no project root for this task."
            " project=p1 Open SPA \u2192 Project Settings \u2192 Local Paths, pick the tab for \"mbp\", and set the "
            "project root.");
  // With no device name the daemon id "d1" stands in for it, both at the start and in the closing
  // advice. The project part vanishes without leaving a double space.
  MissingRootFacts bare{std::nullopt, "d1", "r1", std::nullopt, std::nullopt};
  EXPECT_EQ(missing_project_root_message(bare),
            "local_path_not_configured: device \"d1\" (daemon=d1, runtime=r1) has no project root for this task."
            " Open SPA \u2192 Project Settings \u2192 Local Paths, pick the tab for \"d1\", and set the project root.");
  // When both are known, project comes before issue, each followed by one space.
  MissingRootFacts both{std::nullopt, "d1", "r1", std::string("p"), std::string("i")};
  EXPECT_NE(missing_project_root_message(both).find("task. project=p issue=i Open SPA"), std::string::npos);
}

TEST(TaskRunnerRules, ProjectRootIsUsedUntrimmed) {
  EXPECT_EQ(project_root_of(std::nullopt), std::nullopt);
  EXPECT_EQ(project_root_of(std::string("")), std::nullopt);
  // Blank text counts as no root, yet the next check keeps the spaces of " /r ": trimming decides
  // only whether the value is empty, never what is returned.
  EXPECT_EQ(project_root_of(std::string(" \t\n")), std::nullopt);
  EXPECT_EQ(project_root_of(std::string(" /r ")), " /r ");
  EXPECT_EQ(project_root_of(std::string("/r")), "/r");
}

TEST(TaskRunnerRules, PostSessionOptionsFromInput) {
  auto from = [](std::string text) { return post_session_from_input(json::Value::parse(text)); };
  // One switch is enough to get options back; the others stay off and the texts stay unset.
  auto commit = from(R"({"auto_commit": true})");
  ASSERT_TRUE(commit);
  EXPECT_FALSE(commit->auto_test);
  EXPECT_TRUE(commit->auto_commit);
  EXPECT_FALSE(commit->auto_pr);
  EXPECT_FALSE(commit->test_cmd_override || commit->commit_message_template || commit->pr_title_template ||
               commit->pr_body_template);
  auto pr = from(R"({"auto_pr": true})");
  ASSERT_TRUE(pr);
  EXPECT_FALSE(pr->auto_commit);
  EXPECT_TRUE(pr->auto_pr);
  // Only the JSON value true turns a switch on. The string "true", the number 1 and inputs that
  // are not objects give no options at all, rather than options with everything off.
  for (std::string off : {R"({"auto_commit": "true"})", R"({"auto_pr": 1})", "[true]", "{}", "null", "true"})
    EXPECT_FALSE(from(off)) << off;
  EXPECT_FALSE(post_session_from_input(std::nullopt));
}

TEST(TaskRunnerRules, IsolationAndAllowPatterns) {
  backend::ClaimedAgent a;
  // Each row is the isolated flag and the task limit, then the expected wanted, forced and
  // required. Row {false, 2} is forced because two tasks may run at once though isolation was not
  // asked for; {true, 2} is required but not forced, as the agent already asked.
  for (auto [iso, max, wanted, forced, required] : std::vector<std::tuple<bool, std::uint32_t, bool, bool, bool>>{
           {false, 0, false, false, false}, {false, 1, false, false, false}, {false, 2, true, true, true},
           {true, 1, true, false, false}, {true, 2, true, false, true}, {true, 3, true, false, true}}) {
    a.isolated_workdir = iso;
    a.max_concurrent_tasks = max;
    EXPECT_EQ(isolation_for(a).wanted, wanted) << iso << max;
    EXPECT_EQ(isolation_for(a).forced, forced) << iso << max;
    EXPECT_EQ(isolation_for(a).required, required) << iso << max;
  }
  a.allowed_tools = {"Bash", "Skill(b)"};
  // "Skill(b)" is already allowed and must not appear twice. The new patterns go after the
  // existing ones in the order given.
  add_allow_patterns(a, {"Skill(a)", "Skill(b)", "Skill(c)"});
  EXPECT_EQ(a.allowed_tools, (std::vector<std::string>{"Bash", "Skill(b)", "Skill(a)", "Skill(c)"}));
}

TEST(TaskRunnerRules, ShortTaskId) {
  EXPECT_EQ(short_task_id("abcde"), "abcde");
  EXPECT_EQ(short_task_id("0123456789abcdef0123456789abcdef0123"), "01234567");
  EXPECT_EQ(short_task_id("01234567"), "01234567");
  // The ninth byte continues a character: the whole id.
  EXPECT_EQ(short_task_id("0123456\xc3\xa9x"), "0123456\xc3\xa9x");
}

TEST(TaskRunnerRules, TaskFolderWithGitkeep) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  boost::asio::io_context io;
  auto folder = run_co(io, task_workdir("t-1"));
  ASSERT_TRUE(folder) << folder.error().chain();
  EXPECT_EQ(*folder, home.path() / ".korvane/tasks/t-1");
  EXPECT_EQ(*fsutil::read_file(*folder / ".gitkeep"), "");
  // An existing .gitkeep is left untouched.
  korvane::testing::write_file(*folder / ".gitkeep", "kept");
  ASSERT_TRUE(run_co(io, task_workdir("t-1")));
  EXPECT_EQ(*fsutil::read_file(*folder / ".gitkeep"), "kept");
  // A regular file where the tasks folder belongs.
  TempDir other;
  ScopedEnv h2("HOME", other.path().string());
  korvane::testing::write_file(other.path() / ".korvane/tasks", "file");
  auto bad = run_co(io, task_workdir("t-2"));
  ASSERT_FALSE(bad);
  // The message names the full task folder, not the "tasks" file that stands in the way.
  EXPECT_EQ(bad.error().message(), "creating task workdir at " + (other.path() / ".korvane/tasks/t-2").string());
  EXPECT_FALSE(run_co(io, task_workdir("../escape")));
}

}  // namespace
}  // namespace korvane::daemon::task_runner
