// What the app's children leave behind comes back to the app (a child
// subreaper) and is reaped there: after many sessions, terminal tabs and
// scans of the agent tools, each leaving background jobs behind, no zombie
// is left under the app and no job runs on.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agents/runtime_scanner.hpp"
#include "base/fsutil.hpp"
#include "platform/page_events.hpp"
#include "runtime/manager.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "workbench/pty_terminal.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testing::eventually;

// The pages of the terminal tabs: nothing reads them.
class QuietPages final : public PageEmitter {
 public:
  Result<void> emit(std::string_view, const json::Value&) override { return {}; }
};

struct ChildCounts {
  std::size_t zombies = 0;  // this process's children that have ended and wait to be reaped
  std::size_t jobs = 0;     // processes that print `tag` in their command line
};

// From /proc: this process's zombie children, and the processes whose
// command line holds `tag`.
ChildCounts count_children(const std::string& tag) {
  ChildCounts c;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = fsutil::read_file(it->path() / "stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    const bool zombie = (*stat)[close + 2] == 'Z';
    if (zombie && std::stol(stat->substr(close + 4)) == self) ++c.zombies;
    if (zombie) continue;
    auto cmdline = fsutil::read_file(it->path() / "cmdline");
    if (cmdline && cmdline->find(tag) != std::string::npos) ++c.jobs;
  }
  return c;
}

class LeftoverChildrenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = ::getenv("HOME")) old_home_ = h;
    if (const char* p = ::getenv("PATH")) old_path_ = p;
    ::setenv("HOME", home_.path().c_str(), 1);
    base_ = home_.path() / ".korvane";
    fs::create_directories(base_);
  }
  void TearDown() override {
    if (manager_) run(manager_->shutdown_all());
    manager_.reset();
    ::setenv("HOME", old_home_.c_str(), 1);
    ::setenv("PATH", old_path_.c_str(), 1);
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(pool_, std::move(a), boost::asio::use_future).get();
  }

  testing::TempDir home_;
  fs::path base_;
  std::string old_home_, old_path_;
  boost::asio::thread_pool pool_{3};
  std::shared_ptr<runtime::RuntimeManager> manager_;
};

TEST_F(LeftoverChildrenTest, NoZombieIsLeftAfterSessionsTerminalTabsAndScansThatLeaveJobsBehind) {
  // A tag in every background job's command line (as sleep's argument), so
  // the count sees this test's jobs only.
  const std::string tag = "2." + std::to_string(::getpid());
  // A job in the background, one that leaves its group, and one that also
  // forks again: each ends on its own a little later (none holds the
  // output open).
  const std::string quiet = " </dev/null >/dev/null 2>&1 & ";
  const std::string jobs = "sleep " + tag + quiet + "setsid sleep " + tag + quiet + "setsid sh -c 'sleep " + tag +
                           " & exit 0'" + quiet;

  // An agent tool whose version probe leaves the same jobs behind.
  const fs::path bin = home_.path() / "bin";
  testing::write_file(bin / "gemini", "#!/bin/sh\n" + jobs + "echo 'gemini 1.2.3'\n");
  fs::permissions(bin / "gemini", fs::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);

  runtime::RuntimeManager::Options options;
  options.executor = pool_.get_executor();
  manager_ = run(runtime::RuntimeManager::new_inner(base_, nullptr, std::move(options)));
  auto ptys = workbench::PtyManager::create();
  auto pages = std::make_shared<QuietPages>();
  fs::create_directories(home_.path() / "ws");

  // 20 sessions that end on their own with their jobs left running.
  for (int i = 0; i < 20; ++i) {
    runtime::CreateSessionArgs a;
    a.runtime_kind = "shell";
    a.workspace_path = (home_.path() / "ws").string();
    a.prompt = jobs + "echo session-" + std::to_string(i);
    auto started = run(manager_->start_session(a, nullptr));
    ASSERT_TRUE(started) << started.error().chain();
    ASSERT_TRUE(eventually([&] { return !manager_->handles.contains(started->id); })) << i;
  }
  // 20 terminal tabs whose shells end with their jobs left running.
  const fs::path shell = home_.path() / "tab-shell";
  testing::write_file(shell, "#!/bin/sh\n" + jobs + "echo tab\n");
  fs::permissions(shell, fs::perms::owner_all);
  for (int i = 0; i < 20; ++i) {
    auto id = ptys->spawn(pages, shell.string(), home_.path().string(), {{"HOME", home_.path().string()}});
    ASSERT_TRUE(id) << id.error().chain();
    ASSERT_TRUE(eventually([&] { return !ptys->contains(*id); })) << i;
  }
  // 3 scans of the agent tools.
  for (int i = 0; i < 3; ++i) {
    auto scanned = run(agents::scan_runtimes());
    bool found = false;
    for (const auto& r : scanned) found = found || (r.provider == "gemini" && r.version == "1.2.3");
    EXPECT_TRUE(found) << i;
  }

  // Every job ends on its own; what ends is reaped, none stays a zombie.
  ChildCounts last;
  EXPECT_TRUE(eventually([&] {
    last = count_children(tag);
    return last.jobs == 0 && last.zombies == 0;
  })) << "jobs " << last.jobs << ", zombies " << last.zombies;
}

}  // namespace
}  // namespace korvane
