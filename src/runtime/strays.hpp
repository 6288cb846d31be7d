// Processes a session's child left behind that escaped its process group (a
// grandchild that started its own session with setsid, a double fork): a
// session's tree is started in a cgroup of its own where the system allows
// it, and carries the session's mark in its environment everywhere. This
// process becomes a child subreaper, so orphans are re-parented to it rather
// than to init and reaped here, and at a session's end its cgroup and every
// process that carries its mark are ended. Both are named after this
// instance's base folder as well as the session id: another instance's
// session of the same id is never touched.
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

// Set in a session's child's environment to the session's tree name; its
// descendants inherit it.
inline constexpr std::string_view kSessionTreeEnv = "KORVANE_SESSION_TREE";

// The part of a tree name that is this instance's own: a short hash of the
// canonical base folder, the same in every run that uses that folder.
std::string tree_scope(const std::filesystem::path& base_dir);
// The name of a session's tree: "<scope>-<session id>". It names the
// session's cgroup and is the value of the mark its processes carry, so two
// instances that run sessions of the same id (a task id from the backend)
// never end each other's processes.
std::string tree_name(std::string_view scope, std::string_view session_id);

// Makes this process a child subreaper and starts the reaper of the orphans
// it adopts (once; a failure is logged).
void become_subreaper();

// This process's descendants whose environment carries the tree's mark (what
// left a direct session's group comes back below this process, a subreaper).
std::vector<pid_t> session_strays(std::string_view tree);
// Every process of the machine that carries the tree's mark: a tmux pane's
// tree lives under the tmux server, which need not be below this process.
std::vector<pid_t> marked_processes(std::string_view tree);

// A process of a session's tree as it was found: its pid and start time
// (clock ticks after boot), so that a pid another process took over later is
// told apart.
struct TreeMember {
  pid_t pid = -1;
  long long start = -1;
};
// The processes below `root` now. Without a cgroup the only trace of a
// child that emptied its environment and left its group is its parent, as
// long as that lives: a stop takes the tree first.
std::vector<TreeMember> tree_below(pid_t root);
// Whether the member still runs as the process it was found as.
bool member_running(const TreeMember& member);
// Sends `sig` to the member through a process descriptor, only while it is
// the process it was found as.
void signal_member(const TreeMember& member, int sig);

// The session's cgroup: made for a new session (none where the system does
// not allow it).
std::optional<std::filesystem::path> make_session_cgroup(std::string_view tree);
// The session's cgroup when it exists (one an earlier run made included).
std::optional<std::filesystem::path> find_session_cgroup(std::string_view tree);

// Where the sweep at a session's end looks for marked processes.
enum class TreeReach {
  below_this_process,  // a direct session's tree
  machine,             // a tmux pane's tree
};

// Ends the session's tree that is left once its own child has ended: SIGTERM
// to every process of its cgroup, every process with its mark and every one
// of `known` that is still the process it was, at most
// `term_wait` for them to end, then SIGKILL to what is left (the whole
// cgroup at once), at most `term_wait` more, and the cgroup removed. Orphans
// that came back to this process are reaped.
boost::asio::awaitable<void> end_session_tree(std::string tree, std::optional<std::filesystem::path> cgroup,
                                              std::chrono::milliseconds term_wait,
                                              TreeReach reach = TreeReach::below_this_process,
                                              std::vector<TreeMember> known = {});

// What runs of this program that ended without ending their sessions
// (killed) left of these sessions' trees: the processes of each one's cgroup
// and those anywhere on the machine that carry its mark are killed, each
// checked again through a process descriptor (its start time and its mark)
// just before the signal, so a pid taken over by another process in between
// is never signalled. One walk of /proc and one of the cgroup tree serve all
// of them; nothing is judged by the clock (the wall clock may have been set
// since the session started). Waits at most `wait` for them to end.
// Blocking; returns how many were found of each tree, in order.
std::vector<std::size_t> end_left_session_trees(const std::vector<std::string>& trees,
                                                std::chrono::milliseconds wait);
// The same for one tree.
std::size_t end_left_session_tree(std::string_view tree, std::chrono::milliseconds wait);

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
bool signal_if_marked(pid_t pid, std::string_view tree, int sig);

}  // namespace korvane::runtime
