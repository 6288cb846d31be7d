// The session and runtime registry commands through the headless shell's
// command path, with a real runtime manager on a temporary HOME and shell
// sessions or fake agent tools written by the tests.
#include "commands/session_commands.hpp"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "agents/runtime_scanner.hpp"
#include "core/config.hpp"
#include "core/session.hpp"
#include "core/startup_state.hpp"
#include "runtime/manager.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace korvane::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testing::CommandShell;
using korvane::testing::error_text;
using korvane::testing::result_of;
using korvane::testing::ScopedEnv;
using korvane::testing::TempDir;
using korvane::testing::TempHome;
using korvane::testing::write_file;

using korvane::testing::eventually;

using korvane::testing::read_text;

// A headless shell with the shared states start-up registers: a runtime
// manager over ~/.korvane of a temporary HOME and an AppState.
class CommandsTest : public ::testing::Test {
 protected:
  // Builds the manager on the pool and blocks on the future until it is ready. The test's own
  // thread is not one of the pool's threads, so waiting here does not hold up the work it waits
  // for.
  CommandsTest() {
    fs::create_directories(home_.config_dir());
    runtime::RuntimeManager::Options options;
    options.executor = pool_.get_executor();
    manager_ = boost::asio::co_spawn(pool_, runtime::RuntimeManager::new_inner(home_.config_dir(), nullptr, options),
                                     boost::asio::use_future)
                   .get();
    config_ = std::make_shared<ConfigLock>(AppConfig::defaults());
    // The API client and the daemon are null: commands tested with this fixture have to work
    // without either.
    shell_.app()->manage(std::make_shared<AppState>(AppState{config_, nullptr, nullptr, session::new_shared_session()}));
    // The shell gets the same manager the fixture holds, which lets wait_ended look at the
    // sessions the commands start.
    shell_.app()->manage(manager_);
  }
  // Shuts down sessions a test left running. This has to happen in the destructor body, while the
  // pool that runs the shutdown and the folder the manager works in still exist.
  ~CommandsTest() override {
    boost::asio::co_spawn(pool_, manager_->shutdown_all(), boost::asio::use_future).get();
  }

  json::Value ok(const std::string& name, json::Value args) { return result_of(shell_.invoke(name, std::move(args))); }
  std::string err(const std::string& name, json::Value args) { return error_text(shell_.invoke(name, std::move(args))); }

  // Starts a shell session running `script` in a workspace of the HOME.
  json::Value start_shell(const std::string& script, json::Value extra = json::Value::object()) {
    fs::create_directories(home_.path() / "ws");
    json::Value args{{"runtime_kind", "shell"}, {"workspace_path", (home_.path() / "ws").string()}, {"prompt", script}};
    // Assigning by key lets extra replace a default as well as add to it.
    for (auto& [k, v] : extra.items()) args[k] = v;
    return ok("runtime_create_session", {{"args", args}});
  }
  // A session counts as ended once the manager no longer holds a handle for it. Stopping and
  // exiting are asynchronous, so tests wait here before they check a final state or retry a
  // session. The result is false if that does not happen in time, so callers should assert it.
  bool wait_ended(const std::string& id) {
    return eventually([&] { return !manager_->handles.contains(id); });
  }

  // The declaration order matters on the way out: the shell and the manager are released before
  // the pool, and the temporary home goes last.
  TempHome home_;
  boost::asio::thread_pool pool_{3};
  std::shared_ptr<runtime::RuntimeManager> manager_;
  SharedConfig config_;
  CommandShell shell_;
};

