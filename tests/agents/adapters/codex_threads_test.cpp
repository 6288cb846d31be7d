// The Codex thread store (listing, reading) and turns through the app-server
// with the one-shot fallback, against fixture session trees and a fake codex.
#include "agents/adapters/codex_threads.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "agents/adapter.hpp"
#include "support/async_run.hpp"
#include "support/fake_codex.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/store_fixture.hpp"

namespace codex_threads = korvane::agents::adapters::codex_threads;
namespace cas = korvane::agents::codex_app_server;
namespace fake = korvane::testing::fake_codex;
namespace fs = std::filesystem;
using korvane::json::Value;
using namespace korvane::events;
using namespace korvane::agents;
using namespace std::chrono_literals;

namespace {

using korvane::testing::ids_of;

// Points HOME at a temporary folder, so lookups under `.codex/sessions` reach files the test
// wrote. The environment belongs to the whole process, so tests on this fixture must not run at
// the same time in one process.
class CodexStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = getenv("HOME")) old_home_ = h;
    setenv("HOME", dir_.path().c_str(), 1);
    unsetenv("CODEX_HOME");  // the store follows HOME here
    // Only the path is computed here. The folder does not exist until `session` creates it, which
    // lets a test cover a store that is absent.
    root_ = dir_.path() / ".codex" / "sessions";
  }
  void TearDown() override {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
  }

  // Writes a session file below the root with the given modification age.
  fs::path session(const std::string& rel, const std::string& text, int age_seconds) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    // The time is set after the write, because writing would refresh it. The stream is a temporary
    // and is closed by the end of the line above. A larger age means an older file: 50 is 45
    // seconds older than 5.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
    return p;
  }
  // Builds the header line of a session file. An empty argument leaves its key out instead of
  // writing an empty string, so `meta("c", "", ts)` gives a header with no cwd at all.
  static std::string meta(const std::string& id, const std::string& cwd, const std::string& ts) {
    Value payload = Value::object();
    if (!id.empty()) payload["id"] = id;
    if (!cwd.empty()) payload["cwd"] = cwd;
    if (!ts.empty()) payload["timestamp"] = ts;
    return Value{{"type", "session_meta"}, {"payload", payload}}.dump() + "\n";
  }
  // Replaces the whole index file on each call. It lies beside the sessions folder, not inside it,
  // so the folder is created here without relying on `session`.
  void index(const std::string& text) {
    fs::create_directories(dir_.path() / ".codex");
    std::ofstream(dir_.path() / ".codex" / "session_index.jsonl") << text;
  }

  korvane::testing::TempDir dir_;
  fs::path root_;
  std::optional<std::string> old_home_;
};


}  // namespace

