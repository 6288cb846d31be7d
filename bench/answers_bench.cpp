// Big answers through the bridge, in the real app (release, pages attached),
// against a bare WebKitGTK window answering the same bytes:
// - with 3,000 stored sessions of which 10 were started with 10 MB prompts,
//   one `runtime_list_sessions` from the terminal page (goal < 100 ms), and
//   its round trip against the bare window's for the same bytes;
// - a 10 MB answer (`runtime_get_session` of such a session) against the
//   bare window's round trip of the same bytes (goal within 1.25x);
// - 200 listings at once from the terminal window while the main window asks
//   for `get_auth_status` and a 2-byte answer (`runtime_list_custom_runtimes`)
//   all along: their slowest answer (goal < 100 ms), and a small call of the
//   flooding window behind at most one big answer;
// - SIGTERM while a flood of listings runs: the app ends within 5 s.
// The pages are driven by a test page script (tests/platform/gtk/e2e); with
// no DISPLAY the benchmark starts itself again on a virtual display.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app_tree.hpp"
#include "base/json.hpp"
#include "events/logs.hpp"
#include "events/session.hpp"
#include "virtual_display.hpp"

using namespace korvane;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// main starts a virtual display only when both DISPLAY and this variable are unset, so a run that
// already has it set does not start another.
constexpr const char* kInner = "KORVANE_ANSWERS_BENCH_INNER";
// app_command sets this to "1" for a second copy of this same executable, and main looks at it
// before anything else.
constexpr const char* kApp = "KORVANE_ANSWERS_BENCH_APP";
constexpr int kSessions = 3000;
// At least one is needed: the page script picks its 10 MB session by a listed prompt of 4,001 to
// 4,999 characters, and without a match reading its id throws and the terminal page gives no
// figures.
constexpr int kBigPrompts = 10;
constexpr std::size_t kBigPrompt = 10u << 20;
// Fills @ROUNDS@ in the page script and is also the bare window's count, so both sides take their
// best from the same number of tries.
constexpr int kRounds = 10;

const char* kPageScript = R"JS(
const T = () => Date.now();
if (location.pathname === "/index.html" || location.pathname === "/") {
  // The main window: quiet while the terminal page times its calls one at
  // a time (the bare window has no other window either), then small calls
  // all along, each timed, until the terminal page is done.
  const flag = (name) => e2e.invoke("fs_read_dir", { args: { path: "@REPORTS@" } })
    .then((l) => l.some((e) => e.name === name || e.name === "terminal.json"), () => false);
  e2e.run("main", async () => {
    await e2e.invoke("open_terminal_window");
    while (!(await flag("rounds.flag"))) await e2e.pause(200);
    const pings = [];
    const until = T() + 600000;
    let n = 0;
    while (T() < until) {
      const cmd = n++ % 2 ? "get_auth_status" : "runtime_list_custom_runtimes";
      const at = T(), t0 = performance.now();
      await e2e.invoke(cmd, {});
      pings.push([at, performance.now() - t0]);
      await e2e.pause(10);
      if (n % 50 === 0 && await flag("done.flag")) break;
    }
    return { pings };
  });
}
if (location.pathname === "/terminal/index.html") {
  const timed = async (cmd, args) => {
    const t0 = performance.now();
    const v = await e2e.invoke(cmd, args);
    return [performance.now() - t0, v];
  };
  e2e.run("terminal", async () => {
    await e2e.waitFor(() => document.body.dataset.ready === "true", "the page to be ready");
    await e2e.pause(500);
    // One listing at a time.
    const listing = [];
    let list;
    for (let i = 0; i < @ROUNDS@; i++) { const [ms, v] = await timed("runtime_list_sessions", {}); listing.push(ms); list = v; }
    const big_id = list.find((s) => s.prompt.length > 4000 && s.prompt.length < 5000).id;
    // One 10 MB answer at a time.
    const big = [];
    let one;
    for (let i = 0; i < @ROUNDS@; i++) { const [ms, v] = await timed("runtime_get_session", { args: { session_id: big_id } }); big.push(ms); one = v; }
    // The same bytes for the bare window.
    await e2e.invoke("fs_write_file", { args: { path: "@REPORTS@/listing.txt", content: '{"ok":' + JSON.stringify(list) + "}" } });
    await e2e.invoke("fs_write_file", { args: { path: "@REPORTS@/big.txt", content: '{"ok":' + JSON.stringify(one) + "}" } });
    await e2e.invoke("fs_write_file", { args: { path: "@REPORTS@/rounds.flag", content: "\n" } });
    await e2e.pause(1500);  // the other window's calls, quiet
    // 200 listings at once, and a small call of this window among them.
    const flood_start = T();
    let answered = 0;
    const flood = Array.from({ length: 200 }, () => e2e.invoke("runtime_list_sessions", {}).then(() => { answered++; }));
    await e2e.pause(5);
    const before_small = answered;
    const [small_ms] = await timed("runtime_list_custom_runtimes", {});
    const ahead_of_small = answered - before_small;
    await Promise.all(flood);
    const flood_end = T();
    // 20 of the 10 MB answers at once: the other window's 2-byte calls go on.
    const big_start = T();
    await Promise.all(Array.from({ length: 20 }, () => e2e.invoke("runtime_get_session", { args: { session_id: big_id } })));
    const big_end = T();
    await e2e.invoke("fs_write_file", { args: { path: "@REPORTS@/done.flag", content: "\n" } });
    // Once reported: a flood that runs on, for the quit.
    setTimeout(() => {
      setInterval(() => { for (let i = 0; i < 20; i++) e2e.invoke("runtime_list_sessions", {}).catch(() => {}); }, 10);
    }, 500);
    return { listing, big, listing_bytes: JSON.stringify(list).length, big_bytes: JSON.stringify(one).length,
             flood: [flood_start, flood_end], big_flood: [big_start, big_end], small_ms, ahead_of_small };
  });
}
)JS";

