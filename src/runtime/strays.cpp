#include "runtime/strays.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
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

// The value of the session mark in an environment block ("NAME=value\0..."),
// when it carries one.
std::optional<std::string_view> tree_in(std::string_view env) {
  const std::string prefix = std::string(kSessionTreeEnv) + "=";
  std::size_t start = 0;
  while (start < env.size()) {
    std::size_t end = env.find('\0', start);
    if (end == std::string_view::npos) end = env.size();
    std::string_view entry = env.substr(start, end - start);
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
    start = end + 1;
  }
  return std::nullopt;
}

bool carries_mark(pid_t pid, std::string_view tree) {
  const std::string env = slurp(proc_file(pid, "environ"));
  auto carried = tree_in(env);
  return carried && *carried == tree;
}

// The start time field of /proc/<pid>/stat (clock ticks after boot); -1 when
// it cannot be read.
long long start_ticks_of(const std::string& stat) {
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after ")": state is the 3rd of the line, start time the 22nd.
  std::size_t pos = close + 2;
  for (int field = 3; field < 22; ++field) {
    pos = stat.find(' ', pos);
    if (pos == std::string::npos) return -1;
    ++pos;
  }
  char* end = nullptr;
  long long v = std::strtoll(stat.c_str() + pos, &end, 10);
  return end == stat.c_str() + pos ? -1 : v;
}

// The processes below `root` (not itself), from the parents /proc names.
std::vector<pid_t> descendants_of(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (pid_t pid : listed_pids()) {
    pid_t parent = parent_of(slurp(proc_file(pid, "stat")));
    if (parent > 0) children[parent].push_back(pid);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  std::set<pid_t> seen{root};
  while (!todo.empty()) {
    pid_t at = todo.back();
    todo.pop_back();
    auto it = children.find(at);
    if (it == children.end()) continue;
    for (pid_t child : it->second) {
      if (!seen.insert(child).second) continue;
      out.push_back(child);
      todo.push_back(child);
    }
  }
  return out;
}

// The live ones of `pids` that carry the tree's mark.
std::vector<pid_t> marked_among(const std::vector<pid_t>& pids, std::string_view tree) {
  std::vector<pid_t> out;
  if (tree.empty()) return out;
  const pid_t self = ::getpid();
  for (pid_t pid : pids) {
    if (pid == self || pid <= 1) continue;
    const std::string stat = slurp(proc_file(pid, "stat"));
    if (stat.empty() || is_zombie(stat)) continue;
    if (carries_mark(pid, tree)) out.push_back(pid);
  }
  return out;
}

// FNV-1a, 64 bits: a hash that is the same in every run and build.
std::uint64_t stable_hash(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::string tree_scope(const fs::path& base_dir) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::absolute(base_dir, ec), ec);
  if (ec) canonical = base_dir.lexically_normal();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(stable_hash(canonical.native())));
  return std::string(text, 16);
}

std::string tree_name(std::string_view scope, std::string_view session_id) {
  return std::string(scope) + "-" + std::string(session_id);
}

std::vector<TreeMember> tree_below(pid_t root) {
  std::vector<TreeMember> out;
  for (pid_t pid : descendants_of(root)) {
    const std::string stat = slurp(proc_file(pid, "stat"));
    if (stat.empty() || is_zombie(stat)) continue;
    const long long start = start_ticks_of(stat);
    if (start >= 0) out.push_back({pid, start});
  }
  return out;
}

std::vector<pid_t> session_strays(std::string_view tree) { return marked_among(descendants_of(::getpid()), tree); }

std::vector<pid_t> marked_processes(std::string_view tree) { return marked_among(listed_pids(), tree); }

bool signal_if_marked(pid_t pid, std::string_view tree, int sig) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  bool sent = false;
  if (carries_mark(pid, tree)) {
    sent = ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
  }
  ::close(fd);
  return sent;
}

std::optional<fs::path> make_session_cgroup(std::string_view tree) { return cgroup::make(tree); }

std::optional<fs::path> find_session_cgroup(std::string_view tree) { return cgroup::find(tree); }

bool member_running(const TreeMember& m) {
  const std::string stat = slurp(proc_file(m.pid, "stat"));
  return !stat.empty() && !is_zombie(stat) && start_ticks_of(stat) == m.start;
}

void signal_member(const TreeMember& m, int sig) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, m.pid, 0));
  if (fd < 0) return;
  if (member_running(m)) (void)::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
  ::close(fd);
}