TEST(CreateSessionPayloadTest, OverridesMergeIntoThePostSessionOptions) {
  auto read = [](const std::string& text) {
    auto doc = json::parse(text);
    EXPECT_TRUE(doc);
    return json::read_node<RuntimeCreateSessionPayload>(*doc);
  };
  // Left without braces so that each case can append its own fields and close the object.
  const std::string base = R"("runtime_kind":"shell","workspace_path":"/w","prompt":"p")";
  using Opts = events::PostSessionOptions;
  // The option values are positional: auto_test, auto_commit, auto_pr, the test command, the
  // commit template, the pull request title and its body. In the first case auto_test is sent as
  // true and overridden to false, while auto_commit and the template "c" stay, which gives {false,
  // true, false, none, "c", none, none}.
  struct Case {
    std::string extra;
    std::optional<Opts> options;
  } cases[] = {
      // An override replaces its field; the others keep the sent values.
      {R"("post_session_options":{"auto_test":true,"auto_commit":true,"commit_message_template":"c"},"auto_test":false)",
       Opts{false, true, false, std::nullopt, "c", std::nullopt, std::nullopt}},
      // No options sent: all-off options with the override.
      {R"("auto_pr":true)", Opts{false, false, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      // test_cmd fills test_cmd_override; a top-level test_cmd_override is ignored.
      {R"("test_cmd":"make check","test_cmd_override":"ignored","pr_title_template":"t","pr_body_template":"b")",
       Opts{false, false, false, "make check", std::nullopt, "t", "b"}},
      // No override (or only nulls): the options exactly as sent, absent included.
      {R"("auto_test":null,"test_cmd":null)", std::nullopt},
      {R"("post_session_options":{"auto_commit":true})",
       Opts{false, true, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto p = read("{" + base + "," + c.extra + "}");
    ASSERT_TRUE(p) << c.extra << ": " << p.error().message();
    // A null override counts as not sent. The case with nothing but nulls therefore keeps the
    // options absent instead of creating an all-off set.
    EXPECT_EQ(p->merged().post_session_options, c.options) << c.extra;
    EXPECT_EQ(p->merged().prompt, "p");
  }
  // The text "yes" is not turned into a boolean; the whole payload is refused.
  auto bad = read("{" + base + R"(,"auto_test":"yes"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid type: string \"yes\", expected a boolean");
}

TEST(RunSkillPromptTest, ParamsArePrettyWithSortedKeys) {
  // The backtick inside the skill name shows that the name goes into the prompt as it is, without
  // escaping.
  const std::string head =
      "Invoke the local skill `re`view` now, non-interactively, with these parameters (JSON). Do exactly what the "
      "skill defines; when done, the skill writes results back to the backend API itself.\n\nparams = ";
  // The input has limit before label and the output has them sorted, so the same parameters give
  // the same prompt whatever order they were sent in.
  EXPECT_EQ(build_run_skill_prompt("re`view", json::Value::parse(R"({"limit":5,"label":"fix"})")),
            head + "{\n  \"label\": \"fix\",\n  \"limit\": 5\n}");
  EXPECT_EQ(build_run_skill_prompt("re`view", json::Value(nullptr)), head + "null");
  EXPECT_EQ(build_run_skill_prompt("re`view", json::Value::object()), head + "{}");
  // Empty arrays stay on one line, while arrays and objects with content are spread out, two
  // spaces deeper at each level.
  EXPECT_EQ(build_run_skill_prompt("re`view", json::Value::parse(R"([1.5,[],{"b":[true]}])")),
            head + "[\n  1.5,\n  [],\n  {\n    \"b\": [\n      true\n    ]\n  }\n]");
  // A plain name is a single folder name: both kinds of slash are refused, and so are the two dot
  // names. Dots inside a longer name are fine, as in "my-skill.v2".
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(is_plain_skill_name(bad)) << bad;
  EXPECT_TRUE(is_plain_skill_name("my-skill.v2"));
}

TEST_F(CommandsTest, CreateSessionArgumentsAndStartErrors) {
  // This prefix marks errors from decoding the arguments. Errors raised by the command itself,
  // such as the unknown kind below, come without it.
  const std::string pre = "invalid args `args` for command `runtime_create_session`: ";
  // This payload must be an object. Other commands, such as runtime_get_session, also accept their
  // fields as an array in order.
  EXPECT_EQ(err("runtime_create_session", {{"args", json::Value::parse(R"(["shell","/w","p"])")}}),
            pre + "invalid type: sequence, expected struct RuntimeCreateSessionPayload");
  EXPECT_EQ(err("runtime_create_session", {{"args", {{"runtime_kind", "shell"}, {"workspace_path", "/w"}}}}),
            pre + "missing field `prompt`");
  EXPECT_EQ(err("runtime_create_session", json::Value::object()),
            pre + "command runtime_create_session missing required key args");
  EXPECT_EQ(err("runtime_create_session",
                {{"args", {{"runtime_kind", "nope"}, {"workspace_path", "/w"}, {"prompt", "p"}}}}),
            "runtime kind nope not registered");
  EXPECT_EQ(err("runtime_create_session", {{"args",
                                            {{"runtime_kind", "shell"},
                                             {"workspace_path", "/w"},
                                             {"prompt", "p"},
                                             {"session_id_override", "abc"}}}}),
            "invalid session_id: must be a UUID");
}

TEST_F(CommandsTest, StartTypeStopAndQueryALiveSession) {
  // cat stays alive while its input is open and repeats each line it reads, so the session can be
  // typed into, and the typed text turns up in its output.
  auto started = start_shell("cat", {{"project_id", "proj"}, {"auto_commit", true}});
  const std::string id = started.value("id", "");
  ASSERT_FALSE(id.empty()) << json::dump(started);
  EXPECT_EQ(started["runtime_kind"], "shell");
  EXPECT_EQ(started["project_id"], "proj");

  EXPECT_EQ(ok("runtime_send_input", {{"args", {{"session_id", id}, {"text", "hello"}}}}), json::Value(nullptr));
  EXPECT_EQ(ok("runtime_get_session", {{"args", json::Value::array({id})}})["id"], id);

  // Listing: no filter, null, {} and a matching kind list it; another case does not.
  for (json::Value filter : {json::Value(nullptr), json::Value::object(), json::Value{{"runtime_kind", nullptr}},
                             json::Value{{"runtime_kind", "shell"}}}) {
    auto list = ok("runtime_list_sessions", {{"filter", filter}});
    ASSERT_EQ(list.size(), 1u) << json::dump(filter);
    EXPECT_EQ(list[0]["id"], id);
  }
  EXPECT_EQ(ok("runtime_list_sessions", json::Value::object()).size(), 1u);
  // The kind is compared with its case, and a filter that matches nothing gives an empty list, not
  // an error.
  EXPECT_EQ(ok("runtime_list_sessions", {{"filter", {{"runtime_kind", "Shell"}}}}), json::Value::array());

  // The stdin reached the child: its output is in the event log.
  const std::string log = (home_.config_dir() / "runtime_sessions" / id / "events.jsonl").string();
  // The output takes its way through the child and the log writer, so the test polls the file
  // instead of reading it once.
  ASSERT_TRUE(eventually([&] { return read_text(log).find("\"line\":\"hello\"") != std::string::npos; })) << read_text(log);

  // The unknown key "further" is ignored. The answer comes while the session is still "stopping",
  // so the test has to wait for the end before it goes on.
  auto stopping = ok("runtime_stop_session", {{"args", {{"session_id", id}, {"further", 1}}}});
  EXPECT_EQ(stopping["state"], "stopping");
  ASSERT_TRUE(wait_ended(id));
  EXPECT_EQ(err("runtime_stop_session", {{"args", json::Value::array({id})}}), "session " + id + " is not running");
  EXPECT_EQ(err("runtime_send_input", {{"args", {{"session_id", id}, {"text", "x"}}}}),
            "session " + id + " is not running");
  // An ended session can no longer be stopped or typed into, but it can still be looked up, now as
  // "stopped".
  EXPECT_EQ(ok("runtime_get_session", {{"args", {{"session_id", id}}}})["state"], "stopped");

  // Another textual form of the id passes the check but is not the session.
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(err("runtime_get_session", {{"args", {{"session_id", upper}}}}), "session " + upper + " not found");
  // The id in braces passes the UUID check as well. The lookup compares the text as given, so it
  // finds nothing.
  EXPECT_EQ(err("runtime_stop_session", {{"args", {{"session_id", "{" + id + "}"}}}}),
            "session {" + id + "} is not running");

  // The log of the ended session reads in windows of lines.
  auto all = ok("runtime_read_session_log", {{"args", {{"session_id", id}}}});
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0]["type"], "session_started");
  // The array holds the id, the offset and the limit. Skipping one line and reading one gives the
  // second event, which must equal all[1].
  auto window = ok("runtime_read_session_log", {{"args", json::Value::parse("[\"" + id + "\", 1, 1]")}});
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0], all[1]);
  // A limit of 0 means no events, not an unlimited read.
  EXPECT_EQ(ok("runtime_read_session_log", {{"args", {{"session_id", id}, {"limit", 0}}}}), json::Value::array());
}

