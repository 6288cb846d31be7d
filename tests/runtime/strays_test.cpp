#include "runtime/strays.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace korvane;

extern "C" char** environ;

// Processes of this group end and are reaped all the time while the walks
// run: a process that goes between the walk finding it and reading its
// status is passed over, and no walk fails.
TEST(Strays, WalksPassOverProcessesThatEndWhileTheyAreRead) {
  std::atomic<bool> stop{false};
  std::atomic<int> churned{0};
  std::thread churn([&] {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    while (!stop.load()) {
      pid_t pid = 0;
      if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) continue;
      int status = 0;
      (void)::waitpid(pid, &status, 0);
      churned.fetch_add(1);
    }
  });
  const pid_t group = ::getpgrp();
  std::size_t walks = 0;
  // Enough walks to overlap many ends, whatever the machine's speed.
  while (walks < 1500 || churned.load() < 1500) {
    EXPECT_NO_THROW({
      auto members = runtime::group_members(group);
      for (pid_t member : members) (void)runtime::process_is_zombie(member);
      (void)runtime::session_strays("no-such-session");
    });
    ++walks;
    if (walks > 20000) break;
  }
  stop = true;
  churn.join();
  EXPECT_GE(churned.load(), 1);
}

}  // namespace
