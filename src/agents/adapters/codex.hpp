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
  Async<Result<std::vector<events::ThreadInfo>>> list_threads(std::optional<std::string> workspace) const override;
  Async<Result<std::vector<events::ThreadItem>>> read_thread(std::string thread_id,
                                                     std::optional<std::string> workspace) const override;
  bool supports_app_server() const override { return true; }
  // Runs on a thread of its own; the caller's executor is not blocked.
  Async<Result<void>> send_turn(std::string thread_id, std::optional<std::string> workspace,
                                std::vector<events::TurnInputItem> input) const override;
  Async<Result<events::ThreadDelta>> read_thread_delta(std::string thread_id, std::optional<std::string> workspace,
                                               std::optional<events::ThreadIdentity> last_seen,
                                               std::uint64_t from_offset) const override;
  Async<Result<events::ThreadStatus>> classify_thread(std::string thread_id,
                                              std::optional<std::string> workspace) const override;

  // "~/.codex/sessions"; none without a home directory.
  static std::optional<std::filesystem::path> sessions_root();
};

}  // namespace korvane::agents::adapters
