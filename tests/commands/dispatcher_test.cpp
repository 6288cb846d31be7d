/*
 * Exercises command registration and dispatch from the caller's side: which names a table accepts
 * and in which mode, how arguments are read, how bodies are run, and how results and failures
 * reach the page as text. A call enters through a CommandShell as a command name and a JSON
 * object. The shell looks the name up in its table, runs the body and hands back a result or an
 * error text. Some tests fill a table of their own and pass its address to the shell, others use
 * the built-in commands. A table refuses names that are not commands, so the small test bodies are
 * registered under real command names.
 */
#include "commands/commands.hpp"

#include <atomic>
#include <set>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "backend/path_encoding.hpp"
#include "commands/command_fixture.hpp"
#include "commands/memory_commands.hpp"
#include "support/api_fixture.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace korvane::commands {
namespace {

using boost::asio::awaitable;
using korvane::testing::CommandShell;
using korvane::testing::error_text;
using korvane::testing::result_of;
using korvane::testing::TempHome;

// A record of the kind the commands read, with a required, a defaulted and an
// optional field.
struct Sample {
  // The name shows up in error texts, as in "expected struct Sample with 3 elements".
  static constexpr std::string_view struct_name = "Sample";
  std::string name;
  bool flag = false;
  std::optional<std::uint32_t> count;
  // The order of the calls to f is part of the contract: it gives each field its position when the
  // record is read from an array, and its place in the text when the record is written.
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    // Defaulted means the field may be left out and then stays false. It does not mean nullable:
    // an explicit null is refused with "expected a boolean".
    f("flag", s.flag, json::defaulted);
    // Missing and null both read as an empty optional, and an empty optional is written back as
    // null, not dropped.
    f("count", s.count);
  }
};

// A record with a single required field. It gives the table tests a simple body and lets the
// length error be checked in its singular form, "with 1 element".
struct One {
  static constexpr std::string_view struct_name = "One";
  std::string id;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
  }
};

// Answers what it read: {"args": <the record>} or the argument's error.
template <class T>
AsyncBody echo(std::string_view key) {
  // The key is captured as a view, so it has to refer to text that outlives the body; the callers
  // pass literals. The capture lives in the lambda object and not in the coroutine's frame, so the
  // lambda must still exist when the coroutine runs.
  return [key](Call call) -> awaitable<Reply> {
    auto v = call.arg<T>(key);
    if (!v) co_return fail(std::move(v).error());
    // Writing the record back shows what the reader made of the input, filled-in fields included:
    // {"name":"n"} comes back with flag false and count null.
    co_return json::Value{{"read", json::to_value(*v)}};
  };
}

// Pins the whole table: its size, the commands that run in place and those that send the full
// error chain. Adding or removing a command means changing the number here and the count of
// missing names in the next test.
TEST(CommandTableTest, HoldsTheEightySixCommandsWithTheirModes) {
  auto specs = command_specs();
  ASSERT_EQ(specs.size(), 86u);
  std::set<std::string_view> names, sync, chain;
  for (const auto& s : specs) {
    names.insert(s.name);
    if (s.runs == Runs::Sync) sync.insert(s.name);
    if (s.errors == ErrorForm::Chain) chain.insert(s.name);
  }
  // A set drops repeats, so the same number here as in the list above proves that no name occurs
  // twice.
  EXPECT_EQ(names.size(), 86u);
  // The comparison is with the exact set, so a command that changes its mode in either direction
  // fails here.
  EXPECT_EQ(sync, (std::set<std::string_view>{"claude_permissions_get", "claude_permissions_save", "ide_detect"}));
  // The commands that start a session send the chain too: a failed start says
  // why, and so does a failed registration of a rescan.
  EXPECT_EQ(chain, (std::set<std::string_view>{"runtime_create_session", "runtime_retry_session",
                                               "runtime_resume_session", "run_skill", "runtime_stop_session",
                                               "rescan_runtimes",
                                               "runtime_send_input",
                                               "install_claude_hooks", "uninstall_claude_hooks",
                                               "terminal_workbench_load", "terminal_workbench_save", "pty_spawn",
                                               "pty_write", "pty_resize", "pty_kill"}));
  // The lookup distinguishes case: the same name with a capital letter finds nothing.
  EXPECT_NE(find_spec("git_list_prs"), nullptr);
  EXPECT_EQ(find_spec("Git_list_prs"), nullptr);
}

