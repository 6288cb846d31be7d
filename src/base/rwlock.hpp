// An asynchronous read-write lock around one value, for coroutines on
// Boost.Asio: many readers or one writer at a time, granted in arrival order
// (a waiting writer holds back the readers that come after it).
//
//   auto guard = co_await lock.read();   // const T& through *guard / ->
//   auto w = co_await lock.write();      // T&
//   if (auto g = lock.try_read()) ...    // never waits
//
// Guards release on destruction and must not outlive the lock. Keep a guard
// only while copying or setting fields, never across slow work.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane {

namespace rwlock_detail {

class Core;

// Proof of a granted read or write hold; releasing it may wake waiters.
class Ticket {
 public:
  Ticket() = default;
  Ticket(Core* core, bool exclusive) : core_(core), exclusive_(exclusive) {}
  Ticket(Ticket&& o) noexcept : core_(std::exchange(o.core_, nullptr)), exclusive_(o.exclusive_) {}
  Ticket& operator=(Ticket&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::exchange(o.core_, nullptr);
      exclusive_ = o.exclusive_;
    }
    return *this;
  }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { release(); }

  explicit operator bool() const { return core_ != nullptr; }
  void release();

 private:
  Core* core_ = nullptr;
  bool exclusive_ = false;
};

using Handler = boost::asio::any_completion_handler<void(Ticket)>;

// The untyped state: hold counts and the queue of waiters.
class Core {
 public:
  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Grants at once when possible, else queues the handler. The handler is
  // called outside the lock's own mutex and must not resume its waiter inline
  // (the typed layer posts to the waiter's executor).
  void acquire(bool exclusive, Handler handler);
  std::optional<Ticket> try_acquire(bool exclusive);

  // For tests and diagnostics.
  std::size_t readers() const;
  bool writer() const;
  std::size_t waiting() const;

 private:
  friend class Ticket;
  struct Waiter {
    bool exclusive;
    Handler handler;
  };
  bool can_grant(bool exclusive) const { return !writer_ && (!exclusive || readers_ == 0); }
  void release(bool exclusive);
  static void complete(Handler handler, Ticket ticket);

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
};

}  // namespace rwlock_detail

template <typename T>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&&) noexcept = default;
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    const T& get() const { return *value_; }

   private:
    friend class RwLock;
    ReadGuard(rwlock_detail::Ticket t, const T* v) : ticket_(std::move(t)), value_(v) {}
    rwlock_detail::Ticket ticket_;
    const T* value_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&&) noexcept = default;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    T& get() const { return *value_; }

   private:
    friend class RwLock;
    WriteGuard(rwlock_detail::Ticket t, T* v) : ticket_(std::move(t)), value_(v) {}
    rwlock_detail::Ticket ticket_;
    T* value_;
  };

  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Completion signature void(ReadGuard) / void(WriteGuard).
  template <typename Token>
  auto async_read(Token&& token) {
    return boost::asio::async_initiate<Token, void(ReadGuard)>(
        [this](auto handler) {
          // The waiter resumes on the executor of the caller's handler.
          auto ex = boost::asio::get_associated_executor(handler);
          core_.acquire(false, [this, work = boost::asio::make_work_guard(ex),
                                 h = std::move(handler)](rwlock_detail::Ticket t) mutable {
            auto target = work.get_executor();
            boost::asio::post(target, [this, h = std::move(h), t = std::move(t)]() mutable {
              std::move(h)(ReadGuard(std::move(t), &value_));
            });
          });
        },
        token);
  }
  template <typename Token>
  auto async_write(Token&& token) {
    return boost::asio::async_initiate<Token, void(WriteGuard)>(
        [this](auto handler) {
          // The waiter resumes on the executor of the caller's handler.
          auto ex = boost::asio::get_associated_executor(handler);
          core_.acquire(true, [this, work = boost::asio::make_work_guard(ex),
                                 h = std::move(handler)](rwlock_detail::Ticket t) mutable {
            auto target = work.get_executor();
            boost::asio::post(target, [this, h = std::move(h), t = std::move(t)]() mutable {
              std::move(h)(WriteGuard(std::move(t), &value_));
            });
          });
        },
        token);
  }

  boost::asio::awaitable<ReadGuard> read() { return async_read(boost::asio::use_awaitable); }
  boost::asio::awaitable<WriteGuard> write() { return async_write(boost::asio::use_awaitable); }

  // Without waiting: nullopt when a writer holds the lock or one is queued.
  std::optional<ReadGuard> try_read() {
    auto t = core_.try_acquire(false);
    if (!t) return std::nullopt;
    return ReadGuard(std::move(*t), &value_);
  }
  // Without waiting: nullopt when anyone holds the lock or waits for it.
  std::optional<WriteGuard> try_write() {
    auto t = core_.try_acquire(true);
    if (!t) return std::nullopt;
    return WriteGuard(std::move(*t), &value_);
  }

  std::size_t readers() const { return core_.readers(); }
  bool writer_active() const { return core_.writer(); }
  std::size_t waiting() const { return core_.waiting(); }

 private:
  rwlock_detail::Core core_;
  T value_{};
};

}  // namespace korvane
