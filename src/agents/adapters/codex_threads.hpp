// The Codex tool's own conversation store, read only, in its home
// (~/.codex, or $CODEX_HOME): JSON-lines rollouts anywhere below "sessions"
// (older ones compressed as ".jsonl.zst"), the state database
// "state_<N>.sqlite" with every thread's title, last activity and archived
// state, and "session_index.jsonl" with the names a user gave. These are the
// Codex adapter's thread operations: listing, reading and a user turn sent
// through the shared app-server (with a one-shot `codex exec resume ... ID
// -- PROMPT` when the server fails before taking the turn).
//
// The reads block while they read the files.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "agents/codex_app_server.hpp"
#include "events/threads.hpp"

namespace korvane::agents::adapters::codex_threads {

inline constexpr std::string_view kKind = "codex";
inline constexpr std::string_view kSendTurnLabel = "codex.send_turn";
inline constexpr std::string_view kLogTarget = "korvane_lib::agents::adapters::codex";

// Bounds of a turn; tests shrink them.
struct Limits {
  std::chrono::milliseconds app_server_race{8'000};  // the app-server's time to take the turn
};
Limits& limits();

// The tool's home: $CODEX_HOME when set, else "~/.codex"; absent without
// a home directory.
std::optional<std::filesystem::path> codex_home();
// "<codex home>/sessions"; absent without a home directory.
std::optional<std::filesystem::path> sessions_root();
// "<codex home>/session_index.jsonl"; absent without a home directory.
std::optional<std::filesystem::path> index_path();

// The thread items of one session-file row (at most one).
std::optional<events::ThreadItem> decode_row(const json::Value& row);

// Every thread of the store (only those whose recorded folder lies in the
// workspace, when one is given), newest `updated_at` first. Never fails.
Result<std::vector<events::ThreadInfo>> list_threads(const std::optional<std::string>& workspace);

// The session file of a thread: the most recently modified file named
// "<id>.jsonl" or "…-<id>.jsonl". None for an id that is empty or not one
// plain path component.
std::optional<std::filesystem::path> find_thread_file(std::string_view thread_id);

// A thread's whole item list in file order; empty when not found.
Result<std::vector<events::ThreadItem>> read_thread(const std::string& thread_id, const std::optional<std::string>& workspace);

// Continues a thread. The app-server gets `limits().app_server_race` to take
// the turn; when it fails (or is still busy) before "turn/start" is written,
// the tool is run once instead. Once "turn/start" has been written the turn is
// never sent again: a late or failed answer is returned as the failure.
// Blocks (bounded by the race limit and the one-shot limits); `stop` ends the
// wait for the app-server and stops the one-shot tool.
Result<void> send_turn(std::shared_ptr<codex_app_server::ClientSlot> slot, const std::string& thread_id,
                       const std::optional<std::string>& workspace, const std::vector<events::TurnInputItem>& input,
                       std::stop_token stop = {});
Result<void> send_turn(const std::string& thread_id, const std::optional<std::string>& workspace,
                       const std::vector<events::TurnInputItem>& input, std::stop_token stop = {});

// The one-shot fallback alone: `PROGRAM exec resume --skip-git-repo-check ID
// -- PROMPT`, PROGRAM being the one the app-server slot starts.
Result<void> send_turn_via_cli(const std::string& program, const std::string& thread_id,
                               const std::optional<std::string>& workspace,
                               const std::vector<events::TurnInputItem>& input, std::stop_token stop = {});

}  // namespace korvane::agents::adapters::codex_threads
