// The session road as a user drives it: the real application (built as this
// program is, release or debug) on a virtual display with its three windows
// open, the page of each window listening to every session envelope, and
// shell sessions started from the main window's page. In one run:
// - a long session (2,000,000 build-log lines in paced bursts): the RSS of
//   the app's own process and of its web processes, sampled over the
//   session and 10 s after every window has its final event, against their
//   RSS with the windows loaded;
// - `seq 1 N` as a session, from the page's create call to the session's
//   final state (the time stamp of its final record in the session's log),
//   against `seq 1 N | cat > file` in the same run (taken in turn with the
//   road's runs, the best of five of each); and from the create call to the
//   final envelope on the page. Every window must get every final event,
//   and every line or a notice of it.
// Without a DISPLAY the benchmark starts itself again on a virtual display.
//   korvane_bench_session_road_gui [lines (1000000)] [road|memory]
// Goal lines as "NAME: VALUE of BASELINE (goal ...): met|not met".
#include <time.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_tree.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "bench_report.hpp"
#include "virtual_display.hpp"

using namespace korvane;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInner = "KORVANE_GUI_ROAD_BENCH_INNER";
// Set for the application this program runs as (the one measured).
constexpr const char* kApp = "KORVANE_GUI_ROAD_BENCH_APP";
constexpr int kRuns = 5;

// Every window's page counts what reaches it of each session and reports
// when the final envelope comes ("<window>-<session id>.json"). The main
// page opens the other two windows, then starts a session each time the
// benchmark writes "go-<n>.json" with the command to run, and reports
// "run-<n>.json": the session's id and the milliseconds from its create call
// to the final envelope on this page.
const char* kPageScript = R"JS(
const who = (location.pathname === "/" || location.pathname === "/index.html") ? "main"
  : location.pathname === "/supervisor/index.html" ? "settings"
  : location.pathname === "/terminal/index.html" ? "terminal" : null;
if (who) {
  const seen = new Map();
  const waiting = new Map();
  const entry = (id) => {
    let s = seen.get(id);
    if (!s) seen.set(id, (s = { lines: 0, dropped: 0, final: null, at: 0 }));
    return s;
  };
  const readFile = (name) => e2e.invoke("fs_read_file", { args: { path: `${window.__E2E_DIR__}/${name}` } });
  e2e.run(`${who}-listening`, async () => {
    await window.__KORVANE__.listen("korvane://bridge", (e) => {
      const env = e.payload;
      if (!env || env.topic !== "runtime_session" || !env.payload) return;
      const id = env.payload.session_id;
      if (typeof id !== "string") return;
      const s = entry(id);
      if (env.action === "stdout" || env.action === "stderr") s.lines++;
      else if (env.action === "lines_dropped") s.dropped += env.payload.dropped;
      else if (env.action === "completed" || env.action === "failed" || env.action === "stopped") {
        s.final = env.action;
        s.at = performance.now();
        void e2e.report(`${who}-${id}`, s);
        const done = waiting.get(id);
        if (done) done(s);
      }
    }, { topics: ["runtime_session"] });
    if (who === "main") {
      await e2e.invoke("show_supervisor_window");
      await e2e.invoke("open_terminal_window");
      await e2e.invoke("focus_main_window");
    }
    return {};
  });
  if (who === "main") {
    e2e.run("drive", async () => {
      for (const w of ["main", "settings", "terminal"])
        await e2e.waitFor(() => readFile(`${w}-listening.json`).then(() => true), `the ${w} window`, 300000);
      for (let n = 0; ; ++n) {
        const go = await e2e.waitFor(() => readFile(`go-${n}.json`), `go ${n}`, 3600000);
        const text = typeof go === "string" ? go : go.content;
        const order = JSON.parse(text);
        if (order.stop) return {};
        const t0 = performance.now();
        const session = await e2e.invoke("runtime_create_session", { args: {
          runtime_kind: "shell", workspace_path: order.workspace, prompt: order.command } });
        const s = entry(session.id);
        const final = s.final ? s : await new Promise((done) => waiting.set(session.id, done));
        await e2e.report(`run-${n}`, { id: session.id, ms: final.at - t0, final: final.final,
                                       created: performance.timeOrigin + t0 });
      }
    });
  }
}
)JS";

