/*
 * Checks the record of one session, kept as memory.json in a folder named by the session id,
 * together with notepad.md, a markdown view rendered from it. A save stamps the time, writes the
 * JSON and then the view; a load reads the JSON alone and takes the session id from the folder. A
 * missing record is a normal empty result, while unreadable or unparsable JSON is an error. The
 * last tests call the notepad renderer directly, without files.
 */
#include "memory/session_memory.hpp"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/ids.hpp"
#include "memory/notepad.hpp"
#include "support/log_capture.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

namespace korvane::memory {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

constexpr const char* kId = "5f0c6a52-2f4e-4a7b-9d7e-0c1b2a3d4e5f";

using korvane::testing::read_text;

// Reads an expected file and puts the time that save stamped in place of its mark, because that
// time cannot be known beforehand. Text without the mark comes back unchanged.
std::string fixture(const std::string& name, const std::string& updated) {
  std::string text = read_text(fs::path(KORVANE_SOURCE_DIR) / "tests/memory/fixtures" / name);
  auto at = text.find("{UPDATED}");
  // 9 is the length of "{UPDATED}"; only the first mark is replaced.
  if (at != std::string::npos) text.replace(at, 9, updated);
  return text;
}

// A record with each section filled and with text that is awkward to store or render: quotes,
// markdown marks, a line break, a tab and non-ASCII letters. It holds two manual notes, a number
// that a later test counts on.
SessionMemory rich() {
  SessionMemory m;
  m.session_id = kId;
  m.runtime_id = "claude";
  m.project_path = "/work/proj";
  m.created_at = "2026-12-01T10:00:00+00:00";
  // A date far in the past, so a test can see that save replaced it.
  m.updated_at = "2000-01-01T00:00:00+00:00";
  m.priority_context.critical_decisions = {"Use RE2 for patterns"};
  m.priority_context.important_discoveries = {"cache is *stale*"};
  m.priority_context.next_steps = {"write tests", "ship"};
  m.working_memory.current_task = "Port the parser";
  m.working_memory.subtasks_completed = {{"s1", "Read spec", "done", std::nullopt}};
  m.working_memory.subtasks_pending = {{"s2", "Write code", "in progress", "fast"}, {"s3", "Review", "", std::nullopt}};
  m.working_memory.last_action = LastAction{"stdout", "built [ok]", "2026-12-01T10:05:00+00:00"};
  m.manual_notes = {{"n1", "fix (x) *now*", {"a_b", "c"}, "2026-12-01T10:06:00+00:00"},
                    {"n2", "line1\nline2 `code` ünï\t~", {}, "2026-12-01T10:07:00.5+00:00"}};
  m.retry_history = {{1, "timeout \"x\"", "2026-12-01T10:08:00+00:00"}};
  return m;
}

class SessionMemoryTest : public ::testing::Test {
 protected:
  // There are three outcomes: an error, success without a record, and success with one. Callers
  // therefore test the Result before the optional inside it.
  Result<std::optional<SessionMemory>> load(const std::string& id = kId) {
    return testing::run_co(ioc_, SessionMemory::load(base(), id));
  }
  // Takes a mutable record because save writes the new updated_at back into the caller's copy.
  Result<void> save(SessionMemory& m) { return testing::run_co(ioc_, m.save(base())); }
  fs::path base() const { return tmp_.path() / "cfg"; }

  boost::asio::io_context ioc_;
  TempDir tmp_;
};

TEST_F(SessionMemoryTest, RichRecordSavesToExpectedFilesAndReloads) {
  SessionMemory m = rich();
  ASSERT_TRUE(save(m));
  EXPECT_NE(m.updated_at, "2000-01-01T00:00:00+00:00");
  EXPECT_NE(m.updated_at.find("+00:00"), std::string::npos);
  // Both comparisons need the time that save has just put into m, so they can only come after it.
  EXPECT_EQ(read_text(memory_json_path(base(), kId)), fixture("rich_memory.json", m.updated_at));
  EXPECT_EQ(read_text(notepad_md_path(base(), kId)), fixture("rich_notepad.md", m.updated_at));

  auto back = load();
  ASSERT_TRUE(back) << back.error().chain();
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, m);
  EXPECT_EQ((*back)->created_at, "2026-12-01T10:00:00+00:00");
}

