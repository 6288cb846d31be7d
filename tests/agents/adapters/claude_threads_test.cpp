#include "agents/adapters/claude_threads.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "base/process.hpp"
#include "agents/adapter.hpp"
#include "agents/adapters/claude_gate.hpp"
#include "agents/external_sessions.hpp"
#include "support/async_run.hpp"
#include "support/temp_dir.hpp"
#include "support/store_fixture.hpp"

namespace claude_threads = korvane::agents::adapters::claude_threads;
namespace claude_gate = korvane::agents::adapters::claude_gate;
namespace es = korvane::agents::external_sessions;
namespace fs = std::filesystem;
using korvane::json::Value;
using namespace korvane::events;
using namespace korvane::agents;

using korvane::testing::write_file;

namespace {

using korvane::testing::set_mtime_ago;


// A temporary HOME with ~/.claude/projects and a private PATH entry.
class ClaudeStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kv-claude-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    old_home_ = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("HOME", home_.c_str(), 1);
    root_ = home_ / ".claude" / "projects";
    fs::create_directories(root_);
    // Both sets of limits are reached by reference and shared by later tests; the time-out test
    // shortens them, so they are copied here for TearDown.
    saved_limits_ = es::oneshot_limits();
    saved_process_ = korvane::process::limits();
  }
  void TearDown() override {
    es::oneshot_limits() = saved_limits_;
    korvane::process::limits() = saved_process_;
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    else unsetenv("HOME");
    setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(home_, ec);
  }

  // The body is written as given, without a closing newline, so a test decides how the last row
  // ends. The project is the raw folder name, not a workspace path.
  fs::path thread(std::string_view project, std::string_view id, std::string_view body) {
    fs::path p = root_ / project / (std::string(id) + ".jsonl");
    write_file(p, body);
    return p;
  }

  // A fake `claude` first on PATH that records argv and cwd, then runs `tail`.
  void fake_claude(std::string_view tail) {
    fs::path bin = home_ / "bin";
    fs::create_directories(bin);
    fs::path p = bin / "claude";
    // The first redirect truncates the record and the second appends, so it describes the latest
    // run only. Each argument is put in brackets, which keeps one with spaces or newlines apart
    // from its neighbours. The tail comes last and decides the output, running time and exit
    // status.
    write_file(p, "#!/bin/sh\npwd > \"" + (home_ / "rec").string() + "\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> \"" +
                 (home_ / "rec").string() + "\"\n" + std::string(tail));
    fs::permissions(p, fs::perms::owner_all);
    // The saved PATH is extended, not the current one, so repeated calls do not pile up entries.
    // The rest of PATH stays because a tail may need tools such as sleep.
    setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
  }

  // Gives an empty string when the script never ran, since the file then cannot be opened.
  std::string recorded() {
    std::ifstream in(home_ / "rec");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path home_, root_;
  std::optional<std::string> old_home_;
  std::string old_path_;
  es::OneshotLimits saved_limits_;
  korvane::process::Limits saved_process_;
};

}  // namespace

