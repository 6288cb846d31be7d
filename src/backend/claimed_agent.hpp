// The backend's settings of the agent that runs a claimed task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::backend {

// Defaults are those of a task that carries no agent record.
struct ClaimedAgent {
  std::vector<std::string> custom_args;
  std::vector<std::string> allowed_tools;     // command patterns
  std::vector<std::string> disallowed_tools;  // command patterns
  bool dangerously_skip_permissions = true;   // also when the backend's record omits it
  bool show_terminal = false;
  bool isolated_workdir = false;
  std::uint32_t max_concurrent_tasks = 1;

  bool operator==(const ClaimedAgent&) const = default;
};

}  // namespace korvane::backend
