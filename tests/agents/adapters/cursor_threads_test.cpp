/*
 * Checks how agent threads are located, listed, read and continued, using real files in a
 * throwaway home directory instead of mocks. The fixture points HOME at that directory, and its
 * helpers write transcripts, a SQLite table of composer records and a fake command-line tool,
 * which the functions under test then find through the environment. Listing tests combine the
 * transcripts with the composer records, reading tests turn transcript rows into thread items, and
 * the sending test looks at what the fake tool recorded. The environment belongs to the whole
 * process, so the fixture saves it before each test and puts it back afterwards.
 */
#include "agents/adapters/cursor_threads.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "agents/adapter.hpp"
#include "agents/external_sessions.hpp"
#include "support/async_run.hpp"
#include "support/sqlite_fixture.hpp"
#include "support/temp_dir.hpp"

namespace cursor_threads = korvane::agents::adapters::cursor_threads;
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

// The file clock may count from another epoch than the system clock, so the Unix time is converted
// with from_sys rather than used as a raw count.
void set_mtime(const fs::path& p, std::int64_t epoch_seconds) {
  auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(epoch_seconds));
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(sys));
}

// A temporary HOME with ~/.cursor/projects, a composer database path and a
// private PATH entry.
class CursorStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/kv-cursor-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    // Saving comes before the first setenv or unsetenv below, or TearDown would put back the
    // test's own values.
    for (const char* name : {"HOME", "PATH", "XDG_CONFIG_HOME", "CURSOR_AGENT_MODEL"}) {
      const char* v = getenv(name);
      // The value is copied because a pointer from getenv can go stale once the environment
      // changes. An empty optional marks a variable that was unset, which differs from one set to
      // an empty string.
      saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("CURSOR_AGENT_MODEL");
    root_ = home_ / ".cursor" / "projects";
    fs::create_directories(root_);
    // Only the path is worked out here. Neither the database nor its parent folder exists until a
    // test writes it, which lets tests start from a missing database.
    db_ = home_ / ".config" / "Cursor" / "User" / "globalStorage" / "state.vscdb";
    saved_limits_ = es::oneshot_limits();
  }
  // Undoes SetUp in the process-wide state first, then deletes the directory, so later tests see
  // the limits and variables they would have seen without this one.
  void TearDown() override {
    es::oneshot_limits() = saved_limits_;
    for (const auto& [name, v] : saved_env_) {
      if (v) setenv(name.c_str(), v->c_str(), 1);
      else unsetenv(name.c_str());
    }
    // With an error_code the removal reports failure without throwing, so a leftover file can't
    // fail a test that has already passed.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // The id is used twice, as the subfolder and as the file stem: project "proj" and id "t1" give
  // proj/agent-transcripts/t1/t1.jsonl under the projects root.
  fs::path transcript(std::string_view project, std::string_view id, std::string_view body) {
    fs::path p = root_ / project / "agent-transcripts" / id / (std::string(id) + ".jsonl");
    write_file(p, body);
    return p;
  }

  // The composer table with one row per (key, value text).
  void composers(const std::vector<std::pair<std::string, std::string>>& rows) {
    TestDb w(db_);
    // The conflict clause makes a second insert of the same key replace the first row, and "if not
    // exists" lets a test call this helper more than once.
    w.exec("create table if not exists cursorDiskKV (key text unique on conflict replace, value blob)");
    for (const auto& [k, v] : rows)
      w.exec("insert into cursorDiskKV values (" + sql_quote(k) + ", " + sql_quote(v) + ")");
  }

  // A fake `agent` first on PATH that records cwd and argv, then runs `tail`.
  void fake_agent(std::string_view tail) {
    // Calling the helper again overwrites the script, so a test can swap the tool's behaviour
    // halfway through.
    fs::path bin = home_ / "bin";
    fs::create_directories(bin);
    fs::path p = bin / "agent";
    // pwd truncates the record and the arguments are then appended, so the file describes only the
    // latest run. Each argument is wrapped in brackets on its own line, which shows where it
    // starts and ends even if it holds spaces or newlines.
    write_file(p, "#!/bin/sh\npwd > \"" + (home_ / "rec").string() + "\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> \"" +
                 (home_ / "rec").string() + "\"\n" + std::string(tail));
    fs::permissions(p, fs::perms::owner_all);
    const char* path = getenv("PATH");
    // The folder goes in front so the fake wins over an installed tool of the same name. The
    // earlier PATH stays behind it, with a plain default if there was none.
    setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  // Gives an empty string if the tool has not run, since a stream that failed to open yields no
  // characters.
  std::string recorded() {
    std::ifstream in(home_ / "rec");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // The result points into the given list, so it is valid only while that list lives unchanged.
  // Null means the id is not listed, and callers assert on that before using it.
  const ThreadInfo* find(const std::vector<ThreadInfo>& list, std::string_view id) {
    for (const auto& t : list)
      if (t.id == id) return &t;
    return nullptr;
  }

  fs::path home_, root_, db_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  es::OneshotLimits saved_limits_;
};

// One complete JSONL row with its newline, so it is a whole transcript by itself. Its text is also
// the title expected wherever no composer record supplies one.
constexpr const char* kUserRow = R"({"role":"user","message":{"content":"from transcript"}})" "\n";

}  // namespace

// Values above 10^12 are taken as milliseconds and others as seconds. So 1000000000001 is divided
// by 1000 to 1000000000, a moment in 2001, while 10^12 stays in seconds and falls outside the
// years 0000 to 9999 that can be written.
TEST(CursorEpoch, ToRfc3339) {
  struct Case {
    std::int64_t n;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {0, "1970-01-01T00:00:00+00:00"},
           {-1, "1969-12-31T23:59:59+00:00"},
           {1700000000, "2023-11-14T22:13:20+00:00"},
           {1700000000123, "2023-11-14T22:13:20+00:00"},  // milliseconds, remainder dropped
           {1000000000000, std::nullopt},  // 10^12 itself is seconds: the year 33658
           {1000000000001, "2001-09-09T01:46:40+00:00"},
           {253402300799, "9999-12-31T23:59:59+00:00"},
           {-62167219200, "0000-01-01T00:00:00+00:00"},
           {-62167219201, std::nullopt},
           {INT64_MAX, std::nullopt},
           {INT64_MIN, std::nullopt},
       }) {
    EXPECT_EQ(cursor_threads::epoch_to_rfc3339(c.n), c.want) << c.n;
  }
  // Only JSON integers within signed 64 bits are epochs.
  for (const char* text : {"1700000000.0", "\"1700000000\"", "null", "18446744073709551615", "true"}) {
    Value v = Value::parse(text);
    EXPECT_EQ(cursor_threads::epoch_value_to_rfc3339(&v), std::nullopt) << text;
  }
  // A null pointer gives no time, just like a value of the wrong type.
  EXPECT_EQ(cursor_threads::epoch_value_to_rfc3339(nullptr), std::nullopt);
  Value ms = Value::parse("1700000000123");
  EXPECT_EQ(cursor_threads::epoch_value_to_rfc3339(&ms), "2023-11-14T22:13:20+00:00");
}

