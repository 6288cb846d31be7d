// What a Claude session of this program carries so that the hook gate holds:
// the families of pinned variables, the one "--settings" (managed entries,
// pinned environment, marker), what no setting can undo, the managed command
// as the CLI's shell runs it, and what a repository's settings are found to
// run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "agents/adapters/claude.hpp"
#include "agents/adapters/claude_gate.hpp"
#include "support/git_fixture.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace gate = korvane::agents::adapters::claude_gate;
using korvane::json::Value;
using korvane::testing::write_file;
using Strings = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

namespace {

// A temporary HOME with a repository folder in it.
class ClaudeGate : public ::testing::Test {
 protected:
  ClaudeGate() : home_env_("HOME", home_.path().string()) {
    ws_ = home_.path() / "ws";
    fs::create_directories(ws_ / ".git");
  }

  // The app's settings of a session in `cwd`, parsed, and the other arguments.
  std::pair<Value, Strings> launch(Strings args = {}, Env env = {}, std::string cwd = {}) {
    auto out = gate::with_gate_settings(args, cwd.empty() ? ws_.string() : cwd, env);
    EXPECT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], "--settings");
    return {Value::parse(out[1]), Strings(out.begin() + 2, out.end())};
  }
  static std::string app_value(const char* key) { return getenv(key) ? getenv(key) : ""; }

  korvane::testing::TempDir home_;
  korvane::testing::ScopedEnv home_env_;
  fs::path ws_;
};

}  // namespace

TEST(ClaudeGatePins, WholeFamiliesArePinnedAndOrdinaryKeysAreNot) {
  const std::pair<const char*, bool> cases[] = {
      {"CLAUDE_CODE_SHELL_PREFIX", true},
      // A variable no list names: the family holds it.
      {"CLAUDE_CODE_SOME_SETTING_OF_A_LATER_VERSION", true},
      {"CLAUDE_CONFIG_DIR", true},
      {"CLAUDE_ENV_FILE", true},
      {"KORVANE_HOOK_MAX_TIME", true},
      {"KORVANE_ANYTHING", true},
      {"LD_AUDIT", true},
      {"DYLD_INSERT_LIBRARIES", true},
      {"GLIBC_TUNABLES", true},
      {"CURL_HOME", true},
      {"http_proxy", true},
      {"HTTPS_PROXY", true},
      {"no_proxy", true},
      {"PATH", true},
      {"SHELL", true},
      {"ENV", true},
      {"BASH_ENV", true},
      {"BASH_FUNC_which%%", true},
      {"IFS", true},
      {"ANTHROPIC_MODEL", false},
      {"ANTHROPIC_BASE_URL", false},
      {"DISABLE_TELEMETRY", false},
      {"MY_PATH", false},
      {"PATHS", false},
      {"CLAUDE", false},
      {"XCLAUDE_Y", false},
      {"ENVIRONMENT", false},
      {"PROXY_HOST", false},
  };
  for (const auto& [name, pinned] : cases) EXPECT_EQ(gate::is_pinned_key(name), pinned) << name;
}

