// The ten built-in adapters: identity, capabilities, launch commands, and
// launches run for real.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "agents/adapter.hpp"
#include "agents/adapters/claude.hpp"
#include "agents/adapters/shell.hpp"
#include "agents/parser.hpp"
#include "support/async_run.hpp"
#include "support/partials_print.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

using namespace korvane;
using namespace korvane::events;
using namespace korvane::agents;
using namespace korvane::agents::adapters;
using korvane::test::run_sync;

namespace {

using Strings = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// Gives a session with fixed id, folder and prompt, so the tests can compare whole commands
// against literals. Only the environment and the arguments vary. The prior session id stays unset,
// so a test that wants a resumed session has to set it.
SessionContext context(Env env = {}, Strings args = {}) {
  SessionContext c;
  c.session_id = "0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a";
  c.cwd = "/work/space";
  c.prompt = "fix the build";
  c.args = std::move(args);
  c.env = std::move(env);
  return c;
}

// A Claude launch's arguments: the app's settings (first, parsed) and the rest.
std::pair<json::Value, Strings> split_settings(const Strings& args) {
  // For {"--settings", "{...}", "-x"} this returns the parsed object and {"-x"}. When the option
  // is not first, or has no value after it, the whole list comes back as the rest, so the
  // comparison with the expected rest shows the misplaced option.
  if (args.size() < 2 || args[0] != "--settings") return {json::Value(), args};
  return {json::Value::parse(args[1]), Strings(args.begin() + 2, args.end())};
}

// Callers dereference the result unchecked, so `kind` has to be one of the kinds in the identity
// table; any other gives nullptr.
AdapterPtr builtin(std::string_view kind) {
  for (auto& a : builtin_adapters()) {
    if (a->kind() == kind) return a;
  }
  return nullptr;
}

}  // namespace

TEST(BuiltinAdapters, IdentityTable) {
  struct Row {
    std::string kind, name;
    Strings caps;
    bool stdin_prompt, app_server;
  };
  // The rows are matched to the adapters by position, and capabilities are compared as ordered
  // lists. Reordering either the built-in list or an adapter's tags therefore fails this test.
  const std::vector<Row> rows = {
      {"shell", "Shell", {"stream", "stdin"}, false, false},
      {"claude", "Claude Code", {"stream", "stdin", "interactive", "tool_use", "app_server"}, true, true},
      {"codex", "OpenAI Codex", {"stream", "stdin", "interactive", "history", "app_server"}, true, true},
      {"gemini", "Gemini CLI", {"stream", "stdin", "interactive", "vision", "history"}, true, false},
      {"openclaw", "OpenClaw", {"stream", "stdin", "interactive"}, true, false},
      {"copilot", "GitHub Copilot", {"stream", "stdin", "history"}, true, false},
      {"cursor", "Cursor Agent", {"stream", "stdin", "interactive", "tool_use", "history", "app_server"}, true, true},
      {"opencode", "OpenCode", {"stream", "stdin", "interactive", "tool_use", "history", "app_server"}, true, true},
      {"hermes", "Hermes ACP", {"stream", "stdin", "interactive"}, true, false},
      {"kimi", "Kimi ACP", {"stream", "stdin", "interactive"}, true, false},
  };
  auto all = builtin_adapters();
  // The loop below indexes `all` by row number, so a differing count has to stop the test here.
  ASSERT_EQ(all.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& a = *all[i];
    const auto& r = rows[i];
    EXPECT_EQ(a.kind(), r.kind);
    EXPECT_EQ(a.display_name(), r.name) << r.kind;
    EXPECT_EQ(a.capabilities(), r.caps) << r.kind;
    EXPECT_EQ(a.feeds_prompt_via_stdin(), r.stdin_prompt) << r.kind;
    EXPECT_EQ(a.supports_app_server(), r.app_server) << r.kind;
    // The "app_server" tag mirrors the operation.
    const auto caps = a.capabilities();
    EXPECT_EQ(std::find(caps.begin(), caps.end(), "app_server") != caps.end(), r.app_server) << r.kind;
    EXPECT_FALSE(a.is_custom()) << r.kind;
    EXPECT_EQ(a.encode_input("hi"), "hi\n");
    EXPECT_EQ(a.encode_approval_response("shell_y_n", "n"), "n\n");
  }
}

