// Processes a session's child left behind that escaped its process group (a
// grandchild that started its own session with setsid, a double fork): a
// session's tree is started in a cgroup of its own where the system allows
// it, and carries the session's mark in its environment everywhere. This
// process becomes a child subreaper, so orphans are re-parented to it rather
// than to init and reaped here, and at a session's end its cgroup and every
// process that carries its mark are ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace korvane::runtime {

// Set in a direct child's environment to its session id; its descendants
// inherit it.
inline constexpr std::string_view kSessionTreeEnv = "KORVANE_SESSION_TREE";

// Makes this process a child subreaper and starts the reaper of the orphans
// it adopts (once; a failure is logged).
void become_subreaper();

// The processes whose environment carries `session_id` as the session mark
// (below this process or not: a tmux pane's, or one a run of this program
// that was killed left).
std::vector<pid_t> session_strays(std::string_view session_id);

// The session's cgroup: made for a new session (none where the system does
// not allow it).
std::optional<std::filesystem::path> make_session_cgroup(std::string_view session_id);
// The session's cgroup when it exists (one an earlier run made included).
std::optional<std::filesystem::path> find_session_cgroup(std::string_view session_id);

// Ends the session's tree that is left once its own child has ended: SIGTERM
// to every process of its cgroup and every process with its mark, at most
// `term_wait` for them to end, then SIGKILL to what is left (the whole
// cgroup at once), at most `term_wait` more, and the cgroup removed. Orphans
// that came back to this process are reaped.
boost::asio::awaitable<void> end_session_tree(std::string session_id, std::optional<std::filesystem::path> cgroup,
                                              std::chrono::milliseconds term_wait);

// What a run of this program that ended without ending its sessions (killed)
// left of the session: its cgroup and the processes with its mark are
// killed. Blocking; returns how many processes were found.
std::size_t end_left_session_tree(std::string_view session_id, std::chrono::milliseconds wait);

// The processes of process group `pgid` (zombies included), from /proc.
std::vector<pid_t> group_members(pid_t pgid);
// Whether `pid` is a zombie (false when it is gone).
bool process_is_zombie(pid_t pid);
// Reaps `pid` when it is an exited child of this process.
void reap_if_child(pid_t pid);
// The parent of `pid`, from /proc (-1 when it is gone).
pid_t parent_pid(pid_t pid);

// Sends `sig` to `pid` only while it still carries the session's mark: the
// check and the signal go through a process descriptor, so a pid that was
// reused in between is never signalled. True when it was sent.
bool signal_if_marked(pid_t pid, std::string_view session_id, int sig);

}  // namespace korvane::runtime
