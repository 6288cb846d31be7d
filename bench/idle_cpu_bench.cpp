// The app at rest against a bare WebKitGTK window, in one run:
// - the CPU time of the app's process tree (the app and its web processes)
//   over a quiet minute with its three windows open (the main window, the
//   settings and the terminal with one shell tab), against the CPU time of a
//   bare WebKitGTK window (bench/bare_webview.cpp) over a minute of its own;
//   both also as wake-ups (context switches of all their threads) a second;
// - `runtime_list` asked by the terminal page with the real agent CLIs on
//   PATH: the first call (it may wait for the first scan) and calls with
//   the list in the scanner's cache.
// The windows are opened by a test page script (the harness of
// tests/platform/gtk/e2e), which the application run by this program reads
// in a release build too; without a DISPLAY the benchmark starts itself
// again on a virtual display. The first minute starts once every page has
// loaded and the first scan of the agent tools has ended (its log line); it
// holds each web process's own after-load work (its garbage collections and
// memory returns, some 40 s of them), three of them for the app against
// the bare window's one. The goal is on the minute after it, the app as it
// sits all day, against the bare window's minute after its first.
// Arguments: [seconds measured (60)].
// Goal lines as "NAME: VALUE of BASELINE (goal ...): met|not met".
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "app_tree.hpp"
#include "bench_report.hpp"
#include "virtual_display.hpp"

using namespace korvane;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::process_tree;
using bench::Running;
using bench::stat_fields;
using bench::temp_home;
using bench::wait_until;

namespace {

constexpr const char* kInner = "KORVANE_IDLE_BENCH_INNER";
// Set for the application this program runs as (the one measured).
constexpr const char* kApp = "KORVANE_IDLE_BENCH_APP";

double now_s() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What a tree has used so far: CPU seconds (its own and its reaped
// children's) and context switches of all its threads, per process.
struct Usage {
  std::map<pid_t, double> cpu;
  std::map<pid_t, std::map<pid_t, long long>> switches;  // per thread
  std::map<pid_t, std::string> names;
};

Usage usage_of(pid_t root) {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  Usage u;
  for (pid_t pid : process_tree(root)) {
    auto f = stat_fields(pid);
    // utime, stime, cutime, cstime: fields 14 to 17.
    if (f.size() < 15) continue;
    u.cpu[pid] = static_cast<double>(std::stoll(f[11]) + std::stoll(f[12]) + std::stoll(f[13]) + std::stoll(f[14])) / tick;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      long long sw = 0;
      std::istringstream status(bench::read_whole(task.path() / "status"));
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
          sw += std::stoll(line.substr(line.find(':') + 1));
        }
      }
      u.switches[pid][static_cast<pid_t>(std::stol(task.path().filename().string()))] = sw;
    }
    u.names[pid] = bench::process_name(pid);
  }
  return u;
}

struct Idle {
  double cpu_percent = 0;  // of one core
  double wakeups = 0;      // a second
  std::string detail;      // per process
};

// The tree's use over `seconds`, counting the processes alive at both ends.
Idle measure(pid_t root, int seconds) {
  const Usage a = usage_of(root);
  const double t0 = now_s();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the quiet minute itself
  const Usage b = usage_of(root);
  const double took = now_s() - t0;
  Idle out;
  double cpu = 0;
  long long sw = 0;
  for (const auto& [pid, used] : b.cpu) {
    auto before = a.cpu.find(pid);
    if (before == a.cpu.end()) continue;
    const double d = used - before->second;
    // Threads alive at both ends (a thread that came or went in between
    // counts for nothing).
    long long s = 0;
    const auto& then = a.switches.at(pid);
    for (const auto& [tid, count] : b.switches.at(pid)) {
      auto was = then.find(tid);
      if (was != then.end()) s += count - was->second;
    }
    cpu += d;
    sw += s;
    char line[160];
    std::snprintf(line, sizeof line, "%s%s %.2f%% (%.0f/s)", out.detail.empty() ? "" : ", ", b.names.at(pid).c_str(),
                  100 * d / took, static_cast<double>(s) / took);
    if (d > 0 || s > 0) out.detail += line;
  }
  out.cpu_percent = 100 * cpu / took;
  out.wakeups = static_cast<double>(sw) / took;
  return out;
}

const char* kPageScript = R"JS(
if (location.pathname === "/index.html" || location.pathname === "/") {
  e2e.run("boot", async () => {
    await e2e.invoke("show_supervisor_window");
    await e2e.invoke("open_terminal_window");
    await e2e.invoke("focus_main_window");
    return {};
  });
}
if (location.pathname === "/supervisor/index.html") {
  e2e.run("supervisor", async () => {
    await e2e.waitFor(() => document.getElementById("app").dataset.ready === "true", "the settings to load");
    return {};
  });
}
if (location.pathname === "/terminal/index.html") {
  e2e.run("terminal", async () => {
    const wb = () => window.korvaneWorkbench;
    await e2e.waitFor(() => document.body.dataset.ready === "true", "the page to be ready");
    const id = await wb().open("@HOME@");
    const tab = () => wb().tabs().find((t) => t.id === id);
    await e2e.waitFor(() => tab().status === "running" && tab().bytesShown > 0, "the shell's prompt");
    let t0 = performance.now();
    await e2e.invoke("runtime_list");
    const first = performance.now() - t0;
    const cached = [];
    let list = [];
    for (let i = 0; i < 10; i++) {
      t0 = performance.now();
      list = await e2e.invoke("runtime_list");
      cached.push(performance.now() - t0);
    }
    return { first, cached, available: list.filter((r) => r.available).map((r) => r.kind) };
  });
}
)JS";

