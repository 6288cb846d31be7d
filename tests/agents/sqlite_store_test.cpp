/*
 * Runs queries through json_query and query against SQLite files in a fresh temporary folder, then
 * checks the rows, the refusals and the files left behind. Most tests first build a database with
 * a TestDb writer and then read it by path, comparing snapshots or folder listings where the read
 * must leave no trace. A refusal by SQLite is an error of kind sqlite from query but an empty
 * success from json_query, while a query that runs out of time is an error from json_query too.
 * The limits behind query_limits() are shared by the whole process, so the fixture saves and
 * restores them around each test.
 */
#include "agents/sqlite_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/sqlite_fixture.hpp"

namespace ss = korvane::agents::sqlite_store;
namespace fs = std::filesystem;
using korvane::json::Value;
using korvane::testing::snapshot;
using korvane::testing::TestDb;

namespace {

class SqliteStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal. It returns a pointer into the same array, and dir_ copies the text
    // before the array goes away.
    char tmpl[] = "/tmp/kv-sqlite-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    saved_ = ss::query_limits();
  }
  void TearDown() override {
    // Tests shorten the timeouts in place through the returned reference. Without this line a 200
    // ms or 300 ms limit would carry over into later tests.
    ss::query_limits() = saved_;
    // With an error_code, remove_all reports a failed cleanup there instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Files of the folder other than `keep`, to catch anything created beside a database.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // directory_iterator gives names in no fixed order, so the expected lists in the tests are
    // written in sorted order.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  ss::QueryLimits saved_;
};

}  // namespace

TEST_F(SqliteStore, RowsAsJsonValues) {
  fs::path db = dir_ / "t.db";
  {
    TestDb w(db);
    // The second row holds the edge cases: the smallest 64-bit integer, an empty string that must
    // stay apart from null, and a blob whose first byte cannot occur in UTF-8.
    w.exec("create table t(i integer, r real, s text, n, b blob);"
           "insert into t values (42, 1.5, 'héllo', null, x'6869');"
           "insert into t values (-9223372036854775808, 0.25, '', null, x'ff00');");
  }
  // The column s is selected twice under one name, and the expected object still has a single "s"
  // key.
  auto rows = ss::json_query(db, "select i, r, s, n, b, i + 1 as next, s as s from t order by rowid");
  ASSERT_TRUE(rows) << rows.error().chain();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], Value::parse(R"({"i":42,"r":1.5,"s":"héllo","n":null,"b":"hi","next":43})"));
  // -9223372036854775808 must stay an integer; the type check would catch a detour through a
  // floating-point number.
  EXPECT_TRUE((*rows)[1]["i"].is_number_integer());
  EXPECT_EQ((*rows)[1]["i"].get<std::int64_t>(), INT64_MIN);
  // A blob that is not UTF-8 comes out with the replacement character.
  EXPECT_EQ((*rows)[1]["b"], Value(std::string("\xEF\xBF\xBD") + std::string(1, '\0')));

  // The same rows as the sqlite3 program's JSON mode, when it is installed.
  if (::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "sqlite3 program not installed";
  // The blob column is left out here, so only integers, reals, text and null are compared with the
  // program's output.
  std::string cmd = "sqlite3 -json '" + db.string() + "' 'select i, r, s, n, i + 1 as next from t order by rowid'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // The pipe is drained before pclose, which waits for the program and gives its exit status; 0
  // means that it accepted the query.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);
  auto ours = ss::json_query(db, "select i, r, s, n, i + 1 as next from t order by rowid");
  ASSERT_TRUE(ours);
  EXPECT_EQ(Value(*ours), Value::parse(out));
}

