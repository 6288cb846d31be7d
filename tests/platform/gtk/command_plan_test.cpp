// Every native command called from the built-in terminal page through the
// real bridge with malformed arguments (wrong types, missing keys, nulls,
// 10 MB strings, 10,000-deep nesting, NUL and control characters, a string
// cut inside an emoji, "..", paths outside), floods of 200 identical calls at
// once and calls in odd orders. The app must answer every call within 10 s,
// each error short and naming its key or its reason, never succeed where an
// error was due, still pass a NUL typed into a terminal tab, stay up, and end
// on SIGTERM within 5 s while a flood is under way.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>
#include <vector>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "platform/gtk/app_under_x.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using namespace testing::gui;
using Json = nlohmann::json;

// The keys each command reads: "record", "string", "path" (a string that
// names a path or an id), "integer" or "any", and whether it must be there.
Json command_keys() {
  // The type word picks the column of the script's `values` table, so it decides which bad values
  // must be refused. A NUL inside a "path" is due an error, while inside a "string" either outcome
  // passes. With `false`, a null counts as an absent key and may succeed. The words must stay
  // among the five in the script's `column` map, since another would find no mark there.
  const std::map<std::string, std::vector<std::tuple<std::string, std::string, bool>>> keys = {
      {"runtime_list_sessions", {{"filter", "record", false}}},
      {"runtime_attach_terminal", {{"sessionId", "path", true}}},
      {"runtime_save_custom_runtime", {{"config", "record", true}}},
      {"list_project_memory", {{"projectId", "path", true}}},
      {"set_server_url", {{"serverUrl", "string", true}}},
      {"set_notification_preferences", {{"tier2Minutes", "integer", true}}},
      {"update_supervisor_preferences", {{"preferences", "record", true}}},
      {"hook_policy_save", {{"config", "record", true}}},
      {"ai_policy_get", {{"repoPath", "path", true}}},
      {"ai_policy_save", {{"repoPath", "path", true}, {"config", "record", true}}},
      {"claude_permissions_save", {{"permissions", "record", true}}},
      {"notify_frontend", {{"event", "path", true}, {"payload", "any", true}}},
      {"report_bridge_event", {{"envelope", "record", true}}},
      {"terminal_workbench_save", {{"workbench", "record", true}}},
      {"ide_open", {{"ideId", "path", true}, {"path", "path", true}}},
      {"set_default_ide", {{"ideId", "path", false}}},
      {"run_skill", {{"payload", "record", true}}},
  };
  // Commands without arguments; every other one reads a record under `args`.
  const std::set<std::string> none = {
      "runtime_list", "runtime_list_custom_runtimes", "scan_runtimes", "rescan_runtimes", "clear_session_token",
      "get_auth_status", "get_session_status", "get_desktop_bootstrap", "start_daemon", "stop_daemon",
      "get_daemon_status", "get_supervisor_preferences", "check_for_updates", "install_update", "hook_policy_get",
      "install_claude_hooks", "uninstall_claude_hooks", "claude_permissions_get", "show_online_window",
      "focus_main_window", "show_supervisor_window", "ext_bridge_status", "terminal_workbench_load",
      "terminal_pick_directory", "open_terminal_window", "terminal_list_workspaces", "get_default_ide",
      "ide_detect"};
  // The plan is an array of objects with a `name` and a list of `keys`. Its dump is pasted into
  // the script as a JavaScript literal.
  Json plan = Json::array();
  // The list of commands comes from the app's own specs, so a command added there is tested
  // without an edit here. The two tables above only say what arguments to expect, and a name in
  // them that has no spec is never looked up.
  for (const auto& spec : commands::command_specs()) {
    const std::string name(spec.name);
    // `keys` starts as an explicit empty array because the script calls `c.keys.some` and reads
    // `c.keys.length` on commands without arguments too. A null there would throw in the page.
    Json entry{{"name", name}, {"keys", Json::array()}};
    // The key table is asked first, so `none` matters only for names that are not in it.
    if (auto it = keys.find(name); it != keys.end()) {
      for (const auto& [key, type, required] : it->second) {
        // For `runtime_attach_terminal` this appends key "sessionId", type "path", required true.
        // `required` stays a JSON boolean because the script tests it directly: calling with no
        // arguments is due an error as soon as one key has it set.
        entry["keys"].push_back({{"key", key}, {"type", type}, {"required", required}});
      }
    } else if (!none.count(name)) {
      // This is the fallback for a name in neither table. A new command that takes no arguments
      // has to be added to `none`; otherwise the script expects an error for an empty call and
      // reports its success as a violation. Only the record as a whole is varied: an empty map as
      // `args` may be answered either way.
      entry["keys"].push_back({{"key", "args"}, {"type", "record"}, {"required", true}});
    }
    plan.push_back(entry);
  }
  return plan;
}

