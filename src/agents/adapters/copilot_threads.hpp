// The Copilot CLI's own session store, read only: one folder per session in
// ~/.copilot/session-state, holding "workspace.yaml" (the session's
// description) and "events.jsonl" (its events, one JSON object per line).
// These are the listing and the reading that the Copilot adapter calls;
// sending a turn into a session is not supported.
//
// Both operations block while they read the files: run them on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "events/threads.hpp"

namespace korvane::agents::adapters::copilot_threads {

inline constexpr std::string_view kKind = "copilot";

// What the system reads from "workspace.yaml".
struct CopilotWorkspace {
  std::string id;
  std::string cwd;
  std::string summary;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::string name;  // the session's name in current versions

  bool operator==(const CopilotWorkspace&) const = default;
};

// Reads the top-level "key: value" lines of a workspace file. Indented lines
// (nested blocks), lines without ":" and unknown keys are passed over; one
// pair of matching surrounding quotes is removed, nothing is unescaped; a
// later line with the same key wins.
CopilotWorkspace parse_workspace_yaml(std::string_view text);

// "~/.copilot/session-state"; absent without a home directory.
std::optional<std::filesystem::path> sessions_root();

// The session's state from its events file: absent when the file is missing
// or cannot be read, else "running", turned "failed" by each "session.error"
// and, by each "session.end" or "session.shutdown" event, "completed" unless
// the latest turn failed (an error after the last user message), which
// stays "failed". A user message after an error makes it "running" again.
std::optional<std::string> derive_state(const std::filesystem::path& events_file);

// The thread item of one event line; none for a message without content and
// for "ephemeral" events (reasoning deltas, status changes). Tool calls come
// as "tool.call"/"tool.result" or, in current versions, as
// "tool.execution_start"/"tool.execution_complete".
std::optional<events::ThreadItem> map_event(const json::Value& event);

// Every session with an id, newest `updated_at` first, titled by the
// workspace's "summary", else its "name". With a workspace, only sessions
// whose recorded folder lies in it. Never fails.
std::vector<events::ThreadInfo> list_threads(const std::optional<std::string>& workspace);

// The items of the session folder named `thread_id`, in event order; empty
// when the id names no folder or the folder has no events file. Fails only
// when an existing events file cannot be read.
Result<std::vector<events::ThreadItem>> read_thread(const std::string& thread_id, const std::optional<std::string>& workspace);

}  // namespace korvane::agents::adapters::copilot_threads
