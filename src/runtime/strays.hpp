// Processes a direct session's child left behind that escaped its process
// group (a grandchild that started its own session with setsid): this
// process becomes a child subreaper, so such orphans are re-parented to it
// rather than to init, and at a session's end every descendant that carries
// the session's mark in its environment is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace korvane::runtime {

// Set in a direct child's environment to its session id; its descendants
// inherit it.
inline constexpr std::string_view kSessionTreeEnv = "KORVANE_SESSION_TREE";

// Makes this process a child subreaper (once; a failure is logged).
void become_subreaper();

// This process's descendants whose environment carries `session_id` as the
// session mark.
std::vector<pid_t> session_strays(std::string_view session_id);

// The processes of process group `pgid` (zombies included), from /proc.
std::vector<pid_t> group_members(pid_t pgid);
// Whether `pid` is a zombie (false when it is gone).
bool process_is_zombie(pid_t pid);
// Reaps `pid` when it is an exited child of this process.
void reap_if_child(pid_t pid);
// The parent of `pid`, from /proc (-1 when it is gone).
pid_t parent_pid(pid_t pid);

// Kills every stray of the session with SIGKILL and reaps those that are
// this process's children, for at most `wait`.
boost::asio::awaitable<void> end_session_strays(std::string session_id, std::chrono::milliseconds wait);

}  // namespace korvane::runtime
