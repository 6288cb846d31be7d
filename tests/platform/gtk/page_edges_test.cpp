// The settings and terminal pages in the real application, at a large and at
// a small window: what is hidden does not show, the page's own words reach
// the user, an action's answer stays, every tab can be closed from the strip,
// and a narrow window keeps its toolbars whole. The screen is kept at both
// sizes as artifacts (settings-*.png, terminal-*.png).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <chrono>

#include "platform/gtk/app_under_x.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using namespace testing::gui;
using nlohmann::json;

using korvane::testing::read_text;

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// What the page checks of its layout at a size: nothing runs out of the
// window sideways, no button's words wrap, no visible button lies outside
// the window, no chooser cuts its chosen words, and the titles named show
// whole.
constexpr const char* kLayoutCheck = R"JS(
// A button wraps when its content is taller than about one line.
const lineCount = (el) => {
  const cs = getComputedStyle(el);
  const line = parseFloat(cs.lineHeight) || parseFloat(cs.fontSize) * 1.4;
  const content = el.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
  return Math.max(1, Math.round(content / line));
};
const layout = (titles) => {
  const problems = [];
  if (document.documentElement.scrollWidth > innerWidth + 1)
    problems.push(`the page is ${document.documentElement.scrollWidth}px wide in ${innerWidth}px`);
  for (const b of Array.from(document.querySelectorAll("button"))) {
    if (b.offsetParent === null || b.closest("[hidden]")) continue;
    const name = b.textContent.trim() || b.title;
    if (lineCount(b) > 1) problems.push(`button "${name}" wraps onto ${lineCount(b)} lines`);
    const r = b.getBoundingClientRect();
    if (r.right > innerWidth + 1 || r.left < -1) problems.push(`button "${name}" lies outside the window (${Math.round(r.left)}..${Math.round(r.right)})`);
  }
  // A chooser shows its chosen words whole (the arrow takes about 24px).
  const measure = document.createElement("canvas").getContext("2d");
  for (const sel of Array.from(document.querySelectorAll("select"))) {
    if (sel.offsetParent === null || sel.closest("[hidden]") || sel.selectedIndex < 0) continue;
    const cs = getComputedStyle(sel);
    measure.font = cs.font;
    const words = sel.options[sel.selectedIndex].textContent;
    const room = sel.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - 24;
    const need = measure.measureText(words).width;
    if (need > room + 1) problems.push(`chooser "${words}" is cut (${Math.round(room)} of ${Math.round(need)}px)`);
  }
  for (const el of titles()) {
    if (el.scrollWidth > el.clientWidth + 1) problems.push(`title "${el.textContent}" is cut (${el.clientWidth} of ${el.scrollWidth}px)`);
  }
  return { width: innerWidth, height: innerHeight, problems };
};
)JS";

