/*
 * Exercises the writing of MCP server entries into JSON config files, with real files under
 * temporary directories and HOME and PATH pointed at them. The path under test has two stages:
 * from_context turns ids and the environment into a McpScope, and build_stdio_spec turns that into
 * command, arguments, working directory and environment. The write functions then place the entry
 * in a task file, a project's .mcp.json or a provider's discovery file. Because the environment is
 * read along the way, a test has to set its variables before it builds the scope.
 */
#include "daemon/mcp.hpp"

#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "daemon_fixture.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

namespace korvane::daemon {
namespace {

namespace fs = std::filesystem;
using korvane::testing::run_co;
using korvane::testing::TempDir;
using testing::ScopedEnv;

// A failed read is recorded as a test failure and gives empty text, so the caller's comparisons
// still run and no missing value is dereferenced.
std::string read(const fs::path& p) {
  auto text = fsutil::read_file(p);
  EXPECT_TRUE(text) << p;
  return text ? *text : "";
}

class McpTest : public ::testing::Test {
 protected:
  // The directories are declared before the guards because the guards' initializers call
  // home.path() and bin.path(), and members are built in declaration order. Destruction runs the
  // other way, so the guards go before the directories they name.
  TempDir home;
  TempDir bin;  // PATH for the launcher lookup
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv path_env{"PATH", bin.path().string()};
  // Both overrides start out unset, so values from the developer's own shell can't change the
  // launcher or backend folder that the tests expect.
  ScopedEnv backend_env{"KORVANE_BACKEND_DIR", std::nullopt};
  ScopedEnv launcher_env{"KORVANE_MCP_LAUNCHER", std::nullopt};
  boost::asio::io_context io;
};

TEST_F(McpTest, TaskScopeFileWithUvOnPath) {
  // PATH holds just this directory, so the stub decides the lookup: with it the command is "uv",
  // without it the result would be "python3".
  bin.script("uv", "#!/bin/sh\nexit 0\n");
  auto scope = McpScope::from_context("", "p1", "t1", std::string("i1"), std::nullopt);
  auto written = run_co(io, mcp::write_task_scope_config(scope));
  ASSERT_TRUE(written) << written.error().chain();
  EXPECT_EQ(*written, home.path() / ".korvane/tasks/t1/mcp.json");
  // With KORVANE_BACKEND_DIR unset, the working directory is derived from HOME.
  std::string backend = (home.path() / "workspaces/korvane/backend").string();
  // The whole text is compared, which pins the two-space indent, the ascending keys and the
  // missing final newline. No user or mode was given, so those variables are absent and not
  // written as null or empty.
  EXPECT_EQ(read(*written),
            "{\n  \"mcpServers\": {\n    \"korvane\": {\n      \"args\": [\n        \"run\",\n        \"--no-sync\",\n"
            "        \"python\",\n        \"-m\",\n        \"app.mcp\"\n      ],\n      \"command\": \"uv\",\n"
            "      \"cwd\": \"" + backend + "\",\n      \"env\": {\n        \"KORVANE_MCP_ISSUE_ID\": \"i1\",\n"
            "        \"KORVANE_MCP_PROJECT_ID\": \"p1\",\n        \"KORVANE_MCP_TASK_ID\": \"t1\"\n      }\n    }\n  }\n}");

  // A second write of the same task replaces the file.
  auto again = McpScope::from_context("", "p2", "t1", std::nullopt, std::nullopt);
  ASSERT_TRUE(run_co(io, mcp::write_task_scope_config(again)));
  // The path depends on the task id alone: "p2" lands in the file that held "p1", and nothing of
  // the first write is merged in.
  EXPECT_NE(read(*written).find("\"p2\""), std::string::npos);
  EXPECT_EQ(read(*written).find("\"p1\""), std::string::npos);
}

TEST_F(McpTest, LauncherAndBackendFolderChoices) {
  // One row of inputs and expected results; an empty launcher_env means that the variable is
  // unset.
  struct Case {
    std::optional<std::string> launcher_env;
    bool uv_on_path;
    std::string command;
    std::vector<std::string> args;
  };
  const std::vector<std::string> uv_args = {"run", "--no-sync", "python", "-m", "app.mcp"};
  const std::vector<std::string> py_args = {"-m", "app.mcp"};
  // Without an override, uv is taken if PATH has it, else python3. An override wins over the
  // lookup: "uv" is used though PATH lacks it, and the python path is used though uv is there. The
  // arguments follow the chosen command, so just the uv rows get "run --no-sync python" in front.
  for (const Case& c : {Case{std::nullopt, false, "python3", py_args}, Case{std::nullopt, true, "uv", uv_args},
                        Case{"uv", false, "uv", uv_args}, Case{"/opt/py/bin/python", true, "/opt/py/bin/python", py_args}}) {
    TempDir path;
    if (c.uv_on_path) path.script("uv", "#!/bin/sh\n");
    // These guards live for one pass and hide the fixture's PATH, so a stub from one row can't be
    // found by the next.
    ScopedEnv p("PATH", path.path().string());
    ScopedEnv l("KORVANE_MCP_LAUNCHER", c.launcher_env);
    auto spec = mcp::build_stdio_spec(McpScope::from_context("", "p", "t", std::nullopt, std::nullopt));
    EXPECT_EQ(spec.command, c.command) << c.launcher_env.value_or("-") << c.uv_on_path;
    EXPECT_EQ(spec.args, c.args);
  }
  ScopedEnv b("KORVANE_BACKEND_DIR", "/srv/backend");
  EXPECT_EQ(mcp::build_stdio_spec(McpScope::from_context("", "p", "t", std::nullopt, std::nullopt)).cwd, "/srv/backend");
  ScopedEnv nohome("HOME", std::nullopt);
  // Hides the "/srv/backend" value set above; otherwise the fallback for a missing HOME would not
  // be reached.
  ScopedEnv nob("KORVANE_BACKEND_DIR", std::nullopt);
  EXPECT_EQ(McpScope::from_context("", "p", "t", std::nullopt, std::nullopt).backend_dir,
            fs::path("./workspaces/korvane/backend"));
  // The backend folder has a relative fallback, but the task file does not: without HOME the write
  // fails instead of landing in the current directory.
  EXPECT_EQ(run_co(io, mcp::write_task_scope_config(McpScope::from_context("", "p", "t", {}, {}))).error().message(),
            "HOME not set");
}

TEST_F(McpTest, EnvironmentOfTheEntry) {
  // Goes through both stages, so an expected map covers what from_context drops as well as what
  // build_stdio_spec emits.
  auto env_of = [](std::string user, std::string task, std::optional<std::string> issue,
                   std::optional<std::string> mode) {
    return mcp::build_stdio_spec(McpScope::from_context(user, "p", task, issue, mode)).env;
  };
  using Env = std::map<std::string, std::string>;
  EXPECT_EQ(env_of("", "", std::nullopt, std::nullopt), (Env{{"KORVANE_MCP_PROJECT_ID", "p"}}));
  // Empty values are not treated alike: an empty issue id that is present is kept as an empty
  // variable, while an empty mode, user or task id leaves its variable out.
  EXPECT_EQ(env_of("", "t", std::string(""), std::string("")),
            (Env{{"KORVANE_MCP_ISSUE_ID", ""}, {"KORVANE_MCP_PROJECT_ID", "p"}, {"KORVANE_MCP_TASK_ID", "t"}}));
  EXPECT_EQ(env_of("u", "t", std::nullopt, std::string("m")),
            (Env{{"KORVANE_MCP_MODE_ID", "m"}, {"KORVANE_MCP_PROJECT_ID", "p"}, {"KORVANE_MCP_TASK_ID", "t"},
                 {"KORVANE_MCP_USER_ID", "u"}}));
}

TEST_F(McpTest, ProjectFileIsMergedAndKeepsOtherServers) {
  TempDir project;
  // The "db" keys are deliberately out of order (command, z, a) so that the sorting check further
  // down has something to show.
  korvane::testing::write_file(project.path() / ".mcp.json",
                               R"({"other": 1, "mcpServers": {"korvane": {"command": "old"}, "db": {"command": "pg", "z": 1, "a": 2}}})");
  auto scope = McpScope::from_context("", "p1", "t1", std::string("i1"), std::string("m1"));
  auto written = run_co(io, mcp::write_project_mcp_json(project.path(), scope));
  ASSERT_TRUE(written) << written.error().chain();
  auto doc = json::to_tree(*json::parse(read(*written)));
  EXPECT_EQ(doc["other"], 1);
  EXPECT_EQ(doc["mcpServers"]["db"], json::Value::parse(R"({"command": "pg", "z": 1, "a": 2})"));
  // The scope also has a task, an issue and a mode, yet the project file gets the project id
  // alone. The old "command" entry is replaced under the same key.
  EXPECT_EQ(doc["mcpServers"]["korvane"]["env"], json::Value::parse(R"({"KORVANE_MCP_PROJECT_ID": "p1"})"));
  // Keys in ascending order, the kept objects too.
  std::string text = read(*written);
  EXPECT_LT(text.find("\"mcpServers\""), text.find("\"other\""));
  EXPECT_LT(text.find("\"a\": 2"), text.find("\"command\": \"pg\""));
  EXPECT_NE(text.back(), '\n');

  // No file yet: a new one with only the entry.
  TempDir fresh;
  ASSERT_TRUE(run_co(io, mcp::write_project_mcp_json(fresh.path(), scope)));
  EXPECT_EQ(json::to_tree(*json::parse(read(fresh.path() / ".mcp.json")))["mcpServers"].size(), 1u);
}

TEST_F(McpTest, UnreadableProjectFilesAreLeftUntouched) {
  auto scope = McpScope::from_context("", "p1", "t1", std::nullopt, std::nullopt);
  // Three ways to be unusable: no JSON at all, JSON whose root is no object, and an object whose
  // mcpServers is an array. Replacing any of them with a new document would lose the user's text.
  for (std::string body : {"not json", "[1, 2]", R"({"mcpServers": []})"}) {
    TempDir project;
    korvane::testing::write_file(project.path() / ".mcp.json", body);
    auto r = run_co(io, mcp::write_project_mcp_json(project.path(), scope));
    EXPECT_FALSE(r) << body;
    if (!r) {
      // The file name is looked for in the whole error chain, so it may come from an outer or an
      // inner error.
      EXPECT_NE(r.error().chain().find(".mcp.json"), std::string::npos) << r.error().chain();
    }
    EXPECT_EQ(read(project.path() / ".mcp.json"), body);
  }
}

TEST_F(McpTest, DiscoveryFileOnlyForCursor) {
  auto scope = McpScope::from_context("", "p1", "t1", std::string("i1"), std::nullopt);
  TempDir project;
  auto none = run_co(io, mcp::write_provider_discovery_config("codex", project.path(), scope));
  ASSERT_TRUE(none);
  // Two layers: the outer result says that the call succeeded, the inner optional is empty because
  // this provider gets no file.
  EXPECT_FALSE(*none);
  EXPECT_TRUE(run_co(io, mcp::write_provider_discovery_config("claude", project.path(), scope)).value() == std::nullopt);
  EXPECT_FALSE(fs::exists(project.path() / ".cursor"));

  auto made = run_co(io, mcp::write_provider_discovery_config("cursor", project.path(), scope));
  ASSERT_TRUE(made && *made);
  EXPECT_EQ(**made, project.path() / ".cursor/mcp.json");
  auto doc = json::to_tree(*json::parse(read(**made)));
  // Unlike the project file, the discovery file carries the task id.
  EXPECT_EQ(doc["mcpServers"]["korvane"]["env"]["KORVANE_MCP_TASK_ID"], "t1");

  TempDir listed;
  korvane::testing::write_file(listed.path() / ".cursor/mcp.json", R"({"mcpServers": {"lint": {"command": "l"}}})");
  ASSERT_TRUE(run_co(io, mcp::write_provider_discovery_config("cursor", listed.path(), scope)));
  auto merged = json::to_tree(*json::parse(read(listed.path() / ".cursor/mcp.json")));
  EXPECT_TRUE(merged["mcpServers"].contains("lint"));
  EXPECT_TRUE(merged["mcpServers"].contains("korvane"));
}

TEST_F(McpTest, WriteFailuresNameThePlace) {
  TempDir root;
  // A regular file where a directory is needed makes the later steps fail for any user, with no
  // need to change permissions.
  korvane::testing::write_file(root.path() / "file", "x");
  auto spec = mcp::build_stdio_spec(McpScope::from_context("", "p", "t", std::nullopt, std::nullopt));
  auto r = run_co(io, mcp::write_mcp_config(root.path() / "file/sub/mcp.json", spec));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create_dir_all " + (root.path() / "file/sub").string());
  auto w = run_co(io, mcp::write_project_mcp_json(root.path() / "file", McpScope::from_context("", "p", "", {}, {})));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "write " + (root.path() / "file/.mcp.json").string());
  // A task id that is no plain path part never becomes a folder.
  EXPECT_FALSE(run_co(io, mcp::write_task_scope_config(McpScope::from_context("", "p", "../x", {}, {}))));
}

// A committed .cursor link, or a .mcp.json link, would carry the write out
// of the project: both are refused and nothing outside changes.
TEST_F(McpTest, LinksOutOfTheProjectAreNotWrittenThrough) {
  const fs::path project = home.path() / "project";
  const fs::path outside = home.path() / "outside";
  fs::create_directories(project);
  fs::create_directories(outside);
  // The target is valid and mergeable JSON, so a refusal below must come from the link and not
  // from the parser.
  korvane::testing::write_file(outside / "mcp.json", R"({"mcpServers":{"theirs":{}}})");
  fs::create_directory_symlink(outside, project / ".cursor");
  fs::create_symlink(outside / "mcp.json", project / ".mcp.json");
  auto scope = McpScope::from_context("", "p1", "t1", std::nullopt, std::nullopt);
  auto discovery = run_co(io, mcp::write_provider_discovery_config("cursor", project, scope));
  ASSERT_FALSE(discovery);
  EXPECT_NE(discovery.error().chain().find("symbolic link that leaves"), std::string::npos)
      << discovery.error().chain();
  auto merged = run_co(io, mcp::write_project_mcp_json(project, scope));
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().chain().find("symbolic link that leaves"), std::string::npos) << merged.error().chain();
  EXPECT_EQ(read(outside / "mcp.json"), R"({"mcpServers":{"theirs":{}}})");
  std::size_t entries = 0;
  // Counting the entries catches a stray file that the content comparison above would miss.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(outside)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file either
  // A link that stays inside the project is followed.
  fs::remove(project / ".cursor");
  fs::create_directories(project / "config/cursor");
  // The outside link was removed first because a symlink can't be created over an existing name;
  // removing it deletes the link, not the folder behind it.
  fs::create_directory_symlink(project / "config/cursor", project / ".cursor");
  ASSERT_TRUE(run_co(io, mcp::write_provider_discovery_config("cursor", project, scope)));
  EXPECT_NE(read(project / "config/cursor/mcp.json").find("korvane"), std::string::npos);
}

}  // namespace
}  // namespace korvane::daemon