// A sanitized build runs every call several times slower (and the scans of
// a flood run agent tools that are slower still): the time bounds stretch.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 4;
#else
// The factor scales the 10 s answer limit, the 500 ms and 2 s bounds on calls made among floods,
// and the 5 s allowed for the end. With 4 they become 40 s, 2 s, 8 s and 20 s. The waits for
// start-up and for the report are not scaled.
constexpr int kSlowdown = 1;
#endif

const char* kScript = R"JS(
if (location.pathname === "/index.html" || location.pathname === "/") {
  e2e.run("boot", async () => {
    await e2e.invoke("open_terminal_window");
    return {};
  });
}
if (location.pathname === "/terminal/index.html") e2e.run("plan", async () => {
  const PLAN = @PLAN@;
  const HOME = "@HOME@";
  const LIMIT_MS = @LIMIT_MS@;
  const violations = [];
  let calls = 0, slowest = 0, longest = 0;
  const bad = (what) => { if (violations.length < 40) violations.push(what); };
  // One call: its answer within the limit, an error short and telling.
  const call = (name, args, due, key) => {
    calls++;
    const t0 = performance.now();
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve("late"), LIMIT_MS); });
    const answer = e2e.invoke(name, args).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
    return Promise.race([answer, late]).then((a) => {
      clearTimeout(timer);
      const ms = performance.now() - t0;
      slowest = Math.max(slowest, ms);
      if (a === "late") return bad(`${name} ${key}: no answer within ${LIMIT_MS} ms`);
      if (a.ok) {
        if (due) bad(`${name} ${key}: a success where an error was due`);
        return a;
      }
      const text = typeof a.e === "string" ? a.e : JSON.stringify(a.e);
      longest = Math.max(longest, text.length);
      if (text.length >= 1000) bad(`${name} ${key}: an error of ${text.length} characters: ${text.slice(0, 120)}`);
      if (text.trim() === "") bad(`${name} ${key}: an empty error`);
      const keys = (PLAN.find((c) => c.name === name) || { keys: [] }).keys;
      if (text.startsWith("invalid args") && !keys.some((k) => text.startsWith("invalid args `" + k.key + "`"))) {
        bad(`${name} ${key}: the error names no key of the command: ${text.slice(0, 200)}`);
      }
      return a;
    });
  };
  // Runs `jobs` (functions giving promises) at most `width` at a time.
  const pool = async (jobs, width) => {
    let next = 0;
    const lane = async () => { while (next < jobs.length) await jobs[next++](); };
    await Promise.all(Array.from({ length: width }, lane));
  };

  const BIG = "x".repeat(10 * 1024 * 1024);
  let deep = 0;
  for (let i = 0; i < 10000; i++) deep = [deep];
  // [label, value, due for: record, string, path, integer, any]
  const values = [
    ["null", null, "R", "R", "R", "R", ""],
    ["number", 5, "y", "y", "y", "", ""],
    ["fraction", 1.5, "y", "y", "y", "y", ""],
    ["bool", true, "y", "y", "y", "y", ""],
    ["text", "x", "y", "", "", "y", ""],
    ["list", [], "", "y", "y", "y", ""],
    ["map", {}, "", "y", "y", "y", ""],
    ["deep", deep, "y", "y", "y", "y", "y"],
    ["nul", "a\u0000b", "y", "", "y", "y", ""],
    ["control", "\u0001\u001b[2J\u007f", "y", "", "", "y", ""],
    ["emoji cut", "cut \ud83d", "y", "y", "y", "y", "y"],
    ["dots", "../../..", "y", "", "", "y", ""],
    ["outside", "/etc/passwd", "y", "", "", "y", ""],
    ["negative", -1, "y", "y", "y", "", ""],
    ["10 MB", BIG, "y", "", "", "y", ""],
  ];
  const column = { record: 2, string: 3, path: 4, integer: 5, any: 6 };
  const jobs = [];
  for (const c of PLAN) {
    if (c.name === "terminal_pick_directory") continue;  // a dialog that waits for the user
    const required = c.keys.some((k) => k.required);
    jobs.push(() => call(c.name, {}, required, c.keys.length ? c.keys[0].key : ""));
    for (const k of c.keys) {
      for (const v of values) {
        const mark = v[column[k.type]];
        // "R": wrong only for a required key (null is absent for an optional
        // one); any other required key is missing from these arguments.
        const due = mark === "y" || (mark === "R" && k.required) ||
                    c.keys.some((o) => o.required && o.key !== k.key);
        const args = {};
        args[k.key] = v[1];
        jobs.push(() => call(c.name, args, due, k.key));
      }
    }
  }
  await pool(jobs, 8);
  const plan_calls = calls;

  // Floods: the same call 200 times at once.
  const flood = (name, args) => Promise.all(Array.from({ length: 200 }, () => call(name, args, false, "")));
  for (const [name, args] of [
    ["runtime_list_sessions", {}], ["get_auth_status", {}], ["scan_runtimes", {}], ["runtime_list", {}],
    ["runtime_list_custom_runtimes", {}], ["hook_policy_get", {}], ["terminal_workbench_load", {}],
    ["fs_read_dir", { args: { path: HOME } }],
  ]) await flood(name, args);
  const spawned = await flood("pty_spawn", { args: { cwd: HOME, shell: "/bin/sh" } });
  const ptys = spawned.filter((a) => a && a.ok).map((a) => a.v.pty_id);
  if (ptys.length !== 200) bad(`pty_spawn: ${ptys.length} of 200 terminals started`);
  // Odd orders: every terminal killed twice, the second time refused.
  await Promise.all(ptys.map((id) => call("pty_kill", { args: { pty_id: id } }, false, "")));
  await Promise.all(ptys.map((id) => call("pty_kill", { args: { pty_id: id } }, true, "")));
  // 200 scans and 200 terminal starts at once: calls refused outright, and
  // small ones, are answered meanwhile without waiting in line behind them.
  const quick = {};
  const timed = async (label, name, args, due) => {
    const t0 = performance.now();
    await call(name, args, due, "");
    quick[label] = Math.max(quick[label] || 0, performance.now() - t0);
  };
  const mixed = [
    ...Array.from({ length: 200 }, () => call("scan_runtimes", {}, false, "")),
    ...Array.from({ length: 200 }, () => call("pty_spawn", { args: { cwd: HOME, shell: "/bin/sh" } }, false, "")),
  ];
  for (let i = 0; i < 10; i++) {
    await e2e.pause(20);
    await Promise.all([
      timed("pty_kill unknown", "pty_kill", { args: { pty_id: "never-spawned" } }, true),
      timed("pty_resize unknown", "pty_resize", { args: { pty_id: "never-spawned", rows: 24, cols: 80 } }, true),
      timed("fs_read_dir missing", "fs_read_dir", { args: { path: HOME + "/missing" } }, true),
      timed("fs_read_dir nul", "fs_read_dir", { args: { path: "a\u0000b" } }, true),
      timed("get_auth_status", "get_auth_status", {}, false),
    ]);
  }
  const mixed_ptys = (await Promise.all(mixed)).filter((a) => a && a.ok && a.v && a.v.pty_id).map((a) => a.v.pty_id);
  if (mixed_ptys.length !== 200) bad(`pty_spawn among scans: ${mixed_ptys.length} of 200 terminals started`);
  await Promise.all(mixed_ptys.map((id) => call("pty_kill", { args: { pty_id: id } }, false, "")));
  const sid = "123e4567-e89b-12d3-a456-426614174000";
  for (let i = 0; i < 2; i++) {
    await call("runtime_stop_session", { args: { session_id: sid } }, true, "");
    await call("runtime_resolve_approval", { args: { session_id: sid, request_id: "r", option_id: "o" } }, true, "");
    await call("terminal_unregister_tab", { args: { window_id: "never-registered" } }, false, "");
    await call("stop_daemon", {}, false, "");
  }
  const custom = { kind: "plan", name: "Plan", command: "/bin/true" };
  await call("runtime_save_custom_runtime", { config: custom }, false, "");
  await Promise.all([
    call("runtime_delete_custom_runtime", { args: { kind: "custom:plan" } }, false, ""),
    call("runtime_list_custom_runtimes", {}, false, ""),
    call("runtime_delete_custom_runtime", { args: { kind: "custom:plan" } }, false, ""),
  ]);
  // 200 saves at once: the listing is answered meanwhile, not after them all.
  let list_ms = 0;
  const saves = Array.from({ length: 200 }, (_, i) =>
    call("runtime_save_custom_runtime", { config: { ...custom, kind: `plan-${i}`, name: `Plan ${i}` } }, false, ""));
  for (let i = 0; i < 10; i++) {
    const t0 = performance.now();
    await call("runtime_list_custom_runtimes", {}, false, "");
    list_ms = Math.max(list_ms, performance.now() - t0);
    await e2e.pause(10);
  }
  await Promise.all(saves);
  await Promise.all(Array.from({ length: 200 }, (_, i) =>
    call("runtime_delete_custom_runtime", { args: { kind: `custom:plan-${i}` } }, false, "")));
  // A custom field past its bound is refused with it.
  const huge = await call("runtime_save_custom_runtime", { config: { ...custom, kind: BIG } }, true, "");
  const bound = huge && !huge.ok && String(huge.e).includes("kind must be at most 256 bytes");
  if (!bound) bad(`a 10 MB kind: ${huge && String(huge.e).slice(0, 200)}`);

  // A NUL typed into a terminal tab reaches the program in it.
  const wb = window.korvaneWorkbench;
  const id = await wb.open(HOME);
  const lines = () => (wb.text(id) || "").split("\n");
  await e2e.waitFor(() => wb.tabs().find((t) => t.id === id).status === "running", "the shell to run");
  wb.type(id, "head -c 3 | od -An -tx1\r");
  await e2e.pause(300);
  wb.type(id, "a\u0000b\n");
  await e2e.waitFor(() => lines().some((l) => l.trim() === "61 00 62"), "the NUL byte through od", 20000);

  const answer = { calls, plan_calls, slowest, longest, violations, quick, list_ms };
  // Then a flood that runs on while the test ends the app.
  window.__flood = setInterval(() => { for (let i = 0; i < 50; i++) e2e.invoke("runtime_list_sessions", {}).catch(() => {}); }, 20);
  return answer;
});
)JS";

