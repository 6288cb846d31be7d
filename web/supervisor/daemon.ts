// The daemon card: whether the daemon runs, its last error, the tools it
// registered, and its start and stop. Its status is read again while the
// page is visible, less often while nothing changes, never while hidden.
import { errorText } from "../shared/bridge";
import type { Api, DaemonStatus } from "./api";
import { button, fill, h, run, section, StatusLine } from "./dom";

export interface PollOptions {
  /**
   * How often the daemon's status is read while the page is visible (ms),
   * at first and after each change; while nothing changes the wait doubles
   * up to `maxPollMs`.
   */
  pollMs?: number;
  /** The longest wait between two reads (default: twelve times `pollMs`). */
  maxPollMs?: number;
}

export class DaemonSection {
  readonly daemonBody = h("div");
  readonly el = section("daemon", "Daemon", this.daemonBody);
  private readonly pollMs: number;
  private readonly maxPollMs: number;
  private nextPollMs: number;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;
  /** The daemon status last drawn, as JSON (a read that finds the same draws nothing). */
  private shownDaemon = "";
  private readonly onVisibility = () => this.syncPolling();
  private readonly daemonLine = new StatusLine();

  constructor(private readonly api: Api, options: PollOptions = {}) {
    this.pollMs = options.pollMs ?? 5000;
    this.maxPollMs = options.maxPollMs ?? this.pollMs * 12;
    this.nextPollMs = this.pollMs;
  }

  /** Starts reading the status, at once and then while the page is visible. */
  startPolling(): void {
    document.addEventListener("visibilitychange", this.onVisibility);
    this.syncPolling();
  }

  /** Stops reading the status (the page is going away). */
  stop(): void {
    this.stopped = true;
    document.removeEventListener("visibilitychange", this.onVisibility);
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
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

  /** Reads the daemon's status; true when it differs from what is shown. */
  async refreshDaemon(): Promise<boolean> {
    try {
      return this.renderDaemon(await this.api.daemonStatus());
    } catch (err) {
      this.renderDaemonError(errorText(err));
      return true;
    }
  }

  /** Draws the daemon's state; true when it differs from what was shown. */
  renderDaemon(status: DaemonStatus): boolean {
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
              if ((await run(line, () => this.api.stopDaemon(), "Stopped", "Stopping…")) !== undefined) await this.refreshDaemon();
              this.pollSoon();
            })
          : button("Start daemon", async () => {
              if ((await run(line, () => this.api.startDaemon(), "Started", "Starting…")) !== undefined) await this.refreshDaemon();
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
}

/**
 * The daemon's last error as the program gives it (what failed, then why),
 * with what to do when the why is a missing sign-in.
 */
export function lastErrorText(error: string): string {
  if (/\bnot authenticated\b/.test(error)) return `${error} (not signed in: open the dashboard to sign in)`;
  return error;
}
