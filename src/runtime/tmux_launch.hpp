// Sessions that run inside a detached tmux session: the launch after the
// shared launch steps, the tailer that turns pane.log into `stdout` events and
// the waiter that notices the end (or a stall) and records the outcome.
//
// The manager never holds the tool's process: it sees the session through
// tmux, pane.log and exit_code.txt. A stop kills the tmux session and ends the
// session as stopped "user_request"; quitting the app ends the tailer and the
// waiter without a final state or event, so the tmux session keeps running
// and its record stays open for a later start to pick up. The log records
// beside events.jsonl how far pane.log was handed over (pane.offset), and a
// later start goes on from there: every line reaches the log once, at most
// the last batch twice after a kill.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/adapter.hpp"
#include "events/events.hpp"
#include "events/session.hpp"

namespace korvane::runtime {

// Quiet polls of pane.log after which a session counts as stalled:
// `tmux_settings().stall_threshold_codex` for "codex", else `stall_threshold`.
std::uint32_t tmux_stall_threshold(std::string_view kind);

// Whether the launch types `prompt` into the pane: only a tool that takes its
// prompt on stdin gets it, and only when the command does not already carry
// it (an argument equal to the prompt, or ending in "=" and the prompt).
bool tmux_types_prompt(const agents::RuntimeAdapter& adapter, const agents::LaunchCommand& command,
                       std::string_view prompt);

// How the waiter's wait ended.
enum class TmuxEnd {
  gone,     // the tmux session ended by itself
  stalled,  // pane.log stayed quiet for the threshold; the session was killed
  stopped,  // a stop request; the session was killed
};

// The final state, exit code and event of a tmux session.
struct TmuxOutcome {
  events::SessionState state = events::SessionState::failed;
  std::optional<std::int32_t> exit_code;
  events::SessionEvent event;
};

// stalled: failed "exited with code Some(n)" / "None"; gone or stopped with
// status 0: completed 0; with status n: failed "exited with code Some(n)";
// gone without a status: completed with no code; stopped without a status:
// stopped "user_request".
TmuxOutcome tmux_outcome(const std::string& session_id, TmuxEnd end, std::optional<std::int32_t> exit_code,
                         std::string at);

}  // namespace korvane::runtime
