// The agent tools card: the tools found on this computer with their limits of
// concurrent sessions, a rescan that registers them with the backend, and the
// custom tools (command lines of one's own) with their form.
import { errorText } from "../shared/bridge";
import type { Api, CustomCliConfig, RuntimeInfo } from "./api";
import { button, fill, h, labelled, run, section, select, StatusLine } from "./dom";
import { envToLines, linesToList, listToLines, parseEnvLines, wholeNumber } from "./forms";

export interface ToolsSectionOptions {
  /** After the tool list was drawn anew, or its read failed. */
  onListed: () => void;
  /** After a rescan registered the tools with the backend. */
  onRegistered: () => Promise<unknown>;
}

export class ToolsSection {
  readonly toolsBody = h("div");
  readonly customBody = h("div");
  readonly el = section("tools", "Agent tools", this.toolsBody, h("h3", { text: "Custom tools" }), this.customBody);
  /** The tools listed now. */
  runtimes: RuntimeInfo[] = [];
  /** The tool list last drawn, as JSON ("" while none is drawn or its read failed). */
  private shownRuntimes = "";
  private readonly concurrencyStatus = new Map<string, StatusLine>();
  private readonly rescanStatus = new StatusLine();

  constructor(private readonly api: Api, private readonly o: ToolsSectionOptions) {}

  async loadRuntimes(): Promise<void> {
    try {
      const runtimes = await this.api.runtimes();
      // The list already on screen draws nothing: a redraw would wipe what
      // is typed in its fields, and repaints the page for nothing.
      const shown = JSON.stringify(runtimes);
      if (shown === this.shownRuntimes) return;
      this.runtimes = runtimes;
      this.renderTools(null);
      this.shownRuntimes = shown;
    } catch (err) {
      this.renderTools(`The agent tools could not be listed: ${errorText(err)}`);
      this.shownRuntimes = "";
    }
    this.o.onListed();
  }

  async loadCustom(): Promise<void> {
    try {
      this.renderCustom(await this.api.customRuntimes(), null);
    } catch (err) {
      this.renderCustom([], `The custom tools could not be read: ${errorText(err)}`);
    }
  }

  private renderTools(error: string | null): void {
    const rescanStatus = this.rescanStatus;
    const rescan = button("Rescan and register", async () => {
      const reply = await run(rescanStatus, () => this.api.rescan(), "", "Scanning…");
      if (reply === undefined) return;
      rescanStatus.ok(`Registered ${reply.runtimes.length} tool(s) with the backend.`);
      await this.loadRuntimes();
      await this.o.onRegistered();
    });
    const rows = this.runtimes.map((r) => {
      const limit = h("input", { attrs: { type: "number", min: 0, step: 1, inputmode: "numeric", "aria-label": `Concurrent sessions of ${r.display_name}`, placeholder: "unchanged" } });
      let status = this.concurrencyStatus.get(r.kind);
      if (!status) {
        status = new StatusLine();
        this.concurrencyStatus.set(r.kind, status);
      }
      const line = status;
      limit.addEventListener("change", async () => {
        const n = wholeNumber(limit.value);
        if (n === null) {
          line.fail("Enter a whole number (0 for no limit).");
          return;
        }
        await run(line, () => this.api.setConcurrency(r.kind, n));
      });
      const state = r.available ? "available" : r.error ? `unavailable: ${r.error}` : "not found";
      return h(
        "tr",
        { attrs: { "data-kind": r.kind } },
        h("th", { attrs: { scope: "row" } }, h("span", { text: r.display_name }), h("span", { class: "kind", text: r.kind })),
        h("td", { text: r.version ?? "—" }),
        h("td", { text: r.account ?? "—" }),
        h("td", { class: r.available ? "ok" : "muted", text: state }),
        h("td", {}, limit, status.el),
      );
    });
    fill(this.toolsBody, 
      error ? h("p", { class: "error", attrs: { role: "alert" }, text: error }) : null,
      h(
        "table",
        {},
        h("caption", { text: "Detected agent tools" }),
        h("thead", {}, h("tr", {}, ...["Tool", "Version", "Account", "State", "Concurrent sessions (0 = no limit)"].map((t) => h("th", { text: t, attrs: { scope: "col" } })))),
        h("tbody", {}, ...rows),
      ),
      h("div", { class: "actions" }, rescan, rescanStatus.el),
    );
  }

