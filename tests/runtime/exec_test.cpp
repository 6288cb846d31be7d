/*
 * Turns agents and prompts into launch plans and compares them with the exact command lines
 * expected, without starting a process. The agent helper builds the input, a table pairs it with
 * the wanted arguments and standard input, and one loop passes each row through exec::plan_for.
 * Whole vectors are compared, so the order of arguments counts as much as their presence. Smaller
 * tests cover the plan that feeds standard input, an agent with default settings, and the skills
 * folder that belongs to a kind.
 */
#include "runtime/exec.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::runtime {
namespace {

using Args = std::vector<std::string>;

// Settings that are left out stay empty or false, so agent({}, true) differs from agent() only in
// skipping the permission checks.
backend::ClaimedAgent agent(Args custom = {}, bool skip = false, Args allowed = {}, Args disallowed = {}) {
  backend::ClaimedAgent a;
  a.custom_args = std::move(custom);
  a.dangerously_skip_permissions = skip;
  a.allowed_tools = std::move(allowed);
  a.disallowed_tools = std::move(disallowed);
  return a;
}

struct Case {
  // Names the row in failure output; it has no part in the plan.
  std::string what;
  std::string kind;
  backend::ClaimedAgent agent;
  std::string prompt;
  Args args;
  std::string stdin_prompt;  // "" when the prompt travels in the arguments
};

// The prompt travels in the arguments for claude, gemini, cursor and opencode, and on standard
// input for the other kinds. An empty prompt adds nothing to the arguments: the claude row for it
// ends at --verbose, with neither -p nor "--".
TEST(PlanFor, EveryKindBuildsItsArgumentsAndPromptDelivery) {
  // The space matters: the prompt has to stay one argument, since a plan is a list of arguments
  // and not a shell line.
  const std::string P = "do it";
  // Custom arguments keep their order, and missing flags go behind them. In "claude everything"
  // the tools A and B become the single value "A,B". A flag counts as given only if an element
  // equals it, so "-o" does not stop gemini's --output-format. Subcommands are the exception to
  // the order: opencode gets "run" in front unless serve, auth or run is among the custom
  // arguments, and in {"--x", "run"} it counts even in second place.
  const Case cases[] = {
      // claude: flags in order, each only when absent; the prompt after -p and --.
      {"claude plain", "claude", agent(), P, {"--output-format", "stream-json", "--verbose", "-p", "--", P}, ""},
      {"claude everything", "claude", agent({"--model", "m"}, true, {"A", "B"}, {"C"}), P,
       {"--model", "m", "--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions",
        "--allowedTools", "A,B", "--disallowedTools", "C", "-p", "--", P},
       ""},
      {"claude flags already given", "claude",
       agent({"--output-format", "json", "--verbose", "--dangerously-skip-permissions", "--allowedTools", "X",
              "--disallowedTools", "Y"},
             true, {"A"}, {"B"}),
       P,
       {"--output-format", "json", "--verbose", "--dangerously-skip-permissions", "--allowedTools", "X",
        "--disallowedTools", "Y", "-p", "--", P},
       ""},
      // A combined option=value element is not the option itself.
      {"claude combined form", "claude", agent({"--output-format=json"}), "",
       {"--output-format=json", "--output-format", "stream-json", "--verbose"}, ""},
      {"claude empty prompt", "claude", agent(), "", {"--output-format", "stream-json", "--verbose"}, ""},
      // With -p or --print already there the prompt is still handed over.
      {"claude -p given", "claude", agent({"-p"}), P, {"-p", "--output-format", "stream-json", "--verbose", "--", P},
       ""},
      {"claude --print given", "claude", agent({"--print"}), P,
       {"--print", "--output-format", "stream-json", "--verbose", "--", P}, ""},
      // A prompt that looks like an option stays an operand.
      {"claude dash prompt", "claude", agent(), "--help me",
       {"--output-format", "stream-json", "--verbose", "-p", "--", "--help me"}, ""},

      {"gemini skip", "gemini", agent({}, true), P, {"--yolo", "--output-format", "stream-json", "--prompt=" + P}, ""},
      {"gemini -y given", "gemini", agent({"-y"}, true), P, {"-y", "--output-format", "stream-json", "--prompt=" + P},
       ""},
      {"gemini dash prompt", "gemini", agent(), "-x", {"--output-format", "stream-json", "--prompt=-x"}, ""},
      {"gemini --yolo given", "gemini", agent({"--yolo"}, true), "", {"--yolo", "--output-format", "stream-json"}, ""},
      {"gemini no skip, tools ignored", "gemini", agent({"-o", "x"}, false, {"A"}, {"B"}), P,
       {"-o", "x", "--output-format", "stream-json", "--prompt=" + P}, ""},

      {"cursor", "cursor", agent({"--model", "m"}, true, {"A"}), P,
       {"--model", "m", "--output-format", "stream-json", "--", P}, ""},
      {"cursor dash prompt", "cursor", agent(), "--force", {"--output-format", "stream-json", "--", "--force"}, ""},
      {"cursor format given", "cursor", agent({"--output-format", "text"}), "", {"--output-format", "text"}, ""},

      {"opencode", "opencode", agent({"-m", "x"}), P, {"run", "-m", "x", "--output", "json", "--", P}, ""},
      {"opencode dash prompt", "opencode", agent(), "-h", {"run", "--output", "json", "--", "-h"}, ""},
      {"opencode serve", "opencode", agent({"serve"}), "", {"serve", "--output", "json"}, ""},
      {"opencode auth", "opencode", agent({"auth", "--output", "text"}), "", {"auth", "--output", "text"}, ""},
      {"opencode run", "opencode", agent({"--x", "run"}), P, {"--x", "run", "--output", "json", "--", P}, ""},

      {"openclaw", "openclaw", agent({"--v"}), P, {"agent", "--v", "--output", "json"}, P},
      {"openclaw agent given", "openclaw", agent({"--v", "agent"}), P, {"--v", "agent", "--output", "json"}, P},
      {"copilot", "copilot", agent({"--v"}, true), P, {"--v", "--output", "json"}, P},
      {"copilot output given", "copilot", agent({"--output", "text"}), P, {"--output", "text"}, P},
      {"kimi", "kimi", agent({"X"}), P, {"acp", "X"}, P},
      {"kiro", "kiro", agent(), P, {"acp"}, P},
      {"hermes acp given", "hermes", agent({"X", "acp"}), P, {"X", "acp"}, P},
      {"pi", "pi", agent({"X"}), P, {"X", "--json-mode"}, P},
      {"pi given", "pi", agent({"--json-mode"}), P, {"--json-mode"}, P},

      {"codex", "codex", agent({"exec", "--json"}, true, {"A"}, {"B"}), P, {"exec", "--json"}, P},
      {"other kind", "shell", agent({"-c"}, true), P, {"-c"}, P},
      // Kinds are compared exactly.
      {"upper-case kind", "Claude", agent({"-x"}), P, {"-x"}, P},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExecPlan plan = exec::plan_for(c.kind, c.agent, c.prompt);
    // These checks do not stop the loop, so one wrong row does not hide the rows after it.
    EXPECT_EQ(plan.args, c.args);
    EXPECT_EQ(plan.stdin_prompt, c.stdin_prompt);
    EXPECT_TRUE(plan.env.empty());
    // The flag is set even for plans whose prompt is in the arguments and whose stdin_prompt is
    // empty.
    EXPECT_TRUE(plan.close_stdin_after_prompt);
  }
}

TEST(PlanFor, DefaultPlanCopiesTheCustomArgumentsAndFeedsStdin) {
  // Skipping and a tool list are set on purpose: plan_via_stdin must leave both out of the
  // arguments.
  auto a = agent({"--a", "b"}, true, {"T"});
  ExecPlan plan = exec::plan_via_stdin(a, "hello");
  // The fields are the arguments, the standard input, the environment and the flag that closes
  // standard input after the prompt.
  EXPECT_EQ(plan, (ExecPlan{{"--a", "b"}, "hello", {}, true}));
  EXPECT_EQ(a.custom_args, (Args{"--a", "b"}));  // the agent is left alone
}

TEST(PlanFor, ATaskWithoutAnAgentKeepsThePermissionChecks) {
  ExecPlan plan = exec::plan_for("claude", backend::ClaimedAgent{}, "go");
  // The default agent does not ask for skipping, and a plan must not add it unasked. The table
  // above has the opposite case, where a true flag brings in this option.
  for (const auto& arg : plan.args) EXPECT_NE(arg, "--dangerously-skip-permissions");
  plan = exec::plan_for("gemini", backend::ClaimedAgent{}, "go");
  for (const auto& arg : plan.args) EXPECT_NE(arg, "--yolo");
}

TEST(ProviderSkillLayout, NamesTheSkillsFolderOfEachTool) {
  // The folder cannot be worked out from the kind: gemini has .agent_context/skills and copilot
  // .github/skills. A kind can also have a launch plan and yet no folder, as kimi does, and
  // "CLAUDE" shows that case matters here too.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"claude", ".claude/skills"},   {"codex", ".codex/skills"},       {"cursor", ".cursor/skills"},
      {"gemini", ".agent_context/skills"}, {"copilot", ".github/skills"}, {"opencode", ".opencode/skills"},
      {"openclaw", ".openclaw/skills"}, {"shell", std::nullopt},        {"kimi", std::nullopt},
      {"", std::nullopt},             {"CLAUDE", std::nullopt},
  };
  for (const auto& [kind, folder] : cases) {
    SCOPED_TRACE(kind);
    // No folder is nullopt and not an empty string, so a caller can tell the two apart.
    EXPECT_EQ(exec::provider_skill_layout(kind), folder);
  }
}

}  // namespace
}  // namespace korvane::runtime
