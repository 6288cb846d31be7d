// The tabs of the workbench: each a login shell (or an agent tool typed into
// one) in a pseudo-terminal of the native side. A tab is `pty_spawn`, then
// `pty_resize` to its terminal's size, then `terminal_register_tab` with its
// effective intervention mode; keystrokes go out through `pty_write` in order,
// output comes in on the "pty" topic and is written into the tab's terminal
// once per animation frame. While the terminals hold a backlog of output not
// yet taken in, the page takes no more from the native side (which then
// stops reading the terminals): a flood is paced by what the page shows,
// nothing is lost and the page stays responsive. The layout is saved
// (debounced) on every change.
import { errorText, invoke, onBridge, setText, type BridgeEnvelope, type Json, type Unlisten } from "../shared/bridge";
import { base64ToBytes, bytesToBase64, concatBytes } from "./b64";
import type { Dialogs } from "./dialogs";
import {
  baseName,
  defaultState,
  launchLine,
  newId,
  readState,
  resolveAuto,
  writeState,
  type AutoIntervention,
  type LaunchConfig,
  type WindowConfig,
  type WorkbenchState,
} from "./model";

/** A tab's terminal emulator, as the workbench drives it. */
export interface TermView {
  readonly cols: number;
  readonly rows: number;
  write(data: Uint8Array, done?: () => void): void;
  /** Fits the terminal to its host; reports a change through onResize. */
  fit(): void;
  focus(): void;
  hasFocus(): boolean;
  setVisible(visible: boolean): void;
  onData(fn: (text: string) => void): void;
  onBinary(fn: (binary: string) => void): void;
  onResize(fn: (cols: number, rows: number) => void): void;
  /** The terminal's buffer as text, one line a row (trailing blanks cut). */
  bufferText(): string;
  /** Input as if the user typed it (through the emulator's own input path). */
  input?(text: string): void;
  dispose(): void;
}
export type TermFactory = (host: HTMLElement) => TermView;

