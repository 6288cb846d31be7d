// The real application on the virtual display with sessions in tmux that
// outlive it: a quit, a while with no app (one session ends then), a start
// with three windows open, a kill -9, and another start. Every line the panes
// printed reaches each session's events.jsonl (at most the batch the kill cut
// off again), every window hears the sessions' output and final events, and
// the session that ended while no app ran ends with its own exit code and
// every line.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/logs.hpp"
#include "events/session.hpp"
#include "platform/gtk/app_under_x.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_server.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using namespace testing::gui;
namespace fs = std::filesystem;
using nlohmann::json;

// The first run's main window starts the sessions.
constexpr const char* kStartScript = R"JS(
const cfg = @CONFIG@;
if (location.pathname === "/index.html" || location.pathname === "/") {
  e2e.run("started", async () => {
    const ids = [];
    for (const prompt of cfg.scripts) {
      const s = await e2e.invoke("runtime_create_session", {
        args: { runtime_kind: "shell", workspace_path: cfg.workspace, prompt, tmux: true } });
      ids.push(s.id);
    }
    return { ids };
  });
}
)JS";

// The later runs: the main window opens the other two; each window tells
// once it listens, then what it heard of the ticking sessions once it heard
// a few lines of each (`want_final`: once it heard each one's end, after a
// line at least).
constexpr const char* kWatchScript = R"JS(
const cfg = @CONFIG@;
const watch = (window_name) => e2e.run(`${cfg.run}-${window_name}`, async () => {
  const seen = {};
  await window.__KORVANE__.listen("korvane://bridge", (e) => {
    const env = e.payload;
    if (!env || env.topic !== "runtime_session" || !env.payload) return;
    const id = env.payload.session_id;
    if (!cfg.tickers.includes(id)) return;
    const s = seen[id] || (seen[id] = { lines: 0, final: null });
    if (env.action === "stdout") s.lines += 1;
    if (env.action === "completed" || env.action === "failed" || env.action === "stopped") s.final = env.action;
  });
  await e2e.report(`${cfg.run}-${window_name}-listening`, {});
  const done = (s) => s && (cfg.want_final ? s.final && s.lines >= 1 : s.lines >= 5);
  await e2e.waitFor(() => cfg.tickers.every((id) => done(seen[id])), "the sessions' output", 280000);
  const ender = await e2e.invoke("runtime_get_session", { args: { session_id: cfg.ender } });
  return { seen, ender };
});
if (location.pathname === "/index.html" || location.pathname === "/") {
  void (async () => {
    await e2e.invoke("show_supervisor_window");
    await e2e.invoke("open_terminal_window");
  })();
  watch("main");
}
if (location.pathname === "/supervisor/index.html") watch("supervisor");
if (location.pathname === "/terminal/index.html") watch("terminal");
)JS";

const std::vector<std::string> kWindows = {"main", "supervisor", "terminal"};

std::string with_config(std::string script, const json& config) {
  script.replace(script.find("@CONFIG@"), 8, config.dump());
  return script;
}

// The stdout lines of a session's events.jsonl.
std::vector<std::string> logged_lines(const fs::path& base, const std::string& id) {
  std::vector<std::string> out;
  auto events = events::logs::read_events(base, id);
  if (!events) return out;
  for (const auto& e : *events)
    if (auto* line = e.get_if<events::Stdout>()) out.push_back(line->line);
  return out;
}

std::optional<events::SessionEvent> last_event(const fs::path& base, const std::string& id) {
  auto events = events::logs::read_events(base, id);
  if (!events || events->empty()) return std::nullopt;
  return events->back();
}

