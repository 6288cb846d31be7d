// Shared set-up of the runtime manager tests: a temporary HOME whose
// `.korvane` is the manager's base folder, a task pool, and helpers to run the
// manager's coroutines to completion.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "runtime/manager.hpp"
#include "support/temp_dir.hpp"

namespace korvane::testing {

class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = ::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
    base_ = home_.path() / ".korvane";
    std::filesystem::create_directories(base_);
  }
  void TearDown() override {
    // Sessions still live at the end of a test are ended and their waiters
    // and log writers left to finish before the pool goes, so no task of
    // theirs is dropped half way.
    if (manager_) {
      run(manager_->shutdown_all());
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!manager_->handles.values().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    manager_.reset();
    if (!old_home_.empty()) ::setenv("HOME", old_home_.c_str(), 1);
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    auto f = boost::asio::co_spawn(pool_, std::move(a), boost::asio::use_future);
    return f.get();
  }

  std::shared_ptr<runtime::RuntimeManager> make(runtime::RuntimeManager::Options options = {}) {
    options.executor = pool_.get_executor();
    manager_ = run(runtime::RuntimeManager::new_inner(base_, nullptr, std::move(options)));
    return manager_;
  }

  runtime::RuntimeManager::Options on_pool() {
    runtime::RuntimeManager::Options o;
    o.executor = pool_.get_executor();
    return o;
  }

  // A shell session running `command` in the folder `ws` of the HOME.
  runtime::CreateSessionArgs shell(const std::string& command) const {
    runtime::CreateSessionArgs a;
    a.runtime_kind = "shell";
    a.workspace_path = (home_.path() / "ws").string();
    a.prompt = command;
    return a;
  }

  // Writes runtime_sessions/<folder>/meta.json.
  std::filesystem::path write_meta(const std::string& folder, const std::string& text) {
    auto path = base_ / "runtime_sessions" / folder / "meta.json";
    write_file(path, text);
    return path;
  }

  TempDir home_;
  std::filesystem::path base_;
  std::string old_home_;
  boost::asio::thread_pool pool_{3};
  std::shared_ptr<runtime::RuntimeManager> manager_;
};

// A copy of the manager's limit table.
inline boost::asio::awaitable<std::map<std::string, std::uint32_t>> limit_table(
    std::shared_ptr<runtime::RuntimeManager> m) {
  auto guard = co_await m->concurrency_limits.lock();
  co_return *guard;
}

inline std::string read_file(const std::filesystem::path& path) { return read_text(path); }

// A fake agent whose children all ignore HUP and TERM and try every way out
// of its tree: one stays in its group, one starts a session of its own, one
// does that and forks again (its parent gone), and one empties its
// environment too, so no mark is left on it. Whichever way the session ends,
// none of them is left, and nothing stays a zombie of this process.
inline constexpr const char* kEscapingAgent = R"(trap '' HUP TERM
rm -f group.pid setsid.pid double.pid bare.pid
sh -c 'trap "" HUP TERM; echo $$ > group.pid; exec sleep 600' &
setsid sh -c 'trap "" HUP TERM; echo $$ > setsid.pid; exec sleep 600' &
setsid sh -c 'sh -c '"'"'trap "" HUP TERM; echo $$ > double.pid; exec sleep 600'"'"' & exit 0' &
env -i /usr/bin/setsid /bin/sh -c 'trap "" HUP TERM; echo $$ > bare.pid; exec /usr/bin/sleep 600' &
while [ ! -s group.pid ] || [ ! -s setsid.pid ] || [ ! -s double.pid ] || [ ! -s bare.pid ]; do sleep 0.01; done
echo ready
)";

// Whether `tag` names one of a session's final events.
inline bool is_final(std::string_view tag) { return tag == "completed" || tag == "failed" || tag == "stopped"; }

// The type tags of `events`, in order.
inline std::vector<std::string> tags(const std::vector<events::SessionEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type_name());
  return out;
}

}  // namespace korvane::testing
