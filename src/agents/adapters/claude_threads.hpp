// The Claude Code tool's own conversation store, read only: one JSON-lines
// file per conversation in a per-workspace folder of ~/.claude/projects.
// These are the thread operations that the Claude adapter calls: listing,
// reading and a new user turn sent by running `claude --resume ID -p PROMPT`
// once.
//
// The reads block while they read the files: run them on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "events/threads.hpp"

namespace korvane::agents::adapters::claude_threads {

inline constexpr std::string_view kKind = "claude";
inline constexpr std::string_view kSendTurnLabel = "claude.send_turn";

// "~/.claude/projects" of the user's home directory; absent without a home.
std::optional<std::filesystem::path> projects_root();

// The project folders to search: with a workspace, its own folder when it is
// a directory (a link to one counts); without, every folder directly under
// the root in listing order (links not followed).
std::vector<std::filesystem::path> project_dirs(const std::optional<std::string>& workspace);

// The workspace folder a project folder's name stands for ("-a-b" -> "/a/b");
// absent for names that do not begin with "-". Hyphens of the original path
// cannot be told from separators.
std::optional<std::string> decode_project_dir_name(std::string_view name);

// The thread items of one row of a thread file (possibly none; rows that
// copy a request to the model give none). The messages of rows the tool
// writes on its own (meta rows, background task notices, the stand-in
// "No response requested." reply) are marked as context.
std::vector<events::ThreadItem> decode_row(json::Value row);

// Every thread of the searched folders, newest `updated_at` first. The title
// is the one the user gave ("custom-title" rows), else the tool's own
// ("ai-title" rows, "summary" rows of older versions), else the first user
// text that is not the tool's own harness text. Sub-agent transcripts
// ("agent-*.jsonl") are no threads. A project folder that exists but cannot
// be listed fails the whole listing. What a listing needs of a file is
// found without parsing every row and kept while the file's size and
// modification time stay the same (claude_listing.hpp).
Result<std::vector<events::ThreadInfo>> list_threads(const std::optional<std::string>& workspace);

// A thread's whole item list in file order; empty when no file has the id
// (an id that is not one plain path component is never looked up).
Result<std::vector<events::ThreadItem>> read_thread(const std::string& thread_id, const std::optional<std::string>& workspace);

// Continues a thread: `claude --resume ID -p PROMPT` once, in the workspace
// when given. Blocks until the tool ends (bounded by the one-shot limits) or
// `stop` is requested.
Result<void> send_turn(const std::string& thread_id, const std::optional<std::string>& workspace,
                       const std::vector<events::TurnInputItem>& input, std::stop_token stop = {});

}  // namespace korvane::agents::adapters::claude_threads