// A workspace path becomes a folder name by dropping leading slashes and turning each remaining
// separator or colon into a dash. In "C:\work\app" both the colon and the first backslash are
// replaced, hence the double dash in "C--work-app".
TEST_F(CursorStore, ProjectFoldersAndSlugs) {
  fs::create_directories(root_ / "Users-me-web-app");
  fs::create_directories(root_ / "C--work-app");
  write_file(root_ / "plain-file", "x");
  fs::create_directory_symlink(root_ / "Users-me-web-app", root_ / "linked");
  struct Case {
    std::string workspace;
    std::string slug;
    bool found;
  };
  // The slugs "" and ".." would name existing directories, the projects root and its parent, so
  // being a directory is not enough to be found. "plain-file" exists but is a regular file.
  // "linked" is a symlink, which is followed when a workspace names it.
  for (const Case& c : std::vector<Case>{{"/Users/me/web-app", "Users-me-web-app", true},
                                         {"C:\\work\\app", "C--work-app", true},
                                         {"//Users/me/web-app", "Users-me-web-app", true},
                                         {"/", "", false},
                                         {"/..", "..", false},
                                         {"/nowhere", "nowhere", false},
                                         {"/plain/file", "plain-file", false},
                                         {"/linked", "linked", true}}) {
    EXPECT_EQ(cursor_threads::workspace_slug(c.workspace), c.slug) << c.workspace;
    auto dirs = cursor_threads::project_dirs(c.workspace);
    if (c.found) {
      // Asserted rather than expected, because the next line reads the first element.
      ASSERT_EQ(dirs.size(), 1u) << c.workspace;
      EXPECT_EQ(dirs[0], root_ / c.slug);
    } else {
      EXPECT_TRUE(dirs.empty()) << c.workspace;
    }
  }
  // Without a workspace: real folders only, links and files not.
  auto all = cursor_threads::project_dirs(std::nullopt);
  std::vector<std::string> names;
  for (const auto& d : all) names.push_back(d.filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"C--work-app", "Users-me-web-app"}));

  // Decoding can't undo the slug exactly: every dash becomes a slash, so the folder of
  // /Users/me/web-app comes back as /Users/me/web/app. A name that is not valid UTF-8 gives no
  // path.
  EXPECT_EQ(cursor_threads::decode_project_dir_name("Users-me-web-app"), "/Users/me/web/app");
  EXPECT_EQ(cursor_threads::decode_project_dir_name("bad\xff"), std::nullopt);
}

