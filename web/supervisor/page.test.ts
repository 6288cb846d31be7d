import { afterEach, test } from "node:test";
import assert from "node:assert/strict";

import { $, closePages, fakeBridge, labelledControl, openPage, text } from "./test_page";

afterEach(closePages);

test("every section shows what the program holds", async () => {
  const fake = fakeBridge();
  const { page, root } = await openPage(fake);
  assert.equal(root.dataset.ready, "true");
  assert.match(text("#account"), /Signed in as me@example\.com/);
  assert.equal(labelledControl("Server URL").value, "https://korvane.example.com");
  assert.equal(labelledControl("Start Korvane when I log in").checked, false);
  assert.equal(labelledControl("Backend connection").value, "none");
  assert.equal(($('#machine tr[data-kind="claude"] input[type="number"]') as HTMLInputElement).value, "40");
  assert.match(text("#daemon"), /stopped/);
  assert.match(text("#daemon"), /Last error: register call failed/);
  assert.match(text('#tools tr[data-kind="claude"]'), /Claude Code.*2\.1\.0.*me@example\.com.*available/);
  assert.match(text('#tools tr[data-kind="codex"]'), /unavailable: not installed/);
  assert.match(text("#tools .custom-list"), /Aider.*aider --yes/);
  assert.match(text("#safety"), /Installed/);
  assert.equal(($('li.rule[data-rule="git-status"] input') as HTMLInputElement).value, "git-status");
  assert.equal((document.querySelector('ul[data-list="allow"] input') as HTMLInputElement).value, "Bash(npm test:*)");
  assert.equal((document.querySelector('ul[data-list="deny"] input') as HTMLInputElement).value, "Read(./.env)");
  // Every control can be named by a screen reader.
  for (const el of Array.from(root.querySelectorAll("input, select, textarea"))) {
    const id = el.getAttribute("id");
    const named = el.getAttribute("aria-label") || (id && root.querySelector(`label[for="${id}"]`));
    assert.ok(named, `unnamed control ${el.outerHTML}`);
  }
  await page.stop();
});

test("a section whose command fails says so in words, the others still load", async () => {
  const fake = fakeBridge().fail("get_desktop_bootstrap", "reading config file").fail("hook_policy_get", "parsing /h/hook-policy.json");
  const { page } = await openPage(fake);
  assert.match(text("#account"), /The settings could not be loaded: reading config file/);
  assert.match(text("#daemon"), /could not be loaded/);
  assert.match(text("#safety"), /The hook policy could not be read: parsing \/h\/hook-policy\.json/);
  assert.match(text("#tools"), /Claude Code/);
  await page.stop();
});
