#include "hooks/hook_decision.hpp"

// Asio allocates coroutine frames with aligned_alloc and frees them with free;
// GCC 12 cannot see the pairing once the frame allocator is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <filesystem>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "backend/api_client.hpp"
#include "base/logging.hpp"
#include "base/redact.hpp"
#include "core/bridge.hpp"
#include "core/config.hpp"
#include "hooks/claude_hooks.hpp"
#include "hooks/trusted_commands.hpp"
#include "workbench/terminal_workbench.hpp"

namespace korvane::hooks::hook_server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

constexpr const char* kTarget = "korvane_lib";

// The gate's posts to the backend (audits, notices) run here, apart from the
// process-wide blocking pool, so a slow backend never holds up other work.
// At exit, posts not yet started are dropped and a running one is waited for
// (bounded by the HTTP client's time limits): left running, it would use the
// logger and the HTTP library while they are torn down.
asio::thread_pool& backend_posts() {
  static asio::thread_pool pool = (logging::ensure_logger(), asio::thread_pool(2));
  return pool;
}

// `text` cut to at most `limit` bytes at a UTF-8 character boundary, with the
// marker appended when something was cut.
std::string cap(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back up over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += kTruncatedMarker;
  return text;
}

json::Value redact_strings(const json::Value& v) {
  if (v.is_string()) return audit_text(v.get_ref<const std::string&>());
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : v) out.push_back(redact_strings(item));
    return out;
  }
  if (v.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [key, item] : v.items()) out[key] = redact_strings(item);
    return out;
  }
  return v;
}

void post_audit(std::shared_ptr<ApiClient> api, std::string kind, std::string title, const json::Value& content,
                const char* failure) {
  if (!api) return;
  asio::post(backend_posts(), [api = std::move(api), kind = std::move(kind), title = audit_text(title),
                               text = json::dump(content), failure] {
    auto r = api->log_project_memory_entry("", kind, title, text);
    if (!r) logging::warn(kTarget, failure, {{"error", logging::outside(r.error().chain())}});
  });
}

// The files that steer the gate, in their absolute, resolved form.
std::vector<fs::path> gate_files() {
  std::vector<fs::path> out;
  if (auto dir = AppConfig::config_dir()) {
    out.push_back(*dir / "hook-policy.json");
    out.push_back(*dir / "trusted-project-policies.json");
  }
  if (auto p = claude_hooks::claude_settings_path()) out.push_back(*p);
  if (auto p = claude_hooks::managed_script_path()) out.push_back(*p);
  if (auto p = claude_hooks::managed_secret_path()) out.push_back(*p);
  std::error_code ec;
  for (auto& p : out) {
    auto resolved = fs::weakly_canonical(p, ec);
    if (!ec) p = resolved;
  }
  return out;
}

bool is_gate_file(const std::string& path, const std::string& cwd, const std::vector<fs::path>& files) {
  if (path.empty()) return false;
  fs::path p = path;
  if (path == "~" || path.starts_with("~/")) {
    if (const char* home = ::getenv("HOME")) p = fs::path(home) / path.substr(std::min<std::size_t>(2, path.size()));
  }
  if (p.is_relative()) p = fs::path(cwd.empty() ? "." : cwd) / p;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) resolved = p.lexically_normal();
  if (resolved.filename() == "ai-policy.json" && resolved.parent_path().filename() == ".tamrel") return true;
  for (const auto& f : files) {
    if (resolved == f) return true;
  }
  return false;
}