// Mixes four listable sessions with files that must be passed over. Several rejected files carry
// the time 2027, so one that slipped through would sort ahead of the real threads.
TEST_F(CodexStore, ListingFromSessionsAndIndex) {
  auto a = session("2026/01/02/rollout-a.jsonl", meta("a", "/work/app/sub", "2026-01-02T00:00:00Z") + "{\"type\":\"x\"}\n", 10);
  // Blank lines before the header are skipped. The cwd begins with the letters of `/work/app` but
  // is a different folder, so a plain prefix comparison would wrongly let b through the filter
  // below.
  session("2026/01/03/rollout-b.jsonl", "\n\n" + meta("b", "/work/application", "2026-01-03T00:00:00Z"), 20);
  session("rollout-c.jsonl", meta("c", "", "2026-01-01T00:00:00Z"), 30);
  // Folders need not follow the year/month/day layout: any depth below the root is searched.
  session("deep/er/still/rollout-d.jsonl", meta("d", "/work/app", ""), 40);
  // The first line that is not blank decides. The valid header on the second line does not rescue
  // this file.
  session("bad.jsonl", "not json\n" + meta("e", "/work/app", "2027"), 1);
  session("other.jsonl", "{\"type\":\"response_item\",\"payload\":{\"id\":\"f\"}}\n", 1);
  session("noid.jsonl", meta("", "/work/app", "2027"), 1);
  session("nopayload.jsonl", "{\"type\":\"session_meta\"}\n", 1);
  session("empty.jsonl", "\n  \n", 1);
  // The content is a valid header, so only the file extension keeps it out.
  session("notes.txt", meta("g", "/work/app", "2027"), 1);
  fs::create_directories(root_ / "links");
  // The link leads to a's own file. Following it would list a twice.
  fs::create_symlink(a, root_ / "links" / "rollout-link.jsonl");
  // Index lines add a name and a time to sessions found on disk. For a repeated id the later line
  // wins, so a becomes "renamed" with 2026-03-01. The unparsable line and the one with an empty id
  // change nothing.
  index("{\"id\":\"a\",\"thread_name\":\"first\",\"updated_at\":\"2026-02-01\"}\n"
        "garbage\n"
        "{\"id\":\"\",\"thread_name\":\"nobody\"}\n"
        "{\"id\":\"a\",\"thread_name\":\"renamed\",\"updated_at\":\"2026-03-01\"}\n"
        "{\"id\":\"d\",\"thread_name\":\"\"}\n");

  auto all = codex_threads::list_threads(std::nullopt);
  ASSERT_TRUE(all);
  // a by its index time, b and c by their own; d has no time and comes last.
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"a", "b", "c", "d"}));
  // The title and last update come from the index, the creation time and cwd from the session
  // header. The path is the real file, not the link.
  ThreadInfo expected_a{"a",   "renamed", "/work/app/sub", "2026-01-02T00:00:00Z", "2026-03-01", false, "codex",
                        a.string(), std::nullopt};
  EXPECT_EQ((*all)[0], expected_a);
  // b has no index line, so its title is absent and its update time falls back to the header's
  // timestamp.
  EXPECT_EQ((*all)[1].title, std::nullopt);
  EXPECT_EQ((*all)[1].updated_at, "2026-01-03T00:00:00Z");
  EXPECT_EQ((*all)[2].cwd, std::nullopt);
  // An empty name in the index is kept as an empty title, which differs from the absent title of
  // b.
  EXPECT_EQ((*all)[3].title, "");
  EXPECT_EQ((*all)[3].created_at, std::nullopt);
  EXPECT_EQ((*all)[3].updated_at, std::nullopt);

  // a matches from a subfolder and d matches exactly. c has no cwd, so a workspace filter leaves
  // it out.
  auto in_app = codex_threads::list_threads("/work/app");
  ASSERT_TRUE(in_app);
  EXPECT_EQ(ids_of(*in_app), (std::vector<std::string>{"a", "d"}));

  // Through the adapter.
  const AdapterPtr codex = AdapterRegistry::with_builtins().get("codex");
  const RuntimeAdapter& adapter = *codex;
  // A trailing slash on the workspace must not change the result.
  auto via = korvane::test::run_sync(adapter.list_threads(std::string("/work/app/")));
  ASSERT_TRUE(via);
  EXPECT_EQ(ids_of(*via), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(codex_threads::sessions_root(), root_);
}