double secs_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The time a shell script takes, the disk synced first; -1 when it fails.
// The floors: `seq 1 N | cat > file`, the same lines into a file, and
// `cat LOG > file`, writing the bytes the session's log holds in large
// writes (from the page cache).
double timed_shell(const std::string& script) {
  ::sync();
  process::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", script};
  cmd.out = process::Stdio::Null;
  cmd.err = process::Stdio::Null;
  const auto t0 = std::chrono::steady_clock::now();
  auto ran = process::run(cmd, {.timeout = std::chrono::seconds(120), .stdin_data = std::nullopt});
  if (!ran || !ran->status.success()) return -1;
  return secs_since(t0);
}

// RSS in KiB of the app's own process and of its web processes together.
struct Rss {
  long app = 0;
  long web = 0;
};

Rss rss_of(pid_t app) {
  Rss r;
  for (pid_t pid : bench::process_tree(app)) {
    if (pid == app) {
      r.app = bench::status_kib(pid, "VmRSS:");
    } else if (bench::process_name(pid).rfind("WebKit", 0) == 0) {
      r.web += bench::status_kib(pid, "VmRSS:");
    }
  }
  return r;
}

// Samples the tree's RSS every 100 ms until destroyed; keeps the peaks.
class RssWatch {
 public:
  explicit RssWatch(pid_t app) : app_(app), thread_([this] {
    while (!stop_) {
      const Rss r = rss_of(app_);
      peak_app_ = std::max(peak_app_.load(), r.app);
      peak_web_ = std::max(peak_web_.load(), r.web);
      std::this_thread::sleep_for(100ms);  // the sampling period
    }
  }) {}
  ~RssWatch() {
    stop_ = true;
    thread_.join();
  }
  long peak_app() const { return peak_app_; }
  long peak_web() const { return peak_web_; }

 private:
  pid_t app_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_app_{0}, peak_web_{0};
  std::thread thread_;
};

struct Order {
  const fs::path& reports;
  const fs::path& workspace;
  int next = 0;
  // Starts `command` as a session from the main page; its run's number.
  int start(const std::string& command) {
    json::Value v{{"command", command}, {"workspace", workspace.string()}};
    std::ofstream(reports / ("go-" + std::to_string(next) + ".json.tmp")) << json::dump(v) << "\n";
    fs::rename(reports / ("go-" + std::to_string(next) + ".json.tmp"), reports / ("go-" + std::to_string(next) + ".json"));
    return next++;
  }
  void stop() {
    std::ofstream(reports / ("go-" + std::to_string(next) + ".json.tmp")) << R"({"stop":true})" << "\n";
    fs::rename(reports / ("go-" + std::to_string(next) + ".json.tmp"), reports / ("go-" + std::to_string(next) + ".json"));
  }
};

