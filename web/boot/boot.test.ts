import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";

import { FakeBridge, settle } from "../shared/fake_bridge";
import { installPageDom } from "../shared/test_dom";

const { document } = installPageDom(join(process.env.KORVANE_WEB_DIR ?? process.cwd(), "boot", "index.html"));
const bridge = new FakeBridge()
  .on("shell:app.name", "Korvane")
  .on("shell:app.version", "1.0.0")
  .on("shell:event.listen", null)
  .on("show_supervisor_window", null)
  .install(window as unknown as { __KORVANE__?: unknown });
await import("./index");

const items = () => Array.from(document.querySelectorAll("#activity li")).map((li) => li.textContent ?? "");

async function until(what: string, ok: () => boolean): Promise<void> {
  for (let i = 0; i < 400 && !ok(); i++) await new Promise((resolve) => setTimeout(resolve, 5));
  assert.ok(ok(), what);
}

test("a burst of envelopes shows its latest ones, newest first, and a later one goes on top", async () => {
  await until("the page is ready", () => document.body.dataset.ready === "true");
  for (let i = 0; i < 5000; i++) bridge.envelope("runtime_session", "stdout", { line: `line ${i}` });
  await until("the burst is drawn", () => items().length > 0);
  const shown = items();
  assert.equal(shown.length, 20);
  shown.forEach((text, k) => assert.equal(text, `runtime_session/stdout {"line":"line ${4999 - k}"}`));

  bridge.envelope("runtime_session", "completed", { exit_code: 0 });
  await until("the final envelope is drawn", () => items()[0]?.startsWith("runtime_session/completed"));
  assert.equal(items().length, 20);
  assert.equal(items()[1], `runtime_session/stdout {"line":"line 4999"}`);
});

test("the tray's settings request opens the settings at once", async () => {
  bridge.envelope("page", "navigate-settings", null);
  await settle();
  assert.equal(bridge.callsOf("show_supervisor_window").length, 1);
});