// 3,000 sessions on disk, 10 of them with 10 MB prompts.
void write_sessions(const fs::path& home) {
  const fs::path base = home / ".korvane";
  for (int i = 0; i < kSessions; ++i) {
    events::Session s;
    char id[40];
    // The index fills the last group of the id: 42 gives 00000000-0000-4000-8000-000000000042.
    // That is 36 characters, which fit the buffer with the terminator.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    s.id = id;
    s.runtime_kind = "claude";
    s.state = events::SessionState::completed;
    s.workspace_path = (home / "ws").string();
    s.prompt = i < kBigPrompts ? std::string(kBigPrompt, 'p') : "fix the flaky test in module " + std::to_string(i);
    char at[40];
    // One second per index, so the start times all differ while kSessions stays at or below 3,600:
    // index 2999 gives 00:49:59. Beyond that the minutes wrap and times repeat.
    std::snprintf(at, sizeof at, "2026-01-01T00:%02d:%02d+00:00", (i / 60) % 60, i % 60);
    s.started_at = at;
    s.ended_at = at;
    s.exit_code = 0;
    s.log_path = (base / "runtime_sessions" / id / "events.jsonl").string();
    fs::create_directories(base / "runtime_sessions" / id);
    // A failed write is printed and the loop goes on with the next session.
    if (auto w = events::logs::write_meta(base, s); !w) std::fprintf(stderr, "%s\n", w.error().chain().c_str());
  }
}

double best(const json::Value& v) {
  double b = 1e30;
  for (const auto& x : v) b = std::min(b, x.get<double>());
  return b;
}

// The bare window's answer of `file`, `kRounds` times: its round trips.
json::Value bare_floor(const fs::path& file) {
  process::Command cmd;
  cmd.program = (fs::path(KORVANE_BINARY_DIR) / "bench" / "korvane_bare_webview").string();
  // These must stay three arguments, as the bare window enters its answer mode only with exactly
  // that count; otherwise it prints its usage and ends.
  cmd.args = {"--answer", file.string(), std::to_string(kRounds)};
  cmd.env = process::Env::current();
  cmd.out = process::Stdio::Pipe;
  cmd.err = process::Stdio::Pipe;
  process::RunOptions opts;
  opts.timeout = 300s;
  auto out = process::run(cmd, opts);
  if (!out) return json::Value(nullptr);
  // The last argument turns parse errors into a discarded value instead of an exception, so output
  // that is not JSON ends in the null that main checks for.
  auto parsed = json::Value::parse(out->out, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    std::printf("answers: the bare window said: %s\n", out->err_tail.c_str());
    return json::Value(nullptr);
  }
  return parsed;
}

