#include "support/kill_at_random.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace korvane::testing {

bool kill_at_random_moment(const std::function<void()>& work, std::chrono::microseconds within) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(ready[0]);
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    for (;;) work();
  }
  ::close(ready[1]);
  char c = 0;
  const bool started = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (started && within.count() > 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % within.count()));
  ::kill(pid, SIGKILL);
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && started;
}

}  // namespace korvane::testing
