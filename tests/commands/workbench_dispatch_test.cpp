// The terminal window's commands through the dispatcher, as a page invokes them.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "core/bridge.hpp"
#include "commands/window_commands.hpp"
#include "platform/page_access.hpp"
#include "platform/shell_config.hpp"
#include "support/temp_dir.hpp"
#include "workbench/pty_terminal.hpp"
#include "commands/workbench_commands.hpp"
#include "command_fixture.hpp"
#include "support/eventually.hpp"

namespace korvane::commands {
namespace {

using korvane::testing::CommandShell;
using korvane::testing::error_text;
using korvane::testing::result_of;
using korvane::testing::TempHome;

TEST(WorkbenchDispatch, TabRegistrationReadsItsRecord) {
  CommandShell shell;
  auto registry = workbench::WorkbenchRegistry::create();
  // The test keeps its own pointer to the registry that the app manages, so it can look at what
  // the commands changed.
  shell.app()->manage(registry);
  // The record sits under the key "args". Nested braces become an array or an object by their
  // contents: four plain strings give the positional form, while pairs starting with a string give
  // the object form used for unregistering below.
  auto ok = shell.invoke("terminal_register_tab", json::Value{{"args", {"w1", "p1", "/no/such/dir", "manual"}}});
  EXPECT_EQ(result_of(ok), json::Value(nullptr));
  auto tab = registry->resolve("/no/such/dir", "");
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->auto_mode, workbench::ResolvedAuto::Manual);
  EXPECT_FALSE(tab->project_id);

