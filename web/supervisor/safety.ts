// The safety card: the managed Claude hook, the hook gate's policy (the
// judge's settings and the trusted commands) and the Claude CLI's own
// permission lists.
import { errorText } from "../shared/bridge";
import type { Api, ClaudePermissions, HookPolicy, HookPolicySaved, TrustedRule } from "./api";
import { button, fill, freshId, h, labelled, run, section, select, StatusLine } from "./dom";
import { rulePatternProblem, wordsToList } from "./forms";

const LOW_CONFIDENCE: readonly { value: string; text: string }[] = [
  { value: "escalate", text: "Ask me" },
  { value: "deny", text: "Deny" },
  { value: "accept", text: "Accept an approval" },
];

export class SafetySection {
  readonly hookBody = h("div");
  readonly policyBody = h("div");
  readonly permissionsBody = h("div");
  readonly el = section(
    "safety",
    "Safety",
    h("h3", { text: "Managed Claude hook" }),
    this.hookBody,
    h("h3", { text: "Hook policy and trusted commands" }),
    this.policyBody,
    h("h3", { text: "Claude CLI permissions" }),
    this.permissionsBody,
  );
  private policy: HookPolicy | null = null;
  private hooksInstalled = true;
  private readonly permissionsStatus = new StatusLine();

  constructor(private readonly api: Api) {}

  async loadPolicy(note: string | null = null): Promise<void> {
    try {
      this.policy = await this.api.hookPolicy();
      this.renderPolicy(null, note);
    } catch (err) {
      this.renderPolicy(`The hook policy could not be read: ${errorText(err)}`);
    }
  }

  async loadPermissions(): Promise<void> {
    try {
      this.renderPermissions(await this.api.permissions(), null);
    } catch (err) {
      this.renderPermissions({ allow: [], deny: [], ask: [] }, `The Claude CLI's permissions could not be read: ${errorText(err)}`);
    }
  }

  renderHook(statusText: string | null): void {
    const status = new StatusLine();
    if (statusText) status.ok(statusText);
    fill(this.hookBody, 
      h("p", {
        class: "state",
        attrs: { "data-installed": this.hooksInstalled ? "true" : "false" },
        text: this.hooksInstalled
          ? "Installed: the Claude CLI asks Korvane before each tool call. Korvane installs it again at every start."
          : "Uninstalled until Korvane starts again: the Claude CLI runs tools by its own rules only.",
      }),
      h(
        "div",
        { class: "actions" },
        button("Install hook", async () => {
          if ((await run(status, () => this.api.installHooks(), "")) !== undefined) {
            this.hooksInstalled = true;
            this.renderHook("Installed");
          }
        }),
        button("Uninstall hook", async () => {
          if (!window.confirm("Uninstall the managed hook? Tool calls of the Claude CLI will no longer be checked by Korvane until it starts again.")) return;
          if ((await run(status, () => this.api.uninstallHooks(), "")) !== undefined) {
            this.hooksInstalled = false;
            this.renderHook("Uninstalled");
          }
        }),
        status.el,
      ),
    );
  }

  private renderPolicy(error: string | null, note: string | null = null): void {
    const policy = this.policy;
    if (!policy) {
      // A file that does not read can be replaced; the save keeps it aside.
      const status = new StatusLine();
      fill(
        this.policyBody,
        h("p", { class: "error", attrs: { role: "alert" }, text: error ?? "No hook policy." }),
        h(
          "div",
          { class: "actions" },
          button("Start again from the built-in policy", async () => {
            const saved = await run(status, () => this.api.resetHookPolicy());
            if (saved === undefined) return;
            await this.loadPolicy(keptAsideText(saved));
          }),
          status.el,
        ),
      );
      return;
    }
    const jp = policy.judge_policy;
    const threshold = h("input", { attrs: { type: "number", min: 0, max: 1, step: 0.05 } });
    threshold.value = String(jp.confidence_threshold);
    const shell = h("input", { id: freshId("check"), attrs: { type: "checkbox" } });
    shell.checked = jp.allow_shell;
    const patch = h("input", { id: freshId("check"), attrs: { type: "checkbox" } });
    patch.checked = jp.allow_patch;
    const low = select(LOW_CONFIDENCE, LOW_CONFIDENCE.some((o) => o.value === jp.on_low_confidence) ? jp.on_low_confidence : "escalate");
    const guidance = h("textarea", { attrs: { rows: 2 } });
    guidance.value = jp.guidance ?? "";
    const prompt = h("textarea", { attrs: { rows: 4 } });
    prompt.value = policy.system_prompt;

    const rules = policy.trusted_rules.rules.map((r) => ({ ...r, denyIfContainsAny: [...r.denyIfContainsAny] }));
    const rulesList = h("ol", { class: "rules" });
    const drawRules = () => rulesList.replaceChildren(...rules.map((r, i) => this.ruleEditor(r, i, rules, drawRules)));
    drawRules();

    const status = new StatusLine();
    const save = async () => {
      const t = Number(threshold.value);
      if (!Number.isFinite(t) || t < 0 || t > 1) {
        status.fail("The confidence threshold is a number from 0 to 1.");
        return;
      }
      for (const [i, r] of rules.entries()) {
        if (r.id.trim() === "") {
          status.fail(`Rule ${i + 1} needs an id.`);
          return;
        }
        const problem = rulePatternProblem(r.commandPattern);
        if (problem) {
          status.fail(`Rule ${r.id}: ${problem}`);
          return;
        }
      }
      const next: HookPolicy = {
        ...policy,
        system_prompt: prompt.value,
        judge_policy: {
          ...jp,
          confidence_threshold: t,
          allow_shell: shell.checked,
          allow_patch: patch.checked,
          on_low_confidence: low.value,
          guidance: guidance.value.trim() === "" ? null : guidance.value,
        },
        trusted_rules: { version: policy.trusted_rules.version || 1, rules: rules.map((r) => ({ ...r })) },
      };
      const saved = await run(status, () => this.api.saveHookPolicy(next));
      if (saved === undefined) return;
      this.policy = next;
      const kept = keptAsideText(saved);
      if (kept) status.ok(kept);
    };

    fill(this.policyBody, 
      error ? h("p", { class: "error", attrs: { role: "alert" }, text: error }) : null,
      labelled("Approve when the judge is at least this confident", threshold),
      h("div", { class: "field check" }, shell, h("label", { text: "The judge may approve shell commands", attrs: { for: shell.id } })),
      h("p", {
        class: "hint",
        text: "Off: a shell command the judge approves still goes to a person, and its reason says so. A session no one watches (print mode, a task of the backend) then refuses every shell command that no trusted command allows.",
      }),
      h("div", { class: "field check" }, patch, h("label", { text: "The judge may approve file changes", attrs: { for: patch.id } })),
      labelled("When the judge is unsure", low),
      labelled("Guidance for the judge", guidance),
      labelled("The judge's instructions", prompt),
      h("h4", { text: "Trusted commands" }),
      h("p", {
        class: "hint",
        text: 'A trusted command runs without asking. Its pattern must match the whole command ("^…$"). A pattern that ends in ".*" also accepts options that write files, such as --output=FILE: list such words under "Deny if it contains".',
      }),
      rulesList,
      button("Add a trusted command", () => {
        rules.push({ id: `rule-${rules.length + 1}`, description: "", toolName: "Bash", commandPattern: "^$", denyIfContainsAny: [], reason: "" });
        drawRules();
        (rulesList.lastElementChild?.querySelector("input") as HTMLInputElement | null)?.focus();
      }),
      h("div", { class: "actions" }, button("Save hook policy", () => void save()), status.el),
    );
    if (note) status.ok(note);
  }