TEST_F(CursorStore, ListingWithComposerMetadata) {
  // Each record covers one rule: millisecond and second times together, a blank name, times of the
  // wrong JSON type, a value that isn't JSON, an empty id after the prefix, a key without the
  // colon, and a foreign prefix.
  composers({
      {"composerData:named", R"({"name":"Composer name","status":"completed","createdAt":1700000000000,
        "conversationCheckpointLastUpdatedAt":1700000300000,"lastUpdatedAt":1800000000})"},
      {"composerData:blank", R"({"name":"  ","lastUpdatedAt":1700000200})"},
      {"composerData:floaty", R"({"createdAt":1700000000.5,"lastUpdatedAt":"1700000100"})"},
      {"composerData:badjson", "not json {"},
      {"composerData:", R"({"name":"empty id"})"},
      {"composerData", R"({"name":"short key"})"},
      {"otherKey:named", R"({"name":"not a composer"})"},
  });
  transcript("Users-me-web-app", "named", kUserRow);
  transcript("Users-me-web-app", "blank", kUserRow);
  // No composer row: first non-blank user text, whole and untrimmed; blank user rows skipped.
  fs::path plain = transcript("Users-me-web-app", "plain",
                              R"({"role":"assistant","message":{"content":"not a user"}})" "\n"
                              R"({"role":"user","message":{"content":"   "}})" "\n"
                              R"({"role":"user"})" "\n"
                              "garbage\n"
                              R"({"role":"user","message":{"content":[{"type":"text","text":"  first\n"},{"text":"second"}]}})" "\n");
  // File times are set by hand because they serve as the update time when the composer record has
  // no usable one. This value falls between the times of "named" and "blank", so the expected
  // order shows both sources sorted together.
  set_mtime(plain, 1700000250);
  fs::path floaty = transcript("other", "floaty", kUserRow);
  set_mtime(floaty, 1600000000);
  fs::path badjson = transcript("other", "badjson", kUserRow);
  set_mtime(badjson, 1500000000);
  // Not listed: no JSON rows, a .jsonl beside the subfolders, a bare ".jsonl".
  transcript("other", "nothing", "\n\nnot json\n");
  write_file(root_ / "other" / "agent-transcripts" / "stray.jsonl", kUserRow);
  write_file(root_ / "other" / "agent-transcripts" / "x" / ".jsonl", kUserRow);
  // Every .jsonl of a thread subfolder is listed, not only <id>.jsonl.
  fs::path extra = root_ / "other" / "agent-transcripts" / "floaty" / "extra.jsonl";
  write_file(extra, kUserRow);
  set_mtime(extra, 1000);

  // Taken before and after the listing, so the comparison shows whether reading changed the
  // database.
  auto before = snapshot(db_);
  auto list = cursor_threads::list_threads(std::nullopt);
  ASSERT_TRUE(list) << list.error().chain();
  EXPECT_EQ(snapshot(db_), before);

  std::vector<std::string> order;
  for (const auto& t : *list) order.push_back(t.id);
  // named 1700000300, plain (mtime) 1700000250, blank 1700000200, floaty (mtime) 1600000000,
  // badjson (mtime) 1500000000, extra (mtime) 1000.
  EXPECT_EQ(order, (std::vector<std::string>{"named", "plain", "blank", "floaty", "badjson", "extra"}));

  const ThreadInfo* named = find(*list, "named");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->title, "Composer name");
  EXPECT_EQ(named->state, "completed");
  // 1700000000000 is over the limit and becomes 1700000000 seconds. The checkpoint time below is
  // 300 seconds later, which gives 22:18:20.
  EXPECT_EQ(named->created_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(named->updated_at, "2023-11-14T22:18:20+00:00");  // checkpoint time, not the newer lastUpdatedAt
  // The directory is decoded from the project folder's name, so the dash in web-app shows up as a
  // slash here.
  EXPECT_EQ(named->cwd, "/Users/me/web/app");
  EXPECT_FALSE(named->archived);
  EXPECT_EQ(named->runtime_kind, "cursor");
  EXPECT_EQ(named->source_path, (root_ / "Users-me-web-app" / "agent-transcripts" / "named" / "named.jsonl").string());

  const ThreadInfo* blank = find(*list, "blank");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->title, std::nullopt);  // blank composer name: no title, user text not tried
  EXPECT_EQ(blank->updated_at, "2023-11-14T22:16:40+00:00");
  EXPECT_EQ(blank->state, std::nullopt);

  const ThreadInfo* p = find(*list, "plain");
  ASSERT_TRUE(p);
  // Text blocks are joined with a newline, and the first already ends in one, hence the empty line
  // between them. The second block has no type yet still counts towards the title.
  EXPECT_EQ(p->title, "  first\n\nsecond");
  EXPECT_EQ(p->updated_at, "2023-11-14T22:17:30+00:00");
  EXPECT_EQ(p->created_at, std::nullopt);

  const ThreadInfo* f = find(*list, "floaty");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->created_at, std::nullopt);  // float createdAt
  EXPECT_EQ(f->updated_at, "2020-09-13T12:26:40+00:00");  // string lastUpdatedAt: file time
  EXPECT_EQ(f->title, "from transcript");
  EXPECT_EQ(f->cwd, "/other");

  const ThreadInfo* b = find(*list, "badjson");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->title, "from transcript");

  // With a workspace only its folder is searched.
  auto narrowed = cursor_threads::list_threads("/Users/me/web-app");
  ASSERT_TRUE(narrowed);
  // The three threads in that folder are named, blank and plain.
  EXPECT_EQ(narrowed->size(), 3u);
  auto none = cursor_threads::list_threads("/");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The composer map itself: the empty id, later rows, skipped keys.
  auto meta = cursor_threads::load_composer_meta();
  // Counted before the lookup below, since indexing the map would itself insert a missing entry
  // and hide its absence.
  EXPECT_EQ(meta.count(""), 1u);
  EXPECT_EQ(meta[""].name, "empty id");
  EXPECT_EQ(meta.count("badjson"), 0u);
  EXPECT_EQ(meta.size(), 4u);  // named, blank, floaty, ""
}

