#include "base/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>

#include <linux/close_range.h>

extern char** environ;

namespace korvane::process {

namespace {

using Clock = std::chrono::steady_clock;

// After the child has exited, how long its pipes are still read for output
// that is already on its way (a grandchild holding a pipe does not keep us).
constexpr Millis kDrainAfterExit{200};

int poll_timeout_ms(std::optional<Clock::time_point> deadline, int cap_ms = -1) {
  if (!deadline) return cap_ms;
  auto left = std::chrono::duration_cast<Millis>(*deadline - Clock::now()).count();
  if (left < 0) left = 0;
  if (cap_ms >= 0 && left > cap_ms) left = cap_ms;
  return static_cast<int>(left);
}

Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return Fd(static_cast<int>(fd));
  }
#else
  (void)pid;
#endif
  return Fd();
}

ExitStatus decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Splits a byte stream into lines for pump_lines.
struct LineSplitter {
  std::string buf;
  std::size_t max;
  void feed(std::string_view data, const std::function<void(std::string_view)>& sink) {
    buf.append(data);
    std::size_t start = 0;
    for (;;) {
      auto nl = buf.find('\n', start);
      if (nl == std::string::npos) {
        while (buf.size() - start >= max) {
          if (sink) sink(std::string_view(buf).substr(start, max));
          start += max;
        }
        break;
      }
      if (sink) {
        std::string_view line(buf.data() + start, nl - start);
        while (line.size() > max) {
          sink(line.substr(0, max));
          line.remove_prefix(max);
        }
        sink(line);
      }
      start = nl + 1;
    }
    buf.erase(0, start);
  }
  void finish(const std::function<void(std::string_view)>& sink) {
    if (!buf.empty() && sink) sink(buf);
    buf.clear();
  }
};


constexpr int kNullStream = -2;
constexpr int kInherit = -1;

struct ChildSetup {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int streams[3] = {kInherit, kInherit, kInherit};  // a descriptor for 0, 1, 2
  bool new_session = false;
  bool ends_with_parent = true;
  pid_t parent = -1;
  int cgroup_procs = -1;
  int report = -1;
};

// The child runs on a stack of its own, which the address sanitizer does not
// know: its code must not be instrumented (before a call that does not
// return it would clear the shadow of the parent thread's stack bounds).
#define KORVANE_CHILD_CODE __attribute__((no_sanitize_address))

[[noreturn]] KORVANE_CHILD_CODE void child_fail(const ChildSetup& s) {
  int err = errno;
  (void)!::write(s.report, &err, sizeof err);
  ::_exit(127);
}

// The child between clone and exec: system calls only. Every signal is
// blocked on entry (the starting thread blocks them all).
KORVANE_CHILD_CODE int child_main(void* arg) {
  const ChildSetup& s = *static_cast<const ChildSetup*>(arg);
  if (s.ends_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // The parent may have died before the signal was asked for.
    if (::getppid() != s.parent) ::_exit(127);
  }
  if (s.cgroup_procs >= 0) (void)!::write(s.cgroup_procs, "0", 1);
  if (s.new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) child_fail(s);
  // Handlers of this process must not run here, and the program starts with
  // the default dispositions (SIGPIPE is ignored in this process).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)::sigaction(sig, &dfl, nullptr);
  }
  for (int target = 0; target < 3; ++target) {
    int from = s.streams[target];
    if (from == kInherit) continue;
    if (from == kNullStream) {
      from = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (from < 0) child_fail(s);
      if (from == target) continue;
      if (::dup2(from, target) < 0) child_fail(s);
      ::close(from);
    } else if (from == target) {
      if (::fcntl(target, F_SETFD, 0) != 0) child_fail(s);
    } else if (::dup2(from, target) < 0) {
      child_fail(s);
    }
  }
  if (s.cwd != nullptr && ::chdir(s.cwd) != 0) child_fail(s);
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    if (s.report > 3) ::close_range(3, static_cast<unsigned>(s.report) - 1, 0);
    ::close_range(static_cast<unsigned>(s.report) + 1, ~0U, 0);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(s.path, s.argv, s.envp);
  child_fail(s);
}

