// The hook gate's door to the AI judge: the run mode the gate builds for a
// tool call, the judge's routed outcome, and the judging operation as a
// replaceable function (tests and benchmarks put their own judge in the
// server's state; by default the real one runs).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "hooks/hook_policy.hpp"

namespace korvane::hooks {

// A run mode as the judge reads it.
struct RunModeData {
  std::string id;
  std::string name;
  std::string system_prompt;
  std::vector<std::string> allow_writes;
  JudgePolicyData judge_policy;
};

// What the judge's routing made of its answer: resolve the request with
// "approve" or "deny", or escalate it to a human.
struct JudgeOutcome {
  enum class Kind { Resolve, Escalate };
  Kind kind = Kind::Escalate;
  std::string option_id;  // Resolve only: "approve" or "deny"
  std::string reason;
  std::string decision;
  double confidence = 0;
};

// Judges one request: the run mode, the approval type ("tool:<name>"), the
// prompt and the working directory the judge runs in.
using JudgeFn = std::function<boost::asio::awaitable<Result<JudgeOutcome>>(
    RunModeData run_mode, std::string approval_type, std::string prompt, std::string cwd)>;

namespace judge_port {

// The application's judge.
boost::asio::awaitable<Result<JudgeOutcome>> evaluate(RunModeData run_mode, std::string approval_type,
                                                      std::string prompt, std::string cwd);

}  // namespace judge_port
}  // namespace korvane::hooks
