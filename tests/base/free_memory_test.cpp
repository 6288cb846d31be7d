// Returning free memory to the system from several threads at once.
#include "base/free_memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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

}  // namespace