TEST_F(ClaudeStore, ListingFillsThreadInfo) {
  // Folder with rows carrying cwd; title from the second user row (the first
  // holds only a tool result); timestamps first and last.
  thread("-Users-me-web-app", "t1",
         R"({"type":"summary","timestamp":"2025-01-01T00:00:00Z"})" "\n"
         R"({"type":"user","cwd":"/real/web-app","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"r"}]}})" "\n"
         "not json\n"
         R"({"type":"user","message":{"role":"user","content":[{"type":"image"},{"type":"text","text":"Fix the bug"}]}})" "\n"
         R"({"type":"assistant","timestamp":"2025-01-03T00:00:00Z","cwd":"/other","message":{"role":"assistant","content":"ok"}})" "\n"
         R"({"type":"assistant","message":{"role":"assistant","content":"no time"}})" "\n");
  // No cwd in rows: decoded from the folder name; blank first user text: no title.
  thread("-Users-me-web-app", "t2",
         R"({"type":"user","message":{"role":"user","content":" \n "}})" "\n"
         R"({"type":"user","timestamp":"2025-01-02T00:00:00Z","message":{"role":"user","content":"later"}})" "\n");
  // Folder name without leading "-": no cwd; no timestamps: listed last.
  thread("plain", "t3", R"({"type":"user","message":{"role":"user","content":"hello"}})" "\n");
  // Only the last row has a timestamp.
  std::string long_title = "line one\n" + std::string(5000, 'x');
  // The title is 5,009 characters long and contains a newline; the listing must return it uncut
  // and unchanged.
  thread("plain", "t4",
         Value({{"type", "user"}, {"message", {{"role", "user"}, {"content", long_title}}}}).dump() + "\n" +
             R"({"type":"assistant","timestamp":"2025-01-01T12:00:00Z"})" + "\n");
  // Not listed: blank or non-JSON only, wrong suffix, subfolder.
  thread("plain", "empty", "\n  \nnot json\n");
  // These three miss the pattern projects/<folder>/<id>.jsonl in different ways: another suffix,
  // one level too deep, and one level too high.
  write_file(root_ / "plain" / "x.json", "{}\n");
  write_file(root_ / "plain" / "sub" / "deep.jsonl", "{}\n");
  write_file(root_ / "stray.jsonl", "{}\n");

  auto list = claude_threads::list_threads(std::nullopt);
  ASSERT_TRUE(list) << list.error().chain();
  // Expected order is by last time, newest first: t1 on January 3, t2 on January 2, t4 on January
  // 1, then t3, which has no time.
  ASSERT_EQ(list->size(), 4u);
  const auto& a = (*list)[0];
  EXPECT_EQ(a.id, "t1");
  EXPECT_EQ(a.title, "Fix the bug");
  // The first cwd found in the rows wins; the later "/other" does not replace it.
  EXPECT_EQ(a.cwd, "/real/web-app");
  EXPECT_EQ(a.created_at, "2025-01-01T00:00:00Z");
  // The last row has no timestamp, so the time comes from the row before it.
  EXPECT_EQ(a.updated_at, "2025-01-03T00:00:00Z");
  EXPECT_FALSE(a.archived);
  EXPECT_EQ(a.runtime_kind, "claude");
  EXPECT_EQ(a.source_path, (root_ / "-Users-me-web-app" / "t1.jsonl").string());
  EXPECT_EQ(a.state, std::nullopt);

  const auto& b = (*list)[1];
  EXPECT_EQ(b.id, "t2");
  EXPECT_EQ(b.title, std::nullopt);
  // Decoding turns every "-" into "/", so a hyphen in a real folder name is lost: web-app becomes
  // web/app. That is why a cwd found in the rows is preferred, as with t1 in the same folder.
  EXPECT_EQ(b.cwd, "/Users/me/web/app");
  // The thread began with the first row that has a time.
  EXPECT_EQ(b.created_at, "2025-01-02T00:00:00Z");
  EXPECT_EQ(b.updated_at, "2025-01-02T00:00:00Z");

  const auto& d = (*list)[2];
  EXPECT_EQ(d.id, "t4");
  EXPECT_EQ(d.title, long_title);
  EXPECT_EQ(d.created_at, "2025-01-01T12:00:00Z");
  EXPECT_EQ(d.updated_at, "2025-01-01T12:00:00Z");

  const auto& c = (*list)[3];
  EXPECT_EQ(c.id, "t3");
  EXPECT_EQ(c.cwd, std::nullopt);
  EXPECT_EQ(c.updated_at, std::nullopt);

  // With a workspace only its own folder is listed.
  auto ws = claude_threads::list_threads("/Users/me/web-app");
  // Going from path to folder name, "/Users/me/web-app" gives -Users-me-web-app, so both threads
  // there are found even though t1's rows name another cwd.
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->size(), 2u);
  EXPECT_EQ((*ws)[0].id, "t1");
  // A workspace without a project folder is an empty listing, not an error.
  EXPECT_TRUE(claude_threads::list_threads("/no/such/ws")->empty());
}

