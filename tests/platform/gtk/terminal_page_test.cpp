// The terminal window's workbench page in the real application: a test script
// of the test's own drives the page (see e2e/harness.js) and reports through
// the app's own commands; the test checks the disk, resizes the window, takes
// the screen and starts the app again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "platform/gtk/app_under_x.hpp"
#include "support/git_fixture.hpp"
#include "support/mock_model_server.hpp"
#include "support/real_cli.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using namespace testing::gui;
using nlohmann::json;

constexpr const char* kTerminalTitle = "tamrel Terminal";

// The boot page opens the terminal window; `body` runs on the terminal page.
std::string terminal_script(const std::string& body, const std::map<std::string, std::string>& values) {
  std::string script = R"JS(
if (location.pathname === "/index.html" || location.pathname === "/") {
  e2e.run("boot", async () => {
    await e2e.invoke("open_terminal_window");
    return {};
  });
}
if (location.pathname === "/terminal/index.html") {
  const wb = () => window.korvaneWorkbench;
  const tab = (id) => wb().tabs().find((t) => t.id === id);
  const lines = (id) => (wb().text(id) || "").split("\n");
  // Waits as e2e.waitFor does; a failure shows the end of the tab's terminal.
  const waitIn = async (id, probe, what, ms) => {
    try {
      return await e2e.waitFor(probe, what, ms);
    } catch (e) {
      throw new Error(`${e}\n--- the terminal's last lines:\n${lines(id).slice(-30).join("\n")}`);
    }
  };
)JS" + body + "\n}\n";
  for (const auto& [key, value] : values) {
    for (auto at = script.find(key); at != std::string::npos; at = script.find(key, at + value.size()))
      script.replace(at, key.size(), value);
  }
  return script;
}

json report_of(Instance& app, const fs::path& file) {
  auto text = wait_for_file(file, app);
  if (!text) return json{{"ok", false}, {"error", "no report " + file.filename().string()}};
  return json::parse(*text);
}

// Waits until `file` holds `needle` (the layout is saved a moment after a change).
bool wait_for_content(const fs::path& file, const std::string& needle, Instance& app) {
  for (;;) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(needle) != std::string::npos) return true;
    if (!app.running()) return false;
    std::this_thread::sleep_for(50ms);
  }
}

using korvane::testing::read_text;

