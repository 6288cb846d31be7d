// The terminal window's commands through the dispatcher, as a page invokes them.
#include <gtest/gtest.h>

#include "commands/window_commands.hpp"
#include "commands/workbench_commands.hpp"
#include "command_fixture.hpp"

namespace korvane::commands {
namespace {

using korvane::testing::CommandShell;
using korvane::testing::error_text;
using korvane::testing::result_of;
using korvane::testing::TempHome;

TEST(WorkbenchDispatch, TabRegistrationReadsItsRecord) {
  CommandShell shell;
  auto registry = workbench::WorkbenchRegistry::create();
  shell.app()->manage(registry);
  auto ok = shell.invoke("terminal_register_tab", json::Value{{"args", {"w1", "p1", "/no/such/dir", "manual"}}});
  EXPECT_EQ(result_of(ok), json::Value(nullptr));
  auto tab = registry->resolve("/no/such/dir", "");
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->auto_mode, workbench::ResolvedAuto::Manual);
  EXPECT_FALSE(tab->project_id);

  EXPECT_EQ(error_text(shell.invoke("terminal_register_tab", json::Value{{"args", {"w", "p", "/x"}}})),
            "invalid args `args` for command `terminal_register_tab`: invalid length 3, expected struct "
            "RegisterTabArgs with 5 elements");
  EXPECT_EQ(error_text(shell.invoke("terminal_unregister_tab", json::Value::object())),
            "invalid args `args` for command `terminal_unregister_tab`: command terminal_unregister_tab missing "
            "required key args");
  EXPECT_EQ(result_of(shell.invoke("terminal_unregister_tab", json::Value{{"args", {{"window_id", "w1"}}}})),
            json::Value(nullptr));
  EXPECT_FALSE(registry->resolve("/no/such/dir", ""));
}

TEST(WorkbenchDispatch, LayoutAndPtyErrorsCarryTheirChain) {
  TempHome home;
  CommandShell shell;
  shell.app()->manage(workbench::PtyManager::create());
  auto loaded = result_of(shell.invoke("terminal_workbench_load", json::Value::object()));
  EXPECT_EQ(json::dump(loaded), R"({"global_auto_intervention":"auto","local_dirs":[],"version":1,"windows":[]})");
  EXPECT_EQ(result_of(shell.invoke("terminal_workbench_save",
                                   json::Value{{"workbench", {{"windows", {{{"id", "w"}, {"cwd", "/x"}}}}}}})),
            json::Value(nullptr));
  EXPECT_TRUE(std::filesystem::exists(home.config_dir() / "terminal-workbench.json"));
  EXPECT_EQ(error_text(shell.invoke("terminal_workbench_save",
                                    json::Value{{"workbench", {{"windows", {{{"id", "w"}}}}}}})),
            "invalid args `workbench` for command `terminal_workbench_save`: missing field `cwd`");

  EXPECT_EQ(error_text(shell.invoke("pty_write", json::Value{{"args", {{"pty_id", "nope"}, {"data", ""}}}})),
            "unknown pty id: nope");
  EXPECT_EQ(error_text(shell.invoke("pty_resize", json::Value{{"args", {"nope", 65536, 1}}})),
            "invalid args `args` for command `pty_resize`: invalid value: integer `65536`, expected u16");
  auto bad = error_text(shell.invoke("pty_write", json::Value{{"args", {"nope", "aGk"}}}));
  EXPECT_EQ(bad.rfind("invalid base64 pty payload: ", 0), 0u) << bad;
}

TEST(WorkbenchDispatch, ExplorerAndIdeCommands) {
  TempHome home;
  CommandShell shell;
  EXPECT_EQ(error_text(shell.invoke("fs_read_file", json::Value{{"args", {{"path", " "}}}})), "path required");
  EXPECT_EQ(error_text(shell.invoke("ide_open", json::Value{{"path", "/p"}})),
            "invalid args `ideId` for command `ide_open`: command ide_open missing required key ideId");
  EXPECT_EQ(error_text(shell.invoke("ide_open", json::Value{{"ideId", "subl"}, {"path", "/p"}})),
            "unknown ide id: subl");
  EXPECT_EQ(result_of(shell.invoke("set_default_ide", json::Value{{"ideId", "cursor"}})), json::Value(nullptr));
  EXPECT_EQ(result_of(shell.invoke("get_default_ide", json::Value::object())), json::Value("cursor"));
  EXPECT_EQ(result_of(shell.invoke("set_default_ide", json::Value{{"ideId", nullptr}})), json::Value(nullptr));
  EXPECT_TRUE(result_of(shell.invoke("ide_detect", json::Value::object())).is_array());
}

TEST(WorkbenchDispatch, TerminalWindowThroughTheRegisteredOpener) {
  CommandShell shell;
  EXPECT_FALSE(error_text(shell.invoke("open_terminal_window", json::Value::object())).empty());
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
  shell.app()->manage<WindowOps>(ops);
  EXPECT_EQ(result_of(shell.invoke("open_terminal_window", json::Value::object())), json::Value(nullptr));
  EXPECT_EQ(ops->opened, 1);
}

}  // namespace
}  // namespace korvane::commands