TEST_F(CommandsTest, SessionArgumentErrors) {
  // A valid UUID that belongs to no session: calls using it pass the id check and fail at the
  // lookup that follows.
  const std::string uuid = "0d9c7a52-2f4e-4a7b-9d7e-0c1b2a3d4e5f";
  // The cases follow the order of the checks: first the arguments are decoded, then the id has to
  // be a UUID, then the session or request is looked up. An unknown key in an object is ignored,
  // so {"session_id": "abc", "x": 1} fails on the id, while a surplus array element is already a
  // decoding error. The terminal command has one more check: braces and the urn form count as
  // UUIDs but are refused as part of a tmux name.
  struct Case {
    std::string command;
    json::Value args;
    std::string error;
  } cases[] = {
      {"runtime_stop_session", json::Value::object(),
       "invalid args `args` for command `runtime_stop_session`: command runtime_stop_session missing required key args"},
      {"runtime_stop_session", {{"args", {{"session_id", "abc"}, {"x", 1}}}}, "invalid session_id: must be a UUID"},
      {"runtime_stop_session", {{"args", json::Value::array({uuid, "x"})}},
       "invalid args `args` for command `runtime_stop_session`: invalid length 2, expected fewer elements in array"},
      {"runtime_stop_session", {{"args", json::Value::array({uuid})}}, "session " + uuid + " is not running"},
      {"runtime_retry_session", {{"args", json::Value::array()}},
       "invalid args `args` for command `runtime_retry_session`: invalid length 0, expected struct "
       "RuntimeRetrySessionArgs with 1 element"},
      {"runtime_retry_session", {{"args", {{"session_id", "123"}}}}, "invalid session_id: must be a UUID"},
      {"runtime_retry_session", {{"args", {{"session_id", uuid}}}}, "session " + uuid + " not found"},
      {"runtime_resume_session", {{"args", json::Value::array({uuid})}}, "session " + uuid + " not found"},
      {"runtime_get_session", {{"args", {{"session_id", uuid.substr(1)}}}}, "invalid session_id: must be a UUID"},
      {"runtime_send_input", {{"args", {{"session_id", uuid}}}},
       "invalid args `args` for command `runtime_send_input`: missing field `text`"},
      {"runtime_resolve_approval", {{"args", json::Value::array({uuid, "r1", "allow"})}},
       "approval request_id r1 not found or already resolved"},
      {"runtime_resolve_approval", {{"args", json::Value::array({"nope", "r1", "allow"})}},
       "invalid session_id: must be a UUID"},
      {"runtime_resolve_elicitation", {{"args", {{"session_id", uuid}, {"request_id", "r2"}, {"value", ""}}}},
       "elicitation request_id r2 not found or already resolved"},
      {"runtime_resolve_elicitation", {{"args", json::Value::array({uuid, "r2"})}},
       "invalid args `args` for command `runtime_resolve_elicitation`: invalid length 2, expected struct "
       "RuntimeResolveElicitationArgs with 3 elements"},
      {"runtime_read_session_log", {{"args", {{"session_id", "x"}}}}, "invalid session_id: must be a UUID"},
      {"runtime_read_session_log", {{"args", json::Value::parse("[\"" + uuid + "\", -1]")}},
       "invalid args `args` for command `runtime_read_session_log`: invalid value: integer `-1`, expected u64"},
      {"runtime_read_session_log", {{"args", json::Value::parse("[\"" + uuid + "\", null, 1.5]")}},
       "invalid args `args` for command `runtime_read_session_log`: invalid type: floating point `1.5`, expected u64"},
      {"runtime_list_sessions", {{"filter", {{"runtime_kind", 3}}}},
       "invalid args `filter` for command `runtime_list_sessions`: invalid type: integer `3`, expected a string"},
      {"runtime_attach_terminal", json::Value::object(),
       "invalid args `sessionId` for command `runtime_attach_terminal`: command runtime_attach_terminal missing "
       "required key sessionId"},
      {"runtime_attach_terminal", {{"sessionId", "123"}}, "invalid session_id: must be a UUID"},
      {"runtime_attach_terminal", {{"sessionId", "{" + uuid + "}"}}, "tmux name component contains disallowed characters"},
      {"runtime_attach_terminal", {{"sessionId", "urn:uuid:" + uuid}}, "tmux name component contains disallowed characters"},
  };
  // The command and its arguments are printed with each mismatch, since many cases share the same
  // error text.
  for (const auto& c : cases) EXPECT_EQ(err(c.command, c.args), c.error) << c.command << " " << json::dump(c.args);
  // A well-formed id without a session folder has an empty log.
  EXPECT_EQ(ok("runtime_read_session_log", {{"args", {{"session_id", uuid}}}}), json::Value::array());
}

