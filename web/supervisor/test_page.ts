// The supervisor page's test fixtures: its markup in a test document, a bridge
// that answers every command the page calls on start, and the ways a test
// finds and works the page's controls. Each test file runs `closePages`
// after each test.
import assert from "node:assert/strict";
import { join } from "node:path";

import type { Json } from "../shared/bridge";
import { FakeBridge, settle } from "../shared/fake_bridge";
import { installPageDom } from "../shared/test_dom";

installPageDom(join(process.env.KORVANE_WEB_DIR ?? process.cwd(), "supervisor", "index.html"));
export const { api } = await import("./api");
export const { SupervisorPage } = await import("./page");
const { setSelected } = await import("./dom");

export const runtimes = [
  { kind: "claude", display_name: "Claude Code", capabilities: [], available: true, version: "2.1.0", binary_path: "/usr/bin/claude", account: "me@example.com", error: null, is_custom: false },
  { kind: "codex", display_name: "Codex", capabilities: [], available: false, version: null, binary_path: null, account: null, error: "not installed", is_custom: false },
];

export const policy = {
  version: 1,
  system_prompt: "Judge carefully.",
  judge_policy: { confidence_threshold: 0.7, allow_shell: false, allow_patch: true, on_low_confidence: "escalate", guidance: null },
  trusted_rules: {
    version: 1,
    rules: [{ id: "git-status", description: "git status", toolName: "Bash", commandPattern: "^git status$", denyIfContainsAny: [], reason: "read-only" }],
  },
};

export function bootstrap(overrides: Record<string, Json> = {}): Json {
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

export function fakeBridge(): FakeBridge {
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

export const open: { stop(): Promise<void> }[] = [];

/** Stops the pages the test opened. */
export async function closePages(): Promise<void> {
  for (const page of open.splice(0)) await page.stop();
}

export async function openPage(_fake: FakeBridge, pollMs = 60_000) {
  const root = document.getElementById("app")!;
  const page = new SupervisorPage(root, api, { pollMs });
  open.push(page);
  await page.start();
  await settle();
  return { page, root };
}

export const $ = (sel: string) => document.querySelector(sel) as HTMLElement;
export const text = (sel: string) => ($(sel)?.textContent ?? "").replace(/\s+/g, " ");
export function labelledControl(labelText: string): HTMLInputElement {
  const label = Array.from(document.querySelectorAll("label")).find((l) => l.textContent === labelText);
  assert.ok(label, `no label "${labelText}"`);
  const control = document.getElementById(label.getAttribute("for")!);
  assert.ok(control, `label "${labelText}" names no control`);
  return control as HTMLInputElement;
}
export function buttonNamed(name: string, root: ParentNode = document): HTMLButtonElement {
  const b = Array.from(root.querySelectorAll("button")).find((x) => x.textContent === name || x.getAttribute("aria-label") === name);
  assert.ok(b, `no button "${name}"`);
  return b as HTMLButtonElement;
}
export function change(el: HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement, value: string | boolean) {
  if (typeof value === "boolean") (el as HTMLInputElement).checked = value;
  else if (el.tagName === "SELECT") setSelected(el as HTMLSelectElement, value);
  else el.value = value;
  el.dispatchEvent(new Event("input", { bubbles: true }));
  el.dispatchEvent(new Event("change", { bubbles: true }));
}
export const click = async (b: HTMLElement) => {
  b.dispatchEvent(new Event("click", { bubbles: true }));
  await settle();
};

/** Waits (without a fixed time) until `probe` holds. */
export async function until(probe: () => boolean, what: string, ms = 20_000): Promise<void> {
  const end = Date.now() + ms;
  while (!probe()) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 2));
  }
}
