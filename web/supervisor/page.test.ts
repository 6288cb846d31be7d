import { afterEach, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";

import type { Json } from "../shared/bridge";
import { FakeBridge, settle } from "../shared/fake_bridge";
import { installPageDom } from "../shared/test_dom";

installPageDom(join(process.env.KORVANE_WEB_DIR ?? process.cwd(), "supervisor", "index.html"));
const { api } = await import("./api");
const { SupervisorPage } = await import("./page");
const { setSelected } = await import("./dom");

const runtimes = [
  { kind: "claude", display_name: "Claude Code", capabilities: [], available: true, version: "2.1.0", binary_path: "/usr/bin/claude", account: "me@example.com", error: null, is_custom: false },
  { kind: "codex", display_name: "Codex", capabilities: [], available: false, version: null, binary_path: null, account: null, error: "not installed", is_custom: false },
];

const policy = {
  version: 1,
  system_prompt: "Judge carefully.",
  judge_policy: { confidence_threshold: 0.7, allow_shell: false, allow_patch: true, on_low_confidence: "escalate", guidance: null },
  trusted_rules: {
    version: 1,
    rules: [{ id: "git-status", description: "git status", toolName: "Bash", commandPattern: "^git status$", denyIfContainsAny: [], reason: "read-only" }],
  },
};

function bootstrap(overrides: Record<string, Json> = {}): Json {
  return {
    auth: { authenticated: true, server_url: "https://korvane.example.com", workspace_id: "w1", user: { id: "u1", email: "me@example.com", name: null, avatar_url: null } },
    daemon: { running: false, last_error: "register call failed", runtimes: [], registered_runtime_ids: [] },
    scanned_runtimes: [],
    preferences: {
      auto_launch_on_boot: false,
      auto_launch_on_boot_supported: true,
      auto_start_daemon: false,
      runtime_consumption_limits: { claude: { enabled: true, max_units_per_5h: 40 } },
      proxy_mode: "none",
      proxy_url: null,
    },
    ...overrides,
  };
}

function prefsAfter(update: Record<string, Json>): Json {
  const base = (bootstrap() as Record<string, Record<string, Json>>).preferences;
  return { ...base, ...update };
}

/** A bridge that answers every command the page calls on start. */
function fakeBridge(): FakeBridge {
  return new FakeBridge()
    .on("get_desktop_bootstrap", bootstrap())
    .on("runtime_list", runtimes)
    .on("runtime_list_custom_runtimes", [
      { kind: "custom:aider", name: "Aider", description: null, command: "aider", args: ["--yes"], working_dir: null, env: {}, start_mode: "one_shot", input_mode: "stdin", output_parser: "plain" },
    ])
    .on("hook_policy_get", policy)
    .on("claude_permissions_get", { allow: ["Bash(npm test:*)"], deny: ["Read(./.env)"], ask: [] })
    .on("get_daemon_status", { running: false, last_error: null, runtimes: [], registered_runtime_ids: [] })
    .on("get_auth_status", { authenticated: false, server_url: "https://korvane.example.com", workspace_id: null, user: null })
    .on("update_supervisor_preferences", (args) => prefsAfter((args as { preferences: Record<string, Json> }).preferences))
    .install(window as never);
}

const open: { stop(): Promise<void> }[] = [];
afterEach(async () => {
  for (const page of open.splice(0)) await page.stop();
});

async function openPage(_fake: FakeBridge, pollMs = 60_000) {
  const root = document.getElementById("app")!;
  const page = new SupervisorPage(root, api, { pollMs });
  open.push(page);
  await page.start();
  await settle();
  return { page, root };
}

const $ = (sel: string) => document.querySelector(sel) as HTMLElement;
const text = (sel: string) => ($(sel)?.textContent ?? "").replace(/\s+/g, " ");
function labelledControl(labelText: string): HTMLInputElement {
  const label = Array.from(document.querySelectorAll("label")).find((l) => l.textContent === labelText);
  assert.ok(label, `no label "${labelText}"`);
  const control = document.getElementById(label.getAttribute("for")!);
  assert.ok(control, `label "${labelText}" names no control`);
  return control as HTMLInputElement;
}
function buttonNamed(name: string, root: ParentNode = document): HTMLButtonElement {
  const b = Array.from(root.querySelectorAll("button")).find((x) => x.textContent === name || x.getAttribute("aria-label") === name);
  assert.ok(b, `no button "${name}"`);
  return b as HTMLButtonElement;
}
function change(el: HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement, value: string | boolean) {
  if (typeof value === "boolean") (el as HTMLInputElement).checked = value;
  else if (el.tagName === "SELECT") setSelected(el as HTMLSelectElement, value);
  else el.value = value;
  el.dispatchEvent(new Event("input", { bubbles: true }));
  el.dispatchEvent(new Event("change", { bubbles: true }));
}
const click = async (b: HTMLElement) => {
  b.dispatchEvent(new Event("click", { bubbles: true }));
  await settle();
};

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

test("the server URL is checked before it is sent, and the program's refusal is shown", async () => {
  const fake = fakeBridge();
  const { page } = await openPage(fake);
  const input = labelledControl("Server URL");
  const form = input.closest("form")!;
  const submit = async (value: string) => {
    change(input, value);
    form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    await settle();
    return text("#account .status");
  };
  assert.match(await submit("korvane.example.com"), /not a complete address/);
  assert.match(await submit("http://192.168.1.10:8080"), /Plain http is only allowed for this computer/);
  assert.equal(fake.callsOf("set_server_url").length, 0);

  fake.on("set_server_url", null);
  assert.equal(await submit("  http://127.0.0.1:8787/  "), "Saved");
  assert.deepEqual(fake.callsOf("set_server_url"), [{ serverUrl: "http://127.0.0.1:8787/" }]);

  fake.fail("set_server_url", "plaintext HTTP is only allowed for loopback hosts");
  assert.match(await submit("https://other.example.com"), /Refused: plaintext HTTP is only allowed/);
  await page.stop();
});

test("each preference is saved at once; a refused one goes back and says why", async () => {
  const fake = fakeBridge();
  const { page } = await openPage(fake);
  change(labelledControl("Start the daemon automatically after sign-in"), true);
  await settle();
  assert.deepEqual(fake.callsOf("update_supervisor_preferences").at(-1), { preferences: { auto_start_daemon: true } });

  fake.fail("update_supervisor_preferences", "launch at login is not available: no autostart folder");
  const launch = labelledControl("Start Korvane when I log in");
  change(launch, true);
  await settle();
  assert.deepEqual(fake.callsOf("update_supervisor_preferences").at(-1), { preferences: { auto_launch_on_boot: true } });
  assert.equal(launch.checked, false);
  assert.match(text("#machine"), /Refused: launch at login is not available/);
  await page.stop();
});

test("a custom proxy needs its URL; the limits table replaces the whole map", async () => {
  const fake = fakeBridge();
  const { page } = await openPage(fake);
  const mode = labelledControl("Backend connection") as unknown as HTMLSelectElement;
  change(mode, "custom");
  await settle();
  assert.equal(fake.callsOf("update_supervisor_preferences").length, 0);
  assert.match(text("#machine"), /Enter the proxy's URL/);
  change(labelledControl("Proxy URL"), "http://proxy.local:3128");
  await click(buttonNamed("Save proxy URL"));
  assert.deepEqual(fake.callsOf("update_supervisor_preferences").at(-1), {
    preferences: { proxy_mode: "custom", proxy_url: "http://proxy.local:3128" },
  });

  const codexUnits = document.querySelector('#machine tr[data-kind="codex"] input[type="number"]') as HTMLInputElement;
  const codexOn = document.querySelector('#machine tr[data-kind="codex"] input[type="checkbox"]') as HTMLInputElement;
  codexUnits.value = "25";
  change(codexOn, true);
  await settle();
  assert.deepEqual(fake.callsOf("update_supervisor_preferences").at(-1), {
    preferences: {
      runtime_consumption_limits: { claude: { enabled: true, max_units_per_5h: 40 }, codex: { enabled: true, max_units_per_5h: 25 } },
    },
  });
  await page.stop();
});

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

test("updates: disabled in words, and a release offered can be installed", async () => {
  const fake = fakeBridge().on("check_for_updates", { enabled: false, current: "0.1.5", latest: "0.1.5", update_available: false, endpoint: "https://x/releases/latest.json", target: "linux-x86_64", notes: null, pub_date: null });
  const { page } = await openPage(fake);
  await click(buttonNamed("Check for updates"));
  assert.match(text("#updates"), /Updates are disabled: this build has no release signing key/);

  fake
    .on("check_for_updates", { enabled: true, current: "0.1.5", latest: "0.2.0", update_available: true, endpoint: "e", target: "linux-x86_64", notes: "Faster.", pub_date: null })
    .on("install_update", { enabled: true, installed: true, version: "0.2.0", restart_requested: false });
  await click(buttonNamed("Check for updates"));
  assert.match(text("#updates"), /Version 0\.2\.0 is available/);
  await click(buttonNamed("Install 0.2.0"));
  assert.equal(fake.callsOf("install_update").length, 1);
  assert.match(text("#updates"), /Installed 0\.2\.0\. Restart Korvane to use it\./);

  fake.fail("check_for_updates", "fetching the release feed: timed out");
  await click(buttonNamed("Check for updates"));
  assert.match(text("#updates"), /Refused: fetching the release feed: timed out/);
  await page.stop();
});

/** Waits (without a fixed time) until `probe` holds. */
async function until(probe: () => boolean, what: string, ms = 20_000): Promise<void> {
  const end = Date.now() + ms;
  while (!probe()) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 2));
  }
}

