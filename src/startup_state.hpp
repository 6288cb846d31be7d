// The shared handles that start-up creates before the configuration module's
// own types take their place: the configuration lock, the login-session
// holder, the settings load, and the task runtime with its blocking wait.
//
// `Settings` carries only the settings start-up and its neighbours read
// (`auto_start_daemon`, `proxy_mode`, `proxy_url`, `server_url`);
// `SharedLock` is a plain reader-writer lock around a record. Both are
// swapped for `AppConfig`/`AppConfig::load` and the asynchronous read-write
// lock of the configuration module when that lands.
#pragma once

#include <array>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace boost::asio {
class thread_pool;
}

namespace korvane::startup {

// A record behind a reader-writer lock; readers copy, writers mutate.
template <class T>
class SharedLock {
 public:
  SharedLock() = default;
  explicit SharedLock(T value) : value_(std::move(value)) {}
  T read() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  // A copy without waiting; none when a writer holds the lock.
  std::optional<T> try_read() const {
    std::shared_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return value_;
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mu_);
    return f(value_);
  }
  // Holds the write lock until the returned guard is dropped (tests).
  std::unique_lock<std::shared_mutex> lock_exclusive() { return std::unique_lock(mu_); }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

enum class ProxyMode { None, System, Custom };

struct Settings {
  std::string server_url = "https://korvane.app";
  bool auto_start_daemon = true;
  ProxyMode proxy_mode = ProxyMode::None;
  std::optional<std::string> proxy_url;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("server_url", s.server_url, json::defaulted);
    f("auto_start_daemon", s.auto_start_daemon, json::defaulted);
    f("proxy_mode", s.proxy_mode, json::defaulted);
    f("proxy_url", s.proxy_url);
  }
};

// The signed-in login session; starts with all four fields absent.
struct LoginSession {
  std::optional<std::string> expires_at;
  std::optional<std::string> token;
  std::optional<std::string> token_id;
  std::optional<std::string> workspace_id;
};

using ConfigLock = std::shared_ptr<SharedLock<Settings>>;
using SessionHolder = std::shared_ptr<SharedLock<LoginSession>>;

SessionHolder new_shared_session();

// `config.json` of the configuration directory: a missing file gives the
// defaults; an unreadable or invalid one fails ("parsing config file" with
// the cause).
Result<Settings> load_settings();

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

}  // namespace korvane::startup

template <>
struct korvane::json::EnumNames<korvane::startup::ProxyMode> {
  static constexpr std::array<std::string_view, 3> names = {"none", "system", "custom"};
};