// A store that was never created counts as empty, not as an error, for listing and for reading an
// id alike.
TEST_F(CodexStore, NoStoreListsNothing) {
  auto r = codex_threads::list_threads(std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  auto read = codex_threads::read_thread("abc", std::nullopt);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
}

// Feeds 18 rows and expects 12 items in file order. Six rows give nothing: the header, the message
// with empty content, the reasoning with an empty summary, the `turn_context` row, the row without
// a type and the line that is not JSON.
TEST_F(CodexStore, ReadingMapsEveryRowKind) {
  const std::string rows[] = {
      meta("t1", "/w", "2026"),
      R"({"type":"event_msg","timestamp":"T1","payload":{"type":"token_count","n":3}})",
      R"({"type":"event_msg"})",
      R"({"type":"response_item","timestamp":"T2","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"},{"type":"input_image","image_url":"u"},{"type":"weird","text":"w"},{"type":"output_text","text":5},{"text":"plain"}]}})",
      R"({"type":"response_item","payload":{"type":"message","content":[]}})",
      R"({"type":"response_item","payload":{"type":"message","content":[{"type":"output_text","text":"ok"}]}})",
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":"as string"}})",
      R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"text":"think"},{"x":1},{"text":"more"}]}})",
      R"({"type":"response_item","payload":{"type":"reasoning","summary":[]}})",
      R"({"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"cmd\":\"ls\"}","call_id":"c1"}})",
      R"({"type":"response_item","payload":{"type":"function_call"}})",
      R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":{"o":1}}})",
      R"({"type":"response_item","payload":{"type":"function_call_output","output":"done"}})",
      R"({"type":"response_item","payload":{"type":"local_shell_call","x":1}})",
      R"({"type":"response_item","payload":{"x":1}})",
      R"({"type":"turn_context","payload":{"type":"message","content":"no"}})",
      R"({"payload":{}})",
      "not json",
  };
  std::string text;
  for (auto& r : rows) text += r + "\n";
  // The lookup goes by file name: the name ends in `-t1`, which is what makes this file thread t1.
  session("2026/rollout-2026-01-01T00-00-00-t1.jsonl", text, 5);

  auto items = codex_threads::read_thread("t1", std::nullopt);
  ASSERT_TRUE(items) << items.error().chain();
  // Missing or odd fields have fixed results. A message without a role is the assistant's, and
  // string content becomes one output text even for a user. A content part of unknown or missing
  // type becomes input text if it has a string text; the part whose text is 5 is dropped. Call
  // arguments stay an unparsed string. A missing call_id is absent on a call but empty on an
  // output, and an output that is an object becomes an empty string.
  std::vector<ThreadItem> expected = {
      ThreadItem::Other{"event:token_count", Value{{"type", "token_count"}, {"n", 3}}, "T1"},
      ThreadItem::Other{"event:", Value(), std::nullopt},
      ThreadItem::Message{"user",
                          {ContentPart::InputText{"hi"}, ContentPart::InputImage{"u"}, ContentPart::InputText{"w"},
                           ContentPart::InputText{"plain"}},
                          "T2"},
      ThreadItem::Message{"assistant", {ContentPart::OutputText{"ok"}}, std::nullopt},
      ThreadItem::Message{"user", {ContentPart::OutputText{"as string"}}, std::nullopt},
      ThreadItem::Reasoning{{ReasoningSummary{"think"}, ReasoningSummary{"more"}}, std::nullopt},
      ThreadItem::FunctionCall{"shell", Value("{\"cmd\":\"ls\"}"), "c1", std::nullopt},
      ThreadItem::FunctionCall{"", Value(), std::nullopt, std::nullopt},
      ThreadItem::FunctionCallOutput{"c1", "", std::nullopt},
      ThreadItem::FunctionCallOutput{"", "done", std::nullopt},
      ThreadItem::Other{"local_shell_call", Value{{"type", "local_shell_call"}, {"x", 1}}, std::nullopt},
      ThreadItem::Other{"", Value{{"x", 1}}, std::nullopt},
  };
  EXPECT_EQ(*items, expected);

  const AdapterPtr codex = AdapterRegistry::with_builtins().get("codex");
  const RuntimeAdapter& adapter = *codex;
  // With both optional arguments absent, the delta is a reset that carries the whole thread
  // instead of a part of it.
  auto delta = korvane::test::run_sync(adapter.read_thread_delta("t1", std::nullopt, std::nullopt, 7));
  ASSERT_TRUE(delta);
  EXPECT_TRUE(delta->reset);
  EXPECT_EQ(delta->items.size(), expected.size());
  // Only the success of the call is checked here, not the status it gives.
  auto status = korvane::test::run_sync(adapter.classify_thread("t1", std::nullopt));
  ASSERT_TRUE(status);
}