// Without a readable composer record a listing still succeeds, taking its title from the
// transcript and its update time from the file.
TEST_F(CursorStore, ListingWithoutUsableDatabase) {
  transcript("proj", "t1", kUserRow);
  struct Case {
    const char* what;
    std::function<void()> setup;
  };
  for (const Case& c : std::vector<Case>{
           {"missing", [] {}},
           {"corrupt", [&] { write_file(db_, std::string(8192, 'z')); }},
           {"no table", [&] { TestDb w(db_); w.exec("create table other(x)"); }},
           {"value not text", [&] {
              // Covers both columns: an integer value under a matching key, and an integer key
              // beside a valid JSON value. Neither may supply metadata for t1.
              TestDb w(db_);
              w.exec("drop table if exists cursorDiskKV; create table cursorDiskKV(key, value);"
                     "insert into cursorDiskKV values ('composerData:t1', 5), (7, '{\"name\":\"n\"}')");
            }},
       }) {
    std::error_code ec;
    // Each case starts without the previous case's database. The error code absorbs the first
    // pass, when there is nothing to delete.
    fs::remove(db_, ec);
    c.setup();
    auto list = cursor_threads::list_threads(std::nullopt);
    ASSERT_TRUE(list) << c.what;
    ASSERT_EQ(list->size(), 1u) << c.what;
    EXPECT_EQ((*list)[0].title, "from transcript") << c.what;
    EXPECT_EQ((*list)[0].state, std::nullopt) << c.what;
    EXPECT_EQ((*list)[0].created_at, std::nullopt) << c.what;
    EXPECT_TRUE((*list)[0].updated_at.has_value()) << c.what;  // the file's time
  }
  // Nothing was created beside the database by reading it.
  std::vector<std::string> names;
  // Opening a SQLite database for writing can leave journal, -wal or -shm files next to it, and
  // this would reveal them. The folder exists by now because the later cases wrote a database into
  // it.
  for (const auto& e : fs::directory_iterator(db_.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"state.vscdb"}));
}