// All three rows carry the same timestamp, so only the files' modification times can order them.
// The ages 10, 20 and 30 go to b, c and a, and the expected b, c, a matches neither the names nor
// the order of writing.
TEST_F(ClaudeStore, EqualTimesKeepDiscoveryOrder) {
  const char* row = R"({"type":"user","timestamp":"2025-05-05T00:00:00Z","message":{"role":"user","content":"x"}})";
  for (const char* id : {"a", "b", "c"}) thread("-p", id, row);
  set_mtime_ago(root_ / "-p" / "b.jsonl", 10);
  set_mtime_ago(root_ / "-p" / "c.jsonl", 20);
  set_mtime_ago(root_ / "-p" / "a.jsonl", 30);
  auto list = claude_threads::list_threads(std::nullopt);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (auto& t : *list) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(ClaudeStore, UnlistableFolderAndMissingStore) {
  // A workspace folder that is a link to a plain file is no project folder.
  write_file(home_ / "file", "x");
  fs::create_symlink(home_ / "file", root_ / "-ws");
  auto ws = claude_threads::list_threads("/ws");
  ASSERT_TRUE(ws);
  EXPECT_TRUE(ws->empty());

  // A project folder that exists but cannot be listed fails the listing.
  thread("-locked", "t", R"({"type":"user","message":{"role":"user","content":"x"}})" "\n");
  // Taking away all permissions makes reading the folder fail for an ordinary user, while its name
  // is still visible in the parent.
  fs::permissions(root_ / "-locked", fs::perms::none);
  // The error must name the folder that failed and keep the system's reason at its root. The check
  // is a lambda so that it can run here or in a child process.
  auto check = [&] {
    auto locked = claude_threads::list_threads(std::nullopt);
    return !locked && locked.error().message() == "read_dir " + (root_ / "-locked").string() &&
           locked.error().root().find("Permission denied") != std::string::npos;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
  } else {
    // Root lists any folder: check as an unprivileged user in a child.
    for (fs::path p = root_; p != home_.parent_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                             fs::perms::group_read | fs::perms::others_read);
    // mkdtemp creates a folder that only its owner may enter, so the loop above opens the path
    // from the store up to the temporary home; without that the child would fail before it reached
    // -locked.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group is dropped first, because a process that has given up root may no longer change
      // its group. _exit ends the child without running the test program's exit handlers or
      // flushing its copied output buffers.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong result, 2: could not drop privileges";
  }
  // Access is given back so that the remove_all below can enter the folder and delete it.
  fs::permissions(root_ / "-locked", fs::perms::owner_all);

  fs::remove_all(home_ / ".claude");
  EXPECT_TRUE(claude_threads::list_threads(std::nullopt)->empty());
  EXPECT_TRUE(claude_threads::read_thread("abc", std::nullopt)->empty());
  // The path now exists but is no folder, and this too must count as an empty store.
  write_file(home_ / ".claude" / "projects", "a file where the store folder belongs");
  EXPECT_TRUE(claude_threads::list_threads(std::nullopt)->empty());
  unsetenv("HOME");
  // Without HOME the password database answers; it has no fixture, so only
  // check that nothing fails.
  EXPECT_TRUE(claude_threads::list_threads(std::nullopt).has_value());
}

// Rows are decoded one by one and a row may give several items or none. The broken line, the
// summary row without a message and the row whose message is a string give none, nor does the text
// block without text.
TEST_F(ClaudeStore, ReadThreadDecodesRowsInOrder) {
  thread("-a", "s1",
         R"({"type":"user","timestamp":"T1","message":{"role":"user","content":"hi"}})" "\n"
         R"({"type":"assistant","timestamp":"T2","message":{"role":"assistant","content":[{"type":"text","text":"one"},{"type":"tool_use","id":"c1","name":"Bash","input":{"command":"ls"}},{"type":"text","text":"two"},{"type":"text"}]}})" "\n"
         "{broken\n"
         R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]},{"type":"tool_result","tool_use_id":"c2","content":null},{"type":"tool_result"},{"type":"tool_result","tool_use_id":"c3","content":{"k":1}}]}})" "\n"
         R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"thinking","thinking":"hm"},{"text":"x"},{"type":"tool_use"}]}})" "\n"
         R"({"type":"user","timestamp":"T3","message":{"role":"user","content":[]}})" "\n"
         R"({"type":"system","message":{"role":"x","content":null}})" "\n"
         R"({"type":"summary","summary":"no message"})" "\n"
         R"({"type":"user","message":"not an object"})" "\n"
         R"({"message":{"content":""}})" "\n");

  auto items = claude_threads::read_thread("s1", std::nullopt);
  ASSERT_TRUE(items) << items.error().chain();
  // Items from one row share its time, as the three with T2 do. A result's text parts are joined
  // by newlines and its image is dropped, giving "a\nb"; null content becomes "null", absent
  // content "", and an object its JSON text. Unknown blocks are kept under "claude:" plus their
  // type, and a row whose content is an empty list or null is kept whole in the same way.
  std::vector<ThreadItem> want = {
      ThreadItem::Message{"user", {ContentPart::InputText{"hi"}}, "T1"},
      ThreadItem::Message{"assistant", {ContentPart::OutputText{"one"}}, "T2"},
      ThreadItem::FunctionCall{"Bash", Value::parse(R"({"command":"ls"})"), "c1", "T2"},
      ThreadItem::Message{"assistant", {ContentPart::OutputText{"two"}}, "T2"},
      ThreadItem::FunctionCallOutput{"c1", "a\nb", std::nullopt},
      ThreadItem::FunctionCallOutput{"c2", "null", std::nullopt},
      ThreadItem::FunctionCallOutput{"", "", std::nullopt},
      ThreadItem::FunctionCallOutput{"c3", R"({"k":1})", std::nullopt},
      ThreadItem::Other{"claude:thinking", Value::parse(R"({"type":"thinking","thinking":"hm"})"), std::nullopt},
      ThreadItem::Other{"claude:", Value::parse(R"({"text":"x"})"), std::nullopt},
      ThreadItem::FunctionCall{"", nullptr, std::nullopt, std::nullopt},
      ThreadItem::Other{"claude:user",
                        Value::parse(R"({"type":"user","timestamp":"T3","message":{"role":"user","content":[]}})"), "T3"},
      ThreadItem::Other{"claude:system", Value::parse(R"({"type":"system","message":{"role":"x","content":null}})"),
                        std::nullopt},
      ThreadItem::Message{"", {ContentPart::OutputText{""}}, std::nullopt},
  };
  // The sizes must match before the loop, which indexes items by the length of want.
  ASSERT_EQ(items->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*items)[i], want[i]) << "item " << i;

  // The adapter's incremental read and classification build on it.
  const AdapterPtr claude = AdapterRegistry::with_builtins().get("claude");
  // An earlier identity and a position are passed in, yet the whole thread comes back with reset
  // set and a fixed fallback identity. A caller must therefore replace the items it holds, not
  // append to them.
  auto delta = korvane::test::run_sync(claude->read_thread_delta("s1", std::nullopt, ThreadIdentity{"x", 9}, 5));
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->thread_id, "s1");
  EXPECT_EQ(delta->identity, (ThreadIdentity{"fallback", 0}));
  EXPECT_TRUE(delta->reset);
  ASSERT_EQ(delta->items.size(), want.size());
  EXPECT_EQ(delta->items[2].item, want[2]);
  EXPECT_EQ(korvane::test::run_sync(claude->classify_thread("s1", std::nullopt)), ThreadStatus::waiting);
  // A thread that has no file gets the same status as one that does.
  EXPECT_EQ(korvane::test::run_sync(claude->classify_thread("none", std::nullopt)), ThreadStatus::waiting);
}