// Each file holds a header and one event whose type names the file, so the kind of the first item
// tells which file was read.
TEST_F(CodexStore, ThreadFileMatchesTheWholeIdOnly) {
  session("old/rollout-x-abc.jsonl", meta("abc", "", "") + R"({"type":"event_msg","payload":{"type":"old"}})" "\n", 50);
  session("new/rollout-y-abc.jsonl", meta("abc", "", "") + R"({"type":"event_msg","payload":{"type":"new"}})" "\n", 5);
  session("exact/zz.jsonl", meta("zz", "", "") + R"({"type":"event_msg","payload":{"type":"exact"}})" "\n", 5);
  // Reduces a read to one word. The header yields no item, so the first item is the event row, and
  // it must be an `Other` item or the dereference would fail.
  auto kind_of = [](const std::string& id) -> std::string {
    auto r = codex_threads::read_thread(id, std::nullopt);
    if (!r) return "error";
    if (r->empty()) return "none";
    return r->front().get_if<ThreadItem::Other>()->kind;
  };
  EXPECT_EQ(kind_of("abc"), "event:new");  // the more recently modified file
  EXPECT_EQ(kind_of("zz"), "event:exact");
  EXPECT_EQ(kind_of("bc"), "none");        // a bare suffix of another id
  EXPECT_EQ(kind_of("c"), "none");
  EXPECT_EQ(kind_of(""), "none");
  // Where the name holds no UUID, the whole tail after a dash counts as an id, so `y-abc` finds
  // `rollout-y-abc.jsonl` while `bc` does not.
  EXPECT_EQ(kind_of("y-abc"), "event:new");
  // Joined to a folder below the root, this id would lead to a real file. It must be treated as a
  // name and never as a path.
  EXPECT_EQ(kind_of("../new/rollout-y-abc"), "none");

  // A rollout file named after a UUID belongs to that whole UUID only.
  const std::string uuid = "0199a213-81c0-7800-8aa1-bbab2a035a53";
  // The UUID contains dashes itself, so the tail rule used for short ids would also accept its
  // last groups. The checks below rule that out.
  session("2026/rollout-2026-01-01T00-00-00-" + uuid + ".jsonl",
          meta(uuid, "", "") + R"({"type":"event_msg","payload":{"type":"uuid"}})" "\n", 5);
  EXPECT_EQ(kind_of(uuid), "event:uuid");
  EXPECT_EQ(kind_of("bbab2a035a53"), "none");       // its last dash group
  EXPECT_EQ(kind_of("8aa1-bbab2a035a53"), "none");  // a tail after a dash
  EXPECT_EQ(kind_of("00-" + uuid), "none");          // more than the id
}

