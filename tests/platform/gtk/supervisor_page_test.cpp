// The supervisor window's settings page in the real application: changes
// made in the page reach the program's files, and a trusted command added
// there is allowed by the hook gate on its next call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "base/process.hpp"
#include "platform/gtk/app_under_x.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using namespace testing::gui;
using nlohmann::json;

using korvane::testing::read_text;

// Changes `s` in place, each occurrence from left to right. `from` must not be empty: an empty
// string is found at every position, so the loop would never end.
void substitute(std::string& s, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a `to` that contains `from` is not replaced
  // again: "a" to "aa" in "aba" gives "aaba", then looks from index 2 and ends with "aabaa".
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// The page script: the main window opens the supervisor window; there the
// script makes its changes as a person would, waiting for each "Saved".
constexpr const char* kScript = R"JS(
const labelled = (root, text) => {
  const label = Array.from(root.querySelectorAll("label")).find((l) => l.textContent === text);
  if (!label) throw new Error(`no control labelled "${text}"`);
  return document.getElementById(label.htmlFor);
};
const buttonNamed = (root, name) => {
  const b = Array.from(root.querySelectorAll("button")).find((x) => x.textContent === name);
  if (!b) throw new Error(`no button "${name}"`);
  return b;
};
const saved = (status, what) =>
  e2e.waitFor(() => {
    if (status.dataset.state === "error") throw new Error(`${what}: ${status.textContent}`);
    return status.dataset.state === "ok";
  }, what);
const submit = (form) => form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));

if (location.pathname === "/index.html" || location.pathname === "/") {
  e2e.run("boot", async () => {
    await e2e.invoke("show_supervisor_window");
    return {};
  });
}
if (location.pathname === "/supervisor/index.html") {
  e2e.run("supervisor", async () => {
    await e2e.waitFor(() => document.getElementById("app").dataset.ready === "true", "the settings to load");
    const account = document.getElementById("account");
    const url = labelled(account, "Server URL");
    e2e.setValue(url, "@NEW_URL@");
    submit(url.closest("form"));
    await saved(account.querySelector("form + .status"), "saving the server URL");

    const machine = document.getElementById("machine");
    const auto = labelled(machine, "Start the daemon automatically after sign-in");
    auto.checked = true;
    auto.dispatchEvent(new Event("change", { bubbles: true }));
    await saved(auto.closest(".field").nextElementSibling, "saving the automatic daemon start");

    const tools = document.getElementById("tools");
    e2e.click(buttonNamed(tools, "Add a custom tool"));
    const form = await e2e.waitForElement(".custom-form");
    e2e.setValue(labelled(form, "Name"), "E2E Tool");
    e2e.setValue(labelled(form, "Command"), "/bin/echo");
    e2e.setValue(labelled(form, "Arguments"), "--from-the-page");
    submit(form);
    await e2e.waitFor(() => tools.textContent.includes("Saved E2E Tool as custom:e2e-tool") ||
                           (form.querySelector(".status[data-state=error]") || {}).textContent, "saving the custom tool");

    const safety = document.getElementById("safety");
    e2e.click(buttonNamed(safety, "Add a trusted command"));
    const rules = safety.querySelectorAll("li.rule");
    const rule = rules[rules.length - 1];
    e2e.setValue(labelled(rule, "Id"), "e2e-echo");
    e2e.setValue(labelled(rule, "Command pattern"), "^echo e2e-trusted$");
    e2e.setValue(labelled(rule, "Reason"), "added in the settings page");
    const save = buttonNamed(safety, "Save hook policy");
    e2e.click(save);
    await saved(save.nextElementSibling, "saving the hook policy");
    window.scrollTo(0, 0);
    await e2e.frame();
    await e2e.frame();
    return { custom: tools.textContent.includes("custom:e2e-tool") };
  });
}
)JS";

// One call of the managed hook script, as the Claude CLI makes it.
json pre_tool_use(const fs::path& home, const std::string& command) {
  // The script is handed to /bin/sh as an argument, so it needs no execute permission of its own.
  process::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {(home / ".korvane" / "agent-hooks" / "claude-hook.sh").string()};
  cmd.env = process::Env::current();
  // HOME leads the script to this test's files rather than the user's, and a hook port left in the
  // environment the tests run in is removed so that it cannot reach the script.
  cmd.env.set("HOME", home.string()).unset("KORVANE_HOOK_PORT");
  json payload = {{"session_id", "e2e-session"},
                  {"cwd", home.string()},
                  {"hook_event_name", "PreToolUse"},
                  {"tool_name", "Bash"},
                  {"tool_input", {{"command", command}}}};
  auto out = process::run(cmd, {.timeout = 180s, .stdin_data = payload.dump()});
  // A call that could not run, exited with an error or printed nothing gives a null json. Output
  // that does not parse gives a discarded value instead of an exception, so a caller can tell both
  // from an answer with is_object().
  if (!out || !out->status.success() || out->out.empty()) return json();
  return json::parse(out->out, nullptr, false);
}