// The slowest of the main window's calls sent between `from` and `to`.
double slowest_in(const json::Value& pings, double from, double to, int& count) {
  // Stays 0 when no call falls in the span, which would look like a perfect figure; callers need
  // count to tell the two apart.
  double worst = 0;
  count = 0;
  for (const auto& p : pings) {
    const double at = p[0].get<double>();
    // A call belongs to the span in which it was sent, both ends included. For 1000 to 2000, one
    // sent at 1990 that took 300 ms counts in full, while one sent at 990 and still unanswered at
    // 1000 does not.
    if (at < from || at > to) continue;
    ++count;
    worst = std::max(worst, p[1].get<double>());
  }
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come first: the application is this same executable started with kApp set, and further
  // down it would write sessions and start an application of its own.
  bench::run_as_application_when_asked(argc, argv, kApp);
  if (!std::getenv("DISPLAY") && !std::getenv(kInner)) {
    return bench::run_on_virtual_display(argc, argv, kInner, "answers");
  }
  const fs::path home = bench::temp_home("korvane-answers-bench");
  const fs::path reports = home / "reports";
  // The sessions are on disk before the application starts, so no write of them falls into the
  // timings.
  write_sessions(home);
  std::string body = kPageScript;
  // Both placeholders must be filled before the script is written out, since the pages use the
  // paths and the round count as they stand.
  bench::replace_all(body, "@REPORTS@", reports.string());
  bench::replace_all(body, "@ROUNDS@", std::to_string(kRounds));
  const fs::path script = bench::write_page_script(home, reports, body);
  auto cmd = bench::app_command(kApp, home, script);
  // The figures come back through the report files, so the output is dropped, and Running starts
  // no reader thread for it.
  cmd.out = process::Stdio::Null;
  cmd.err = process::Stdio::Null;
  double load[1] = {0};
  json::Value terminal, main_page;
  // Negative means not measured, which the last check counts as not met.
  double quit_ms = -1;
  {
    // The inner block ends before the bare window runs: the destructor stops an application that
    // is still there, so the two are not timed side by side.
    bench::Running app(cmd);
    if (!app.started()) return 1;
    auto alive = [&] { return !app.ended(); };
    // The terminal page comes first because the main window goes on calling until that page is
    // done. Each wait gives up at once when the application ends, and a report counts only when
    // its final newline is there, so a half-written one is not parsed.
    if (!bench::wait_until([&] { return bench::reported(reports, "terminal"); }, alive, 900s) ||
        !bench::wait_until([&] { return bench::reported(reports, "main"); }, alive, 300s)) {
      std::printf("answers: no figures (the app %s)\n", app.ended() ? "ended" : "did not report");
      return 1;
    }
    terminal = json::Value::parse(bench::read_whole(reports / "terminal.json"), nullptr, false);
    main_page = json::Value::parse(bench::read_whole(reports / "main.json"), nullptr, false);
    ::getloadavg(load, 1);
    // SIGTERM while the terminal page floods the app with listings.
    std::this_thread::sleep_for(300ms);  // the flood under way (the figure is the quit's own clock)
    const auto t0 = bench::Clock::now();
    ::kill(app.pid(), SIGTERM);
    // The end is what is awaited here, so the alive check is constantly true. Polling every 20 ms
    // can add about that much to the figure; an application that never ends gives about 30,000 ms
    // and misses the goal.
    bench::wait_until([&] { return app.ended(); }, [] { return true; }, 30s);
    quit_ms = bench::secs(bench::Clock::now() - t0) * 1000;
  }
  if (!terminal.is_object() || !terminal.value("ok", false)) {
    std::printf("answers: the terminal page failed: %s\n", terminal.is_object() ? terminal.dump().c_str() : "?");
    return 1;
  }
  // The terminal page wrote these two files from the answers it got, wrapped as {"ok":...}, so the
  // bare window sends the same content.
  const json::Value bare_list = bare_floor(reports / "listing.txt");
  const json::Value bare_big = bare_floor(reports / "big.txt");
  if (!bare_list.is_object() || !bare_big.is_object()) {
    std::printf("answers: the bare window gave no figures\n");
    return 1;
  }
  // The home can go only now, because the bare window read its two files from the reports
  // directory inside it. With the error code a failed removal does not throw, and the figures are
  // still printed.
  std::error_code ec;
  fs::remove_all(home, ec);

  const double list_ms = best(terminal["listing"]), big_ms = best(terminal["big"]);
  const double bare_list_ms = best(bare_list["page"]), bare_big_ms = best(bare_big["page"]);
  std::printf("load %.1f (the machine is shared: figures are of a busy machine)\n", load[0]);
  // The handler time is the sum over all kRounds answers, not the time of one; the best figures
  // are for a single round trip.
  std::printf("listing of %d sessions (%d with 10 MB prompts): %.0f bytes, best %.1f ms (bare window %.1f ms; main "
              "thread in its handler %.1f ms for %d)\n",
              kSessions, kBigPrompts, terminal["listing_bytes"].get<double>(), list_ms, bare_list_ms,
              bare_list["handler_ms"].get<double>(), kRounds);
  std::printf("runtime_list_sessions: %.3f of 100 ms (goal < 1.000; load %.1f): %s\n", list_ms / 100, load[0],
              list_ms < 100 ? "met" : "not met");
  // With 45 ms against 40 ms this prints 1.125 and the goal is met; 52 ms would give 1.300 and
  // miss it.
  std::printf("listing round trip: %.3f of the bare window's (goal <= 1.250; load %.1f): %s\n",
              list_ms / bare_list_ms, load[0], list_ms <= 1.25 * bare_list_ms ? "met" : "not met");
  std::printf("10 MB answer: %.0f bytes, best %.1f ms (bare window %.1f ms; main thread in its handler %.1f ms for "
              "%d)\n",
              terminal["big_bytes"].get<double>(), big_ms, bare_big_ms, bare_big["handler_ms"].get<double>(), kRounds);
  std::printf("10 MB answer round trip: %.3f of the bare window's (goal <= 1.250; load %.1f): %s\n",
              big_ms / bare_big_ms, load[0], big_ms <= 1.25 * bare_big_ms ? "met" : "not met");
  int n_flood = 0, n_big = 0, n_quiet = 0;
  // A report without pings gives an empty array, so all three counts are 0 and the two goals for
  // the other window are not met.
  const json::Value pings = main_page.value("pings", json::Value::array());
  const double flood_worst = slowest_in(pings, terminal["flood"][0].get<double>(), terminal["flood"][1].get<double>(), n_flood);
  const double big_worst =
      slowest_in(pings, terminal["big_flood"][0].get<double>(), terminal["big_flood"][1].get<double>(), n_big);
  // The main window begins its calls after rounds.flag, and the terminal page then pauses 1.5 s
  // before the flood, which makes this the quiet span. Ending 1 ms early keeps a call sent at the
  // flood's first millisecond out of both figures, as the bounds are inclusive.
  const double quiet_worst = slowest_in(pings, 0, terminal["flood"][0].get<double>() - 1, n_quiet);
  std::printf("the main window's small calls: slowest %.1f ms over %d quiet, %.1f ms over %d during 200 listings at "
              "once, %.1f ms over %d during 20 answers of 10 MB at once\n",
              quiet_worst, n_quiet, flood_worst, n_flood, big_worst, n_big);
  // The count is checked too, since a span without calls has a slowest time of 0 and would pass.
  std::printf("another window during 200 listings: %.3f of 100 ms (goal < 1.000; load %.1f): %s\n",
              flood_worst / 100, load[0], flood_worst < 100 && n_flood > 0 ? "met" : "not met");
  std::printf("another window's 2-byte call during 10 MB answers: %.3f of 100 ms (goal < 1.000; load %.1f): %s\n",
              big_worst / 100, load[0], big_worst < 100 && n_big > 0 ? "met" : "not met");
  const double small = terminal["small_ms"].get<double>();
  // Listings answered between sending the small call and getting its answer: 3 before and 4 after
  // give 1, which still meets the goal.
  const int ahead = terminal["ahead_of_small"].get<int>();
  std::printf("the flooding window's small call among 200 listings: %.1f ms, behind %d big answers (goal <= 1; "
              "load %.1f): %s\n",
              small, ahead, load[0], ahead <= 1 ? "met" : "not met");
  std::printf("SIGTERM during a flood of listings: ended in %.0f ms, %.3f of 5 s (goal < 1.000): %s\n", quit_ms,
              quit_ms / 5000, quit_ms >= 0 && quit_ms < 5000 ? "met" : "not met");
  // A missed goal does not change the exit code; 1 is returned only where the figures could not be
  // had.
  return 0;
}