TEST(TerminalPage, AShellTabTypesFollowsTheWindowSavesAFileAndComesBackAfterARestart) {
  testing::TempDir home;
  AppHome app_home(home.path());
  const fs::path repo = home.path() / "repo";
  fs::create_directories(repo);
  testing::write_git_identity(home.path());
  {
    testing::ScopedEnv git_home("HOME", home.path().string());
    ASSERT_TRUE(testing::run_sh(repo,
                                "git init -q -b main && printf 'first line\\n' > notes.txt && git add notes.txt && "
                                "git commit -qm start"));
  }
  const auto reports = home.path() / "reports";
  const std::map<std::string, std::string> values{{"@REPO@", repo.string()}};

  {
    const auto script = write_page_script(home.path() / "e2e1", reports,
                                          terminal_script(R"JS(
  e2e.run("terminal", async () => {
    await e2e.waitFor(() => document.body.dataset.ready === "true", "the page to be ready");
    const id = await wb().open("@REPO@");
    await e2e.waitFor(() => tab(id).status === "running", "the shell to run");
    wb().type(id, "echo hello\r");
    await waitIn(id, () => lines(id).includes("hello"), "hello in the terminal");
    wb().type(id, "echo size-$(stty size)\r");
    const first = await waitIn(id, () => lines(id).find((l) => /^size-\d+ \d+$/.test(l)), "the first stty size");
    const before = { cols: tab(id).cols, rows: tab(id).rows };
    await e2e.report("sized", { first, ...before });
    // The test makes the window larger now.
    await e2e.waitFor(() => tab(id).cols > before.cols && tab(id).rows > before.rows, "the terminal to follow the window");
    const after = { cols: tab(id).cols, rows: tab(id).rows };
    wb().type(id, "echo size-$(stty size)\r");
    const second = await e2e.waitFor(
      () => lines(id).filter((l) => /^size-\d+ \d+$/.test(l)).find((l) => l !== first), "the second stty size");

    // The tree shows the folder; a file opens in the editor, changes and is saved.
    const row = await e2e.waitForElement('.tree-row[data-path="@REPO@/notes.txt"]');
    e2e.click(row);
    await e2e.waitFor(() => e2e.$("#editor-title").textContent === "@REPO@/notes.txt", "the file in the editor");
    await e2e.waitFor(() => e2e.$(".cm-content").textContent.includes("first line"), "the file's text");
    const content = e2e.$(".cm-content");
    content.focus();
    const range = document.createRange();
    range.selectNodeContents(content);
    range.collapse(false);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    document.execCommand("insertText", false, "second line");
    await e2e.waitFor(() => e2e.$("#editor-dirty").textContent === "●", "the unsaved mark");
    e2e.click(e2e.$("#editor-save"));
    await e2e.waitFor(() => e2e.$("#editor-dirty").textContent === "", "the save");
    await e2e.waitFor(() => e2e.$('.tree-row[data-path="@REPO@/notes.txt"]').dataset.git === "M", "git's mark on the file");
    const statuses = await e2e.invoke("git_file_statuses", { args: { workspace_path: "@REPO@" } });
    // The editor's and the terminal's own style rules are in force.
    const styled = {
      editor: getComputedStyle(e2e.$(".cm-scroller")).display,
      terminal: getComputedStyle(e2e.$(`.pane[data-id="${id}"] .xterm-rows span`)).display,
    };
    wb().type(id, "ls\r");
    await e2e.waitFor(() => lines(id).some((l) => l.includes("notes.txt")), "ls in the terminal");

    // Keys a program reads reach it: Ctrl-C ends the running command.
    const keys = () => e2e.$(`.pane[data-id="${id}"] .xterm-helper-textarea`);
    wb().type(id, "sleep 60; echo not-interrupted\r");
    await e2e.waitFor(() => lines(id).some((l) => l.includes("sleep 60;")), "the sleep to start");
    // As the keyboard sends it: with the key code the terminal maps Ctrl keys by.
    const ctrlC = new KeyboardEvent("keydown", { key: "c", code: "KeyC", ctrlKey: true, bubbles: true, cancelable: true });
    Object.defineProperty(ctrlC, "keyCode", { get: () => 67 });
    keys().dispatchEvent(ctrlC);
    const sleepAt = lines(id).findIndex((l) => l.includes("sleep 60;"));
    await waitIn(id, () => { const l = lines(id); return l.length - 1 > sleepAt && /^[#$] *$/.test(l[l.length - 1]); },
                 "the prompt after Ctrl-C", 20000);
    wb().type(id, "echo after-ctrl-c\r");
    await waitIn(id, () => lines(id).includes("after-ctrl-c"), "the shell back after Ctrl-C", 20000);

    // The workbench's own keys: a new tab, the previous and next tab, closing one.
    e2e.key(keys(), "T", { code: "KeyT", ctrlKey: true, shiftKey: true });
    await e2e.waitFor(() => !e2e.$("#new-tab-form").hidden, "the new-tab form");
    e2e.setValue(e2e.$("#new-cwd"), "@REPO@/.git");
    e2e.$("#new-tab-form").requestSubmit();
    await e2e.waitFor(() => wb().tabs().length === 2 && wb().tabs()[1].status === "running", "the second tab");
    const other = wb().tabs()[1].id;
    await e2e.waitFor(() => e2e.$(".tab.active").dataset.id === other, "the new tab in front");
    e2e.key(document.activeElement, "PageUp", { code: "PageUp", ctrlKey: true });
    await e2e.waitFor(() => e2e.$(".tab.active").dataset.id === id, "the previous tab");
    e2e.key(document.activeElement, "PageDown", { code: "PageDown", ctrlKey: true });
    await e2e.waitFor(() => e2e.$(".tab.active").dataset.id === other, "the next tab");
    e2e.key(document.activeElement, "W", { code: "KeyW", ctrlKey: true, shiftKey: true });
    await e2e.waitFor(() => wb().tabs().length === 1, "the tab to close");
    await wb().flush();
    return { first, second, before, after, statuses, styled, title: tab(id).title,
             interrupted: lines(id).includes("not-interrupted") };
  });
)JS",
                                                          values));
    auto cmd = app_home.korvane();
    cmd.env.set("KORVANE_E2E_SCRIPT", script.string());
    Instance app(cmd);
    ASSERT_TRUE(app.wait_line("korvane_lib: start-up complete")) << app.output();

    // The size, or the script's failure when it ends before it.
    json sized;
    for (;;) {
      const std::string mid = read_text(reports / "sized.json"), end = read_text(reports / "terminal.json");
      if (!mid.empty() && mid.back() == '\n') sized = json::parse(mid);
      if (!end.empty() && end.back() == '\n' && !sized.contains("first")) sized = json::parse(end);
      if (!sized.is_null() || !app.running()) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(sized.contains("first")) << sized.dump() << "\n" << read_text(reports / "terminal.json") << app.output();
    // stty reports rows, then columns: the size the page gave the terminal.
    EXPECT_EQ(sized["first"],
              "size-" + std::to_string(sized["rows"].get<int>()) + " " + std::to_string(sized["cols"].get<int>()));
    auto window = find_window(kTerminalTitle);
    ASSERT_TRUE(window) << window_names();
    // With no window manager GTK can undo a resize that crosses one of its
    // own size changes: ask again until the page has gone on.
    const int width = window->width + 360, height = window->height + 220;
    resize_window(window->id, width, height);
    std::optional<std::string> finished;
    const auto give_up = std::chrono::steady_clock::now() + 300s;
    while (!(finished = wait_for_file(reports / "terminal.json", app, 3s)) && app.running() &&
           std::chrono::steady_clock::now() < give_up)
      resize_window(window->id, width, height);
    const json done = finished ? json::parse(*finished) : report_of(app, reports / "terminal.json");
    ASSERT_EQ(done.value("ok", false), true) << done.dump(2) << app.output();
    EXPECT_EQ(done["second"], "size-" + std::to_string(done["after"]["rows"].get<int>()) + " " +
                                  std::to_string(done["after"]["cols"].get<int>()));
    EXPECT_EQ(read_text(repo / "notes.txt"), "first line\nsecond line");
    EXPECT_EQ(done["styled"], json::parse(R"({"editor": "flex", "terminal": "inline-block"})")) << done.dump(2);
    EXPECT_EQ(done["interrupted"], false) << done.dump(2);
    EXPECT_EQ(done["statuses"],
              json::parse(R"([{"path": ")" + (repo / "notes.txt").string() + R"(", "status": "M"}])"));

    // The screen: the shell tab, the tree and the open file.
    auto screen = grab_screen();
    ASSERT_TRUE(screen) << screen.error().chain();
    std::set<std::uint32_t> colours;
    for (int y = window->y; y < std::min(screen->height, window->y + window->height); y += 3)
      for (int x = window->x; x < std::min(screen->width, window->x + window->width); x += 3)
        colours.insert(screen->at(x, y));
    EXPECT_GT(colours.size(), 20u) << "the terminal window looks blank";
    save_png(*screen, artifacts_dir() / "terminal-page.png");

    // The layout is on disk before the app goes.
    ASSERT_TRUE(wait_for_content(home.path() / ".korvane" / "terminal-workbench.json", repo.string(), app))
        << app.output();
  }

  // Started again, the app opens the same tab in the same folder.
  fs::remove_all(reports);
  const auto script = write_page_script(home.path() / "e2e2", reports,
                                        terminal_script(R"JS(
  e2e.run("again", async () => {
    await e2e.waitFor(() => document.body.dataset.ready === "true", "the page to be ready");
    const tabs = wb().tabs();
    const id = tabs[0] && tabs[0].id;
    await e2e.waitFor(() => id && tab(id).status === "running", "the restored shell to run");
    wb().type(id, "pwd\r");
    await waitIn(id, () => lines(id).includes("@REPO@"), "the shell in the saved folder");
    return { tabs: tabs.map((t) => ({ cwd: t.cwd, title: t.title })) };
  });
)JS",
                                                        values));
  auto cmd = app_home.korvane();
  cmd.env.set("KORVANE_E2E_SCRIPT", script.string());
  Instance app(cmd);
  const json again = report_of(app, reports / "again.json");
  ASSERT_EQ(again.value("ok", false), true) << again.dump(2) << app.output();
  EXPECT_EQ(again["tabs"], json::parse(R"([{"cwd": ")" + repo.string() + R"(", "title": "repo"}])"));
}

unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The real Claude Code CLI in a tab set to manual intervention, offline
// against the mock model server: its Bash call reaches the hook gate, which
// hands it to the human, and the page shows it on the tab.
TEST(TerminalPage, AClaudeTabInManualModeShowsTheInterventionUntilItIsAnswered) {
  const fs::path bin = testing::real_cli::npm_bin_dir();
  if (!fs::exists(bin / "claude"))
    GTEST_SKIP() << "Claude Code CLI not installed in " << bin << " (scripts/agent-clis)";
  testing::TempDir home;
  AppHome app_home(home.path());
  const fs::path ws = home.path() / "ws";
  fs::create_directories(ws);
  const std::string key = "sk-ant-api03-korvane-test-0123456789abcdefghij";
  // A Claude Code that has been set up before: no first-run questions.
  std::ofstream(home.path() / ".claude.json") << json{
      {"hasCompletedOnboarding", true},
      {"theme", "dark"},
      {"customApiKeyResponses", {{"approved", {key.substr(key.size() - 20)}}, {"rejected", json::array()}}},
      {"projects", {{ws.string(), {{"hasTrustDialogAccepted", true}, {"allowedTools", json::array()}}}}},
  }.dump();

  testing::MockModelServer mock;
  const fs::path marker = ws / "marker";
  mock.script({testing::ModelReply::call(
                   "Bash", {{"command", "touch " + marker.string()}, {"description", "Create the marker file"}}),
               testing::ModelReply::say("done")});
  const auto reports = home.path() / "reports";
  const auto script =
      write_page_script(home.path() / "e2e", reports,
                        terminal_script(R"JS(
  e2e.run("claude", async () => {
    await e2e.waitFor(() => document.body.dataset.ready === "true", "the page to be ready");
    e2e.setValue(e2e.$("#global-mode"), "manual");
    const id = await wb().open("@WS@", { kind: "claude", command: "@CLAUDE@", args: ["create the marker file"] });
    await e2e.waitFor(() => tab(id).status === "running", "the shell to run");
    // What the terminal shows, for the test's message when something fails.
    setInterval(() => void e2e.report("screen", { tail: lines(id).slice(-40) }), 2000);
    const intervention = await waitIn(id, () => tab(id).intervention, "the intervention", 180000);
    const badge = e2e.$(`.tab[data-id="${id}"] .badge`);
    const banner = e2e.$("#intervention");
    const shown = { badge: Boolean(badge), banner: banner.hidden ? "" : banner.textContent };
    // Claude Code asks in the terminal; Enter takes its first answer.
    await waitIn(id, () => /Do you want|proceed/i.test(wb().text(id)), "Claude Code's own question", 60000);
    wb().key(id, "\r");
    await e2e.waitFor(() => !tab(id).intervention && !e2e.$(`.tab[data-id="${id}"] .badge`), "the badge to go");
    return { intervention, shown, tail: lines(id).slice(-15) };
  });
)JS",
                                        {{"@WS@", ws.string()}, {"@CLAUDE@", (bin / "claude").string()}}));
  auto cmd = app_home.korvane();
  cmd.env.set("KORVANE_E2E_SCRIPT", script.string())
      .set("KORVANE_HOOK_PORT", std::to_string(free_port()))
      .set("PATH", bin.string() + ":/usr/bin:/bin")
      .set("ANTHROPIC_BASE_URL", mock.base_url())
      .set("ANTHROPIC_API_KEY", key)
      .set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1")
      .set("DISABLE_AUTOUPDATER", "1")
      .unset("CLAUDECODE");
  Instance app(cmd);
  auto text = wait_for_file(reports / "claude.json", app, 400s);
  const json done = text ? json::parse(*text) : json{{"ok", false}, {"error", "no report"}};
  ASSERT_EQ(done.value("ok", false), true) << done.dump(2) << "\n" << read_text(reports / "screen.json") << app.output();
  EXPECT_EQ(done["intervention"]["toolName"], "Bash") << done.dump(2);
  EXPECT_EQ(done["intervention"]["cwd"], ws.string()) << done.dump(2);
  EXPECT_FALSE(done["intervention"]["reason"].get<std::string>().empty()) << done.dump(2);
  EXPECT_TRUE(done["shown"]["badge"].get<bool>()) << done.dump(2);
  EXPECT_NE(done["shown"]["banner"].get<std::string>().find("Bash"), std::string::npos) << done.dump(2);
  // Answered yes in the terminal, the call runs.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!fs::exists(marker) && app.running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(marker)) << read_text(reports / "screen.json");
}

}  // namespace
}  // namespace korvane
