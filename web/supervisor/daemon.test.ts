import { afterEach, test } from "node:test";
import assert from "node:assert/strict";

import { settle } from "../shared/fake_bridge";
import { $, api, bootstrap, buttonNamed, click, closePages, fakeBridge, open, openPage, SupervisorPage, text, until } from "./test_page";

afterEach(closePages);

test("the daemon starts and stops from the page and its state is read again while the page is open", async () => {
  const fake = fakeBridge();
  let running = false;
  fake
    .on("start_daemon", () => ((running = true), null))
    .on("stop_daemon", () => ((running = false), null))
    .on("get_daemon_status", () => ({ running, last_error: null, runtimes: [{ name: "Claude Code", provider: "claude", bin: "claude", version: "2.1.0", path: "/usr/bin/claude", status: "online", account: null }], registered_runtime_ids: running ? ["r1"] : [] }));
  const { page } = await openPage(fake, 20);
  await click(buttonNamed("Start daemon"));
  assert.equal(fake.callsOf("start_daemon").length, 1);
  assert.match(text("#daemon"), /The daemon is running\..*1 agent tool\(s\) registered.*Claude Code 2\.1\.0 \(online\)/);
  await click(buttonNamed("Stop daemon"));
  assert.equal(fake.callsOf("stop_daemon").length, 1);
  assert.match(text("#daemon"), /stopped/);

  const before = fake.callsOf("get_daemon_status").length;
  await new Promise((r) => setTimeout(r, 120));
  assert.ok(fake.callsOf("get_daemon_status").length > before, "the status is polled");
  fake.envelope("auth", "cleared", { workspace_id: null });
  await settle();
  assert.match(text("#account"), /Not signed in/);
  await page.stop();
  const stopped = fake.callsOf("get_daemon_status").length;
  await new Promise((r) => setTimeout(r, 80));
  assert.equal(fake.callsOf("get_daemon_status").length, stopped, "no polling once the page stopped");
});

test("an action's answer stays through the redraws until the next action, and a poll that finds nothing new draws nothing", async () => {
  const fake = fakeBridge();
  let running = false;
  fake
    .on("start_daemon", () => ((running = true), null))
    .on("get_daemon_status", () => ({ running, last_error: null, runtimes: [], registered_runtime_ids: [] }));
  const { page } = await openPage(fake, 5);
  await click(buttonNamed("Start daemon"));
  await until(() => /The daemon is running/.test(text("#daemon")), "the running state");
  const shown = $("#daemon p.state");
  const polls = fake.callsOf("get_daemon_status").length;
  await until(() => fake.callsOf("get_daemon_status").length >= polls + 3, "three more polls");
  assert.match(text("#daemon"), /Started/);
  assert.equal($("#daemon p.state"), shown, "the same status drew nothing new");
  // An event redraws the section (a new status), the answer stays.
  running = false;
  fake.envelope("notification", "shown", null);
  await until(() => /stopped/.test(text("#daemon")), "the stopped state");
  assert.match(text("#daemon"), /Started/);
  await page.stop();
});

test("the status is read less often while nothing changes", async () => {
  const fake = fakeBridge();
  const times: number[] = [];
  fake.on("get_daemon_status", () => (times.push(Date.now()), { running: false, last_error: null, runtimes: [], registered_runtime_ids: [] }));
  const root = document.getElementById("app")!;
  const page = new SupervisorPage(root, api, { pollMs: 5, maxPollMs: 40 });
  open.push(page);
  await page.start();
  await until(() => times.length >= 6, "six polls");
  await page.stop();
  // 5, 10, 20, 40, 40 ms apart at least (timers never fire early).
  const gaps = times.slice(1).map((t, i) => t - times[i]);
  assert.ok(gaps[3] >= 38 && gaps[4] >= 38, `gaps ${gaps.join(", ")}`);
});

test("the daemon's last error keeps its cause, and a missing sign-in says what to do", async () => {
  const fake = fakeBridge().on("get_desktop_bootstrap", bootstrap({
    daemon: { running: false, last_error: "registering daemon with server: not authenticated", runtimes: [], registered_runtime_ids: [] },
  }));
  const { page } = await openPage(fake);
  assert.match(text("#daemon"), /Last error: registering daemon with server: not authenticated \(not signed in: open the dashboard to sign in\)/);
  await page.stop();
});
