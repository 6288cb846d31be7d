#include "hooks/judge_port.hpp"

#include <utility>

namespace korvane::hooks::judge_port {

boost::asio::awaitable<Result<JudgeOutcome>> evaluate(RunModeData run_mode, std::string approval_type,
                                                      std::string prompt, std::string cwd) {
  // The call is made before the await: g++ 12 mishandles arguments built
  // inside a co_await expression.
  auto judged = runtime::evaluate_judge_decision(std::move(run_mode), std::move(approval_type), std::move(prompt),
                                                 std::move(cwd));
  co_return co_await std::move(judged);
}

}  // namespace korvane::hooks::judge_port