// The path under the XDG config folder wins if its file exists, then the macOS one if that exists,
// and with neither the XDG path is returned anyway.
TEST_F(CursorStore, ComposerDatabaseLocation) {
  EXPECT_EQ(cursor_threads::global_state_db_path(), db_);  // neither exists: the XDG one
  fs::path mac = home_ / "Library" / "Application Support" / "Cursor" / "User" / "globalStorage" / "state.vscdb";
  write_file(mac, "");
  EXPECT_EQ(cursor_threads::global_state_db_path(), mac);
  write_file(db_, "");
  EXPECT_EQ(cursor_threads::global_state_db_path(), db_);
  // Moving the config folder to one with no database makes the file under .config irrelevant, so
  // the existing macOS file is chosen.
  setenv("XDG_CONFIG_HOME", (home_ / "xdg").c_str(), 1);
  EXPECT_EQ(cursor_threads::global_state_db_path(), mac);
}

// One project whose transcripts can't be listed fails the whole call, even though the other
// project is fine. The error names the path, so the caller doesn't receive a list that is silently
// short.
TEST_F(CursorStore, UnlistableTranscriptsFolderFailsTheListing) {
  transcript("good", "t1", kUserRow);
  write_file(root_ / "bad" / "agent-transcripts", "a file where a folder belongs");
  auto list = cursor_threads::list_threads(std::nullopt);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "read_dir " + (root_ / "bad" / "agent-transcripts").string());
}