TEST_F(SessionMemoryTest, NewRecordAndNotes) {
  SessionMemory m = SessionMemory::make_new(kId, "codex", "/p");
  EXPECT_EQ(m.session_id, kId);
  EXPECT_EQ(m.runtime_id, "codex");
  EXPECT_EQ(m.project_path, "/p");
  EXPECT_EQ(m.created_at, m.updated_at);
  EXPECT_FALSE(m.working_memory.last_action);

  m.append_manual_note("first", {"x"});
  m.append_manual_note("second", {});
  ASSERT_EQ(m.manual_notes.size(), 2u);
  EXPECT_EQ(m.manual_notes[0].content, "first");
  EXPECT_EQ(m.manual_notes[1].content, "second");
  EXPECT_NE(m.manual_notes[0].id, m.manual_notes[1].id);
  EXPECT_TRUE(ids::is_uuid(m.manual_notes[0].id));
  // 32 hex digits and 4 hyphens make 36 characters.
  EXPECT_EQ(m.manual_notes[0].id.size(), 36u);
  std::string created = m.created_at;
  ASSERT_TRUE(save(m));
  auto back = load();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->manual_notes, m.manual_notes);
  EXPECT_EQ((*back)->created_at, created);
}

TEST_F(SessionMemoryTest, MissingMemoryIsNoRecordNotAnError) {
  auto r = load();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // A session folder without memory.json counts as no record too, just like a missing folder.
  fs::create_directories(base() / "runtime_sessions" / kId);
  r = load();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(SessionMemoryTest, ReadingRules) {
  struct Case {
    const char* what;
    const char* text;
    bool ok;
  };
  // A short array leaves the remaining fields at their defaults, but the last-but-one case has ten
  // values for nine fields and is refused. An attempt must be written as a plain whole number up
  // to 4294967295, so even 1e2 fails although it equals 100. Null is accepted only for the
  // optional last_action and note.
  const Case cases[] = {
      {"empty object", "{}", true},
      {"array of three ids", R"(["a", "b", "c"])", true},
      {"null last action and note", R"({"working_memory": {"last_action": null, "subtasks_pending": [{"note": null}]}})", true},
      {"attempt at the top", R"({"retry_history": [{"attempt": 4294967295}]})", true},
      {"unknown key", R"({"whatever": [1, 2], "runtime_id": "x"})", true},
      {"attempt -1", R"({"retry_history": [{"attempt": -1}]})", false},
      {"attempt 1.5", R"({"retry_history": [{"attempt": 1.5}]})", false},
      {"attempt 1e2", R"({"retry_history": [{"attempt": 1e2}]})", false},
      {"attempt 2^32", R"({"retry_history": [{"attempt": 4294967296}]})", false},
      {"duplicate key", R"({"session_id": "a", "session_id": "b"})", false},
      {"null list", R"({"manual_notes": null})", false},
      {"null text", R"({"runtime_id": null})", false},
      {"wrong type", R"({"priority_context": {"next_steps": "x"}})", false},
      {"trailing text", R"({} {})", false},
      {"surplus array value", R"(["a", "b", "c", "d", "e", {}, {}, [], [], 1])", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(memory_json_path(base(), kId), c.text);
    auto r = load();
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().chain();
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->session_id, kId);  // the folder's id
    } else {
      ASSERT_FALSE(r);
      // Unlike project memory, a file that cannot be parsed is reported to the caller instead of
      // being replaced by a fresh record.
      EXPECT_EQ(r.error().message(), "parsing memory.json");
    }
  }
  // Array values follow the field order: "a" is the session id, which the folder's id overrides,
  // "b" the runtime and "c" the project path.
  testing::write_file(memory_json_path(base(), kId), R"(["a", "b", "c"])");
  auto r = load();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->runtime_id, "b");
  EXPECT_EQ((*r)->project_path, "c");
  EXPECT_TRUE((*r)->manual_notes.empty());

  testing::write_file(memory_json_path(base(), kId), R"({"retry_history": [{"attempt": 4294967295}], "x": 1})");
  r = load();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->retry_history.at(0).attempt, 4294967295u);
  ASSERT_TRUE(save(**r));
  EXPECT_EQ(read_text(memory_json_path(base(), kId)).find("\"x\""), std::string::npos);
}