// The lines of pane.log as a terminal shows them (a last line without its
// line feed included).
std::vector<std::string> pane_lines(const fs::path& pane_log) {
  std::vector<std::string> out;
  std::ifstream in(pane_log, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 180s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

std::optional<json> report(const fs::path& reports, const std::string& name, Instance& app) {
  auto text = wait_for_file(reports / (name + ".json"), app, 300s);
  if (!text) return std::nullopt;
  return json::parse(*text, nullptr, false);
}

TEST(TmuxRestart, SessionsCarryAcrossAQuitAndAKillWithEveryLineAndEveryWindow) {
  if (!testing::PrivateTmuxServer::tmux_installed()) GTEST_SKIP() << "tmux is not installed";
  testing::TempDir home;
  AppHome app_home(home.path());
  // The app's tmux commands reach this server (its environment is ours).
  testing::PrivateTmuxServer tmux;
  const fs::path base = home.path() / ".korvane";
  const fs::path ws = home.path() / "ws";
  fs::create_directories(ws);
  const fs::path reports = home.path() / "reports";

  // Four sessions tick until the test says so; one waits for the first quit,
  // prints 30 lines and exits 3.
  json scripts = json::array();
  for (int k = 0; k < 4; ++k) {
    scripts.push_back("i=0; while [ ! -e finish ]; do echo \"tick " + std::to_string(k) +
                      " $i\"; i=$((i+1)); sleep 0.05; done; echo last");
  }
  scripts.push_back("echo first; while [ ! -e down ]; do sleep 0.02; done; "
                    "i=0; while [ $i -lt 30 ]; do echo \"late $i\"; i=$((i+1)); done; exit 3");

  auto instance = [&](const std::string& script_name, const std::string& body) {
    auto cmd = app_home.korvane();
    cmd.env.set("KORVANE_E2E_SCRIPT", write_page_script(home.path() / script_name, reports, body).string());
    return std::make_unique<Instance>(cmd);
  };

  // 1. The first run starts them and quits.
  std::vector<std::string> tickers;
  std::string ender;
  {
    auto app = instance("start", with_config(kStartScript, {{"workspace", ws.string()}, {"scripts", scripts}}));
    ASSERT_TRUE(app->wait_line("korvane_lib: start-up complete")) << app->output();
    auto started = report(reports, "started", *app);
    ASSERT_TRUE(started && started->value("ok", false)) << (started ? started->dump() : app->output());
    auto ids = (*started)["ids"].get<std::vector<std::string>>();
    ASSERT_EQ(ids.size(), 5u);
    tickers.assign(ids.begin(), ids.begin() + 4);
    ender = ids.back();
    for (const auto& id : tickers) ASSERT_TRUE(wait_until([&] { return logged_lines(base, id).size() >= 10; })) << id;
    ASSERT_TRUE(wait_until([&] { return logged_lines(base, ender).size() == 1; }));
    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return !app->running(); })) << app->output();
    EXPECT_TRUE(app->exit_status()->success()) << app->exit_text();
  }
  // 2. No app: the tickers go on, the other session ends.
  std::map<std::string, std::size_t> at_quit;
  for (const auto& id : tickers) at_quit[id] = logged_lines(base, id).size();
  std::ofstream(ws / "down").close();
  ASSERT_TRUE(wait_until([&] { return fs::exists(base / "runtime_sessions" / ender / "exit_code.txt"); }));
  for (const auto& id : tickers) {
    ASSERT_TRUE(wait_until([&] {
      return pane_lines(base / "runtime_sessions" / id / "pane.log").size() >= at_quit[id] + 10;
    })) << id;
  }

  // 3. The next run, three windows open, is killed while the tickers print.
  const json watch_config = {{"tickers", tickers}, {"ender", ender}};
  std::map<std::string, std::size_t> at_kill;
  {
    json config = watch_config;
    config["run"] = "second";
    config["want_final"] = false;
    auto app = instance("second", with_config(kWatchScript, config));
    ASSERT_TRUE(app->wait_line("korvane_lib: start-up complete")) << app->output();
    for (const auto& w : kWindows) {
      auto heard = report(reports, "second-" + w, *app);
      ASSERT_TRUE(heard && heard->value("ok", false)) << w << ": " << (heard ? heard->dump() : app->output());
      for (const auto& id : tickers) EXPECT_GE((*heard)["seen"][id]["lines"].get<int>(), 5) << w << " " << id;
      // The one that ended while no app ran: ended with its own exit code.
      EXPECT_EQ((*heard)["ender"]["state"], "failed") << w;
      EXPECT_EQ((*heard)["ender"]["exit_code"], 3) << w;
    }
    ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return !app->running(); }));
    for (const auto& id : tickers) at_kill[id] = logged_lines(base, id).size();
  }

  // 4. Another run; the tickers end while its windows listen.
  {
    json config = watch_config;
    config["run"] = "third";
    config["want_final"] = true;
    auto app = instance("third", with_config(kWatchScript, config));
    ASSERT_TRUE(app->wait_line("korvane_lib: start-up complete")) << app->output();
    for (const auto& w : kWindows) ASSERT_TRUE(report(reports, "third-" + w + "-listening", *app)) << w;
    std::ofstream(ws / "finish").close();
    for (const auto& w : kWindows) {
      auto heard = report(reports, "third-" + w, *app);
      ASSERT_TRUE(heard && heard->value("ok", false)) << w << ": " << (heard ? heard->dump() : app->output());
      for (const auto& id : tickers) {
        EXPECT_GE((*heard)["seen"][id]["lines"].get<int>(), 1) << w << " " << id;
        EXPECT_EQ((*heard)["seen"][id]["final"], "completed") << w << " " << id;
      }
    }
    for (const auto& id : tickers) {
      ASSERT_TRUE(wait_until([&] {
        auto last = last_event(base, id);
        return last && last->type_name() == std::string_view("completed");
      })) << id;
    }
    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return !app->running(); })) << app->output();
  }

  // Every line of each pane once, but for those of the last batch before the
  // kill, which may come twice: the log is the pane up to where the kill
  // found it, then the pane from a little earlier on.
  for (const auto& id : tickers) {
    SCOPED_TRACE(id);
    const auto logged = logged_lines(base, id);
    const auto pane = pane_lines(base / "runtime_sessions" / id / "pane.log");
    ASSERT_FALSE(pane.empty());
    EXPECT_EQ(pane.back(), "last");
    const std::size_t b = at_kill[id];
    ASSERT_LE(b, pane.size());
    ASSERT_GE(logged.size(), pane.size());
    const std::size_t repeated = logged.size() - pane.size();
    ASSERT_LE(repeated, b);
    const std::vector<std::string> before_kill(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(b));
    const std::vector<std::string> after_kill(logged.begin() + static_cast<std::ptrdiff_t>(b), logged.end());
    EXPECT_EQ(before_kill, std::vector<std::string>(pane.begin(), pane.begin() + static_cast<std::ptrdiff_t>(b)));
    EXPECT_EQ(after_kill,
              std::vector<std::string>(pane.begin() + static_cast<std::ptrdiff_t>(b - repeated), pane.end()));
    std::printf("session %s: %zu pane lines, %zu logged, %zu repeated after the kill\n", id.c_str(), pane.size(),
                logged.size(), repeated);
    auto meta = events::Session::deserialize(testing::read_text(base / "runtime_sessions" / id / "meta.json"));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->state, events::SessionState::completed);
    EXPECT_EQ(meta->exit_code, 0);
  }

  // The one that ended while no app ran: all its lines once, its own end.
  std::vector<std::string> want{"first"};
  for (int i = 0; i < 30; ++i) want.push_back("late " + std::to_string(i));
  EXPECT_EQ(logged_lines(base, ender), want);
  auto last = last_event(base, ender);
  ASSERT_TRUE(last);
  auto* failed = last->get_if<events::Failed>();
  ASSERT_TRUE(failed) << last->type_name();
  EXPECT_EQ(failed->message, "exited with code Some(3)");
  auto meta = events::Session::deserialize(testing::read_text(base / "runtime_sessions" / ender / "meta.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->state, events::SessionState::failed);
  EXPECT_EQ(meta->exit_code, 3);
}

}  // namespace
}  // namespace korvane
