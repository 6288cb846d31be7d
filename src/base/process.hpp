// The one way this program starts child processes.
//
// argv vectors only (never a shell string built from input), an explicit
// environment, stdin /dev/null unless piped, every other descriptor closed in
// the child, the child in its own process group, SIGPIPE ignored in this
// process. Every wait is bounded; stopping a child is: a grace period, SIGTERM
// to its group, a short wait, SIGKILL; a child is always reaped. Captured
// output is bounded (the last 8 KiB of stderr are kept for messages).
//
// Two forms:
//   - `process::run`: start, feed stdin, capture, wait with a time limit.
//   - `process::Child`: a started child with its pipes, for callers that
//     stream stdout/stderr line by line and write its stdin (readers may wrap
//     the descriptors in their own event loop, or use `LineReader` / `pump`).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvane::process {

using Millis = std::chrono::milliseconds;

// Every bound of child-process handling in one place. The defaults are the
// program's values; tests shrink them through `limits()`.
struct Limits {
  Millis stop_grace{2000};    // asked to stop: time to exit on its own
  Millis term_wait{1000};     // after SIGTERM to the group, before SIGKILL
  Millis login_shell{5000};   // the login shell that reports PATH at start-up
  std::size_t stderr_tail = 8 * 1024;        // bytes of stderr kept for messages
  std::size_t stdout_capture = 16 * 1024 * 1024;  // cap of captured stdout
  std::size_t max_line = 1024 * 1024;        // longest line a LineReader returns whole
};

// The process-wide limits (mutable for tests; set them before children start).
Limits& limits();

// Ignores SIGPIPE for the whole process (idempotent). Called by every spawn.
void ignore_sigpipe();

// An environment as an ordered name → value map.
class Env {
 public:
  Env() = default;
  // Snapshot of this process's environment.
  static Env current();

  Env& set(std::string name, std::string value);
  Env& unset(const std::string& name);
  std::optional<std::string> get(const std::string& name) const;
  const std::map<std::string, std::string>& vars() const { return vars_; }
  // "NAME=value" entries.
  std::vector<std::string> entries() const;

 private:
  std::map<std::string, std::string> vars_;
};

enum class Stdio { Null, Pipe, Inherit };

struct Command {
  // A path, or a bare name looked up in the command's PATH (absolute entries
  // only; the environment's PATH, else this process's).
  std::string program;
  std::vector<std::string> args;  // argv[1..]
  std::optional<std::string> arg0;  // argv[0]; default `program`
  Env env = Env::current();
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  // Also a new session (setsid): no controlling terminal. An interactive
  // shell started from a terminal in a background group would otherwise stop
  // itself on SIGTTIN while taking the terminal for job control.
  bool new_session = false;
  // Killed (SIGKILL) when this process dies, however it dies. Off only for
  // what belongs to the user and outlives this program (an IDE, a file
  // manager).
  bool ends_with_parent = true;
  // A cgroup folder (cgroup v2) the child is started in, before it runs
  // anything; when it cannot be joined the child runs where this process is.
  std::optional<std::filesystem::path> cgroup;
};

// Children this program waits for itself. Every child is started on one
// thread that lives as long as the process (a parent-death signal fires when
// the thread that started a child ends), and is recorded as owned until its
// owner has reaped it; the reaper of adopted orphans never waits for an owned
// child.
//
// Runs `start` (which forks and returns the new child's pid, or -1) on that
// thread and records the pid as owned; the caller calls `release_child` once
// it has reaped it. At exit, the process group of every owned child that
// ends with its parent is killed.
pid_t start_owned_child(const std::function<pid_t()>& start, bool ends_with_parent = true);
void release_child(pid_t pid);
// Kills (SIGKILL) the process group of every owned child that ends with its
// parent: what a child started in its group goes with this process, which a
// parent-death signal alone (it reaches the child only) does not do. Run at
// exit, and by a program that ends without exit handlers.
void end_owned_groups();

// Starts the reaper of orphans this process adopted as a child subreaper
// (idempotent): at its start, on SIGCHLD, and when its check every few
// seconds finds that a library replaced the handler (else once a minute),
// every exited child that is not owned and not in this process's own group
// (children of libraries that wait for them) is reaped.
void start_orphan_reaper();
// Reaps adopted orphans now, as the reaper does; returns how many.
std::size_t reap_orphans();

