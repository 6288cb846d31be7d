// Returning free memory to the system from several threads at once.
#include "base/free_memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Sessions that end together each return their memory: the first returns of
// a process come at the same moment (under the address sanitizer the
// allocator is set up only then), and none may find it half made.
TEST(FreeMemory, ThreadsThatReturnFreeMemoryAtOnceTakeTurns) {
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto block = std::make_unique<char[]>(1 << 20);
      block[0] = 1;
      block.reset();
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      korvane::return_free_memory();
    });
  }
  while (ready.load() < 8) std::this_thread::yield();
  go.store(true);
  for (auto& t : threads) t.join();
  korvane::return_free_memory();
}

// Returns asked for again and again while a flood goes on wait for a quiet
// spell: none comes within the delay of an ask, and one comes after the last.
TEST(FreeMemory, ADelayedReturnWaitsForTheDelayAfterTheLastAsk) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kDelay{100};
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Clock::time_point> asks, returns;
  korvane::DelayedReturn delayed(kDelay, [&] {
    std::lock_guard lock(mu);
    returns.push_back(Clock::now());
    changed.notify_all();
  });
  for (int i = 0; i < 20; ++i) {
    {
      std::lock_guard lock(mu);
      asks.push_back(Clock::now());
    }
    delayed.soon();
    std::this_thread::sleep_for(kDelay / 10);
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] {
    return !returns.empty() && returns.back() > asks.back();
  }));
  for (const auto& r : returns) {
    for (const auto& a : asks) EXPECT_FALSE(a < r && r - a < kDelay) << "a return came within the delay of an ask";
  }
}

// One that is due when its owner goes is dropped, and the owner does not
// wait for it.
TEST(FreeMemory, ADelayedReturnThatIsDueWhenItsOwnerGoesIsDropped) {
  std::atomic<int> returned{0};
  const auto t0 = std::chrono::steady_clock::now();
  {
    korvane::DelayedReturn delayed(std::chrono::hours(1), [&] { returned.fetch_add(1); });
    delayed.soon();
  }
  EXPECT_EQ(returned.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(1));
}

}  // namespace
