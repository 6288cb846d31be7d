// The real executable on the virtual display: one instance per user with
// deep links handed over, and a main window that paints on a display
// without GPU acceleration (checked on the X screen, not in WebKit's own
// snapshot).
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "platform/gtk/app_under_x.hpp"
#include "support/http_server.hpp"
#include "support/mock_model_server.hpp"
#include "support/real_cli.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace testing::gui;

// What the screen shows inside a window: how much of it is the boot page's
// dark background, and the bands of rows that hold light, unsaturated
// pixels, i.e. lines of text.
struct PageLook {
  double dark = 0;
  int text_lines = 0;
};

PageLook look_at(const Screen& s, const XWindow& w) {
  PageLook look;
  std::size_t dark = 0, total = 0;
  int in_band = 0, gap = 0;
  for (int y = std::max(0, w.y); y < std::min(s.height, w.y + w.height); ++y) {
    int text = 0;
    for (int x = std::max(0, w.x); x < std::min(s.width, w.x + w.width); ++x) {
      std::uint32_t p = s.at(x, y);
      int r = p >> 16 & 0xFF, g = p >> 8 & 0xFF, b = p & 0xFF;
      int hi = std::max({r, g, b}), lo = std::min({r, g, b});
      ++total;
      if (hi < 90) ++dark;
      if (hi > 120 && hi - lo < 64) ++text;
    }
    if (text >= 2) {
      if (!in_band) ++look.text_lines;
      in_band = 1;
      gap = 0;
    } else if (in_band && ++gap >= 3) {  // descenders and dots stay in their line
      in_band = 0;
    }
  }
  look.dark = total ? static_cast<double>(dark) / static_cast<double>(total) : 0;
  return look;
}

class DesktopApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend: the code exchange waits until the test refuses it.
    exchange_arrived_ = arrived_.get_future();
    auto refused = refuse_exchange_.get_future().share();
    backend_.route("POST", "/api/auth/desktop/exchange", [this, refused](const testing::HttpRequest&) {
      if (!exchanged_.exchange(true)) arrived_.set_value();
      refused.wait_for(120s);
      return testing::HttpResponse{403, R"({"error":"no"})"};
    });
    std::ofstream(home_.path() / ".korvane" / "config.json") << R"({"server_url": ")" << backend_.url() << R"("})";
  }
  void TearDown() override {
    // Never leave the server's handler waiting.
    try {
      refuse_exchange_.set_value();
    } catch (const std::future_error&) {
    }
  }
  process::Command korvane(std::vector<std::string> args = {}) { return app_home_.korvane(std::move(args)); }
  // The application with `page`, its "@CONFIG@" replaced by `config`, as
  // the terminal window's page, served by `pages`.
  process::Command korvane_with_terminal_page(testing::HttpServer& pages, std::string page, const json::Value& config) {
    page.replace(page.find("@CONFIG@"), 8, json::dump(config));
    pages.respond("GET", "/terminal", testing::HttpResponse{200, page, "text/html"});
    auto cmd = korvane();
    cmd.env.set("KORVANE_TERMINAL_URL", pages.url() + "/terminal");
    return cmd;
  }
  // Opens the terminal window (whose page then starts its work) once the
  // application is up; false when it never came up or the launch failed.
  bool open_terminal(Instance& app) {
    if (!app.wait_line("korvane_lib: start-up complete")) return false;
    second_launch({"korvane://terminal?window=w1"});
    return !HasFatalFailure();
  }
  // A second launch: hands its argv over and exits 0.
  void second_launch(std::vector<std::string> args) {
    auto out = process::run(korvane(std::move(args)), {.timeout = 120s, .stdin_data = {}});
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_TRUE(out->status.success()) << out->status.describe() << out->out << out->err_tail;
    EXPECT_NE(out->out.find("single-instance: handed the launch to the running instance"), std::string::npos)
        << out->out;
  }

  testing::TempDir home_;
  AppHome app_home_{home_.path()};
  fs::path runtime_ = app_home_.runtime_dir();
  testing::HttpServer backend_;
  std::atomic<bool> exchanged_{false};
  std::promise<void> arrived_;
  std::future<void> exchange_arrived_;
  std::promise<void> refuse_exchange_;
};

