// The Cursor agent's own conversation store, read only: one JSON-lines
// transcript per conversation under ~/.cursor/projects/<slug>/agent-transcripts,
// enriched with the editor's composer rows (name, status, times) from its
// global state database. These are the thread operations that the Cursor
// adapter calls: listing, reading and a new user turn sent by running
// `agent -p --resume=ID -f PROMPT` once.
//
// The reads block while they read files and query the database: run them on
// the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "agents/sqlite_store.hpp"
#include "events/threads.hpp"

namespace korvane::agents::adapters::cursor_threads {

inline constexpr std::string_view kKind = "cursor";
inline constexpr std::string_view kSendTurnLabel = "cursor.send_turn";
inline constexpr std::string_view kComposerQuery =
    "select key, value from cursorDiskKV where key like 'composerData:%'";

// A stored epoch as RFC 3339 UTC with "+00:00" and no fraction: values above
// 10^12 are milliseconds, others (zero and negatives too) seconds. Absent for
// dates outside the years 0000 to 9999.
std::optional<std::string> epoch_to_rfc3339(std::int64_t n);

// The same for a JSON field: only integers that fit a signed 64-bit value
// are epochs; floats, strings, null and larger integers give none.
std::optional<std::string> epoch_value_to_rfc3339(const json::Value* v);

// The editor's composer database: ~/.config/Cursor/User/globalStorage/state.vscdb
// (XDG_CONFIG_HOME honoured) when it exists, else the same under
// ~/Library/Application Support when that exists, else the first. Absent
// without a home directory.
std::optional<std::filesystem::path> global_state_db_path();

// "~/.cursor/projects"; absent without a home directory.
std::optional<std::filesystem::path> projects_root();

// The project folder name of a workspace: "\" as "/", leading "/" dropped,
// then "/" and ":" as "-". Empty for a workspace of "/" alone.
std::string workspace_slug(std::string_view workspace);

// The project folders to search: with a workspace, its slug's folder when it
// is a directory (a link to one counts); without, every folder directly under
// the root in listing order (links not followed).
std::vector<std::filesystem::path> project_dirs(const std::optional<std::string>& workspace);

// The workspace a project folder name stands for: "/" and the name with "-"
// as "/"; absent when the name is not valid UTF-8.
std::optional<std::string> decode_project_dir_name(std::string_view name);

// A string gives itself; an array the "text" strings of its elements joined
// by line feeds; anything else the empty text.
std::string extract_text(const json::Value& v);

// The user's own words of a text that the agent wraps as
// "<user_query>...</user_query>" (beside context of its own): the text
// between the tags, trimmed. A text without both tags is returned unchanged.
std::string user_query_text(std::string text);

// Rows of a query on a Cursor database, as the tool-store query gives them.
Result<sqlite_store::Rows> sqlite_json_query(const std::filesystem::path& db, std::string_view sql,
                                             const std::vector<sqlite_store::Param>& params = {});

// What one composer row contributes to a listing.
struct CursorComposerMeta {
  std::optional<std::string> name;
  std::optional<std::string> status;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  bool operator==(const CursorComposerMeta&) const = default;
};

using ComposerMetaMap = std::unordered_map<std::string, CursorComposerMeta>;

// The composer rows of the database by composer id; empty when the database
// is missing or cannot be read. Never fails.
ComposerMetaMap load_composer_meta();

// The meta of one parsed composer value.
CursorComposerMeta composer_meta_from_value(const json::Value& value);

// The thread items of one transcript row (possibly none): a row's text parts
// come first as one message, then its other items in block order.
std::vector<events::ThreadItem> decode_row(const json::Value& row);

// Every thread of the searched folders, newest `updated_at` first. A
// transcripts folder that exists but cannot be listed fails the whole listing.
Result<std::vector<events::ThreadInfo>> list_threads(const std::optional<std::string>& workspace);

// A thread's whole item list in file order; empty when no transcript has the
// id (an id that is not one plain path component is never looked up).
Result<std::vector<events::ThreadItem>> read_thread(const std::string& thread_id, const std::optional<std::string>& workspace);

// The model of a turn: CURSOR_AGENT_MODEL trimmed, when set, valid UTF-8 and
// not blank.
std::optional<std::string> agent_model();

// The arguments of `agent` for one turn: "-p", "--resume=ID", "-f", then
// "--model" and the model when there is one, and the prompt last. "-f"
// (force) lets the agent run the commands of this turn without asking for
// approval, unless the user's own configuration denies them.
std::vector<std::string> send_turn_args(const std::string& thread_id, const std::optional<std::string>& model,
                                        const std::string& prompt);

// Continues a thread by running `agent` once (arguments above), in the
// workspace when given. Blocks until the tool ends (bounded by the one-shot
// limits) or `stop` is requested. An id that is empty, begins with "-" or
// holds "/", "..", NUL or control characters fails and runs nothing.
Result<void> send_turn(const std::string& thread_id, const std::optional<std::string>& workspace,
                       const std::vector<events::TurnInputItem>& input, std::stop_token stop = {});

}  // namespace korvane::agents::adapters::cursor_threads