// The folder of the real agent CLIs (scripts/agent-clis), when npm has them.
std::string agent_clis() {
  process::Command install;
  install.program = std::string(KORVANE_SOURCE_DIR) + "/scripts/agent-clis";
  install.err = process::Stdio::Inherit;
  auto ran = process::run(install, {.timeout = std::chrono::seconds(600), .stdin_data = std::nullopt});
  if (!ran || !ran->status.success()) return "";
  std::string bin = ran->out;
  while (!bin.empty() && (bin.back() == '\n' || bin.back() == '\r')) bin.pop_back();
  return bin;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bench::run_as_application_when_asked(argc, argv, kApp);
  if (!std::getenv("DISPLAY") && !std::getenv(kInner)) {
    return bench::run_on_virtual_display(argc, argv, kInner, "idle");
  }
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;

  // The baseline: a bare WebKitGTK window with a small page, at rest.
  Idle bare_first;
  Idle bare;
  {
    const fs::path home = temp_home("korvane-idle-bare");
    fs::create_directories(home / "page");
    std::ofstream(home / "page" / "index.html")
        << "<!doctype html><html><head><meta charset=utf-8><title>bare</title></head>"
           "<body><h1>Bare window</h1><p>Nothing happens here.</p></body></html>";
    process::Command cmd;
    cmd.program = KORVANE_BINARY_DIR "/bench/korvane_bare_webview";
    cmd.args = {(home / "page").string()};
    cmd.env = process::Env::current();
    bench::set_app_home(cmd.env, home, home / "run");
    cmd.env.set("KORVANE_FIRST_PAINT_FILE", (home / "first-paint").string());
    cmd.out = process::Stdio::Null;
    cmd.err = process::Stdio::Null;
    Running window(cmd);
    if (!window.started() ||
        !wait_until([&] { return fs::exists(home / "first-paint"); }, [&] { return !window.ended(); }, 120s)) {
      std::printf("idle: the bare window did not paint\n");
      return 1;
    }
    bare_first = measure(window.pid(), seconds);
    bare = measure(window.pid(), seconds);
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // The app with its three windows.
  const std::string clis = agent_clis();
  const fs::path home = temp_home("korvane-idle-app");
  const fs::path reports = home / "reports";
  fs::create_directories(reports);
  std::string body = kPageScript;
  bench::replace_all(body, "@HOME@", home.string());
  const fs::path script = bench::write_page_script(home, reports, body);
  // The application, run by this program as it is built (release or debug),
  // which lets its shell read the page script.
  process::Command cmd = bench::app_command(kApp, home, script);
  const char* path = std::getenv("PATH");
  std::string new_path = path ? path : "/usr/bin:/bin";
  if (!clis.empty()) new_path = clis + ":" + new_path;
  cmd.env.set("PATH", new_path);
  cmd.out = process::Stdio::Pipe;
  cmd.err = process::Stdio::Null;
  Running app(cmd);
  auto alive = [&] { return !app.ended(); };
  const bool loaded =
      app.started() && wait_until(
                           [&] {
                             for (const char* name : {"boot", "supervisor", "terminal"}) {
                               if (!bench::reported(reports, name)) return false;
                             }
                             return app.said("runtime scan cache filled");
                           },
                           alive, 300s);
  if (!loaded) {
    std::printf("idle: the app's pages did not load (reports in %s)\n", reports.c_str());
    return 1;
  }
  auto page = json::Value::parse(bench::read_whole(reports / "terminal.json"), nullptr, false);
  if (!page.is_object() || !page.value("ok", false)) {
    std::printf("idle: the terminal page failed: %s\n", bench::read_whole(reports / "terminal.json").c_str());
    return 1;
  }
  // A minute of the app against the bare window's minute at the same point.
  auto print_minute = [seconds](const char* which, const char* after, const Idle& app_minute,
                                const Idle& bare_minute) {
    double load[1] = {0};
    ::getloadavg(load, 1);
    std::printf("idle over the %s %d s%s (load %.1f): app tree %.2f%% of a core, %.0f wake-ups/s; "
                "bare WebKitGTK window %.2f%%, %.0f wake-ups/s\n",
                which, seconds, after, load[0], app_minute.cpu_percent, app_minute.wakeups, bare_minute.cpu_percent,
                bare_minute.wakeups);
    std::printf("  app: %s\n  bare: %s\n", app_minute.detail.c_str(), bare_minute.detail.c_str());
  };
  const Idle first = measure(app.pid(), seconds);
  print_minute("first", " after load", first, bare_first);
  std::printf("first %d s after load: %.2f%% of a core above the bare window's first\n", seconds,
              first.cpu_percent - bare_first.cpu_percent);
  const Idle idle = measure(app.pid(), seconds);
  print_minute("next", "", idle, bare);
  const double above = idle.cpu_percent - bare.cpu_percent;
  std::printf("idle CPU, three windows: %.2f%% of a core above %.2f%% of bare WebKitGTK window (goal <= 0.50): %s\n",
              above, bare.cpu_percent, above <= 0.5 ? "met" : "not met");

  std::vector<double> cached;
  for (const auto& v : page["cached"]) cached.push_back(v.get<double>());
  std::string tools;
  for (const auto& v : page["available"]) tools += (tools.empty() ? "" : ",") + v.get<std::string>();
  const double worst = cached.empty() ? 0 : *std::max_element(cached.begin(), cached.end());
  std::printf("runtime_list from the terminal page: first %.1f ms; cached median %.1f ms, worst %.1f ms of %zu "
              "(available: %s%s)\n",
              page["first"].get<double>(), median(cached), worst, cached.size(), tools.c_str(),
              clis.empty() ? "; the agent CLIs could not be installed" : "");
  std::printf("runtime_list, cached: %.1f ms of 100 ms (goal <= 1.00): %s\n", worst, worst <= 100 ? "met" : "not met");
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