TEST_F(DesktopApp, OneInstanceTakesDeepLinksAndItsMainWindowPaintsOnTheScreen) {
  Instance first(korvane());
  ASSERT_TRUE(first.wait_line("korvane_lib: start-up complete")) << first.output();
  // Xvfb has no GPU: the web views run without accelerated compositing.
  EXPECT_EQ(first.count("web view compositing accelerated=false"), 1u) << first.output();
  EXPECT_TRUE(fs::exists(runtime_ / "korvane" / "instance.sock"));

  // The boot page on the X screen, once the main window is mapped: its dark
  // background fills the window, and its lines of text are there, the
  // version line included, which the page's script writes once the shell
  // answered it. (A web view whose frames never reach the screen shows a
  // blank window, or the page's first frame without that line.)
  ASSERT_TRUE(wait_viewable("tamrel-agent", true)) << window_names();
  auto main = find_window("tamrel-agent");
  ASSERT_TRUE(main);
  ASSERT_GT(main->width, 600);
  auto dir = fs::path(KORVANE_BINARY_DIR) / "artifacts";
  fs::create_directories(dir);
  Result<Screen> screen = fail("no screen taken");
  PageLook look;
  const auto until = std::chrono::steady_clock::now() + 120s;
  do {
    screen = grab_screen();
    ASSERT_TRUE(screen) << "xwd -root: " << screen.error().chain();
    look = look_at(*screen, *main);
    if (look.dark > 0.8 && look.text_lines >= 5) break;
    std::this_thread::sleep_for(250ms);
  } while (std::chrono::steady_clock::now() < until);
  save_png(*screen, dir / "desktop-main-window.png");
  EXPECT_GT(look.dark, 0.8) << "the page's background is not on the screen: " << (dir / "desktop-main-window.png");
  EXPECT_GE(look.text_lines, 5) << "the boot page's text is not on the screen: " << (dir / "desktop-main-window.png");

  // A link from the browser starts a second process, which hands it over
  // and exits. A sign-in link reaches the first instance's handler, whose
  // code exchange the backend refuses; the pages list the error: one more
  // line of text on the screen. The refusal is sent only once the exchange
  // arrived and the screen was taken, so the line is drawn while the window
  // stays as it is (a web view whose frames reach the screen only when the
  // window is exposed keeps showing the page as it was).
  const int lines_before = look.text_lines;
  second_launch({"korvane://auth/callback?code=c-1"});
  ASSERT_EQ(exchange_arrived_.wait_for(120s), std::future_status::ready) << first.output();
  screen = grab_screen();
  ASSERT_TRUE(screen) << "xwd -root: " << screen.error().chain();
  EXPECT_EQ(look_at(*screen, *main).text_lines, lines_before);
  refuse_exchange_.set_value();
  ASSERT_TRUE(first.wait_line("failed to handle deep link")) << first.output();
  EXPECT_NE(first.output().find("not authenticated"), std::string::npos) << first.output();
  const auto drawn_until = std::chrono::steady_clock::now() + 60s;
  do {
    screen = grab_screen();
    ASSERT_TRUE(screen) << "xwd -root: " << screen.error().chain();
    look = look_at(*screen, *main);
    if (look.text_lines > lines_before) break;
    std::this_thread::sleep_for(250ms);
  } while (std::chrono::steady_clock::now() < drawn_until);
  save_png(*screen, dir / "desktop-after-deep-link.png");
  EXPECT_GT(look.text_lines, lines_before)
      << "the page's new line did not reach the screen: " << (dir / "desktop-after-deep-link.png");

  // The terminal link: the first instance opens the terminal window.
  second_launch({"korvane://terminal?window=w1"});
  ASSERT_TRUE(first.wait_count("single-instance: another launch requested", 2)) << first.output();
  EXPECT_TRUE(wait_viewable("tamrel Terminal", true)) << window_names() << first.output();
  EXPECT_EQ(first.count("korvane_lib: starting"), 1u) << "a second instance started";

  // Closing the main window hides it; a launch without arguments brings it
  // back and exits.
  request_close(main->id);
  ASSERT_TRUE(wait_viewable("tamrel-agent", false)) << window_names();
  second_launch({});
  ASSERT_TRUE(first.wait_count("single-instance: another launch requested", 3)) << first.output();
  EXPECT_TRUE(wait_viewable("tamrel-agent", true)) << window_names();
  EXPECT_TRUE(first.running()) << first.output();
  if (auto after = grab_screen()) save_png(*after, dir / "desktop-after-second-launch.png");
}

