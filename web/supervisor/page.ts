// The supervisor window's settings page: the account and server, this
// machine's preferences, the daemon, the agent tools, the safety settings of
// the hook gate and the Claude CLI, and updates.
import { errorText, onBridge, type Unlisten } from "../shared/bridge";
import {
  type Api,
  type ClaudePermissions,
  type ConsumptionLimit,
  type CustomCliConfig,
  type DaemonStatus,
  type DesktopBootstrap,
  type HookPolicy,
  type HookPolicySaved,
  type ProxyMode,
  type RuntimeInfo,
  type SupervisorPreferences,
  type TrustedRule,
} from "./api";
import { button, checkbox, fill, freshId, h, labelled, section, select, StatusLine } from "./dom";
import {
  envToLines,
  linesToList,
  listToLines,
  parseEnvLines,
  rulePatternProblem,
  proxyUrlProblem,
  serverUrlProblem,
  wholeNumber,
  wordsToList,
} from "./forms";

export interface PageOptions {
  /**
   * How often the daemon's status is read while the page is visible (ms),
   * at first and after each change; while nothing changes the wait doubles
   * up to `maxPollMs`.
   */
  pollMs?: number;
  /** The longest wait between two reads (default: twelve times `pollMs`). */
  maxPollMs?: number;
}

const PROXY_MODES: readonly { value: ProxyMode; text: string }[] = [
  { value: "none", text: "No proxy" },
  { value: "system", text: "The system's proxy settings" },
  { value: "custom", text: "A proxy of my own" },
];

const LOW_CONFIDENCE: readonly { value: string; text: string }[] = [
  { value: "escalate", text: "Ask me" },
  { value: "deny", text: "Deny" },
  { value: "accept", text: "Accept an approval" },
];

export class SupervisorPage {
  private readonly root: HTMLElement;
  private readonly api: Api;
  private readonly pollMs: number;
  private readonly maxPollMs: number;
  private nextPollMs: number;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;
  /** The daemon status last drawn, as JSON (a read that finds the same draws nothing). */
  private shownDaemon = "";
  /** The tool list last drawn, as JSON ("" while none is drawn or its read failed). */
  private shownRuntimes = "";
  private unlisten: Unlisten | null = null;
  private readonly onVisibility = () => this.syncPolling();

  private prefs: SupervisorPreferences | null = null;
  private runtimes: RuntimeInfo[] = [];
  private policy: HookPolicy | null = null;
  private hooksInstalled = true;

  // Parts that are redrawn when their data changes.
  private readonly accountBody = h("div");
  private readonly machineBody = h("div");
  private readonly daemonBody = h("div");
  private readonly toolsBody = h("div");
  private readonly customBody = h("div");
  private readonly hookBody = h("div");
  private readonly policyBody = h("div");
  private readonly permissionsBody = h("div");
  private readonly updatesBody = h("div");

  // Status lines live as long as the page, so that a redraw of their section
  // (a poll, an event, a reload of the list) keeps an action's answer until
  // the next action.
  private readonly accountStatus = new StatusLine();
  private readonly dashboardStatus = new StatusLine();
  private readonly launchStatus = new StatusLine();
  private readonly autoDaemonStatus = new StatusLine();
  private readonly proxyStatus = new StatusLine();
  private readonly limitsStatus = new StatusLine();
  private readonly daemonLine = new StatusLine();
  private readonly concurrencyStatus = new Map<string, StatusLine>();
  private readonly permissionsStatus = new StatusLine();

  constructor(root: HTMLElement, api: Api, options: PageOptions = {}) {
    this.root = root;
    this.api = api;
    this.pollMs = options.pollMs ?? 5000;
    this.maxPollMs = options.maxPollMs ?? this.pollMs * 12;
    this.nextPollMs = this.pollMs;
  }

