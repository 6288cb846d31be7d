// Waits for a condition the code under test makes true in its own time.
#pragma once

#include <chrono>
#include <thread>

namespace korvane::testing {

// True as soon as `cond()` is; false only when it is still false after
// `limit`, an outer bound for a stuck run that leaves room for a loaded machine.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace korvane::testing
