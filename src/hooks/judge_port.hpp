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
#include "backend/run_mode.hpp"
#include "hooks/hook_policy.hpp"
#include "runtime/judge.hpp"

namespace korvane::hooks {

// The judge's run mode and routed outcome are the runtime's.
using RunModeData = backend::RunModeData;
using JudgeOutcome = runtime::JudgeOutcome;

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