TEST(CommandTableTest, RefusesNamesOutsideTheTableWrongModesAndRepeats) {
  CommandTable t;
  EXPECT_TRUE(t.add("ide_open", echo<One>("args")));
  EXPECT_FALSE(t.add("ide_open", echo<One>("args")));           // second body
  EXPECT_FALSE(t.add("runtime_list_threads", echo<One>("args")));  // not a command
  EXPECT_FALSE(t.add("ide_detect", echo<One>("args")));          // runs in place
  // The mode is checked the other way round too: ide_open is not one of the commands that run in
  // place, so it cannot take a sync body.
  EXPECT_FALSE(t.add_sync("ide_open", [](Call) -> Reply { return json::Value(); }));
  EXPECT_TRUE(t.add_sync("ide_detect", [](Call) -> Reply { return json::Value(); }));
  // Each refused call leaves one entry, in the order of the calls and without merging repeats.
  // That is why ide_open appears twice: for its second body and for the sync one.
  EXPECT_EQ(t.refused(), (std::vector<std::string>{"ide_open", "runtime_list_threads", "ide_detect", "ide_open"}));
  EXPECT_EQ(t.size(), 2u);
  // 86 commands less the two accepted bodies. The refused calls fill no place.
  EXPECT_EQ(t.missing().size(), 84u);
}

TEST(CommandTableTest, BuiltInRegistrationsAreAllAccepted) {
  const auto& t = builtin_commands();
  // A refused registration returns false and is noted in the table, so an empty list here shows
  // that no built-in body was registered under a wrong name, in a wrong mode or twice.
  EXPECT_TRUE(t.refused().empty());
  // Every name of the table has its body.
  std::string missing;
  // The names are joined into one string so that a failure prints which commands lack a body and
  // not just how many.
  for (auto n : t.missing()) missing += std::string(n) + " ";
  EXPECT_EQ(missing, "");
  // A sample that mixes async commands with two that run in place, ide_detect and
  // claude_permissions_save: find serves both kinds.
  for (std::string_view name : {"runtime_get_notepad", "git_list_prs", "pty_spawn", "ide_detect", "rescan_runtimes",
                                "forget_runtime", "install_update", "claude_permissions_save"}) {
    EXPECT_NE(t.find(name), nullptr) << name;
  }
}

TEST(DispatcherTest, NamesWithoutABodyAreLeftToTheShell) {
  // Without a table of its own the shell uses the built-in commands, so the names below fail
  // because they are not commands, not because the table is empty.
  CommandShell shell;
  EXPECT_EQ(error_text(shell.invoke("runtime_list_threads", json::Value::object())),
            "Command runtime_list_threads not found");
  EXPECT_EQ(error_text(shell.invoke("Git_list_prs", json::Value::object())), "Command Git_list_prs not found");
  // The name goes into the message as it came, so an empty one leaves two spaces in a row.
  EXPECT_EQ(error_text(shell.invoke("", json::Value::object())), "Command  not found");
}

// Registers small bodies that cover the ways of reading an argument: two required strings, an
// optional one, a bounded integer, whole records and raw JSON. The tests then vary the arguments
// and compare the answer or the error text.
class ArgsTest : public ::testing::Test {
 protected:
  ArgsTest() {
    table_.add("ide_open", [](Call call) -> awaitable<Reply> {
      // Arguments are read one after the other and the body returns at the first failure. With
      // ideId of the wrong type and path absent, the error names ideId alone.
      auto id = call.arg<std::string>("ideId");
      if (!id) co_return fail(std::move(id).error());
      auto path = call.arg<std::string>("path");
      if (!path) co_return fail(std::move(path).error());
      co_return json::Value{{"ide", *id}, {"path", *path}};
    });
    table_.add("set_default_ide", [](Call call) -> awaitable<Reply> {
      // There are two layers to test: the outer one fails when the value has the wrong type, the
      // inner optional is empty when the key is absent or null. A call with true for ideId is
      // therefore an error, not an absent value.
      auto id = call.optional_arg<std::string>("ideId");
      if (!id) co_return fail(std::move(id).error());
      // The marker text makes an empty optional visible in the answer and keeps it apart from a
      // string that was really sent.
      co_return *id ? json::Value(**id) : json::Value("<absent>");
    });
    table_.add("set_notification_preferences", [](Call call) -> awaitable<Reply> {
      // The type sets the range: 4294967295 is the largest value that passes, while -1 and 1.5 are
      // refused, the first as an invalid value and the second as an invalid type.
      auto minutes = call.arg<std::uint32_t>("tier2Minutes");
      if (!minutes) co_return fail(std::move(minutes).error());
      co_return json::Value(*minutes);
    });
    table_.add("runtime_get_session", echo<Sample>("args"));
    table_.add("runtime_retry_session", echo<One>("args"));
    table_.add("notify_frontend", [](Call call) -> awaitable<Reply> {
      // Raw JSON accepts a null as a value like any other, but the key itself must still be there.
      auto payload = call.arg<json::Value>("payload");
      if (!payload) co_return fail(std::move(payload).error());
      co_return *payload;
    });
  }
  // The table is declared before the shell so that it exists when the shell takes its address and
  // is destroyed after it. The constructor fills it only after that, so the shell has to look
  // commands up at the time of the call.
  CommandTable table_;
  CommandShell shell_{&table_};
};