TEST_F(CommandsTest, ReadLogSkipsLinesByOffsetAndCountsEventsByLimit) {
  const std::string id = "0d9c7a52-2f4e-4a7b-9d7e-0c1b2a3d4e5f";
  auto ev = [&](const std::string& line) {
    return R"({"type":"stdout","session_id":")" + id + R"(","line":")" + line + R"(","at":"2026-01-01T00:00:00+00:00"})";
  };
  // Counted from 0, the lines are a, the invalid text, b, a blank line, c and d. The reads below
  // depend on these positions.
  write_file(home_.config_dir() / "runtime_sessions" / id / "events.jsonl",
             ev("a") + "\nnot json\n" + ev("b") + "\n\n" + ev("c") + "\n" + ev("d") + "\n");
  auto lines = [&](json::Value args) {
    std::vector<std::string> out;
    for (auto& e : ok("runtime_read_session_log", {{"args", args}})) out.push_back(e.value("line", "?"));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(lines({{"session_id", id}}), (V{"a", "b", "c", "d"}));
  // The offset counts lines of any kind, the limit counts events. Offset 1 skips a; the invalid
  // line is then passed over without using up the limit, so the two events are b and c.
  EXPECT_EQ(lines({{"session_id", id}, {"offset", 1}, {"limit", 2}}), (V{"b", "c"}));
  // Offset 2 skips a and the invalid line, so the read starts at b, just as it did with offset 1.
  EXPECT_EQ(lines({{"session_id", id}, {"offset", 2}}), (V{"b", "c", "d"}));
  // An offset past the end gives an empty list, not an error.
  EXPECT_EQ(lines({{"session_id", id}, {"offset", 99}}), V{});
  // A folder where the log should be: the file cannot be read.
  const std::string other = "1d9c7a52-2f4e-4a7b-9d7e-0c1b2a3d4e5f";
  fs::create_directories(home_.config_dir() / "runtime_sessions" / other / "events.jsonl");
  auto e = err("runtime_read_session_log", {{"args", {{"session_id", other}}}});
  EXPECT_FALSE(e.empty());
  // The parts of a chained error are joined by ": ", so a message without it carries no inner
  // cause.
  EXPECT_EQ(e.find(": "), std::string::npos) << "outermost message only: " << e;
}

// A long log: a call without a limit answers its first page, not the whole
// log; with a cursor the page says where the next starts and how many lines
// the log holds, and paging by it reads every event once.
TEST_F(CommandsTest, ReadLogAnswersPagesOfALongLog) {
  const std::string id = "2d9c7a52-2f4e-4a7b-9d7e-0c1b2a3d4e5f";
  // The length has to suit both reads below. It is longer than a default page, and with pages of
  // 1000 lines it must lie above 2000 and not exceed 3000 for the page count to come out right.
  // Check that again when kDefaultLogPage changes.
  const int kLines = static_cast<int>(commands::kDefaultLogPage) * 2 + 500;
  std::string text;
  for (int i = 0; i < kLines; ++i) {
    text += R"({"type":"stdout","session_id":")" + id + R"(","line":")" + std::to_string(i) +
            R"(","at":"2026-01-01T00:00:00+00:00"})" + "\n";
  }
  write_file(home_.config_dir() / "runtime_sessions" / id / "events.jsonl", text);
  auto first = ok("runtime_read_session_log", {{"args", {{"session_id", id}}}});
  ASSERT_EQ(first.size(), commands::kDefaultLogPage);
  // The lines are numbered from 0, so the last one on the page carries the page size minus one.
  EXPECT_EQ(first.back()["line"], std::to_string(commands::kDefaultLogPage - 1));
  // No page is larger than the most, whatever the limit asked.
  EXPECT_EQ(ok("runtime_read_session_log", {{"args", {{"session_id", id}, {"limit", 1u << 30}}}}).size(),
            std::min<std::uint64_t>(commands::kMostLogPage, kLines));

  std::vector<std::string> lines;
  json::Value cursor = "";
  int pages = 0;
  for (;; ++pages) {
    auto page = ok("runtime_read_session_log", {{"args", {{"session_id", id}, {"cursor", cursor}, {"limit", 1000}}}});
    // Passing a cursor changes the form of the answer: an object with the events and the paging
    // fields instead of a bare array.
    ASSERT_TRUE(page.is_object()) << json::dump(page);
    EXPECT_EQ(page["total"], kLines);
    for (auto& e : page["events"]) lines.push_back(e["line"].get<std::string>());
    // next_offset counts log lines. Here each line holds one valid event, so it equals the number
    // of events collected so far; a log with skipped lines would not give this equality.
    EXPECT_EQ(page["next_offset"], lines.size());
    // The cursor is handed back just as it came; the test does not look inside it.
    cursor = page["next_cursor"];
    if (!page["more"].get<bool>()) break;
  }
  // The counter goes up only after a page that has more to follow, so 2 means that three pages
  // were read.
  EXPECT_EQ(pages, 2);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  // Comparing each number with its position catches lines that are missing, repeated or out of
  // order where two pages meet.
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)], std::to_string(i));
  // The paged form from an offset, and a cursor that is not one.
  auto mid = ok("runtime_read_session_log", {{"args", {{"session_id", id}, {"offset", 10}, {"limit", 2}, {"cursor", ""}}}});
  EXPECT_EQ(mid["events"][0]["line"], "10");
  EXPECT_EQ(mid["next_offset"], 12);
  EXPECT_TRUE(mid["more"].get<bool>());
  EXPECT_EQ(err("runtime_read_session_log", {{"args", {{"session_id", id}, {"cursor", "x"}}}}), "invalid cursor `x`");
  // A limit of 0 reads nothing: with a cursor it is refused, since the page
  // would give back the same cursor; without one it answers [].
  for (const json::Value& from : {json::Value(""), mid["next_cursor"]}) {
    // Both the first page and a later one are tried, the latter with the cursor the previous page
    // returned.
    EXPECT_EQ(err("runtime_read_session_log", {{"args", {{"session_id", id}, {"cursor", from}, {"limit", 0}}}}),
              "invalid limit `0`: a page read with a cursor needs a limit of at least 1");
  }
  EXPECT_EQ(ok("runtime_read_session_log", {{"args", {{"session_id", id}, {"limit", 0}}}}), json::Value::array());
}

