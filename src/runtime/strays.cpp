#include "runtime/strays.hpp"

// Asio allocates coroutine frames with aligned_alloc and frees them with free;
// GCC 12 cannot see the pairing once the frame allocator is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/fsutil.hpp"
#include "base/logging.hpp"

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
    }
  });
}

std::vector<pid_t> session_strays(std::string_view session_id) {
  std::vector<pid_t> out;
  if (session_id.empty()) return out;
  const pid_t self = ::getpid();
  std::map<pid_t, pid_t> parent;
  for (pid_t pid : listed_pids()) {
    const std::string stat = slurp(proc_file(pid, "stat"));
    if (stat.empty() || is_zombie(stat)) continue;
    parent[pid] = parent_of(stat);
  }
  const std::string mark = std::string(kSessionTreeEnv) + "=" + std::string(session_id);
  for (const auto& [pid, ppid] : parent) {
    if (pid == self) continue;
    // Only descendants of this process.
    bool ours = false;
    pid_t up = ppid;
    for (int depth = 0; depth < 4096 && up > 1; ++depth) {
      if (up == self) {
        ours = true;
        break;
      }
      auto it = parent.find(up);
      if (it == parent.end()) break;
      up = it->second;
    }
    if (!ours) continue;
    const std::string env = slurp(proc_file(pid, "environ"));
    std::size_t start = 0;
    while (start < env.size()) {
      std::size_t end = env.find('\0', start);
      if (end == std::string::npos) end = env.size();
      if (std::string_view(env).substr(start, end - start) == mark) {
        out.push_back(pid);
        break;
      }
      start = end + 1;
    }
  }
  return out;
}

asio::awaitable<void> end_session_strays(std::string session_id, std::chrono::milliseconds wait) {
  auto find = [id = session_id] { return session_strays(id); };
  std::vector<pid_t> strays = co_await async::run_blocking(std::move(find));
  if (strays.empty()) co_return;
  logging::info(kStraysLog, "runtime: ending processes the session left behind",
                {{"session_id", session_id}, {"count", strays.size()}});
  for (pid_t pid : strays) ::kill(pid, SIGKILL);
  // Those re-parented to this process are reaped here; the others by their
  // own parents (or here, once those are gone too).
  std::set<pid_t> left(strays.begin(), strays.end());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto it = left.begin(); it != left.end();) {
      int status = 0;
      pid_t r = ::waitpid(*it, &status, WNOHANG);
      if (r == *it || (r < 0 && errno == ECHILD && ::kill(*it, 0) != 0)) {
        it = left.erase(it);
      } else {
        ++it;
      }
    }
    if (left.empty()) break;
    timer.expires_after(std::chrono::milliseconds(10));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace korvane::runtime
