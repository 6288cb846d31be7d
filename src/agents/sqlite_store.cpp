/*
 * Runs one read-only statement on a database that another program may be writing, and returns its
 * rows as JSON objects. `json_query` filters out missing files and calls `query`, which picks the
 * open mode from the file header, opens a fresh connection, prepares, binds, and steps until the
 * rows end. One `Budget` on the stack of `query` is shared with SQLite's progress and busy
 * callbacks; they can only tell SQLite to give up, so they leave the reason in its flags for
 * `query` to turn into an error kind.
 */
#include "agents/sqlite_store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

#include "agents/external_sessions.hpp"

namespace korvane::agents::sqlite_store {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool status_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Journal mode recorded in the database header: 1 rollback, 2 WAL, 0 unknown
// (shorter than a header, or not an SQLite file).
int header_journal_mode(const fs::path& db) {
  // A file shorter than 100 bytes fails this read and counts as unknown, and so does one that
  // cannot be opened.
  std::ifstream in(db, std::ios::binary);
  char header[100];
  if (!in.read(header, sizeof header)) return 0;
  // The 16 bytes compared include the terminating NUL, which is part of the SQLite signature.
  if (std::memcmp(header, "SQLite format 3", 16) != 0) return 0;
  const int read_version = static_cast<unsigned char>(header[18]);
  return read_version == 1 || read_version == 2 ? read_version : 0;
}

// Opening "mode=ro" reads the WAL and honours writers' locks, but SQLite
// creates "-wal" and "-shm" for a WAL database that lacks them; those cases
// open immutable instead.
bool open_immutable(const fs::path& db) {
  const int mode = header_journal_mode(db);
  if (mode == 1) return false;
  if (mode == 2) {
    const std::string base = db.native();
    // Both side files must be there: with "-wal" present but "-shm" absent, a plain read-only open
    // could still create the missing one.
    return !(status_readable(base + "-wal") && status_readable(base + "-shm"));
  }
  return true;
}

// Time and stop state of one query. The deadline is fixed at the start, so lock waits and row
// building draw on the same allowance.
struct Budget {
  Clock::time_point start;
  Clock::time_point deadline;
  std::chrono::milliseconds busy_timeout;
  std::stop_token stop;
  bool timed_out = false;
  bool stopped = false;

  // True when the query must end now.
  bool expired() {
    // The stop token is looked at before the clock, so a query that is both stopped and late is
    // reported as stopped.
    if (stop.stop_requested()) {
      stopped = true;
      return true;
    }
    if (Clock::now() >= deadline) {
      timed_out = true;
      return true;
    }
    return false;
  }
};

// Queries may read only the one database they were opened on.
int authorize_cb(void*, int action, const char*, const char*, const char*, const char*) {
  // SQLite asks this while compiling a statement, so a denied ATTACH or DETACH fails in prepare
  // and never runs.
  return action == SQLITE_ATTACH || action == SQLITE_DETACH ? SQLITE_DENY : SQLITE_OK;
}

int progress_cb(void* ctx) { return static_cast<Budget*>(ctx)->expired() ? 1 : 0; }

// Waits a little for a writer's lock, within the busy time-out and the
// query's budget; 0 gives up (SQLITE_BUSY).
int busy_cb(void* ctx, int attempt) {
  auto* budget = static_cast<Budget*>(ctx);
  if (budget->expired()) return 0;
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const int n = static_cast<int>(std::size(kDelaysMs));
  // `attempt` counts from 0: the first wait is 1 ms, the fourth 10 ms, and from the twelfth on
  // each is 100 ms.
  auto delay = std::chrono::milliseconds(kDelaysMs[attempt < n ? attempt : n - 1]);
  // Time already spent waiting on this lock is approximated by the query's age.
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - budget->start);
  // Giving up here sets no flag, so the caller sees an ordinary SQLite error (busy) and not a
  // time-out.
  if (waited >= budget->busy_timeout) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget->deadline - Clock::now());
  // A wait never runs past the deadline: with 30 ms left, a 100 ms delay becomes 30 ms.
  if (delay > left) delay = left;
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return budget->expired() ? 0 : 1;
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

std::string column_text(sqlite3_stmt* st, int col) {
  // The pointer is fetched before the length, the order SQLite asks for. A zero-length blob gives
  // a null pointer, which becomes an empty string; using the length keeps embedded NUL bytes.
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, col));
  const int len = sqlite3_column_bytes(st, col);
  std::string_view raw(bytes ? bytes : "", bytes ? static_cast<std::size_t>(len) : 0);
  return json::is_valid_utf8(raw) ? std::string(raw) : json::sanitize_utf8(raw);
}

json::Value column_value(sqlite3_stmt* st, int col) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER:
      return json::Value(static_cast<std::int64_t>(sqlite3_column_int64(st, col)));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(st, col);
      // JSON has no infinity or NaN, so such a REAL becomes null.
      return std::isfinite(d) ? json::Value(d) : json::Value(nullptr);
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      return json::Value(column_text(st, col));
    default:
      return json::Value(nullptr);
  }
}

}  // namespace

QueryLimits& query_limits() {
  static QueryLimits limits;
  return limits;
}

std::string readonly_uri(const fs::path& db, bool immutable) {
  std::error_code ec;
  fs::path abs = fs::absolute(db, ec);
  if (ec) abs = db;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  // Bytes outside the plain set are percent-encoded; a raw "?", "#" or "%" would otherwise be read
  // as URI syntax and change which file is opened. "/tmp/a b?.db" becomes
  // "file:/tmp/a%20b%3F.db?mode=ro". The unsigned type keeps bytes above 0x7F from giving a
  // negative index into `kHex`.
  for (unsigned char c : abs.native()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xF]);
    }
  }
  uri += immutable ? "?mode=ro&immutable=1" : "?mode=ro";
  return uri;
}