TEST(CommandPlan, EveryCommandAnswersMalformedFloodedAndOddCallsAndTheAppEndsOnSigterm) {
  korvane::testing::TempDir home;
  // Its constructor makes the `.korvane` folder, which the configuration file written next needs.
  AppHome app_home(home.path());
  // Nothing leaves the machine: the backend, the dashboard and the release
  // feed are a closed port, and the programs the bodies start are stand-ins.
  std::ofstream(home.path() / ".korvane" / "config.json")
      << R"({"server_url":"http://127.0.0.1:1","frontend_url":"http://127.0.0.1:1/","auto_start_daemon":false})";
  const fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  for (const char* tool : {"xdg-open", "code", "gh"}) {
    std::ofstream(bin / tool) << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  std::string body = kScript;
  // A map is walked in key order, so the marks are filled as @HOME@, @LIMIT_MS@, @PLAN@, and the
  // plan's JSON is never searched for the other two. The home path lands inside a quoted
  // JavaScript string without escaping, so it must hold no quote or backslash.
  for (const auto& [key, value] : std::map<std::string, std::string>{{"@PLAN@", command_keys().dump()},
                                                                     {"@LIMIT_MS@", std::to_string(10000 * kSlowdown)},
                                                                     {"@HOME@", home.path().string()}}) {
    // The search resumes just past the inserted value, so a value that contained its own mark
    // would not be replaced again without end.
    for (auto at = body.find(key); at != std::string::npos; at = body.find(key, at + value.size()))
      body.replace(at, key.size(), value);
  }
  const auto reports = home.path() / "reports";
  const auto script = write_page_script(home.path() / "e2e", reports, body);
  auto cmd = app_home.korvane();
  cmd.env.set("KORVANE_E2E_SCRIPT", script.string())
      .set("KORVANE_UPDATER_ENDPOINT", "http://127.0.0.1:1/feed")
      .set("PATH", bin.string() + ":/usr/bin:/bin");
  // Declared after `home`, it is destroyed before it: on any early return its destructor ends the
  // process group and joins the reader while the folder object still exists.
  Instance app(cmd);
  // The wait also ends when the output does, so an instance that dies during start-up fails here
  // without using up the whole limit.
  ASSERT_TRUE(app.wait_line("korvane_lib: start-up complete")) << app.output();
  // The file is named after the "plan" run in the script. Text is accepted only once it ends in a
  // line feed, so a half-written report is not parsed.
  auto text = wait_for_file(reports / "plan.json", app, 900s);
  // The exit text tells the two causes apart: "running" means the limit passed, anything else that
  // the instance ended first.
  ASSERT_TRUE(text) << app.exit_text() << "\n" << app.output().substr(0, 20000);
  const auto report = Json::parse(*text);
  // This has to stop the test on failure: `report` is const, and indexing a const JSON object with
  // `[]` requires the key to exist.
  ASSERT_TRUE(report.value("ok", false)) << *text;
  EXPECT_EQ(report["violations"], Json::array()) << report["violations"].dump(2);
  // Guards against a plan that passes because it is nearly empty. Each command called gives one
  // call without arguments plus 15 for each key, so one key makes 16 calls and two make 31. The
  // count is taken before the floods.
  EXPECT_GT(report.value("plan_calls", 0), 900);
  EXPECT_LT(report.value("longest", 0), 1000);
  // The type of the default decides the conversion: the times are fractions and need 0.0, the
  // counts are whole.
  std::printf("command plan: %d calls, slowest answer %.0f ms, longest error %d characters\n",
              report.value("calls", 0), report.value("slowest", 0.0), report.value("longest", 0));
  std::printf("quick calls among 200 scans and 200 terminal starts, slowest answer: %s\n",
              report["quick"].dump().c_str());
  std::printf("runtime_list_custom_runtimes among 200 saves: slowest %.0f ms\n", report.value("list_ms", 0.0));
  // The figure is the slowest of ten listings made while the 200 saves were pending.
  EXPECT_LT(report.value("list_ms", 0.0), 500 * kSlowdown);
  // Held in line behind the terminal starts, they took seconds.
  for (const auto& [label, ms] : report["quick"].items()) EXPECT_LT(ms.get<double>(), 2000 * kSlowdown) << label;
  // Without this, an instance that had already crashed would pass the check below that it is no
  // longer running.
  ASSERT_TRUE(app.running()) << app.exit_text();  // no crash

  // SIGTERM while the page floods the app with listings.
  const auto t0 = std::chrono::steady_clock::now();
  ::kill(app.pid(), SIGTERM);
  while (app.running() && std::chrono::steady_clock::now() - t0 < 30s) std::this_thread::sleep_for(20ms);
  // The loop above polls every 20 ms and gives up after 30 s, so the time can read slightly long,
  // and a hang shows as about 30 s.
  const auto took = std::chrono::steady_clock::now() - t0;
  // Not fatal, so the time is still reported for an instance that hangs; its destructor then kills
  // it.
  EXPECT_FALSE(app.running());
  // The bound, 5 s or 20 s when slowed, must stay below the loop's 30 s, or the loop would stop
  // before the allowed time was up.
  EXPECT_LT(took, 5s * kSlowdown) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
}  // namespace korvane