test("a bad proxy address gets the page's own words, in a field the browser does not check", async () => {
  const fake = fakeBridge();
  const { page } = await openPage(fake);
  const url = labelledControl("Proxy URL");
  assert.equal(url.type, "text");
  assert.equal(labelledControl("Server URL").type, "text");
  // Hidden while no custom proxy is chosen.
  assert.equal(url.closest(".field")!.hasAttribute("hidden"), true);
  change(labelledControl("Backend connection") as unknown as HTMLSelectElement, "custom");
  await settle();
  assert.equal(url.closest(".field")!.hasAttribute("hidden"), false);
  for (const [typed, words] of [
    ["not a url", /"not a url" is not a complete proxy address/],
    ["ftp://proxy.local:21", /starts with http:\/\/.* not ftp:\/\//],
  ] as const) {
    change(url, typed);
    await click(buttonNamed("Save proxy URL"));
    assert.match(text("#machine"), words);
    assert.equal(url.getAttribute("aria-invalid"), "true");
  }
  assert.equal(fake.callsOf("update_supervisor_preferences").length, 0, "nothing sent");
  // The program's refusal keeps its causes.
  fake.fail("update_supervisor_preferences", "rebuild_http_client: building proxy from http://x: proxy URL has no host");
  change(url, "http://proxy.local:3128");
  await click(buttonNamed("Save proxy URL"));
  assert.match(text("#machine"), /Refused: rebuild_http_client: building proxy from http:\/\/x: proxy URL has no host/);
  await page.stop();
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
