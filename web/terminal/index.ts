// The terminal window's workbench page: tabs of shells and agent tools, the
// file tree and editor of the active tab's folder, its git state, and the
// intervention settings.
import { bridgeAvailable, errorText, invoke, onBridge, setText } from "../shared/bridge";
import { createCodeEditor } from "./code_editor";
import { PageDialogs } from "./dialogs";
import { EditorPanel } from "./editor";
import { GitPanel } from "./git";
import { actionOf, type Action, type Place } from "./keys";
import type { AutoIntervention, LaunchConfig } from "./model";
import { createTerminalView } from "./terminal_view";
import { FileTree } from "./tree";
import { Workbench, type Tab } from "./workbench";

const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;

interface RuntimeInfo {
  kind: string;
  display_name: string;
  available: boolean;
  binary_path?: string | null;
  is_custom?: boolean;
}

const NO_IDE_HINT =
  "No IDE found on PATH. Install VS Code (code), Cursor (cursor), Windsurf (windsurf), Zed (zed), Sublime Text (subl) " +
  "or IntelliJ IDEA (idea) with its command-line launcher on PATH; the list is read again when this window gets the focus.";

function start(): void {
  const status = $("status");
  const report = (message: string, error = false) => {
    setText(status, message);
    status.classList.toggle("error", error);
    if (error) console.warn(message);
  };
  if (!bridgeAvailable()) {
    report("This page needs the application's native bridge; it is not available here.", true);
    return;
  }

  const dialogs = new PageDialogs($("dialog"));
  let editor: EditorPanel;
  const codeEditor = createCodeEditor($("editor"), () => void editor.save());
  const openFile = (path: string) => void editor.open(path);
  const tree = new FileTree({
    root: $("tree"),
    dialogs,
    report,
    onOpenFile: openFile,
    onChanged: () => void git.refresh(),
    onRemoving: async (path) => (editor.holds(path) ? editor.close() : true),
  });
  const git = new GitPanel({ root: $("git"), onStatuses: (s) => tree.setStatuses(s), onOpenFile: openFile });
  editor = new EditorPanel({
    title: $("editor-title"),
    dirtyMark: $("editor-dirty"),
    host: $("editor"),
    editor: codeEditor,
    dialogs,
    report,
    onSaved: () => {
      void git.refresh();
      void tree.refresh();
    },
  });

  let shownCwd: string | null | undefined;
  const showActive = (tab: Tab | null) => {
    $("no-tabs").hidden = tab !== null;
    setText($("tab-status"), tab ? `${tab.config.cwd} — ${wb.statusText(tab)}` : "");
    $("tab-status").classList.toggle("error", tab?.status === "failed");
    setText($("tab-session"), tab?.sessionId ? `Claude session ${tab.sessionId}` : "");
    const mode = $<HTMLSelectElement>("tab-mode");
    mode.disabled = tab === null;
    mode.value = tab?.config.auto_intervention ?? "inherit";
    const banner = $("intervention");
    banner.replaceChildren();
    banner.hidden = !tab?.intervention;
    if (tab?.intervention) {
      const what = document.createElement("strong");
      setText(what, `${tab.intervention.toolName || "A tool"} is waiting for you`);
      const why = document.createElement("span");
      setText(why, tab.intervention.reason ? ` — ${tab.intervention.reason}` : "");
      const hint = document.createElement("span");
      hint.className = "hint";
      setText(hint, " Answer it in the terminal.");
      banner.append(what, why, hint);
    }
    const cwd = tab?.config.cwd ?? null;
    if (cwd !== shownCwd) {
      shownCwd = cwd;
      void tree.setRoot(cwd);
      void git.show(cwd);
    }
  };

  const wb: Workbench = new Workbench({
    tabs: $("tabs"),
    panes: $("terminals"),
    term: createTerminalView,
    dialogs,
    report,
    onActive: showActive,
    onQuiet: () => void git.refresh(),
    // Unsaved changes to a file of the tab's folder are not dropped unasked.
    confirmClose: async (tab) => (editor.dirty && editor.holds(tab.config.cwd) ? editor.close() : true),
  });
  $<HTMLSelectElement>("global-mode").value = "auto";

  // --- New tab -------------------------------------------------------------
  const sheet = $<HTMLFormElement>("new-tab-form");
  const cwdInput = $<HTMLInputElement>("new-cwd");
  const kind = $<HTMLSelectElement>("new-kind");
  const launches = new Map<string, LaunchConfig>([["shell", { kind: "shell", args: [] }]]);
  // The tools offered for a new tab, rebuilt from each answer: a tool that
  // went away goes from the list, a moved one keeps its new path.
  const loadRuntimes = async () => {
    try {
      const runtimes = await invoke<RuntimeInfo[]>("runtime_list");
      const chosen = kind.value;
      for (const key of Array.from(launches.keys())) if (key !== "shell") launches.delete(key);
      for (const option of Array.from(kind.options)) if (option.value !== "shell") option.remove();
      for (const r of runtimes) {
        if (!r.available || r.kind === "shell" || launches.has(r.kind)) continue;
        // The path found at detection: a login shell's profile may set a
        // PATH without the tool's folder.
        const launch: LaunchConfig =
          r.kind === "claude"
            ? { kind: "claude", args: [], ...(r.binary_path ? { command: r.binary_path } : {}) }
            : { kind: "custom", command: r.binary_path || r.kind, args: [] };
        launches.set(r.kind, launch);
        const option = document.createElement("option");
        option.value = r.kind;
        setText(option, r.display_name || r.kind);
        kind.append(option);
      }
      kind.value = launches.has(chosen) ? chosen : "shell";
    } catch (e) {
      report(`Could not list the agent tools: ${errorText(e)}`, true);
    }
  };
  const openSheet = () => {
    sheet.hidden = false;
    if (!cwdInput.value && wb.active) cwdInput.value = wb.active.config.cwd;
    cwdInput.focus();
    cwdInput.select();
  };
  const closeSheet = () => {
    sheet.hidden = true;
    wb.active?.view.focus();
  };
  $("new-tab").addEventListener("click", openSheet);
  $("cancel-tab").addEventListener("click", closeSheet);
  sheet.addEventListener("keydown", (e) => {
    if (e.key === "Escape") closeSheet();
  });
  $("pick-dir").addEventListener("click", async () => {
    try {
      const dir = await invoke<string | null>("terminal_pick_directory");
      if (dir) cwdInput.value = dir;
    } catch (e) {
      report(`Folder dialog: ${errorText(e)}`, true);
    }
  });
  sheet.addEventListener("submit", (e) => {
    e.preventDefault();
    const cwd = cwdInput.value.trim();
    if (!cwd) {
      report("Choose a folder for the new tab.", true);
      return;
    }
    sheet.hidden = true;
    void wb.open(cwd, { ...(launches.get(kind.value) ?? { kind: "shell", args: [] }) });
  });

  // --- Intervention settings -----------------------------------------------
  $<HTMLSelectElement>("global-mode").addEventListener("change", (e) => {
    void wb.setGlobalMode((e.target as HTMLSelectElement).value as AutoIntervention);
  });
  $<HTMLSelectElement>("tab-mode").addEventListener("change", (e) => {
    if (wb.active) void wb.setMode(wb.active, (e.target as HTMLSelectElement).value as AutoIntervention);
  });
  $("escalation-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const text = $<HTMLInputElement>("escalation").value.trim();
    const minutes = Number(text);
    if (!/^\d+$/.test(text) || minutes < 1) {
      report("The escalation delay is a whole number of minutes, at least 1.", true);
      return;
    }
    try {
      await invoke("set_notification_preferences", { tier2Minutes: minutes });
      report(`Unanswered interventions escalate after ${minutes} min.`);
    } catch (err) {
      report(`Could not set the escalation delay: ${errorText(err)}`, true);
    }
  });

  // --- Tree, git, IDE --------------------------------------------------------
  $("tree-new-file").addEventListener("click", () => void tree.create(false));
  $("tree-new-dir").addEventListener("click", () => void tree.create(true));
  $("tree-rename").addEventListener("click", () => void tree.rename());
  $("tree-delete").addEventListener("click", () => void tree.remove());
  $("tree-reveal").addEventListener("click", () => void tree.reveal());
  $("tree-refresh").addEventListener("click", () => void tree.refresh());
  $("git-refresh").addEventListener("click", () => void git.refresh());
  $("editor-save").addEventListener("click", () => void editor.save());
  $("editor-close").addEventListener("click", () => void editor.close());
  const ideSelect = $<HTMLSelectElement>("ide-select");
  const loadIdes = async () => {
    try {
      const ides = await invoke<{ id: string; display_name: string }[]>("ide_detect");
      const before = ideSelect.value;
      ideSelect.replaceChildren();
      for (const ide of ides) {
        const option = document.createElement("option");
        option.value = ide.id;
        setText(option, ide.display_name);
        ideSelect.append(option);
      }
      const none = ides.length === 0;
      if (none) {
        // Never an empty box: it says there is none, and how to get one.
        const option = document.createElement("option");
        option.value = "";
        setText(option, "No IDE found");
        ideSelect.append(option);
      }
      ideSelect.disabled = none;
      ideSelect.title = none ? NO_IDE_HINT : "IDE";
      $<HTMLButtonElement>("ide-open").disabled = none;
      $("ide-open").title = none ? NO_IDE_HINT : "Open in the IDE";
      if (before && ides.some((i) => i.id === before)) ideSelect.value = before;
      const chosen = await invoke<string | null>("get_default_ide");
      if (chosen && ides.some((i) => i.id === chosen)) ideSelect.value = chosen;
    } catch (e) {
      report(`IDEs: ${errorText(e)}`, true);
    }
  };
  ideSelect.addEventListener("change", async () => {
    try {
      await invoke("set_default_ide", { ideId: ideSelect.value });
    } catch (e) {
      report(`Could not keep the default IDE: ${errorText(e)}`, true);
    }
  });
  $("ide-open").addEventListener("click", async () => {
    const path = editor.path ?? tree.selected ?? wb.active?.config.cwd;
    if (!path || !ideSelect.value) return;
    try {
      await invoke("ide_open", { ideId: ideSelect.value, path });
    } catch (e) {
      report(errorText(e), true);
    }
  });

  // --- Keyboard --------------------------------------------------------------
  const placeOf = (el: Element | null): Place => {
    if (!el) return "other";
    if (el.closest("#terminals")) return "terminal";
    if (el.closest("#tree")) return "tree";
    if (el.closest(".editor-panel")) return "editor";
    return "other";
  };
  const run = (action: Action) => {
    switch (action) {
      case "new-tab":
        return openSheet();
      case "close-tab":
        return void wb.requestClose();
      case "next-tab":
        return wb.cycle(1);
      case "prev-tab":
        return wb.cycle(-1);
      case "move-tab-left":
        return wb.move(wb.active, -1);
      case "move-tab-right":
        return wb.move(wb.active, 1);
      case "rename-tab":
        return void wb.rename();
      case "focus-terminal":
        return wb.active?.view.focus();
      case "focus-tree":
        return tree.focus();
      case "focus-editor":
        return codeEditor.focus();
      case "save":
        return void editor.save();
    }
  };
  window.addEventListener(
    "keydown",
    (e) => {
      if (dialogs.open) return;
      const action = actionOf(e, placeOf(document.activeElement));
      if (!action) return;
      e.preventDefault();
      e.stopPropagation();
      run(action);
    },
    true,
  );

  // --- Window ----------------------------------------------------------------
  new ResizeObserver(() => wb.refit()).observe($("terminals"));
  window.addEventListener("resize", () => wb.refit());
  window.addEventListener("focus", () => {
    void git.refresh();
    void tree.refresh();
    void loadIdes();
  });
  window.addEventListener("beforeunload", (e) => {
    if (editor.dirty) e.preventDefault();
  });
  window.addEventListener("pagehide", () => {
    void wb.flushSave();
    wb.shutdown();
  });

  // What the end-to-end tests and the bench read of the page.
  Object.defineProperty(window, "korvaneWorkbench", {
    value: Object.freeze({
      tabs: () =>
        wb.tabs.map((t) => ({
          id: t.config.id,
          title: t.config.title,
          cwd: t.config.cwd,
          ptyId: t.ptyId,
          status: t.status,
          exitCode: t.exitCode,
          cols: t.view.cols,
          rows: t.view.rows,
          intervention: t.intervention,
          sessionId: t.sessionId,
          bytesReceived: t.bytesReceived,
          bytesShown: t.bytesShown,
          bytesSkipped: t.bytesSkipped,
        })),
      text: (id: string) => wb.byId(id)?.view.bufferText() ?? null,
      open: (cwd: string, launch?: LaunchConfig) => wb.open(cwd, launch).then((t) => t.config.id),
      openFile: (path: string) => editor.open(path),
      flush: () => wb.flushSave(),
      type: (id: string, text: string) => {
        const tab = wb.byId(id);
        if (tab) wb.send(tab, new TextEncoder().encode(text));
      },
      // As typed on the keyboard: through the terminal's own input.
      key: (id: string, text: string) => wb.byId(id)?.view.input?.(text),
      whenShown: (id: string, bytes: number) => {
        const tab = wb.byId(id);
        return tab ? wb.whenShown(tab, bytes) : Promise.reject(new Error(`no tab ${id}`));
      },
    }),
  });

  // The agent-tool list changed behind the last answer: read it again.
  void onBridge((env) => {
    if (env.topic === "runtime") void loadRuntimes();
  }, ["runtime"]).catch(() => undefined);

  const ready = (async () => {
    // Subscribed before any terminal starts, so no output is missed.
    await wb.listen();
    await wb.load();
    $<HTMLSelectElement>("global-mode").value = wb.state.global_auto_intervention === "manual" ? "manual" : "auto";
  })();
  ready
    .catch((e) => report(`The workbench did not start: ${errorText(e)}`, true))
    .finally(() => (document.body.dataset.ready = "true"));
  void loadRuntimes();
  void loadIdes();
}

start();