namespace {

std::vector<pid_t> strays_within(const std::string& tree, TreeReach reach) {
  return reach == TreeReach::machine ? marked_processes(tree) : session_strays(tree);
}

// Whether anything of the session is left: its cgroup is populated or a
// process carries its mark. Orphans of the tree that came back here are
// reaped on the way.
bool tree_left(const std::string& tree, const std::optional<fs::path>& group, TreeReach reach,
               const std::vector<TreeMember>& known) {
  process::reap_orphans();
  if (group && !cgroup::wait_empty(*group, std::chrono::milliseconds(0))) return true;
  if (std::any_of(known.begin(), known.end(), member_running)) return true;
  return !strays_within(tree, reach).empty();
}

void signal_tree(const std::string& tree, const std::optional<fs::path>& group, int sig, TreeReach reach,
                 const std::vector<TreeMember>& known) {
  for (const TreeMember& m : known) signal_member(m, sig);
  if (group) {
    if (sig == SIGKILL) {
      cgroup::kill_all(*group);
    } else {
      cgroup::signal_all(*group, sig);
    }
  }
  for (pid_t pid : strays_within(tree, reach)) signal_if_marked(pid, tree, sig);
}

}  // namespace

asio::awaitable<void> end_session_tree(std::string tree, std::optional<fs::path> group,
                                       std::chrono::milliseconds term_wait, TreeReach reach,
                                       std::vector<TreeMember> known_members) {
  // Shared by the jobs below (each copies the pointer, not the list).
  auto known = std::make_shared<const std::vector<TreeMember>>(std::move(known_members));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto wait_gone = [&](std::chrono::milliseconds limit) -> asio::awaitable<bool> {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto look = [tree, group, reach, known] { return tree_left(tree, group, reach, *known); };
      if (!co_await async::run_blocking(std::move(look))) co_return true;
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      timer.expires_after(std::chrono::milliseconds(10));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  };
  auto left = [tree, group, reach, known] { return tree_left(tree, group, reach, *known); };
  if (co_await async::run_blocking(std::move(left))) {
    logging::info(kStraysLog, "runtime: ending processes the session left behind", {{"tree", tree}});
    auto term = [tree, group, reach, known] {
      signal_tree(tree, group, SIGTERM, reach, *known);
      return true;
    };
    (void)co_await async::run_blocking(std::move(term));
    if (!co_await wait_gone(term_wait)) {
      auto kill = [tree, group, reach, known] {
        signal_tree(tree, group, SIGKILL, reach, *known);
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


std::vector<std::size_t> end_left_session_trees(const std::vector<std::string>& trees,
                                                std::chrono::milliseconds wait) {
  std::vector<std::size_t> found(trees.size(), 0);
  if (trees.empty()) return found;
  std::map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < trees.size(); ++i)
    if (!trees[i].empty()) index.emplace(trees[i], i);

  // Where an earlier run put them: they may sit in another cgroup.
  const std::vector<std::optional<fs::path>> groups = cgroup::find_each_anywhere(trees);
  std::vector<std::set<pid_t>> seen(trees.size());
  for (std::size_t i = 0; i < trees.size(); ++i)
    if (groups[i])
      for (pid_t pid : cgroup::members(*groups[i])) seen[i].insert(pid);

  // Marked processes anywhere (a pane's, one re-parented to init), each with
  // its start time, from one look at each process.
  struct Marked {
    pid_t pid;
    long long ticks;
    std::size_t tree;
  };
  std::vector<Marked> marked;
  const pid_t self = ::getpid();
  for (pid_t pid : listed_pids()) {
    if (pid == self || pid <= 1) continue;
    const std::string env = slurp(proc_file(pid, "environ"));
    auto tree = tree_in(env);
    if (!tree) continue;
    auto it = index.find(*tree);
    if (it == index.end()) continue;
    const std::string stat = slurp(proc_file(pid, "stat"));
    if (stat.empty() || is_zombie(stat)) continue;
    const long long ticks = start_ticks_of(stat);
    if (ticks < 0) continue;
    marked.push_back({pid, ticks, it->second});
    seen[it->second].insert(pid);
  }
  bool any = false;
  for (std::size_t i = 0; i < trees.size(); ++i) {
    found[i] = seen[i].size();
    any = any || found[i] > 0;
  }
  auto drop_groups = [&] {
    for (const auto& group : groups)
      if (group) (void)cgroup::remove(*group);
  };
  if (!any) {
    drop_groups();
    return found;
  }
  for (const auto& group : groups)
    if (group) cgroup::kill_all(*group);
  // Through a process descriptor, and only while the process is still the
  // one that was found (same start time, same mark).
  for (const Marked& m : marked) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, m.pid, 0));
    if (fd < 0) continue;
    if (start_ticks_of(slurp(proc_file(m.pid, "stat"))) == m.ticks && carries_mark(m.pid, trees[m.tree])) {
      (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    }
    ::close(fd);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto left = [&] {
    process::reap_orphans();
    for (const auto& group : groups)
      if (group && !cgroup::wait_empty(*group, std::chrono::milliseconds(0))) return true;
    for (const Marked& m : marked) {
      const std::string stat = slurp(proc_file(m.pid, "stat"));
      if (!stat.empty() && !is_zombie(stat) && start_ticks_of(stat) == m.ticks) return true;
    }
    return false;
  };
  while (left() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  drop_groups();
  return found;
}

std::size_t end_left_session_tree(std::string_view tree, std::chrono::milliseconds wait) {
  return end_left_session_trees({std::string(tree)}, wait).front();
}

}  // namespace korvane::runtime
