// Every tool's store in the form today's tool writes it beside the older form
// the readers have always read: small fixture trees (tests/agents/adapters/
// fixtures/<tool>/<form>) laid into a temporary HOME, then listed and read.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "agents/adapters/claude_threads.hpp"
#include "agents/adapters/codex_threads.hpp"
#include "agents/adapters/copilot_threads.hpp"
#include "agents/adapters/cursor_threads.hpp"
#include "agents/adapters/gemini_threads.hpp"
#include "agents/adapters/opencode_threads.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace kt = korvane::testing;
using namespace korvane::events;
using namespace korvane::agents::adapters;

namespace {

// A time that must be there but depends on the files' modification times.
const std::string kAnyTime = "*";

// One expected row of a listing, compared field by field with the ThreadInfo at the same index. An
// empty optional is a demand too: the reader must then report no value, so a row that leaves out
// the state fails if the reader invents one.
struct Listed {
  // The five values each row must give come first and the two with defaults last, so most rows
  // stop after the update time. A row that expects a state has to spell out archived as well, as
  // the Copilot rows do with false before "failed".
  Listed(std::string id, std::optional<std::string> title, std::optional<std::string> cwd,
         std::optional<std::string> created_at, std::optional<std::string> updated_at, bool archived = false,
         std::optional<std::string> state = std::nullopt)
      : id(std::move(id)), title(std::move(title)), cwd(std::move(cwd)), created_at(std::move(created_at)),
        updated_at(std::move(updated_at)), archived(archived), state(std::move(state)) {}
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> cwd;
  // Times are compared as text, not as instants: "2026-12-15T22:10:00Z" would not match an
  // expected "2026-12-15T22:10:00+00:00". The rows therefore also pin which notation each reader
  // passes on or builds. Only kAnyTime loosens this.
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  bool archived = false;
  std::optional<std::string> state;
};

// One fixture tree with all that is expected of it: the full listing for one workspace argument,
// and the items of a single thread out of that listing.
struct Form {
  // The last part of the fixture folder, "current" or "older"; it also names the form in failure
  // messages.
  const char* form;
  // Handed unchanged to the adapter's list function. Forms with a value exercise the call for one
  // workspace, those with nullopt the call without one.
  std::optional<std::string> workspace;
  std::vector<Listed> listed;  // in listing order
  // Only this thread's items are compared; the other listed threads are checked by their listing
  // row alone.
  std::string read_id;
  // Compared as a whole vector, so a missing, extra or reordered item fails the form, and so does
  // a changed time within a line.
  std::vector<std::string> items;  // support/store_fixture.hpp's item lines
};

// Gives all adapters one shape for check(). Some adapter functions return a plain vector and
// others a Result; the lambdas in each test unwrap the latter, so check() needs no case per tool.
struct Store {
  // Used twice: as the tool's folder under the fixtures and as the runtime_kind every listed
  // thread must carry. The two have to stay the same word.
  const char* tool;
  std::function<std::vector<ThreadInfo>(const std::optional<std::string>&)> list;
  std::function<std::vector<ThreadItem>(const std::string&)> read;
};

// Unwraps a Result inside a function that returns a value. ASSERT_* cannot be used there, since it
// returns void on failure, so a failed Result is recorded with EXPECT and the caller goes on with
// an empty T.
template <class T>
T value_or_fail(korvane::Result<T> r) {
  // The error is streamed only when the expectation fails, so error() is not touched on a
  // successful Result.
  EXPECT_TRUE(r) << r.error().chain();
  // After an error the empty vector usually makes the comparison in check() fail as well; the
  // first message, with the error chain, is then the one to read.
  return r ? std::move(*r) : T{};
}

// Keeps the environment of the test process apart from the stores under test. The adapters are
// given no directory, so HOME and the tools' own variables decide what they read; each test starts
// with these unset and leaves them as it found them.
class StoreFormats : public ::testing::Test {
 protected:
  // Runs before each test and clears every variable in kEnv, so that a CODEX_HOME set on the
  // developer's machine, for example, cannot lead a reader away from the temporary HOME.
  void SetUp() override {
    for (const char* name : kEnv) {
      const char* v = getenv(name);
      // The value is copied into a string before unsetenv, because the pointer from getenv need
      // not stay valid once the environment changes. nullopt records "was not set", which differs
      // from an empty value.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  // Runs even when an assertion ended the test body early, so the HOME set by check() and the
  // CODEX_HOME set by the Codex test do not reach later tests.
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      // A variable that was set but empty comes back as set and empty; only one that was absent is
      // unset. The 1 makes setenv overwrite what the test left there.
      if (v) setenv(name, v->c_str(), 1);
      else unsetenv(name);
    }
  }

