// The "This machine" card: launch at login, the daemon's start after sign-in,
// the backend connection's proxy and each agent tool's consumption limit.
// Each change is saved at once; a refused one goes back and says why.
import type { Api, ConsumptionLimit, ProxyMode, SupervisorPreferences } from "./api";
import { button, checkbox, fill, h, labelled, run, section, select, StatusLine } from "./dom";
import { proxyUrlProblem, wholeNumber } from "./forms";

const PROXY_MODES: readonly { value: ProxyMode; text: string }[] = [
  { value: "none", text: "No proxy" },
  { value: "system", text: "The system's proxy settings" },
  { value: "custom", text: "A proxy of my own" },
];

export interface MachineSectionOptions {
  /** The kinds of the agent tools listed now: each has a row of limits. */
  toolKinds: () => string[];
}

export class MachineSection {
  readonly machineBody = h("div");
  readonly el = section("machine", "This machine", this.machineBody);
  private prefs: SupervisorPreferences | null = null;
  private readonly launchStatus = new StatusLine();
  private readonly autoDaemonStatus = new StatusLine();
  private readonly proxyStatus = new StatusLine();
  private readonly limitsStatus = new StatusLine();

  constructor(private readonly api: Api, private readonly o: MachineSectionOptions) {}

  /** Draws the preferences the program holds. */
  showPrefs(prefs: SupervisorPreferences): void {
    this.prefs = prefs;
    this.renderMachine();
  }

  private async savePrefs(status: StatusLine, update: Parameters<Api["updatePreferences"]>[0]): Promise<boolean> {
    const saved = await run(status, () => this.api.updatePreferences(update));
    if (saved === undefined) return false;
    this.prefs = saved;
    return true;
  }

  /** Draws the card again (nothing while the preferences are not read). */
  renderMachine(): void {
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
    const kinds = Array.from(new Set([...this.o.toolKinds(), ...Object.keys(limits)])).sort();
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
}
