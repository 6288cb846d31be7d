import { afterEach, test } from "node:test";
import assert from "node:assert/strict";

import { settle } from "../shared/fake_bridge";
import { $, buttonNamed, change, click, closePages, fakeBridge, labelledControl, openPage, runtimes, text, until } from "./test_page";

afterEach(closePages);

test("agent tools: concurrency limits, rescans and custom tools with the program's validation", async () => {
  const fake = fakeBridge().on("runtime_set_concurrency", null).on("rescan_runtimes", { daemon_id: "d1", runtimes: [{ id: "r1", kind: "claude", name: "Claude Code" }] });
  const { page } = await openPage(fake);
  const limit = document.querySelector('#tools tr[data-kind="claude"] input') as HTMLInputElement;
  change(limit, "two");
  await settle();
  assert.equal(fake.callsOf("runtime_set_concurrency").length, 0);
  assert.match(text('#tools tr[data-kind="claude"]'), /whole number/);
  change(limit, "2");
  await settle();
  assert.deepEqual(fake.callsOf("runtime_set_concurrency"), [{ args: { kind: "claude", limit: 2 } }]);

  await click(buttonNamed("Rescan and register"));
  assert.match(text("#tools"), /Registered 1 tool\(s\)/);

  await click(buttonNamed("Add a custom tool"));
  const form = document.querySelector(".custom-form") as HTMLFormElement;
  change(labelledControl("Name"), "My Tool");
  change(labelledControl("Command"), "/opt/mytool/bin/run");
  change(labelledControl("Arguments"), "--print\n\n--json");
  change(labelledControl("Environment"), "MODE fast");
  form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  await settle();
  assert.equal(fake.callsOf("runtime_save_custom_runtime").length, 0);
  assert.match(text(".custom-form"), /Environment line 1 needs the form NAME=value/);

  fake.fail("runtime_save_custom_runtime", 'env key "MODE X" must not contain whitespace');
  change(labelledControl("Environment"), "MODE X=fast");
  form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  await settle();
  assert.match(text(".custom-form"), /Refused: env key "MODE X" must not contain whitespace/);

  fake.on("runtime_save_custom_runtime", { ...runtimes[0], kind: "custom:my-tool", display_name: "My Tool", is_custom: true });
  change(labelledControl("Environment"), "MODE=fast");
  form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  await settle();
  assert.deepEqual(fake.callsOf("runtime_save_custom_runtime").at(-1), {
    config: { kind: "", name: "My Tool", description: null, command: "/opt/mytool/bin/run", args: ["--print", "--json"], working_dir: null, env: { MODE: "fast" }, start_mode: "one_shot", input_mode: "stdin", output_parser: "plain" },
  });
  assert.match(text("#tools"), /Saved My Tool as custom:my-tool/);

  (globalThis as { confirm?: unknown }).confirm = () => true;
  (window as unknown as { confirm: unknown }).confirm = () => true;
  fake.on("runtime_delete_custom_runtime", null);
  await click(buttonNamed("Delete Aider"));
  assert.deepEqual(fake.callsOf("runtime_delete_custom_runtime"), [{ args: { kind: "custom:aider" } }]);
  await page.stop();
});

test("a changed tool list is read again when the program says so; the same list draws nothing", async () => {
  const fake = fakeBridge();
  const { page } = await openPage(fake);
  const before = fake.callsOf("runtime_list").length;
  // The same list again (the first scan's end, told after the page read it):
  // the rows stay as they are, with what is being typed in them.
  const row = $('#tools tr[data-kind="claude"]');
  const limit = row.querySelector('input[type="number"]') as HTMLInputElement;
  limit.value = "3";
  fake.envelope("runtime", "updated", null);
  await until(() => fake.callsOf("runtime_list").length === before + 1, "the list read again");
  await settle();
  assert.equal($('#tools tr[data-kind="claude"]'), row, "the same list drew nothing");
  assert.equal(limit.value, "3");
  fake.on("runtime_list", [{ ...runtimes[1], available: true, version: "0.9.0", error: null }]);
  fake.envelope("runtime", "updated", null);
  await until(() => /0\.9\.0/.test(text('#tools tr[data-kind="codex"]')), "the new list");
  assert.equal(fake.callsOf("runtime_list").length, before + 2);
  assert.equal($('#tools tr[data-kind="claude"]'), null, "a tool that went away goes from the table");
  await page.stop();
});
