// A cgroup (v2) per unit of work this process starts: where the system lets
// this process make cgroups below its own, a process tree started in one
// cannot leave it (a double fork, a new session, an emptied environment all
// stay inside), and the whole tree is ended at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::cgroup {

// The folder below this process's own cgroup that holds the cgroups it makes;
// none where cgroup v2 is not mounted or that folder cannot be made (then
// callers fall back to other means). Looked up once.
std::optional<std::filesystem::path> root();
// Whether this process uses cgroups where the system allows them (the
// default). Off, `root()` answers none from then on, as on a system without
// them: the other means do the work (tests of those means switch it off).
void set_usable(bool usable);

// The cgroup named `name` (no "/", not empty) in `root()`: made when absent;
// none when it cannot be.
std::optional<std::filesystem::path> make(std::string_view name);
// The cgroup named `name` in `root()` when it exists.
std::optional<std::filesystem::path> find(std::string_view name);
// The cgroup named `name` in `root()` or in any other folder of this
// program's cgroups on the machine (an earlier run that sat in another
// cgroup made it) that this process may write to; the first found.
std::optional<std::filesystem::path> find_anywhere(std::string_view name);
// `find_anywhere` of each name, in order, from one walk of the cgroup tree.
std::vector<std::optional<std::filesystem::path>> find_each_anywhere(const std::vector<std::string>& names);

// The processes in the cgroup and below it (empty when it is gone).
std::vector<pid_t> members(const std::filesystem::path& group);
// Sends `sig` to every process in the cgroup.
void signal_all(const std::filesystem::path& group, int sig);
// Kills every process in the cgroup with SIGKILL ("cgroup.kill" where the
// kernel has it, else each member until none is left).
void kill_all(const std::filesystem::path& group);
// Waits at most `limit` until no process is left in the cgroup; true when
// none is.
bool wait_empty(const std::filesystem::path& group, std::chrono::milliseconds limit);
// Removes the cgroup (it must be empty); true when it is gone.
bool remove(const std::filesystem::path& group);

}  // namespace korvane::cgroup
