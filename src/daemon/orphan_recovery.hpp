// Recovery of tasks that survived a restart in tmux. A task whose session the
// task runner started in tmux goes on working when the application quits;
// at the start of every run the daemon asks the backend which tasks it
// believes run here and looks for each one's tmux session "korvane-<task id>".
// A task the runtime manager still holds live (the same application run,
// after the daemon was stopped and started) is no orphan and is left alone.
// A task whose session still lives takes its slot again and gets a new task
// bridge with a heartbeat, a terminal window and a watcher that reports its
// end; a task whose session is gone is reported from its recorded exit code
// (0 completed, N failed), or failed as a lost window when none was recorded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "events/events.hpp"

namespace korvane::daemon {

// The report of a task whose tmux session is gone.
inline constexpr std::string_view kLostWindowSummary = "Daemon restarted: execution window was lost";

// Whether the task's tmux session exists: false for a task id that is not a
// tmux name part (tmux is then not run), when tmux cannot run, or when
// "has-session" fails.
boost::asio::awaitable<bool> tmux_session_alive(std::string task_id);

// The report of a task whose session ended without an exit code on record.
inline constexpr std::string_view kUnknownExitSummary =
    "exit status unknown: the execution window ended without recording an exit code";

// The synthetic final event of a re-attached task from its exit code: 0 →
// completed with 0; another code → failed "CLI exited with code {}"; none →
// failed `kUnknownExitSummary` (nothing says the work was done).
events::SessionEvent orphan_final_event(const std::string& task_id, std::optional<std::int32_t> exit_code);

// <config dir>/runtime_sessions/<task id>/exit_code.txt, none when the
// configuration directory cannot be resolved.
std::optional<std::filesystem::path> orphan_exit_code_path(const std::string& task_id);

}  // namespace korvane::daemon
