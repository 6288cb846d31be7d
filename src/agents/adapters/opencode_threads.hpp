// The OpenCode tool's own conversation store, read only: one SQLite
// database ("opencode.db") with tables session, project, message and part.
// These are the thread operations that the OpenCode adapter calls: listing,
// reading and a new user turn sent by running `opencode run --session ID
// PROMPT` once.
//
// The reads block while they query the database: run them on the blocking
// pool.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "agents/sqlite_store.hpp"
#include "events/threads.hpp"

namespace korvane::agents::adapters::opencode_threads {

inline constexpr std::string_view kKind = "opencode";
inline constexpr std::string_view kSendTurnLabel = "opencode.send_turn";

inline constexpr std::string_view kListQuery =
    "select s.id, s.title, s.directory, s.time_created, s.time_updated, s.time_archived, p.worktree, "
    "p.name as project_name from session s left join project p on p.id = s.project_id "
    "order by s.time_updated desc";
// The session id is bound, never written into the text.
inline constexpr std::string_view kMessageQuery =
    "select id, time_created, data from message where session_id = ?1 order by time_created asc";
inline constexpr std::string_view kPartQuery =
    "select id, message_id, time_created, data from part where session_id = ?1 order by time_created asc";

// "opencode.db" in OPENCODE_DATA_DIR (trimmed; when set, valid UTF-8 and not
// blank), else in ~/.local/share/opencode; absent without either.
std::optional<std::filesystem::path> db_path();

// Rows of a query on the OpenCode database, as the tool-store query gives them.
Result<sqlite_store::Rows> sqlite_json_query(const std::filesystem::path& db, std::string_view sql,
                                             const std::vector<sqlite_store::Param>& params = {});

// The threads of one listing query's rows, in row order: archived rows and
// rows without an id are passed over; with a workspace only rows whose
// directory or project worktree lies in it are kept. The tool's placeholder
// title ("New session - <time>", "Child session - <time>") is no title.
std::vector<events::ThreadInfo> threads_from_rows(const sqlite_store::Rows& rows, const std::optional<std::string>& workspace,
                                          const std::string& source_path);

// The items of one conversation from its message rows and part rows. A tool
// part is a call (its "callID" pairs it) and, once completed, its output
// too; a failed one has its error as the output. A message without parts
// that carries an error (a turn that failed at once) is an assistant
// message with the error's text, in its place by time.
std::vector<events::ThreadItem> items_from_rows(const sqlite_store::Rows& messages, const sqlite_store::Rows& parts);

// Every conversation not archived, most recently updated first (the
// database's order). A query failure other than SQLite refusing fails.
Result<std::vector<events::ThreadInfo>> list_threads(const std::optional<std::string>& workspace);

// A conversation's whole item list in part order; empty when it has none,
// and for an id that is empty, begins with "-" or holds "/", "..", NUL or
// control characters (never queried). The id is bound, never spliced into
// SQL. The workspace is not used.
Result<std::vector<events::ThreadItem>> read_thread(const std::string& thread_id, const std::optional<std::string>& workspace);

// Continues a conversation: `opencode run --session ID PROMPT` once, in the
// workspace when given. Blocks until the tool ends (bounded by the one-shot
// limits) or `stop` is requested. An id that is empty, begins with "-" or
// holds "/", "..", NUL or control characters fails and runs nothing.
Result<void> send_turn(const std::string& thread_id, const std::optional<std::string>& workspace,
                       const std::vector<events::TurnInputItem>& input, std::stop_token stop = {});

}  // namespace korvane::agents::adapters::opencode_threads