TEST_F(SqliteStore, MissingCorruptAndRefusedGiveNoRows) {
  // Missing: nothing is opened or created.
  auto missing = ss::json_query(dir_ / "none.db", "select 1 as x");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // Nothing has been put in the folder yet, so any file made by the query above would show here.
  EXPECT_TRUE(entries().empty());

  // Not a database, an empty file, a missing table: SQLite refuses, no rows, no error.
  std::ofstream(dir_ / "junk.db") << std::string(4096, 'x');
  // SQLite takes a zero-length file as a database without tables, so the query fails on the
  // missing session table, whereas junk.db fails as not being a database.
  std::ofstream(dir_ / "empty.db");
  for (const char* name : {"junk.db", "empty.db"}) {
    auto rows = ss::json_query(dir_ / name, "select * from session");
    ASSERT_TRUE(rows) << name;
    EXPECT_TRUE(rows->empty()) << name;
    auto raw = ss::query(dir_ / name, "select * from session");
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().kind, ss::QueryErrorKind::sqlite);
  }
  // The exact list also rules out journal or WAL files left beside the two databases.
  EXPECT_EQ(entries(), (std::vector<std::string>{"empty.db", "junk.db"}));
  EXPECT_EQ(snapshot(dir_ / "junk.db").bytes, std::string(4096, 'x'));

  // Writes and extra statements are refused; the table keeps its row.
  fs::path db = dir_ / "t.db";
  {
    TestDb w(db);
    w.exec("create table t(x); insert into t values (1);");
  }
  const std::string attach = "attach '" + (dir_ / "t2.db").string() + "' as other";
  // The second text begins with a harmless select, so the trailing delete has to make the whole
  // call fail rather than be dropped quietly. The attach would otherwise create t2.db, which is
  // checked at the end.
  for (const std::string& sql : {std::string("delete from t"), std::string("select 1; delete from t"),
                                 std::string("insert into t values (2)"), attach,
                                 std::string("pragma journal_mode = delete")}) {
    auto r = ss::query(db, sql);
    EXPECT_FALSE(r) << sql;
  }
  auto rows = ss::json_query(db, "select count(*) as n from t");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0]["n"], 1);
  EXPECT_FALSE(fs::exists(dir_ / "t2.db"));
}

TEST_F(SqliteStore, BoundParametersMatchLiterally) {
  fs::path db = dir_ / "t.db";
  {
    // A doubled quote inside an SQL literal stands for one quote, so the third id is stored as '
    // or '1'='1 and the second as b'c.
    TestDb w(db);
    w.exec("create table s(id text, v integer);"
           "insert into s values ('a', 1), ('b''c', 2), (''' or ''1''=''1', 3), ('x\"; drop table s; --', 4);");
  }
  const char* sql = "select v from s where id = ?1 order by v";
  struct Case {
    std::string id;
    std::vector<int> want;
  };
  // Pasted into the statement, x' or '1'='1 would read id = 'x' or '1'='1' and return all four
  // rows; bound as a value it matches none. The % also finds nothing, because = knows no
  // wildcards.
  for (const Case& c : std::vector<Case>{{"a", {1}},
                                         {"b'c", {2}},
                                         {"' or '1'='1", {3}},
                                         {"x' or '1'='1", {}},
                                         {"x\"; drop table s; --", {4}},
                                         {"%", {}},
                                         {"", {}}}) {
    auto rows = ss::json_query(db, sql, {c.id});
    ASSERT_TRUE(rows) << c.id;
    std::vector<int> got;
    for (const auto& r : *rows) got.push_back(r["v"].get<int>());
    EXPECT_EQ(got, c.want) << c.id;
  }
  // A parameter count that does not fit the statement is refused.
  EXPECT_FALSE(ss::query(db, sql));
  // The statement has the single placeholder ?1, so no value (above) and two values are both a
  // mismatch.
  EXPECT_FALSE(ss::query(db, sql, {std::string("a"), std::string("b")}));
}

TEST_F(SqliteStore, LiveWalDatabaseIsReadWithoutChangingIt) {
  fs::path db = dir_ / "live.db";
  // The writer stays open to the end of the test, because closing the last connection would
  // checkpoint the log and remove the -wal and -shm files.
  TestDb writer(db);
  // With automatic checkpoints off, commits stay in the WAL, and the database file can be expected
  // to be unchanged even after the later commit.
  writer.exec("pragma journal_mode = wal; pragma wal_autocheckpoint = 0;"
              "create table t(x integer); insert into t values (1), (2);");
  writer.exec("insert into t values (3);");  // committed, only in the WAL
  ASSERT_TRUE(fs::exists(dir_ / "live.db-wal"));
  ASSERT_TRUE(fs::exists(dir_ / "live.db-shm"));
  // An open write transaction that is not committed yet.
  writer.exec("begin immediate; insert into t values (99);");

  auto before_db = snapshot(db);
  auto before_wal = snapshot(dir_ / "live.db-wal");
  auto before_shm = snapshot(dir_ / "live.db-shm");

  auto rows = ss::json_query(db, "select x from t order by x");
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_EQ(Value(*rows), Value::parse(R"([{"x":1},{"x":2},{"x":3}])"));

  EXPECT_EQ(snapshot(db), before_db);
  EXPECT_EQ(snapshot(dir_ / "live.db-wal"), before_wal);
  // Only the presence and size of the -shm file are compared, since WAL readers keep their locks
  // and read marks there and may change its bytes.
  auto after_shm = snapshot(dir_ / "live.db-shm");
  EXPECT_TRUE(after_shm.exists);
  EXPECT_EQ(after_shm.size, before_shm.size);
  EXPECT_EQ(entries(), (std::vector<std::string>{"live.db", "live.db-shm", "live.db-wal"}));

  // The writer is not disturbed: it commits, and the next read sees it.
  writer.exec("commit;");
  // Rows 1, 2 and 3 plus the 99 committed just now make 4.
  rows = ss::json_query(db, "select count(*) as n from t");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0]["n"], 4);
  EXPECT_EQ(snapshot(db), before_db);  // still nothing checkpointed into the file
}