// The desktop starts the scheme's handler with the link when no instance
// runs: the new instance hands it to its deep-link handler once set up.
TEST_F(DesktopApp, AFirstLaunchHandsItsLinkToTheHandler) {
  refuse_exchange_.set_value();
  Instance first(korvane({"korvane://auth/callback?code=c-0"}));
  ASSERT_EQ(exchange_arrived_.wait_for(120s), std::future_status::ready) << first.output();
  ASSERT_TRUE(first.wait_line("failed to handle deep link")) << first.output();
  EXPECT_NE(first.output().find("not authenticated"), std::string::npos) << first.output();
  const auto out = first.output();
  EXPECT_LT(out.find("korvane_lib: start-up complete"), out.find("failed to handle deep link")) << out;
  auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"setup_code":"c-0"})");
  EXPECT_TRUE(first.running()) << first.output();
}

// What a page served from the loopback address tells the test: lines it
// posts to "/report" (a word, then what goes with it).
class PageReports {
 public:
  explicit PageReports(testing::HttpServer& server) {
    server.route("POST", "/report", [this](const testing::HttpRequest& request) {
      {
        std::lock_guard lock(mu_);
        lines_.push_back(request.body);
      }
      cv_.notify_all();
      return testing::HttpResponse{204, ""};
    });
  }
  // The first report starting with `word`; none once the page reported an
  // error, `gone` says it can send no more (its application ended) or the
  // limit, a guard against a hang only, passed.
  std::optional<std::string> wait(const std::string& word, const std::function<bool()>& gone,
                                  std::chrono::seconds limit = 300s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    for (;;) {
      for (const auto& l : lines_) {
        if (l == word) return std::string();
        if (l.rfind(word + " ", 0) == 0) return l.substr(word.size() + 1);
        if (l.rfind("error ", 0) == 0) return std::nullopt;
      }
      if (gone() || std::chrono::steady_clock::now() >= end) return std::nullopt;
      // A report wakes the wait at once; the slice bounds how late the
      // end of the application is seen.
      cv_.wait_for(lock, 1s);
    }
  }
  std::string all() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The page of the terminal window: starts a Claude session, waits for its
// final envelope, then goes on calling commands for a good while (its
// rounds are paced by its own timer, so they span some thirty seconds).
// Only runtime, session, bridge and window commands: what a loopback page
// may call.
constexpr const char* kSessionPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>session page</title></head><body><pre id="log"></pre><script>
const cfg = @CONFIG@;
const report = (line) => fetch("/report", { method: "POST", body: line }).catch(() => {});
const pause = (ms) => new Promise((done) => setTimeout(done, ms));
async function main() {
  const k = window.__KORVANE__;
  if (!k) { await report("error no bridge"); return; }
  let completed;
  const ended = new Promise((done) => { completed = done; });
  await k.listen("korvane://bridge", (e) => {
    const env = e.payload;
    if (env && env.topic === "runtime_session" && (env.action === "completed" || env.action === "failed")) {
      completed(env);
    }
  });
  const session = await k.invoke("runtime_create_session", { args: {
    runtime_kind: "claude",
    workspace_path: cfg.workspace,
    prompt: "run the tool please",
    args: ["-p", "--output-format", "stream-json", "--verbose", "--allowedTools", "Bash Read"],
    env: cfg.env,
    close_stdin_after_prompt: true,
  } });
  await report("started " + session.id);
  const env = await ended;
  await report("ended " + env.action + " " + JSON.stringify(env.payload));
  for (let round = 1; round <= cfg.rounds; ++round) {
    const got = await k.invoke("runtime_get_session", { args: { session_id: session.id } });
    if (round === 1) await report("fields " + Object.keys(got).join(","));
    await k.invoke("runtime_list_sessions", {});
    await k.invoke("runtime_read_session_log", { args: { session_id: session.id } });
    await k.invoke("runtime_list", {});
    await k.invoke("get_session_status", {});
    await k.invoke("ext_bridge_status", {});
    await k.invoke("shell:window.title", {});
    if (round % 10 === 0) await report("round " + round);
    await pause(100);
  }
  await report("done");
}
main().catch((e) => report("error " + String(e)));
</script></body></html>)HTML";

// The page of the terminal window: starts a shell session.
constexpr const char* kTreePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>tree page</title></head><body><script>
const cfg = @CONFIG@;
const report = (line) => fetch("/report", { method: "POST", body: line }).catch(() => {});
async function main() {
  const k = window.__KORVANE__;
  if (!k) { await report("error no bridge"); return; }
  const session = await k.invoke("runtime_create_session", { args: {
    runtime_kind: "shell", workspace_path: cfg.workspace, prompt: cfg.script } });
  await report("started " + session.id);
}
main().catch((e) => report("error " + String(e)));
</script></body></html>)HTML";