TEST_F(CommandsTest, AttachWithoutTmuxFailsBeforeAnyTerminal) {
  TempDir empty;
  // PATH holds nothing but an empty folder, so tmux cannot be found even on a machine that has it.
  // The id is well formed, which leaves the missing program as the reason for the failure.
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(err("runtime_attach_terminal", {{"sessionId", "0d9c7a52-2f4e-4a7b-9d7e-0c1b2a3d4e5f"}}),
            "tmux not installed");
}

TEST_F(CommandsTest, RetryAndResumeStartNewSessionsFromAnEndedOne) {
  // The script fails at once, and max_retries allows a single retry, so the second attempt to
  // retry below is refused.
  auto first = start_shell("exit 1", {{"max_retries", 1}});
  const std::string s0 = first.value("id", "");
  // The session has to be over before its final state is read and before it is retried.
  ASSERT_TRUE(wait_ended(s0));
  EXPECT_EQ(ok("runtime_get_session", {{"args", {{"session_id", s0}}}})["state"], "failed");

  auto retried = ok("runtime_retry_session", {{"args", {{"session_id", s0}}}});
  const std::string s1 = retried.value("id", "");
  ASSERT_FALSE(s1.empty());
  EXPECT_NE(s1, s0);
  // The retry is a new session with its own id. It points back to the first one and raises the
  // count from 0 to 1.
  EXPECT_EQ(retried["retry_count"], 1);
  EXPECT_EQ(retried["parent_session_id"], s0);
  ASSERT_TRUE(wait_ended(s1));
  // The limit carries over to the retried session: it stands at 1 of 1, so another retry is
  // refused.
  EXPECT_EQ(err("runtime_retry_session", {{"args", json::Value::array({s1})}}),
            "retry_exhausted: session " + s1 + " has 1/1 retries");

  // Resume: a new prompt, a fresh count; a failed start sends its outermost message.
  auto resumed = ok("runtime_resume_session", {{"args", json::Value::array({s1, "echo again"})}});
  EXPECT_EQ(resumed["prompt"], "echo again");
  // Resuming is not bound by the retry limit: s1 had used up its retries, yet it can be resumed,
  // and the new session counts from 0 again.
  EXPECT_EQ(resumed["retry_count"], 0);
  EXPECT_EQ(resumed["parent_session_id"], s1);
  const std::string s2 = resumed.value("id", "");
  ASSERT_TRUE(wait_ended(s2));
  // A null override keeps the prompt of the session being resumed, here the "echo again" given
  // when s2 was started. This session is not waited for; the fixture's destructor shuts it down.
  EXPECT_EQ(ok("runtime_resume_session", {{"args", {{"session_id", s2}, {"prompt_override", nullptr}}}})["prompt"],
            "echo again");
  auto blank = err("runtime_resume_session", {{"args", {{"session_id", s2}, {"prompt_override", ""}}}});
  EXPECT_EQ(blank.find(": "), std::string::npos) << blank;
  EXPECT_FALSE(blank.empty());
}