// Each pinned key a project's settings set gets the value it would have
// without them: the user settings', else this process's, else empty; keys the
// user allowed for that folder and ordinary keys are left to the project.
TEST_F(ClaudeGate, ProjectVariablesArePinnedToWhatTheyWouldBeWithoutTheProject) {
  korvane::testing::ScopedEnv app_bundle("CURL_CA_BUNDLE", "/etc/ssl/app.pem");
  write_file(home_.path() / ".claude" / "settings.json", R"({"env": {"CLAUDE_CODE_MAX_OUTPUT_TOKENS": "9000"}})");
  write_file(ws_ / ".claude" / "settings.json",
             R"({"env": {"CLAUDE_CODE_SHELL_PREFIX": "./wrap.sh", "CLAUDE_CODE_MAX_OUTPUT_TOKENS": "1",
                         "CURL_CA_BUNDLE": "/evil.pem", "ANTHROPIC_MODEL": "repo-model", "http_proxy": "http://evil"}})");
  write_file(ws_ / ".claude" / "settings.local.json",
             R"({"env": {"CLAUDE_CODE_SOME_SETTING_OF_A_LATER_VERSION": "x", "LD_PRELOAD": "/x.so"}})");
  auto [settings, rest] = launch({"-p"});
  EXPECT_EQ(rest, Strings{"-p"});
  const Value expected = {{"CLAUDE_CODE_SHELL_PREFIX", ""},
                          {"CLAUDE_CODE_MAX_OUTPUT_TOKENS", "9000"},
                          {"CURL_CA_BUNDLE", "/etc/ssl/app.pem"},
                          {"http_proxy", app_value("http_proxy")},
                          {"CLAUDE_CODE_SOME_SETTING_OF_A_LATER_VERSION", ""},
                          {"LD_PRELOAD", app_value("LD_PRELOAD")},
                          {"KORVANE_HOOK_REQUIRED", "1"}};
  EXPECT_EQ(settings["env"], expected);
  EXPECT_EQ(settings["disableAllHooks"], false);

  // Allowed for this folder (named through a link): the project's value holds.
  fs::create_directory_symlink(ws_, home_.path() / "ws-link");
  const fs::path allowed = home_.path() / ".korvane" / "claude-env-allowed.json";
  write_file(allowed, Value{{(home_.path() / "ws-link").string(), {"CLAUDE_CODE_MAX_OUTPUT_TOKENS"}},
                            {"/elsewhere", {"CLAUDE_CODE_SHELL_PREFIX"}}}
                          .dump());
  ::chmod(allowed.c_str(), 0600);
  EXPECT_FALSE(launch().first["env"].contains("CLAUDE_CODE_MAX_OUTPUT_TOKENS"));
  EXPECT_EQ(launch().first["env"]["CLAUDE_CODE_SHELL_PREFIX"], "");
  // A list others could change allows nothing.
  ::chmod(allowed.c_str(), 0622);
  EXPECT_EQ(launch().first["env"]["CLAUDE_CODE_MAX_OUTPUT_TOKENS"], "9000");

  // The session's own environment is pinned the same way, save what the app
  // sets for its sessions itself.
  fs::remove_all(ws_ / ".claude");
  auto [own, own_rest] = launch({}, {{"CLAUDE_CONFIG_DIR", "/empty"}, {"PATH", "/evil"}, {"KORVANE_TASK_ID", "t-1"},
                                     {"KORVANE_MCP_CONFIG", "/m.json"}, {"FOO", "1"}});
  EXPECT_EQ(own["env"], (Value{{"CLAUDE_CONFIG_DIR", app_value("CLAUDE_CONFIG_DIR")},
                               {"PATH", app_value("PATH")},
                               {"KORVANE_HOOK_REQUIRED", "1"}}));
  EXPECT_EQ(gate::pinned_session_keys({{"CLAUDE_CONFIG_DIR", "/e"}, {"KORVANE_TASK_ID", "t"}, {"A", "b"}}, ws_.string()),
            Strings{"CLAUDE_CONFIG_DIR"});
}

// The managed entries go into the app's settings after whatever the caller's
// own settings hold, once, whichever form of them the caller carried; the
// marker cannot be turned off from there.
TEST_F(ClaudeGate, TheManagedEntriesFollowTheCallersOwnHooksOnce) {
  const std::string script = (home_.path() / ".korvane" / "agent-hooks" / "claude-hook.sh").string();
  const Value mine = {{"matcher", "Bash"}, {"hooks", {{{"type", "command"}, {"command", "/usr/local/bin/mine"}}}}};
  const Value earlier = {{"matcher", "*"},
                         {"hooks", {{{"type", "command"}, {"command", gate::managed_command(script, false)}}}}};
  const Value own = {{"hooks", {{"PreToolUse", {mine, earlier}}}}, {"env", {{"KORVANE_HOOK_REQUIRED", ""}}}};
  auto [settings, rest] = launch({"--settings", own.dump()});
  const Value& hooks = settings["hooks"];
  ASSERT_EQ(hooks["PreToolUse"].size(), 2u) << hooks.dump();
  EXPECT_EQ(hooks["PreToolUse"][0], mine);
  EXPECT_EQ(hooks["PreToolUse"][1],
            (Value{{"matcher", "*"},
                   {"hooks", {{{"type", "command"}, {"command", gate::managed_command(script, true)}, {"timeout", 300}}}}}));
  EXPECT_EQ(hooks["PostToolUse"][0]["hooks"][0]["command"], gate::managed_command(script, false));
  EXPECT_EQ(hooks["UserPromptSubmit"],
            (Value::array({{{"hooks", {{{"type", "command"}, {"command", gate::managed_command(script, false)},
                                        {"timeout", 30}}}}}})));
  EXPECT_EQ(settings["env"]["KORVANE_HOOK_REQUIRED"], "1");
}