TEST_F(CursorStore, ReadingAppliesTheBlockOrderRule) {
  // The text blocks of a row are gathered into one message that is emitted first, and its other
  // blocks follow in their own order. Rows without usable content, and lines that aren't JSON,
  // produce no items.
  transcript("proj", "t1",
             // text after tool_use: the message still comes first, trimmed.
             R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":"read","input":{"path":"a"},"id":"c1"},{"type":"text","text":"  word  "}]}})" "\n"
             R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":""},{"type":"tool_use"},{"type":"tool_use","name":"n"},{"type":"tool_result","tool_use_id":"c1","content":[{"text":"a"},{"type":"x"},{"text":"b"}]},{"type":"tool_result","content":"   "},{"type":"tool_result","content":" out "},{"type":"image","url":"u"},{"text":"no type"},{"type":"text","text":"   "},"not an object"]}})" "\n"
             R"({"role":"user","message":{"content":"  keep my spaces  "}})" "\n"
             R"({"role":"user","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})" "\n"
             R"({"message":{"content":"no role"}})" "\n"
             R"({"role":"user","message":{"content":"   "}})" "\n"
             R"({"role":"user","message":{"content":42}})" "\n"
             R"({"role":"user","message":{}})" "\n"
             R"({"role":"user"})" "\n"
             "not json\n");
  auto items = cursor_threads::read_thread("t1", std::nullopt);
  ASSERT_TRUE(items) << items.error().chain();
  // The rules behind these values: assistant text is trimmed and user text is not; tool calls
  // without a name and blank results are dropped; a missing input becomes null; result texts "a"
  // and "b" join with a newline; unfamiliar blocks are kept whole under "cursor:" plus their type,
  // which is empty if absent. A row without a role gets an empty role and output text.
  std::vector<ThreadItem> want{
      ThreadItem::Message{"assistant", {ContentPart::OutputText{"word"}}, std::nullopt},
      ThreadItem::FunctionCall{"read", Value::parse(R"({"path":"a"})"), "c1", std::nullopt},
      ThreadItem::FunctionCall{"n", Value(nullptr), std::nullopt, std::nullopt},
      ThreadItem::FunctionCallOutput{"c1", "a\nb", std::nullopt},
      ThreadItem::FunctionCallOutput{"", " out ", std::nullopt},
      ThreadItem::Other{"cursor:image", Value::parse(R"({"type":"image","url":"u"})"), std::nullopt},
      ThreadItem::Other{"cursor:", Value::parse(R"({"text":"no type"})"), std::nullopt},
      ThreadItem::Other{"cursor:", Value("not an object"), std::nullopt},
      ThreadItem::Message{"user", {ContentPart::InputText{"  keep my spaces  "}}, std::nullopt},
      ThreadItem::Message{"user", {ContentPart::InputText{"a"}, ContentPart::InputText{"b"}}, std::nullopt},
      ThreadItem::Message{"", {ContentPart::OutputText{"no role"}}, std::nullopt},
  };
  // Equal sizes are required before the loop, which indexes both lists by the same counter.
  ASSERT_EQ(items->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ((*items)[i], want[i]) << i << ": " << korvane::json::to_text((*items)[i]);

  // The workspace picks the folder; there is no second search elsewhere.
  EXPECT_EQ(cursor_threads::read_thread("t1", "/proj")->size(), want.size());
  EXPECT_TRUE(cursor_threads::read_thread("t1", "/elsewhere")->empty());

  // The adapter's delta and status build on the same read.
  const AdapterPtr cursor = AdapterRegistry::with_builtins().get("cursor");
  auto delta = korvane::test::run_sync(cursor->read_thread_delta("t1", std::nullopt, std::nullopt, 5));
  ASSERT_TRUE(delta);
  // Here the whole thread is returned and marked as a reset. All eleven items arrive, so the 5
  // passed above does not cap their number.
  EXPECT_TRUE(delta->reset);
  EXPECT_EQ(delta->items.size(), want.size());
}