  /** Builds the page and loads every section; resolves once all have answered. */
  async start(): Promise<void> {
    const terminal = new StatusLine();
    const header = h(
      "header",
      { class: "top" },
      h("h1", { text: "Korvane settings" }),
      h(
        "div",
        { class: "actions" },
        button("Open terminal", () => void this.run(terminal, () => this.api.openTerminalWindow(), "")),
        terminal.el,
      ),
    );
    this.root.replaceChildren(
      header,
      section("account", "Account and server", this.accountBody),
      section("machine", "This machine", this.machineBody),
      section("daemon", "Daemon", this.daemonBody),
      section("tools", "Agent tools", this.toolsBody, h("h3", { text: "Custom tools" }), this.customBody),
      section(
        "safety",
        "Safety",
        h("h3", { text: "Managed Claude hook" }),
        this.hookBody,
        h("h3", { text: "Hook policy and trusted commands" }),
        this.policyBody,
        h("h3", { text: "Claude CLI permissions" }),
        this.permissionsBody,
      ),
      section("updates", "Updates", this.updatesBody),
    );
    this.renderHook(null);
    this.renderUpdates();

    const loading = [
      this.loadBootstrap(),
      this.loadRuntimes(),
      this.loadCustom(),
      this.loadPolicy(),
      this.loadPermissions(),
    ];
    try {
      this.unlisten = await onBridge(
        (envelope) => {
          if (envelope.topic === "auth") void this.refreshAuth();
          if (envelope.topic === "auth" || envelope.topic === "notification") void this.refreshDaemon();
          // The agent-tool list changed (a scan behind the last answer).
          if (envelope.topic === "runtime") void this.loadRuntimes();
        },
        ["auth", "notification", "runtime"],
      );
    } catch {
      // Without events the page still polls.
    }
    document.addEventListener("visibilitychange", this.onVisibility);
    this.syncPolling();
    await Promise.all(loading);
    this.root.dataset.ready = "true";
  }

  /** Stops polling and listening (the page is going away). */
  async stop(): Promise<void> {
    this.stopped = true;
    document.removeEventListener("visibilitychange", this.onVisibility);
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (this.unlisten) await this.unlisten();
    this.unlisten = null;
  }

  /** Reads the daemon's status while the page is visible, never while it is hidden. */
  private syncPolling(): void {
    const visible = document.visibilityState !== "hidden";
    if (visible && this.timer === null && !this.stopped) {
      this.schedulePoll();
    } else if (!visible && this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
  }

  private schedulePoll(): void {
    this.timer = setTimeout(async () => {
      const changed = await this.refreshDaemon();
      // Nothing new: wait longer next time; a change: look again soon.
      this.nextPollMs = changed ? this.pollMs : Math.min(this.nextPollMs * 2, this.maxPollMs);
      this.timer = null;
      if (!this.stopped && document.visibilityState !== "hidden") this.schedulePoll();
    }, this.nextPollMs);
  }

  /** After an action: the next reads come at the short period again. */
  private pollSoon(): void {
    this.nextPollMs = this.pollMs;
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
      this.syncPolling();
    }
  }

  // ---- loading ---------------------------------------------------------

  private async loadBootstrap(): Promise<void> {
    let boot: DesktopBootstrap;
    try {
      boot = await this.api.bootstrap();
    } catch (err) {
      const text = `The settings could not be loaded: ${errorText(err)}`;
      for (const body of [this.accountBody, this.machineBody, this.daemonBody]) {
        body.replaceChildren(h("p", { class: "error", attrs: { role: "alert" }, text }));
      }
      return;
    }
    this.renderAccount(boot.auth.authenticated, boot.auth.server_url, boot.auth.user?.email ?? boot.auth.user?.name ?? null);
    this.prefs = boot.preferences;
    this.renderMachine();
    this.renderDaemon(boot.daemon);
  }

  private async refreshAuth(): Promise<void> {
    try {
      const auth = await this.api.authStatus();
      this.renderAccount(auth.authenticated, auth.server_url, auth.user?.email ?? auth.user?.name ?? null);
    } catch {
      // The next event or reload shows it.
    }
  }

  /** Reads the daemon's status; true when it differs from what is shown. */
  private async refreshDaemon(): Promise<boolean> {
    try {
      return this.renderDaemon(await this.api.daemonStatus());
    } catch (err) {
      this.renderDaemonError(errorText(err));
      return true;
    }
  }

  private async loadRuntimes(): Promise<void> {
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
    if (this.prefs) this.renderMachine();
  }

  private async loadCustom(): Promise<void> {
    try {
      this.renderCustom(await this.api.customRuntimes(), null);
    } catch (err) {
      this.renderCustom([], `The custom tools could not be read: ${errorText(err)}`);
    }
  }

  private async loadPolicy(note: string | null = null): Promise<void> {
    try {
      this.policy = await this.api.hookPolicy();
      this.renderPolicy(null, note);
    } catch (err) {
      this.renderPolicy(`The hook policy could not be read: ${errorText(err)}`);
    }
  }

