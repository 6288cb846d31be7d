// The workbench document the page keeps through `terminal_workbench_load` and
// `terminal_workbench_save`: its tabs ("windows"), the workbench-wide
// intervention mode and the folder shortcuts.
import type { Json } from "../shared/bridge";

export type AutoIntervention = "auto" | "manual" | "inherit";
export type ResolvedAuto = "auto" | "manual";
export type LaunchKind = "shell" | "claude" | "custom";

export interface LaunchConfig {
  kind: LaunchKind;
  command?: string;
  args: string[];
}

export interface LayoutInfo {
  group: string;
  split: string;
  order: number;
}

export interface WindowConfig {
  id: string;
  project_id?: string;
  repo_name?: string;
  cwd: string;
  title: string;
  launch: LaunchConfig;
  auto_intervention: AutoIntervention;
  cols: number;
  rows: number;
  layout: LayoutInfo;
  last_claude_session_id?: string;
}

export interface LocalDir {
  name: string;
  path: string;
}

export interface WorkbenchState {
  version: number;
  global_auto_intervention: AutoIntervention;
  local_dirs: LocalDir[];
  windows: WindowConfig[];
}

export function defaultState(): WorkbenchState {
  return { version: 1, global_auto_intervention: "auto", local_dirs: [], windows: [] };
}

/** The effective mode of a tab: its own, or the workbench's for "inherit". */
export function resolveAuto(mode: AutoIntervention, global: AutoIntervention): ResolvedAuto {
  const chosen = mode === "inherit" ? global : mode;
  return chosen === "manual" ? "manual" : "auto";
}

const MODES: AutoIntervention[] = ["auto", "manual", "inherit"];
const KINDS: LaunchKind[] = ["shell", "claude", "custom"];

function str(v: unknown, fallback = ""): string {
  return typeof v === "string" ? v : fallback;
}
function opt(v: unknown): string | undefined {
  return typeof v === "string" ? v : undefined;
}
function mode(v: unknown): AutoIntervention {
  return MODES.includes(v as AutoIntervention) ? (v as AutoIntervention) : "auto";
}
function cells(v: unknown): number {
  return typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= 65535 ? v : 0;
}

/** Reads the document the native side answered (compact, every key written). */
export function readState(raw: Json): WorkbenchState {
  const state = defaultState();
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return state;
  if (typeof raw.version === "number") state.version = raw.version;
  state.global_auto_intervention = mode(raw.global_auto_intervention);
  if (Array.isArray(raw.local_dirs)) {
    for (const d of raw.local_dirs) {
      if (d && typeof d === "object" && !Array.isArray(d) && typeof d.name === "string" && typeof d.path === "string") {
        state.local_dirs.push({ name: d.name, path: d.path });
      }
    }
  }
  if (Array.isArray(raw.windows)) {
    for (const w of raw.windows) {
      if (!w || typeof w !== "object" || Array.isArray(w)) continue;
      if (typeof w.id !== "string" || typeof w.cwd !== "string") continue;
      const launch = (w.launch && typeof w.launch === "object" && !Array.isArray(w.launch) ? w.launch : {}) as {
        [k: string]: Json;
      };
      const layout = (w.layout && typeof w.layout === "object" && !Array.isArray(w.layout) ? w.layout : {}) as {
        [k: string]: Json;
      };
      const win: WindowConfig = {
        id: w.id,
        cwd: w.cwd,
        title: str(w.title),
        launch: {
          kind: KINDS.includes(launch.kind as LaunchKind) ? (launch.kind as LaunchKind) : "shell",
          args: Array.isArray(launch.args) ? launch.args.filter((a): a is string => typeof a === "string") : [],
        },
        auto_intervention: mode(w.auto_intervention),
        cols: cells(w.cols),
        rows: cells(w.rows),
        layout: {
          group: str(layout.group),
          split: str(layout.split),
          order: typeof layout.order === "number" && Number.isInteger(layout.order) ? layout.order : 0,
        },
      };
      const command = opt(launch.command);
      if (command !== undefined) win.launch.command = command;
      const project = opt(w.project_id);
      if (project !== undefined) win.project_id = project;
      const repo = opt(w.repo_name);
      if (repo !== undefined) win.repo_name = repo;
      const session = opt(w.last_claude_session_id);
      if (session !== undefined) win.last_claude_session_id = session;
      state.windows.push(win);
    }
  }
  state.windows.sort((a, b) => a.layout.order - b.layout.order);
  return state;
}

/** The document as `terminal_workbench_save` takes it (no undefined members). */
export function writeState(state: WorkbenchState): Json {
  return JSON.parse(JSON.stringify(state)) as Json;
}

/** `text` quoted for a POSIX shell when it needs quoting. */
export function shellQuote(text: string): string {
  if (/^[A-Za-z0-9_\-.,/:=@%+]+$/.test(text)) return text;
  return "'" + text.replace(/'/g, "'\\''") + "'";
}

/**
 * The command line the page types into a tab's login shell to start its agent
 * tool (none for a plain shell). A Claude tab that has seen a session resumes it.
 */
export function launchLine(launch: LaunchConfig, lastSession?: string): string | null {
  if (launch.kind === "shell") return null;
  const program = launch.command ?? (launch.kind === "claude" ? "claude" : "");
  if (!program) return null;
  const args = [...launch.args];
  if (launch.kind === "claude" && lastSession && !args.includes("--resume")) args.push("--resume", lastSession);
  return [program, ...args].map(shellQuote).join(" ");
}

/** The last component of a path, for titles. */
export function baseName(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  const at = trimmed.lastIndexOf("/");
  return at >= 0 ? trimmed.slice(at + 1) || "/" : trimmed;
}

/** A new tab id. */
export function newId(): string {
  const c = (globalThis as { crypto?: Crypto }).crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  const bytes = new Uint8Array(16);
  if (c && typeof c.getRandomValues === "function") c.getRandomValues(bytes);
  else for (let i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}
