// Child processes waited for on the event loop instead of a blocking thread:
// the exit of a started child, and a whole run (stdin fed, stdout captured up
// to a cap, a time limit) for short helper tools such as the AI judge.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/process.hpp"

namespace korvane::runtime {

// Completes when the process has exited (without reaping it): a pidfd where
// the kernel has them, else a look every few milliseconds.
boost::asio::awaitable<void> wait_exit(pid_t pid);

// True when the process exited within `limit`.
boost::asio::awaitable<bool> exited_within(pid_t pid, std::chrono::milliseconds limit);

struct AsyncRunOptions {
  std::chrono::milliseconds timeout{30000};
  std::optional<std::string> stdin_data;  // written, then stdin is closed
  std::size_t stdout_limit = 64 * 1024;   // the rest is read and dropped
  std::chrono::milliseconds term_wait{1000};  // after SIGTERM to the group on time-out
};

// Starts the command (its stderr goes to /dev/null), feeds
// stdin, captures stdout and waits for the exit, all without holding a
// thread. Past the time limit the child's group gets SIGTERM, then SIGKILL
// after `term_wait`, and `timed_out` is set; the child is always reaped. A
// child that exits while something it left behind keeps stdout open is not
// waited for beyond a short drain. Fails only when the child cannot start.
boost::asio::awaitable<Result<process::Output>> run_child_async(process::Command command, AsyncRunOptions options);

}  // namespace korvane::runtime
