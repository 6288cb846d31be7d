/*
 * Checks how opencode sessions are listed, read and continued, using a scratch SQLite database and
 * a shell script that stands in for the `opencode` command. The fixture redirects HOME before a
 * test body runs, so the functions under test find the database through the environment alone and
 * the user's own one is not touched. Most fixture tests fill tables, call list_threads or
 * read_thread and compare the mapped results, with snapshots around some reads to show that
 * reading leaves the files unchanged. The send_turn test instead inspects what the script
 * recorded. The final test needs no database: it passes rows straight to items_from_rows.
 */
#include "agents/adapters/opencode_threads.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "agents/adapter.hpp"
#include "agents/adapters/cursor_threads.hpp"
#include "agents/external_sessions.hpp"
#include "support/async_run.hpp"
#include "support/sqlite_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ot = korvane::agents::adapters::opencode_threads;
namespace es = korvane::agents::external_sessions;
namespace fs = std::filesystem;
using korvane::json::Value;
using korvane::testing::snapshot;
using korvane::testing::sql_quote;
using korvane::testing::TestDb;
using namespace korvane::events;
using namespace korvane::agents;

using korvane::testing::write_file;

namespace {

// No foreign keys are declared, so tests can insert parts whose message does not exist. Column
// affinity matters too: an integer column keeps 'text' as text and 1700000100.5 as a real, and a
// text column turns the number 5 into "5". Several expectations below depend on these conversions.
constexpr const char* kSchema =
    "create table project (id text primary key, worktree text, name text, extra text);"
    "create table session (id text primary key, project_id text, title text, directory text,"
    " time_created integer, time_updated integer, time_archived integer, slug text);"
    "create table message (id text primary key, session_id text, time_created integer, data text);"
    "create table part (id text primary key, message_id text, session_id text, time_created integer, data text);";

// A temporary HOME with the database at ~/.local/share/opencode/opencode.db.
class OpencodeStore : public ::testing::Test {
 protected:
  // The old values are saved before anything is changed. PATH is saved as well, although it is
  // only altered later by fake_opencode. OPENCODE_DATA_DIR is cleared because a value inherited
  // from the user's shell would override the default location under HOME.
  void SetUp() override {
    char tmpl[] = "/tmp/kv-opencode-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    home_ = ::mkdtemp(tmpl);
    for (const char* name : {"HOME", "PATH", "OPENCODE_DATA_DIR"}) {
      const char* v = getenv(name);
      // nullopt records that the variable was unset, which TearDown must tell apart from one set
      // to an empty string.
      saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("HOME", home_.c_str(), 1);
    unsetenv("OPENCODE_DATA_DIR");
    db_ = home_ / ".local" / "share" / "opencode" / "opencode.db";
    saved_limits_ = es::oneshot_limits();
  }
  void TearDown() override {
    // The limits are reached through a function and outlive the fixture object, so they are put
    // back for whichever test runs next.
    es::oneshot_limits() = saved_limits_;
    for (const auto& [name, v] : saved_env_) {
      if (v) setenv(name.c_str(), v->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, so leftover files cannot
    // fail a test here.
    fs::remove_all(home_, ec);
  }

  // Call this at most once per database, since a plain "create table" fails when the table exists.
  // The TestDb object is destroyed on return, so callers read a database that this helper no
  // longer holds open.
  void create(std::string_view extra_sql = "") {
    TestDb w(db_);
    w.exec(kSchema);
    if (!extra_sql.empty()) w.exec(extra_sql);
  }

  // Returns one complete statement ending in a semicolon, so calls can be joined with +.
  // time_created is pasted in as raw SQL and must be a valid literal, while the other arguments go
  // through sql_quote and may contain quotes.
  static std::string message(std::string_view id, std::string_view session, std::string_view time_created,
                             std::string_view data) {
    return "insert into message values (" + sql_quote(id) + ", " + sql_quote(session) + ", " +
           std::string(time_created) + ", " + sql_quote(data) + ");";
  }
  // `order` is stored in time_created, so small numbers are enough to put the parts in sequence.
  static std::string part(std::string_view id, std::string_view msg, std::string_view session, int order,
                          std::string_view data) {
    return "insert into part values (" + sql_quote(id) + ", " + sql_quote(msg) + ", " + sql_quote(session) + ", " +
           std::to_string(order) + ", " + sql_quote(data) + ");";
  }

  // The script writes its working directory to `rec`, then each argument on its own line in
  // brackets, then runs `tail`, which decides the exit code and the error output. The brackets
  // keep argument boundaries visible even when an argument contains a newline. The first
  // redirection truncates `rec`, so it describes the latest run only. Calling this again replaces
  // the script at the same path.
  void fake_opencode(std::string_view tail) {
    fs::path bin = home_ / "bin";
    fs::create_directories(bin);
    fs::path p = bin / "opencode";
    write_file(p, "#!/bin/sh\npwd > \"" + (home_ / "rec").string() + "\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> \"" +
                 (home_ / "rec").string() + "\"\n" + std::string(tail));
    fs::permissions(p, fs::perms::owner_all);
    const char* path = getenv("PATH");
    // The folder goes in front so that this script is found before an installed `opencode`; the
    // rest of PATH stays for the tools the script may need.
    setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  // Returns an empty string when `rec` does not exist, so a test that must prove the command did
  // not run checks for the file itself.
  std::string recorded() {
    std::ifstream in(home_ / "rec");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path home_, db_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  es::OneshotLimits saved_limits_;
};

}  // namespace

TEST_F(OpencodeStore, DatabasePath) {
  EXPECT_EQ(ot::db_path(), db_);
  // Surrounding spaces and tabs are trimmed: "  /data/oc \t" gives /data/oc/opencode.db.
  setenv("OPENCODE_DATA_DIR", "  /data/oc \t", 1);
  EXPECT_EQ(ot::db_path(), fs::path("/data/oc/opencode.db"));
  // A value that is blank after trimming counts as unset and falls back to the folder under HOME.
  setenv("OPENCODE_DATA_DIR", "   ", 1);
  EXPECT_EQ(ot::db_path(), db_);
  // The byte 0xff cannot occur in UTF-8, and such a value is dropped whole in favour of the
  // default path.
  setenv("OPENCODE_DATA_DIR", "/bad\xff", 1);
  EXPECT_EQ(ot::db_path(), db_);

  // The data folder is where the database is read from.
  fs::path other = home_ / "elsewhere";
  // The padding shows that the trimmed path is also the one actually opened.
  setenv("OPENCODE_DATA_DIR", (" " + other.string() + " ").c_str(), 1);
  {
    TestDb w(other / "opencode.db");
    w.exec(kSchema);
    w.exec("insert into session (id, title, time_updated) values ('s1', 't', 1)");
  }
  auto list = ot::list_threads(std::nullopt);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].source_path, (other / "opencode.db").string());
}

// Seven sessions go in and five come out. 's-arch' has an integer time_archived and is left out,
// while 's-noproj' holds the text 'not int' there and is kept. The row with an empty id is dropped
// because nothing could refer to it.
TEST_F(OpencodeStore, Listing) {
  create(
      "insert into project values ('p1', '/work/repo', 'Repo project', null), ('p2', '/work/other', null, null);"
      // id, project, title, directory, created, updated, archived
      "insert into session values ('s-new', 'p1', 'Newest', '/work/repo/sub', 1700000000000, 1700000500000, null, null);"
      "insert into session values ('s-arch', 'p1', 'Archived', '/work/repo', 1, 1700000400000, 1700000400000, null);"
      "insert into session values ('s-empty-title', 'p1', '', '/elsewhere', 1700000000, 1700000300, null, null);"
      "insert into session values ('s-null-title', 'p1', null, null, 1700000000, 1700000200, null, null);"
      "insert into session values ('s-blank', 'p2', '  ', '/work/other', 'text', 1700000100.5, null, null);"
      "insert into session values ('', 'p1', 'no id', null, 1, 1700000050, null, null);"
      "insert into session values ('s-noproj', 'missing', null, null, null, null, 'not int', null);");
  auto before = snapshot(db_);
  auto list = ot::list_threads(std::nullopt);
  ASSERT_TRUE(list) << list.error().chain();
  EXPECT_EQ(snapshot(db_), before);

  std::vector<std::string> ids;
  for (const auto& t : *list) ids.push_back(t.id);
  // The database's order (time_updated descending, null last in SQLite's order).
  EXPECT_EQ(ids, (std::vector<std::string>{"s-new", "s-empty-title", "s-null-title", "s-blank", "s-noproj"}));

  const ThreadInfo& n = (*list)[0];
  EXPECT_EQ(n.title, "Newest");
  EXPECT_EQ(n.cwd, "/work/repo/sub");
  // 1700000000000 is read as milliseconds and 1700000000 as seconds, so both give 22:13:20. The
  // update time is 500 seconds later, hence 22:21:40.
  EXPECT_EQ(n.created_at, "2023-11-14T22:13:20+00:00");  // milliseconds
  EXPECT_EQ(n.updated_at, "2023-11-14T22:21:40+00:00");
  EXPECT_FALSE(n.archived);
  EXPECT_EQ(n.runtime_kind, "opencode");
  EXPECT_EQ(n.source_path, db_.string());
  EXPECT_EQ(n.state, std::nullopt);

  const ThreadInfo& e = (*list)[1];
  EXPECT_EQ(e.title, std::nullopt);  // an empty title string: the project name is not used
  EXPECT_EQ(e.cwd, "/elsewhere");
  EXPECT_EQ(e.created_at, "2023-11-14T22:13:20+00:00");  // seconds, same instant
  const ThreadInfo& nt = (*list)[2];
  EXPECT_EQ(nt.title, "Repo project");  // a null title: the project name
  EXPECT_EQ(nt.cwd, "/work/repo");      // no directory: the worktree
  // The title is two spaces and counts as none. Only integer times are converted, so the text and
  // the real both give no timestamp, although the real still took part in the sorting.
  const ThreadInfo& b = (*list)[3];
  EXPECT_EQ(b.title, std::nullopt);
  EXPECT_EQ(b.created_at, std::nullopt);  // text
  EXPECT_EQ(b.updated_at, std::nullopt);  // real
  // Project 'missing' has no row, yet the session is still listed, so the project lookup must not
  // discard sessions without a match.
  const ThreadInfo& np = (*list)[4];
  EXPECT_EQ(np.title, std::nullopt);
  EXPECT_EQ(np.cwd, std::nullopt);

  // With a workspace: the directory or the project's worktree must lie in it.
  struct Case {
    std::string workspace;
    std::vector<std::string> ids;
  };
  // 's-empty-title' lies in /elsewhere but matches /work/repo through its project's worktree. For
  // /work/repo/sub/ the trailing slash does not matter, and only 's-new' fits because the worktree
  // is above that folder, not in it. /work/re is a text prefix of /work/repo but not a parent
  // folder, so it matches nothing. 's-noproj' has neither path and appears in no filtered list.
  for (const Case& c : std::vector<Case>{{"/work/repo", {"s-new", "s-empty-title", "s-null-title"}},
                                         {"/work/repo/sub/", {"s-new"}},
                                         {"/elsewhere", {"s-empty-title"}},
                                         {"/work", {"s-new", "s-empty-title", "s-null-title", "s-blank"}},
                                         {"/work/re", {}}}) {
    auto filtered = ot::list_threads(c.workspace);
    ASSERT_TRUE(filtered);
    std::vector<std::string> got;
    for (const auto& t : *filtered) got.push_back(t.id);
    EXPECT_EQ(got, c.ids) << c.workspace;
  }
  // A listing kept by the worktree match still shows the row's own directory.
  auto by_worktree = ot::list_threads("/work/repo");
  EXPECT_EQ((*by_worktree)[1].cwd, "/elsewhere");
}

TEST_F(OpencodeStore, ReadingMapsParts) {
  // Three sources for a message's role and time: m1 carries both in its JSON, m2 lacks the time,
  // and m3 lacks the role and has a time that is not a number. Only the role "user" yields a user
  // message; "system" or no role becomes "assistant".
  const std::string data_user = R"({"role":"user","time":{"created":1700000000000}})";
  const std::string data_sys = R"({"role":"system"})";
  const std::string data_norole = R"({"time":{"created":"soon"}})";
  // Of the 22 parts, seven give nothing: blank reasoning (p06), text without a text field (p07),
  // tools with a missing or empty name (p13, p14), invalid JSON (p17), another session (p19) and a
  // null message id (p21). The other 15 give one item each, and the finished or failed tools p08,
  // p12 and p20 add an output, which makes 18.
  create(message("m1", "s1", "1", data_user) + message("m2", "s1", "1700000100", data_sys) +
         message("m3", "s1", "3", data_norole) + message("m4", "s1", "4", "not json") +
         message("m-other", "s2", "5", data_sys) +
         part("p01", "m1", "s1", 1, R"({"type":"text","text":"  hi there \n"})") +
         part("p02", "m2", "s1", 2, R"({"type":"text","text":"sys text","time":{"start":1700000200}})") +
         part("p03", "m3", "s1", 3, R"({"type":"text","text":"no role"})") +
         part("p04", "gone", "s1", 4, R"({"type":"text","text":"orphan"})") +
         part("p05", "m2", "s1", 5, R"({"type":"reasoning","text":"  think  "})") +
         part("p06", "m2", "s1", 6, R"({"type":"reasoning","text":"   "})") +
         part("p07", "m2", "s1", 7, R"({"type":"text"})") +
         part("p08", "m2", "s1", 8, R"({"type":"tool","tool":"bash","id":"c1","state":{"status":"completed","output":"ok","input":{"x":1}}})") +
         part("p09", "m2", "s1", 9, R"({"type":"tool","tool":"bash","id":"c2","state":{"status":"running","input":{"cmd":"ls"}}})") +
         part("p10", "m2", "s1", 10, R"({"type":"tool","tool":"edit","state":{"status":"pending"}})") +
         part("p11", "m2", "s1", 11, R"({"type":"tool","tool":"edit"})") +
         part("p12", "m2", "s1", 12, R"({"type":"tool","tool":"bash","id":"c3","state":{"status":"error","error":"boom"}})") +
         part("p13", "m2", "s1", 13, R"({"type":"tool","state":{"status":"completed"}})") +
         part("p14", "m2", "s1", 14, R"({"type":"tool","tool":"","state":{}})") +
         part("p15", "m2", "s1", 15, R"({"type":"step-start"})") +
         part("p16", "m2", "s1", 16, R"({"text":"untyped"})") +
         part("p17", "m2", "s1", 17, "not json") +
         part("p18", "m4", "s1", 18, R"({"type":"text","text":"bad message data"})") +
         part("p19", "m-other", "s2", 19, R"({"type":"text","text":"other session"})") +
         part("p20", "m2", "s1", 20, R"({"type":"tool","tool":"read","id":"c4","state":{"status":"completed"}})") +
         "insert into part values ('p21', null, 's1', 21, '{\"type\":\"text\",\"text\":\"no message id\"}');" +
         "insert into part values ('p22', 'm2', 's1', 22, 5);");

  // The JSON time 1700000000000 wins over the row's 1 for m1. m2 has only the row's 1700000100,
  // which is 100 seconds later.
  const std::optional<std::string> m1_at = "2023-11-14T22:13:20+00:00";
  const std::optional<std::string> m2_at = "2023-11-14T22:15:00+00:00";
  const std::optional<std::string> m3_at = "1970-01-01T00:00:03+00:00";  // data time not an integer: the row's
  // A part's own time.start beats its message's time, so p02 shows 22:16:40. A part whose message
  // is absent (p04) or has unreadable data (p18) is kept as assistant text without a time; the
  // part row's time_created is not used instead. A tool without an id takes its name as the call
  // id, as "edit" does, and a completed tool without output gives an empty string.
  std::vector<ThreadItem> want{
      ThreadItem::Message{"user", {ContentPart::InputText{"hi there"}}, m1_at},
      ThreadItem::Message{"assistant", {ContentPart::OutputText{"sys text"}}, "2023-11-14T22:16:40+00:00"},
      ThreadItem::Message{"assistant", {ContentPart::OutputText{"no role"}}, m3_at},
      ThreadItem::Message{"assistant", {ContentPart::OutputText{"orphan"}}, std::nullopt},
      ThreadItem::Reasoning{{ReasoningSummary{"think"}}, m2_at},
      // A completed tool part is the call and its output.
      ThreadItem::FunctionCall{"bash", Value::parse(R"({"x":1})"), "c1", m2_at},
      ThreadItem::FunctionCallOutput{"c1", "ok", m2_at},
      ThreadItem::FunctionCall{"bash", Value::parse(R"({"cmd":"ls"})"), "c2", m2_at},
      ThreadItem::FunctionCall{"edit", Value(nullptr), "edit", m2_at},
      ThreadItem::FunctionCall{"edit", Value(nullptr), "edit", m2_at},
      // A failed one is the call and its error.
      ThreadItem::FunctionCall{"bash", Value(nullptr), "c3", m2_at},
      ThreadItem::FunctionCallOutput{"c3", "boom", m2_at},
      ThreadItem::Other{"opencode:step-start", Value::parse(R"({"type":"step-start"})"), m2_at},
      ThreadItem::Other{"opencode:", Value::parse(R"({"text":"untyped"})"), m2_at},
      ThreadItem::Message{"assistant", {ContentPart::OutputText{"bad message data"}}, std::nullopt},
      ThreadItem::FunctionCall{"read", Value(nullptr), "c4", m2_at},
      ThreadItem::FunctionCallOutput{"c4", "", m2_at},
      // The text column keeps the number 5 as the text "5", which is JSON.
      ThreadItem::Other{"opencode:", Value(5), m2_at},
  };
  auto before = snapshot(db_);
  // The items still come from the database under HOME although another path is passed here.
  auto items = ot::read_thread("s1", "/ignored");
  ASSERT_TRUE(items) << items.error().chain();
  EXPECT_EQ(snapshot(db_), before);
  // This has to stop the test on a mismatch, because the loop indexes both vectors by the same
  // position.
  ASSERT_EQ(items->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ((*items)[i], want[i]) << i << ": " << korvane::json::to_text((*items)[i]);

  // The same read through the registered adapter gives a reset delta with all 18 items; the 3
  // passed last does not shorten it.
  const AdapterPtr opencode = AdapterRegistry::with_builtins().get("opencode");
  auto delta = korvane::test::run_sync(opencode->read_thread_delta("s1", std::nullopt, std::nullopt, 3));
  ASSERT_TRUE(delta);
  EXPECT_TRUE(delta->reset);
  EXPECT_EQ(delta->items.size(), want.size());
  EXPECT_TRUE(ot::read_thread("unknown", std::nullopt)->empty());
}

TEST_F(OpencodeStore, IdsWithQuotesMatchLiterally) {
  // This is itself a stored session id, so a correct lookup returns its single text, while an id
  // pasted into the SQL would change the query.
  const std::string tricky = "' or '1'='1";
  const std::string quoted = "it's";
  create(message("ma", "a", "1", R"({"role":"user"})") + message("mt", tricky, "1", R"({"role":"user"})") +
         message("mx", "-x", "1", R"({"role":"user"})") + part("px", "mx", "-x", 1, R"({"type":"text","text":"dash"})") +
         message("mq", quoted, "1", R"({"role":"user"})") +
         part("pa", "ma", "a", 1, R"({"type":"text","text":"session a"})") +
         part("pt", "mt", tricky, 1, R"({"type":"text","text":"tricky"})") +
         part("pq", "mq", quoted, 1, R"({"type":"text","text":"quoted"})"));
  struct Case {
    std::string id;
    std::vector<std::string> texts;
  };
  // The ids that expect nothing would match every row, drop a table or act as a wildcard if they
  // were treated as SQL or as a pattern. '-x' has a message and a part in the database, so its
  // empty result comes from the check on the id and not from missing data.
  for (const Case& c : std::vector<Case>{{tricky, {"tricky"}},
                                         {quoted, {"quoted"}},
                                         {"a", {"session a"}},
                                         {"a' or '1'='1", {}},
                                         {"a'; drop table part; --", {}},
                                         {"%", {}},
                                         {"-x", {}}}) {  // an id of the wrong form is never queried
    auto items = ot::read_thread(c.id, std::nullopt);
    ASSERT_TRUE(items) << c.id;
    std::vector<std::string> texts;
    for (const auto& item : *items) {
      const auto* m = item.get_if<ThreadItem::Message>();
      ASSERT_TRUE(m);
      texts.push_back(ContentPart::flatten_text(m->content));
      EXPECT_EQ(m->role, "user");
    }
    EXPECT_EQ(texts, c.texts) << c.id;
  }
  EXPECT_EQ(ot::read_thread("a", std::nullopt)->size(), 1u);  // the table is still there
}

TEST_F(OpencodeStore, MissingOrUnusableDatabase) {
  // Missing: empty, and nothing is created.
  auto list = ot::list_threads(std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(ot::read_thread("s1", std::nullopt)->empty());
  // Even the parent folder must be absent, since opening a missing database in a creating mode is
  // the usual way such files appear.
  EXPECT_FALSE(fs::exists(db_.parent_path()));

  // A file that is not a database, or one without the tables: empty, never an error.
  write_file(db_, std::string(10000, '#'));
  // SQLite examines the header on first access, so a bad file may open without complaint and fail
  // only at the first query. That failure has to end as an empty list too.
  list = ot::list_threads(std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(ot::read_thread("s1", std::nullopt)->empty());
  EXPECT_EQ(snapshot(db_).bytes, std::string(10000, '#'));
  fs::remove(db_);
  {
    TestDb w(db_);
    w.exec("create table unrelated(x)");
  }
  list = ot::list_threads(std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  std::vector<std::string> names;
  // Listing the whole folder also catches a journal, -wal or -shm file left behind by a read.
  for (const auto& e : fs::directory_iterator(db_.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"opencode.db"}));
}

TEST_F(OpencodeStore, LiveDatabaseOpenForWriting) {
  TestDb writer(db_);
  // With automatic checkpoints off, the schema and rows written next stay in the -wal file. A
  // reader that looked only at the main file would find no session, so this proves that the log is
  // read.
  writer.exec("pragma journal_mode = wal; pragma wal_autocheckpoint = 0;");
  writer.exec(kSchema);
  writer.exec("insert into session (id, title, time_updated) values ('s1', 'live', 1700000000);" +
              message("m1", "s1", "1", R"({"role":"user"})") +
              part("p1", "m1", "s1", 1, R"({"type":"text","text":"fresh"})"));
  // The open transaction holds the write lock. In WAL mode readers are not blocked by it and see
  // the last committed state, so 's2' must not be listed.
  writer.exec("begin immediate; insert into session (id, title, time_updated) values ('s2', 'uncommitted', 1);");
  // Both snapshots follow the writer's last statement before the reads, so any difference found
  // later comes from reading.
  auto before_db = snapshot(db_);
  auto before_wal = snapshot(db_.string() + "-wal");

  auto list = ot::list_threads(std::nullopt);
  ASSERT_TRUE(list) << list.error().chain();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].title, "live");
  auto items = ot::read_thread("s1", std::nullopt);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);

  EXPECT_EQ(snapshot(db_), before_db);
  EXPECT_EQ(snapshot(db_.string() + "-wal"), before_wal);
  // The writer still has the shared index in use, so a reader closing its connection must leave it
  // in place.
  EXPECT_TRUE(fs::exists(db_.string() + "-shm"));
  // The transaction stays open until this point, which means both reads ran beside an active
  // writer.
  writer.exec("commit;");
}

TEST_F(OpencodeStore, SendTurnArguments) {
  fake_opencode("exit 0\n");
  fs::path ws = home_ / "ws";
  fs::create_directories(ws);
  std::vector<TurnInputItem> input{TurnInputItem::InputText{"do it"}, TurnInputItem::InputText{"now"}};
  auto r = ot::send_turn("ses_1", ws.string(), input);
  ASSERT_TRUE(r) << r.error().chain();
  // The path is made canonical because /tmp can be a symbolic link and the script reports the
  // resolved folder. The two inputs arrive as one argument joined by a newline, and "--" ends the
  // options so that text starting with a dash is not parsed as one.
  EXPECT_EQ(recorded(), fs::canonical(ws).string() + "\n[run]\n[--session]\n[ses_1]\n[--]\n[do it\nnow]\n");

  r = ot::send_turn("ses_1", std::nullopt, input);
  ASSERT_TRUE(r);
  // Without a workspace the command runs in the current folder of the test process.
  EXPECT_EQ(recorded(), fs::current_path().string() + "\n[run]\n[--session]\n[ses_1]\n[--]\n[do it\nnow]\n");

  // The first text from standard error ends up in the message next to the exit code, without its
  // trailing newline.
  fake_opencode("echo 'session not found' >&2; exit 1\n");
  r = ot::send_turn("ses_1", std::nullopt, input);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "opencode.send_turn: `opencode` exited 1: session not found");

  // Removing the record makes its absence at the end meaningful: empty input and invalid ids must
  // be refused before the command is started.
  fs::remove(home_ / "rec");
  auto empty = ot::send_turn("ses_1", std::nullopt, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty turn input");
  for (const std::string id : {"", "-x", "--help", "a/b"}) {
    auto bad = ot::send_turn(id, std::nullopt, input);
    ASSERT_FALSE(bad) << id;
    EXPECT_EQ(bad.error().message(), "invalid thread id `" + id + "`");
  }
  EXPECT_FALSE(fs::exists(home_ / "rec"));
}

// A turn that failed before it had any part is shown in its place with the
// error's text; a message without parts or error, and the error of a message
// that has parts, add nothing.
TEST(OpencodeItems, FailedTurnsWithoutPartsAreShownInTimeOrder) {
  // The JSON time is 1700000000 + t while the row holds only t. Taking the row's value by mistake
  // would give a time in 1970 and fail the comparison.
  auto message = [](const char* id, int t, Value data) {
    data["time"] = {{"created", 1700000000 + t}};
    return Value{{"id", id}, {"time_created", t}, {"data", data.dump()}};
  };
  // The part's JSON has no time, so the resulting item takes the time of its message.
  auto part = [](const char* id, const char* message_id, int t, const char* text) {
    return Value{{"id", id}, {"message_id", message_id}, {"time_created", t},
                 {"data", Value{{"type", "text"}, {"text", text}}.dump()}};
  };
  const Value user = {{"role", "user"}};
  // The error text is data.message when present, so this shows "bad key". The next two cases fall
  // back to the error's name and to a plain string; a blank name leaves nothing to show.
  const Value failed_auth = {{"role", "assistant"}, {"error", {{"name", "ProviderAuthError"}, {"data", {{"message", "bad key"}}}}}};
  const Value aborted = {{"role", "assistant"}, {"error", {{"name", "MessageAbortedError"}, {"data", Value::object()}}}};
  const Value plain = {{"role", "assistant"}, {"error", "plain text"}};
  const Value blank = {{"role", "assistant"}, {"error", {{"name", " "}}}};
  // Eight messages give six items. m4 has neither parts nor error, and m8 has only a blank error,
  // so both vanish. m6 has a part, so "partial" appears and its "bad key" does not.
  sqlite_store::Rows messages = {message("m1", 1, user),    message("m2", 2, failed_auth), message("m3", 3, aborted),
                                 message("m4", 4, {{"role", "assistant"}}), message("m5", 5, user),
                                 message("m6", 6, failed_auth), message("m7", 7, plain), message("m8", 8, blank)};
  sqlite_store::Rows parts = {part("p1", "m1", 1, "q1"), part("p5", "m5", 5, "q2"), part("p6", "m6", 6, "partial")};
  auto at = [](int t) { return adapters::cursor_threads::epoch_to_rfc3339(1700000000 + t); };
  // The errors of m2 and m3 must land between q1 and q2, and that of m7 after the last part, so
  // appending all errors at the end would fail here.
  EXPECT_EQ(ot::items_from_rows(messages, parts),
            (std::vector<ThreadItem>{
                ThreadItem::Message{"user", {ContentPart::InputText{"q1"}}, at(1)},
                ThreadItem::Message{"assistant", {ContentPart::OutputText{"bad key"}}, at(2)},
                ThreadItem::Message{"assistant", {ContentPart::OutputText{"MessageAbortedError"}}, at(3)},
                ThreadItem::Message{"user", {ContentPart::InputText{"q2"}}, at(5)},
                ThreadItem::Message{"assistant", {ContentPart::OutputText{"partial"}}, at(6)},
                ThreadItem::Message{"assistant", {ContentPart::OutputText{"plain text"}}, at(7)},
            }));
}