// Waits until the report `name` is written (the test then resizes the window
// and the page goes on by itself once it sees the new size), or the page's
// final report `last` when the script failed before it.
// `again`, when given, runs every few seconds while the report is not there.
json wait_report(Instance& app, const fs::path& reports, const std::string& name, const std::string& last,
                 const std::function<void()>& again = {}) {
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    for (const std::string& file : {name, last}) {
      const std::string text = read_text(reports / (file + ".json"));
      if (!text.empty() && text.back() == '\n') return json::parse(text);
    }
    if (!app.running()) return json{{"ok", false}, {"error", "the app ended before the report " + name}};
    if (again && std::chrono::steady_clock::now() >= next) {
      again();
      next = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Resizes the window named `title`, waits for the page's report of the new
// size, and keeps the screen as `shot` (none when it is empty).
json resize_and_shoot(Instance& app, const fs::path& reports, const std::string& title, int width, int height,
                      const std::string& report, const std::string& last, const std::string& shot,
                      bool must_show = true) {
  auto window = find_window(title);
  EXPECT_TRUE(window) << window_names();
  if (!window) return json();
  // With no window manager, a resize that crosses one of GTK's own size
  // changes can be undone by it: ask again until the page reports the size.
  resize_window(window->id, width, height);
  json r = wait_report(app, reports, report, last, [&] { resize_window(window->id, width, height); });
  if (shot.empty()) return r;
  // The window's part of the screen, where it now lies, once the X screen
  // shows the page drawn at its new size (a moment after the page's frame).
  Screen part;
  std::optional<Screen> whole;
  std::size_t shades = 0;
  for (int attempt = 0; attempt < (must_show ? 100 : 1) && shades <= 20; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto screen = grab_screen();
    EXPECT_TRUE(screen) << screen.error().chain();
    if (!screen) return r;
    auto now = find_window(title).value_or(*window);
    part = Screen{};
    const int x0 = std::max(0, now.x), y0 = std::max(0, now.y);
    part.width = std::max(0, std::min(screen->width, now.x + now.width) - x0);
    part.height = std::max(0, std::min(screen->height, now.y + now.height) - y0);
    for (int y = y0; y < y0 + part.height; ++y)
      for (int x = x0; x < x0 + part.width; ++x) part.pixels.push_back(screen->at(x, y));
    shades = std::set<std::uint32_t>(part.pixels.begin(), part.pixels.end()).size();
    whole = std::move(*screen);
  }
  if (must_show) {
    EXPECT_GT(shades, 20u) << "the window looks blank: " << shot;
  }
  if (!whole) return r;
  const Screen& screen_ref = *whole;
  save_png(part.width > 0 && part.height > 0 ? part : screen_ref, artifacts_dir() / shot);
  return r;
}

// The picture the page took of itself (`e2e.shot`, named in its report's
// "shot" as WIDTHxHEIGHT) is the page drawn at most `max_width` wide, and not
// blank.
void expect_page_shot(const json& report, const std::string& file, int max_width) {
  auto picture = load_png(artifacts_dir() / file);
  ASSERT_TRUE(picture) << picture.error().chain() << "\n" << report.dump(2);
  EXPECT_EQ(report.value("shot", ""), std::to_string(picture->width) + "x" + std::to_string(picture->height));
  EXPECT_LE(picture->width, max_width) << file;
  EXPECT_GT(picture->height, 300) << file;
  const std::set<std::uint32_t> shades(picture->pixels.begin(), picture->pixels.end());
  EXPECT_GT(shades.size(), 20u) << "the page's picture looks blank: " << file;
}

constexpr const char* kSettingsScript = R"JS(
if (location.pathname === "/index.html" || location.pathname === "/") {
  e2e.run("boot", async () => {
    await e2e.invoke("show_supervisor_window");
    return {};
  });
}
if (location.pathname === "/supervisor/index.html") {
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
  const shown = (el) => getComputedStyle(el).display !== "none" && el.getClientRects().length > 0;
  const titles = () => Array.from(document.querySelectorAll("h2"));
  e2e.run("settings", async () => {
    await e2e.waitFor(() => document.getElementById("app").dataset.ready === "true", "the settings to load");
    const machine = document.getElementById("machine");
    const mode = labelled(machine, "Backend connection");
    const url = labelled(machine, "Proxy URL");
    const save = buttonNamed(machine, "Save proxy URL");
    const out = { noProxy: { urlShown: shown(url), saveShown: shown(save) } };
    // A proxy of one's own: the field shows; a bad address gets the page's words.
    e2e.setValue(mode, "custom");
    await e2e.waitFor(() => shown(url), "the proxy field to show");
    e2e.setValue(url, "not a url");
    e2e.click(save);
    const status = url.closest(".field").nextElementSibling;
    await e2e.waitFor(() => status.dataset.state === "error", "the page's words for the address");
    out.badUrl = { type: url.type, valid: url.checkValidity(), words: status.textContent };
    // The daemon, signed out: "Started" stays when its run fails and the
    // section is drawn again with the error and its cause.
    const daemon = document.getElementById("daemon");
    e2e.click(buttonNamed(daemon, "Start daemon"));
    await e2e.waitFor(() => daemon.querySelector(".status[data-state=ok]"), "the start's answer");
    await e2e.waitFor(() => daemon.textContent.includes("Last error:"), "the daemon's error", 120000);
    out.daemon = {
      error: daemon.querySelector("p.error").textContent,
      answer: daemon.querySelector(".status").textContent,
    };
    await e2e.report("checked", out);
    await e2e.waitFor(() => innerWidth >= 1270 && innerHeight >= 700, "the large window", 120000);
    await e2e.frame();
    await e2e.report("wide", layout(titles));
    // Forced below its smallest size from outside, the window may be given
    // its size back a moment later: the layout and the page's picture are
    // taken while it is small.
    const narrow = await e2e.waitFor(async () => {
      if (innerWidth > 700) return null;
      const seen = layout(titles);
      seen.shot = await e2e.shot("settings-640x400.png");
      return parseInt(seen.shot, 10) <= 700 && innerWidth <= 700 ? seen : null;
    }, "the small window", 120000);
    await e2e.report("narrow", narrow);
    return {};
  });
}
)JS";

TEST(SupervisorPage, HiddenRowsStayHiddenBadAddressesGetThePagesWordsAndAnAnswerOutlivesTheRedraw) {
  std::optional<WindowManager> wm(std::in_place);
  if (!wm->running()) std::fprintf(stderr, "no window manager on the display: the settings shots are kept, not judged\n");
  testing::TempDir home;
  AppHome app_home(home.path());
  const auto reports = home.path() / "reports";
  const auto script = write_page_script(home.path() / "e2e", reports, std::string(kLayoutCheck) + kSettingsScript);
  // The windows were left at 960x600 (the main window's smallest size): the
  // settings window opens there and is then made larger.
  testing::write_file(home.path() / ".korvane" / "window-state.json",
                      R"({"width":960,"height":600,"x":40,"y":30})");
  auto cmd = app_home.korvane();
  cmd.env.set("KORVANE_E2E_SCRIPT", script.string());
  Instance app(cmd);
  ASSERT_TRUE(app.wait_line("korvane_lib: start-up complete")) << app.output();

  json checked = wait_report(app, reports, "checked", "settings");
  ASSERT_FALSE(checked.contains("ok")) << checked.dump(2) << "\n" << read_text(reports / "settings.json") << app.output();
  EXPECT_EQ(checked["noProxy"], json::parse(R"({"urlShown": false, "saveShown": false})")) << checked.dump(2);
  EXPECT_EQ(checked["badUrl"]["type"], "text");
  EXPECT_EQ(checked["badUrl"]["valid"], true) << "the web view's own check would stop the page's";
  EXPECT_NE(checked["badUrl"]["words"].get<std::string>().find("\"not a url\" is not a complete proxy address"),
            std::string::npos)
      << checked.dump(2);
  EXPECT_NE(checked["daemon"]["error"].get<std::string>().find(
                "Last error: registering daemon with server: not authenticated"),
            std::string::npos)
      << checked.dump(2);
  EXPECT_EQ(checked["daemon"]["answer"], "Started") << checked.dump(2);

  ASSERT_TRUE(wait_viewable("Korvane Supervisor", true)) << window_names();
  // Made larger than it opened, the window is judged on the screen (with no
  // window manager the main window stays above it: then the shot is only
  // kept).
  json wide = resize_and_shoot(app, reports, "Korvane Supervisor", 1280, 800, "wide", "settings",
                               "settings-1280x800.png", wm->running());
  EXPECT_EQ(wide["problems"], json::array()) << wide.dump(2);
  // 640x400 is below this window's smallest size, min(width, 1280) x
  // min(height, 720) of where it opened, which a window manager keeps: the
  // page's layout there is checked with the window forced that small from
  // outside, the manager gone. Made smaller from outside, a window stays
  // black on the virtual X screen (see the terminal's check below), so the
  // picture kept and judged there is the one the page takes of itself.
  wm.reset();
  json narrow = resize_and_shoot(app, reports, "Korvane Supervisor", 640, 400, "narrow", "settings", "", false);
  EXPECT_EQ(narrow["problems"], json::array()) << narrow.dump(2);
  EXPECT_LE(narrow.value("width", 9999), 660) << narrow.dump(2);
  expect_page_shot(narrow, "settings-640x400.png", 700);
  json done = wait_report(app, reports, "settings", "settings");
  EXPECT_EQ(done.value("ok", false), true) << done.dump(2);
  EXPECT_TRUE(app.running()) << app.output();
}

constexpr const char* kTerminalScript = R"JS(
if (location.pathname === "/index.html" || location.pathname === "/") {
  e2e.run("boot", async () => {
    await e2e.invoke("open_terminal_window");
    return {};
  });
}
if (location.pathname === "/terminal/index.html") {
  const wb = () => window.korvaneWorkbench;
  const tab = (id) => wb().tabs().find((t) => t.id === id);
  const titles = () => Array.from(document.querySelectorAll(".panel-title:not(.editor-title)"));
  const closeOf = (id) => e2e.$(`.tab[data-id="${id}"] .tab-close`);
  const dialogButton = (name) => Array.from(document.querySelectorAll("#dialog button")).find((b) => b.textContent === name);
  e2e.run("terminal", async () => {
    await e2e.waitFor(() => document.body.dataset.ready === "true", "the page to be ready");
    const first = await wb().open("@DIR@");
    const second = await wb().open("@DIR@");
    await e2e.waitFor(() => tab(first).status === "running" && tab(second).status === "running", "the shells to run");
    await wb().openFile("@DIR@/notes.txt");
    const ide = e2e.$("#ide-select");
    const out = {
      closes: wb().tabs().map((t) => Boolean(closeOf(t.id)) && closeOf(t.id).getClientRects().length > 0),
      ide: { options: Array.from(ide.options).map((o) => o.textContent), disabled: ide.disabled, hint: ide.title },
    };
    await e2e.report("opened", out);
    await e2e.waitFor(() => innerWidth >= 1270 && innerHeight >= 700, "the large window", 120000);
    await e2e.frame();
    await e2e.report("wide", layout(titles));
    await e2e.waitFor(() => innerWidth <= 700, "the small window", 120000);
    await e2e.frame();
    const narrow = layout(titles);
    narrow.shot = await e2e.shot("terminal-640x420.png");
    await e2e.report("narrow", narrow);

    // Closing from the strip: a tab closes at once; with unsaved changes to
    // a file of its folder it asks, and a no keeps it.
    e2e.click(closeOf(second));
    await e2e.waitFor(() => wb().tabs().length === 1, "the second tab to close");
    const content = e2e.$(".cm-content");
    content.focus();
    document.execCommand("insertText", false, "unsaved ");
    await e2e.waitFor(() => e2e.$("#editor-dirty").textContent === "●", "the unsaved mark");
    e2e.click(closeOf(first));
    await e2e.waitFor(() => dialogButton("Cancel"), "the question");
    const question = e2e.$("#dialog").textContent;
    e2e.click(dialogButton("Cancel"));
    await e2e.waitFor(() => e2e.$("#dialog").hidden, "the question to go");
    const keptAfterNo = wb().tabs().length;
    e2e.click(closeOf(first));
    await e2e.waitFor(() => dialogButton("Discard"), "the question again");
    dialogButton("Discard").click();
    await e2e.waitFor(() => wb().tabs().length === 0, "the first tab to close");
    return { question, keptAfterNo, dirtyAfter: e2e.$("#editor-dirty").textContent };
  });
}
)JS";

