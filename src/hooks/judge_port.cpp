#include "hooks/judge_port.hpp"

namespace korvane::hooks::judge_port {

boost::asio::awaitable<Result<JudgeOutcome>> evaluate(RunModeData run_mode, std::string approval_type,
                                                      std::string prompt, std::string cwd) {
  (void)run_mode;
  (void)approval_type;
  (void)prompt;
  (void)cwd;
  // Until the judge is linked in, a call that no rule decides is denied.
  co_return Result<JudgeOutcome>(fail("evaluate_judge_decision: the AI judge is not available in this build"));
}

}  // namespace korvane::hooks::judge_port