// The name fits both the extension and the id, so only the check for a regular file keeps the
// folder from being opened or listed.
TEST_F(CodexStore, AFolderNamedLikeAThreadFileIsNotRead) {
  fs::create_directories(root_ / "sub" / "rollout-q.jsonl");
  auto r = codex_threads::read_thread("q", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  auto listed = codex_threads::list_threads(std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// ---------------------------------------------------------------------------
// Turns.

namespace {

// Adds a fake codex program to the temporary store. The program writes what it receives to a log,
// and the tests read that log to learn whether a turn went through the server, the one-shot run or
// both.
class CodexTurns : public CodexStore {
 protected:
  void SetUp() override {
    CodexStore::SetUp();
    // The limits are process-wide values reached by reference. Copies are kept so that a test may
    // change them without affecting the next one.
    saved_cas_ = cas::limits();
    saved_ct_ = codex_threads::limits();
    // Building a string from a null pointer is undefined, so an unset PATH becomes an empty
    // string.
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    program_ = fake::install(dir_.path() / "bin");
    // The fake's folder goes first, so a lookup of "codex" finds it before any installed one.
    setenv("PATH", ((dir_.path() / "bin").string() + ":" + saved_path_).c_str(), 1);
    log_ = dir_.path() / "fake.log";
    setenv("KV_FAKE_CODEX_LOG", log_.c_str(), 1);
    // Mode and exit code are reset before each test, because TearDown leaves them as the last test
    // set them.
    setenv("KV_FAKE_CODEX_MODE", "", 1);
    unsetenv("KV_FAKE_CODEX_EXIT");
    // The race keeps the program's own limit: a loaded machine may take
    // seconds to start the fake server, and a shrunk limit would then send
    // a turn that should go through the server to the CLI.
  }
  void TearDown() override {
    cas::limits() = saved_cas_;
    codex_threads::limits() = saved_ct_;
    setenv("PATH", saved_path_.c_str(), 1);
    CodexStore::TearDown();
  }
  // Each call makes a new slot with no server yet, so a mode set before the send applies to the
  // process that slot starts. An empty name selects the installed fake.
  std::shared_ptr<cas::ClientSlot> slot(std::string program = {}) {
    cas::SpawnOptions o;
    o.program = program.empty() ? program_.string() : program;
    return std::make_shared<cas::ClientSlot>(o);
  }
  // One line per one-shot run. Server starts add none, so an empty result means the fallback did
  // not run.
  std::vector<std::string> argv_lines() const { return fake::log_lines_with(log_, "argv "); }
  std::size_t turn_starts() const {
    std::size_t n = 0;
    // Adds one for each received message that names the method, since the comparison counts as 0
    // or 1.
    for (auto& l : fake::log_lines_with(log_, "recv ")) n += l.find("\"turn/start\"") != std::string::npos;
    return n;
  }
  // Waits until every fake server started so far is gone (the bound only
  // guards against a hang).
  bool all_servers_gone() const {
    // At most 1500 rounds of 20 ms, about 30 seconds. The pids are read again in each round, so a
    // server logged late is waited for too.
    for (int i = 0; i < 1500; ++i) {
      bool any = false;
      for (int pid : fake::started_pids(log_)) any = any || fake::process_exists(pid);
      if (!any) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path program_;
  fs::path log_;
  std::string saved_path_;
  cas::Limits saved_cas_;
  codex_threads::Limits saved_ct_;
};

// One text and one image, so the fallback tests also show how an image is put into a command line
// prompt.
const std::vector<TurnInputItem> kInput = {TurnInputItem::InputText{"hello"}, TurnInputItem::InputImage{"u"}};

}  // namespace

TEST_F(CodexTurns, AcceptedByTheAppServerStartsNoProcess) {
  auto r = codex_threads::send_turn(slot(), "t1", "/work", kInput);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(argv_lines().empty());
  // The thread id in the log shows that the server took the turn for the right thread.
  EXPECT_EQ(fake::log_lines_with(log_, "turn "), (std::vector<std::string>{"turn t1"}));
}

// Runs several failures in a row, all before any turn is sent, which is the only stage where a
// second attempt cannot repeat the turn.
TEST_F(CodexTurns, FailureBeforeTheTurnFallsBackToTheCli) {
  korvane::testing::LogCapture logs;
  // A server that quits at once. The one-shot run is the slot's program,
  // not whatever "codex" PATH finds, and does not ask for a trusted folder.
  setenv("PATH", saved_path_.c_str(), 1);
  setenv("KV_FAKE_CODEX_MODE", "exit=initialize", 1);
  auto r = codex_threads::send_turn(slot(), "t1", dir_.path().string(), kInput);
  ASSERT_TRUE(r) << r.error().chain();
  // The prompt follows `--`, so text that begins with a dash is not taken for an option. The image
  // becomes a text placeholder on its own line, and the log shows the line break as a backslash
  // and an n.
  EXPECT_EQ(argv_lines(), (std::vector<std::string>{"argv exec resume --skip-git-repo-check t1 -- hello\\n[image: u]"}));
  EXPECT_TRUE(logs.contains("codex.send_turn: app-server failed; falling back to CLI thread_id=t1 error="));

  // No server at all: the same missing program is named in the failure.
  std::filesystem::remove(log_);
  // Neither the server nor the fallback can start from this path, so the call has to fail.
  const std::string missing = (dir_.path() / "missing" / "codex").string();
  r = codex_threads::send_turn(slot(missing), "t1", std::nullopt, kInput);
  ASSERT_FALSE(r);
  // Only the start is compared, because the rest is the reason for the failed spawn.
  EXPECT_TRUE(r.error().message().starts_with("codex.send_turn: spawn `" + missing + "`: ")) << r.error().message();
  EXPECT_TRUE(argv_lines().empty());
  setenv("PATH", ((dir_.path() / "bin").string() + ":" + saved_path_).c_str(), 1);

  // A handshake that fails: the server is killed, the tool runs once.
  std::filesystem::remove(log_);
  // Here the server starts and answers the handshake with an error, unlike the first case, where
  // it exits. It must therefore be stopped as well as replaced by the one-shot run.
  setenv("KV_FAKE_CODEX_MODE", "error=initialize", 1);
  r = codex_threads::send_turn(slot(), "t2", std::nullopt, {TurnInputItem::InputText{"again"}});
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(argv_lines(), (std::vector<std::string>{"argv exec resume --skip-git-repo-check t2 -- again"}));
  // The resend is allowed only because the server never received the turn.
  EXPECT_EQ(turn_starts(), 0u);
  EXPECT_TRUE(all_servers_gone());

  // The fallback's own failure comes back with its label.
  setenv("KV_FAKE_CODEX_EXIT", "3", 1);
  // The mode still fails the handshake, so the exit code 3 belongs to the one-shot run. Its
  // failure is what the caller sees, not the server's earlier one.
  r = codex_threads::send_turn(slot(), "t2", std::nullopt, {TurnInputItem::InputText{"again"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "codex.send_turn: `" + program_.string() + "` exited 3: fake codex failed");
}

TEST_F(CodexTurns, SilentServerBeforeTheTurnFallsBackAndNeverSendsIt) {
  korvane::testing::LogCapture logs;
  // The server completes the handshake but never answers the resume request, so the time runs out
  // before a turn could be written.
  setenv("KV_FAKE_CODEX_MODE", "silent=thread/resume", 1);
  // The server never answers, so a short race is safe on any machine.
  codex_threads::limits().app_server_race = 1500ms;
  auto r = codex_threads::send_turn(slot(), "t1", std::nullopt, kInput);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(argv_lines().size(), 1u);
  EXPECT_TRUE(logs.contains("codex.send_turn: app-server timed out (>8s); falling back to CLI thread_id=t1"));
  // A turn sent late, after the fallback began, would need a moment to reach the log. Without this
  // pause the next check could pass too early.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(turn_starts(), 0u);
}

// Once the turn is written, the server may be running it even without an answer. Falling back then
// could run the same turn twice, so the caller gets an error instead.
TEST_F(CodexTurns, ATurnWrittenToTheServerIsNeverSentAgain) {
  // Never confirmed: a failure after the race limit (the program's 8 s, room
  // for a slow start of the fake), and the turn went to the server once.
  setenv("KV_FAKE_CODEX_MODE", "silent=turn/start", 1);
  auto s = slot();
  auto r = codex_threads::send_turn(s, "t1", std::nullopt, kInput);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "codex.send_turn: app-server took the turn but did not confirm it within 8s");
  EXPECT_EQ(turn_starts(), 1u);
  EXPECT_TRUE(argv_lines().empty());

  // An error answer to the turn: reported, not retried through the CLI.
  setenv("KV_FAKE_CODEX_MODE", "error=turn/start", 1);
  // The log grows across calls. Removing it makes the count of 1 below belong to this send alone.
  std::filesystem::remove(log_);
  r = codex_threads::send_turn(slot(), "t2", std::nullopt, kInput);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "codex.send_turn: codex rpc turn/start error: nope");
  EXPECT_TRUE(argv_lines().empty());
  EXPECT_EQ(turn_starts(), 1u);
}

// The missing program rules out the server, so the call reaches the fallback's own checks. They
// come before the spawn: the errors name the id or the input, not the missing program.
TEST_F(CodexTurns, FallbackRefusesBadIdsAndEmptyInput) {
  auto dead = (dir_.path() / "missing" / "codex").string();
  // An id that starts with a dash would be read as an option on the command line.
  for (std::string id : {"-x", ""}) {
    auto r = codex_threads::send_turn(slot(dead), id, std::nullopt, kInput);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "codex.send_turn: invalid thread id `" + id + "`");
  }
  // Text made only of blanks and line breaks counts as empty, just like a list with no items.
  for (auto input : {std::vector<TurnInputItem>{}, std::vector<TurnInputItem>{TurnInputItem::InputText{"  \n"}}}) {
    auto r = codex_threads::send_turn(slot(dead), "t1", std::nullopt, input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "empty turn input");
  }
  EXPECT_TRUE(argv_lines().empty());
}

TEST_F(CodexTurns, AdapterSendsThroughTheApplicationsServer) {
  // The application's slot finds "codex" on PATH: the fake.
  const AdapterPtr codex = AdapterRegistry::with_builtins().get("codex");
  const RuntimeAdapter& adapter = *codex;
  EXPECT_TRUE(adapter.supports_app_server());
  auto r = korvane::test::run_sync(adapter.send_turn("t9", std::nullopt, kInput));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(fake::log_lines_with(log_, "turn "), (std::vector<std::string>{"turn t9"}));
  // This slot is shared by the whole process and outlives the test. The server is ended here so
  // that it does not keep running into later tests.
  auto client = cas::global_slot()->current();
  ASSERT_NE(client, nullptr);
  // The pid is taken before the client is ended, because the check below needs it afterwards.
  int pid = client->pid();
  client->terminate();
  EXPECT_FALSE(fake::process_exists(pid));
}