// What the terminal emulator sends of its own, not typed by anyone: focus
// in and out (once a program asks for them), and its answers to a program's
// queries: device attributes, mode and status reports, window reports, the
// kitty keyboard flags, and string replies (DCS, OSC). Keys and mouse
// reports are the user's.
const REPORT =
  /^(?:\x1b\[[IO]|\x1b\[[?>=][0-9;]*c|\x1b\[\??[0-9;]*\$y|\x1b\[\?[0-9;]*[un]|\x1b\[[03]n|\x1b\[[0-9;]*t|\x1bP[^\x1b]*\x1b\\|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\))+$/;

/** Whether `text` from the emulator is only its own reports. */
export function isTerminalReport(text: string): boolean {
  return REPORT.test(text);
}

export type TabStatus = "starting" | "running" | "exited" | "failed";

export interface Intervention {
  toolName: string;
  reason: string;
  cwd: string;
}

export interface Tab {
  readonly config: WindowConfig;
  ptyId: string | null;
  status: TabStatus;
  exitCode: number | null;
  error: string;
  intervention: Intervention | null;
  sessionId: string | null;
  readonly view: TermView;
  readonly button: HTMLElement;
  readonly pane: HTMLElement;
  /** Bytes written into the terminal (processed by it), for the bench. */
  bytesShown: number;
  bytesReceived: number;
  /** Output the terminal refused (a flood past its buffer). */
  bytesSkipped: number;
}

interface TabWiring {
  out: Uint8Array[];
  /** Output received and not yet taken in by the terminal (or skipped). */
  held: number;
  /** Output refused since the last write that went in (told with the next one). */
  skipped: number;
  input: Uint8Array[];
  sending: boolean;
  resizing: Promise<void>;
}

export interface WorkbenchOptions {
  tabs: HTMLElement;
  panes: HTMLElement;
  term: TermFactory;
  dialogs: Dialogs;
  /** Reports a message (an error when `error`) in the page's status line. */
  report: (message: string, error?: boolean) => void;
  /** Called when the active tab changes (or its details do). */
  onActive?: (tab: Tab | null) => void;
  /** Called after output of the active tab has settled for a moment. */
  onQuiet?: (tab: Tab) => void;
  /**
   * Asked before a tab is closed by its close button or the keyboard:
   * false keeps it open (unsaved work the user wants to keep).
   */
  confirmClose?: (tab: Tab) => Promise<boolean>;
  frame?: (fn: () => void) => void;
  saveDelayMs?: number;
  quietDelayMs?: number;
}

const encoder = new TextEncoder();
// Output of terminals the page does not know yet (their spawn has not
// answered) waits this long in bytes at most.
const ORPHAN_LIMIT = 4 * 1024 * 1024;
const IMMEDIATE_LIMIT = 256;
// The page takes no more output while the terminals hold more than HIGH
// bytes not yet taken in, until they are down to LOW.
export const BACKLOG_HIGH = 1024 * 1024;
export const BACKLOG_LOW = 256 * 1024;
// One write into a terminal at most: the emulator parses a write whole
// before it lets the page draw.
export const WRITE_SLICE = 32 * 1024;

/** `chunks` joined into arrays of at most `limit` bytes (a larger chunk alone), in order. */
export function slices(chunks: Uint8Array[], limit: number): Uint8Array[] {
  const out: Uint8Array[] = [];
  let run: Uint8Array[] = [];
  let size = 0;
  for (const c of chunks) {
    if (size > 0 && size + c.length > limit) {
      out.push(concatBytes(run));
      run = [];
      size = 0;
    }
    run.push(c);
    size += c.length;
  }
  if (size > 0) out.push(concatBytes(run));
  return out;
}

// The next animation frame, or FRAME_LATEST_MS from now when the page gets
// none (a hidden window's page has no frames): output still goes into the
// terminals, and their backlog never holds the page's intake for ever.
export const FRAME_LATEST_MS = 250;
export function animationFrameOrLater(fn: () => void): void {
  let ran = false;
  const once = () => {
    if (ran) return;
    ran = true;
    clearTimeout(timer);
    fn();
  };
  const timer = setTimeout(once, FRAME_LATEST_MS);
  requestAnimationFrame(once);
}

function skippedNotice(bytes: number): string {
  return `\r\n\x1b[2m[${bytes} bytes of output skipped: they came faster than the terminal could show them]\x1b[0m\r\n`;
}

export class Workbench {
  readonly tabs: Tab[] = [];
  active: Tab | null = null;
  state: WorkbenchState = defaultState();
  private readonly wiring = new WeakMap<Tab, TabWiring>();
  private readonly orphans = new Map<string, { chunks: Uint8Array[]; size: number; exit: Json | null }>();
  private readonly dirty = new Set<Tab>();
  private readonly shownWaiters = new WeakMap<Tab, { bytes: number; resolve: () => void }[]>();
  private frameScheduled = false;
  // While the page holds back its intake: settles when the backlog is low.
  private room: { promise: Promise<void>; resolve: () => void } | null = null;
  private quietDue = 0;
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private quietTimer: ReturnType<typeof setTimeout> | null = null;
  private saving: Promise<void> = Promise.resolve();
  private readonly frame: (fn: () => void) => void;

  constructor(private readonly o: WorkbenchOptions) {
    this.frame = o.frame ?? animationFrameOrLater;
  }

  // -------------------------------------------------------------------------
  // Start-up and the saved layout.

  /**
   * Listens to the "pty" and "workbench" envelopes (before any tab starts),
   * paced by the terminals' backlog.
   */
  listen(): Promise<Unlisten> {
    return onBridge((env) => this.onEnvelope(env), ["pty", "workbench"], { paced: true });
  }

  /** Output received by the terminals and not yet taken in, in bytes. */
  backlog(): number {
    let n = 0;
    for (const tab of this.tabs) n += this.wiring.get(tab)?.held ?? 0;
    return n;
  }

  /** Nothing while the terminals can take more; else a promise that settles once they can. */
  private intake(): Promise<void> | undefined {
    if (this.room) return this.room.promise;
    if (this.backlog() < BACKLOG_HIGH) return undefined;
    let resolve: () => void = () => undefined;
    const promise = new Promise<void>((r) => (resolve = r));
    this.room = { promise, resolve };
    return promise;
  }

  private checkRoom(): void {
    if (!this.room || this.backlog() > BACKLOG_LOW) return;
    const room = this.room;
    this.room = null;
    room.resolve();
  }

  /** Loads the saved layout and starts its tabs again. */
  async load(): Promise<void> {
    try {
      this.state = readState(await invoke("terminal_workbench_load"));
    } catch (e) {
      // The file stays as it is until the next change is saved over it.
      this.o.report(`Could not load the saved layout: ${errorText(e)}`, true);
      this.state = defaultState();
    }
    const windows = this.state.windows;
    this.state.windows = [];
    const starts: Promise<void>[] = [];
    for (const config of windows) starts.push(this.start(this.addTab(config)));
    if (this.tabs.length > 0) this.activate(this.tabs[0]);
    else this.o.onActive?.(null);
    await Promise.all(starts);
  }

  /** The document as it stands. */
  snapshot(): WorkbenchState {
    this.tabs.forEach((t, i) => (t.config.layout.order = i));
    return { ...this.state, windows: this.tabs.map((t) => t.config) };
  }

  /** Saves the layout after a short pause; changes in the pause share one save. */
  scheduleSave(): void {
    if (this.saveTimer !== null) clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => void this.flushSave(), this.o.saveDelayMs ?? 400);
  }

  /** Saves now (a pending save goes with it). */
  flushSave(): Promise<void> {
    if (this.saveTimer !== null) clearTimeout(this.saveTimer);
    this.saveTimer = null;
    const doc = writeState(this.snapshot());
    // One save at a time, in order: the last change is the last written.
    this.saving = this.saving.then(async () => {
      try {
        await invoke("terminal_workbench_save", { workbench: doc });
      } catch (e) {
        this.o.report(`Could not save the layout: ${errorText(e)}`, true);
      }
    });
    return this.saving;
  }

  /** Drops pending timers (a save not yet flushed is dropped with them). */
  stop(): void {
    if (this.saveTimer !== null) clearTimeout(this.saveTimer);
    if (this.quietTimer !== null) clearTimeout(this.quietTimer);
    this.saveTimer = this.quietTimer = null;
  }

  get hasPendingSave(): boolean {
    return this.saveTimer !== null;
  }

  // -------------------------------------------------------------------------
  // Tabs.

  /** Opens a tab in `cwd` running a login shell (and `launch`'s tool in it). */
  async open(cwd: string, launch: LaunchConfig = { kind: "shell", args: [] }, title?: string): Promise<Tab> {
    const config: WindowConfig = {
      id: newId(),
      cwd,
      title: title || (launch.kind === "shell" ? baseName(cwd) || "shell" : `${launch.kind === "claude" ? "claude" : baseName(launch.command ?? "tool")} · ${baseName(cwd)}`),
      launch,
      auto_intervention: "inherit",
      cols: 0,
      rows: 0,
      layout: { group: "", split: "", order: this.tabs.length },
    };
    const tab = this.addTab(config);
    this.activate(tab);
    this.scheduleSave();
    await this.start(tab);
    return tab;
  }

  private addTab(config: WindowConfig): Tab {
    const doc = this.o.tabs.ownerDocument;
    const button = doc.createElement("button");
    button.className = "tab";
    button.type = "button";
    button.setAttribute("role", "tab");
    button.draggable = true;
    button.dataset.id = config.id;
    const pane = doc.createElement("div");
    pane.className = "pane";
    pane.dataset.id = config.id;
    pane.classList.add("inactive");
    this.o.panes.append(pane);
    this.o.tabs.append(button);
    const view = this.o.term(pane);
    const tab: Tab = {
      config,
      ptyId: null,
      status: "starting",
      exitCode: null,
      error: "",
      intervention: null,
      sessionId: config.last_claude_session_id ?? null,
      view,
      button,
      pane,
      bytesShown: 0,
      bytesReceived: 0,
      bytesSkipped: 0,
    };
    this.wiring.set(tab, {
      out: [],
      held: 0,
      skipped: 0,
      input: [],
      sending: false,
      resizing: Promise.resolve(),
    });
    button.addEventListener("click", (e) => {
      if ((e.target as Element | null)?.closest?.(".tab-close")) {
        e.stopPropagation();
        void this.requestClose(tab);
        return;
      }
      this.activate(tab);
    });
    // A middle click closes too, as in most tab strips.
    button.addEventListener("auxclick", (e) => {
      if ((e as MouseEvent).button === 1) void this.requestClose(tab);
    });
    button.addEventListener("dblclick", () => void this.rename(tab));
    button.addEventListener("dragstart", (e) => (e as DragEvent).dataTransfer?.setData("text/plain", config.id));
    button.addEventListener("dragover", (e) => e.preventDefault());
    button.addEventListener("drop", (e) => {
      e.preventDefault();
      const from = this.byId((e as DragEvent).dataTransfer?.getData("text/plain") ?? "");
      if (from && from !== tab) this.move(from, this.tabs.indexOf(tab) - this.tabs.indexOf(from));
    });
    view.onData((text) => this.typed(tab, encoder.encode(text), isTerminalReport(text)));
    view.onBinary((binary) => this.typed(tab, Uint8Array.from(binary, (c) => c.charCodeAt(0) & 0xff), false));
    view.onResize((cols, rows) => this.resized(tab, cols, rows));
    this.tabs.push(tab);
    this.render(tab);
    return tab;
  }

  private async start(tab: Tab): Promise<void> {
    const c = tab.config;
    try {
      const spawned = await invoke<{ pty_id: string }>("pty_spawn", { args: { cwd: c.cwd, env: {} } });
      tab.ptyId = spawned.pty_id;
      if (!this.tabs.includes(tab)) {
        // Closed while it started.
        await invoke("pty_kill", { args: { pty_id: tab.ptyId } }).catch(() => undefined);
        return;
      }
      tab.view.fit();
      const cols = tab.view.cols || c.cols || 80;
      const rows = tab.view.rows || c.rows || 24;
      await invoke("pty_resize", { args: { pty_id: tab.ptyId, rows, cols } });
      c.cols = cols;
      c.rows = rows;
      await this.register(tab);
      tab.status = "running";
      this.adoptOrphans(tab);
      const line = launchLine(c.launch, c.last_claude_session_id);
      if (line && tab.status === "running") this.send(tab, encoder.encode(line + "\r"));
    } catch (e) {
      if (tab.status === "starting") {
        tab.status = "failed";
        tab.error = errorText(e);
      }
      this.o.report(`Tab "${c.title}": ${errorText(e)}`, true);
    }
    this.render(tab);
  }

  private register(tab: Tab): Promise<Json> {
    const c = tab.config;
    return invoke("terminal_register_tab", {
      args: {
        window_id: c.id,
        pty_id: tab.ptyId,
        cwd: c.cwd,
        auto: resolveAuto(c.auto_intervention, this.state.global_auto_intervention),
        project_id: c.project_id ?? null,
      },
    });
  }

  /**
   * Closes a tab as the user asks it (its close button, the keyboard): after
   * `confirmClose` agrees. True when the tab was closed.
   */
  async requestClose(tab: Tab | null = this.active): Promise<boolean> {
    if (!tab || !this.tabs.includes(tab)) return false;
    if (this.o.confirmClose && !(await this.o.confirmClose(tab))) return false;
    await this.close(tab);
    return true;
  }

  /** Closes a tab: ends its terminal and takes it out of the registry. */
  async close(tab: Tab | null = this.active): Promise<void> {
    if (!tab || !this.tabs.includes(tab)) return;
    const at = this.tabs.indexOf(tab);
    this.tabs.splice(at, 1);
    tab.button.remove();
    tab.pane.remove();
    tab.view.dispose();
    this.dirty.delete(tab);
    // Its backlog no longer holds the page's intake.
    this.checkRoom();
    if (this.active === tab) {
      this.active = null;
      const next = this.tabs[Math.min(at, this.tabs.length - 1)] ?? null;
      if (next) this.activate(next);
      else this.o.onActive?.(null);
    }
    this.scheduleSave();
    try {
      if (tab.ptyId && tab.status !== "exited") await invoke("pty_kill", { args: { pty_id: tab.ptyId } });
    } catch (e) {
      this.o.report(`Closing "${tab.config.title}": ${errorText(e)}`, true);
    }
    try {
      await invoke("terminal_unregister_tab", { args: { window_id: tab.config.id } });
    } catch (e) {
      this.o.report(`Closing "${tab.config.title}": ${errorText(e)}`, true);
    }
  }

  /** Ends every terminal (the page goes away); the layout stays saved. */
  shutdown(): void {
    for (const tab of this.tabs) {
      if (tab.ptyId && tab.status !== "exited") void invoke("pty_kill", { args: { pty_id: tab.ptyId } }).catch(() => undefined);
      void invoke("terminal_unregister_tab", { args: { window_id: tab.config.id } }).catch(() => undefined);
    }
  }

  activate(tab: Tab): void {
    if (!this.tabs.includes(tab)) return;
    const previous = this.active;
    this.active = tab;
    for (const t of this.tabs) {
      const on = t === tab;
      // Kept laid out (only not shown), so every terminal keeps its size.
      t.pane.classList.toggle("inactive", !on);
      t.button.classList.toggle("active", on);
      t.button.setAttribute("aria-selected", on ? "true" : "false");
      t.button.tabIndex = on ? 0 : -1;
    }
    tab.view.setVisible(true);
    if (previous && previous !== tab) previous.view.setVisible(false);
    tab.view.fit();
    tab.view.focus();
    this.o.onActive?.(tab);
  }

  /** The next (`step` 1) or previous (-1) tab, wrapping around. */
  cycle(step: number): void {
    if (this.tabs.length === 0) return;
    const at = this.active ? this.tabs.indexOf(this.active) : 0;
    this.activate(this.tabs[(at + step + this.tabs.length) % this.tabs.length]);
  }

  /** Moves a tab `delta` places along the strip. */
  move(tab: Tab | null, delta: number): void {
    if (!tab) return;
    const from = this.tabs.indexOf(tab);
    const to = Math.max(0, Math.min(this.tabs.length - 1, from + delta));
    if (from < 0 || to === from) return;
    this.tabs.splice(from, 1);
    this.tabs.splice(to, 0, tab);
    const after = this.tabs[to + 1];
    if (after) this.o.tabs.insertBefore(tab.button, after.button);
    else this.o.tabs.append(tab.button);
    this.scheduleSave();
  }

  async rename(tab: Tab | null = this.active, title?: string): Promise<void> {
    if (!tab) return;
    const chosen = title ?? (await this.o.dialogs.prompt("Tab name", tab.config.title));
    if (chosen === null) return;
    const trimmed = chosen.trim();
    if (!trimmed || trimmed === tab.config.title) return;
    tab.config.title = trimmed;
    this.render(tab);
    this.scheduleSave();
  }

  /** Sets a tab's intervention mode and registers the tab again with it. */
  async setMode(tab: Tab, mode: AutoIntervention): Promise<void> {
    tab.config.auto_intervention = mode;
    this.scheduleSave();
    await this.reregister([tab]);
  }

  /** Sets the workbench-wide mode; tabs that inherit it are registered again. */
  async setGlobalMode(mode: AutoIntervention): Promise<void> {
    this.state.global_auto_intervention = mode === "manual" ? "manual" : "auto";
    this.scheduleSave();
    await this.reregister(this.tabs.filter((t) => t.config.auto_intervention === "inherit"));
  }

  private async reregister(tabs: Tab[]): Promise<void> {
    for (const tab of tabs) {
      this.render(tab);
      if (!tab.ptyId || tab.status !== "running") continue;
      try {
        await this.register(tab);
      } catch (e) {
        this.o.report(`Intervention mode of "${tab.config.title}": ${errorText(e)}`, true);
      }
    }
  }

  byId(id: string): Tab | undefined {
    return this.tabs.find((t) => t.config.id === id);
  }

  byPty(ptyId: string): Tab | undefined {
    return this.tabs.find((t) => t.ptyId === ptyId);
  }

  // -------------------------------------------------------------------------
  // Input.

  private typed(tab: Tab, bytes: Uint8Array, report: boolean): void {
    // The user answers a pending tool call in the terminal itself. What the
    // emulator sends of its own (a focus change, the answer to a program's
    // query) answers nothing.
    if (tab.intervention && !report) {
      tab.intervention = null;
      this.render(tab);
    }
    this.send(tab, bytes);
  }

  /** Types `bytes` into the tab's terminal, after everything typed before. */
  send(tab: Tab, bytes: Uint8Array): void {
    const w = this.wiring.get(tab);
    if (!w || bytes.length === 0) return;
    w.input.push(bytes);
    void this.pump(tab, w);
  }

  private async pump(tab: Tab, w: TabWiring): Promise<void> {
    if (w.sending || !tab.ptyId || tab.status !== "running") return;
    w.sending = true;
    try {
      while (w.input.length > 0 && tab.status === "running") {
        const data = concatBytes(w.input.splice(0));
        try {
          await invoke("pty_write", { args: { pty_id: tab.ptyId, data: bytesToBase64(data) } });
        } catch (e) {
          this.o.report(`Typing into "${tab.config.title}" failed: ${errorText(e)}`, true);
        }
      }
    } finally {
      w.sending = false;
    }
  }

  private resized(tab: Tab, cols: number, rows: number): void {
    const w = this.wiring.get(tab);
    if (!w || cols <= 0 || rows <= 0) return;
    if (tab.config.cols === cols && tab.config.rows === rows) return;
    tab.config.cols = cols;
    tab.config.rows = rows;
    this.scheduleSave();
    if (!tab.ptyId || tab.status !== "running") return;
    const id = tab.ptyId;
    w.resizing = w.resizing.then(async () => {
      // Only the latest size matters.
      if (tab.config.cols !== cols || tab.config.rows !== rows) return;
      try {
        await invoke("pty_resize", { args: { pty_id: id, rows, cols } });
      } catch (e) {
        if (tab.status === "running") this.o.report(`Resizing "${tab.config.title}": ${errorText(e)}`, true);
      }
    });
  }

  /** Fits every tab's terminal to its pane (after a window or pane resize). */
  refit(): void {
    for (const tab of this.tabs) tab.view.fit();
  }

  // -------------------------------------------------------------------------
  // Native envelopes.

  /** Handles one envelope; answers a promise while the page should take no more. */
  onEnvelope(env: BridgeEnvelope): Promise<void> | undefined {
    const p = env.payload;
    if (!p || typeof p !== "object" || Array.isArray(p)) return this.intake();
    if (env.topic === "pty") {
      const ptyId = typeof p.ptyId === "string" ? p.ptyId : "";
      const tab = this.byPty(ptyId);
      if (env.action === "data" && typeof p.data === "string") {
        let bytes: Uint8Array;
        try {
          bytes = base64ToBytes(p.data);
        } catch {
          return this.intake();
        }
        if (tab) this.output(tab, bytes);
        else this.orphan(ptyId, bytes, null);
      } else if (env.action === "exit") {
        if (tab) this.exited(tab, p);
        else this.orphan(ptyId, null, p);
      }
    } else if (env.topic === "workbench") {
      const windowId = typeof p.windowId === "string" ? p.windowId : "";
      const cwd = typeof p.cwd === "string" ? p.cwd : "";
      const tab = (windowId && this.byId(windowId)) || (!windowId && cwd ? this.tabs.find((t) => t.config.cwd === cwd) : undefined);
      if (!tab) return this.intake();
      if (env.action === "intervention") {
        tab.intervention = {
          toolName: typeof p.toolName === "string" ? p.toolName : "",
          reason: typeof p.reason === "string" ? p.reason : "",
          cwd,
        };
        this.render(tab);
      } else if (env.action === "session" && typeof p.sessionId === "string" && p.sessionId) {
        tab.sessionId = p.sessionId;
        if (tab.config.last_claude_session_id !== p.sessionId) {
          tab.config.last_claude_session_id = p.sessionId;
          this.scheduleSave();
        }
        this.render(tab);
      }
    }
    return this.intake();
  }

  private orphan(ptyId: string, bytes: Uint8Array | null, exit: Json | null): void {
    if (!ptyId) return;
    // Only terminals this page is starting can be answered late.
    if (!this.tabs.some((t) => t.status === "starting")) return;
    let o = this.orphans.get(ptyId);
    if (!o) this.orphans.set(ptyId, (o = { chunks: [], size: 0, exit: null }));
    if (bytes && o.size + bytes.length <= ORPHAN_LIMIT) {
      o.chunks.push(bytes);
      o.size += bytes.length;
    }
    if (exit) o.exit = exit;
  }

  private adoptOrphans(tab: Tab): void {
    const o = tab.ptyId ? this.orphans.get(tab.ptyId) : undefined;
    if (!o) return;
    this.orphans.delete(tab.ptyId!);
    for (const chunk of o.chunks) this.output(tab, chunk);
    if (o.exit && typeof o.exit === "object" && !Array.isArray(o.exit)) this.exited(tab, o.exit);
  }

  private output(tab: Tab, bytes: Uint8Array): void {
    const w = this.wiring.get(tab);
    if (!w) return;
    tab.bytesReceived += bytes.length;
    w.held += bytes.length;
    w.out.push(bytes);
    this.dirty.add(tab);
    // A little output while nothing waits (an echo) goes in at once; what
    // follows before the next frame goes in with that frame.
    const now = !this.frameScheduled && bytes.length <= IMMEDIATE_LIMIT && this.dirty.size === 1;
    if (now) this.flushOutput();
    this.scheduleFrame();
    if (tab === this.active && this.o.onQuiet) this.armQuiet(tab);
  }

  // One timer for a stream of output: it fires once the output has paused.
  private armQuiet(tab: Tab): void {
    const delay = this.o.quietDelayMs ?? 1200;
    this.quietDue = Date.now() + delay;
    if (this.quietTimer !== null) return;
    const wait = (ms: number) => {
      this.quietTimer = setTimeout(() => {
        const left = this.quietDue - Date.now();
        if (left > 0) return wait(left);
        this.quietTimer = null;
        if (this.active === tab) this.o.onQuiet?.(tab);
      }, ms);
    };
    wait(delay);
  }

  private scheduleFrame(): void {
    if (this.frameScheduled) return;
    this.frameScheduled = true;
    this.frame(() => this.flushOutput());
  }

  /**
   * Writes what arrived since the last frame into each terminal, in writes
   * of at most WRITE_SLICE bytes (the terminal parses in slices of its own
   * between them and the page draws). The page's intake keeps the backlog
   * small; should the terminal's write buffer still refuse a write (past its
   * limit), that part is skipped, with a notice.
   */
  private flushOutput(): void {
    this.frameScheduled = false;
    for (const tab of this.dirty) {
      const w = this.wiring.get(tab);
      if (!w || w.out.length === 0) continue;
      for (const output of slices(w.out.splice(0), WRITE_SLICE)) {
        const data = w.skipped > 0 ? concatBytes([encoder.encode(skippedNotice(w.skipped)), output]) : output;
        try {
          tab.view.write(data, () => {
            w.held -= output.length;
            this.shown(tab, data.length);
          });
          w.skipped = 0;
        } catch {
          w.skipped += output.length;
          w.held -= output.length;
          tab.bytesSkipped += output.length;
        }
      }
    }
    this.dirty.clear();
    this.checkRoom();
  }

  private shown(tab: Tab, n: number): void {
    tab.bytesShown += n;
    this.checkRoom();
    const waiting = this.shownWaiters.get(tab);
    if (!waiting) return;
    for (const w of waiting.splice(0)) {
      if (tab.bytesShown >= w.bytes) w.resolve();
      else waiting.push(w);
    }
  }

  /** Resolves once the tab's terminal has taken in `bytes` bytes of output in all. */
  whenShown(tab: Tab, bytes: number): Promise<void> {
    if (tab.bytesShown >= bytes) return Promise.resolve();
    return new Promise((resolve) => {
      let waiting = this.shownWaiters.get(tab);
      if (!waiting) this.shownWaiters.set(tab, (waiting = []));
      waiting.push({ bytes, resolve });
    });
  }

  private exited(tab: Tab, p: { [key: string]: Json }): void {
    if (tab.status === "exited") return;
    tab.status = "exited";
    tab.exitCode = typeof p.exitCode === "number" ? p.exitCode : null;
    tab.intervention = null;
    const w = this.wiring.get(tab);
    if (w) w.input.length = 0;
    const how = tab.exitCode === null ? "" : ` with status ${tab.exitCode}`;
    // After the output still waiting for its frame.
    this.output(tab, encoder.encode(`\r\n\x1b[2m[process exited${how}]\x1b[0m\r\n`));
    this.render(tab);
  }

  // -------------------------------------------------------------------------
  // The tab strip.

  /** A tab's state in words (for its strip button and the details bar). */
  statusText(tab: Tab): string {
    switch (tab.status) {
      case "starting":
        return "starting…";
      case "running":
        return "running";
      case "failed":
        return `failed: ${tab.error}`;
      case "exited":
        return tab.exitCode === null ? "exited" : `exited with status ${tab.exitCode}`;
    }
  }

  render(tab: Tab): void {
    const b = tab.button;
    b.replaceChildren();
    const doc = b.ownerDocument;
    const title = doc.createElement("span");
    title.className = "tab-title";
    setText(title, tab.config.title);
    b.append(title);
    b.classList.toggle("exited", tab.status === "exited" || tab.status === "failed");
    b.title = `${tab.config.cwd} — ${this.statusText(tab)}`;
    if (tab.status === "exited" || tab.status === "failed") {
      const mark = doc.createElement("span");
      mark.className = "tab-exit";
      setText(mark, tab.status === "failed" ? "failed" : tab.exitCode === null ? "exited" : `exit ${tab.exitCode}`);
      b.append(mark);
    }
    if (resolveAuto(tab.config.auto_intervention, this.state.global_auto_intervention) === "manual") {
      const m = doc.createElement("span");
      m.className = "tab-manual";
      m.title = "manual intervention";
      setText(m, "M");
      b.append(m);
    }
    if (tab.intervention) {
      const badge = doc.createElement("span");
      badge.className = "badge";
      badge.title = `${tab.intervention.toolName}: ${tab.intervention.reason}`;
      setText(badge, "!");
      b.append(badge);
    }
    // The close control sits inside the tab's own button (a button may not
    // hold another); the keyboard closes with Ctrl+Shift+W.
    const close = doc.createElement("span");
    close.className = "tab-close";
    close.setAttribute("role", "button");
    close.setAttribute("aria-label", `Close ${tab.config.title}`);
    close.title = "Close tab (Ctrl+Shift+W)";
    setText(close, "×");
    b.append(close);
    if (tab === this.active) this.o.onActive?.(tab);
  }
}