  // A record that cannot be read is reported with the argument and command names in front,
  // followed by the reader's own message.
  EXPECT_EQ(error_text(shell.invoke("terminal_register_tab", json::Value{{"args", {"w", "p", "/x"}}})),
            "invalid args `args` for command `terminal_register_tab`: invalid length 3, expected struct "
            "RegisterTabArgs with 5 elements");
  // Leaving out the key altogether gives a different message from sending a record of the wrong
  // shape.
  EXPECT_EQ(error_text(shell.invoke("terminal_unregister_tab", json::Value::object())),
            "invalid args `args` for command `terminal_unregister_tab`: command terminal_unregister_tab missing "
            "required key args");
  EXPECT_EQ(result_of(shell.invoke("terminal_unregister_tab", json::Value{{"args", {{"window_id", "w1"}}}})),
            json::Value(nullptr));
  EXPECT_FALSE(registry->resolve("/no/such/dir", ""));
}

TEST(WorkbenchDispatch, LayoutAndPtyErrorsCarryTheirChain) {
  // Declared before the shell, so it is destroyed after it and the temporary home is still there
  // while the shell shuts down.
  TempHome home;
  CommandShell shell;
  // The terminal commands below need a manager registered with the app; an empty one is enough to
  // get as far as the unknown id.
  shell.app()->manage(workbench::PtyManager::create());
  auto loaded = result_of(shell.invoke("terminal_workbench_load", json::Value::object()));
  // No layout has been saved yet, so these are the defaults. The expected text has its keys in
  // alphabetical order.
  EXPECT_EQ(json::dump(loaded), R"({"global_auto_intervention":"auto","local_dirs":[],"version":1,"windows":[]})");
  // The innermost pairs form one window and the extra pair of braces makes it a list of one. The
  // fields not given take their defaults.
  EXPECT_EQ(result_of(shell.invoke("terminal_workbench_save",
                                   json::Value{{"workbench", {{"windows", {{{"id", "w"}, {"cwd", "/x"}}}}}}})),
            json::Value(nullptr));
  EXPECT_TRUE(std::filesystem::exists(home.config_dir() / "terminal-workbench.json"));
  // The message gives no line or column, unlike the one for a damaged layout file, because the
  // argument arrives as a parsed value and not as text.
  EXPECT_EQ(error_text(shell.invoke("terminal_workbench_save",
                                    json::Value{{"workbench", {{"windows", {{{"id", "w"}}}}}}})),
            "invalid args `workbench` for command `terminal_workbench_save`: missing field `cwd`");

  EXPECT_EQ(error_text(shell.invoke("pty_write", json::Value{{"args", {{"pty_id", "nope"}, {"data", ""}}}})),
            "unknown pty id: nope");
  EXPECT_EQ(error_text(shell.invoke("pty_resize", json::Value{{"args", {"nope", 65536, 1}}})),
            "invalid args `args` for command `pty_resize`: invalid value: integer `65536`, expected u16");
  // The text after the prefix comes from the decoder and is left open.
  auto bad = error_text(shell.invoke("pty_write", json::Value{{"args", {"nope", "aGk"}}}));
  EXPECT_EQ(bad.rfind("invalid base64 pty payload: ", 0), 0u) << bad;
}

TEST(WorkbenchDispatch, ExplorerAndIdeCommands) {
  TempHome home;
  CommandShell shell;
  // A path made of a single space counts as no path at all.
  EXPECT_EQ(error_text(shell.invoke("fs_read_file", json::Value{{"args", {{"path", " "}}}})), "path required");
  // The page's key is "ideId" in camel case, and the error names it in that spelling.
  EXPECT_EQ(error_text(shell.invoke("ide_open", json::Value{{"path", "/p"}})),
            "invalid args `ideId` for command `ide_open`: command ide_open missing required key ideId");
  EXPECT_EQ(error_text(shell.invoke("ide_open", json::Value{{"ideId", "subl"}, {"path", "/p"}})),
            "unknown ide id: subl");
  EXPECT_EQ(result_of(shell.invoke("set_default_ide", json::Value{{"ideId", "cursor"}})), json::Value(nullptr));
  EXPECT_EQ(result_of(shell.invoke("get_default_ide", json::Value::object())), json::Value("cursor"));
  // An explicit null clears the stored choice and is not treated as a missing argument.
  EXPECT_EQ(result_of(shell.invoke("set_default_ide", json::Value{{"ideId", nullptr}})), json::Value(nullptr));
  // What is detected depends on the machine running the test, so just the type of the answer is
  // checked.
  EXPECT_TRUE(result_of(shell.invoke("ide_detect", json::Value::object())).is_array());
}

// The pty envelopes the shell has recorded: (target window, action) per
// envelope of the terminal `id`.
std::vector<std::pair<std::string, std::string>> pty_envelopes(CommandShell& shell, const std::string& id) {
  // Keeps the order in which the envelopes were emitted. Events of other kinds, text that does not
  // parse and envelopes of other topics or terminals are skipped.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : shell.shell()->record().emitted) {
    if (e.event != bridge::kEvent) continue;
    auto env = BridgeEnvelope::from_text(e.text);
    // The payload spells its key ptyId, whereas the spawn reply uses pty_id. The default value
    // lets a payload without the key fail the comparison quietly.
    if (env && env->topic == "pty" && env->payload.value("ptyId", "") == id) out.emplace_back(e.target, env->action);
  }
  return out;
}

// True once an exit envelope for this id has been recorded, whichever window it went to, so it can
// be polled while the terminal is still ending.
bool exited(CommandShell& shell, const std::string& id) {
  for (const auto& [target, action] : pty_envelopes(shell, id)) {
    if (action == "exit") return true;
  }
  return false;
}

using korvane::testing::eventually;

