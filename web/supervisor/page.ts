// The supervisor window's settings page: the account and server, this
// machine's preferences, the daemon, the agent tools, the safety settings of
// the hook gate and the Claude CLI, and updates. Each card is a module of its
// own; the page lays them out, hands them the start-up answer and the
// program's events, and tells them of each other's changes.
import { errorText, onBridge, type Unlisten } from "../shared/bridge";
import type { Api, DesktopBootstrap } from "./api";
import { AccountSection } from "./account";
import { DaemonSection, type PollOptions } from "./daemon";
import { button, h, run, StatusLine } from "./dom";
import { MachineSection } from "./machine";
import { SafetySection } from "./safety";
import { ToolsSection } from "./tools";
import { UpdatesSection } from "./updates";

export type PageOptions = PollOptions;

export class SupervisorPage {
  private readonly root: HTMLElement;
  private readonly api: Api;
  private unlisten: Unlisten | null = null;

  private readonly account: AccountSection;
  private readonly machine: MachineSection;
  private readonly daemon: DaemonSection;
  private readonly tools: ToolsSection;
  private readonly safety: SafetySection;
  private readonly updates: UpdatesSection;

  constructor(root: HTMLElement, api: Api, options: PageOptions = {}) {
    this.root = root;
    this.api = api;
    this.account = new AccountSection(api);
    this.machine = new MachineSection(api, { toolKinds: () => this.tools.runtimes.map((r) => r.kind) });
    this.daemon = new DaemonSection(api, options);
    this.tools = new ToolsSection(api, {
      // The limits table has a row for each tool listed.
      onListed: () => this.machine.renderMachine(),
      onRegistered: () => this.daemon.refreshDaemon(),
    });
    this.safety = new SafetySection(api);
    this.updates = new UpdatesSection(api);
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
        button("Open terminal", () => void run(terminal, () => this.api.openTerminalWindow(), "")),
        terminal.el,
      ),
    );
    this.root.replaceChildren(header, this.account.el, this.machine.el, this.daemon.el, this.tools.el, this.safety.el, this.updates.el);
    this.safety.renderHook(null);
    this.updates.renderUpdates();

    const loading = [
      this.loadBootstrap(),
      this.tools.loadRuntimes(),
      this.tools.loadCustom(),
      this.safety.loadPolicy(),
      this.safety.loadPermissions(),
    ];
    try {
      this.unlisten = await onBridge(
        (envelope) => {
          if (envelope.topic === "auth") void this.account.refreshAuth();
          if (envelope.topic === "auth" || envelope.topic === "notification") void this.daemon.refreshDaemon();
          // The agent-tool list changed (a scan behind the last answer).
          if (envelope.topic === "runtime") void this.tools.loadRuntimes();
        },
        ["auth", "notification", "runtime"],
      );
    } catch {
      // Without events the page still polls.
    }
    this.daemon.startPolling();
    await Promise.all(loading);
    this.root.dataset.ready = "true";
  }

  /** Stops polling and listening (the page is going away). */
  async stop(): Promise<void> {
    this.daemon.stop();
    if (this.unlisten) await this.unlisten();
    this.unlisten = null;
  }

  /** The start-up answer feeds the account, this machine and the daemon. */
  private async loadBootstrap(): Promise<void> {
    let boot: DesktopBootstrap;
    try {
      boot = await this.api.bootstrap();
    } catch (err) {
      const text = `The settings could not be loaded: ${errorText(err)}`;
      for (const body of [this.account.accountBody, this.machine.machineBody, this.daemon.daemonBody]) {
        body.replaceChildren(h("p", { class: "error", attrs: { role: "alert" }, text }));
      }
      return;
    }
    this.account.renderAccount(boot.auth.authenticated, boot.auth.server_url, boot.auth.user?.email ?? boot.auth.user?.name ?? null);
    this.machine.showPrefs(boot.preferences);
    this.daemon.renderDaemon(boot.daemon);
  }
}