  // Takes each form through the same steps: new home, fixture copied in, listing compared row by
  // row, one thread read. The order matters, as HOME must point at the filled tree before either
  // adapter function is called.
  void check(const Store& store, const std::vector<Form>& forms) {
    for (const Form& f : forms) {
      // Puts the tool and form, such as "codex older", in front of each failure in this pass; the
      // line numbers alone are the same for all tools.
      SCOPED_TRACE(std::string(store.tool) + " " + f.form);
      // Made anew inside the loop, so the files of one form can never turn up in the listing of
      // the next.
      kt::TempDir home;
      setenv("HOME", home.path().c_str(), 1);
      kt::install_store_fixture(kt::store_fixture_dir(store.tool, f.form), home.path());
      const auto threads = store.list(f.workspace);
      // The sizes must match before the loop below indexes f.listed with the positions of threads.
      // A mismatch returns from check() and skips the remaining forms, but the calling test
      // carries on after its check() call.
      ASSERT_EQ(threads.size(), f.listed.size());
      for (std::size_t i = 0; i < threads.size(); ++i) {
        const ThreadInfo& got = threads[i];
        const Listed& want = f.listed[i];
        // Names the row by index and by the id actually found, which shows at once whether a
        // failure is a wrong field or two threads in the wrong order.
        SCOPED_TRACE("thread " + std::to_string(i) + " " + got.id);
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.title, want.title);
        EXPECT_EQ(got.cwd, want.cwd);
        // Applies one rule to both times. The pairs hold pointers, so g and w refer to the
        // optionals in got and want without copying them.
        for (auto [g, w] : {std::pair{&got.created_at, &want.created_at}, std::pair{&got.updated_at, &want.updated_at}}) {
          // With "*" any value passes but an absent one fails. Otherwise the optionals are
          // compared directly, so two empty ones are equal: the older Cursor row expects no
          // creation time and some update time.
          if (w->has_value() && **w == kAnyTime) EXPECT_TRUE(g->has_value());
          else EXPECT_EQ(*g, *w);
        }
        EXPECT_EQ(got.archived, want.archived);
        EXPECT_EQ(got.state, want.state);
        EXPECT_EQ(got.runtime_kind, store.tool);
        // Shows that the thread came from this pass's home and not from another store that happens
        // to hold similar data.
        EXPECT_TRUE(got.source_path.starts_with(home.path().string())) << got.source_path;
      }
      // Reached even when field checks above failed, since those are EXPECTs, so one run reports
      // both listing and item differences.
      EXPECT_EQ(kt::item_lines(store.read(f.read_id)), f.items);
    }
  }