  private async loadPermissions(): Promise<void> {
    try {
      this.renderPermissions(await this.api.permissions(), null);
    } catch (err) {
      this.renderPermissions({ allow: [], deny: [], ask: [] }, `The Claude CLI's permissions could not be read: ${errorText(err)}`);
    }
  }

  /** Runs one change: the status line says "Saving…", then "Saved" or the refusal. */
  private async run<T>(status: StatusLine, action: () => Promise<T>, okText = "Saved", busyText = "Saving…"): Promise<T | undefined> {
    status.busy(busyText);
    try {
      const result = await action();
      if (okText) status.ok(okText);
      else status.clear();
      return result;
    } catch (err) {
      status.fail(`Refused: ${errorText(err)}`);
      return undefined;
    }
  }

  // ---- account and server -----------------------------------------------

  private renderAccount(authenticated: boolean, serverUrl: string, who: string | null): void {
    const state = authenticated
      ? who
        ? `Signed in as ${who}.`
        : "Signed in."
      : "Not signed in. Open the dashboard to sign in.";
    // A text field, not type=url: the page's own words say what is wrong
    // with an address, not the web view's validation bubble.
    const input = h("input", { attrs: { type: "text", inputmode: "url", spellcheck: "false", autocomplete: "off" } });
    input.value = serverUrl;
    const status = this.accountStatus;
    const save = async () => {
      const problem = serverUrlProblem(input.value);
      if (problem) {
        status.fail(problem);
        input.setAttribute("aria-invalid", "true");
        return;
      }
      input.removeAttribute("aria-invalid");
      const url = input.value.trim();
      const done = await this.run(status, () => this.api.setServerUrl(url));
      if (done !== undefined) input.value = url;
    };
    const form = h(
      "form",
      { class: "inline", on: { submit: (e) => (e.preventDefault(), void save()) } },
      labelled("Server URL", input, "The backend this computer works with."),
      h("button", { text: "Save server URL", attrs: { type: "submit" } }),
    );
    const dashboard = this.dashboardStatus;
    fill(this.accountBody, 
      h("p", { class: "state", attrs: { "data-signed-in": authenticated ? "true" : "false" }, text: state }),
      form,
      status.el,
      h(
        "div",
        { class: "actions" },
        button("Open dashboard", () => void this.run(dashboard, () => this.api.showOnlineWindow(), "")),
        dashboard.el,
      ),
    );
  }

  // ---- this machine ----------------------------------------------------

  private async savePrefs(status: StatusLine, update: Parameters<Api["updatePreferences"]>[0]): Promise<boolean> {
    const saved = await this.run(status, () => this.api.updatePreferences(update));
    if (saved === undefined) return false;
    this.prefs = saved;
    return true;
  }

  private renderMachine(): void {
    const prefs = this.prefs;
    if (!prefs) return;
    const launchStatus = this.launchStatus;
    const launch = checkbox("Start Korvane when I log in", prefs.auto_launch_on_boot, async (on) => {
      if (!(await this.savePrefs(launchStatus, { auto_launch_on_boot: on }))) launch.input.checked = !on;
    });
    launch.input.disabled = !prefs.auto_launch_on_boot_supported;
    const daemonStatus = this.autoDaemonStatus;
    const autoDaemon = checkbox("Start the daemon automatically after sign-in", prefs.auto_start_daemon, async (on) => {
      if (!(await this.savePrefs(daemonStatus, { auto_start_daemon: on }))) autoDaemon.input.checked = !on;
    });

    // The proxy: the URL is only sent when it was edited, so a masked
    // password shown here is never stored back.
    const proxyStatus = this.proxyStatus;
    const proxyUrl = h("input", {
      attrs: { type: "text", inputmode: "url", spellcheck: "false", autocomplete: "off", placeholder: "http://proxy.example:3128" },
    });
    proxyUrl.value = prefs.proxy_url ?? "";
    let urlEdited = false;
    proxyUrl.addEventListener("input", () => (urlEdited = true));
    const proxyRow = labelled("Proxy URL", proxyUrl);
    const mode = select(PROXY_MODES, prefs.proxy_mode, async (value) => {
      proxyRow.hidden = value !== "custom";
      if (value === "custom" && proxyUrl.value.trim() === "") {
        proxyStatus.fail("Enter the proxy's URL, then save it.");
        proxyUrl.focus();
        return;
      }
      const update: Parameters<Api["updatePreferences"]>[0] = { proxy_mode: value };
      if (value === "custom" && urlEdited) update.proxy_url = proxyUrl.value.trim();
      if (await this.savePrefs(proxyStatus, update)) urlEdited = false;
    });
    proxyRow.hidden = prefs.proxy_mode !== "custom";
    const saveUrl = button("Save proxy URL", async () => {
      const url = proxyUrl.value.trim();
      const problem = proxyUrlProblem(url);
      if (problem) {
        proxyStatus.fail(problem);
        proxyUrl.setAttribute("aria-invalid", "true");
        return;
      }
      proxyUrl.removeAttribute("aria-invalid");
      if (await this.savePrefs(proxyStatus, { proxy_mode: "custom", proxy_url: url })) urlEdited = false;
    });
    proxyRow.append(saveUrl);

    fill(this.machineBody, 
      launch.row,
      launchStatus.el,
      autoDaemon.row,
      daemonStatus.el,
      labelled("Backend connection", mode),
      proxyRow,
      proxyStatus.el,
      this.limitsTable(prefs.runtime_consumption_limits),
    );
  }