TEST_F(ArgsTest, ReadsEachKeyAndReportsTheFirstThatFails) {
  struct Case {
    std::string command;
    json::Value args;
    // A set value means the call must succeed, an empty one that it must fail with the error
    // below. A JSON null is a set value, which is how the null payload counts as a success.
    std::optional<json::Value> result;
    std::string error;
  } cases[] = {
      {"ide_open", {{"ideId", "code"}, {"path", "/p"}, {"extra", 1}}, json::Value{{"ide", "code"}, {"path", "/p"}}, ""},
      {"ide_open", {{"path", "/p"}}, {}, "invalid args `ideId` for command `ide_open`: command ide_open missing required key ideId"},
      {"ide_open", {{"ideId", nullptr}, {"path", "/p"}}, {},
       "invalid args `ideId` for command `ide_open`: invalid type: null, expected a string"},
      {"ide_open", {{"ideId", 5}}, {}, "invalid args `ideId` for command `ide_open`: invalid type: integer `5`, expected a string"},
      {"ide_open", {{"ideId", "code"}}, {}, "invalid args `path` for command `ide_open`: command ide_open missing required key path"},
      {"set_default_ide", json::Value::object(), json::Value("<absent>"), ""},
      {"set_default_ide", {{"ideId", nullptr}}, json::Value("<absent>"), ""},
      {"set_default_ide", {{"ideId", "zed"}}, json::Value("zed"), ""},
      {"set_default_ide", {{"ideId", true}}, {}, "invalid args `ideId` for command `set_default_ide`: invalid type: boolean `true`, expected a string"},
      {"set_notification_preferences", {{"tier2Minutes", 4294967295u}}, json::Value(4294967295u), ""},
      {"set_notification_preferences", {{"tier2Minutes", -1}}, {}, "invalid args `tier2Minutes` for command `set_notification_preferences`: invalid value: integer `-1`, expected u32"},
      {"set_notification_preferences", {{"tier2Minutes", 1.5}}, {}, "invalid args `tier2Minutes` for command `set_notification_preferences`: invalid type: floating point `1.5`, expected u32"},
      {"notify_frontend", {{"payload", nullptr}}, json::Value(nullptr), ""},
      {"notify_frontend", {{"payload", {{"a", {1, 2}}}}}, json::Value{{"a", {1, 2}}}, ""},
      {"notify_frontend", json::Value::object(), {}, "invalid args `payload` for command `notify_frontend`: command notify_frontend missing required key payload"},
  };
  for (const auto& c : cases) {
    auto answer = shell_.invoke(c.command, c.args);
    if (c.result) {
      EXPECT_EQ(result_of(answer), *c.result) << c.command << " " << json::dump(c.args);
    } else {
      EXPECT_EQ(error_text(answer), c.error) << c.command << " " << json::dump(c.args);
    }
  }
}