tl::expected<Rows, QueryError> query(const fs::path& db, std::string_view sql, const std::vector<Param>& params,
                                     std::stop_token stop) {
  // A copy, so the bounds stay the same for the whole query. `budget` is declared before the
  // connection and so outlives it, as the callbacks hold its address.
  const QueryLimits limits = query_limits();
  Budget budget{Clock::now(), Clock::now() + limits.query_timeout, limits.busy_timeout, std::move(stop)};
  auto sqlite_error = [](std::string msg) { return tl::unexpected(QueryError{QueryErrorKind::sqlite, std::move(msg)}); };

  // Only a regular file is opened: reading a FIFO's header (or SQLite's
  // open of one) would block before the time limit starts.
  if (struct stat st {}; ::stat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return sqlite_error("not a regular file");
  }
  const std::string uri = readonly_uri(db, open_immutable(db));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a handle even when the open fails; owning it before `rc` is checked
  // gets it closed and lets its message be read.
  std::unique_ptr<sqlite3, DbCloser> conn(raw);
  if (rc != SQLITE_OK) {
    return sqlite_error(conn ? sqlite3_errmsg(conn.get()) : sqlite3_errstr(rc));
  }
  sqlite3_extended_result_codes(conn.get(), 1);
  sqlite3_db_config(conn.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_db_config(conn.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(conn.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_set_authorizer(conn.get(), authorize_cb, nullptr);
  // Called about every 1000 virtual machine steps, so a long scan or sort that yields no row can
  // still be ended.
  sqlite3_progress_handler(conn.get(), 1000, progress_cb, &budget);
  sqlite3_busy_handler(conn.get(), busy_cb, &budget);

  // The flags are checked before the code, because a query ended by the budget can surface as
  // either an interrupt or a busy error.
  auto finish_error = [&](int code) -> tl::unexpected<QueryError> {
    if (budget.stopped) return tl::unexpected(QueryError{QueryErrorKind::stopped, "stopped"});
    if (budget.timed_out || code == SQLITE_INTERRUPT)
      return tl::unexpected(QueryError{QueryErrorKind::timed_out, "interrupted"});
    return sqlite_error(sqlite3_errmsg(conn.get()));
  };

  sqlite3_stmt* raw_stmt = nullptr;
  const char* tail = nullptr;
  rc = sqlite3_prepare_v2(conn.get(), sql.data(), static_cast<int>(sql.size()), &raw_stmt, &tail);
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(raw_stmt);
  if (rc != SQLITE_OK) return finish_error(rc);
  // Text holding only blanks or comments prepares without error but yields no statement.
  if (!stmt) return sqlite_error("empty statement");
  // "SELECT 1; " leaves only a blank and passes; "SELECT 1; SELECT 2" leaves " SELECT 2" and is
  // refused.
  if (tail && !external_sessions::trim_whitespace(std::string_view(tail, sql.data() + sql.size() - tail)).empty())
    return sqlite_error("only one statement may be run");
  if (!sqlite3_stmt_readonly(stmt.get())) return sqlite_error("statement would write");

  // SQLite reports the highest parameter number, so "?3" alone needs three values. Without this
  // check a missing value would silently be bound as NULL.
  if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt.get()))
    return sqlite_error("parameter count does not match the statement");
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int idx = static_cast<int>(i) + 1;
    const Param& p = params[i];
    if (std::holds_alternative<std::nullptr_t>(p)) {
      rc = sqlite3_bind_null(stmt.get(), idx);
    } else if (const auto* n = std::get_if<std::int64_t>(&p)) {
      rc = sqlite3_bind_int64(stmt.get(), idx, *n);
    } else if (const auto* d = std::get_if<double>(&p)) {
      rc = sqlite3_bind_double(stmt.get(), idx, *d);
    } else {
      const auto& s = std::get<std::string>(p);
      rc = sqlite3_bind_text64(stmt.get(), idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return sqlite_error(sqlite3_errmsg(conn.get()));
  }

  const int cols = sqlite3_column_count(stmt.get());
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(cols));
  for (int c = 0; c < cols; ++c) {
    const char* name = sqlite3_column_name(stmt.get(), c);
    names.push_back(name ? json::sanitize_utf8(name) : std::string());
  }

  Rows rows;
  while (true) {
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    // An error after some rows drops them all: the caller gets either the full result or an error.
    if (rc != SQLITE_ROW) return finish_error(rc);
    json::Value row = json::Value::object();
    for (int c = 0; c < cols; ++c) row[names[static_cast<std::size_t>(c)]] = column_value(stmt.get(), c);
    rows.push_back(std::move(row));
    // Building rows takes time that SQLite's step count does not see, so the budget is also
    // checked after each row.
    if (budget.expired()) return finish_error(SQLITE_INTERRUPT);
  }
  return rows;
}

Result<Rows> json_query(const fs::path& db, std::string_view sql, const std::vector<Param>& params,
                        std::stop_token stop) {
  if (!status_readable(db)) return Rows{};
  auto rows = query(db, sql, params, std::move(stop));
  if (rows) return std::move(*rows);
  switch (rows.error().kind) {
    case QueryErrorKind::sqlite:
      return Rows{};
    case QueryErrorKind::timed_out:
      // Seconds are rounded up, so a limit of 1500 ms reads "2s" and a short one never reads "0s".
      return failf("sqlite query on {} did not finish within {}s", json::sanitize_utf8(db.native()),
                   std::chrono::ceil<std::chrono::seconds>(query_limits().query_timeout).count());
    case QueryErrorKind::stopped:
      break;
  }
  return failf("sqlite query on {} was stopped", json::sanitize_utf8(db.native()));
}

}  // namespace korvane::agents::sqlite_store