 private:
  // Every variable the fixture clears and restores. A test that sets another one, or an adapter
  // that starts to look at another one, needs it added here. The entries are string literals, so
  // saved_ can keep the bare pointers.
  static constexpr const char* kEnv[] = {"HOME", "GEMINI_CLI_HOME", "CODEX_HOME", "OPENCODE_DATA_DIR", "XDG_CONFIG_HOME"};
  // Filled in SetUp with one entry per name in kEnv and read back in TearDown; the second member
  // is nullopt for a variable that was not set.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace

// Gemini's listing must merge two files of one chat and still give exactly two rows, so a chat
// listed twice already fails on the count.
TEST_F(StoreFormats, Gemini) {
  // Both Gemini functions return their vectors directly, so nothing has to be unwrapped; problems
  // can only show up as missing rows or items.
  Store store{"gemini", [](const auto& ws) { return gemini_threads::list_threads(ws); },
              [](const std::string& id) { return gemini_threads::read_thread(id, std::nullopt); }};
  // In the current form the first row's times, 22:09:12.489 and 22:09:13.274, are those of its
  // first and last items. In the older form the reasoning of 10:00:30 follows the answer of
  // 10:01:00: the expected order is the one the reader builds from the document, and sorting items
  // by time would break it.
  check(store,
        {
            // A chat log: metadata, a context snapshot, an updated message,
            // a notice, a history rewrite, a rewind; the folder named
            // through projects.json. The older document of the same chat
            // lies beside the log it was resumed into, and another chat's
            // update time falls between the two: the chat is listed once,
            // from its log.
            {"current",
             std::nullopt,
             {{"b820b082-5e58-4cbd-8bd6-9fe898f44055", "list the files", "/work/app", "2026-12-15T22:09:12.489Z",
               "2026-12-15T22:09:13.274Z"},
              {"5d6e7f80-0000-4000-8000-000000000002", "what is in a.txt?", "/work/app", "2026-12-12T08:00:00.000Z",
               "2026-12-12T08:00:02.000Z"}},
             "b820b082-5e58-4cbd-8bd6-9fe898f44055",
             {
                 "context user: <session_context>\nThis is the Gemini CLI.\n</session_context> @2026-12-15T22:09:12.489Z",
                 "user: list the files @2026-12-15T22:09:12.503Z",
                 "reasoning: I will list the folder. | Checking @2026-12-15T22:09:12.600Z",
                 R"(call list_directory#list_directory_1 {"dir_path":"."} @2026-12-15T22:09:12.635Z)",
                 "output #list_directory_1: a.txt @2026-12-15T22:09:12.635Z",
                 R"(call read_file#read_file_2 {"file_path":"nope.txt"} @2026-12-15T22:09:12.635Z)",
                 "output #read_file_2: File not found: nope.txt (no such file) @2026-12-15T22:09:12.635Z",
                 "assistant: There is one file: a.txt. @2026-12-15T22:09:13.274Z",
             }},
            // One JSON document in a folder named by the directory's hash.
            {"older",
             "/work/old",
             {{"0a1b2c3d-0000-4000-8000-000000000001", "fix the build", "/work/old", "2025-01-01T10:00:00.000Z",
               "2025-01-01T10:05:00.000Z"}},
             "0a1b2c3d-0000-4000-8000-000000000001",
             {
                 "user: fix the build @2025-01-01T10:00:00.000Z",
                 "assistant: Done. @2025-01-01T10:01:00.000Z",
                 "reasoning: Checking the makefile @2025-01-01T10:00:30.000Z",
                 R"(call run_shell_command#c1 {"command":"make"} @2025-01-01T10:01:00.000Z)",
                 "output #c1: ok @2025-01-01T10:01:00.000Z",
             }},
        });
}

// Besides the two forms, this test reads a second thread of the current form and moves the store,
// which is why it lays out the fixture once more after check().
TEST_F(StoreFormats, Codex) {
  // A database or rollout that cannot be read comes back as an error here, and value_or_fail turns
  // it into a test failure with the whole error chain.
  Store store{"codex", [](const auto& ws) { return value_or_fail(codex_threads::list_threads(ws)); },
              [](const std::string& id) { return value_or_fail(codex_threads::read_thread(id, std::nullopt)); }};
  // The current rows run from the latest update to the earliest, from 16 December back to 1
  // October, and the archived thread is listed among them with its flag set. Tool arguments are
  // expected as a quoted JSON string, for instance "{\"cmd\":\"make test\"}", because the reader
  // keeps the string it finds and does not parse it into an object.
  check(store,
        {
            // The state database titles and dates every thread: the user's
            // name first, then the tool's title; a compressed rollout; an
            // archived one kept outside the sessions tree; a thread the
            // database does not know yet takes its first question.
            {"current",
             "/work/app",
             {
                 {"019b0000-3333-7000-8000-000000000004", "add a changelog", "/work/app", "2026-12-16T07:00:00.000Z",
                  "2026-12-16T07:00:00.000Z"},
                 {"01a27bc0-ac69-7eb0-82e3-fa9bf6c7f4ba", "Fix the parser", "/work/app", "2026-12-15T22:09:14.347Z",
                  "2026-12-15T22:10:00+00:00"},
                 {"019a4a10-1111-7000-8000-000000000002", "Main walkthrough", "/work/app", "2026-11-01T08:00:00.000Z",
                  "2026-11-01T08:01:40+00:00"},
                 {"019a4a10-2222-7000-8000-000000000003", "Old spike", "/work/app", "2026-10-01T08:00:00.000Z",
                  "2026-10-01T08:01:40+00:00", true},
             },
             "01a27bc0-ac69-7eb0-82e3-fa9bf6c7f4ba",
             {
                 "context developer: <skills_instructions>\n## Skills\nNo skills are installed.\n</skills_instructions> "
                 "@2026-12-15T22:09:14.449Z",
                 "context user: <environment_context>\n  <cwd>/work/app</cwd>\n</environment_context> @2026-12-15T22:09:14.450Z",
                 "user: fix the parser please @2026-12-15T22:09:14.457Z",
                 R"(call apply_patch#call_1 "*** Begin Patch\n*** Update File: parser.c\n-a\n+b\n*** End Patch\n" @2026-12-15T22:09:14.500Z)",
                 "output #call_1: Success. Updated the following files:\nM parser.c\n @2026-12-15T22:09:14.510Z",
                 R"(call exec_command#call_2 "{\"cmd\":\"make test\"}" @2026-12-15T22:09:14.520Z)",
                 "output #call_2: Process exited with code 0\n[image] @2026-12-15T22:09:14.530Z",
                 "assistant: Fixed. @2026-12-15T22:09:14.540Z",
                 "other event:task_complete @2026-12-15T22:09:14.541Z",
             }},
            // Rollouts and the index of renamed threads only.
            {"older",
             std::nullopt,
             {{"0194a1b2-0000-7000-8000-00000000000a", "Build fix", "/work/old", "2025-01-01T10:00:00.000Z",
               "2025-01-01T10:30:00Z"}},
             "0194a1b2-0000-7000-8000-00000000000a",
             {
                 "user: fix the build @2025-01-01T10:00:01.000Z",
                 R"(call shell#call_a "{\"command\":[\"make\"]}" @2025-01-01T10:00:02.000Z)",
                 R"(output #call_a: {"output":"ok","metadata":{"exit_code":0}} @2025-01-01T10:00:03.000Z)",
                 "other event:agent_message @2025-01-01T10:00:04.000Z",
             }},
        });
  // The compressed rollout reads like a plain one.
  kt::TempDir home;
  // HOME still names the last directory check() used, so it has to be pointed at the new one
  // before the store is read again.
  setenv("HOME", home.path().c_str(), 1);
  kt::install_store_fixture(kt::store_fixture_dir("codex", "current"), home.path());
  // check() compared only this thread's listing row; here its items are compared too.
  EXPECT_EQ(kt::item_lines(store.read("019a4a10-1111-7000-8000-000000000002")),
            (std::vector<std::string>{"user: explain main.c @2026-11-01T08:00:01.000Z",
                                      "reasoning: Reading main.c @2026-11-01T08:00:02.000Z",
                                      "assistant: It parses flags. @2026-11-01T08:00:03.000Z"}));
  // CODEX_HOME moves the whole store.
  fs::rename(home.path() / ".codex", home.path() / "moved");
  // With .codex renamed and CODEX_HOME cleared by SetUp, nothing is left at the default place.
  // value_or_fail makes this stricter than it looks: a store that does not exist must be an empty
  // success, not an error.
  EXPECT_TRUE(store.list(std::nullopt).empty());
  // Set without a restore here; TearDown takes it back because the name is in kEnv.
  setenv("CODEX_HOME", (home.path() / "moved").c_str(), 1);
  EXPECT_EQ(store.list(std::nullopt).size(), 3u);  // the database still names the old folder for one
}

// Covers which rows of a Claude session count as talk, which as context and which give nothing,
// and where the title and times come from when several rows could supply them.
TEST_F(StoreFormats, Claude) {
  // Both functions return a Result, so an unreadable session file would be reported with its error
  // and not pass for an empty thread.
  Store store{"claude", [](const auto& ws) { return value_or_fail(claude_threads::list_threads(ws)); },
              [](const std::string& id) { return value_or_fail(claude_threads::read_thread(id, std::nullopt)); }};
  // The row of the thread that is read starts at 10:00:01 and ends at 10:00:07, the times of its
  // first and last items, so rows without a time must not disturb either end. One assistant turn
  // can give several items: the text and the Bash call both carry 10:00:04.
  check(store,
        {
            // Bookkeeping rows without a time first, harness text before
            // the question, the user's and the tool's titles, request copies,
            // sub-agent transcripts beside and below the session. Rows
            // without a message give no items; meta rows, a finished
            // background task's notice and the stand-in reply are context.
            {"current",
             std::nullopt,
             {
                 {"6a1d2e3f-0000-4000-8000-0000000000bb", "Rename the verbose flag", "/work/app",
                  "2026-01-06T09:00:00.000Z", "2026-01-06T09:00:05.000Z"},
                 {"5f0c2d1e-7a4b-4c3d-9e8f-112233445566", "Test fixes", "/work/app", "2026-01-05T10:00:01.000Z",
                  "2026-01-05T10:00:07.000Z"},
             },
             "5f0c2d1e-7a4b-4c3d-9e8f-112233445566",
             {
                 "context user: <local-command-caveat>Caveat: The messages below were generated by the user while running local "
                 "commands.</local-command-caveat> @2026-01-05T10:00:01.000Z",
                 "user: <command-name>/model</command-name>\n<command-message>model</command-message> "
                 "@2026-01-05T10:00:02.000Z",
                 "user: make the tests pass @2026-01-05T10:00:03.000Z",
                 "assistant: Running them. @2026-01-05T10:00:04.000Z",
                 R"(call Bash#toolu_1 {"command":"make test"} @2026-01-05T10:00:04.000Z)",
                 "output #toolu_1: all passed @2026-01-05T10:00:05.000Z",
                 "context user: <task-notification>\n<task-id>b1</task-id>\n<status>completed</status>\n<summary>"
                 "Background command \"make watch\" completed</summary>\n</task-notification> @2026-01-05T10:00:06.000Z",
                 "context assistant: No response requested. @2026-01-05T10:00:07.000Z",
             }},
            // A summary row titles a thread of older versions; without one the
            // first question does.
            {"older",
             std::nullopt,
             {
                 {"0b1c2d3e-0000-4000-8000-0000000000dd", "what does main do?", "/work/old", "2025-01-02T10:00:00.000Z",
                  "2025-01-02T10:00:01.000Z"},
                 {"0b1c2d3e-0000-4000-8000-0000000000cc", "Build fix for the old tree", "/work/old",
                  "2025-01-01T10:00:00.000Z", "2025-01-01T10:00:02.000Z"},
             },
             "0b1c2d3e-0000-4000-8000-0000000000cc",
             {
                 "user: fix the build @2025-01-01T10:00:00.000Z",
                 R"(call Bash#toolu_a {"command":"make"} @2025-01-01T10:00:01.000Z)",
                 "output #toolu_a: ok @2025-01-01T10:00:02.000Z",
             }},
        });
  EXPECT_TRUE(store.read("agent-9f8e7d6c").empty());
}

// Copilot is one of the two tools whose rows expect a state, so these rows pass all seven values.
TEST_F(StoreFormats, Copilot) {
  // Only reading can return an error here; listing returns its vector directly.
  Store store{"copilot", [](const auto& ws) { return copilot_threads::list_threads(ws); },
              [](const std::string& id) { return value_or_fail(copilot_threads::read_thread(id, std::nullopt)); }};
  // The bytes ef bf bd in the output of tc1 are U+FFFD, the replacement character, standing where
  // the emoji was cut, so the item stays valid UTF-8. In the older form the update time is
  // 10:00:00 although the last item is from 10:00:05: it is not derived from the last event.
  check(store,
        {
            // Named sessions, tool execution events, ephemeral events, a
            // tool output cut inside an emoji, a shutdown; a session whose
            // last turn failed before it shut down.
            {"current",
             "/work/app",
             {{"9c8b7a6d-0000-4000-8000-0000000000c3", "Add a retry", "/work/app", "2026-01-11T10:00:00.000Z",
               "2026-01-11T10:02:00.000Z", false, "failed"},
              {"3f2a1b0c-0000-4000-8000-0000000000c1", "Fix login", "/work/app", "2026-01-10T09:00:00.000Z",
               "2026-01-10T09:05:00.000Z", false, "completed"}},
             "3f2a1b0c-0000-4000-8000-0000000000c1",
             {
                 "other copilot:session.start @2026-01-10T09:00:00.000Z",
                 "user: fix the login @2026-01-10T09:00:01.000Z",
                 "assistant: Let me look. @2026-01-10T09:00:03.000Z",
                 R"(call bash#tc1 {"command":"ls src"} @2026-01-10T09:00:03.100Z)",
                 "output #tc1: login.ts \xef\xbf\xbd @2026-01-10T09:00:03.200Z",
                 R"(call view#tc2 {"path":"src/missing.ts"} @2026-01-10T09:00:04.000Z)",
                 "output #tc2: Path does not exist @2026-01-10T09:00:04.100Z",
                 "assistant: Fixed the login check. @2026-01-10T09:00:05.000Z",
                 "other copilot:session.shutdown @2026-01-10T09:05:00.000Z",
             }},
            {"older",
             std::nullopt,
             {{"7e6d5c4b-0000-4000-8000-0000000000c2", "Build fix", "/work/old", "2025-01-01T10:00:00Z",
               "2025-01-01T10:00:00Z", false, "failed"}},
             "7e6d5c4b-0000-4000-8000-0000000000c2",
             {
                 "user: fix the build @2025-01-01T10:00:01Z",
                 R"(call bash#c1 {"command":"make"} @2025-01-01T10:00:02Z)",
                 "output #c1: ok @2025-01-01T10:00:03Z",
                 "assistant: Done. @2025-01-01T10:00:04Z",
                 "other copilot:session.error @2025-01-01T10:00:05Z",
             }},
        });
}

// Opencode times are all expected with "+00:00" and whole seconds, in the listing as well as in
// the items.
TEST_F(StoreFormats, Opencode) {
  Store store{"opencode", [](const auto& ws) { return value_or_fail(opencode_threads::list_threads(ws)); },
              [](const std::string& id) { return value_or_fail(opencode_threads::read_thread(id, std::nullopt)); }};
  // The session with the placeholder title is listed as "app", the last part of its folder
  // /work/app. A turn that failed before any part still yields an assistant item holding the error
  // text. In the older form "Done." at 10:00:01 comes after a tool output at 10:00:02, so items
  // follow the order of the parts and not their times.
  check(store,
        {
            // Tool parts with their own call ids and times, a failed call
            // with its error as the output, a turn that failed before any
            // part; a session still under its placeholder title.
            {"current",
             std::nullopt,
             {
                 {"ses_b2", "app", "/work/app", "2026-01-11T08:00:00+00:00", "2026-01-11T08:01:00+00:00"},
                 {"ses_a1", "Fix flaky test", "/work/app", "2026-01-10T09:00:00+00:00", "2026-01-10T09:05:00+00:00"},
             },
             "ses_a1",
             {
                 "user: the login test is flaky @2026-01-10T09:00:00+00:00",
                 "other opencode:step-start @2026-01-10T09:00:01+00:00",
                 R"(call bash#call_A {"command":"npm test"} @2026-01-10T09:00:02+00:00)",
                 "output #call_A: 1 failing @2026-01-10T09:00:02+00:00",
                 R"(call bash#call_B {"command":"npm test -- --retry"} @2026-01-10T09:00:05+00:00)",
                 "output #call_B: all passing @2026-01-10T09:00:05+00:00",
                 R"(call read#call_C {"filePath":"missing.ts"} @2026-01-10T09:00:06+00:00)",
                 "output #call_C: File not found: missing.ts @2026-01-10T09:00:06+00:00",
                 "assistant: The test needed a retry. @2026-01-10T09:00:09+00:00",
                 "user: try again @2026-01-10T09:01:40+00:00",
                 "assistant: Rate limit exceeded @2026-01-10T09:01:41+00:00",
                 "user: are you there? @2026-01-10T09:03:20+00:00",
             }},
            {"older",
             std::nullopt,
             {{"ses_old", "Build fix", "/work/old", "2025-01-01T10:00:00+00:00", "2025-01-01T10:05:00+00:00"}},
             "ses_old",
             {
                 "user: fix the build @2025-01-01T10:00:00+00:00",
                 R"(call bash#t1 {"command":"make"} @2025-01-01T10:00:02+00:00)",
                 "output #t1: ok @2025-01-01T10:00:02+00:00",
                 "assistant: Done. @2025-01-01T10:00:01+00:00",
             }},
        });
}

// Cursor's item lines carry no "@" and time at the end, unlike those of the other tools, so a
// reader that began to fill in times would fail both forms.
TEST_F(StoreFormats, Cursor) {
  Store store{"cursor", [](const auto& ws) { return value_or_fail(cursor_threads::list_threads(ws)); },
              [](const std::string& id) { return value_or_fail(cursor_threads::read_thread(id, std::nullopt)); }};
  // The two forms differ in what a listing can tell: the current one gives both times and a state,
  // while the older one gives no creation time and no state, and its update time depends on when
  // the fixture was copied.
  check(store,
        {
            // The question wrapped with the agent's own context.
            {"current",
             "/work/app",
             {{"c0ffee00-0000-4000-8000-0000000000e1", "rename the submit button", "/work/app",
               "2026-01-10T09:00:00+00:00", "2026-01-10T09:05:00+00:00", false, "completed"}},
             "c0ffee00-0000-4000-8000-0000000000e1",
             {
                 "user: rename the submit button",
                 "assistant: Renaming it.",
                 R"(call Edit#tool_1 {"path":"button.tsx"})",
                 "output #tool_1: edited",
                 "assistant: Done.",
             }},
            {"older",
             std::nullopt,
             {{"0ld00000-0000-4000-8000-0000000000e2", "rename the old button", "/work/old", std::nullopt, kAnyTime}},
             "0ld00000-0000-4000-8000-0000000000e2",
             {
                 "user: rename the old button",
                 "assistant: Renamed.",
             }},
        });
}