// An object is matched by key and ignores keys it does not know; an array is matched by position.
// Trailing fields that are defaulted or optional may be left off, so ["n"] reads as name "n", flag
// false, count null. An empty array fails because name is required, and a fourth element is
// refused, unlike an extra key.
TEST_F(ArgsTest, RecordsReadFromObjectsOrArraysOfTheirFields) {
  const std::string pre = "invalid args `args` for command `runtime_get_session`: ";
  // The same record is expected from an object with an extra key and from the array ["n", true,
  // 3].
  const json::Value full{{"name", "n"}, {"flag", true}, {"count", 3}};
  struct Case {
    json::Value args;
    std::optional<json::Value> read;
    std::string error;
  } cases[] = {
      {{{"name", "n"}, {"flag", true}, {"count", 3}, {"other", "x"}}, full, ""},
      {json::Value::parse(R"(["n", true, 3])"), full, ""},
      {json::Value::parse(R"({"name":"n"})"), json::Value{{"name", "n"}, {"flag", false}, {"count", nullptr}}, ""},
      {json::Value::parse(R"(["n"])"), json::Value{{"name", "n"}, {"flag", false}, {"count", nullptr}}, ""},
      {json::Value::parse(R"(["n", false, null])"), json::Value{{"name", "n"}, {"flag", false}, {"count", nullptr}}, ""},
      {json::Value::parse(R"(["n", null])"), {}, pre + "invalid type: null, expected a boolean"},
      {json::Value::parse(R"([])"), {}, pre + "invalid length 0, expected struct Sample with 3 elements"},
      {json::Value::parse(R"(["n", true, 3, 4])"), {}, pre + "invalid length 4, expected fewer elements in array"},
      {json::Value::parse(R"({"flag": true})"), {}, pre + "missing field `name`"},
      {json::Value::parse(R"({"name": 1})"), {}, pre + "invalid type: integer `1`, expected a string"},
      {json::Value::parse(R"("n")"), {}, pre + "invalid type: string \"n\", expected struct Sample"},
      {json::Value::parse(R"(["n", true, 1.5])"), {}, pre + "invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& c : cases) {
    auto answer = shell_.invoke("runtime_get_session", json::Value{{"args", c.args}});
    if (c.read) {
      // The echo body wraps the record under "read", so the expected value is wrapped likewise.
      EXPECT_EQ(result_of(answer), (json::Value{{"read", *c.read}})) << json::dump(c.args);
    } else {
      EXPECT_EQ(error_text(answer), c.error) << json::dump(c.args);
    }
  }
  // A record of one field names one element.
  EXPECT_EQ(error_text(shell_.invoke("runtime_retry_session", json::Value{{"args", json::Value::array()}})),
            "invalid args `args` for command `runtime_retry_session`: invalid length 0, expected struct One with 1 "
            "element");
}

TEST_F(ArgsTest, ABytesPayloadFailsTheFirstKey) {
  // The argument object is empty here, yet the error speaks of the bytes payload and not of a
  // missing key: the bytes take the place of the JSON arguments.
  auto r = shell_.send("ide_open", json::Value::object(), std::string("\x01\x02"));
  EXPECT_EQ(error_text(r->wait()),
            "invalid args `ideId` for command `ide_open`: command ide_open expected a value for key ideId but the IPC "
            "call used a bytes payload");
  // Even an optional argument cannot be read from bytes.
  r = shell_.send("set_default_ide", json::Value::object(), std::string("x"));
  EXPECT_EQ(error_text(r->wait()),
            "invalid args `ideId` for command `set_default_ide`: command set_default_ide expected a value for key ideId "
            "but the IPC call used a bytes payload");
}

TEST(DispatcherTest, FailuresAreRenderedAsTheCommandSays) {
  CommandTable t;
  auto failing = [](Call) -> awaitable<Reply> {
    Error e("permission denied");
    // Each context wraps the message before it, so the last one added, "saving state", is the
    // outermost. The chain is then read from the outside in.
    e.context("writing /x/state.json").context("saving state");
    co_return fail(std::move(e));
  };
  t.add("pty_kill", failing);         // sends the chain
  t.add("hook_policy_save", failing);  // sends the outermost message
  // A body that runs in place follows the same rule: its command sends the outermost message, so
  // "inner" does not reach the page.
  t.add_sync("claude_permissions_save", [](Call) -> Reply {
    Error e("inner");
    return fail(std::move(e).context("outer"));
  });
  CommandShell shell(&t);
  EXPECT_EQ(error_text(shell.invoke("pty_kill", json::Value::object())),
            "saving state: writing /x/state.json: permission denied");
  EXPECT_EQ(error_text(shell.invoke("hook_policy_save", json::Value::object())), "saving state");
  EXPECT_EQ(error_text(shell.invoke("claude_permissions_save", json::Value::object())), "outer");

  // The outermost form still says when the system's cause is a full disk
  // (or a read-only folder, or no permission): after the message.
  CommandTable os;
  // Two contexts lie around the system error, so the expected text shows which parts survive: the
  // outer message and the system's cause are kept, the middle one with the temporary file's name
  // is left out.
  os.add("hook_policy_save", [](Call) -> awaitable<Reply> {
    co_return fail(Error::from_errno(ENOSPC).context("writing /x/hook-policy.json.tmp-1").context("writing /x/hook-policy.json"));
  });
  os.add("pty_kill", [](Call) -> awaitable<Reply> { co_return fail(Error::from_errno(EROFS).context("saving")); });
  CommandShell os_shell(&os);
  EXPECT_EQ(error_text(os_shell.invoke("hook_policy_save", json::Value::object())),
            "writing /x/hook-policy.json: No space left on device (os error 28)");
  // The chain already ends with the system's cause, so the cause appears once and is not added a
  // second time.
  EXPECT_EQ(error_text(os_shell.invoke("pty_kill", json::Value::object())), "saving: Read-only file system (os error 30)");
}

TEST(DispatcherTest, AsyncCommandsRunAsTasksAndSyncOnesInPlace) {
  // The first invocation waits until the second has answered: with both as
  // tasks the second answers first; the dispatcher never waits for a task.
  struct Shared {
    std::atomic<bool> parked{false}, open{false};
    // Both flags start out as the opposite of what the test expects, so a body that never ran
    // would fail the checks below.
    std::atomic<bool> async_on_main{true}, sync_on_main{false};
  };
  // Owned jointly by the test and the bodies, so the flags stay valid for as long as either still
  // uses them.
  auto shared = std::make_shared<Shared>();
  CommandTable t;
  t.add("runtime_create_session", [shared](Call call) -> awaitable<Reply> {
    // Recorded before parked is set, so the value is in place once the test has seen the task
    // park.
    shared->async_on_main = call.app()->on_main_thread();
    shared->parked = true;
    // Parked until the test opens the gate (checked in short steps: a
    // cancel could come before the wait has begun).
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // The gate decides when the loop ends, not the timer. A wait that ends early just leads to
    // another look at the flag.
    while (!shared->open) {
      timer.expires_after(std::chrono::milliseconds(5));
      boost::system::error_code ec;
      // With redirect_error a failed wait is stored in ec instead of being thrown, so it cannot
      // end the body before the gate opens.
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    co_return json::Value("first");
  });
  t.add("runtime_list", [](Call) -> awaitable<Reply> { co_return json::Value("second"); });
  t.add_sync("ide_detect", [shared](Call call) -> Reply {
    shared->sync_on_main = call.app()->on_main_thread();
    return json::Value::array();
  });
  CommandShell shell(&t);
  auto first = shell.send("runtime_create_session", json::Value::object());
  auto second = shell.send("runtime_list", json::Value::object());
  // The gate is still closed at this point. If the dispatcher ran bodies one after the other, this
  // wait would not end.
  EXPECT_EQ(result_of(second->wait()), json::Value("second"));
  // The first body cannot have answered yet, since the gate is opened further down.
  EXPECT_EQ(first->count(), 0u);
  // Wait for the first task to park, then open its gate.
  while (!shared->parked) std::this_thread::yield();
  shared->open = true;
  EXPECT_EQ(result_of(first->wait()), json::Value("first"));
  EXPECT_FALSE(shared->async_on_main);
  EXPECT_EQ(result_of(shell.invoke("ide_detect", json::Value::object())), json::Value::array());
  EXPECT_TRUE(shared->sync_on_main);
  // Counted at the end, after the other calls have finished, to show that each of the two was
  // answered exactly once.
  EXPECT_EQ(first->count(), 1u);
  EXPECT_EQ(second->count(), 1u);
}

TEST(DispatcherTest, RecordsReachThePageWithTheirFieldsInDeclaredOrder) {
  CommandTable t;
  t.add("runtime_get_session", [](Call) -> awaitable<Reply> {
    // to_reply carries the record's own field order into the text: name, flag, count, which is not
    // the alphabetical order a tree would give.
    co_return to_reply(Result<Sample>(Sample{"n", true, 3}));
  });
  t.add("runtime_list", [](Call) -> awaitable<Reply> {
    co_return to_reply(Result<std::vector<Sample>>(std::vector<Sample>{{"a", false, std::nullopt}, {"b", true, 1}}));
  });
  // A tree has no order of its own: its keys come sorted.
  t.add("runtime_list_sessions", [](Call) -> awaitable<Reply> { co_return json::Value{{"z", 1}, {"a", 2}}; });
  // The sync path has to keep the order as well.
  t.add_sync("ide_detect", [](Call) -> Reply { return to_reply(Result<Sample>(Sample{"s", false, 7})); });
  CommandShell shell(&t);
  struct Case {
    const char* command;
    const char* text;
  };
  for (const Case& c : {Case{"runtime_get_session", R"({"name":"n","flag":true,"count":3})"},
                        Case{"runtime_list", R"([{"name":"a","flag":false,"count":null},{"name":"b","flag":true,"count":1}])"},
                        Case{"runtime_list_sessions", R"({"a":2,"z":1})"},
                        Case{"ide_detect", R"({"name":"s","flag":false,"count":7})"}}) {
    auto answer = shell.invoke(c.command, json::Value::object());
    EXPECT_TRUE(answer.ok) << c.command;
    // The raw text is compared, because comparing parsed values would hide a change in the order
    // of the keys.
    EXPECT_EQ(answer.text, c.text) << c.command;
  }
}

TEST(DispatcherTest, AThrowingBodyStillAnswersOnce) {
  CommandTable t;
  t.add("runtime_list", [](Call) -> awaitable<Reply> {
    throw std::runtime_error("boom");
    // Never reached, but the co_return makes this lambda a coroutine. The exception is thus raised
    // while the task runs and not in the plain call that creates it.
    co_return json::Value();
  });
  CommandShell shell(&t);
  auto r = shell.send("runtime_list", json::Value::object());
  EXPECT_EQ(error_text(r->wait()), "command runtime_list failed unexpectedly: boom");
  // The exception is turned into one error answer; the caller is neither left waiting nor answered
  // twice.
  EXPECT_EQ(r->count(), 1u);
}

// The memory and git commands through the built-in table.
TEST(BuiltInCommandsTest, MemoryAndGitCommandsReadTheirArguments) {
  TempHome home;
  CommandShell shell;
  // Upper-case digits are accepted, and the not-found message below repeats the id in the case it
  // was given.
  const std::string id = "0D9C7A52-2F4E-4A7B-9D7E-0C1B2A3D4E5F";
  // The form of the id is checked before any lookup, so "123" gets this message and not "not
  // found".
  EXPECT_EQ(error_text(shell.invoke("runtime_get_notepad", {{"args", {{"session_id", "123"}}}})),
            "invalid session_id: must be a UUID");
  EXPECT_EQ(error_text(shell.invoke("runtime_get_notepad", {{"args", json::Value::array({id})}})),
            "session memory for " + id + " not found");
  // A bad note is reported before the missing memory.
  EXPECT_EQ(error_text(shell.invoke("runtime_save_notepad_manual_note",
                                    {{"args", {{"session_id", id}, {"content", " \n"}}}})),
            "content must not be empty");
  auto project = home.path() / "proj";
  std::filesystem::create_directories(project);
  auto memory = result_of(shell.invoke("runtime_get_project_memory", {{"args", {{"project_path", project.string()}}}}));
  // The answer carries the resolved path, so the expected one is made canonical too: the temporary
  // folder may itself lie behind a symbolic link.
  EXPECT_EQ(memory.value("project_path", ""), std::filesystem::canonical(project).string());
  EXPECT_EQ(result_of(shell.invoke("runtime_list_learned_skills", {{"args", json::Value::array({project.string()})}})),
            json::Value::array());
  EXPECT_EQ(error_text(shell.invoke("runtime_get_project_memory", {{"args", {{"project_path", "rel/p"}}}})),
            "project_path must be absolute");

  // The third field is defaulted and not optional: null is refused here, while leaving it off is
  // accepted in the next call.
  EXPECT_EQ(error_text(shell.invoke("git_delete_branch", {{"args", json::Value::parse(R"(["/w", "b", null])")}})),
            "invalid args `args` for command `git_delete_branch`: invalid type: null, expected a boolean");
  // Read with `force` false: the body runs and refuses the relative path.
  EXPECT_EQ(error_text(shell.invoke("git_delete_branch", {{"args", json::Value::parse(R"(["w", "b"])")}})),
            "workspace_path must be an absolute path");
  EXPECT_EQ(error_text(shell.invoke("git_list_branches", json::Value::object())),
            "invalid args `args` for command `git_list_branches`: command git_list_branches missing required key args");
}

TEST(BuiltInCommandsTest, ListProjectMemoryAsksTheBackend) {
  // The form encoding writes a blank as "+", whereas the request paths below need "%20". The
  // letter é becomes two escapes, one for each of its UTF-8 bytes.
  EXPECT_EQ(backend::form_urlencode("a b/c*-._~é"), "a+b%2Fc*-._%7E%C3%A9");
  korvane::testing::HttpServer server;
  // The id "p 1/2" has its slash escaped, so it stays one segment of the path instead of adding
  // another.
  server.respond("GET", "/api/projects/p%201%2F2/memory",
                 {200, R"({"items":[{"id":"m2","title":"Second","extra":1},{"id":"m1","title":"First"}]})"});
  server.respond("GET", "/api/projects/gone/memory", {404, "no such project"});
  server.respond("GET", "/api/projects/bad/memory", {200, R"({"entries":[]})"});
  CommandShell shell;
  auto with_api = [&](std::shared_ptr<ApiClient> api) {
    shell.app()->manage(std::make_shared<AppState>(AppState{api->config(), api, nullptr, api->session()}));
  };
  // The first registration stays: one shell per client.
  with_api(korvane::testing::make_api_client(server.url(), std::string("tok")));
  // The items come in the server's order, m2 before m1, and the field "extra" is not passed on.
  EXPECT_EQ(result_of(shell.invoke("list_project_memory", {{"projectId", "p 1/2"}})),
            json::Value::parse(R"([{"id":"m2","title":"Second"},{"id":"m1","title":"First"}])"));
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer tok");
  EXPECT_EQ(error_text(shell.invoke("list_project_memory", {{"projectId", "gone"}})), "404: no such project");
  // A 200 answer without "items" is a failure and not an empty list; the message names the path
  // and quotes the body.
  EXPECT_EQ(error_text(shell.invoke("list_project_memory", {{"projectId", "bad"}})),
            R"(parsing response from /api/projects/bad/memory: {"entries":[]})");
  EXPECT_EQ(error_text(shell.invoke("list_project_memory", json::Value::object())),
            "invalid args `projectId` for command `list_project_memory`: command list_project_memory missing required "
            "key projectId");

  CommandShell signed_out;
  auto api = korvane::testing::make_api_client(server.url());
  signed_out.app()->manage(std::make_shared<AppState>(AppState{api->config(), api, nullptr, api->session()}));
  EXPECT_EQ(error_text(signed_out.invoke("list_project_memory", {{"projectId", "p"}})), "not authenticated");
  // The three are the calls for "p 1/2", "gone" and "bad". The call without a projectId failed
  // while its arguments were read and sent nothing either.
  EXPECT_EQ(server.requests().size(), 3u);  // nothing sent without a token

  CommandShell unreachable;
  // Nothing listens on this port, so the connection itself fails.
  const std::string down_url = "http://127.0.0.1:" + std::to_string(korvane::testing::closed_port());
  auto down = korvane::testing::make_api_client(down_url, std::string("tok"));
  unreachable.app()->manage(std::make_shared<AppState>(AppState{down->config(), down, nullptr, down->session()}));
  // The page hears what failed, not the request line it never wrote.
  const std::string down_text = error_text(unreachable.invoke("list_project_memory", {{"projectId", "p"}}));
  // Searching from position 0 and finding the text there means "starts with". The cause after the
  // prefix can differ between systems, so the next check just asks that there is one.
  EXPECT_EQ(down_text.rfind("the call to the server failed: ", 0), 0u) << down_text;
  EXPECT_GT(down_text.size(), std::string("the call to the server failed: ").size()) << down_text;
  EXPECT_EQ(down_text.find("/api/"), std::string::npos) << down_text;
  // Escaping leaves dots as they are, so ".." would remain a step to the parent folder in the
  // path. The id is refused by name instead.
  EXPECT_EQ(error_text(unreachable.invoke("list_project_memory", {{"projectId", ".."}})),
            "the call to the server failed: invalid project id `..`");
}

}  // namespace
}  // namespace korvane::commands