  private ruleEditor(rule: TrustedRule, index: number, rules: TrustedRule[], redraw: () => void): HTMLElement {
    const text = (label: string, value: string, set: (v: string) => void, hint?: string) => {
      const input = h("input", { attrs: { type: "text", spellcheck: "false" } });
      input.value = value;
      input.addEventListener("input", () => set(input.value));
      return labelled(label, input, hint);
    };
    return h(
      "li",
      { class: "rule", attrs: { "data-rule": rule.id } },
      text("Id", rule.id, (v) => (rule.id = v)),
      text("Tool", rule.toolName, (v) => (rule.toolName = v)),
      text("Command pattern", rule.commandPattern, (v) => (rule.commandPattern = v), "A regular expression from ^ to $."),
      text("Deny if it contains", rule.denyIfContainsAny.join(", "), (v) => (rule.denyIfContainsAny = wordsToList(v)), "Words, separated by commas."),
      text("Description", rule.description, (v) => (rule.description = v)),
      text("Reason", rule.reason, (v) => (rule.reason = v)),
      button(
        "Remove",
        () => {
          rules.splice(index, 1);
          redraw();
        },
        { label: `Remove rule ${rule.id || index + 1}` },
      ),
    );
  }

  private renderPermissions(perms: ClaudePermissions, error: string | null): void {
    const lists: Record<keyof ClaudePermissions, string[]> = { allow: [...perms.allow], deny: [...perms.deny], ask: [...perms.ask] };
    const status = this.permissionsStatus;
    const editor = (key: keyof ClaudePermissions, title: string) => {
      const list = h("ul", { class: "perm-list", attrs: { "data-list": key, "aria-label": title } });
      const draw = (): void =>
        list.replaceChildren(
          ...lists[key].map((entry, i) => {
            const input = h("input", { attrs: { type: "text", spellcheck: "false", "aria-label": `${title} rule ${i + 1}` } });
            input.value = entry;
            input.addEventListener("input", () => (lists[key][i] = input.value));
            return h(
              "li",
              {},
              input,
              button("Remove", () => (lists[key].splice(i, 1), draw()), { label: `Remove ${title} rule ${i + 1}` }),
            );
          }),
        );
      draw();
      return h(
        "fieldset",
        {},
        h("legend", { text: title }),
        list,
        button(`Add ${key} rule`, () => {
          lists[key].push("");
          draw();
          (list.lastElementChild?.querySelector("input") as HTMLInputElement | null)?.focus();
        }),
      );
    };
    const save = async () => {
      const clean = (l: string[]) => l.map((s) => s.trim()).filter((s) => s !== "");
      const next = { allow: clean(lists.allow), deny: clean(lists.deny), ask: clean(lists.ask) };
      if ((await run(status, () => this.api.savePermissions(next))) !== undefined) this.renderPermissions(next, null);
    };
    fill(this.permissionsBody, 
      error ? h("p", { class: "error", attrs: { role: "alert" }, text: error }) : null,
      h("p", { class: "hint", text: 'Rules in the Claude CLI\'s own form, for example "Bash(npm test:*)" or "Read(./src/**)".' }),
      editor("allow", "Allowed"),
      editor("ask", "Ask first"),
      editor("deny", "Denied"),
      h("div", { class: "actions" }, button("Save permissions", () => void save()), status.el),
    );
  }
}

/** What a save of the hook policy says of a file it kept aside (null: none). */
export function keptAsideText(saved: HookPolicySaved): string | null {
  return saved ? `Saved. The policy file that did not parse is kept as ${saved.kept_aside}.` : null;
}
