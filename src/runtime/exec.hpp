// Headless launch plans: how each agent tool is started for a backend task.
//
// A task runs without a person at the keyboard, so every tool is started in
// its non-interactive mode with machine-readable output, with the task's tool
// permissions, and with the prompt where that tool expects it (an argument or
// standard input). Also: the folder of a workspace in which each tool looks
// for skills. Everything here is pure: no I/O, no errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/claimed_agent.hpp"

namespace korvane::runtime {

// What the task runner turns into the session request of a task.
struct ExecPlan {
  std::vector<std::string> args;  // the tool's command-line arguments
  std::string stdin_prompt;       // written to standard input; empty when the prompt is in `args`
  std::vector<std::pair<std::string, std::string>> env;  // extra environment (empty in every plan made here)
  bool close_stdin_after_prompt = true;

  bool operator==(const ExecPlan&) const = default;
};

namespace exec {

// The plan of tool `kind` (compared exactly) for a task of `agent` with
// `prompt` (empty when the task has none).
ExecPlan plan_for(std::string_view kind, const backend::ClaimedAgent& agent, std::string_view prompt);

// The default plan: the agent's custom arguments, the prompt on standard input.
ExecPlan plan_via_stdin(const backend::ClaimedAgent& agent, std::string_view prompt);

// The workspace-relative skills folder of tool `kind`, or none.
std::optional<std::string> provider_skill_layout(std::string_view kind);

}  // namespace exec
}  // namespace korvane::runtime