TEST_F(ClaudeStore, ReadThreadSearchAndBadIds) {
  thread("-elsewhere", "abc", R"({"type":"user","message":{"role":"user","content":"found"}})" "\n");
  fs::create_directories(root_ / "-mine");
  // The workspace's own folder exists but has no such thread, so the search goes on to the other
  // project folders and finds it in -elsewhere.
  auto items = claude_threads::read_thread("abc", "/mine");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_TRUE(claude_threads::read_thread("missing", "/mine")->empty());
  EXPECT_TRUE(claude_threads::read_thread("missing", std::nullopt)->empty());

  // Ids that are not one plain path component never reach a path: a file
  // reachable through them exists but is not read.
  write_file(root_ / ".jsonl", R"({"type":"user","message":{"role":"user","content":"dot"}})" "\n");
  // Joined to -elsewhere, the id "sub/x" would name exactly this file. The empty result below thus
  // shows that the id was refused, not that the lookup found nothing.
  write_file(root_ / "-elsewhere" / "sub" / "x.jsonl", R"({"type":"user","message":{"role":"user","content":"sub"}})" "\n");
  write_file(home_ / ".claude" / "...jsonl", R"({"type":"user","message":{"role":"user","content":"up"}})" "\n");
  // Such ids give a successful empty read here, whereas send_turn reports them as errors.
  for (const char* id : {"", ".", "..", "sub/x", "../x", "a/b"}) {
    auto r = claude_threads::read_thread(id, std::nullopt);
    ASSERT_TRUE(r) << id;
    EXPECT_TRUE(r->empty()) << id;
  }

  // A thread file that exists but cannot be read fails the read.
  fs::create_directories(root_ / "-elsewhere" / "dir.jsonl");
  // A directory with a thread's name stands in for an unreadable file, because reading it as a
  // file fails even for root, which permissions would not stop.
  auto unreadable = claude_threads::read_thread("dir", std::nullopt);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read " + (root_ / "-elsewhere" / "dir.jsonl").string());
}

