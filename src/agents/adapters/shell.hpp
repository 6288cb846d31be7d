// The plain shell adapter: the prompt is the script.
#pragma once

#include "agents/adapter.hpp"

namespace korvane::agents::adapters {

inline constexpr std::string_view kShellBlankPrompt = "shell adapter requires a non-empty prompt";

class ShellAdapter final : public RuntimeAdapter {
 public:
  std::string kind() const override { return "shell"; }
  std::string display_name() const override { return "Shell"; }
  std::vector<std::string> capabilities() const override;
  Async<RuntimeDetection> detect() const override;
  // "/bin/sh" "-c" "--" <prompt> <args...>: the first extra argument becomes
  // the script's $0, the rest $1 and on. The "--" keeps a prompt that begins
  // with "-" from being read as shell options. A blank prompt is refused.
  Result<LaunchCommand> build_command(const SessionContext& ctx) const override;
  std::vector<SessionEventPartial> parse_line(OutputStream stream, std::string_view line) const override;
  bool lines_yield_nothing(OutputStream stream, std::string_view text) const override;
  bool feeds_prompt_via_stdin() const override { return false; }

  // Detection of a shell at `path` (following symbolic links).
  static RuntimeDetection detect_at(const std::string& path);
};

}  // namespace korvane::agents::adapters
