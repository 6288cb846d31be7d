// Read-only queries on SQLite databases that belong to other programs (the
// agent tools' own stores), which may be running and writing them right now.
//
// Every query opens the file read-only, never writes, never checkpoints and
// never creates files beside it:
// - a database in WAL mode whose "-wal" and "-shm" files exist (a writer may
//   hold it open) is opened "mode=ro", so committed rows still in the WAL are
//   seen; checkpoint-on-close is switched off;
// - a database in rollback-journal mode is opened "mode=ro" (shared locks
//   only, a busy writer is waited for within the busy time-out);
// - anything else (WAL mode without its index files, not a database at all)
//   is opened "immutable": no locks, no "-wal"/"-shm" created.
// Values from outside only ever reach a query as bound parameters. A query is
// bounded in time (busy waits included) and can be stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.hpp"
#include "base/json.hpp"

namespace korvane::agents::sqlite_store {

// One bound parameter of a query (positional: "?" or "?N").
using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// Bounds of one query. Tests shrink them through `query_limits()`.
struct QueryLimits {
  std::chrono::milliseconds busy_timeout{2000};    // waiting for a writer's lock
  std::chrono::milliseconds query_timeout{10000};  // the whole query, busy waits included
};

// The process-wide query limits (set them before queries start).
QueryLimits& query_limits();

enum class QueryErrorKind {
  sqlite,     // SQLite refused: not a database, corrupt, locked, no such table, bad SQL
  timed_out,  // the query ran past the query time-out
  stopped,    // the stop token was triggered
};

struct QueryError {
  QueryErrorKind kind = QueryErrorKind::sqlite;
  std::string message;
};

// One row per element: an object keyed by column name (or alias); INTEGER as
// a JSON integer, REAL as a number, TEXT and BLOB as a string (invalid UTF-8
// replaced by U+FFFD), NULL as null. A repeated column name: the last wins.
using Rows = std::vector<json::Value>;

// Runs one read-only statement on the database file `db`. Trailing
// statements and statements that would write are refused.
tl::expected<Rows, QueryError> query(const std::filesystem::path& db, std::string_view sql,
                                     const std::vector<Param>& params = {}, std::stop_token stop = {});

// The query of a tool's store: a database whose status cannot be read (it
// does not exist) gives no rows and nothing is opened; whatever SQLite
// refuses gives no rows; running past the time-out or being stopped fails
// with "sqlite query on {path} did not finish within {N}s" or
// "sqlite query on {path} was stopped".
Result<Rows> json_query(const std::filesystem::path& db, std::string_view sql, const std::vector<Param>& params = {},
                        std::stop_token stop = {});

// The "file:" URI that opens `db` read-only (`immutable` adds "immutable=1").
std::string readonly_uri(const std::filesystem::path& db, bool immutable);

}  // namespace korvane::agents::sqlite_store
