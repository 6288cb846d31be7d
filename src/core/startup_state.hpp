// The task runtime that start-up and the native side share: a small thread
// pool for tasks, a blocking wait on it, and plain-thread access to the
// asynchronous read-write locks of the configuration and the login session.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/rwlock.hpp"

namespace boost::asio {
class thread_pool;
}

namespace korvane::startup {

// The asynchronous runtime: a small pool for tasks, created on first use.
boost::asio::thread_pool& tasks();
// Runs `f` as a task and returns at once.
void spawn(std::function<void()> f);
// Runs `f` on the task pool and blocks the calling thread until it is done.
template <class F>
auto block_on(F&& f) -> decltype(f()) {
  using R = decltype(f());
  auto done = std::make_shared<std::promise<R>>();
  auto fut = done->get_future();
  spawn([done, fn = std::forward<F>(f)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      done->set_value();
    } else {
      done->set_value(fn());
    }
  });
  return fut.get();
}

// Takes the read (write) lock from a plain thread, waiting for it, runs `f`
// on the value and releases the lock. Never call it from a task that holds
// the same lock.
template <class T, class F>
auto read_now(RwLock<T>& lock, F&& f) -> std::invoke_result_t<F&, const T&> {
  using R = std::invoke_result_t<F&, const T&>;
  std::promise<R> done;
  auto fut = done.get_future();
  // The hold ends before the caller is woken: the caller may destroy the
  // lock as soon as it has the result.
  lock.async_read([&](typename RwLock<T>::ReadGuard guard) {
    if constexpr (std::is_void_v<R>) {
      {
        auto held = std::move(guard);
        f(*held);
      }
      done.set_value();
    } else {
      std::optional<R> result;
      {
        auto held = std::move(guard);
        result.emplace(f(*held));
      }
      done.set_value(std::move(*result));
    }
  });
  return fut.get();
}
template <class T, class F>
auto write_now(RwLock<T>& lock, F&& f) -> std::invoke_result_t<F&, T&> {
  using R = std::invoke_result_t<F&, T&>;
  std::promise<R> done;
  auto fut = done.get_future();
  // The hold ends before the caller is woken: the caller may destroy the
  // lock as soon as it has the result.
  lock.async_write([&](typename RwLock<T>::WriteGuard guard) {
    if constexpr (std::is_void_v<R>) {
      {
        auto held = std::move(guard);
        f(*held);
      }
      done.set_value();
    } else {
      std::optional<R> result;
      {
        auto held = std::move(guard);
        result.emplace(f(*held));
      }
      done.set_value(std::move(*result));
    }
  });
  return fut.get();
}

}  // namespace korvane::startup
