// What the hook gate tells the user as a Claude session starts: the
// repository's Claude settings that would switch the gate off or steer its
// hook, that run commands of the repository's own or enable its MCP
// servers; what the caller's environment and arguments would change; and
// hook files that had gone missing or changed and were put back. Each is
// one "hook_gate_warning" page event (topic "workbench") and one
// notification; the Claude CLI's own behaviour is left as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/adapter.hpp"
#include "platform/shell.hpp"

namespace korvane::hooks::gate_report {

// Where the CLI runs: in a session this program starts, with its settings
// (a repository's variables of the pinned families are neutralised there),
// or in a terminal where the user starts it (they are not).
enum class Where { AppSession, Terminal };

// Reports the Claude settings of `cwd` and its parents up to the repository
// root. Returns whether it warned.
bool report_project_settings(const platform::AppHandle& app, std::string_view cwd, Where where);

// What a Claude session of this program checks before its tool starts: the
// hook files put back (while this process's hook server runs), then one
// report of the folder's settings and of the session's own environment and
// arguments. On the blocking pool; it never stops the launch.
void check_claude_launch(const platform::AppHandle& app, const agents::SessionContext& ctx);

// Puts back the hook files for `secret` (`claude_hooks::restore`) and tells
// the user what was put back. Returns whether anything was.
bool restore_hook_files(const platform::AppHandle& app, std::string_view secret);

// The secret of the hook server this process runs, once it listens, for
// the hook folder of the home it listens for: none while the home is
// another.
void set_served_secret(std::string secret);
std::optional<std::string> served_secret();

}  // namespace korvane::hooks::gate_report
