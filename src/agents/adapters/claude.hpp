// The Claude Code adapter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/adapter.hpp"

namespace korvane::agents::adapters {

// The settings every session this program starts passes on the command line
// ("--settings"): hooks stay on, whatever the repository's own settings say.
inline constexpr std::string_view kKeepHooksSettings = R"({"disableAllHooks":false})";

// Whether a variable of the Claude CLI's environment could steer what its
// hooks run or how: PATH, the shell's (SHELL, ENV, BASH_ENV), and every
// KORVANE_*, CURL_* and LD_* one.
bool steers_hooks(std::string_view name);

// The arguments of a Claude session with the app's settings in force: every
// "--settings" of `args` (before a "--") is taken out, and one "--settings"
// goes first. Its value is `kKeepHooksSettings`, or, when `args` carried
// settings of their own (inline JSON or a file, relative to `cwd`), those
// settings with hooks kept on and without the environment variables that
// `steers_hooks` names. Settings that do not read as a JSON object are left
// off with a warning.
std::vector<std::string> with_keep_hooks_settings(const std::vector<std::string>& args, const std::string& cwd);

class ClaudeAdapter final : public RuntimeAdapter {
 public:
  std::string kind() const override { return "claude"; }
  std::string display_name() const override { return "Claude Code"; }
  std::vector<std::string> capabilities() const override;
  Async<RuntimeDetection> detect() const override;
  // "--settings" as `with_keep_hooks_settings` makes it (the context's own
  // settings never turn the hooks off), "--mcp-config <path>" when
  // "KORVANE_MCP_CONFIG" is set, "--resume <id>"
  // for a prior session, then the context's own arguments. A path or id that
  // is empty or begins with "-" is left off (with a warning), so that the
  // tool never reads it as an option.
  Result<LaunchCommand> build_command(const SessionContext& ctx) const override;
  std::vector<SessionEventPartial> parse_line(OutputStream stream, std::string_view line) const override;
  // The conversations of ~/.claude/projects (claude_threads.hpp); a turn
  // runs the tool once.
  const ThreadStore* thread_store() const override;
};

}  // namespace korvane::agents::adapters