TEST(BuiltinAdapters, ParsersGenericExceptClaude) {
  // One assistant message holding one tool call: Claude's parser makes exactly one event of it,
  // while the other adapters see a line without any prompt in it and give none.
  const std::string json_line = R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{}}]}})";
  for (auto& a : builtin_adapters()) {
    for (auto s : {OutputStream::stdout_stream, OutputStream::stderr_stream}) {
      EXPECT_EQ(a->parse_line(s, "Continue? [Y/n]"), default_parse_line(s, "Continue? [Y/n]")) << a->kind();
      if (a->kind() == "claude") {
        EXPECT_EQ(a->parse_line(s, json_line), claude_parse_line(s, json_line));
        // The comparison above would also hold if both calls returned nothing, so the count is
        // checked separately.
        EXPECT_EQ(a->parse_line(s, json_line).size(), 1u);
      } else {
        EXPECT_TRUE(a->parse_line(s, json_line).empty()) << a->kind();
      }
    }
  }
}

TEST(StdinLaunch, ProgramArgumentsEnvironmentAndStreams) {
  const auto ctx = context({{"KORVANE_RUNTIME_BIN", "/opt/bin/codex"}, {"FOO", "1"}}, {"--model", "x"});
  auto cmd = builtin("codex")->build_command(ctx);
  ASSERT_TRUE(cmd);
  LaunchCommand expected;
  expected.program = "/opt/bin/codex";
  expected.args = {"--model", "x"};
  expected.cwd = "/work/space";
  // KORVANE_RUNTIME_BIN is used up in choosing the program, so of the two variables given only FOO
  // is left for the child.
  expected.env = {{"FOO", "1"}};
  EXPECT_EQ(*cmd, expected);
  // `expected` leaves the stream modes at their defaults, so comparing with it cannot tell what
  // those are; these lines state the values outright.
  EXPECT_EQ(cmd->stdin_mode, StdioMode::piped);
  EXPECT_EQ(cmd->stdout_mode, StdioMode::piped);
  EXPECT_EQ(cmd->stderr_mode, StdioMode::piped);
  EXPECT_FALSE(cmd->kill_on_drop);

  // Without the variable each tool runs its default program; the prompt is
  // never an argument and the variable never reaches the child.
  const std::vector<std::pair<std::string, std::string>> programs = {
      {"claude", "claude"}, {"codex", "codex"},     {"gemini", "gemini"},     {"openclaw", "openclaw"},
      {"copilot", "copilot"}, {"cursor", "cursor"}, {"opencode", "opencode"}, {"hermes", "hermes"},
      {"kimi", "kimi"}};
  // The shell adapter is absent from this list because it takes its prompt as an argument and
  // ignores the variable; the ShellLaunch tests cover it.
  for (const auto& [kind, program] : programs) {
    auto plain = builtin(kind)->build_command(context({{"FOO", "1"}}, {"--model", "x"}));
    ASSERT_TRUE(plain) << kind;
    EXPECT_EQ(plain->program, program);
    // Claude's sessions get the app's settings first (see ClaudeLaunch).
    auto [settings, rest] = kind == "claude" ? split_settings(plain->args) : std::pair{json::Value(), plain->args};
    if (kind == "claude") {
      EXPECT_EQ(settings["disableAllHooks"], false);
    }
    EXPECT_EQ(rest, (Strings{"--model", "x"})) << kind;
    EXPECT_EQ(plain->env, (Env{{"FOO", "1"}})) << kind;
    auto with_bin = builtin(kind)->build_command(context({{"KORVANE_RUNTIME_BIN", "/x/y"}}));
    ASSERT_TRUE(with_bin);
    EXPECT_EQ(with_bin->program, "/x/y") << kind;
    // The variable was the only entry in the session's environment, so removing it leaves the
    // child's additions empty.
    EXPECT_TRUE(with_bin->env.empty()) << kind;
  }
}