bool names_gate_file(std::string_view command) {
  static constexpr std::string_view kNames[] = {"hook-policy.json", "ai-policy.json", ".tamrel",
                                                "trusted-project-policies.json", "claude-hook.sh", "hook-secret",
                                                "agent-hooks", ".claude"};
  for (auto name : kNames) {
    if (command.find(name) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string judge_prompt(const PreToolUsePayload& payload) {
  return "Tool: " + payload.tool_name + "\nInput: " + json::dump(payload.tool_input);
}

std::string command_text(const json::Value& tool_input) {
  if (!tool_input.is_object()) return {};
  auto it = tool_input.find("command");
  if (it == tool_input.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

RunModeData judge_run_mode(const HookPolicyConfig& global, const std::optional<AiPolicyConfig>& project) {
  RunModeData mode;
  mode.id = std::string(kRunModeId);
  mode.name = std::string(kRunModeName);
  mode.system_prompt = project && project->system_prompt_override ? *project->system_prompt_override
                                                                  : global.system_prompt;
  mode.judge_policy = global.judge_policy;
  return mode;
}

HookSpecificOutput judge_outcome_to_response(const Result<JudgeOutcome>& outcome) {
  HookSpecificOutput out;
  if (!outcome) {
    out.permissionDecision = "deny";
    out.permissionDecisionReason = "judge evaluation failed: " + outcome.error().message();
    return out;
  }
  out.permissionDecisionReason = outcome->reason;
  if (outcome->kind == JudgeOutcome::Kind::Escalate) out.permissionDecision = "ask";
  else out.permissionDecision = outcome->option_id == "approve" ? "allow" : "deny";
  return out;
}

bool may_change_gate_files(const PreToolUsePayload& payload) {
  if (names_gate_file(command_text(payload.tool_input))) return true;
  static constexpr std::string_view kReaders[] = {"Read", "Glob", "Grep", "LS"};
  for (auto reader : kReaders) {
    if (payload.tool_name == reader) return false;
  }
  if (!payload.tool_input.is_object()) return false;
  auto files = gate_files();
  for (const char* member : {"file_path", "notebook_path", "path"}) {
    auto it = payload.tool_input.find(member);
    if (it != payload.tool_input.end() && it->is_string() &&
        is_gate_file(it->get<std::string>(), payload.common.cwd, files)) {
      return true;
    }
  }
  return false;
}

std::string audit_text(std::string_view text) { return cap(redact::redact_secrets(text), kAuditFieldLimit); }

json::Value audit_value(const json::Value& value) {
  json::Value out = redact_strings(redact::redact_value(value));
  if (out.is_structured()) {
    std::string text = json::dump(out);
    if (text.size() > kAuditFieldLimit) return cap(std::move(text), kAuditFieldLimit);
  }
  return out;
}

json::Value prompt_audit_content(const UserPromptSubmitPayload& p) {
  return json::Value{{"cwd", audit_text(p.common.cwd)},
                     {"hook_event_name", audit_text(p.common.hook_event_name)},
                     {"permission_mode", audit_text(p.common.permission_mode)},
                     {"prompt", audit_text(p.prompt)},
                     {"session_id", audit_text(p.common.session_id)},
                     {"transcript_path", audit_text(p.common.transcript_path)}};
}

json::Value tool_audit_content(const PostToolUsePayload& p) {
  return json::Value{{"cwd", audit_text(p.common.cwd)},
                     {"hook_event_name", audit_text(p.common.hook_event_name)},
                     {"permission_mode", audit_text(p.common.permission_mode)},
                     {"session_id", audit_text(p.common.session_id)},
                     {"tool_input", audit_value(p.tool_input)},
                     {"tool_name", audit_text(p.tool_name)},
                     {"tool_response", audit_value(p.tool_response)},
                     {"transcript_path", audit_text(p.common.transcript_path)}};
}

json::Value pretooluse_audit_content(const PreToolUsePayload& p, const HookSpecificOutput& answer) {
  return json::Value{{"cwd", audit_text(p.common.cwd)},
                     {"decision", answer.permissionDecision},
                     {"hook_event_name", "PreToolUse"},
                     {"permission_mode", audit_text(p.common.permission_mode)},
                     {"reason", audit_text(answer.permissionDecisionReason)},
                     {"session_id", audit_text(p.common.session_id)},
                     {"tool_name", audit_text(p.tool_name)},
                     {"transcript_path", audit_text(p.common.transcript_path)}};
}

void start_pretooluse_audit(std::shared_ptr<ApiClient> api, const PreToolUsePayload& payload,
                            const HookSpecificOutput& answer) {
  post_audit(std::move(api), "terminal_pretooluse_audit", "terminal pretooluse: " + payload.tool_name,
             pretooluse_audit_content(payload, answer),
             "hook_server: pre-tool-use audit log_project_memory_entry failed (non-fatal)");
}

void emit_session_capture(const platform::AppHandle& app, std::string_view cwd, std::string_view session_id,
                          std::string_view window_id) {
  if (session_id.empty() || !app) return;
  bridge::emit_native(*app, kWorkbenchTopic, "session",
                      json::Value{{"cwd", cwd}, {"sessionId", session_id}, {"windowId", window_id}});
}

void emit_intervention(const HookServerState& state, std::string_view window_id, std::string_view cwd,
                       std::string_view tool_name, std::string_view reason) {
  if (!state.app) return;
  bridge::emit_native(*state.app, kWorkbenchTopic, "intervention",
                      json::Value{{"cwd", cwd}, {"reason", reason}, {"toolName", tool_name}, {"windowId", window_id}});
}

void notify_intervention_backend(const HookServerState& state, std::string_view window_id, std::string_view cwd,
                                 std::string_view tool_name, std::string_view reason,
                                 const std::optional<std::string>& project_id, std::string_view session_id) {
  if (!state.api) return;
  json::Value notice{{"cwd", cwd},
                     {"project_id", project_id ? json::Value(*project_id) : json::Value(nullptr)},
                     {"reason", reason},
                     {"session_id", session_id},
                     {"tool_name", tool_name},
                     {"window_id", window_id}};
  asio::post(backend_posts(), [api = state.api, notice = std::move(notice)] {
    auto r = api->post_json(kInterventionsPath, notice, true);
    if (!r) {
      logging::debug(kTarget, "hook_server: intervention notify failed (non-fatal; e.g. not logged in)",
                     {{"error", logging::outside(r.error().chain())}});
    }
  });
}

awaitable<Reply> handle_user_prompt_submit(HookServerState state, UserPromptSubmitPayload payload) {
  const auto& c = payload.common;
  if (state.workbench) {
    state.workbench->note_session(c.session_id, c.cwd);
    if (auto tab = state.workbench->resolve(c.cwd, c.session_id)) {
      emit_session_capture(state.app, c.cwd, c.session_id, tab->window_id);
    }
  }
  post_audit(state.api, "terminal_user_prompt", "terminal prompt: " + c.session_id, prompt_audit_content(payload),
             "hook_server: user-prompt-submit log_project_memory_entry failed (non-fatal)");
  co_return Reply{200, {}, {}};
}

awaitable<Reply> handle_post_tool_use(HookServerState state, PostToolUsePayload payload) {
  post_audit(state.api, "terminal_tool_audit", "terminal tool completed: " + payload.tool_name,
             tool_audit_content(payload), "hook_server: post-tool-use log_project_memory_entry failed (non-fatal)");
  co_return Reply{200, {}, {}};
}

awaitable<PreToolUseResponse> handle_pre_tool_use(HookServerState state, std::string body) {
  // 1. The payload; an unreadable one is denied and leaves no other trace.
  auto node = json::parse(body);
  auto read = node ? read_pre_tool_use(*node) : Result<PreToolUsePayload>(tl::unexpected(node.error()));
  if (!read) {
    co_return PreToolUseResponse::make("deny", "korvane hook: unparseable PreToolUse payload: " + read.error().chain());
  }
  const PreToolUsePayload& payload = *read;
  const auto& c = payload.common;

  // 2. The call's tab.
  std::optional<workbench::TabEntry> tab;
  if (state.workbench) {
    state.workbench->note_session(c.session_id, c.cwd);
    tab = state.workbench->resolve(c.cwd, c.session_id);
  }
  const std::string window_id = tab ? tab->window_id : std::string();
  const std::optional<std::string> project_id = tab ? tab->project_id : std::nullopt;

  HookSpecificOutput answer;
  auto ask = [&](std::string reason) {
    answer.permissionDecision = "ask";
    answer.permissionDecisionReason = std::move(reason);
    emit_intervention(state, window_id, c.cwd, payload.tool_name, answer.permissionDecisionReason);
    notify_intervention_backend(state, window_id, c.cwd, payload.tool_name, answer.permissionDecisionReason,
                                project_id, c.session_id);
  };

  if (tab && tab->auto_mode == workbench::ResolvedAuto::Manual) {
    // 3. A manual tab: the human decides; no policy is read.
    ask(std::string(kManualReason));
  } else if (may_change_gate_files(payload)) {
    // The gate's own files are never changed without the human.
    ask(std::string(kProtectedFileReason));
  } else {
    // 4.-7. The policies and their trusted rules: the project's, then the global ones.
    auto loaded = hook_policy::load();
    HookPolicyConfig global = loaded ? std::move(*loaded) : HookPolicyConfig::defaults();
    const std::string command = command_text(payload.tool_input);
    std::optional<AiPolicyConfig> project;
    if (auto p = ai_policy::load_trusted(c.cwd); p) project = std::move(*p);
    std::optional<TrustedRule> project_match;
    if (project) {
      project_match = trusted_commands::match_trusted(trusted_commands::compile_rules(project->trusted_rules),
                                                      payload.tool_name, command);
    }
    auto global_match = trusted_commands::match_trusted(trusted_commands::compile_rules(global.trusted_rules),
                                                        payload.tool_name, command);
    if (project_match) {
      answer.permissionDecision = "allow";
      answer.permissionDecisionReason = "trusted-commands(project): " + project_match->reason;
    } else if (global_match) {
      answer.permissionDecision = "allow";
      answer.permissionDecisionReason = "trusted-commands: " + global_match->reason;
    } else {
      // The AI judge, in the call's directory.
      JudgeFn judge = state.judge ? state.judge : JudgeFn(&judge_port::evaluate);
      Result<JudgeOutcome> outcome = fail("evaluate_judge_decision: the judge ended without an answer");
      // The arguments as locals: g++ 12 mishandles temporaries (a conditional
      // among them) in the full expression of a co_await.
      RunModeData mode = judge_run_mode(global, project);
      std::string approval_type = "tool:" + payload.tool_name;
      std::string prompt = judge_prompt(payload);
      std::string judge_cwd = c.cwd.empty() ? std::string(".") : c.cwd;
      try {
        outcome = co_await judge(std::move(mode), std::move(approval_type), std::move(prompt), std::move(judge_cwd));
      } catch (const std::exception& e) {
        outcome = fail(std::string("evaluate_judge_decision: ") + e.what());
      }
      answer = judge_outcome_to_response(outcome);
      if (answer.permissionDecision == "ask") ask(answer.permissionDecisionReason);
    }
  }

  // 8. The audit, detached.
  start_pretooluse_audit(state.api, payload, answer);
  PreToolUseResponse response;
  response.hookSpecificOutput = std::move(answer);
  co_return response;
}

}  // namespace korvane::hooks::hook_server
