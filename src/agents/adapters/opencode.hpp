// The OpenCode adapter: the prompt on stdin, the generic line parser.
#pragma once

#include "agents/adapter.hpp"

namespace korvane::agents::adapters {

// Presents the `opencode` tool as a runtime: its names are fixed here, while launching, detection
// and parsing are defined out of line. It adds no fields, so an adapter carries nothing from one
// call to the next.
class OpencodeAdapter final : public RuntimeAdapter {
 public:
  std::string kind() const override { return "opencode"; }
  std::string display_name() const override { return "OpenCode"; }
  std::vector<std::string> capabilities() const override;
  Async<RuntimeDetection> detect() const override;
  Result<LaunchCommand> build_command(const SessionContext& ctx) const override;
  std::vector<SessionEventPartial> parse_line(OutputStream stream, std::string_view line) const override;
  bool lines_yield_nothing(OutputStream stream, std::string_view text) const override;
  const ThreadStore* thread_store() const override;
};

}  // namespace korvane::agents::adapters
