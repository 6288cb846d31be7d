// Test fixtures for code that reads SQLite stores: a writable connection
// that builds a database, and a snapshot of a file's bytes and times.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::testing {

// A read-write connection (created when missing); `exec` runs SQL and fails
// the test on error.
class TestDb {
 public:
  explicit TestDb(const std::filesystem::path& path);
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  void exec(std::string_view sql);
  void close();
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Bytes and modification time of a file; absent when it does not exist.
struct FileSnapshot {
  bool exists = false;
  std::string bytes;
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  bool operator==(const FileSnapshot&) const = default;
};
FileSnapshot snapshot(const std::filesystem::path& path);

// A text for SQL: single quotes doubled, inside single quotes.
std::string sql_quote(std::string_view text);

}  // namespace korvane::testing