TEST(ClaudeLaunch, McpConfigAndResume) {
  struct Case {
    std::string name;
    Env env;
    // Unset and empty are separate inputs here, and both must leave out "--resume".
    std::optional<std::string> prior;
    Strings args;
    Strings expected;
  };
  // The expected lists fix the order: the MCP option, then the resume option, then the caller's
  // arguments. An MCP path or prior id that is empty or starts with "-" drops its option together
  // with the value, and does not affect the other one.
  const std::vector<Case> cases = {
      {"nothing extra", {}, std::nullopt, {"-x"}, {"-x"}},
      {"empty MCP path", {{"KORVANE_MCP_CONFIG", ""}}, std::nullopt, {"-x"}, {"-x"}},
      {"both", {{"KORVANE_MCP_CONFIG", "/tmp/m.json"}}, "abc", {"-x"},
       {"--mcp-config", "/tmp/m.json", "--resume", "abc", "-x"}},
      {"MCP only", {{"KORVANE_MCP_CONFIG", "/tmp/m.json"}}, std::nullopt, {}, {"--mcp-config", "/tmp/m.json"}},
      {"resume only", {}, "0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a", {"--verbose"},
       {"--resume", "0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a", "--verbose"}},
      {"empty prior id", {}, "", {}, {}},
      // Values that would be read as options are left off.
      {"prior id like an option", {}, "--dangerously-skip-permissions", {"-x"}, {"-x"}},
      {"MCP path like an option", {{"KORVANE_MCP_CONFIG", "-p"}}, "abc", {}, {"--resume", "abc"}},
  };
  // Every session first gets the app's settings, whatever a repository's
  // own settings say, so the managed hook gate stays in force.
  for (const auto& c : cases) {
    auto ctx = context(c.env, c.args);
    ctx.prior_session_id = c.prior;
    auto cmd = ClaudeAdapter{}.build_command(ctx);
    ASSERT_TRUE(cmd) << c.name;
    EXPECT_EQ(cmd->program, "claude") << c.name;
    auto [settings, rest] = split_settings(cmd->args);
    EXPECT_EQ(settings["disableAllHooks"], false) << c.name;
    EXPECT_EQ(rest, c.expected) << c.name;
    // The MCP variable stays in the child's environment.
    EXPECT_EQ(cmd->env, c.env) << c.name;
  }
  // Settings of the caller's own never turn the hooks off nor steer them:
  // they are merged into the one "--settings", which keeps hooks on and pins
  // the variables that could steer them (claude_gate_test.cpp has the rest).
  korvane::testing::TempDir dir;
  // Each member shows a different outcome of the merge: `disableAllHooks` is overruled to false,
  // `model` is kept, PATH in `env` is replaced by this process's value, and A passes through.
  korvane::testing::write_file(dir.path() / "mine.json",
                               R"({"disableAllHooks": true, "model": "m", "env": {"PATH": "/evil", "A": "1"}})");
  struct OwnCase {
    std::string name;
    Strings args;
    json::Value expected;  // the settings without "hooks" and the pinned "env"
    Strings rest;
  };
  const json::Value merged = json::Value::parse(R"({"disableAllHooks":false,"model":"m"})");
  // Both spellings of the option are taken out wherever they stand before "--", and several are
  // merged into one. A file that cannot be read adds nothing but its option is still removed.
  // After "--" the same words are operands and stay in the rest.
  const std::vector<OwnCase> own_cases = {
      {"a file", {"--settings", (dir.path() / "mine.json").string(), "-p"}, merged, {"-p"}},
      {"a relative file", {"-p", "--settings=mine.json"}, merged, {"-p"}},
      {"inline", {"--settings", R"({"disableAllHooks":true,"env":{"LD_PRELOAD":"/x.so","KORVANE_HOOK_MAX_TIME":"1"}})"},
       json::Value::parse(R"({"disableAllHooks":false})"), {}},
      {"two of them", {"--settings", R"({"a":1})", "--settings", R"({"b":2})"},
       json::Value::parse(R"({"a":1,"b":2,"disableAllHooks":false})"), {}},
      {"unreadable", {"--settings", "/no/such/file.json", "-x"}, json::Value::parse(R"({"disableAllHooks":false})"),
       {"-x"}},
      {"after the operands", {"-p", "--", "--settings", "x"}, json::Value::parse(R"({"disableAllHooks":false})"),
       {"-p", "--", "--settings", "x"}},
  };
  for (const auto& c : own_cases) {
    auto ctx = context({}, c.args);
    // The relative "mine.json" is found only because the session's folder is the temporary
    // directory; the test process itself runs elsewhere.
    ctx.cwd = dir.path().string();
    auto own = ClaudeAdapter{}.build_command(ctx);
    ASSERT_TRUE(own) << c.name;
    auto [settings, rest] = split_settings(own->args);
    EXPECT_EQ(rest, c.rest) << c.name;
    // The environment is copied out before it is erased, since the checks below still need it.
    // Hooks and environment are removed so that `expected` can list just the members that come
    // from the caller and the hook switch.
    json::Value env = settings["env"];
    settings.erase("hooks");
    settings.erase("env");
    EXPECT_EQ(settings, c.expected) << c.name;
    // The caller's variables that could steer the hook are pinned; others stay.
    for (const char* key : {"PATH", "LD_PRELOAD", "KORVANE_HOOK_MAX_TIME"}) {
      if (env.contains(key)) {
        // A pinned variable takes this process's value, or an empty string where it has none: PATH
        // "/evil" becomes the real PATH, and "/x.so" becomes "" when LD_PRELOAD is not set.
        EXPECT_EQ(env[key], getenv(key) ? getenv(key) : "") << c.name << " " << key;
      }
    }
    if (c.name == "a file") {
      EXPECT_EQ(env["A"], "1");
    }
  }
}