// Starts the child sharing this process's memory until it execs (the
// caller is held until then); -1 with errno on failure.
pid_t clone_child(ChildSetup& setup) {
  constexpr std::size_t kStack = 256 * 1024;
  static char* stack = [] {
    void* p = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }();
  if (stack == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  return ::clone(child_main, stack + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
}
}  // namespace

Limits& limits() {
  static Limits l;
  return l;
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

// ---------------------------------------------------------------------------
// Owned children, the thread that starts them, the reaper of orphans

namespace {

struct OwnedPid {
  int count = 0;  // a pid may come back before its release
  bool ends_with_parent = true;
};

struct Owned {
  std::timed_mutex mu;
  std::unordered_map<pid_t, OwnedPid> pids;
};

Owned& owned() {
  static auto* o = new Owned();  // never destroyed: children end after main
  return *o;
}

// The thread every child is started from. It never ends, so a child's
// parent-death signal fires only when the process dies.
class Spawner {
 public:
  static Spawner& get() {
    static auto* s = new Spawner();
    return *s;
  }

  void run(const std::function<void()>& job) {
    // On this thread itself, and in a forked copy of this process (which has
    // no such thread; its own thread is all it has), the job runs here.
    if (std::this_thread::get_id() == id_.load() || ::getpid() != owner_) {
      job();
      return;
    }
    Job j{&job};
    std::unique_lock lock(mu_);
    jobs_.push_back(&j);
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return j.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };

  Spawner() {
    // No signal handler runs on this thread: a child shares its memory
    // until it has put the default handlers back.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { loop(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void loop() {
    id_.store(std::this_thread::get_id());
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      Job* j = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*j->fn)();
      lock.lock();
      j->done = true;
      done_cv_.notify_all();
    }
  }

  std::atomic<std::thread::id> id_{};
  const pid_t owner_ = ::getpid();
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<Job*> jobs_;
};

// The state field of /proc/<pid>/stat and its process group.
bool zombie_outside_group(pid_t pid, pid_t own_group) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (comm) S ppid pgrp ...": comm may hold anything, read after the last ")".
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr || close[1] == '\0' || close[2] != 'Z') return false;
  long ppid = 0, pgrp = 0;
  if (std::sscanf(close + 3, "%ld %ld", &ppid, &pgrp) != 2) return false;
  return static_cast<pid_t>(pgrp) != own_group;
}

// The processes whose parent is this process, from the whole of /proc (for
// kernels without the children lists).
std::vector<pid_t> children_by_parent() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for_each_process_stat([&](pid_t pid, const char* fields) {
    long ppid = 0;
    if (std::sscanf(fields, " %*c %ld", &ppid) == 1 && ppid == self) out.push_back(pid);
  });
  return out;
}

// This process's children, from each thread's children list.
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return children_by_parent();
  bool listed = false;
  while (dirent* t = ::readdir(tasks)) {
    if (t->d_name[0] < '0' || t->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/self/task/") + t->d_name + "/children";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    listed = true;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const char* p = text.c_str();
    char* end = nullptr;
    for (long v = std::strtol(p, &end, 10); end != p; v = std::strtol(p, &end, 10)) {
      out.push_back(static_cast<pid_t>(v));
      p = end;
    }
  }
  ::closedir(tasks);
  return listed ? out : children_by_parent();
}

int reaper_wake[2] = {-1, -1};
struct sigaction previous_chld {};

void on_sigchld(int sig, siginfo_t* info, void* context) {
  int saved = errno;
  char one = 1;
  if (reaper_wake[1] >= 0) (void)!::write(reaper_wake[1], &one, 1);
  // Whoever handled SIGCHLD before still gets it.
  if (previous_chld.sa_flags & SA_SIGINFO) {
    if (previous_chld.sa_sigaction != nullptr) previous_chld.sa_sigaction(sig, info, context);
  } else if (previous_chld.sa_handler != SIG_DFL && previous_chld.sa_handler != SIG_IGN &&
             previous_chld.sa_handler != nullptr) {
    previous_chld.sa_handler(sig);
  }
  errno = saved;
}