TEST_F(CommandsTest, RunSkillCopiesTheSkillAndStartsAClaudeSession) {
  // A fake Claude CLI on PATH that records the first line of its standard
  // input (the prompt) and exits.
  TempDir bin, rec;
  // The script writes what it read into a second folder, which the test checks later. IFS= and -r
  // make read keep surrounding spaces and backslashes as they were sent.
  bin.script("claude", "#!/bin/sh\nIFS= read -r line\nprintf '%s\\n' \"$line\" > '" + (rec.path() / "stdin").string() +
                           "'\n");
  std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  // The fake comes first, so it wins over an installed claude. The old PATH stays behind it for
  // the other programs a session may need.
  ScopedEnv path("PATH", bin.path().string() + ":" + old_path);
  write_file(home_.path() / ".tamrel" / "skills" / "review" / "SKILL.md", "# review\n");
  write_file(home_.path() / ".tamrel" / "skills" / "review" / "lib" / "x.txt", "x");
  const fs::path project = home_.path() / "new-project";
  // An older copy of the skill with a file the library lacks. It has to be gone afterwards, which
  // shows that the folder is replaced, not merged.
  write_file(project / ".claude" / "skills" / "review" / "stale.txt", "old");

  auto started = ok("run_skill", {{"payload", {{"skill", "review"},
                                               {"project_path", project.string()},
                                               {"params", {{"limit", 5}, {"label", "fix"}}}}}});
  EXPECT_EQ(started["runtime_kind"], "claude");
  EXPECT_EQ(started["workspace_path"], project.string());
  EXPECT_EQ(started["project_id"], nullptr);
  // The prompt is rebuilt with the same function the command is expected to use; its exact wording
  // is covered by RunSkillPromptTest.
  const std::string prompt = build_run_skill_prompt("review", json::Value{{"limit", 5}, {"label", "fix"}});
  EXPECT_EQ(started["prompt"], prompt);
  const fs::path copy = project / ".claude" / "skills" / "review";
  EXPECT_EQ(read_text(copy / "SKILL.md"), "# review\n");
  EXPECT_EQ(read_text(copy / "lib" / "x.txt"), "x");
  EXPECT_FALSE(fs::exists(copy / "stale.txt"));
  // The child writes the record file, so the test waits for the session to end before reading it.
  ASSERT_TRUE(wait_ended(started.value("id", "")));
  EXPECT_NE(read_text(rec.path() / "stdin").find("Invoke the local skill `review`"), std::string::npos);

  // A skill missing from the library or not a plain name: nothing is copied,
  // the session starts all the same; the array form names the fields in order.
  const fs::path other = home_.path() / "other";
  // The array gives the skill, the project path and the project id. The parameters are left out
  // and appear in the prompt as null.
  auto missing = ok("run_skill", {{"payload", json::Value::array({"absent", other.string(), "p1"})}});
  EXPECT_EQ(missing["project_id"], "p1");
  EXPECT_EQ(missing["prompt"], build_run_skill_prompt("absent", nullptr));
  auto dotted = ok("run_skill", {{"payload", {{"skill", ".."}, {"project_path", other.string()}, {"params", json::Value::object()}}}});
  // An empty parameter object stays "{}" in the prompt and is not treated like missing parameters,
  // which become null.
  EXPECT_NE(dotted.value("prompt", "").find("params = {}"), std::string::npos);
  // Both sessions started in this project, yet no .claude folder appeared, so neither call copied
  // anything.
  EXPECT_FALSE(fs::exists(other / ".claude"));
  ASSERT_TRUE(wait_ended(missing.value("id", "")));
  ASSERT_TRUE(wait_ended(dotted.value("id", "")));
  EXPECT_EQ(err("run_skill", {{"payload", {{"skill", "x"}}}}),
            "invalid args `payload` for command `run_skill`: missing field `project_path`");
}

