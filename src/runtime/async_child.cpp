/*
 * Runs a child process on the event loop and collects its status and stdout. The run races three
 * things: output finished and child exited, child exited but stdout still open, and the time
 * limit. Exits are watched without reaping, so the pid stays valid for group signals until the
 * status is collected at the end. Stdin is fed by a coroutine of its own.
 */
#include "runtime/async_child.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async.hpp"

namespace korvane::runtime {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using Millis = std::chrono::milliseconds;

namespace {

// How long stdout may stay open after the child itself has exited.
constexpr Millis kDrainAfterExit{250};

awaitable<void> pause(Millis d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct Capture {
  std::string out;
  bool truncated = false;
};

// Keeps reading past the limit so the child never blocks on a full pipe. With a limit of 100, 90
// bytes held and 30 read, 10 are kept and `truncated` is set; filling the limit exactly does not
// set it.
awaitable<void> read_all(asio::posix::stream_descriptor& in, std::shared_ptr<Capture> into, std::size_t limit) {
  std::vector<char> buf(16 * 1024);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Cancellation must leave as an exception: a normal return would count as a finished read in
    // the race. Other errors, end of file included, end the read normally.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (n > 0) {
      std::size_t room = limit > into->out.size() ? limit - into->out.size() : 0;
      if (n > room) into->truncated = true;
      into->out.append(buf.data(), std::min(n, room));
    }
    if (ec) co_return;
  }
}

awaitable<void> exit_then_drain(pid_t pid) {
  co_await wait_exit(pid);
  co_await pause(kDrainAfterExit);
}

// Owns the pipe and the data, as it may outlive the run that started it. Closing gives the child
// its end of input; a failed write is ignored.
awaitable<void> feed(std::shared_ptr<asio::posix::stream_descriptor> out, std::string data) {
  boost::system::error_code ec;
  co_await asio::async_write(*out, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  out->close(ec);
}

}  // namespace

awaitable<void> wait_exit(pid_t pid) {
  auto ex = co_await asio::this_coro::executor;
  int fd = -1;
#ifdef SYS_pidfd_open
  fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  if (fd >= 0) {
    // The descriptor owns the pidfd, which becomes readable when the process exits, and closes it
    // on return.
    asio::posix::stream_descriptor desc(ex, fd);
    boost::system::error_code ec;
    co_await desc.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return;
  }
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped later. While it still runs, the call succeeds with
    // si_pid 0; an error also ends the wait.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) {
      co_return;
    }
    co_await pause(Millis(5));
  }
}

awaitable<bool> exited_within(pid_t pid, Millis limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await async::on_strand(wait_exit(pid) || t.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

awaitable<Result<process::Output>> run_child_async(process::Command command, AsyncRunOptions options) {
  if (options.stdin_data) command.in = process::Stdio::Pipe;
  command.out = process::Stdio::Pipe;
  // stderr is not read, so it goes nowhere: nothing may block on a full pipe.
  command.err = process::Stdio::Null;
  auto spawned = process::Child::spawn(command);
  if (!spawned) co_return fail(std::move(spawned).error());
  std::shared_ptr<process::Child> child = std::move(*spawned);
  const pid_t pid = child->pid();
  auto ex = co_await asio::this_coro::executor;

  if (options.stdin_data) {
    auto in = std::make_shared<asio::posix::stream_descriptor>(ex, child->take_stdin().release());
    // Not awaited here: a child that fills stdout before reading all its input would otherwise
    // deadlock with us.
    asio::co_spawn(ex, feed(in, std::move(*options.stdin_data)), async::logged("child stdin feed"));
  }
  auto capture = std::make_shared<Capture>();
  asio::posix::stream_descriptor out(ex, child->take_stdout().release());
  asio::steady_timer limit(ex, options.timeout);
  // && binds tighter than ||, so index 0 is output and exit together, 1 is exit plus the drain,
  // and 2 is the time limit.
  auto first = co_await async::on_strand((read_all(out, capture, options.stdout_limit) && wait_exit(pid)) ||
                                         exit_then_drain(pid) || limit.async_wait(asio::use_awaitable));
  process::Output result;
  if (first.index() == 2) {
    result.timed_out = true;
    child->signal_group(SIGTERM);
    if (!co_await exited_within(pid, options.term_wait)) child->signal_group(SIGKILL);
    co_await wait_exit(pid);
  } else {
    // What the child left in its group does not outlive the run.
    child->signal_group(SIGKILL);
  }
  // Each branch has seen the exit by now, so this collects the status without blocking.
  if (auto status = child->try_wait()) result.status = *status;
  result.out = std::move(capture->out);
  result.out_truncated = capture->truncated;
  co_return result;
}

}  // namespace korvane::runtime