TEST(TerminalPage, EveryTabClosesFromTheStripAndANarrowWindowKeepsItsToolbarsWhole) {
  WindowManager wm;
  testing::TempDir home;
  AppHome app_home(home.path());
  const fs::path dir = home.path() / "work";
  fs::create_directories(dir);
  std::ofstream(dir / "notes.txt") << "a note\n";
  const auto reports = home.path() / "reports";
  std::string body = std::string(kLayoutCheck) + kTerminalScript;
  replace_all(body, "@DIR@", dir.string());
  const auto script = write_page_script(home.path() / "e2e", reports, body);
  auto cmd = app_home.korvane();
  cmd.env.set("KORVANE_E2E_SCRIPT", script.string());
  Instance app(cmd);
  ASSERT_TRUE(app.wait_line("korvane_lib: start-up complete")) << app.output();

  json opened = wait_report(app, reports, "opened", "terminal");
  ASSERT_FALSE(opened.contains("ok")) << opened.dump(2) << "\n" << read_text(reports / "terminal.json") << app.output();
  EXPECT_EQ(opened["closes"], json::parse("[true, true]")) << opened.dump(2);
  // The test's PATH holds no IDE: the chooser says so, and how to get one.
  EXPECT_EQ(opened["ide"]["options"], json::parse(R"(["No IDE found"])")) << opened.dump(2);
  EXPECT_EQ(opened["ide"]["disabled"], true);
  EXPECT_NE(opened["ide"]["hint"].get<std::string>().find("VS Code (code)"), std::string::npos) << opened.dump(2);

  const std::string title = "tamrel Terminal";
  ASSERT_TRUE(wait_viewable(title, true)) << window_names();
  json wide = resize_and_shoot(app, reports, title, 1280, 800, "wide", "terminal", "terminal-1280x800.png");
  EXPECT_EQ(wide["problems"], json::array()) << wide.dump(2);
  // The terminal window's smallest size (640x420: 400 would be below it).
  // The page's own layout is checked there, and the picture judged is the
  // one the page takes of itself: once a window is made narrower from
  // outside, the virtual X screen shows it black from then on, with or
  // without a window manager, with or without GPU compositing, and neither an
  // Expose, a raise, mapping it again nor a later widening brings it back
  // (the page itself goes on drawing: its reports come after its frames).
  json narrow = resize_and_shoot(app, reports, title, 640, 420, "narrow", "terminal", "", false);
  EXPECT_EQ(narrow["problems"], json::array()) << narrow.dump(2);
  EXPECT_LE(narrow.value("width", 9999), 660) << narrow.dump(2);
  expect_page_shot(narrow, "terminal-640x420.png", 660);

  json done = wait_report(app, reports, "terminal", "terminal");
  ASSERT_EQ(done.value("ok", false), true) << done.dump(2) << app.output();
  EXPECT_NE(done["question"].get<std::string>().find("notes.txt has unsaved changes"), std::string::npos)
      << done.dump(2);
  EXPECT_EQ(done["keptAfterNo"], 1);
  EXPECT_EQ(done["dirtyAfter"], "");
  EXPECT_TRUE(app.running()) << app.output();
}

}  // namespace
}  // namespace korvane
