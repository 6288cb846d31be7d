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

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Whether the call may change one of the files that steer the gate: the
// hook policy, a project AI policy (any `.tamrel/ai-policy.json`), the
// record of saved project policies, the Claude CLI's settings, the managed
// hook script or its secret. A tool other than a plain reader that names
// such a file in "file_path", "notebook_path" or "path" counts, and so does
// a command text that names one of them (how a shell command uses a name
// cannot be told from its text).
bool may_change_gate_files(const PreToolUsePayload& payload);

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