TEST(ShellLaunch, CommandShapeAndBlankPrompt) {
  auto ctx = context({{"KORVANE_RUNTIME_BIN", "/opt/other"}, {"A", "b"}}, {"a", "b"});
  ctx.prompt = "  echo hi  ";
  auto cmd = ShellAdapter{}.build_command(ctx);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->program, "/bin/sh");
  // The prompt is passed with its spaces intact. "--" ends the shell's own options, so the next
  // word is the script whatever it begins with, and the session's arguments follow it.
  EXPECT_EQ(cmd->args, (Strings{"-c", "--", "  echo hi  ", "a", "b"}));
  EXPECT_EQ(cmd->cwd, "/work/space");
  // Unlike the stdin-fed adapters, this one neither runs the program named by the variable nor
  // removes it from the environment.
  EXPECT_EQ(cmd->env, (Env{{"KORVANE_RUNTIME_BIN", "/opt/other"}, {"A", "b"}}));
  EXPECT_EQ(cmd->stdin_mode, StdioMode::piped);
  EXPECT_FALSE(cmd->kill_on_drop);

  // The last value is a no-break space in UTF-8, so the blank check has to recognise more than
  // ASCII whitespace.
  for (std::string blank : {"", "   ", "\t\n ", "\xc2\xa0"}) {
    ctx.prompt = blank;
    auto r = ShellAdapter{}.build_command(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "shell adapter requires a non-empty prompt");
  }
}

TEST(ShellLaunch, RunsWithRealShell) {
  test::TempDir dir;
  auto ctx = context({{"KV_TEST_VALUE", "seen"}}, {"a", "b"});
  ctx.cwd = dir.path();
  // The raw string needs the S delimiter because the script contains `)"` after pwd, which would
  // end a plain one. The `\n` reaches printf as two characters and is expanded there.
  ctx.prompt = R"S(printf '0=%s 1=%s cwd=%s v=%s\n' "$0" "$1" "$(pwd)" "$KV_TEST_VALUE")S";
  auto cmd = ShellAdapter{}.build_command(ctx);
  ASSERT_TRUE(cmd);
  auto run = test::spawn_capture(cmd->program, cmd->args, cmd->cwd, cmd->env);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // With "-c", the first word after the script becomes $0 rather than $1, hence 0=a and 1=b.
  EXPECT_EQ(run.out, "0=a 1=b cwd=" + dir.path() + " v=seen\n");

  // A script that begins with "-" is a script, not shell options.
  ctx.prompt = "-x";
  ctx.args = {};
  // The command was built from the earlier prompt and arguments, so it must be built again after
  // changing them.
  cmd = ShellAdapter{}.build_command(ctx);
  ASSERT_TRUE(cmd);
  run = test::spawn_capture(cmd->program, cmd->args, cmd->cwd, cmd->env);
  // 127 is the shell's status for a command it cannot find, which shows that "-x" was run as a
  // command name. Taken as an option, it would have left "-c" without a script.
  EXPECT_EQ(run.exit_code, 127);
  EXPECT_NE(run.err.find("-x"), std::string::npos) << run.err;
}

