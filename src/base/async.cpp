/*
 * Runs the process's blocking work on shared threads, bounds it by lane, and carries out the
 * locked steps of tokens and mutexes. Waiters' completions are taken out under a state's lock and
 * posted after its release, so nothing resumes while it is held. Both thread sets are built on
 * first use and never destroyed. Exceptions that end tasks become text in one helper, which tells
 * cancellations from faults.
 */
#include "base/async.hpp"

#include <sched.h>

#include <array>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/logging.hpp"

namespace korvane::async {

namespace {
constexpr std::size_t kBlockingThreads = 16;
constexpr std::size_t kPinnedThreads = 4;

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "korvane.async"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::channel_closed: return "channel closed";
    }
    return "unknown channel error";
  }
};
}  // namespace

const boost::system::error_category& category() {
  // One instance for the process: categories compare by address, so a second would make equal
  // channel codes differ.
  static const Category c;
  return c;
}

namespace detail {
bool several_processors() {
  static const bool several = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Reads the calling thread's mask once, so later affinity changes go unnoticed. If this fails,
    // a hardware count of 0 (unknown) is taken as one processor.
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return std::thread::hardware_concurrency() > 1;
    return CPU_COUNT(&set) > 1;
  }();
  return several;
}
}  // namespace detail

boost::asio::thread_pool& blocking_pool() {
  // Room for several one-shot turns waiting on their tools while listings
  // and reads still find a free thread.
  static auto* pool = new boost::asio::thread_pool(kBlockingThreads);
  return *pool;
}

void BlockingLane::start(std::unique_ptr<Job> job) {
  // The job is already counted in `running_`. Capturing `this` means the lane must outlive its
  // jobs.
  boost::asio::post(blocking_pool(), [this, job = std::move(job)]() mutable {
    try {
      job->run();
    } catch (...) {
      // Dropped, so that the lane still counts right (see `post`).
    }
    // Frees the captures before the place is passed on and outside the lock, as their destructors
    // may run arbitrary code.
    job.reset();
    std::unique_ptr<Job> next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        // The count drops only when no job waits. With width 2 and three jobs, the first to end
        // leaves `running_` at 2 and starts the third.
        --running_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    start(std::move(next));
  });
}

std::size_t BlockingLane::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t BlockingLane::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

namespace {
// The text of the exception that ended a task, or none when it was a
// cancellation (operation aborted).
std::optional<std::string> fault_text(std::exception_ptr e) {
  // `system_error` must be caught before its base `std::exception`, or an abort would count as a
  // fault.
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    if (x.code() == boost::asio::error::operation_aborted) return std::nullopt;
    return std::string(x.what());
  } catch (const std::exception& x) {
    return std::string(x.what());
  } catch (...) {
  }
  return std::string("unknown");
}
}  // namespace

awaitable<std::optional<std::string>> fault_of(awaitable<void> task) {
  std::exception_ptr ended;
  try {
    co_await std::move(task);
  } catch (...) {
    ended = std::current_exception();
  }
  if (!ended) co_return std::nullopt;
  std::optional<std::string> text = fault_text(ended);
  // No text means cancellation here, but a normal end to the caller, so the original exception is
  // rethrown.
  if (!text) std::rethrow_exception(ended);
  co_return text;
}

boost::asio::any_io_executor pinned_executor() {
  struct Threads {
    Threads() {
      for (auto& context : contexts) {
        // Keeps `run()` from returning while the context has no work.
        guards.push_back(boost::asio::make_work_guard(context));
        std::thread([&context] { context.run(); }).detach();
      }
    }
    std::array<boost::asio::io_context, kPinnedThreads> contexts;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
    std::atomic<std::size_t> next{0};
  };
  static auto* threads = new Threads();
  // Four calls get contexts 0 to 3, the fifth 0 again: further tasks share threads.
  return threads->contexts[threads->next.fetch_add(1) % kPinnedThreads].get_executor();
}

std::string BroadcastError::message() const {
  if (kind == Kind::lagged) return fmt::format("channel lagged by {}", skipped);
  return "channel closed";
}

CancellationToken::CancellationToken() : st_(std::make_shared<State>()) {}

void CancellationToken::cancel_state(const std::shared_ptr<State>& st) {
  std::vector<detail::Completion> wake;
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(st->mu);
    if (st->cancelled) return;
    // Set under the lock that guards both lists, so a later wait or child sees the flag instead of
    // joining a list nobody will wake.
    st->cancelled = true;
    for (auto& e : st->waiting.take_all()) wake.push_back(std::move(e.done));
    children = std::move(st->children);
  }
  detail::post_all(wake, {});
  // The parent's lock is released by now, so no two states are locked at once.
  for (auto& weak : children) {
    if (auto child = weak.lock()) cancel_state(child);
  }
}

void CancellationToken::cancel() const { cancel_state(st_); }

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(st_->mu);
  return st_->cancelled;
}

CancellationToken CancellationToken::child_token() const {
  CancellationToken child;
  {
    std::lock_guard lock(st_->mu);
    if (!st_->cancelled) {
      // Forget children that are gone so a long-lived parent does not grow.
      std::erase_if(st_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      st_->children.push_back(child.st_);
      return child;
    }
  }
  child.cancel();
  return child;
}

// With a waiter the flag stays set, so `try_lock` cannot slip in ahead. Dropping `st_` makes a
// second call do nothing.
void MutexGuard::unlock() {
  if (!st_) return;
  detail::Completion next;
  {
    std::lock_guard lock(st_->mu);
    if (auto e = st_->waiting.pop_front()) {
      next = std::move(e->done);  // handed over: stays locked
    } else {
      st_->locked = false;
    }
  }
  if (next) next.post({});
  st_.reset();
}

std::optional<MutexGuard> Mutex::try_lock() {
  std::lock_guard lock(st_->mu);
  if (st_->locked) return std::nullopt;
  st_->locked = true;
  return MutexGuard(st_);
}

bool Mutex::is_locked() const {
  std::lock_guard lock(st_->mu);
  return st_->locked;
}

void Logged::operator()(std::exception_ptr e) const {
  if (!e) return;
  std::optional<std::string> error = fault_text(e);
  if (!error) return;
  logging::error("korvane_lib::async", "task ended by an exception", {{"task", task_}, {"error", *error}});
}

}  // namespace korvane::async
