// The Claude Code adapter, and the launch builder and detection that the
// agent-tool adapters share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/adapter.hpp"

namespace korvane::agents::adapters {

// The launch of an agent tool that reads its prompt on stdin: the program
// named by "KORVANE_RUNTIME_BIN" in the context's environment, else
// `default_program`; the context's `args` only; working directory `cwd`; all
// three streams piped; the context's environment added except
// "KORVANE_RUNTIME_BIN". Never fails.
LaunchCommand build_stdin_command(std::string_view default_program, const SessionContext& ctx);

// Whether the tool of `provider` (an adapter kind) is installed: its entry in
// the runtime scanner's cached scan (see runtime_scanner.hpp).
Async<RuntimeDetection> detect_by_provider(std::string provider);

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