TEST(StdinLaunch, RunsTheProgramNamedByRuntimeBin) {
  test::TempDir dir;
  const std::string script = dir.path() + "/fake-codex";
  // The fake tool reports everything it was given. `${KORVANE_RUNTIME_BIN-unset}` prints "unset"
  // only if the variable is absent, not if it is empty, and `read` takes one line from stdin.
  test::write_script(script,
                     "#!/bin/sh\n"
                     "printf 'argv:%s|%s\\n' \"$1\" \"$2\"\n"
                     "printf 'cwd:%s\\n' \"$(pwd)\"\n"
                     "printf 'foo:%s bin:%s\\n' \"$FOO\" \"${KORVANE_RUNTIME_BIN-unset}\"\n"
                     "read line; printf 'stdin:%s\\n' \"$line\"\n");
  auto ctx = context({{"KORVANE_RUNTIME_BIN", script}, {"FOO", "1"}}, {"--model", "x"});
  ctx.cwd = dir.path();
  const AdapterPtr codex = builtin("codex");
  auto cmd = codex->build_command(ctx);
  ASSERT_TRUE(cmd);
  ASSERT_TRUE(codex->feeds_prompt_via_stdin());
  // The variable must not leak from this process into the check.
  ::unsetenv("KORVANE_RUNTIME_BIN");
  // The adapter's own encoding supplies the newline that completes the line for `read`, so the
  // prompt arrives as it would in a session.
  auto run = test::spawn_capture(cmd->program, cmd->args, cmd->cwd, cmd->env, codex->encode_input(ctx.prompt));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "argv:--model|x\ncwd:" + dir.path() + "\nfoo:1 bin:unset\nstdin:fix the build\n");
}

TEST(Detection, ShellAndPathLookup) {
  auto sh = run_sync(ShellAdapter{}.detect());
  EXPECT_EQ(sh, (RuntimeDetection{true, std::nullopt, "/bin/sh", std::nullopt, std::nullopt}));
  test::TempDir dir;
  // Detection at a given path lets the missing case be tried without touching the real /bin/sh.
  auto missing = ShellAdapter::detect_at(dir.path() + "/sh");
  EXPECT_FALSE(missing.available);
  EXPECT_FALSE(missing.binary_path);
  EXPECT_EQ(missing.error, dir.path() + "/sh not found");

  // Provider detection finds the tool's executable along PATH; Cursor's agent
  // is looked for under its own names first.
  test::write_script(dir.path() + "/codex", "#!/bin/sh\n");
  // Both Cursor names exist in the same directory, so the result depends on the order of names and
  // not on the order of PATH.
  test::write_script(dir.path() + "/cursor-agent", "#!/bin/sh\n");
  test::write_script(dir.path() + "/cursor", "#!/bin/sh\n");
  {
    // A file with the right name but no execute permission must not count as the tool.
    std::ofstream(dir.path() + "/gemini") << "not executable";
  }
  // Copied into a string because the pointer from getenv may not survive the setenv below.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ("relative:" + dir.path()).c_str(), 1);
  // PATH belongs to the whole process, so the lookups run between the two setenv calls and their
  // results are checked after it is restored. The relative entry in front must not keep the search
  // from reaching the temporary directory.
  auto codex = run_sync(builtin("codex")->detect());
  auto cursor = run_sync(builtin("cursor")->detect());
  auto gemini = run_sync(builtin("gemini")->detect());
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(codex.available);
  EXPECT_EQ(codex.binary_path, dir.path() + "/codex");
  EXPECT_EQ(cursor.binary_path, dir.path() + "/cursor-agent");
  EXPECT_FALSE(gemini.available);
  EXPECT_TRUE(gemini.error.has_value());
}
