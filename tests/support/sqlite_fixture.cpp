/*
 * Builds SQLite databases for tests and records the state of files for comparison. A TestDb opens
 * its connection in the constructor and runs SQL on it until close, which the destructor calls
 * again without harm because the handle is cleared.
 */
#include "support/sqlite_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace korvane::testing {

TestDb::TestDb(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite usually hands back a handle even when opening fails, and the message is read from it.
  EXPECT_EQ(rc, SQLITE_OK) << (db_ ? sqlite3_errmsg(db_) : "open failed");
}

TestDb::~TestDb() { close(); }

void TestDb::close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void TestDb::exec(std::string_view sql) {
  ASSERT_NE(db_, nullptr);
  char* err = nullptr;
  // sqlite3_exec needs a terminating null, which a string_view does not promise.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in: " << text;
  sqlite3_free(err);
}

FileSnapshot snapshot(const std::filesystem::path& path) {
  FileSnapshot s;
  struct stat st {};
  // A missing file gives the default snapshot, so two snapshots of an absent file are equal.
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.size = static_cast<std::uint64_t>(st.st_size);
  // For example, 2 s and 5 ns become 2000000005.
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  std::ifstream in(path, std::ios::binary);
  s.bytes.assign(std::istreambuf_iterator<char>(in), {});
  return s;
}

std::string sql_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    // The text it's comes out as 'it''s'.
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

}  // namespace korvane::testing