// The page of the terminal window: starts a shell session, reports the
// approval that reaches it with the bridge event, answers it, and reports
// the session's end.
constexpr const char* kApprovalPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>approval page</title></head><body><script>
const cfg = @CONFIG@;
const report = (line) => fetch("/report", { method: "POST", body: line }).catch(() => {});
async function main() {
  const k = window.__KORVANE__;
  if (!k) { await report("error no bridge"); return; }
  let asked, completed;
  const approval = new Promise((done) => { asked = done; });
  const ended = new Promise((done) => { completed = done; });
  await k.listen("korvane://bridge", (e) => {
    const env = e.payload;
    if (!env || env.topic !== "runtime_session") return;
    if (env.action === "approval_requested") asked(env.payload);
    if (env.action === "completed" || env.action === "failed") completed(env);
  });
  const session = await k.invoke("runtime_create_session", { args: {
    runtime_kind: "shell", workspace_path: cfg.workspace, prompt: cfg.script } });
  await report("started " + session.id);
  const event = await approval;
  await report("approval " + JSON.stringify(event));
  await k.invoke("runtime_resolve_approval", { args: {
    session_id: session.id, request_id: event.request_id, option_id: "n" } });
  const env = await ended;
  await report("ended " + env.action);
}
main().catch((e) => report("error " + String(e)));
</script></body></html>)HTML";

