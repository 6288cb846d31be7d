// Forks a child that runs `work` for ever, kills it with SIGKILL at a random
// moment within `within` of its start, and reaps it: how the tests show that a
// write cut short by a kill leaves the old or the new file, never a torn one.
#pragma once

#include <chrono>
#include <functional>

namespace korvane::testing {

// False when the child could not be started or reaped.
[[nodiscard]] bool kill_at_random_moment(const std::function<void()>& work, std::chrono::microseconds within);

}  // namespace korvane::testing