// Puts the SIGCHLD handler in place, keeping the one it finds; again when a
// library has since replaced it. True when it was not in place (and the
// SIGCHLDs of the meantime may have gone to the other handler).
bool ensure_sigchld_handler() {
  struct sigaction current {};
  ::sigaction(SIGCHLD, nullptr, &current);
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_sigchld) return false;
  previous_chld = current;
  struct sigaction sa {};
  sa.sa_sigaction = on_sigchld;
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGCHLD, &sa, nullptr);
  return true;
}

// How often the reaper checks its handler without a SIGCHLD. A sweep lists
// the children of every thread of this process (about a hundred in the app),
// so a quiet check sweeps only when the handler had been replaced, or at the
// latest every kReaperQuietChecksPerSweep checks.
constexpr int kReaperCheckMs = 5000;
constexpr int kReaperQuietChecksPerSweep = 12;

}  // namespace

void end_owned_groups() {
  Owned& o = owned();
  std::unique_lock lock(o.mu, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::milliseconds(200))) return;
  for (const auto& [pid, entry] : o.pids)
    if (entry.ends_with_parent && pid > 1) ::kill(-pid, SIGKILL);
}

pid_t start_owned_child(const std::function<pid_t()>& start, bool ends_with_parent) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(end_owned_groups); });
  pid_t pid = -1;
  Spawner::get().run([&] {
    Owned& o = owned();
    // Held until the pid is recorded: the reaper never sees it unowned.
    std::lock_guard lock(o.mu);
    pid = start();
    if (pid > 0) {
      OwnedPid& entry = o.pids[pid];
      ++entry.count;
      entry.ends_with_parent = ends_with_parent;
    }
  });
  return pid;
}

void release_child(pid_t pid) {
  Owned& o = owned();
  std::lock_guard lock(o.mu);
  auto it = o.pids.find(pid);
  if (it != o.pids.end() && --it->second.count <= 0) o.pids.erase(it);
}

std::size_t reap_orphans() {
  const pid_t own_group = ::getpgrp();
  std::size_t reaped = 0;
  for (pid_t pid : own_children()) {
    if (!zombie_outside_group(pid, own_group)) continue;
    Owned& o = owned();
    std::lock_guard lock(o.mu);
    if (o.pids.count(pid) > 0) continue;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) ++reaped;
  }
  return reaped;
}

void start_orphan_reaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(reaper_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    ensure_sigchld_handler();
    sigset_t all, old;
    sigfillset(&all);
    sigdelset(&all, SIGCHLD);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([] {
      // Orphans that ended before the handler was in place first.
      reap_orphans();
      int quiet = 0;
      for (;;) {
        struct pollfd p {reaper_wake[0], POLLIN, 0};
        int r = ::poll(&p, 1, kReaperCheckMs);
        if (r > 0) {
          char buf[256];
          while (::read(reaper_wake[0], buf, sizeof buf) > 0) {
          }
        } else if (!ensure_sigchld_handler() && ++quiet < kReaperQuietChecksPerSweep) {
          // The handler was ours all along: every SIGCHLD since the last
          // sweep woke this thread, and there is nothing to look for.
          continue;
        }
        quiet = 0;
        reap_orphans();
      }
    }).detach();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
}

// ---------------------------------------------------------------------------
// Env

Env Env::current() {
  Env e;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    e.vars_.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return e;
}

Env& Env::set(std::string name, std::string value) {
  vars_[std::move(name)] = std::move(value);
  return *this;
}

Env& Env::unset(const std::string& name) {
  vars_.erase(name);
  return *this;
}

std::optional<std::string> Env::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Env::entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

// ---------------------------------------------------------------------------

