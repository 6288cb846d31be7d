#include "base/free_memory.hpp"

#include <malloc.h>

#include <utility>

namespace korvane {

void return_free_memory() {
  static std::mutex turns;
  std::lock_guard<std::mutex> turn(turns);
  ::malloc_trim(0);
}

void return_free_memory_soon() {
  // Never destroyed: its thread may still wait when the process exits.
  static auto* returns = new DelayedReturn(kReturnDelay, &return_free_memory);
  returns->soon();
}

void keep_free_memory_for_reuse() {
  // Blocks up to a few MiB (a read's lines, a chunk of log records, a
  // window's batch) come from the heap rather than a mapping of their own,
  // and up to 16 MiB free at a heap's top stays there.
  (void)::mallopt(M_MMAP_THRESHOLD, 8 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

DelayedReturn::DelayedReturn(std::chrono::milliseconds delay, std::function<void()> give_back)
    : delay_(delay), give_back_(std::move(give_back)), thread_([this] { run(); }) {}

DelayedReturn::~DelayedReturn() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void DelayedReturn::soon() {
  {
    std::lock_guard lock(mu_);
    due_ = std::chrono::steady_clock::now() + delay_;
  }
  changed_.notify_all();
}

void DelayedReturn::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return ending_ || due_.has_value(); });
    if (ending_) return;
    // A call while it waits moves the time on.
    const auto due = *due_;
    if (changed_.wait_until(lock, due, [&] { return ending_ || due_ != due; })) continue;
    due_.reset();
    lock.unlock();
    give_back_();
    lock.lock();
  }
}

}  // namespace korvane
