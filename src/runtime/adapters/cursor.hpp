// The Cursor agent adapter: the prompt on stdin, the generic line parser.
#pragma once

#include "runtime/adapter.hpp"

namespace korvane::runtime::adapters {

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
  bool supports_app_server() const override { return true; }
};

}  // namespace korvane::runtime::adapters