  private limitsTable(limits: Record<string, ConsumptionLimit>): HTMLElement {
    const kinds = Array.from(new Set([...this.runtimes.map((r) => r.kind), ...Object.keys(limits)])).sort();
    const status = this.limitsStatus;
    const rows = kinds.map((kind) => {
      const current = limits[kind];
      const enabled = h("input", { attrs: { type: "checkbox", "aria-label": `Limit ${kind}` } });
      enabled.checked = current?.enabled ?? false;
      const units = h("input", {
        attrs: { type: "number", min: 0, step: 1, inputmode: "numeric", "aria-label": `Units per 5 hours for ${kind}` },
      });
      units.value = current ? String(current.max_units_per_5h) : "";
      const saveRow = async () => {
        const next: Record<string, ConsumptionLimit> = { ...(this.prefs?.runtime_consumption_limits ?? {}) };
        if (!enabled.checked && units.value.trim() === "") {
          delete next[kind];
        } else {
          const n = wholeNumber(units.value || "0", Number.MAX_SAFE_INTEGER);
          if (n === null) {
            status.fail(`The limit of ${kind} must be a whole number of units.`);
            return;
          }
          next[kind] = { enabled: enabled.checked, max_units_per_5h: n };
        }
        await this.savePrefs(status, { runtime_consumption_limits: next });
      };
      enabled.addEventListener("change", () => void saveRow());
      units.addEventListener("change", () => void saveRow());
      return h("tr", { attrs: { "data-kind": kind } }, h("th", { text: kind, attrs: { scope: "row" } }), h("td", {}, enabled), h("td", {}, units));
    });
    const caption = h("caption", { text: "Consumption limits per agent tool" });
    return h(
      "div",
      { class: "limits" },
      h(
        "table",
        {},
        caption,
        h("thead", {}, h("tr", {}, h("th", { text: "Tool", attrs: { scope: "col" } }), h("th", { text: "Limited", attrs: { scope: "col" } }), h("th", { text: "Units per 5 hours", attrs: { scope: "col" } }))),
        h("tbody", {}, ...rows),
      ),
      status.el,
    );
  }

  // ---- daemon -----------------------------------------------------------

  /** Draws the daemon's state; true when it differs from what was shown. */
  private renderDaemon(status: DaemonStatus): boolean {
    const json = JSON.stringify(status);
    if (json === this.shownDaemon && !this.daemonBody.querySelector(".poll-error")) return false;
    this.shownDaemon = json;
    const line = this.daemonLine;
    const names = status.runtimes.map((r) => `${r.name}${r.version ? ` ${r.version}` : ""} (${r.status})`);
    fill(this.daemonBody, 
      h("p", { class: "state", attrs: { "data-running": status.running ? "true" : "false" }, text: status.running ? "The daemon is running." : "The daemon is stopped." }),
      status.last_error ? h("p", { class: "error", attrs: { role: "alert" }, text: `Last error: ${lastErrorText(status.last_error)}` }) : null,
      h("p", { text: `${status.registered_runtime_ids.length} agent tool(s) registered with the backend.` }),
      names.length ? h("ul", { class: "runtimes" }, ...names.map((n) => h("li", { text: n }))) : null,
      h(
        "div",
        { class: "actions" },
        status.running
          ? button("Stop daemon", async () => {
              if ((await this.run(line, () => this.api.stopDaemon(), "Stopped", "Stopping…")) !== undefined) await this.refreshDaemon();
              this.pollSoon();
            })
          : button("Start daemon", async () => {
              if ((await this.run(line, () => this.api.startDaemon(), "Started", "Starting…")) !== undefined) await this.refreshDaemon();
              this.pollSoon();
            }),
        line.el,
      ),
    );
    return true;
  }

