import { afterEach, test } from "node:test";
import assert from "node:assert/strict";

import { buttonNamed, change, click, closePages, fakeBridge, labelledControl, openPage, policy, text } from "./test_page";

afterEach(closePages);

test("a hook policy that does not read can be started again; the page says where the old file went", async () => {
  const fake = fakeBridge().fail("hook_policy_get", "parsing /h/hook-policy.json");
  const { page } = await openPage(fake);
  assert.match(text("#safety"), /The hook policy could not be read: parsing \/h\/hook-policy\.json/);
  fake.on("hook_policy_save", { kept_aside: "/h/hook-policy.json.corrupt-20261218T051904Z" }).on("hook_policy_get", policy);
  await click(buttonNamed("Start again from the built-in policy"));
  assert.deepEqual(fake.callsOf("hook_policy_save"), [{ config: {} }]);
  assert.match(text("#safety"), /The policy file that did not parse is kept as \/h\/hook-policy\.json\.corrupt-20261218T051904Z/);
  assert.ok(buttonNamed("Save hook policy"));

  // A save from the editor that kept a copy says so too; one that kept none says "Saved".
  fake.on("hook_policy_save", { kept_aside: "/h/hook-policy.json.corrupt-2" });
  await click(buttonNamed("Save hook policy"));
  assert.match(text("#safety"), /kept as \/h\/hook-policy\.json\.corrupt-2/);
  fake.on("hook_policy_save", null);
  await click(buttonNamed("Save hook policy"));
  assert.doesNotMatch(text("#safety"), /corrupt-2/);
  assert.match(text("#safety"), /Saved/);
  await page.stop();
});

test("trusted commands are edited as a list and saved with the policy; unsafe patterns are refused", async () => {
  const fake = fakeBridge().on("hook_policy_save", null);
  const { page } = await openPage(fake);
  await click(buttonNamed("Add a trusted command"));
  const rule = document.querySelectorAll("li.rule")[1] as HTMLElement;
  const field = (label: string) => {
    const l = Array.from(rule.querySelectorAll("label")).find((x) => x.textContent === label)!;
    return rule.querySelector(`#${l.getAttribute("for")}`) as HTMLInputElement;
  };
  change(field("Id"), "npm-test");
  change(field("Command pattern"), "^npm test$|rm.*$");
  await click(buttonNamed("Save hook policy"));
  assert.equal(fake.callsOf("hook_policy_save").length, 0);
  assert.match(text("#safety"), /Each alternative of the pattern must begin with "\^" and end with "\$": "rm\.\*\$"/);

  change(field("Command pattern"), "^npm test$");
  change(field("Deny if it contains"), "--output, -o");
  // What the switch being off means where no one answers.
  assert.match(text("#safety"), /A session no one watches .* refuses every shell command that no trusted command allows/);
  change(labelledControl("The judge may approve shell commands") as HTMLInputElement, true);
  await click(buttonNamed("Save hook policy"));
  const saved = fake.callsOf("hook_policy_save").at(-1) as { config: typeof policy };
  assert.equal(saved.config.judge_policy.allow_shell, true);
  assert.deepEqual(saved.config.trusted_rules.rules.map((r) => r.id), ["git-status", "npm-test"]);
  assert.deepEqual(saved.config.trusted_rules.rules[1].denyIfContainsAny, ["--output", "-o"]);
  assert.equal(saved.config.trusted_rules.rules[1].commandPattern, "^npm test$");
  assert.match(text("#safety"), /Saved/);
  await page.stop();
});

test("the Claude CLI's lists are saved whole, and the hook can be uninstalled", async () => {
  const fake = fakeBridge().on("claude_permissions_save", null).on("uninstall_claude_hooks", null);
  const { page } = await openPage(fake);
  await click(buttonNamed("Add ask rule"));
  const ask = document.querySelector('ul[data-list="ask"] input') as HTMLInputElement;
  change(ask, "Bash(git push:*)");
  await click(buttonNamed("Remove Denied rule 1"));
  await click(buttonNamed("Save permissions"));
  assert.deepEqual(fake.callsOf("claude_permissions_save"), [
    { permissions: { allow: ["Bash(npm test:*)"], deny: [], ask: ["Bash(git push:*)"] } },
  ]);

  (window as unknown as { confirm: unknown }).confirm = () => true;
  await click(buttonNamed("Uninstall hook"));
  assert.equal(fake.callsOf("uninstall_claude_hooks").length, 1);
  assert.match(text("#safety"), /Uninstalled until Korvane starts again/);
  await page.stop();
});
