// The Codex adapter: the prompt on stdin, the generic line parser, threads
// from the tool's session files, turns through the shared app-server.
#pragma once

#include <filesystem>
#include <optional>

#include "agents/adapter.hpp"

namespace korvane::agents::adapters {

class CodexAdapter final : public RuntimeAdapter {
 public:
  std::string kind() const override { return "codex"; }
  std::string display_name() const override { return "OpenAI Codex"; }
  std::vector<std::string> capabilities() const override;
  Async<RuntimeDetection> detect() const override;
  Result<LaunchCommand> build_command(const SessionContext& ctx) const override;
  std::vector<SessionEventPartial> parse_line(OutputStream stream, std::string_view line) const override;
  bool lines_yield_nothing(OutputStream stream, std::string_view text) const override;
  const ThreadStore* thread_store() const override;

  // "~/.codex/sessions"; none without a home directory.
  static std::optional<std::filesystem::path> sessions_root();
};

}  // namespace korvane::agents::adapters
