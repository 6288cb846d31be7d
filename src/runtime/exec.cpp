#include "runtime/exec.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>

namespace korvane::runtime::exec {

namespace {

using Args = std::vector<std::string>;

// Whether an element of `args` is exactly `word` (a combined "--opt=value"
// element does not count).
bool present(const Args& args, std::string_view word) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == word; });
}

bool any_present(const Args& args, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return present(args, w); });
}

std::string join(const std::vector<std::string>& items, char sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

void add_pair_unless_present(Args& args, std::string_view option, std::string_view value) {
  if (present(args, option)) return;
  args.emplace_back(option);
  args.emplace_back(value);
}

// The prompt as the last argument, after "--" so that a prompt beginning
// with "-" is never read as an option.
void add_prompt_after_separator(Args& args, std::string_view prompt) {
  if (prompt.empty()) return;
  args.emplace_back("--");
  args.emplace_back(prompt);
}

ExecPlan argument_plan(Args args) {
  ExecPlan plan;
  plan.args = std::move(args);
  return plan;
}

ExecPlan stdin_plan(Args args, std::string_view prompt) {
  ExecPlan plan;
  plan.args = std::move(args);
  plan.stdin_prompt = std::string(prompt);
  return plan;
}

// A leading subcommand, unless one of `already` is among the custom arguments.
Args with_subcommand(std::string_view subcommand, std::initializer_list<std::string_view> already,
                     const Args& custom) {
  Args args;
  if (!any_present(custom, already)) args.emplace_back(subcommand);
  args.insert(args.end(), custom.begin(), custom.end());
  return args;
}

ExecPlan claude_plan(const backend::ClaimedAgent& agent, std::string_view prompt) {
  Args args = agent.custom_args;
  const bool print_given = any_present(args, {"-p", "--print"});
  add_pair_unless_present(args, "--output-format", "stream-json");
  if (!present(args, "--verbose")) args.emplace_back("--verbose");
  if (agent.dangerously_skip_permissions && !present(args, "--dangerously-skip-permissions")) {
    args.emplace_back("--dangerously-skip-permissions");
  }
  if (!agent.allowed_tools.empty()) add_pair_unless_present(args, "--allowedTools", join(agent.allowed_tools, ','));
  if (!agent.disallowed_tools.empty()) {
    add_pair_unless_present(args, "--disallowedTools", join(agent.disallowed_tools, ','));
  }
  // "-p" is the tool's print (headless) switch; the prompt is its operand.
  // With the switch already among the custom arguments the prompt still goes
  // last, so the task never runs without it.
  if (!prompt.empty() && !print_given) args.emplace_back("-p");
  add_prompt_after_separator(args, prompt);
  return argument_plan(std::move(args));
}

ExecPlan gemini_plan(const backend::ClaimedAgent& agent, std::string_view prompt) {
  Args args = agent.custom_args;
  if (agent.dangerously_skip_permissions && !any_present(args, {"-y", "--yolo"})) args.emplace_back("--yolo");
  add_pair_unless_present(args, "--output-format", "stream-json");
  // The tool's parser leaves operands after "--" out of its prompt, so the
  // prompt goes in its own prompt option, in one element: a value beginning
  // with "-" is still the prompt.
  if (!prompt.empty()) args.push_back("--prompt=" + std::string(prompt));
  return argument_plan(std::move(args));
}

ExecPlan cursor_plan(const backend::ClaimedAgent& agent, std::string_view prompt) {
  Args args = agent.custom_args;
  add_pair_unless_present(args, "--output-format", "stream-json");
  add_prompt_after_separator(args, prompt);
  return argument_plan(std::move(args));
}

ExecPlan opencode_plan(const backend::ClaimedAgent& agent, std::string_view prompt) {
  Args args = with_subcommand("run", {"serve", "auth", "run"}, agent.custom_args);
  add_pair_unless_present(args, "--output", "json");
  add_prompt_after_separator(args, prompt);
  return argument_plan(std::move(args));
}

}  // namespace

ExecPlan plan_via_stdin(const backend::ClaimedAgent& agent, std::string_view prompt) {
  return stdin_plan(agent.custom_args, prompt);
}

ExecPlan plan_for(std::string_view kind, const backend::ClaimedAgent& agent, std::string_view prompt) {
  if (kind == "claude") return claude_plan(agent, prompt);
  if (kind == "gemini") return gemini_plan(agent, prompt);
  if (kind == "cursor") return cursor_plan(agent, prompt);
  if (kind == "opencode") return opencode_plan(agent, prompt);
  if (kind == "openclaw") {
    Args args = with_subcommand("agent", {"agent"}, agent.custom_args);
    add_pair_unless_present(args, "--output", "json");
    return stdin_plan(std::move(args), prompt);
  }
  if (kind == "copilot") {
    Args args = agent.custom_args;
    add_pair_unless_present(args, "--output", "json");
    return stdin_plan(std::move(args), prompt);
  }
  if (kind == "kimi" || kind == "kiro" || kind == "hermes") {
    return stdin_plan(with_subcommand("acp", {"acp"}, agent.custom_args), prompt);
  }
  if (kind == "pi") {
    Args args = agent.custom_args;
    if (!present(args, "--json-mode")) args.emplace_back("--json-mode");
    return stdin_plan(std::move(args), prompt);
  }
  return plan_via_stdin(agent, prompt);
}

std::optional<std::string> provider_skill_layout(std::string_view kind) {
  struct Layout {
    std::string_view kind;
    std::string_view folder;
  };
  static constexpr Layout kLayouts[] = {
      {"claude", ".claude/skills"},     {"codex", ".codex/skills"},       {"cursor", ".cursor/skills"},
      {"gemini", ".agent_context/skills"}, {"copilot", ".github/skills"}, {"opencode", ".opencode/skills"},
      {"openclaw", ".openclaw/skills"},
  };
  for (const auto& layout : kLayouts) {
    if (layout.kind == kind) return std::string(layout.folder);
  }
  return std::nullopt;
}

}  // namespace korvane::runtime::exec
