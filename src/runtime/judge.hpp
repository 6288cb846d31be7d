// The AI judge: answers approval requests of sessions started with a run mode,
// and judges the hook gate's tool calls, by asking the Claude CLI in print
// mode for a verdict and routing it by the run mode's judge policy.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "backend/run_mode.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace korvane::runtime {

// Set in the judge CLI's environment to the run's pass (below); the managed
// hook script hands the value to the hook server, which lets the call pass
// only while that pass is live, so a judgement never re-enters the hook gate
// and a marker copied into a project's settings passes nothing.
inline constexpr std::string_view kJudgeMarkerEnv = "KORVANE_HOOK_JUDGE";
// After "-p" on the judge's command line: no built-in tools and no MCP
// servers, so the judge can only answer.
inline constexpr std::string_view kJudgeToolArgs[] = {"--tools", "", "--strict-mcp-config"};

// The pass of one judge run: a random 64-hex token, live from `issue` until
// the value is destroyed.
class JudgePass {
 public:
  static JudgePass issue();
  ~JudgePass();
  JudgePass(JudgePass&& other) noexcept;
  JudgePass& operator=(JudgePass&&) = delete;
  JudgePass(const JudgePass&) = delete;
  JudgePass& operator=(const JudgePass&) = delete;
  const std::string& token() const { return token_; }

 private:
  explicit JudgePass(std::string token) : token_(std::move(token)) {}
  std::string token_;
};

// Whether `token` is the pass of a judge run that is still going on.
bool is_live_judge_pass(std::string_view token);
// The judge's stdout is read up to this many bytes.
inline constexpr std::size_t kJudgeStdoutLimit = 64 * 1024;
// One request is handed to the judge at most this many times.
inline constexpr int kJudgeMaxAttempts = 3;

// The judge's answer as it prints it.
struct JudgeDecision {
  std::string decision;
  std::string reason;
  double confidence = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("decision", s.decision);
    f("reason", s.reason);
    f("confidence", s.confidence);
  }
  bool operator==(const JudgeDecision&) const = default;
};

// What the routing makes of a decision: answer the request with `option_id`
// ("approve" or "deny"), or hand it to a human.
struct JudgeOutcome {
  enum class Kind { Resolve, Escalate };
  Kind kind = Kind::Escalate;
  std::string option_id;  // Resolve only
  std::string reason;
  std::string decision;
  double confidence = 0;

  static JudgeOutcome resolve(std::string option_id, const JudgeDecision& d);
  static JudgeOutcome escalate(const JudgeDecision& d);
  bool is_resolve() const { return kind == Kind::Resolve; }
  // "approve", "deny" or "escalate".
  std::string outcome_text() const { return is_resolve() ? option_id : "escalate"; }
  bool operator==(const JudgeOutcome&) const = default;
};

// How the judge CLI is run.
struct JudgeRunOptions {
  std::chrono::milliseconds timeout{45000};
  std::string program = "claude";
};

// The judge's prompt: the mode's system prompt, the answer format, the policy
// and the request, the request fenced as data.
std::string compose_judge_prompt(const backend::RunModeData& mode, std::string_view approval_type,
                                 std::string_view prompt);

// Runs `claude -p` (the prompt on its stdin) in `cwd` and routes its verdict by
// the mode's judge policy. Errors: "evaluate_judge_decision: claude -p failed:
// {I/O error}", "evaluate_judge_decision: timed out after {N}s" (the process
// group is killed), "evaluate_judge_decision: could not parse decision from
// stdout: {stdout}".
boost::asio::awaitable<Result<JudgeOutcome>> evaluate_judge_decision(backend::RunModeData mode,
                                                                     std::string approval_type, std::string prompt,
                                                                     std::string cwd, JudgeRunOptions run = {});

// The decision in the judge's output: the JSON object that starts at the
// first "{" (text after it is tolerated), read strictly.
std::optional<JudgeDecision> parse_judge_decision(std::string_view text);

// Confident (confidence >= threshold): "approve" for a decision that is
// "approve" after trimming, else "deny". Below the threshold by
// `on_low_confidence`: "deny" -> deny, "accept" -> the verdict as if it were
// confident (a deny stays a deny), anything else -> escalate. An approve of
// a shell command or a patch that the policy does not allow becomes an
// escalation (by the approval type) whose reason says so: "the judge
// approved, but this policy does not let the judge approve shell commands
// (allow_shell is false): <the judge's reason>" (or "file changes
// (allow_patch is false)").
JudgeOutcome route_judge_decision(const JudgeDecision& decision, const backend::JudgePolicyData& policy,
                                  std::string_view approval_type = {});

// Whether an approval type names a shell command or a file change: the hook
// gate's tool names and every kind the output parsers emit.
bool is_shell_approval(std::string_view approval_type);
bool is_patch_approval(std::string_view approval_type);

// The content of an "approval_audit" entry: compact, keys in byte order.
std::string judge_audit_content(double confidence, std::string_view outcome, std::string_view reason,
                                std::string_view request_id, std::string_view session_id);

// "45s", "1.5s".
std::string format_limit(std::chrono::milliseconds limit);

}  // namespace korvane::runtime
