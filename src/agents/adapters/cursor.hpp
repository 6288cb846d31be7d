// The Cursor agent adapter: the prompt on stdin, the generic line parser.
#pragma once

#include "agents/adapter.hpp"

namespace korvane::agents::adapters {

// Launches "cursor" by default; detection looks for the agent's own
// executables ("agent", "cursor-agent", "cursor").
class CursorAdapter final : public RuntimeAdapter {
 public:
  std::string kind() const override { return "cursor"; }
  std::string display_name() const override { return "Cursor Agent"; }
  std::vector<std::string> capabilities() const override;
  Async<RuntimeDetection> detect() const override;
  Result<LaunchCommand> build_command(const SessionContext& ctx) const override;
  std::vector<SessionEventPartial> parse_line(OutputStream stream, std::string_view line) const override;
  bool lines_yield_nothing(OutputStream stream, std::string_view text) const override;
  bool supports_app_server() const override { return true; }
  // Threads of the tool's own store, read on the blocking pool.
  Async<Result<std::vector<events::ThreadInfo>>> list_threads(std::optional<std::string> workspace) const override;
  Async<Result<std::vector<events::ThreadItem>>> read_thread(std::string thread_id,
                                                     std::optional<std::string> workspace) const override;
  // One run of the tool continues the thread; it waits on the blocking pool.
  Async<Result<void>> send_turn(std::string thread_id, std::optional<std::string> workspace,
                                std::vector<events::TurnInputItem> input) const override;
  // The whole thread again, read in one go on the blocking pool.
  Async<Result<events::ThreadDelta>> read_thread_delta(std::string thread_id, std::optional<std::string> workspace,
                                               std::optional<events::ThreadIdentity> last_seen,
                                               std::uint64_t from_offset) const override;
  Async<Result<events::ThreadStatus>> classify_thread(std::string thread_id,
                                              std::optional<std::string> workspace) const override;
};

}  // namespace korvane::agents::adapters
