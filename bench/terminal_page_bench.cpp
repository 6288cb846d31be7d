// The terminal page against a bare PTY read, in one run:
// - throughput: the bytes per second of a flood (`yes | head -c 50M`) from a
//   PTY into the page's terminal (the real app: PTY reader, bridge, page,
//   xterm.js having taken in every byte), against the bytes per second of the
//   same flood read straight from a PTY's master side in 8 KiB reads;
// - the longest gap between the page's animation frames during the flood;
// - the keystroke -> echo round trip in the page: a key given to the
//   terminal's own input until the shell's echo has been taken in by it
//   (p50 and p99, with the load of the machine).
// The page is driven by a test page script (the harness of
// tests/platform/gtk/e2e) in the application as this program runs it, in
// release builds too; without a DISPLAY the benchmark starts itself again on
// a virtual display. Goal lines as "NAME: R of B (goal ...): met|not met".
#include <pty.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "bench_report.hpp"
#include "virtual_display.hpp"

using namespace korvane;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInner = "KORVANE_TERMINAL_BENCH_INNER";
// Set for the run of the application itself.
constexpr const char* kApp = "KORVANE_TERMINAL_BENCH_APP";
constexpr long long kFloodBytes = 50'000'000;
constexpr int kKeys = 200;

double now_s() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The flood read straight from a PTY's master side: bytes per second.
double bare_pty_rate(long long& bytes) {
  int master = -1;
  struct winsize ws {};
  ws.ws_row = 24;
  ws.ws_col = 80;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return 0;
  if (pid == 0) {
    const std::string flood = "yes | head -c " + std::to_string(kFloodBytes);
    ::execl("/bin/sh", "sh", "-c", flood.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<char> buf(8192);
  bytes = 0;
  const double t0 = now_s();
  for (;;) {
    ssize_t n = ::read(master, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO: every subordinate handle closed
    bytes += n;
  }
  const double took = now_s() - t0;
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return took > 0 ? static_cast<double>(bytes) / took : 0;
}

const char* kPageScript = R"JS(
if (location.pathname === "/index.html" || location.pathname === "/") {
  e2e.run("boot", async () => {
    await e2e.invoke("open_terminal_window");
    return {};
  });
}
if (location.pathname === "/terminal/index.html") {
  e2e.run("bench", async () => {
    const wb = () => window.korvaneWorkbench;
    await e2e.waitFor(() => document.body.dataset.ready === "true", "the page to be ready");
    const id = await wb().open("@HOME@");
    const tab = () => wb().tabs().find((t) => t.id === id);
    await e2e.waitFor(() => tab().status === "running" && tab().bytesShown > 0, "the shell's prompt");
    // Keystroke -> echo, one key at a time.
    const latencies = [];
    for (let i = 0; i < @KEYS@; i++) {
      const target = tab().bytesShown + 1;
      const t0 = performance.now();
      wb().key(id, "x");
      await wb().whenShown(id, target);
      latencies.push(performance.now() - t0);
    }
    wb().key(id, "\x15");
    // The flood; the page's frames are timed meanwhile.
    let gap = 0, last = performance.now(), flooding = true;
    const tick = (t) => { gap = Math.max(gap, t - last); last = t; if (flooding) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    await e2e.pause(200);
    const start = tab().bytesShown, startSkipped = tab().bytesSkipped;
    const taken = () => tab().bytesShown - start + tab().bytesSkipped - startSkipped;
    const t0 = performance.now();
    wb().type(id, "yes | head -c @BYTES@; echo flood-$((6*7))\r");
    // The terminal's text is looked at only once the flood's bytes (each
    // "y\n" shown as "y\r\n") are in: reading the whole buffer is work of
    // its own that no user's page does.
    const flood = (@BYTES@ / 2) * 3;
    await e2e.waitFor(
      () => taken() >= flood && wb().text(id).split("\n").includes("flood-42"),
      "the end of the flood",
      600000,
    );
    const ms = performance.now() - t0;
    flooding = false;
    // What the terminal holds of the flood (its scrollback, far less than
    // the flood's lines): "y" lines only, up to the end mark.
    const lines = wb().text(id).split("\n").map((l) => l.trimEnd());
    const end = lines.lastIndexOf("flood-42");
    const kept = lines.slice(0, end);
    const strange = kept.filter((l) => l !== "y").length;
    return { latencies, bytes: tab().bytesShown - start, ms, gap, skipped: tab().bytesSkipped - startSkipped, kept: kept.length, strange };
  });
}
)JS";

void replace_all(std::string& s, const std::string& key, const std::string& value) {
  for (auto at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
    s.replace(at, key.size(), value);
}

// Runs the app with the page script; gives the page's report (null when none came).
json::Value page_run() {
  char tmpl[] = "/tmp/korvane-terminal-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return json::Value(nullptr);
  const fs::path home = tmpl;
  const fs::path runtime = home / "run";
  const fs::path reports = home / "reports";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  fs::create_directories(reports);
  std::string body = kPageScript;
  replace_all(body, "@HOME@", home.string());
  replace_all(body, "@KEYS@", std::to_string(kKeys));
  replace_all(body, "@BYTES@", std::to_string(kFloodBytes));
  const std::string harness = read_file(fs::path(KORVANE_SOURCE_DIR) / "tests/platform/gtk/e2e/harness.js");
  const fs::path script = home / "page-script.js";
  std::ofstream(script) << "window.__E2E_DIR__ = \"" << reports.string() << "\";\n" << harness << "\n" << body;

  // The application, run by this program (built as it is, release or
  // debug), which lets its shell read the page script.
  process::Command cmd;
  cmd.program = fs::read_symlink("/proc/self/exe").string();
  cmd.env = process::Env::current();
  cmd.env.set(kApp, "1");
  bench::set_app_home(cmd.env, home, runtime);
  cmd.env.set("SHELL", "/bin/sh")
      .set("KORVANE_E2E_SCRIPT", script.string());
  cmd.out = process::Stdio::Null;
  cmd.err = process::Stdio::Null;
  auto child = process::Child::spawn(cmd);
  json::Value result(nullptr);
  if (!child) {
    std::fprintf(stderr, "korvane: %s\n", child.error().chain().c_str());
    return result;
  }
  const fs::path report = reports / "bench.json";
  const auto until = std::chrono::steady_clock::now() + 900s;
  while (std::chrono::steady_clock::now() < until) {
    std::string text = read_file(report);
    if (!text.empty() && text.back() == '\n') {
      auto parsed = json::Value::parse(text, nullptr, false);
      if (!parsed.is_discarded()) result = std::move(parsed);
      break;
    }
    if ((*child)->try_wait()) break;
    std::this_thread::sleep_for(20ms);  // the figures come from the page's clock, not from this loop
  }
  (*child)->stop(0ms);
  std::error_code ec;
  fs::remove_all(home, ec);
  return result;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  bench::run_as_application_when_asked(argc, argv, kApp);
  if (!std::getenv("DISPLAY") && !std::getenv(kInner)) {
    return bench::run_on_virtual_display(argc, argv, kInner, "terminal page");
  }
  long long bare_bytes = 0;
  const double bare = bare_pty_rate(bare_bytes);
  const json::Value page = page_run();
  if (!page.is_object() || !page.value("ok", false)) {
    std::printf("terminal page: no figures (%s)\n",
                page.is_object() ? page.value("error", std::string()).c_str() : "no report");
    return 1;
  }
  const double bytes = page["bytes"].get<double>();
  const double seconds = page["ms"].get<double>() / 1000;
  const double rate = seconds > 0 ? bytes / seconds : 0;
  std::vector<double> lat;
  for (const auto& v : page["latencies"]) lat.push_back(v.get<double>());
  double load[1] = {0};
  ::getloadavg(load, 1);

  std::printf("bare PTY read: %.1f MB/s (%lld bytes)\n", bare / 1e6, bare_bytes);
  // Lost output: bytes the terminal refused (each told by a notice), and
  // lines of its scrollback that are not the flood's.
  const double skipped = page.value("skipped", 0.0);
  const double strange = page.value("strange", 0.0);
  std::printf("flood output lost: %.0f bytes skipped, %.0f of %.0f scrollback lines not the flood's (goal 0 and 0): %s\n",
              skipped, strange, page.value("kept", 0.0), skipped == 0 && strange == 0 ? "met" : "not met");
  std::printf("PTY to the page's terminal: %.1f MB/s (%.0f bytes in %.2f s, longest frame gap %.0f ms)\n", rate / 1e6,
              bytes, seconds, page["gap"].get<double>());
  const double ratio = bare > 0 ? rate / bare : 0;
  std::printf("PTY to page terminal: %.3f of bare PTY read (goal >= 0.333; load %.1f): %s\n", ratio, load[0],
              ratio >= 1.0 / 3 ? "met" : "not met");
  const double gap = page["gap"].get<double>();
  std::printf("longest frame gap during the flood: %.3f of 250 ms (goal < 1.000; load %.1f): %s\n", gap / 250,
              load[0], gap < 250 ? "met" : "not met");
  const double p50 = percentile(lat, 0.5), p99 = percentile(lat, 0.99);
  std::printf("keystroke to echo p50: %.1f ms, p99: %.1f ms over %zu keys (load %.1f)\n", p50, p99, lat.size(),
              load[0]);
  std::printf("keystroke to echo p99: %.3f of 30 ms (goal < 1.000 on an idle machine; load %.1f): %s\n", p99 / 30,
              load[0], p99 < 30 ? "met" : "not met");
  return 0;
}