TEST_F(SessionMemoryTest, RecordIsSavedIntoTheFolderItWasLoadedFrom) {
  testing::write_file(memory_json_path(base(), kId), R"({"session_id": "../../../elsewhere", "runtime_id": "x"})");
  auto r = load();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->session_id, kId);
  ASSERT_TRUE(save(**r));
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere"));

  // The session id names a folder, so save refuses one that would step out of the sessions folder.
  SessionMemory bad = SessionMemory::make_new("../escape", "x", "/p");
  auto refused = save(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("writing ", 0), 0u);
}

TEST_F(SessionMemoryTest, FoldersWhereFilesShouldBe) {
  // memory.json is a folder: load reports the read, save the write, and the
  // notepad stays as it was.
  fs::create_directories(memory_json_path(base(), kId));
  testing::write_file(notepad_md_path(base(), kId), "old notepad");
  auto r = load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading " + memory_json_path(base(), kId).string());
  SessionMemory m = SessionMemory::make_new(kId, "claude", "/p");
  auto w = save(m);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "writing " + memory_json_path(base(), kId).string());
  // The untouched notepad shows that the JSON is written first and that its failure ends the save
  // before the view.
  EXPECT_EQ(read_text(notepad_md_path(base(), kId)), "old notepad");

  // notepad.md is a folder: the record is stored and the save succeeds, with
  // a warning for the view.
  TempDir other;
  fs::create_directories(notepad_md_path(other.path(), kId));
  LogCapture logs;
  m.append_manual_note("kept", {});
  // The view can be rendered again from the record, so failing to write it costs a warning and not
  // the save.
  auto saved = testing::run_co(ioc_, m.save(other.path()));
  EXPECT_TRUE(saved);
  EXPECT_TRUE(logs.contains("memory: notepad write failed"));
  EXPECT_TRUE(logs.contains("writing " + notepad_md_path(other.path(), kId).string()));
  auto back = testing::run_co(ioc_, SessionMemory::load(other.path(), kId));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->manual_notes.at(0).content, "kept");

  // No runtime_sessions folder can be made: a plain file stands there.
  TempDir third;
  testing::write_file(third.path() / "runtime_sessions", "x");
  auto blocked = testing::run_co(ioc_, m.save(third.path()));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "writing " + memory_json_path(third.path(), kId).string());
}

