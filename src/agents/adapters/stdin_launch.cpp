/*
 * Builds the launch shared by tools that read their prompt on stdin. The override variable picks
 * the program and is then left out of the environment handed on.
 */
#include "agents/adapters/stdin_launch.hpp"

namespace korvane::agents::adapters {

LaunchCommand build_stdin_command(std::string_view default_program, const SessionContext& ctx) {
  LaunchCommand cmd;
  const auto bin = ctx.env.find(std::string(kRuntimeBinEnv));
  cmd.program = bin != ctx.env.end() ? bin->second : std::string(default_program);
  cmd.args = ctx.args;
  cmd.cwd = ctx.cwd;
  for (const auto& [k, v] : ctx.env) {
    if (k != kRuntimeBinEnv) cmd.env.emplace(k, v);
  }
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = StdioMode::piped;
  cmd.kill_on_drop = false;
  return cmd;
}

}  // namespace korvane::agents::adapters
