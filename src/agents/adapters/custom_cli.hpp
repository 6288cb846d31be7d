// The adapter of one user-defined tool.
//
// It launches the definition's command directly (no shell), with the
// definition's arguments and environment followed by the session's, and reads
// the output with the default line parser. It holds its own copy of the
// definition and no mutable state, so one adapter may serve many sessions at
// once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/adapter.hpp"
#include "agents/custom_config.hpp"

namespace korvane::agents::adapters {

// The launch command of a definition for one session: the command unchanged as
// the program; the definition's args, the session's args, and in "args_only"
// mode a non-empty prompt as one last argument; the definition's working
// folder when it has one (an empty one included), else the session's; the
// definition's env overlaid by the session's; all three streams piped.
LaunchCommand build_custom_command(const CustomCliConfig& config, const SessionContext& ctx);

// Looks `name` up as an executable: a name holding "/" is checked as given,
// a bare name in the directories of `path_var` (":"-separated, empty entries
// skipped). Only regular files with an execute bit count.
std::optional<std::string> find_executable_on_path(std::string_view name, std::string_view path_var);

// Detection of a definition against a PATH value: found on PATH, or an
// absolute path to an existing regular file (executable or not), is
// available; otherwise "command {} not found on PATH". Never a version or an
// account.
RuntimeDetection detect_custom(const CustomCliConfig& config, std::string_view path_var);

class CustomCliAdapter final : public RuntimeAdapter {
 public:
  explicit CustomCliAdapter(CustomCliConfig config) : config_(std::move(config)) {}

  static std::shared_ptr<const CustomCliAdapter> make(CustomCliConfig config) {
    return std::make_shared<const CustomCliAdapter>(std::move(config));
  }

  const CustomCliConfig& config() const { return config_; }

  std::string kind() const override { return config_.kind; }
  std::string display_name() const override { return config_.name; }
  std::vector<std::string> capabilities() const override;
  bool is_custom() const override { return true; }
  // Searches the PATH of this process.
  Async<RuntimeDetection> detect() const override;
  Result<LaunchCommand> build_command(const SessionContext& ctx) const override;
  // `default_parse_line` whatever the definition's `output_parser` says.
  std::vector<SessionEventPartial> parse_line(OutputStream stream, std::string_view line) const override;
  bool lines_yield_nothing(OutputStream stream, std::string_view text) const override;
  bool feeds_prompt_via_stdin() const override { return config_.input_mode == CustomInputMode::stdin_; }

 private:
  const CustomCliConfig config_;
};

}  // namespace korvane::agents::adapters