TEST_F(SessionMemoryTest, ConcurrentSavesAndLoadsNeverSeeATornFile) {
  SessionMemory m = rich();
  // 200 notes on top of the two from rich() give the 202 that the reader expects.
  for (int i = 0; i < 200; ++i) m.append_manual_note("note " + std::to_string(i) + std::string(100, 'x'), {"t"});
  ASSERT_TRUE(m.save_blocking(base()));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // Each writer owns a copy because save changes updated_at in the record, and sharing m would
    // be a data race. The lambda is mutable since a captured copy is otherwise const.
    writers.emplace_back([&, copy = m]() mutable {
      for (int i = 0; i < 40; ++i) {
        if (!copy.save_blocking(base())) ++bad;
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      auto r = SessionMemory::load_blocking(base(), kId);
      // The file exists before the threads start, so an empty result is as wrong here as an error.
      if (!r || !*r || (*r)->manual_notes.size() != 202) ++bad;
    }
  });
  // Reads the file directly instead of through load_blocking, so the bytes on disk themselves must
  // form a whole document at any moment.
  std::thread raw_reader([&] {
    while (!stop) {
      if (!json::from_text<SessionMemory>(read_text(memory_json_path(base(), kId)))) ++bad;
    }
  });
  for (auto& t : writers) t.join();
  // Set only once the writers are done, so that the readers overlap with all the saves.
  stop = true;
  reader.join();
  raw_reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(SessionMemoryTest, ConcurrentUpdatesKeepEveryNote) {
  SessionMemory m = SessionMemory::make_new(kId, "claude", "/p");
  // The record has to exist first: update changes a stored session and does not create one.
  ASSERT_TRUE(save(m));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // One io_context per thread, so that each thread drives only its own coroutine.
      boost::asio::io_context ioc;
      for (int i = 0; i < 10; ++i) {
        auto add = [&](SessionMemory& s) {
          s.append_manual_note(std::to_string(t) + "/" + std::to_string(i), {});
          return true;
        };
        auto r = testing::run_co(ioc, SessionMemory::update(base(), kId, add));
        ASSERT_TRUE(r && *r);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto back = load();
  ASSERT_TRUE(back && *back);
  // 4 threads with 10 notes each. An update that started from old content would drop another
  // thread's note and lower the count.
  EXPECT_EQ((*back)->manual_notes.size(), 40u);

  bool called = false;
  // For an id that has no record, update succeeds with an empty result and does not run the
  // callback.
  auto none = testing::run_co(ioc_, SessionMemory::update(base(), "6f0c6a52-2f4e-4a7b-9d7e-0c1b2a3d4e5f",
                                                          [&](SessionMemory&) { return called = true; }));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(called);
}

// ---------------------------------------------------------------------------
// Notepad

TEST(Notepad, EmptyMemoryRendersTheFixedPiecesOnly) {
  // The headings for priority context and working memory are printed even when empty, while manual
  // notes and retry history leave no trace.
  SessionMemory m;
  m.session_id = "id";
  EXPECT_EQ(notepad::render_markdown(m),
            "# Session Notepad\n\n- session_id: `id`\n- runtime: ``\n- project_path: ``\n- created_at: \n"
            "- updated_at: \n\n## Priority Context\n\n## Working Memory\n\n");
}

TEST(Notepad, PiecesAndEscaping) {
  // Brackets, parentheses, star, backslash, underscore, backtick and tilde gain a backslash; the
  // other marks and non-ASCII text pass through.
  EXPECT_EQ(notepad::escape_markdown("()*[\\]_`~ #<>-+| é\n"), "\\(\\)\\*\\[\\\\\\]\\_\\`\\~ #<>-+| é\n");

  std::string out = "x";
  notepad::render_bullets(out, "T", {});
  // An empty list adds nothing, not even its title.
  EXPECT_EQ(out, "x");
  notepad::render_bullets(out, "T", {"", "*a*"});
  // The text goes after what out already holds, and the items are not escaped here: "*a*" stays as
  // it is.
  EXPECT_EQ(out, "x### T\n\n- \n- *a*\n\n");

  SessionMemory m;
  m.manual_notes = {{"1", "fix (x)", {"a_b", "c"}, "T1"}, {"2", "fix (x)", {}, "T2"}};
  std::string text = notepad::render_markdown(m);
  // Tags are joined with a comma and set in italics, with tags and content escaped. A note without
  // tags has no italic marks at all.
  EXPECT_NE(text.find("\n- [T1] _a\\_b, c_ fix \\(x\\)\n- [T2] fix \\(x\\)\n\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("fix \\(x\\)\n\n"));

  m.retry_history = {{7, "r_(x)", "T3"}};
  m.working_memory.current_task = "task";
  m.working_memory.subtasks_pending = {{"a", "p*", "", std::nullopt}};
  text = notepad::render_markdown(m);
  // An empty status still leaves the dash and a space behind it, and the subtask text is not
  // escaped. No blank line stands between current_task and the next heading.
  EXPECT_NE(text.find("- current_task: task\n### Pending subtasks\n\n- [ ] p* \u2014 \n## Manual Notes"),
            std::string::npos);
  // The retry reason is printed unescaped, unlike the text of a manual note.
  EXPECT_TRUE(text.ends_with("- attempt 7 @ T3: r_(x)\n"));
}

}  // namespace
}  // namespace korvane::memory