// Ended, or a zombie nobody reaps (no init in a container).
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// SIGTERM to the application (a logout, a service manager) is Quit: the live
// session is shut down and the application exits 0, and the session's
// children are gone, however they hid.
TEST_F(DesktopApp, SigtermQuitsAndEndsTheLiveSession) {
  refuse_exchange_.set_value();
  const fs::path workspace = home_.path() / "repo";
  fs::create_directories(workspace);
  const std::vector<std::string> hideouts = {"group", "setsid", "double"};
  const std::string script =
      "trap '' HUP TERM\n"
      "sh -c 'echo $$ > group.tmp; mv group.tmp group; exec sleep 600' &\n"
      "setsid sh -c 'echo $$ > setsid.tmp; mv setsid.tmp setsid; exec sleep 600' &\n"
      "setsid sh -c 'sh -c \"echo \\$\\$ > double.tmp; mv double.tmp double; exec sleep 600\" & exit 0' &\n"
      "exec sleep 600\n";
  testing::HttpServer pages;
  PageReports reports(pages);
  Instance app(korvane_with_terminal_page(pages, kTreePage, {{"workspace", workspace.string()}, {"script", script}}));
  ASSERT_TRUE(open_terminal(app)) << app.output();
  const std::function<bool()> gone = [&app] { return !app.running(); };
  ASSERT_TRUE(reports.wait("started", gone)) << reports.all() << app.output();

  auto read_pid = [&](const fs::path& file) -> pid_t {
    auto text = wait_for_file(file, app);
    return text ? static_cast<pid_t>(std::atol(text->c_str())) : -1;
  };
  std::vector<pid_t> pids;
  for (const auto& name : hideouts) pids.push_back(read_pid(workspace / name));
  for (pid_t pid : pids) ASSERT_GT(pid, 0) << app.output();
  for (pid_t pid : pids) ASSERT_FALSE(process_gone(pid)) << pid;

  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (app.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  auto status = app.exit_status();
  ASSERT_TRUE(status) << app.output();
  EXPECT_TRUE(status->success()) << status->describe() << app.output();
  EXPECT_TRUE(app.wait_line("termination signal received; exiting")) << app.output();
  EXPECT_TRUE(app.wait_line("runtime: shutting down live sessions")) << app.output();
  // Once the application has gone, nothing of the session runs any more.
  const auto ended_at = std::chrono::steady_clock::now();
  std::size_t left = 0;
  while (std::chrono::steady_clock::now() - ended_at < 30s) {
    left = 0;
    for (pid_t pid : pids) left += process_gone(pid) ? 0 : 1;
    if (left == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(left, 0u) << app.output();
}

// A program that writes its question in two pieces, the second a moment
// after the first (so they arrive in two reads), still has its question
// shown on the page, and the page's answer reaches the program.
TEST_F(DesktopApp, AQuestionWrittenInTwoPiecesReachesThePage) {
  refuse_exchange_.set_value();
  const fs::path workspace = home_.path() / "repo";
  fs::create_directories(workspace);
  const std::string script =
      "printf 'Overwrite file.txt (y/'\n"
      "sleep 1\n"
      "printf 'N)\\n'\n"
      "read answer\n"
      "echo \"answered $answer\" > answered\n";
  testing::HttpServer pages;
  PageReports reports(pages);
  Instance app(korvane_with_terminal_page(pages, kApprovalPage, {{"workspace", workspace.string()}, {"script", script}}));
  ASSERT_TRUE(open_terminal(app)) << app.output();
  const std::function<bool()> gone = [&app] { return !app.running(); };
  ASSERT_TRUE(reports.wait("started", gone)) << reports.all() << app.output();

  // The question comes a second after the start: the limit only ends the
  // wait of a build that never shows it.
  auto approval = reports.wait("approval", gone, 120s);
  ASSERT_TRUE(approval) << reports.all() << app.output();
  const auto event = json::Value::parse(*approval, nullptr, false);
  ASSERT_TRUE(event.is_object()) << *approval;
  EXPECT_EQ(event.value("prompt", ""), "Overwrite file.txt (y/N)") << *approval;
  EXPECT_EQ(event.value("kind", ""), "shell_y_n") << *approval;
  auto ended = reports.wait("ended", gone);
  ASSERT_TRUE(ended) << reports.all() << app.output();
  EXPECT_EQ(*ended, "completed");
  auto answered = wait_for_file(workspace / "answered", app);
  ASSERT_TRUE(answered) << app.output();
  EXPECT_EQ(*answered, "answered n\n");
}

// A page of the terminal window starts a real Claude session (offline,
// against the mock model server); its end runs the end-of-session work
// (hooks, memory, post-session steps), and the page goes on calling
// commands for some thirty seconds more: the application stays up and
// answers every call.
TEST_F(DesktopApp, APageRunsAClaudeSessionToItsEndAndGoesOnCallingCommands) {
  const fs::path bin = testing::real_cli::npm_bin_dir();
  if (!fs::exists(bin / "claude")) GTEST_SKIP() << "Claude Code CLI not installed in " << bin << " (npm cache)";
  refuse_exchange_.set_value();
  testing::MockModelServer model;
  // One call of the Bash tool (through the hook gate), then text.
  model.script({testing::ModelReply::call("Bash", {{"command", "echo from-the-tool"}, {"description", "say it"}}),
                testing::ModelReply::say("mock reply")});
  const fs::path workspace = home_.path() / "repo";
  fs::create_directories(workspace);
  constexpr int kRounds = 300;
  json::Value config{{"workspace", workspace.string()},
                     {"rounds", kRounds},
                     {"env",
                      {{"KORVANE_RUNTIME_BIN", (bin / "claude").string()},
                       {"ANTHROPIC_BASE_URL", model.base_url()},
                       {"ANTHROPIC_API_KEY", "test-key"},
                       {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}}};
  testing::HttpServer pages;
  PageReports reports(pages);
  auto cmd = korvane_with_terminal_page(pages, kSessionPage, config);
  cmd.env.set("PATH", "/usr/bin:/bin:" + bin.string());
  Instance app(cmd);
  ASSERT_TRUE(open_terminal(app)) << app.output();
  const std::function<bool()> gone = [&app] { return !app.running(); };

  auto started = reports.wait("started", gone);
  ASSERT_TRUE(started) << reports.all() << app.output();
  auto ended = reports.wait("ended", gone);
  ASSERT_TRUE(ended) << reports.all() << app.output();
  EXPECT_EQ(ended->rfind("completed ", 0), 0u) << *ended;
  EXPECT_NE(ended->find("\"exit_code\":0"), std::string::npos) << *ended;
  EXPECT_FALSE(model.tool_results().empty()) << "the tool never ran";

  // The session's record reaches the page with its fields in their
  // declared order.
  auto fields = reports.wait("fields", gone);
  ASSERT_TRUE(fields) << reports.all();
  EXPECT_EQ(fields->rfind("id,runtime_kind,state,workspace_path,prompt,started_at,ended_at,exit_code,", 0), 0u)
      << *fields;

  ASSERT_TRUE(reports.wait("done", gone)) << reports.all() << app.output();
  EXPECT_EQ(reports.all().find("error"), std::string::npos) << reports.all();
  EXPECT_TRUE(reports.wait("round " + std::to_string(kRounds), gone));
  EXPECT_TRUE(app.running()) << app.output();
}

}  // namespace
}  // namespace korvane