  private renderCustom(list: CustomCliConfig[], error: string | null): void {
    const items = list.map((c) => {
      const status = new StatusLine();
      return h(
        "li",
        { attrs: { "data-kind": c.kind } },
        h("span", { class: "name", text: c.name }),
        h("code", { text: [c.command, ...c.args].join(" ") }),
        button("Edit", () => this.showCustomForm(c), { label: `Edit ${c.name}` }),
        button(
          "Delete",
          async () => {
            if (!window.confirm(`Delete the custom tool ${c.name}?`)) return;
            if ((await run(status, () => this.api.deleteCustomRuntime(c.kind), "Deleted")) !== undefined) {
              await this.loadCustom();
              await this.loadRuntimes();
            }
          },
          { label: `Delete ${c.name}` },
        ),
        status.el,
      );
    });
    fill(this.customBody, 
      error ? h("p", { class: "error", attrs: { role: "alert" }, text: error }) : null,
      items.length ? h("ul", { class: "custom-list" }, ...items) : h("p", { class: "muted", text: "No custom tools yet." }),
      button("Add a custom tool", () => this.showCustomForm(null)),
      h("div", { class: "custom-form-slot" }),
    );
  }

  private showCustomForm(existing: CustomCliConfig | null): void {
    const slot = this.customBody.querySelector(".custom-form-slot");
    if (!slot) return;
    const name = h("input", { attrs: { type: "text", required: true } });
    const kind = h("input", { attrs: { type: "text", placeholder: "made from the name" } });
    const command = h("input", { attrs: { type: "text", required: true, spellcheck: "false" } });
    const args = h("textarea", { attrs: { rows: 3, spellcheck: "false" } });
    const workingDir = h("input", { attrs: { type: "text", spellcheck: "false" } });
    const env = h("textarea", { attrs: { rows: 3, spellcheck: "false", placeholder: "NAME=value" } });
    const description = h("input", { attrs: { type: "text" } });
    const startMode = select([{ value: "one_shot", text: "One run per prompt" }, { value: "long_running", text: "Keeps running" }] as const, existing?.start_mode ?? "one_shot");
    const inputMode = select([{ value: "stdin", text: "Prompt on standard input" }, { value: "args_only", text: "Prompt as an argument" }] as const, existing?.input_mode ?? "stdin");
    const parser = select([{ value: "plain", text: "Plain text" }, { value: "json_lines", text: "JSON lines" }, { value: "ansi", text: "Terminal output (ANSI)" }] as const, existing?.output_parser ?? "plain");
    if (existing) {
      name.value = existing.name;
      kind.value = existing.kind;
      command.value = existing.command;
      args.value = listToLines(existing.args);
      workingDir.value = existing.working_dir ?? "";
      env.value = envToLines(existing.env);
      description.value = existing.description ?? "";
    }
    const status = new StatusLine();
    const submit = async () => {
      const parsedEnv = parseEnvLines(env.value);
      if ("error" in parsedEnv) {
        status.fail(parsedEnv.error);
        return;
      }
      const config: CustomCliConfig = {
        kind: kind.value.trim(),
        name: name.value,
        description: description.value.trim() || null,
        command: command.value,
        args: linesToList(args.value),
        working_dir: workingDir.value.trim() || null,
        env: parsedEnv.env,
        start_mode: startMode.value as CustomCliConfig["start_mode"],
        input_mode: inputMode.value as CustomCliConfig["input_mode"],
        output_parser: parser.value as CustomCliConfig["output_parser"],
      };
      const saved = await run(status, () => this.api.saveCustomRuntime(config));
      if (saved === undefined) return;
      await this.loadCustom();
      await this.loadRuntimes();
      const after = this.customBody.querySelector(".custom-form-slot");
      after?.append(h("p", { class: "status", attrs: { role: "status", "data-state": "ok" }, text: `Saved ${saved.display_name} as ${saved.kind}.` }));
    };
    const form = h(
      "form",
      { class: "custom-form", attrs: { "aria-label": existing ? `Edit ${existing.name}` : "New custom tool" }, on: { submit: (e) => (e.preventDefault(), void submit()) } },
      labelled("Name", name),
      labelled("Kind", kind, 'Leave empty to make one from the name; it is stored as "custom:…".'),
      labelled("Command", command),
      labelled("Arguments", args, "One argument per line."),
      labelled("Working folder", workingDir),
      labelled("Environment", env, "One NAME=value per line."),
      labelled("Description", description),
      labelled("Runs", startMode),
      labelled("Prompt", inputMode),
      labelled("Output", parser),
      h("div", { class: "actions" }, h("button", { text: existing ? "Save changes" : "Add tool", attrs: { type: "submit" } }), button("Cancel", () => slot.replaceChildren())),
      status.el,
    );
    slot.replaceChildren(form);
    name.focus();
  }
}