TEST(WorkbenchDispatch, PagesOutsideTheBuiltInOnesCannotRunProgramsOrWriteFiles) {
  TempHome home;
  CommandShell shell;
  shell.app()->manage(workbench::PtyManager::create());
  const std::string file = (home.path() / "f.txt").string();
  // Shared by the refused calls, so that each page is turned away with arguments that are well
  // formed and the refusal cannot be blamed on them.
  const json::Value spawn_args{{"args", {{"cwd", home.path().string()}}}};
  const json::Value write_args{{"args", {{"path", file}, {"content", "x"}}}};
  // The window label and the page's origin are both varied. The last case uses a built-in page
  // address in a window with another label, so the address alone must not be enough.
  struct Case {
    std::string window, origin;
  } refused[] = {
      {"main", "https://evil.example/page"},         // not admitted at all
      {"main", "http://localhost:5173/"},            // a developer's dashboard
      {"main", "http://127.0.0.1:8080/x"},
      {"main", std::string(platform::kServiceWebOrigin) + "/app"},  // the online dashboard
      {"main", "korvane://localhost/index.html"},    // the deep-link scheme is no page of ours
      {"elsewhere", platform::embedded_page_url("terminal/index.html")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.origin);
    // Six pages times two commands makes twelve refusals. The trace above names the origin in a
    // failure message, since the assertions look alike for each case.
    for (const auto& [name, args] : {std::pair{"pty_spawn", spawn_args}, std::pair{"fs_write_file", write_args}}) {
      // send lets the test choose the calling window and page and returns a responder to wait on,
      // whereas invoke leaves both to the fixture.
      auto answer = shell.send(name, args, std::nullopt, c.window, c.origin)->wait();
      ASSERT_FALSE(answer.ok);
      const std::string text = answer.value.get<std::string>();
      EXPECT_EQ(text.rfind(std::string("command ") + name + " is not allowed for the page `", 0), 0u) << text;
    }
  }
  // Checked before the allowed write further down uses the same path, so a refused call that had
  // written the file anyway would be caught.
  EXPECT_FALSE(std::filesystem::exists(file));
  // The dashboards keep the account commands they use; unknown pages get nothing.
  auto status = shell.send("get_auth_status", json::Value::object(), std::nullopt, "main", "http://localhost:5173/");
  // Just the absence of a page refusal matters here; what the command answers otherwise is left
  // open.
  EXPECT_EQ(error_text(status->wait()).find("is not allowed"), std::string::npos);
  // The refusal names the page by its origin, so the trailing slash of the address does not appear
  // in the message.
  EXPECT_EQ(error_text(shell.send("get_auth_status", json::Value::object(), std::nullopt, "main",
                                  "https://evil.example/")
                           ->wait()),
            "command get_auth_status is not allowed for the page `https://evil.example`");
  // A name outside the table is still the shell's not-found, whoever asks.
  EXPECT_EQ(error_text(shell.send("no_such_command", json::Value::object(), std::nullopt, "main",
                                  "https://evil.example/")
                           ->wait()),
            "Command no_such_command not found");

  // The built-in terminal page runs both.
  const std::string terminal = platform::embedded_page_url("terminal/index.html");
  auto spawned = shell.send("pty_spawn", json::Value{{"args", {{"cwd", home.path().string()}, {"shell", "/bin/sh"}}}},
                            std::nullopt, "terminal", terminal)
                     ->wait();
  ASSERT_TRUE(spawned.ok) << json::dump(spawned.value);
  EXPECT_EQ(result_of(shell.send("fs_write_file", write_args, std::nullopt, "terminal", terminal)->wait()),
            json::Value(nullptr));
  EXPECT_TRUE(std::filesystem::exists(file));
  const std::string id = spawned.value["pty_id"].get<std::string>();
  EXPECT_EQ(result_of(shell.send("pty_kill", json::Value{{"args", {id}}}, std::nullopt, "terminal", terminal)->wait()),
            json::Value(nullptr));
  // The kill is answered without waiting for the shell to end, so the exit envelope is polled for
  // before the test finishes.
  ASSERT_TRUE(eventually([&] { return exited(shell, id); }));
}