  private renderDaemonError(text: string): void {
    this.shownDaemon = "";
    const existing = this.daemonBody.querySelector(".poll-error");
    const el = existing ?? h("p", { class: "error poll-error", attrs: { role: "alert" } });
    el.textContent = `The daemon's status could not be read: ${text}`;
    if (!existing) this.daemonBody.prepend(el);
  }

  // ---- agent tools -------------------------------------------------------

  private readonly rescanStatus = new StatusLine();

  private renderTools(error: string | null): void {
    const rescanStatus = this.rescanStatus;
    const rescan = button("Rescan and register", async () => {
      const reply = await this.run(rescanStatus, () => this.api.rescan(), "", "Scanning…");
      if (reply === undefined) return;
      rescanStatus.ok(`Registered ${reply.runtimes.length} tool(s) with the backend.`);
      await this.loadRuntimes();
      await this.refreshDaemon();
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
        await this.run(line, () => this.api.setConcurrency(r.kind, n));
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
            if ((await this.run(status, () => this.api.deleteCustomRuntime(c.kind), "Deleted")) !== undefined) {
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
      const saved = await this.run(status, () => this.api.saveCustomRuntime(config));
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

  // ---- safety ------------------------------------------------------------

  private renderHook(statusText: string | null): void {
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
          if ((await this.run(status, () => this.api.installHooks(), "")) !== undefined) {
            this.hooksInstalled = true;
            this.renderHook("Installed");
          }
        }),
        button("Uninstall hook", async () => {
          if (!window.confirm("Uninstall the managed hook? Tool calls of the Claude CLI will no longer be checked by Korvane until it starts again.")) return;
          if ((await this.run(status, () => this.api.uninstallHooks(), "")) !== undefined) {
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
            const saved = await this.run(status, () => this.api.resetHookPolicy());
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
      const saved = await this.run(status, () => this.api.saveHookPolicy(next));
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
      if ((await this.run(status, () => this.api.savePermissions(next))) !== undefined) this.renderPermissions(next, null);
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

  // ---- updates -----------------------------------------------------------

  private renderUpdates(): void {
    const status = new StatusLine();
    const result = h("div", { class: "update-result" });
    const check = button("Check for updates", async () => {
      const s = await this.run(status, () => this.api.checkForUpdates(), "", "Checking…");
      if (s === undefined) return;
      if (!s.enabled) {
        fill(result, h("p", { class: "state", attrs: { "data-enabled": "false" }, text: `Updates are disabled: this build has no release signing key. You run version ${s.current}.` }));
        return;
      }
      if (!s.update_available) {
        fill(result, h("p", { class: "state", text: `Korvane ${s.current} is the latest version.` }));
        return;
      }
      const installStatus = new StatusLine();
      fill(result, 
        h("p", { class: "state", text: `Version ${s.latest} is available (you run ${s.current}).` }),
        s.notes ? h("pre", { class: "notes", text: s.notes }) : null,
        h(
          "div",
          { class: "actions" },
          button(`Install ${s.latest}`, async () => {
            const r = await this.run(installStatus, () => this.api.installUpdate(), "", "Installing…");
            if (r === undefined) return;
            if (!r.enabled) installStatus.fail("Updates are disabled: this build has no release signing key.");
            else if (r.installed) installStatus.ok(`Installed ${r.version ?? s.latest}.${r.restart_requested ? " Korvane restarts." : " Restart Korvane to use it."}`);
            else installStatus.ok("Nothing to install: this is the latest version.");
          }),
          installStatus.el,
        ),
      );
    });
    fill(this.updatesBody, h("div", { class: "actions" }, check, status.el), result);
  }
}

/**
 * The daemon's last error as the program gives it (what failed, then why),
 * with what to do when the why is a missing sign-in.
 */
export function lastErrorText(error: string): string {
  if (/\bnot authenticated\b/.test(error)) return `${error} (not signed in: open the dashboard to sign in)`;
  return error;
}

/** What a save of the hook policy says of a file it kept aside (null: none). */
export function keptAsideText(saved: HookPolicySaved): string | null {
  return saved ? `Saved. The policy file that did not parse is kept as ${saved.kept_aside}.` : null;
}