// Milliseconds since the epoch of an RFC 3339 time stamp in UTC
// ("2026-12-17T11:46:42.739062586+00:00"); -1 when it is not one.
double epoch_ms(const std::string& at) {
  std::tm tm{};
  const char* rest = ::strptime(at.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return -1;
  double frac = 0;
  if (*rest == '.') frac = std::atof(std::string("0").append(rest, std::strcspn(rest, "+-Z")).c_str());
  return static_cast<double>(::timegm(&tm)) * 1000 + frac * 1000;
}

// The time stamps of session `id`'s first record and of its final record
// ("completed", "failed" or "stopped") in its log, in milliseconds since
// the epoch; -1 where there is none.
std::pair<double, double> log_span_ms(const fs::path& home, const std::string& id) {
  std::ifstream in(home / ".korvane" / "runtime_sessions" / id / "events.jsonl");
  double first = -1, last = -1;
  for (std::string line; std::getline(in, line);) {
    const bool final = line.rfind(R"({"type":"completed")", 0) == 0 || line.rfind(R"({"type":"failed")", 0) == 0 ||
                       line.rfind(R"({"type":"stopped")", 0) == 0;
    if (!final && first >= 0) continue;
    auto record = json::Value::parse(line, nullptr, false);
    if (!record.is_object()) continue;
    const double at = epoch_ms(record.value("at", std::string()));
    if (first < 0) first = at;
    if (final) last = at;
  }
  return {first, last};
}

json::Value read_report(const fs::path& reports, const std::string& name) {
  return json::Value::parse(bench::read_whole(reports / (name + ".json")), nullptr, false);
}

// Waits for run `n`'s report and for every window's account of its session;
// gives the run's report (null when something did not come).
json::Value finish_run(const fs::path& reports, int n, const std::function<bool()>& alive) {
  const std::string run = "run-" + std::to_string(n);
  if (!bench::wait_until([&] { return bench::reported(reports, run); }, alive, 1800s)) return nullptr;
  json::Value r = read_report(reports, run);
  const std::string id = r.value("id", "");
  for (const char* w : {"main", "settings", "terminal"}) {
    const std::string name = std::string(w) + "-" + id;
    if (!bench::wait_until([&] { return bench::reported(reports, name); }, alive, 120s)) {
      std::printf("the %s window got no final event for run %d\n", w, n);
      return nullptr;
    }
  }
  return r;
}

// Whether every window got the final event of session `id` and an account
// (shown or noted as dropped) of `lines` lines.
bool every_window_accounts(const fs::path& reports, const std::string& id, long lines, std::string* detail) {
  bool ok = true;
  for (const char* w : {"main", "settings", "terminal"}) {
    json::Value s = read_report(reports, std::string(w) + "-" + id);
    const long shown = s.value("lines", 0L), dropped = s.value("dropped", 0L);
    char line[200];
    std::snprintf(line, sizeof line, "%s%s: %ld shown, %ld dropped, final %s", detail->empty() ? "" : "; ", w, shown,
                  dropped, s.value("final", std::string("none")).c_str());
    *detail += line;
    ok = ok && s.value("final", std::string()) == "completed" && shown + dropped == lines;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bench::run_as_application_when_asked(argc, argv, kApp);
  if (!std::getenv("DISPLAY") && !std::getenv(kInner)) {
    return bench::run_on_virtual_display(argc, argv, kInner, "session road with the app's windows");
  }
  const long n = argc > 1 ? std::max(1000L, std::atol(argv[1])) : 1000000;
  const std::string only = argc > 2 ? argv[2] : "";

  const fs::path home = bench::temp_home("korvane-gui-road");
  const fs::path reports = home / "reports";
  const fs::path workspace = home / "ws";
  fs::create_directories(workspace);
  const fs::path script = bench::write_page_script(home, reports, kPageScript);
  process::Command cmd = bench::app_command(kApp, home, script);
  cmd.out = process::Stdio::Null;
  cmd.err = process::Stdio::Null;
  bench::Running app(cmd);
  std::function<bool()> alive = [&] { return !app.ended(); };
  const bool loaded = app.started() && bench::wait_until(
                                           [&] {
                                             for (const char* w : {"main", "settings", "terminal"})
                                               if (!bench::reported(reports, std::string(w) + "-listening"))
                                                 return false;
                                             return true;
                                           },
                                           alive, 300s);
  if (!loaded) {
    std::printf("session road with windows: the pages did not load (reports in %s)\n", reports.c_str());
    return 1;
  }
  // Let the windows settle (first paints, the first tool scan) before the
  // figures start.
  std::this_thread::sleep_for(10s);
  Order order{reports, workspace};
  int failures = 0;

  if (only.empty() || only == "memory") {
    const Rss start = rss_of(app.pid());
    const long rounds = 200;
    const std::string log_child = "i=0; while [ $i -lt " + std::to_string(rounds) +
                                  " ]; do seq -f 'step %g: compiling src/module/part.cpp with -O2 -Wall -Wextra "
                                  "-Werror -fPIC -std=c++20 into build/obj/part.o' $((i*10000)) "
                                  "$((i*10000+9999)); sleep 0.5; i=$((i+1)); done";
    Rss after;
    long peak_app = 0, peak_web = 0;
    json::Value r;
    {
      RssWatch watch(app.pid());
      const int run = order.start(log_child);
      r = finish_run(reports, run, alive);
      if (r.is_null()) return 1;
      std::this_thread::sleep_for(10s);  // the goal is the RSS 10 s after the end
      after = rss_of(app.pid());
      peak_app = watch.peak_app();
      peak_web = watch.peak_web();
    }
    std::string detail;
    const bool all = every_window_accounts(reports, r.value("id", ""), rounds * 10000, &detail);
    std::printf("long session from the page: %ld lines in %.1f s; %s\n", rounds * 10000, r.value("ms", 0.0) / 1000,
                detail.c_str());
    std::printf("long session, app RSS: start %ld KiB, peak +%ld KiB (goal <= 102400): %s; 10 s after the end "
                "+%ld KiB (goal <= 30720): %s\n",
                start.app, peak_app - start.app, peak_app - start.app <= 102400 ? "met" : "not met",
                after.app - start.app, after.app - start.app <= 30720 ? "met" : "not met");
    std::printf("long session, web processes' RSS: start %ld KiB, peak +%ld KiB (goal <= 102400): %s; 10 s after "
                "the end +%ld KiB (goal <= 30720): %s\n",
                start.web, peak_web - start.web, peak_web - start.web <= 102400 ? "met" : "not met",
                after.web - start.web, after.web - start.web <= 30720 ? "met" : "not met");
    std::printf("long session, every window got its final event and every line or a notice: %s\n",
                all ? "met" : "not met");
    failures += all ? 0 : 1;
  }

  if (only.empty() || only == "road") {
    double bare_s = 1e30, road_s = 1e30, page_s = 1e30, start_s = 0, copy_s = 1e30;
    std::uintmax_t log_bytes = 0;
    bool all = true;
    std::string last_detail;
    for (int i = 0; i < kRuns; ++i) {
      const double b = timed_shell("seq 1 " + std::to_string(n) + " | cat > '" + (home / "seq.txt").string() + "'");
      if (b < 0) {
        std::printf("the baseline failed\n");
        return 1;
      }
      bare_s = std::min(bare_s, b);
      const int run = order.start("seq 1 " + std::to_string(n));
      json::Value r = finish_run(reports, run, alive);
      if (r.is_null()) return 1;
      page_s = std::min(page_s, r.value("ms", 1e30) / 1000);
      const fs::path log = home / ".korvane" / "runtime_sessions" / r.value("id", "") / "events.jsonl";
      std::error_code size_ec;
      log_bytes = fs::file_size(log, size_ec);
      const double c = timed_shell("cat '" + log.string() + "' > '" + (home / "copy.jsonl").string() + "'");
      if (c > 0) copy_s = std::min(copy_s, c);
      const auto [started, ended] = log_span_ms(home, r.value("id", ""));
      if (ended < 0) {
        std::printf("run %d: no final record in the session's log\n", run);
        return 1;
      }
      const double s = (ended - r.value("created", 0.0)) / 1000;
      if (s < road_s) {
        road_s = s;
        start_s = (started - r.value("created", 0.0)) / 1000;
      }
      last_detail.clear();
      all = every_window_accounts(reports, r.value("id", ""), n, &last_detail) && all;
    }
    double load[1] = {0};
    ::getloadavg(load, 1);
    std::printf("seq 1 %ld from the page, 3 listening windows: %.3f s from create to the final state, %.3f s to "
                "the final envelope on the page; seq | cat > file %.3f s (best of %d each, load %.1f); the session's "
                "first record %.3f s after the create call; last run: %s\n",
                n, road_s, page_s, bare_s, kRuns, load[0], start_s, last_detail.c_str());
    bench::goal("session road from the page, 3 windows", bare_s / road_s, "seq | cat > file", 1.0 / 3);
    std::printf("session road from the page, 3 windows: %.3f of seq | cat > file plus writing the log's %ju bytes "
                "in large writes (%.3f s)\n",
                (bare_s + copy_s) / road_s, log_bytes, copy_s);
    std::printf("every window got every final event and every line or a notice: %s\n", all ? "met" : "not met");
    std::printf("the final envelope on the page: %.3f s after the final state (goal <= 2.00): %s\n",
                page_s - road_s, page_s - road_s <= 2.0 ? "met" : "not met");
    failures += all ? 0 : 1;
  }
  order.stop();
  std::error_code ec;
  fs::remove_all(home, ec);
  return failures == 0 ? 0 : 1;
}