TEST(WorkbenchDispatch, TwentyPastesIntoProgramsThatDoNotReadStallNothing) {
  TempHome home;
  korvane::testing::TempDir tmp;
  // exec replaces the script's shell with sleep, which leaves one process that stays alive and
  // does not read its input.
  const std::string program = tmp.script("not-reading", "#!/bin/sh\necho ready\nexec sleep 100000\n").string();
  CommandShell shell;
  auto ptys = workbench::PtyManager::create();
  shell.app()->manage(ptys);
  constexpr int kTabs = 20;
  std::vector<std::string> ids;
  for (int i = 0; i < kTabs; ++i) {
    auto r = shell.invoke("pty_spawn", json::Value{{"args", {{"shell", program}}}});
    ASSERT_TRUE(r.ok) << json::dump(r.value);
    ids.push_back(r.value["pty_id"].get<std::string>());
  }
  // 256 KiB is far more than a terminal's input queue takes while nobody reads. As base64, the
  // 262144 bytes become 349528 characters.
  const std::string paste = workbench::base64_encode(std::string(256 * 1024, 'p'));
  std::vector<std::shared_ptr<korvane::testing::RecordingResponder>> writes;
  // All the writes are sent before the first is waited for, so the twenty pastes are outstanding
  // together.
  for (const auto& id : ids) writes.push_back(shell.send("pty_write", json::Value{{"args", {id, paste}}}));
  // Each write is answered although its program reads nothing, so the answer means that the paste
  // was accepted, not that it was delivered.
  for (auto& w : writes) EXPECT_EQ(result_of(w->wait()), json::Value(nullptr));

  // With every paste waiting in its terminal, the blocking commands answer.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<korvane::testing::RecordingResponder>> others;
  // Sixteen rounds of two commands give the 32 calls named in the printed line. They are also sent
  // first and waited for afterwards, to compete for the same workers.
  for (int i = 0; i < 16; ++i) {
    others.push_back(shell.send("fs_read_dir", json::Value{{"args", {{"path", home.path().string()}}}}));
    others.push_back(shell.send("terminal_workbench_load", json::Value::object()));
  }
  for (auto& o : others) EXPECT_TRUE(o->wait().ok);
  // The time is printed and not compared with a limit, so a slow machine does not fail the test; a
  // real stall would show up in the waits above.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "32 blocking commands behind 20 stuck pastes answered in " << took.count() << " ms\n";

  // Every kill answers and every tab ends.
  std::vector<std::shared_ptr<korvane::testing::RecordingResponder>> kills;
  // The kills go out together while the pastes are still pending, so ending a terminal must not
  // depend on its input being drained.
  for (const auto& id : ids) kills.push_back(shell.send("pty_kill", json::Value{{"args", {id}}}));
  for (auto& k : kills) EXPECT_EQ(result_of(k->wait()), json::Value(nullptr));
  for (const auto& id : ids) EXPECT_TRUE(eventually([&] { return exited(shell, id); })) << id;
  // The exit envelope and the removal from the manager are separate steps, so the empty manager is
  // polled for as well.
  EXPECT_TRUE(eventually([&] { return ptys->size() == 0; }));

  // Terminal output went to the terminal window alone.
  for (const auto& id : ids) {
    // This runs after the terminals have ended, so the exit envelopes are checked along with the
    // output.
    for (const auto& [target, action] : pty_envelopes(shell, id)) EXPECT_EQ(target, "terminal") << action;
  }
}

TEST(WorkbenchDispatch, TerminalWindowThroughTheRegisteredOpener) {
  CommandShell shell;
  // With no opener registered the command has to answer with an error text instead of doing
  // nothing.
  EXPECT_FALSE(error_text(shell.invoke("open_terminal_window", json::Value::object())).empty());
  // Stands in for the real window operations and counts the calls to open_terminal; the other
  // operations just succeed.
  struct CountingOps : WindowOps {
    int opened = 0;
    Result<void> show_main_with_resolved_url(const platform::AppHandle&, const std::optional<std::string>&) override {
      return {};
    }
    Result<void> show_main_with_url(const platform::AppHandle&, const std::optional<std::string>&) override { return {}; }
    Result<void> show_supervisor(const platform::AppHandle&) override { return {}; }
    Result<void> open_terminal(const platform::AppHandle&) override {
      ++opened;
      return {};
    }
  };
  auto ops = std::make_shared<CountingOps>();
  // The type is named explicitly so that the object is registered as WindowOps. Left to deduction
  // it would be filed under CountingOps, where a lookup by the interface would not find it.
  shell.app()->manage<WindowOps>(ops);
  EXPECT_EQ(result_of(shell.invoke("open_terminal_window", json::Value::object())), json::Value(nullptr));
  // Exactly one call shows that the command goes through the registered object and does not open
  // the window twice.
  EXPECT_EQ(ops->opened, 1);
}

}  // namespace
}  // namespace korvane::commands
