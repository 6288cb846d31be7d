#include "runtime/strays.hpp"

// Asio allocates coroutine frames with aligned_alloc and frees them with free;
// GCC 12 cannot see the pairing once the frame allocator is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/cgroup.hpp"
#include "base/fsutil.hpp"
#include "base/logging.hpp"
#include "base/process.hpp"

namespace korvane::runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kStraysLog = "korvane_lib::runtime";

// The text of a /proc file; empty when it cannot be read, as when its
// process ends while it is read (a stream would throw then, and end the task
// that asked without a word).
std::string slurp(const fs::path& path) {
  auto text = fsutil::read_file(path);
  return text ? std::move(*text) : std::string();
}

// The parent of `pid` from /proc/<pid>/stat; -1 when it cannot be read.
pid_t parent_of(const std::string& stat) {
  // "pid (comm) state ppid ...": comm may hold anything, so read after the
  // last ")".
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  const char* p = stat.c_str() + close + 4;  // past ") S "
  char* end = nullptr;
  long v = std::strtol(p, &end, 10);
  return end == p ? -1 : static_cast<pid_t>(v);
}

bool is_zombie(const std::string& stat) {
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The process group from /proc/<pid>/stat ("pid (comm) S ppid pgrp ...").
pid_t group_of(const std::string& stat) {
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  const char* p = stat.c_str() + close + 4;
  char* end = nullptr;
  std::strtol(p, &end, 10);
  if (end == p) return -1;
  const char* q = end;
  long v = std::strtol(q, &end, 10);
  return end == q ? -1 : static_cast<pid_t>(v);
}

bool numeric(const std::string& name) {
  return !name.empty() && name.size() < 10 && name.find_first_not_of("0123456789") == std::string::npos;
}

// The processes /proc lists now; a walk that fails part way gives what it
// found until then.
std::vector<pid_t> listed_pids() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (numeric(name)) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

fs::path proc_file(pid_t pid, const char* name) { return fs::path("/proc") / std::to_string(pid) / name; }

}  // namespace

std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  if (pgid <= 1) return out;
  for (pid_t pid : listed_pids())
    if (group_of(slurp(proc_file(pid, "stat"))) == pgid) out.push_back(pid);
  return out;
}

bool process_is_zombie(pid_t pid) { return is_zombie(slurp(proc_file(pid, "stat"))); }

pid_t parent_pid(pid_t pid) { return parent_of(slurp(proc_file(pid, "stat"))); }

void reap_if_child(pid_t pid) {
  int status = 0;
  (void)::waitpid(pid, &status, WNOHANG);
}

void become_subreaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
      logging::warn(kStraysLog, "runtime: could not become a child subreaper", {{"error", std::strerror(errno)}});
      return;
    }
    process::start_orphan_reaper();
  });
}

namespace {

bool carries_mark(pid_t pid, const std::string& mark) {
  const std::string env = slurp(proc_file(pid, "environ"));
  std::size_t start = 0;
  while (start < env.size()) {
    std::size_t end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    if (std::string_view(env).substr(start, end - start) == mark) return true;
    start = end + 1;
  }
  return false;
}

std::string mark_of(std::string_view session_id) {
  return std::string(kSessionTreeEnv) + "=" + std::string(session_id);
}

}  // namespace

std::vector<pid_t> session_strays(std::string_view session_id) {
  std::vector<pid_t> out;
  if (session_id.empty()) return out;
  const pid_t self = ::getpid();
  const std::string mark = mark_of(session_id);
  for (pid_t pid : listed_pids()) {
    if (pid == self || pid <= 1) continue;
    const std::string stat = slurp(proc_file(pid, "stat"));
    if (stat.empty() || is_zombie(stat)) continue;
    if (carries_mark(pid, mark)) out.push_back(pid);
  }
  return out;
}

bool signal_if_marked(pid_t pid, std::string_view session_id, int sig) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  bool sent = false;
  if (carries_mark(pid, mark_of(session_id))) {
    sent = ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
  }
  ::close(fd);
  return sent;
}

std::optional<fs::path> make_session_cgroup(std::string_view session_id) { return cgroup::make(session_id); }

std::optional<fs::path> find_session_cgroup(std::string_view session_id) { return cgroup::find(session_id); }

namespace {

// Whether anything of the session is left: its cgroup is populated or a
// process carries its mark. Orphans of the tree that came back here are
// reaped on the way.
bool tree_left(const std::string& session_id, const std::optional<fs::path>& group) {
  process::reap_orphans();
  if (group && !cgroup::wait_empty(*group, std::chrono::milliseconds(0))) return true;
  return !session_strays(session_id).empty();
}

void signal_tree(const std::string& session_id, const std::optional<fs::path>& group, int sig) {
  if (group) {
    if (sig == SIGKILL) {
      cgroup::kill_all(*group);
    } else {
      cgroup::signal_all(*group, sig);
    }
  }
  for (pid_t pid : session_strays(session_id)) signal_if_marked(pid, session_id, sig);
}

}  // namespace

asio::awaitable<void> end_session_tree(std::string session_id, std::optional<fs::path> group,
                                       std::chrono::milliseconds term_wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto wait_gone = [&](std::chrono::milliseconds limit) -> asio::awaitable<bool> {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto look = [id = session_id, group] { return tree_left(id, group); };
      if (!co_await async::run_blocking(std::move(look))) co_return true;
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      timer.expires_after(std::chrono::milliseconds(10));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  };
  auto left = [id = session_id, group] { return tree_left(id, group); };
  if (co_await async::run_blocking(std::move(left))) {
    logging::info(kStraysLog, "runtime: ending processes the session left behind", {{"session_id", session_id}});
    auto term = [id = session_id, group] {
      signal_tree(id, group, SIGTERM);
      return true;
    };
    (void)co_await async::run_blocking(std::move(term));
    if (!co_await wait_gone(term_wait)) {
      auto kill = [id = session_id, group] {
        signal_tree(id, group, SIGKILL);
        return true;
      };
      (void)co_await async::run_blocking(std::move(kill));
      (void)co_await wait_gone(term_wait);
    }
  }
  if (group) {
    auto drop = [g = *group] { return cgroup::remove(g); };
    (void)co_await async::run_blocking(std::move(drop));
  }
}

std::size_t end_left_session_tree(std::string_view session_id, std::chrono::milliseconds wait) {
  const std::string id(session_id);
  std::optional<fs::path> group = cgroup::find(id);
  std::set<pid_t> seen;
  if (group)
    for (pid_t pid : cgroup::members(*group)) seen.insert(pid);
  for (pid_t pid : session_strays(id)) seen.insert(pid);
  const std::size_t found = seen.size();
  if (found > 0) {
    signal_tree(id, group, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (tree_left(id, group) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (group) (void)cgroup::remove(*group);
  return found;
}

}  // namespace korvane::runtime
