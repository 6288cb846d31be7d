// The Claude Code adapter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/adapter.hpp"

namespace korvane::agents::adapters {

class ClaudeAdapter final : public RuntimeAdapter {
 public:
  std::string kind() const override { return "claude"; }
  std::string display_name() const override { return "Claude Code"; }
  std::vector<std::string> capabilities() const override;
  Async<RuntimeDetection> detect() const override;
  // "--settings" as `claude_gate::with_gate_settings` makes it (nothing of
  // the repository's, the caller's or the environment's switches the hook
  // gate off), "--mcp-config <path>" when "KORVANE_MCP_CONFIG" is set,
  // "--resume <id>" for a prior session, then the context's own arguments. A
  // path or id that is empty or begins with "-" is left off (with a
  // warning), so that the tool never reads it as an option. Arguments or an
  // environment that no setting can undo are refused
  // (`claude_gate::check_launch`).
  Result<LaunchCommand> build_command(const SessionContext& ctx) const override;
  std::vector<SessionEventPartial> parse_line(OutputStream stream, std::string_view line) const override;
  // The conversations of ~/.claude/projects (claude_threads.hpp); a turn
  // runs the tool once.
  const ThreadStore* thread_store() const override;
};

}  // namespace korvane::agents::adapters