TEST_F(CursorStore, ThreadIdsFromOutside) {
  transcript("proj", "t1", kUserRow);
  // This file sits beside the thread's subfolder rather than in it. Reading t1 further down must
  // still give one item, not two.
  write_file(root_ / "proj" / "agent-transcripts" / "t1.jsonl", kUserRow);
  // Quotes and SQL in an id are only text: the transcript of that literal id is
  // read and the composer of the literal id is used, nothing else.
  const std::string tricky = "x' or '1'='1";
  transcript("proj", tricky, kUserRow);
  composers({{"composerData:x", R"({"name":"wrong composer"})"},
             {"composerData:" + tricky, R"({"name":"literal composer"})"}});
  auto list = cursor_threads::list_threads(std::nullopt);
  ASSERT_TRUE(list);
  const ThreadInfo* t = find(*list, tricky);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->title, "literal composer");
  EXPECT_EQ(cursor_threads::read_thread(tricky, std::nullopt)->size(), 1u);

  // Ids that are empty, made of dots or contain a slash give an empty thread, just as "nope" does
  // for lack of a file. This is a successful result, not an error.
  for (const std::string id : {"", ".", "..", "../t1", "t1/../t1", "/t1", "nope", "t1/t1"}) {
    auto items = cursor_threads::read_thread(id, std::nullopt);
    ASSERT_TRUE(items) << id;
    EXPECT_TRUE(items->empty()) << id;
  }
  EXPECT_EQ(cursor_threads::read_thread("t1", std::nullopt)->size(), 1u);

  // An unreadable transcript is an error of the read (a folder where the file belongs).
  fs::create_directories(root_ / "proj" / "agent-transcripts" / "dir" / "dir.jsonl");
  // The path exists but is a directory, so this is a failed read, unlike the missing transcripts
  // above that count as empty threads.
  auto bad = cursor_threads::read_thread("dir", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "read " + (root_ / "proj" / "agent-transcripts" / "dir" / "dir.jsonl").string());
}

TEST_F(CursorStore, SendTurnArguments) {
  fake_agent("exit 0\n");
  fs::path ws = home_ / "ws";
  fs::create_directories(ws);
  std::vector<TurnInputItem> input{TurnInputItem::InputText{"hello"}, TurnInputItem::InputImage{"u"}};

  struct Case {
    std::optional<std::string> model;
    std::string want;
  };
  // The prompt is the last argument, after "--", so text starting with a dash isn't parsed as an
  // option. Its two inputs are joined by a newline, and the outer brackets come from the recorder,
  // hence the doubled one at the end. A model of only blanks counts as unset, and others are
  // trimmed.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "[-p]\n[--resume=abc-1]\n[-f]\n[--]\n[hello\n[image: u]]\n"},
           {"   ", "[-p]\n[--resume=abc-1]\n[-f]\n[--]\n[hello\n[image: u]]\n"},
           {"  gpt-5 \t", "[-p]\n[--resume=abc-1]\n[-f]\n[--model]\n[gpt-5]\n[--]\n[hello\n[image: u]]\n"},
       }) {
    if (c.model) setenv("CURSOR_AGENT_MODEL", c.model->c_str(), 1);
    else unsetenv("CURSOR_AGENT_MODEL");
    auto r = cursor_threads::send_turn("abc-1", ws.string(), input);
    ASSERT_TRUE(r) << r.error().chain();
    // The temporary home lies under /tmp, which is a symlink on macOS, so the expected directory
    // is resolved before it is compared with the one the tool recorded.
    EXPECT_EQ(recorded(), fs::canonical(ws).string() + "\n" + c.want) << c.model.value_or("(unset)");
  }

  // The tool's failure is the turn's failure.
  fake_agent("echo '  no such chat ' >&2; exit 3\n");
  auto failed = cursor_threads::send_turn("abc-1", std::nullopt, input);
  ASSERT_FALSE(failed);
  // The message carries the exit code and the tool's stderr with surrounding whitespace removed.
  EXPECT_EQ(failed.error().message(), "cursor.send_turn: `agent` exited 3: no such chat");

  // No text, or an id of the wrong form: an error and no process.
  fs::remove(home_ / "rec");
  // Text of only blanks counts as no input at all.
  auto empty = cursor_threads::send_turn("abc-1", std::nullopt, {TurnInputItem::InputText{"  "}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty turn input");
  // Rejected forms are an empty id, a leading dash, a slash, a dot-dot name and an embedded
  // newline.
  for (const std::string id : {"", "-x", "a/b", "..", "a\nb"}) {
    auto r = cursor_threads::send_turn(id, std::nullopt, input);
    EXPECT_FALSE(r) << id;
  }
  // The record was deleted before these calls and the fake tool writes it on every run, so its
  // absence shows that no call started the tool.
  EXPECT_FALSE(fs::exists(home_ / "rec"));
}