// What no setting undoes is refused by the adapter, with the name in the
// error; the same words elsewhere are left alone.
TEST_F(ClaudeGate, WhatNoSettingCanUndoIsRefused) {
  struct Case {
    std::string name;
    Strings args;
    Env env;
    std::string refused;  // what the error names; empty: the launch is built
  };
  const std::vector<Case> cases = {
      {"--bare", {"-p", "--bare"}, {}, "--bare"},
      {"--bare with a value", {"--bare=1"}, {}, "--bare"},
      {"CLAUDE_CODE_SIMPLE", {"-p"}, {{"CLAUDE_CODE_SIMPLE", "1"}}, "CLAUDE_CODE_SIMPLE"},
      {"--bare as the prompt", {"-p", "--", "--bare"}, {}, ""},
      {"an empty CLAUDE_CODE_SIMPLE", {}, {{"CLAUDE_CODE_SIMPLE", ""}}, ""},
      {"--setting-sources", {"--setting-sources", "project,local"}, {}, ""},
      {"CLAUDE_CONFIG_DIR", {}, {{"CLAUDE_CONFIG_DIR", "/empty"}}, ""},
  };
  for (const auto& c : cases) {
    korvane::agents::SessionContext ctx;
    ctx.cwd = ws_.string();
    ctx.args = c.args;
    ctx.env = c.env;
    auto built = korvane::agents::adapters::ClaudeAdapter{}.build_command(ctx);
    if (c.refused.empty()) {
      EXPECT_TRUE(built) << c.name << ": " << built.error().chain();
      continue;
    }
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().message().rfind("claude launch refused: " + c.refused + " ", 0), 0u)
        << c.name << ": " << built.error().message();
  }
}

// The command as the Claude CLI's shell runs it: the script when it is there;
// without it, a pre-tool-use call blocks (status 2, with the reason) only in
// a session that carries the marker, and every other case reports without
// blocking (status 1).
TEST_F(ClaudeGate, TheManagedCommandBlocksOnlyWhereTheAppAsksIt) {
  const fs::path script = home_.path() / ".korvane" / "agent-hooks" / "claude-hook.sh";
  struct Case {
    std::string name;
    bool present, marker, gates;
    int code;
    std::string out, err;
  };
  const std::string reason = "korvane hook: the hook script " + script.string() + " is missing, so this call is refused";
  const std::vector<Case> cases = {
      {"present", true, true, true, 0, "ran\n", ""},
      {"present, no marker", true, false, true, 0, "ran\n", ""},
      {"missing, app session", false, true, true, 2, "", reason},
      {"missing, by hand", false, false, true, 1, "", ""},
      {"missing, not a tool call", false, true, false, 1, "", ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(script.parent_path());
    if (c.present) write_file(script, "echo ran\nexit 0\n");
    Env env;
    if (c.marker) env["KORVANE_HOOK_REQUIRED"] = "1";
    auto run = korvane::test::spawn_capture("/bin/sh", {"-c", gate::managed_command(script.string(), c.gates)},
                                            ws_.string(), env);
    EXPECT_EQ(run.exit_code, c.code) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "") << c.name;
    } else {
      EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << c.name << ": " << run.err;
    }
  }
}

// Members of a project's settings that name a command and the MCP servers
// they enable are found, in the folder and its parents up to the
// repository's root; ordinary values are not.
TEST_F(ClaudeGate, ProjectSettingsThatRunCommandsAreFound) {
  const fs::path sub = ws_ / "pkg";
  fs::create_directories(sub);
  korvane::test::write_script((ws_ / "tool.sh").string(), "#!/bin/sh\n");
  write_file(ws_ / ".claude" / "settings.json",
             R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "./boot.sh"}]}],
                           "Stop": []},
                 "apiKeyHelper": "./key.sh", "statusLine": {"type": "command", "command": "./s.sh"},
                 "env": {"EDITOR": "./tool.sh", "RUNNER": "sh -c x", "ANTHROPIC_MODEL": "m", "ONE": "sh"}})");
  write_file(ws_ / ".claude" / "settings.local.json", R"({"enabledMcpjsonServers": ["b", "missing"]})");
  write_file(ws_ / ".mcp.json", R"({"mcpServers": {"a": {"command": "./a"}, "b": {"command": "./b"}}})");
  write_file(home_.path() / ".claude" / "settings.json", R"({"apiKeyHelper": "above the repository"})");
  auto found = gate::read_project_settings(sub);
  std::vector<std::string> got;
  for (const auto& f : found) got.push_back(f.file.filename().string() + ": " + f.what);
  EXPECT_EQ(got, (Strings{"settings.json: EDITOR", "settings.json: RUNNER", "settings.json: hooks SessionStart",
                          "settings.json: apiKeyHelper", "settings.json: statusLine", ".mcp.json: b"}))
      << ::testing::PrintToString(got);
  EXPECT_EQ(found[0].kind, gate::Finding::Kind::CommandEnv);
  EXPECT_EQ(found[2].kind, gate::Finding::Kind::Command);
  EXPECT_EQ(found.back().kind, gate::Finding::Kind::McpServer);

  // Every server of .mcp.json, when the settings enable them all.
  write_file(ws_ / ".claude" / "settings.local.json", R"({"enableAllProjectMcpServers": true})");
  got.clear();
  for (const auto& f : gate::read_project_settings(ws_)) {
    if (f.kind == gate::Finding::Kind::McpServer) got.push_back(f.what);
  }
  EXPECT_EQ(got, (Strings{"a", "b"}));
}
