// The end-to-end tests' way into the real pages: a script of the test's own,
// run by a debug build in every window, drives a built-in page and reports
// through the app's own commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/gtk/app_under_x.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using namespace testing::gui;

TEST(PageScript, ATestScriptDrivesTheBootPageAndReportsThroughTheBridge) {
  testing::TempDir home;
  AppHome app_home(home.path());
  const auto reports = home.path() / "reports";
  const auto script = write_page_script(home.path() / "e2e", reports, R"JS(
if (location.pathname === "/index.html" || location.pathname === "/") {
  e2e.run("boot", async () => {
    await e2e.waitFor(() => document.body.dataset.ready === "true", "the boot page to be ready");
    const version = await e2e.invoke("shell:app.version");
    return { version, status: e2e.$("#status").textContent };
  });
}
)JS");
  auto cmd = app_home.korvane();
  cmd.env.set("KORVANE_E2E_SCRIPT", script.string());
  Instance app(cmd);
  ASSERT_TRUE(app.wait_line("korvane_lib: start-up complete")) << app.output();
  auto text = wait_for_file(reports / "boot.json", app);
  ASSERT_TRUE(text) << app.output();
  const auto report = nlohmann::json::parse(*text);
  EXPECT_EQ(report.value("ok", false), true) << *text;
  EXPECT_EQ(report.value("status", ""), "Ready") << *text;
  EXPECT_FALSE(report.value("version", "").empty()) << *text;
  EXPECT_GE(app.count("e2e: test page script added"), 1u) << app.output();
}

}  // namespace
}  // namespace korvane
