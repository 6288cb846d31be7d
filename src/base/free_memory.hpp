// Gives the memory the allocator holds free back to the system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace korvane {

// After a flood (a long session's queues, a window's backlog) the allocator
// keeps what was freed; this returns it. Calls from several threads take
// turns: the allocator's first trim sets itself up, and a second trim that
// came meanwhile would walk its arenas half made.
void return_free_memory();

// Returns free memory once `kReturnDelay` has passed since the last call:
// a flood that follows another soon reuses the memory the first one freed
// instead of having the system hand out new pages (each touched page is a
// fault) and of taking them back from every thread (a TLB flush each).
void return_free_memory_soon();
inline constexpr std::chrono::seconds kReturnDelay{3};

// Freed memory stays with the allocator until it is returned as above,
// rather than go back to the system at each large free: called once at
// start-up.
void keep_free_memory_for_reuse();

// Runs `give_back` once `delay` has passed since the last `soon()`, on a
// thread of its own that sleeps while nothing is due. Destroying it drops
// what is due.
class DelayedReturn {
 public:
  DelayedReturn(std::chrono::milliseconds delay, std::function<void()> give_back);
  ~DelayedReturn();
  DelayedReturn(const DelayedReturn&) = delete;
  DelayedReturn& operator=(const DelayedReturn&) = delete;

  void soon();

 private:
  void run();

  const std::chrono::milliseconds delay_;
  const std::function<void()> give_back_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace korvane
