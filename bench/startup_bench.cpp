// Start-up of the desktop app against a bare WebKitGTK window, in one run:
// - the time from exec to the first paint of the boot page in the main
//   window, against the time from exec to the first paint of a bare window
//   (bench/bare_webview.cpp) that loads a page of the same size (the boot
//   page's HTML as it is, its style sheet, and a script of the boot script's
//   size); both mark the paint with the same code (platform/gtk/first_paint);
// - the PSS of the app's process tree (the app and its web processes) over
//   the bare window's, sampled a second after the first paint;
// - the PATH widening the app does first, timed on its own.
// Every launch gets a fresh temporary HOME (so the app starts from a fresh
// configuration; it needs no backend) and runs on a virtual display: without
// DISPLAY the benchmark starts itself again under dbus-run-session and
// xvfb-run. Launches alternate between the two programs; the figures are
// medians. Goal lines as "NAME: RATIO of BASELINE (goal <= X): met|not met".
// Arguments: [launches of each program (5)].
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "core/path_env.hpp"
#include "platform/web_assets.hpp"
#include "app_tree.hpp"
#include "bench_report.hpp"
#include "virtual_display.hpp"

using namespace korvane;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInner = "KORVANE_STARTUP_BENCH_INNER";

long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// PSS in kB from /proc/<pid>/smaps_rollup (0 when unreadable).
long pss_kb(pid_t pid) {
  std::istringstream in(bench::read_whole("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

struct Launch {
  double paint_ms = 0;
  double pss_tree_mb = 0;
  double pss_main_mb = 0;
  std::size_t processes = 0;
  std::string names;  // the processes' names, counted
};

// "name xN, ..." of the processes.
std::string process_names(const std::vector<pid_t>& pids) {
  std::map<std::string, int> counts;
  for (pid_t pid : pids) {
    ++counts[bench::process_name(pid)];
  }
  std::string out;
  for (const auto& [name, n] : counts) {
    if (!out.empty()) out += ", ";
    out += name + (n > 1 ? " x" + std::to_string(n) : "");
  }
  return out;
}

// Starts `program` with a fresh HOME, waits for its first-paint marker,
// samples its PSS a second later and stops it.
std::optional<Launch> launch(const std::string& program, const std::vector<std::string>& args, const char* what) {
  char tmpl[] = "/tmp/korvane-startup-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::nullopt;
  const fs::path home = tmpl;
  const fs::path runtime = home / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path marker = home / "first-paint";

  process::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.env = process::Env::current();
  bench::set_app_home(cmd.env, home, runtime);
  cmd.env.set("KORVANE_FIRST_PAINT_FILE", marker.string());
  cmd.out = process::Stdio::Null;
  cmd.err = process::Stdio::Null;

  const long long t0 = monotonic_ns();
  auto child = process::Child::spawn(cmd);
  if (!child) {
    std::fprintf(stderr, "%s: %s\n", what, child.error().chain().c_str());
    return std::nullopt;
  }
  std::optional<Launch> result;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(marker)) break;
    if (auto status = (*child)->try_wait()) {
      std::fprintf(stderr, "%s ended before its first paint: %s\n", what, status->describe().c_str());
      break;
    }
    std::this_thread::sleep_for(2ms);  // the time comes from the marker, not from this loop
  }
  if (fs::exists(marker)) {
    Launch l;
    l.paint_ms = static_cast<double>(std::stoll(bench::read_whole(marker)) - t0) / 1e6;
    std::this_thread::sleep_for(1s);
    long tree_kb = 0;
    auto tree = bench::process_tree((*child)->pid());
    for (pid_t pid : tree) tree_kb += pss_kb(pid);
    l.pss_tree_mb = static_cast<double>(tree_kb) / 1024;
    l.pss_main_mb = static_cast<double>(pss_kb((*child)->pid())) / 1024;
    l.processes = tree.size();
    l.names = process_names(tree);
    result = l;
  } else if (!(*child)->try_wait()) {
    std::fprintf(stderr, "%s: no first paint within 120 s\n", what);
  }
  (*child)->stop(0ms);
  std::error_code ec;
  fs::remove_all(home, ec);
  return result;
}

// The bare window's page: the boot page's HTML and style sheet as they are,
// and a script of the boot script's size that fills in the version line.
fs::path write_bare_page(const fs::path& dir, std::size_t& total) {
  fs::create_directories(dir / "static");
  total = 0;
  for (const char* name : {"index.html", "static/boot.css"}) {
    auto asset = platform::embedded_asset(name);
    if (!asset) continue;
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(asset->bytes.data()),
                                                      static_cast<std::streamsize>(asset->bytes.size()));
    total += asset->bytes.size();
  }
  std::size_t script_size = 0;
  if (auto boot = platform::embedded_asset("static/boot.js")) script_size = boot->bytes.size();
  std::string script = "document.getElementById('version').textContent = 'bare window';\n";
  if (script.size() + 6 < script_size) script += "/*" + std::string(script_size - script.size() - 5, ' ') + "*/\n";
  std::ofstream(dir / "static" / "boot.js", std::ios::binary) << script;
  total += script.size();
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv(kInner)) {
    return bench::run_on_virtual_display(argc, argv, kInner, "start-up");
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string app = KORVANE_BINARY_DIR "/korvane";
  const std::string bare = KORVANE_BINARY_DIR "/bench/korvane_bare_webview";

  char tmpl[] = "/tmp/korvane-bare-page-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::size_t page_bytes = 0;
  const fs::path page = write_bare_page(tmpl, page_bytes);

  // PATH widening, as the app does it first, in a fresh HOME each time; the
  // PATH of this process is put back after each.
  std::vector<double> widen_ms;
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (int i = 0; i < runs; ++i) {
    char home[] = "/tmp/korvane-startup-path-XXXXXX";
    if (!::mkdtemp(home)) return 1;
    ::setenv("HOME", home, 1);
    const long long t0 = monotonic_ns();
    path_env::augment_process_path();
    widen_ms.push_back(static_cast<double>(monotonic_ns() - t0) / 1e6);
    ::setenv("PATH", saved_path.c_str(), 1);
    ::setenv("HOME", saved_home.c_str(), 1);
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  std::vector<double> app_ms, bare_ms, app_pss, bare_pss, app_main, bare_main;
  std::size_t app_procs = 0, bare_procs = 0;
  std::string app_names, bare_names;
  // One launch of each first, unmeasured: the disk cache and fontconfig's
  // cache then serve both alike.
  (void)launch(bare, {page.string()}, "bare window");
  (void)launch(app, {}, "korvane");
  for (int i = 0; i < runs; ++i) {
    auto b = launch(bare, {page.string()}, "bare window");
    auto a = launch(app, {}, "korvane");
    if (!a || !b) {
      std::printf("start-up: a launch failed (see above)\n");
      return 1;
    }
    bare_ms.push_back(b->paint_ms);
    app_ms.push_back(a->paint_ms);
    bare_pss.push_back(b->pss_tree_mb);
    app_pss.push_back(a->pss_tree_mb);
    bare_main.push_back(b->pss_main_mb);
    app_main.push_back(a->pss_main_mb);
    app_procs = a->processes;
    bare_procs = b->processes;
    app_names = a->names;
    bare_names = b->names;
  }
  std::error_code ec;
  fs::remove_all(page, ec);

  const double app_t = median(app_ms), bare_t = median(bare_ms);
  std::printf("start-up: %d launches each, alternating; page of %zu bytes (boot page and its style sheet and script)\n",
              runs, page_bytes);
  std::printf("exec to first paint: app %.0f ms, bare WebKitGTK window %.0f ms (medians; app %.0f-%.0f, bare %.0f-%.0f)\n",
              app_t, bare_t, *std::min_element(app_ms.begin(), app_ms.end()),
              *std::max_element(app_ms.begin(), app_ms.end()), *std::min_element(bare_ms.begin(), bare_ms.end()),
              *std::max_element(bare_ms.begin(), bare_ms.end()));
  const double ratio = app_t / bare_t;
  std::printf("start-up to first paint: %.3f of bare WebKitGTK window (goal <= 1.50): %s\n", ratio,
              ratio <= 1.5 ? "met" : "not met");
  const double app_m = median(app_pss), bare_m = median(bare_pss);
  std::printf("PSS a second after the first paint: app %.1f MB in %zu processes (the app's own %.1f MB), "
              "bare window %.1f MB in %zu processes (its own %.1f MB)\n",
              app_m, app_procs, median(app_main), bare_m, bare_procs, median(bare_main));
  std::printf("processes: app %s; bare window %s\n", app_names.c_str(), bare_names.c_str());
  const double over = app_m - bare_m;
  std::printf("PSS over the bare window: %.1f MB over %.1f MB of bare WebKitGTK window (goal < 30 MB): %s\n", over,
              bare_m, over < 30 ? "met" : "not met");
  std::printf("PATH widening: %.1f ms (median of %d, login shell %s)\n", median(widen_ms), runs,
              path_env::login_shell().c_str());
  return 0;
}