TEST_F(SqliteStore, ClosedWalDatabaseGetsNoIndexFiles) {
  fs::path db = dir_ / "closed.db";
  {
    TestDb w(db);
    w.exec("pragma journal_mode = wal; create table t(x); insert into t values ('a');");
  }
  // Closing the last connection removed the log, but the file is still marked as WAL. An ordinary
  // read of such a file would create -wal and -shm again, which the listing below rules out.
  ASSERT_FALSE(fs::exists(dir_ / "closed.db-wal"));
  auto before = snapshot(db);
  auto rows = ss::json_query(db, "select x from t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(Value(*rows), Value::parse(R"([{"x":"a"}])"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"closed.db"}));
  EXPECT_EQ(snapshot(db), before);
}

TEST_F(SqliteStore, LockedDatabaseDoesNotHang) {
  ss::query_limits().busy_timeout = std::chrono::milliseconds(200);
  fs::path db = dir_ / "locked.db";
  TestDb writer(db);
  writer.exec("create table t(x); insert into t values (1);");
  // Without WAL mode, an exclusive transaction keeps readers out as well as other writers.
  writer.exec("begin exclusive; insert into t values (2);");
  auto before = snapshot(db);
  auto start = std::chrono::steady_clock::now();
  auto raw = ss::query(db, "select x from t");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().kind, ss::QueryErrorKind::sqlite);
  EXPECT_LT(took, std::chrono::seconds(5));
  auto rows = ss::json_query(db, "select x from t");  // a busy store reads as empty
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  // Compared before the commit, which does change the file.
  EXPECT_EQ(snapshot(db), before);
  writer.exec("commit;");
  rows = ss::json_query(db, "select x from t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
}

TEST_F(SqliteStore, EndlessQueryIsCutOffOrStopped) {
  fs::path db = dir_ / "t.db";
  {
    TestDb w(db);
    w.exec("create table t(x);");
  }
  // The recursion has no end and count(*) gives no row until it ends, so the query has to be
  // interrupted while it is running.
  const char* endless = "with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) from c";
  ss::query_limits().query_timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto r = ss::json_query(db, endless);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  // The limit is 300 ms, yet the message gives it as 1s.
  EXPECT_EQ(r.error().message(), "sqlite query on " + db.string() + " did not finish within 1s");

  // A minute is far beyond the 5 s bound below, so only the stop request can end the second query
  // in time.
  ss::query_limits().query_timeout = std::chrono::seconds(60);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  start = std::chrono::steady_clock::now();
  auto s = ss::query(db, endless, {}, stop.get_token());
  // The join comes before the assertions: a failed ASSERT returns at once, and destroying a thread
  // that is still joinable ends the process.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ss::QueryErrorKind::stopped);
}

TEST_F(SqliteStore, UriEscapesThePath) {
  // Left as they are, ? would start the URI's parameters, # a fragment and % an escape. The
  // slashes stay, so the path keeps its folders.
  EXPECT_EQ(ss::readonly_uri("/a b/c?d#e%f.db", false), "file:/a%20b/c%3Fd%23e%25f.db?mode=ro");
  EXPECT_EQ(ss::readonly_uri("/x.db", true), "file:/x.db?mode=ro&immutable=1");
  // A database in a folder whose name needs escaping is still found.
  fs::path db = dir_ / "we?ird #dir" / "t.db";
  {
    TestDb w(db);
    w.exec("create table t(x); insert into t values (7);");
  }
  auto rows = ss::json_query(db, "select x from t");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["x"], 7);
}

TEST_F(SqliteStore, FilesThatAreNotRegularAreNeverOpened) {
  // A FIFO would block the open (or the header read) until a writer came; a
  // link to /dev/zero would be read for ever. Both give no rows at once.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.db").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero.db");
  fs::create_directory(dir_ / "folder.db");
  for (const char* name : {"fifo.db", "zero.db", "folder.db"}) {
    // The query names no table, so a refusal cannot come from a missing one and must be about the
    // file itself.
    auto raw = ss::query(dir_ / name, "select 1 as x");
    ASSERT_FALSE(raw) << name;
    EXPECT_EQ(raw.error().kind, ss::QueryErrorKind::sqlite) << name;
    auto rows = ss::json_query(dir_ / name, "select 1 as x");
    ASSERT_TRUE(rows) << name;
    EXPECT_TRUE(rows->empty()) << name;
  }
}