TEST_F(ClaudeStore, SendTurnRunsClaudeResumeInWorkspace) {
  fake_claude("exit 0\n");
  // The space in the folder name shows that the path reaches the process in one piece.
  fs::path ws = home_ / "work space";
  fs::create_directories(ws);
  std::vector<TurnInputItem> input = {TurnInputItem::InputText{"do it"}, TurnInputItem::InputImage{"file:///a.png"}};
  auto r = claude_threads::send_turn("0b0f6a8e-1d2c-4c6e-9a51-2f7d8e3c4b5a", ws.string(), input);
  ASSERT_TRUE(r) << r.error().chain();
  // The first line is the working folder, then one bracketed entry per argument. Text and image
  // are joined by a newline into one prompt, and of the two closing brackets one ends the image
  // note and the other comes from the script. The "--" ends the options, so a prompt that starts
  // with a dash is not taken for one.
  EXPECT_EQ(recorded(), ws.string() + "\n[--settings]\n[" + claude_gate::with_gate_settings({}, "", {})[1] + "]\n[--resume]\n[0b0f6a8e-1d2c-4c6e-9a51-2f7d8e3c4b5a]\n[-p]\n[--]\n[do it\n[image: file:///a.png]]\n");
}

TEST_F(ClaudeStore, SendTurnFailures) {
  fake_claude("echo 'No conversation found with session ID: x' >&2\nexit 2\n");
  auto exited = claude_threads::send_turn("x", std::nullopt, {TurnInputItem::InputText{"hi"}});
  ASSERT_FALSE(exited);
  // The message carries both the exit status and what the command wrote to its error output, so
  // the caller sees why it failed.
  EXPECT_EQ(exited.error().message(), "claude.send_turn: `claude` exited 2: No conversation found with session ID: x");

  // Bad input: nothing runs.
  fs::remove(home_ / "rec");
  // "-x" is a valid file name but would look like an option on the command line; the others are
  // not plain path components.
  for (const char* id : {"", "-x", "..", "a/b"}) {
    auto r = claude_threads::send_turn(id, std::nullopt, {TurnInputItem::InputText{"hi"}});
    ASSERT_FALSE(r) << id;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.error().message().rfind("invalid thread id", 0), 0u) << r.error().message();
  }
  // Input with only blank text is treated like no input at all.
  for (auto input : {std::vector<TurnInputItem>{}, std::vector<TurnInputItem>{TurnInputItem::InputText{" \n"}}}) {
    auto r = claude_threads::send_turn("x", std::nullopt, input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "empty turn input");
  }
  // The record of the first turn was deleted above, so a file here could only come from a run
  // started with bad input.
  EXPECT_FALSE(fs::exists(home_ / "rec"));

  // No claude on PATH.
  setenv("PATH", (home_ / "empty-bin").c_str(), 1);
  // PATH now holds a single folder that does not exist, so neither the fake nor an installed
  // command can be found.
  auto missing = claude_threads::send_turn("x", std::nullopt, {TurnInputItem::InputText{"hi"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("claude.send_turn: spawn `claude`: No such file or directory", 0), 0u)
      << missing.error().message();
}

TEST_F(ClaudeStore, SendTurnTimeOut) {
  // The short limits keep the test quick: one second for the run, and 200 milliseconds as the wait
  // after the request to terminate.
  es::oneshot_limits().timeout = std::chrono::seconds(1);
  korvane::process::limits().term_wait = std::chrono::milliseconds(200);
  // The script starts a background sleep, records both process ids and waits, so two processes are
  // alive when the time runs out. Stopping only the script would leave the sleep running for 30
  // seconds.
  fake_claude("sleep 30 & echo $! > \"" + (home_ / "child").string() + "\"\necho $$ > \"" +
              (home_ / "parent").string() + "\"\nwait\n");
  auto r = claude_threads::send_turn("x", std::nullopt, {TurnInputItem::InputText{"hi"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "claude.send_turn: `claude` did not finish within 1s");
  for (const char* name : {"parent", "child"}) {
    std::ifstream in(home_ / name);
    pid_t pid = 0;
    in >> pid;
    // If the script did not get as far as writing the file, pid stays 0 and the check below would
    // look at no real process.
    ASSERT_GT(pid, 0) << name;
    bool gone = false;
    // Polls for at most 100 times 20 milliseconds, about two seconds per process. That is far less
    // than the 30 second sleep, so a child that ended by itself cannot pass for one that was
    // stopped.
    for (int i = 0; i < 100 && !gone; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string all((std::istreambuf_iterator<char>(stat)), {});
      // The command name stands in parentheses and may itself contain one, so the last ")" is
      // sought. The state letter is two characters after it: in "123 (sleep) Z 1" the bracket is
      // at index 10 and the Z at 12.
      auto close = all.rfind(')');
      // An empty read means the process entry is gone. State Z also counts, since such a process
      // has ended and only waits for its parent to collect its status.
      gone = all.empty() || (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z');
      if (!gone) usleep(20000);
    }
    EXPECT_TRUE(gone) << name << " " << pid << " still running";
  }
}