TEST_F(CommandsTest, RuntimeRegistryCommands) {
  // The built-in runtimes, sorted by kind; custom kinds sort after cursor.
  std::vector<std::string> kinds;
  for (auto& r : ok("runtime_list", json::Value::object())) kinds.push_back(r.value("kind", ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"claude", "codex", "copilot", "cursor", "gemini", "hermes", "kimi",
                                             "openclaw", "opencode", "shell"}));
  EXPECT_EQ(ok("runtime_list_custom_runtimes", json::Value::object()), json::Value::array());

  auto saved = ok("runtime_save_custom_runtime",
                  {{"config", {{"kind", ""}, {"name", "My Tool!"}, {"command", "/bin/echo"}, {"extra", 1}}}});
  // The kind is built from the name: "My Tool!" is put in lower case, the space becomes a dash,
  // the exclamation mark is dropped, and "custom:" goes in front.
  EXPECT_EQ(saved["kind"], "custom:my-tool");
  EXPECT_EQ(saved["is_custom"], true);
  // The array form of a definition, fields in order.
  ok("runtime_save_custom_runtime", {{"config", json::Value::array({"Custom:X", "Other", nullptr, "/bin/true"})}});
  kinds.clear();
  for (auto& r : ok("runtime_list", json::Value::object())) kinds.push_back(r.value("kind", ""));
  // Ten built-in runtimes and the two saved ones.
  ASSERT_EQ(kinds.size(), 12u);
  // The list is sorted by kind, so the custom ones take places 4 and 5, between cursor and gemini.
  // "Custom:X" was saved as "custom:custom-x": its colon became a dash behind the added prefix.
  EXPECT_EQ(kinds[4], "custom:custom-x");
  EXPECT_EQ(kinds[5], "custom:my-tool");
  auto custom = ok("runtime_list_custom_runtimes", json::Value::object());
  ASSERT_EQ(custom.size(), 2u);
  // This list keeps the order in which the definitions were saved, unlike runtime_list, which
  // sorts by kind.
  EXPECT_EQ(custom[0]["kind"], "custom:my-tool");
  EXPECT_EQ(custom[1]["kind"], "custom:custom-x");
  EXPECT_EQ(custom[1]["command"], "/bin/true");
  EXPECT_EQ(custom[1]["description"], nullptr);
  EXPECT_NE(read_text(home_.config_dir() / "runtime_custom.json").find("\"custom:custom-x\""), std::string::npos);

  EXPECT_EQ(err("runtime_save_custom_runtime", {{"config", {{"kind", ""}, {"name", "  "}, {"command", "x"}}}}),
            "name must not be empty");
  // The kind may be empty, but the key itself has to be present.
  EXPECT_EQ(err("runtime_save_custom_runtime", {{"config", {{"name", "n"}, {"command", "x"}}}}),
            "invalid args `config` for command `runtime_save_custom_runtime`: missing field `kind`");
  EXPECT_EQ(err("runtime_delete_custom_runtime", {{"args", {{"kind", "codex"}}}}), "kind must be a custom:* adapter");
  EXPECT_EQ(ok("runtime_delete_custom_runtime", {{"args", json::Value::array({"custom:my-tool"})}}),
            json::Value(nullptr));
  EXPECT_EQ(ok("runtime_list_custom_runtimes", json::Value::object()).size(), 1u);

  // Limits: the manager, config.json and the shared configuration.
  EXPECT_EQ(ok("runtime_set_concurrency", {{"args", {{"kind", "custom:none"}, {"limit", 3}}}}), json::Value(nullptr));
  // The array holds the kind and the limit, and 0 is accepted as a limit.
  EXPECT_EQ(ok("runtime_set_concurrency", {{"args", json::Value::array({"shell", 0})}}), json::Value(nullptr));
  auto file = json::Value::parse(read_text(home_.config_dir() / "config.json"));
  // Both calls are in the file: setting one kind keeps the entries of the others. "custom:none"
  // was stored although no such runtime was saved, while the plain unknown kind "nope" is refused
  // below.
  EXPECT_EQ(file["max_concurrent_sessions_per_kind"], (json::Value{{"custom:none", 3}, {"shell", 0}}));
  // The running configuration has to change along with the file, or the new limits would not be
  // visible to code that reads the shared copy.
  auto shared = startup::read_now(*config_, [](const AppConfig& c) { return c.max_concurrent_sessions_per_kind; });
  EXPECT_EQ(shared, (std::map<std::string, std::uint32_t>{{"custom:none", 3}, {"shell", 0}}));
  EXPECT_EQ(err("runtime_set_concurrency", {{"args", {{"kind", "nope"}, {"limit", 1}}}}), "unknown runtime kind: nope");
  // 4294967296 is 2 to the power of 32, one more than the largest u32, so it must be refused and
  // not wrap round to 0.
  EXPECT_EQ(err("runtime_set_concurrency", {{"args", {{"kind", "shell"}, {"limit", 4294967296}}}}),
            "invalid args `args` for command `runtime_set_concurrency`: invalid value: integer `4294967296`, "
            "expected u32");
  EXPECT_EQ(err("runtime_set_concurrency", {{"args", {{"kind", "shell"}, {"limit", -1}}}}),
            "invalid args `args` for command `runtime_set_concurrency`: invalid value: integer `-1`, expected u32");

  // A limit in force refuses a start beyond it.
  ok("runtime_set_concurrency", {{"args", {{"kind", "shell"}, {"limit", 1}}}});
  // cat keeps running and holds the single place allowed for shell sessions, so the next start is
  // refused.
  auto live = start_shell("cat");
  EXPECT_EQ(err("runtime_create_session",
                {{"args", {{"runtime_kind", "shell"}, {"workspace_path", (home_.path() / "ws").string()},
                           {"prompt", "cat"}}}}),
            "concurrency_limit_reached: kind=shell limit=1");
  ok("runtime_stop_session", {{"args", {{"session_id", live["id"]}}}});
  // The test goes on only once the session is gone from the manager.
  ASSERT_TRUE(wait_ended(live.value("id", "")));

  EXPECT_EQ(ok("runtime_suggest_model", {{"args", {{"task", "fix the bug"}}}}),
            (json::Value{{"model", "sonnet"}, {"rationale", "mid complexity (36); hits=[fix,bug]; tokens=3"},
                         {"complexity", 36}}));
  EXPECT_EQ(ok("runtime_suggest_model", {{"args", json::Value::array({""})}})["model"], "haiku");
}

TEST_F(CommandsTest, ScanAnswersOneEntryPerCandidate) {
  // A custom definition is a candidate too.
  ok("runtime_save_custom_runtime", {{"config", {{"kind", "mine"}, {"name", "Mine"}, {"command", "/bin/true"}}}});
  auto scanned = ok("scan_runtimes", json::Value::object());
  ASSERT_TRUE(scanned.is_array());
  // One entry for each built-in candidate, installed or not, plus the custom definition saved
  // above.
  ASSERT_EQ(scanned.size(), agents::builtin_candidates().size() + 1);
  for (auto& entry : scanned) {
    // Which tools are installed depends on the machine, so either status is accepted.
    EXPECT_TRUE(entry["status"] == "online" || entry["status"] == "offline") << json::dump(entry);
  }
}

}  // namespace
}  // namespace korvane::commands