// The app is started once and is not restarted between the page's last save and the final hook
// call, so an "allow" there shows that the new rule counts without a restart.
TEST(SupervisorPage, ChangesMadeInThePageReachTheProgramsFilesAndTheHookGate) {
  testing::TempDir home;
  AppHome app_home(home.path());
  testing::HttpServer backend;  // signed out: nothing is called, but the address is live
  // A second server gives the page an address other than the one the config starts with, so the
  // check of server_url cannot pass on the old value.
  testing::HttpServer next_backend;
  {
    // An ofstream creates no directories, so .korvane has to exist by now. The stream is a
    // temporary and is closed at the end of the statement, which puts the address on disk before
    // the app starts.
    std::ofstream(home.path() / ".korvane" / "config.json") << R"({"server_url": ")" << backend.url() << R"("})";
  }
  const auto reports = home.path() / "reports";
  std::string body = kScript;
  // The closing slash is part of what the page enters, and the config is later compared with the
  // same slash.
  substitute(body, "@NEW_URL@", next_backend.url() + "/");
  const auto script = write_page_script(home.path() / "e2e", reports, body);
  auto cmd = app_home.korvane();
  cmd.env.set("KORVANE_E2E_SCRIPT", script.string());
  Instance app(cmd);
  ASSERT_TRUE(app.wait_line("korvane_lib: start-up complete")) << app.output();

  // Before the page adds its rule, the command is not a trusted one.
  const json before = pre_tool_use(home.path(), "echo e2e-trusted");
  // Only the rule's own words are looked for, so another decision, or no answer at all (dumped as
  // "null"), passes here.
  EXPECT_EQ(before.dump().find("trusted-commands: added in the settings page"), std::string::npos) << before.dump();

  // The script's report comes after its last wait for "Saved", so the files read further down
  // already hold the page's changes.
  auto report = wait_for_file(reports / "supervisor.json", app);
  ASSERT_TRUE(report) << app.exit_text() << "\n" << app.output();
  const json r = json::parse(*report);
  ASSERT_TRUE(r.value("ok", false)) << *report;

  // What the X screen shows: the page in its window, not a blank rectangle.
  ASSERT_TRUE(wait_viewable("Korvane Supervisor", true)) << window_names();
  auto window = find_window("Korvane Supervisor");
  ASSERT_TRUE(window);
  auto screen = grab_screen();
  ASSERT_TRUE(screen) << screen.error().chain();
  // Kept before the colours are judged, so the picture is there to look at when that check fails.
  save_png(*screen, artifacts_dir() / "supervisor-page.png");
  std::set<std::uint32_t> colours;
  // The window's area is cut to the screen, since at() is given screen coordinates: a window at x
  // = -10, 960 wide, is read from 0 to below 950. Every second pixel in both directions is enough
  // to tell a drawn page from a blank one.
  for (int y = std::max(0, window->y); y < std::min(screen->height, window->y + window->height); y += 2)
    for (int x = std::max(0, window->x); x < std::min(screen->width, window->x + window->width); x += 2)
      colours.insert(screen->at(x, y));
  EXPECT_GT(colours.size(), 20u) << "the supervisor window looks blank: " << artifacts_dir() / "supervisor-page.png";

  // The files the page changed.
  const json config = json::parse(read_text(home.path() / ".korvane" / "config.json"), nullptr, false);
  EXPECT_EQ(config.value("server_url", ""), next_backend.url() + "/") << config.dump();
  // The default is false, so a missing key fails as well.
  EXPECT_EQ(config.value("auto_start_daemon", false), true) << config.dump();
  const json custom = json::parse(read_text(home.path() / ".korvane" / "runtime_custom.json"), nullptr, false);
  // contains() is also false for a discarded parse, so a missing or broken file stops the test
  // before anything is indexed.
  ASSERT_TRUE(custom.contains("adapters")) << custom.dump();
  ASSERT_EQ(custom["adapters"].size(), 1u) << custom.dump();
  // The kind is derived from the name typed in the page: "E2E Tool" becomes "custom:e2e-tool".
  EXPECT_EQ(custom["adapters"][0].value("kind", ""), "custom:e2e-tool");
  EXPECT_EQ(custom["adapters"][0].value("command", ""), "/bin/echo");
  EXPECT_EQ(custom["adapters"][0]["args"], json::array({"--from-the-page"}));

  // The hook gate reads the saved policy on its next call.
  const json after = pre_tool_use(home.path(), "echo e2e-trusted");
  // Stops on the null or discarded value of a failed hook call before its fields are read.
  ASSERT_TRUE(after.is_object()) << app.output();
  EXPECT_EQ(after["hookSpecificOutput"].value("permissionDecision", ""), "allow") << after.dump();
  // The reason joins "trusted-commands: " with the text typed in the rule's Reason field, which
  // ties the "allow" to this rule and not to some other one.
  EXPECT_EQ(after["hookSpecificOutput"].value("permissionDecisionReason", ""), "trusted-commands: added in the settings page")
      << after.dump();
  EXPECT_TRUE(app.running()) << app.output();
}

}  // namespace
}  // namespace korvane