std::optional<std::string> find_executable(std::string_view name, std::string_view path_var) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  std::size_t start = 0;
  while (start <= path_var.size()) {
    auto colon = path_var.find(':', start);
    auto dir = path_var.substr(start, colon == std::string_view::npos ? std::string_view::npos
                                                                     : colon - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::string ExitStatus::describe() const {
  if (exited) return fmt::format("exit status {}", code);
  if (signal != 0) return fmt::format("killed by signal {} ({})", signal, ::strsignal(signal));
  return "unknown exit status";
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::optional<std::string> LineReader::next() {
  // Linear in the input: every byte is searched for "\n" once and copied
  // out once, however long the line; consumed bytes are dropped in bulk.
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    const std::size_t have = buf_.size() - start_;
    const std::size_t limit = std::min(have, max_ + 1);
    if (scanned_ < limit) {
      const char* base = buf_.data() + start_;
      const void* nl = std::memchr(base + scanned_, '\n', limit - scanned_);
      if (nl != nullptr) {
        const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
        std::string line(base, len);
        start_ += len + 1;
        scanned_ = 0;
        return line;
      }
      scanned_ = limit;
    }
    if (have >= max_) {
      std::string piece(buf_.data() + start_, max_);
      start_ += max_;
      scanned_ = 0;
      return piece;
    }
    if (eof_) {
      if (have == 0) return std::nullopt;
      std::string rest(buf_.data() + start_, have);
      buf_.clear();
      start_ = scanned_ = 0;
      return rest;
    }
    // Drop what was consumed once it is at least half of the buffer, so the
    // move costs no more than the reads that filled it.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    const std::size_t old = buf_.size();
    if (buf_.capacity() < old + kChunk) buf_.reserve(std::max(old + kChunk, buf_.capacity() * 2));
    buf_.resize(old + kChunk);
    ssize_t n = ::read(fd_, buf_.data() + old, kChunk);
    buf_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd p {fd_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) eof_ = true;
  }
}

// ---------------------------------------------------------------------------
// Child

Result<std::unique_ptr<Child>> Child::spawn(const Command& command) {
  ignore_sigpipe();

  std::string path_var;
  if (auto p = command.env.get("PATH")) {
    path_var = *p;
  } else if (const char* p = ::getenv("PATH")) {
    path_var = p;
  }
  auto resolved = find_executable(command.program, path_var);
  if (!resolved) {
    return fail(Error::from_errno(ENOENT).context(fmt::format("starting `{}`", command.program)));
  }

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  };
  auto make_pipe = [&](int* p) -> bool { return ::pipe2(p, O_CLOEXEC) == 0; };
  if ((command.in == Stdio::Pipe && !make_pipe(in_pipe)) ||
      (command.out == Stdio::Pipe && !make_pipe(out_pipe)) ||
      (command.err == Stdio::Pipe && !make_pipe(err_pipe))) {
    int e = errno;
    close_all();
    return fail(Error::from_errno(e).context("creating pipes"));
  }

  // Everything the child needs is made here: between the clone and the exec
  // it shares this process's memory and makes system calls only.
  std::vector<std::string> argv_store;
  argv_store.push_back(command.arg0.value_or(command.program));
  argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = command.env.entries();
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = command.cwd ? command.cwd->string() : std::string();

  ChildSetup setup;
  setup.path = resolved->c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.cwd = command.cwd ? cwd.c_str() : nullptr;
  auto stream = [](Stdio mode, int pipe_end) { return mode == Stdio::Pipe ? pipe_end : mode == Stdio::Null ? kNullStream : kInherit; };
  setup.streams[0] = stream(command.in, in_pipe[0]);
  setup.streams[1] = stream(command.out, out_pipe[1]);
  setup.streams[2] = stream(command.err, err_pipe[1]);
  setup.new_session = command.new_session;
  setup.ends_with_parent = command.ends_with_parent;
  setup.parent = ::getpid();
  Fd cgroup_procs;
  if (command.cgroup) {
    cgroup_procs.reset(::open((*command.cgroup / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  }
  setup.cgroup_procs = cgroup_procs.get();
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return fail(Error::from_errno(e).context(fmt::format("starting `{}`", command.program)));
  }
  setup.report = report[1];

  int clone_err = 0;
  pid_t pid = start_owned_child(
      [&] {
        pid_t started = clone_child(setup);
        clone_err = errno;
        return started;
      },
      command.ends_with_parent);
  ::close(report[1]);
  int exec_err = 0;
  ssize_t got = 0;
  if (pid > 0) {
    while ((got = ::read(report[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
    }
  }
  ::close(report[0]);
  int rc = pid < 0 ? clone_err : got > 0 ? exec_err : 0;
  if (pid > 0 && got > 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    release_child(pid);
  }
  if (rc != 0) {
    close_all();
    return fail(Error::from_errno(rc).context(fmt::format("starting `{}`", command.program)));
  }

  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->pidfd_ = open_pidfd(pid);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  child->in_.reset(in_pipe[1]);
  child->out_.reset(out_pipe[0]);
  child->err_.reset(err_pipe[0]);
  return child;
}

Child::~Child() {
  if (pid_ > 0) {
    bool reaped;
    {
      std::lock_guard lock(mu_);
      reaped = status_.has_value();
    }
    if (!reaped) kill();
  }
}

namespace {
// GCC 12 at -O3 misreports the inlined copy of the message (a false
// -Wstringop-overread in std::string's short-string path).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
[[gnu::noinline]] Error stdin_error(int err) {
  return Error::from_errno(err).context("writing to child stdin");
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}  // namespace

Result<void> Child::write_stdin(std::string_view data) {
  if (!in_) return fail(stdin_error(EPIPE));
  while (!data.empty()) {
    ssize_t n = ::write(in_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd p {in_.get(), POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return fail(stdin_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::optional<ExitStatus> Child::reap(int flags) {
  std::lock_guard lock(mu_);
  if (status_) return status_;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, flags);
    if (r == pid_) {
      status_ = decode(st);
      release_child(pid_);
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {  // reaped elsewhere (ECHILD): the status is lost
      status_ = ExitStatus{};
      release_child(pid_);
      break;
    }
    return std::nullopt;  // still running (WNOHANG)
  }
  pidfd_.reset();
  return status_;
}

std::optional<ExitStatus> Child::try_wait() { return reap(WNOHANG); }

std::optional<ExitStatus> Child::wait_for(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto s = try_wait()) return s;
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) return try_wait();
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = pidfd_.get();
    }
    if (fd >= 0) {
      struct pollfd p {fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(Millis(std::min<long>(left, 5)));
    }
  }
}

void Child::signal_group(int sig) {
  std::lock_guard lock(mu_);
  if (status_ || pid_ <= 0) return;
  if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
}

ExitStatus Child::stop(std::optional<Millis> grace) {
  Millis g = grace.value_or(limits().stop_grace);
  if (g.count() > 0) {
    if (auto s = wait_for(g)) return *s;
  }
  signal_group(SIGTERM);
  if (auto s = wait_for(limits().term_wait)) return *s;
  return kill();
}

ExitStatus Child::kill() {
  signal_group(SIGKILL);
  return *reap(0);
}

// ---------------------------------------------------------------------------

bool pump_lines(Child& child, const LineSinks& sinks,
                std::optional<std::chrono::steady_clock::time_point> deadline) {
  LineSplitter split_out{{}, limits().max_line}, split_err{{}, limits().max_line};
  bool out_open = child.stdout_fd() >= 0, err_open = child.stderr_fd() >= 0;
  char chunk[8192];
  while (out_open || err_open) {
    struct pollfd fds[2];
    int n = 0;
    if (out_open) fds[n++] = {child.stdout_fd(), POLLIN, 0};
    if (err_open) fds[n++] = {child.stderr_fd(), POLLIN, 0};
    int timeout = poll_timeout_ms(deadline);
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      bool is_out = out_open && fds[i].fd == child.stdout_fd();
      ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        if (is_out) {
          split_out.finish(sinks.out);
          out_open = false;
        } else {
          split_err.finish(sinks.err);
          err_open = false;
        }
        continue;
      }
      std::string_view data(chunk, static_cast<std::size_t>(got));
      if (is_out)
        split_out.feed(data, sinks.out);
      else
        split_err.feed(data, sinks.err);
    }
    if (deadline && Clock::now() >= *deadline && (out_open || err_open)) return false;
  }
  return true;
}

Result<Output> run(Command command, const RunOptions& options) {
  if (options.stdin_data) command.in = Stdio::Pipe;
  auto spawned = Child::spawn(command);
  if (!spawned) return fail(std::move(spawned).error());
  Child& child = **spawned;
  struct Told {
    const std::function<void(pid_t)>& tell;
    ~Told() {
      if (tell) tell(-1);
    }
  } told{options.on_start};
  if (options.on_start) options.on_start(child.pid());

  const Limits& lim = limits();
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  Output result;
  std::string_view pending;
  if (options.stdin_data) {
    pending = *options.stdin_data;
    set_nonblocking(child.stdin_fd());
    if (pending.empty()) child.close_stdin();
  } else {
    child.close_stdin();
  }

  // A pidfd of our own for the poll below; the child keeps its own for waits.
  Fd pidfd_watch = open_pidfd(child.pid());

  bool out_open = child.stdout_fd() >= 0, err_open = child.stderr_fd() >= 0;
  std::optional<ExitStatus> exited;
  std::optional<Clock::time_point> drain_until;
  char chunk[16384];

  auto effective_deadline = [&]() -> std::optional<Clock::time_point> {
    if (drain_until && (!deadline || *drain_until < *deadline)) return drain_until;
    return deadline;
  };

  for (;;) {
    if (!exited) {
      exited = child.try_wait();
      if (exited) {
        drain_until = Clock::now() + kDrainAfterExit;
        child.close_stdin();
        pending = {};
      }
    }
    if (exited && !out_open && !err_open) break;

    auto dl = effective_deadline();
    if (dl && Clock::now() >= *dl) {
      if (!exited) {
        result.timed_out = true;
        exited = child.stop(Millis(0));
      }
      break;
    }

    struct pollfd fds[4];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1, idx_pid = -1;
    if (!pending.empty() && child.stdin_fd() >= 0) {
      idx_in = n;
      fds[n++] = {child.stdin_fd(), POLLOUT, 0};
    }
    if (out_open) {
      idx_out = n;
      fds[n++] = {child.stdout_fd(), POLLIN, 0};
    }
    if (err_open) {
      idx_err = n;
      fds[n++] = {child.stderr_fd(), POLLIN, 0};
    }
    if (!exited && pidfd_watch) {
      idx_pid = n;
      fds[n++] = {pidfd_watch.get(), POLLIN, 0};
    }
    // Without a pidfd, look at the child again every few milliseconds.
    int cap = (!exited && !pidfd_watch) ? 10 : -1;
    int r = ::poll(fds, static_cast<nfds_t>(n), poll_timeout_ms(dl, cap));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;

    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(child.stdin_fd(), pending.data(), pending.size());
      if (w > 0) {
        pending.remove_prefix(static_cast<std::size_t>(w));
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        pending = {};  // the child closed its stdin
      }
      if (pending.empty()) child.close_stdin();
    }
    if (idx_out >= 0 && (fds[idx_out].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(child.stdout_fd(), chunk, sizeof chunk);
      if (got > 0) {
        const std::size_t cap = options.stdout_limit.value_or(lim.stdout_capture);
        std::size_t room = cap > result.out.size() ? cap - result.out.size() : 0;
        std::size_t take = std::min(room, static_cast<std::size_t>(got));
        result.out.append(chunk, take);
        if (take < static_cast<std::size_t>(got)) result.out_truncated = true;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        out_open = false;
      }
    }
    if (idx_err >= 0 && (fds[idx_err].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(child.stderr_fd(), chunk, sizeof chunk);
      if (got > 0) {
        if (options.capture_stderr && result.err.size() < lim.stdout_capture) {
          result.err.append(chunk, std::min(lim.stdout_capture - result.err.size(), static_cast<std::size_t>(got)));
        }
        result.err_tail.append(chunk, static_cast<std::size_t>(got));
        if (result.err_tail.size() > lim.stderr_tail)
          result.err_tail.erase(0, result.err_tail.size() - lim.stderr_tail);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        err_open = false;
      }
    }
    (void)idx_pid;
  }

  if (!exited) exited = child.kill();
  result.status = *exited;
  return result;
}

void for_each_process_stat(const std::function<void(pid_t pid, const char* fields)>& fn) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + e->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr) continue;
    fn(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)), close + 1);
  }
  ::closedir(proc);
}

}  // namespace korvane::process
