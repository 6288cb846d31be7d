// The hook gate's decisions and their effects: the pre-tool-use decision's
// pieces (judge prompt, run mode, the judge's outcome as an answer, the
// files a tool call may not change unasked), the audits posted to the
// backend, and the page event and backend notice that ask the human to
// intervene. The route handlers themselves are declared with the server
// (hooks/hook_server.hpp) and defined here.
//
// Audit contents leave the machine: every text in them, at any depth, goes
// through `redact::redact_secrets` and is capped at 16 KiB.
#pragma once

#include <chrono>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/bridge.hpp"
#include "hooks/ai_policy.hpp"
#include "hooks/hook_policy.hpp"
#include "hooks/hook_server.hpp"
#include "hooks/judge_port.hpp"

namespace korvane::hooks::hook_server {

inline constexpr std::string_view kWorkbenchTopic = bridge::kWorkbenchTopic;
inline constexpr std::string_view kInterventionsPath = "/api/me/terminal-interventions";
inline constexpr std::string_view kManualReason = "workbench: this terminal is set to manual — routed to the human";
inline constexpr std::string_view kProtectedFileReason =
    "korvane hook: this tool call may change the hook gate's policy files or the Claude settings — routed to the "
    "human";
inline constexpr std::string_view kRunModeId = "raw-terminal-configurable";
inline constexpr std::string_view kRunModeName = "Raw Terminal (configurable global policy)";

// The longest text an audit carries in one field; longer ones are cut at a
// character boundary and end with kTruncatedMarker.
inline constexpr std::size_t kAuditFieldLimit = 16 * 1024;
inline constexpr std::string_view kTruncatedMarker = "…[truncated]";

// "Tool: <name>\nInput: <tool_input as compact JSON, keys sorted>".
std::string judge_prompt(const PreToolUsePayload& payload);
// The member "command" of the tool input when it is a string; else empty.
std::string command_text(const json::Value& tool_input);
// The run mode handed to the judge: the project's prompt override when a
// project policy holds one (also an empty one), else the global prompt; the
// global judge policy always.
RunModeData judge_run_mode(const HookPolicyConfig& global, const std::optional<AiPolicyConfig>& project);

// The answer for the judge's outcome, or for its failure ("judge evaluation
// failed: " and the error's outermost message).
HookSpecificOutput judge_outcome_to_response(const Result<JudgeOutcome>& outcome);

// Whether `path` (relative ones taken from `cwd`, "~" as the home folder) is
// one of the files that steer the gate, by its resolved path (links
// followed) or its written one: any settings file of the Claude CLI (a
// `settings.json` or `settings.local.json` in a `.claude` folder, and
// `~/.claude.json`), the agent-hooks folder and what is in it, the hook
// policy, the record of saved project policies, and any project AI policy
// (`.tamrel/ai-policy.json`, or a `.tamrel` folder itself).
bool is_gate_path(std::string_view path, std::string_view cwd);

// Whether the call may change one of those files. A tool other than a plain
// reader that names such a file in "file_path", "notebook_path" or "path"
// counts; so does a command whose words, after shell unquoting, name one
// (by its file or folder name, or as a path that resolves to one), and a
// command that cannot be unquoted safely (how a shell command uses a name
// cannot be told from its text).
bool may_change_gate_files(const PreToolUsePayload& payload);

// The page event's action of a warning that something switches the gate off.
inline constexpr std::string_view kGateWarningAction = "hook_gate_warning";
inline constexpr std::string_view kGateOffTitle = "Hook gate switched off";
// Tells the user that the gate is being switched off for Claude sessions in
// `cwd`, or what else it finds there: the warning page event (topic
// "workbench", payload `cwd`, `files`, `reason`), an operating-system
// notification under `title` and a log line. Nothing is shown without a
// shell handle.
void warn_gate_override(const platform::AppHandle& app, std::string_view cwd, std::string_view reason,
                        const std::vector<std::string>& files, std::string_view title = kGateOffTitle);
// Reports the Claude settings of a terminal's folder `cwd` (and its parents
// up to the repository root), where the user starts the CLI without the
// app's settings (see gate_report.hpp). Returns whether it warned.
bool check_project_overrides(const platform::AppHandle& app, std::string_view cwd);
// A hook call carried the judge's marker without a live pass: warned once
// per Claude session (the call itself is gated as usual).
void report_judge_marker(const HookServerState& state, std::string_view cwd, std::string_view session_id);

// The audits waiting for the backend are kept to this many; beyond it the
// oldest are dropped (logged once a burst).
inline constexpr std::size_t kAuditQueueLimit = 256;

// An audit text: secrets masked, then capped at kAuditFieldLimit.
std::string audit_text(std::string_view text);
// A JSON value for an audit: every string at any depth as `audit_text`;
// when its compact text is still longer than kAuditFieldLimit, that text
// capped, as a string.
json::Value audit_value(const json::Value& value);

// The audit contents (objects; written compact with sorted keys).
json::Value prompt_audit_content(const UserPromptSubmitPayload& payload);
json::Value tool_audit_content(const PostToolUsePayload& payload);
json::Value pretooluse_audit_content(const PreToolUsePayload& payload, const HookSpecificOutput& answer);

// Waits until the gate's queued posts to the backend (audits, notices) have
// all run, at most `limit`; false when some were still waiting then.
bool drain_backend_posts(std::chrono::milliseconds limit);

// Posts the pre-tool-use audit from a detached task; returns at once.
void start_pretooluse_audit(std::shared_ptr<ApiClient> api, const PreToolUsePayload& payload,
                            const HookSpecificOutput& answer);

// Page event "workbench"/"session": which tab a CLI session runs in. Nothing
// without a shell handle or with an empty session id.
void emit_session_capture(const platform::AppHandle& app, std::string_view cwd, std::string_view session_id,
                          std::string_view window_id);
// Page event "workbench"/"intervention". Nothing without a shell handle.
void emit_intervention(const HookServerState& state, std::string_view window_id, std::string_view cwd,
                       std::string_view tool_name, std::string_view reason);
// Posts the intervention notice from a detached task; returns at once.
void notify_intervention_backend(const HookServerState& state, std::string_view window_id, std::string_view cwd,
                                 std::string_view tool_name, std::string_view reason,
                                 const std::optional<std::string>& project_id, std::string_view session_id);

}  // namespace korvane::hooks::hook_server
