// Launch plans against the real agent tools from npm: every option a plan
// uses is one the tool's own help lists, and a plan run offline against a
// mock model server delivers the prompt, even one that begins with "-".
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "runtime/exec.hpp"
#include "support/mock_model_server.hpp"
#include "support/real_cli.hpp"

namespace korvane::runtime {
namespace {

namespace fs = std::filesystem;
namespace rc = korvane::testing::real_cli;

// The help text of `tool` (with `args`), run in a throw-away HOME.
std::string help_of(const std::string& tool, std::vector<std::string> args, const fs::path& home) {
  // The tool is started by its full path, so the copy in the npm folder runs even if PATH has
  // another one.
  process::Command cmd;
  cmd.program = (rc::npm_bin_dir() / tool).string();
  cmd.args = std::move(args);
  cmd.env.set("HOME", home.string());
  auto out = process::run(cmd, {.timeout = std::chrono::milliseconds(60000), .stdin_data = std::nullopt});
  EXPECT_TRUE(out) << out.error().chain();
  // Standard output and the tail of standard error are joined, so the text is found on whichever
  // stream the tool prints its help. A run that fails is recorded as a test failure and gives an
  // empty string, in which the later searches find nothing.
  return out ? out->out + out->err_tail : "";
}

// The option names of a plan ("--prompt=x" names "--prompt"); "--" is not one.
std::vector<std::string> options_of(const ExecPlan& plan) {
  std::vector<std::string> names;
  for (const auto& arg : plan.args) {
    // Empty arguments, a lone "-" and plain values such as "stream-json" are passed over. A prompt
    // that begins with "-" would be counted as an option if it stood alone, so the callers here
    // use "hello".
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") continue;
    names.push_back(arg.substr(0, arg.find('=')));
  }
  return names;
}

// Permission skipping and both tool lists are set, so a plan made from this agent holds the
// optional flags besides the fixed ones.
backend::ClaimedAgent full_agent() {
  backend::ClaimedAgent a;
  a.dangerously_skip_permissions = true;
  a.allowed_tools = {"Read", "Bash(git status)"};
  a.disallowed_tools = {"Write"};
  return a;
}

TEST(ExecPlanRealCli, EveryOptionOfAPlanIsInTheToolsHelp) {
  const fs::path bin = rc::npm_bin_dir();
  for (const char* tool : {"claude", "gemini", "codex"}) {
    // The skip leaves the whole test, so one missing tool means that none of the three is checked.
    if (!fs::exists(bin / tool)) GTEST_SKIP() << tool << " not installed in " << bin << " (npm cache)";
  }
  rc::TempHome home("exec-help");
  ASSERT_FALSE(home.path().empty());

  const std::string claude = help_of("claude", {"--help"}, home.path());
  ExecPlan plan = exec::plan_for("claude", full_agent(), "hello");
  // The exact list is asserted before the help is searched; a plan without options would otherwise
  // pass the loop below with nothing checked.
  ASSERT_EQ(options_of(plan), (std::vector<std::string>{"--output-format", "--verbose", "--dangerously-skip-permissions",
                                                 "--allowedTools", "--disallowedTools", "-p"}));
  for (const auto& name : options_of(plan)) EXPECT_NE(claude.find(name), std::string::npos) << name;
  // A bare "-p" is also found inside "--print", so only the two names side by side show that the
  // short one is offered.
  EXPECT_NE(claude.find("-p, --print"), std::string::npos);
  EXPECT_NE(claude.find("stream-json"), std::string::npos);
  EXPECT_NE(claude.find("[prompt]"), std::string::npos);

  const std::string gemini = help_of("gemini", {"--help"}, home.path());
  plan = exec::plan_for("gemini", full_agent(), "hello");
  // The agent's tool lists leave no trace in a gemini plan.
  ASSERT_EQ(options_of(plan), (std::vector<std::string>{"--yolo", "--output-format", "--prompt"}));
  for (const auto& name : options_of(plan)) EXPECT_NE(gemini.find(name), std::string::npos) << name;
  EXPECT_NE(gemini.find("-y, --yolo"), std::string::npos);
  EXPECT_NE(gemini.find("\"stream-json\""), std::string::npos);

  // Codex gets its prompt on standard input.
  const std::string codex = help_of("codex", {"exec", "--help"}, home.path());
  plan = exec::plan_for("codex", full_agent(), "hello");
  EXPECT_EQ(plan.stdin_prompt, "hello");
  EXPECT_NE(codex.find("read from stdin"), std::string::npos) << codex;
}

// Records every request body to requests.log beside the script and answers
// with one short text, in the Anthropic and the Gemini wire formats.

struct Run {
  process::Output out;
  // The bodies of the requests the mock received, each dumped as JSON with a newline after it.
  std::string requests;
};

// Runs `tool` with the plan's arguments in a fresh HOME against the mock.
Result<Run> run_plan(const std::string& tool, const ExecPlan& plan, const std::string& tag,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  // This home and the mock below are locals, so both last until the tool has ended and its
  // requests have been collected.
  rc::TempHome temp(tag);
  if (temp.path().empty()) return fail("no temporary home");
  const fs::path home = temp.path();
  const fs::path ws = home / "ws";
  fs::create_directories(ws);
  for (const auto& [name, text] : files) {
    fs::create_directories((home / name).parent_path());
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // tool starts.
    std::ofstream(home / name) << text;
  }
  korvane::testing::MockModelServer mock;

  process::Command cmd;
  cmd.program = (rc::npm_bin_dir() / tool).string();
  cmd.args = plan.args;
  cmd.cwd = ws;
  cmd.env.set("HOME", home.string());
  // The npm folder comes first, with the test's own PATH behind it for the other programs a tool
  // starts. The fallback also keeps a null pointer from getenv out of the string concatenation.
  cmd.env.set("PATH", rc::npm_bin_dir().string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"));
  cmd.env.set("ANTHROPIC_BASE_URL", mock.base_url()).set("ANTHROPIC_API_KEY", "test-key");
  cmd.env.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  cmd.env.set("GEMINI_API_KEY", "test-key").set("GOOGLE_GEMINI_BASE_URL", mock.base_url());
  cmd.env.set("GEMINI_CLI_TRUST_WORKSPACE", "true");
  cmd.in = process::Stdio::Pipe;
  auto out = process::run(cmd, {.timeout = std::chrono::milliseconds(120000), .stdin_data = plan.stdin_prompt});
  // Only a run that could not be carried out is an error here. A tool that exits with a failure
  // still yields a Run, and the caller checks its status.
  if (!out) return fail(out.error());
  std::string requests;
  for (const auto& r : mock.requests()) requests += json::dump(r.body) + "\n";
  return Run{std::move(*out), std::move(requests)};
}

TEST(ExecPlanRealCli, PromptThatLooksLikeAnOptionReachesTheModel) {
  const fs::path bin = rc::npm_bin_dir();
  // A tool that took this for its version option could print a version and exit with success, so
  // the exit status proves little. The request body that reached the mock is the real evidence.
  const std::string prompt = "--version is what I ask";

  if (!fs::exists(bin / "claude")) {
    GTEST_SKIP() << "Claude Code CLI not installed in " << bin << " (npm cache)";
  }
  backend::ClaimedAgent agent = full_agent();
  agent.dangerously_skip_permissions = false;  // refused when run as root
  // Without custom arguments the plan adds -p itself; with --print given it adds no -p but must
  // still hand over the prompt.
  for (const auto& custom : {std::vector<std::string>{}, std::vector<std::string>{"--print"}}) {
    agent.custom_args = custom;
    SCOPED_TRACE(custom.empty() ? "claude" : "claude --print");
    auto run = run_plan("claude", exec::plan_for("claude", agent, prompt), "exec-claude", {});
    ASSERT_TRUE(run) << run.error().chain();
    EXPECT_TRUE(run->out.status.success()) << run->out.status.describe() << "\n" << run->out.err_tail;
    // The quotes around the prompt ask for a JSON string that is exactly the prompt, not a longer
    // text that contains it. The prompt has no character that JSON escapes, so a plain search is
    // enough.
    EXPECT_NE(run->requests.find("\"" + prompt + "\""), std::string::npos) << run->requests.substr(0, 2000);
    EXPECT_NE(run->out.out.find("\"type\":\"result\""), std::string::npos) << run->out.out.substr(0, 2000);
  }

  // The claude runs above have already been checked when this skip is reached.
  if (!fs::exists(bin / "gemini")) GTEST_SKIP() << "Gemini CLI not installed in " << bin << " (npm cache)";
  backend::ClaimedAgent gemini = full_agent();
  gemini.custom_args = {"-m", "gemini-2.5-flash"};
  // The settings file names the API key as the sign-in method in a nested and in a flat form, and
  // has to be in the home before the tool starts.
  auto run = run_plan("gemini", exec::plan_for("gemini", gemini, prompt), "exec-gemini",
                      {{".gemini/settings.json", R"({"security":{"auth":{"selectedType":"gemini-api-key"}},)"
                                                 R"("selectedAuthType":"gemini-api-key"})"}});
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_TRUE(run->out.status.success()) << run->out.status.describe() << "\n" << run->out.err_tail;
  EXPECT_NE(run->requests.find("\"" + prompt + "\""), std::string::npos) << run->requests.substr(0, 2000);
  EXPECT_NE(run->out.out.find("\"type\":\"result\""), std::string::npos) << run->out.out.substr(0, 2000);
}

}  // namespace
}  // namespace korvane::runtime