// Finds `name` as an executable regular file in `path_var` (":"-separated,
// non-absolute entries skipped). A name containing "/" is returned as is.
std::optional<std::string> find_executable(std::string_view name, std::string_view path_var);

struct ExitStatus {
  bool exited = false;   // normal exit (then `code`)
  int code = -1;
  int signal = 0;        // killed by this signal
  bool success() const { return exited && code == 0; }
  // "exit status 1", "killed by signal 9 (Killed)".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Reads lines from a descriptor (blocking). Lines end at "\n" (a preceding
// "\r" is kept); a line longer than `max` is returned in pieces of `max`.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t max = limits().max_line) : fd_(fd), max_(max) {}
  // The next line without its "\n"; none at end of input (a final line
  // without "\n" is returned first). Errors other than EINTR end the input.
  std::optional<std::string> next();

 private:
  int fd_;
  std::size_t max_;
  // Unread input is buf_[start_, end); its first scanned_ bytes hold no "\n".
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

// A started child. Destroying it without a reaped status kills its process
// group and reaps it.
class Child {
 public:
  static Result<std::unique_ptr<Child>> spawn(const Command& command);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Pipe ends (-1 unless that stream is Stdio::Pipe, or after take/close).
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  // Hands a pipe end over to the caller (e.g. to an event loop).
  Fd take_stdin() { return std::move(in_); }
  Fd take_stdout() { return std::move(out_); }
  Fd take_stderr() { return std::move(err_); }

  // Writes all of `data` to stdin (EPIPE when the child closed it).
  Result<void> write_stdin(std::string_view data);
  void close_stdin() { in_.reset(); }

  // The status once the child has exited (reaps it), without waiting.
  std::optional<ExitStatus> try_wait();
  // Waits at most `timeout` for the child to exit.
  std::optional<ExitStatus> wait_for(Millis timeout);

  // Sends a signal to the child's process group (no-op once reaped).
  void signal_group(int sig);
  // Stops the child: waits `grace` for it to exit on its own, then SIGTERM to
  // its group, waits `term_wait`, then SIGKILL; always reaps. With a zero
  // grace the SIGTERM comes at once.
  ExitStatus stop(std::optional<Millis> grace = std::nullopt);
  // SIGKILL to the group and reap.
  ExitStatus kill();

 private:
  Child() = default;
  std::optional<ExitStatus> reap(int flags);

  pid_t pid_ = -1;
  Fd pidfd_;
  Fd in_, out_, err_;
  std::mutex mu_;
  std::optional<ExitStatus> status_;
};

// Reads a child's stdout and stderr as lines, on the calling thread, until
// both end or the deadline passes. Returns false when the deadline passed.
struct LineSinks {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};
bool pump_lines(Child& child, const LineSinks& sinks,
                std::optional<std::chrono::steady_clock::time_point> deadline);

struct RunOptions {
  std::optional<Millis> timeout;  // none: wait without a limit
  std::optional<std::string> stdin_data;  // piped to stdin, then closed (needs Stdio::Pipe)
  // Also keep stderr from its start in `Output::err` (up to
  // limits().stdout_capture bytes), for callers that read what a tool says
  // first there.
  bool capture_stderr = false;
  // Cap of captured stdout for this run (default limits().stdout_capture);
  // the rest is read and dropped.
  std::optional<std::size_t> stdout_limit = std::nullopt;
  // Told the child's pid (its process group) once it runs, and -1 as `run`
  // returns: for callers that must be able to end it from another thread.
  std::function<void(pid_t)> on_start = nullptr;
};

struct Output {
  ExitStatus status;
  bool timed_out = false;  // the limit passed; the group was killed
  std::string out;         // stdout (up to limits().stdout_capture bytes)
  bool out_truncated = false;
  std::string err_tail;    // the last limits().stderr_tail bytes of stderr
  std::string err;         // stderr from its start, with `capture_stderr`
};

// Starts the command, writes `stdin_data`, captures stdout and the tail of
// stderr, and waits for it. On time-out the child's group is killed
// (SIGTERM, term_wait, SIGKILL) and reaped and `timed_out` is set. Fails only
// when the child cannot be started.
Result<Output> run(Command command, const RunOptions& options = {});

// Calls `fn(pid, fields)` for every process of the machine whose
// /proc/<pid>/stat can be read, `fields` being what follows the command
// name: "S ppid pgrp session tty_nr ..." (the name itself may hold anything).
void for_each_process_stat(const std::function<void(pid_t pid, const char* fields)>& fn);

}  // namespace korvane::process
