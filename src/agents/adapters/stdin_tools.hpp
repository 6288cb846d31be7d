// The agent tools that differ only in data, as rows of one table served by
// one adapter class. Each tool of a row reads its prompt on stdin, prints
// lines the generic parser reads, is found by the runtime scanner under its
// kind, and keeps its threads, if any, in a store of its own. A tool with
// behaviour of its own (Claude, the shell, a user-defined tool) keeps a
// class of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/adapter.hpp"

namespace korvane::agents::adapters {

struct StdinTool {
  std::string kind;  // the registry key and the runtime scanner's provider
  std::string display_name;
  std::vector<std::string> capabilities;  // "app_server" exactly when the store can send a turn
  std::string program;                    // launched unless "KORVANE_RUNTIME_BIN" names another
  std::optional<ThreadStore> store;       // none: the tool keeps no threads
};

// The rows, in registration order; the built-in adapters list them after
// the shell and Claude.
const std::vector<StdinTool>& stdin_tools();

class StdinToolAdapter final : public RuntimeAdapter {
 public:
  explicit StdinToolAdapter(StdinTool tool) : tool_(std::move(tool)) {}

  std::string kind() const override { return tool_.kind; }
  std::string display_name() const override { return tool_.display_name; }
  std::vector<std::string> capabilities() const override { return tool_.capabilities; }
  // The tool's entry in the runtime scanner's cached scan.
  Async<RuntimeDetection> detect() const override;
  // `build_stdin_command` with the row's program.
  Result<LaunchCommand> build_command(const SessionContext& ctx) const override;
  std::vector<SessionEventPartial> parse_line(OutputStream stream, std::string_view line) const override;
  bool lines_yield_nothing(OutputStream stream, std::string_view text) const override;
  const ThreadStore* thread_store() const override { return tool_.store ? &*tool_.store : nullptr; }

 private:
  const StdinTool tool_;
};

}  // namespace korvane::agents::adapters
