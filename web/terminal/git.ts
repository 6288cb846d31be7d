// Git state of the active tab's folder: the repository's branch and whether it
// is dirty, its changed files, its branches and its worktrees.
import { errorText, invoke, setText } from "../shared/bridge";

export interface RepoStatus {
  root: string;
  current_branch: string;
  detached: boolean;
  dirty: boolean;
}
export interface GitFileStatus {
  path: string;
  status: string;
}
export interface GitBranch {
  name: string;
  is_current: boolean;
  is_remote: boolean;
  upstream: string | null;
  ahead: number;
  behind: number;
}
export interface Worktree {
  path: string;
  branch: string | null;
  head: string;
  is_main: boolean;
  detached: boolean;
  locked: boolean;
  dirty: boolean;
}

export interface GitPanelOptions {
  root: HTMLElement;
  onStatuses: (statuses: Map<string, string>) => void;
  onOpenFile?: (path: string) => void;
}

export class GitPanel {
  workspace: string | null = null;
  repo: RepoStatus | null = null;
  files: GitFileStatus[] = [];
  private generation = 0;
  private running: Promise<void> | null = null;
  private again = false;

  constructor(private readonly o: GitPanelOptions) {}

  /** Shows the repository of `workspace` (a refresh when it is the same). */
  async show(workspace: string | null): Promise<void> {
    if (workspace !== this.workspace) {
      this.workspace = workspace;
      this.repo = null;
      this.files = [];
      this.generation++;
    }
    await this.refresh();
  }

  /** Reads the state again; calls while one runs fold into one more run. */
  refresh(): Promise<void> {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = (async () => {
      do {
        this.again = false;
        await this.read();
      } while (this.again);
      this.running = null;
    })();
    return this.running;
  }

  private async read(): Promise<void> {
    const workspace = this.workspace;
    const generation = this.generation;
    if (!workspace) {
      this.render(null, "No folder.");
      this.o.onStatuses(new Map());
      return;
    }
    const args = { args: { workspace_path: workspace } };
    let repo: RepoStatus;
    try {
      repo = await invoke<RepoStatus>("git_repo_status", args);
    } catch (e) {
      if (generation !== this.generation) return;
      this.repo = null;
      this.files = [];
      this.render(null, `Not a git repository (${errorText(e)})`);
      this.o.onStatuses(new Map());
      return;
    }
    const [files, branches, worktrees] = await Promise.all([
      invoke<GitFileStatus[]>("git_file_statuses", args).catch((e) => errorText(e)),
      invoke<GitBranch[]>("git_list_branches", args).catch((e) => errorText(e)),
      invoke<Worktree[]>("git_list_worktrees", args).catch((e) => errorText(e)),
    ]);
    if (generation !== this.generation) return;
    this.repo = repo;
    this.files = Array.isArray(files) ? files : [];
    this.render({ repo, files, branches, worktrees }, "");
    const map = new Map<string, string>();
    for (const f of this.files) map.set(f.path, f.status);
    this.o.onStatuses(map);
  }

  private render(
    s: { repo: RepoStatus; files: GitFileStatus[] | string; branches: GitBranch[] | string; worktrees: Worktree[] | string } | null,
    message: string,
  ): void {
    const doc = this.o.root.ownerDocument;
    const el = (tag: string, cls: string, text?: string) => {
      const e = doc.createElement(tag);
      e.className = cls;
      if (text !== undefined) setText(e, text);
      return e;
    };
    this.o.root.replaceChildren();
    if (!s) {
      this.o.root.append(el("p", "git-empty", message));
      return;
    }
    const head = el("p", "git-head");
    head.append(
      el("span", "git-branch", s.repo.detached ? "detached HEAD" : s.repo.current_branch),
      el("span", s.repo.dirty ? "git-dirty" : "git-clean", s.repo.dirty ? " · changes" : " · clean"),
    );
    this.o.root.append(head);

    const section = (title: string, items: HTMLElement[] | string) => {
      const box = el("details", "git-section");
      (box as HTMLDetailsElement).open = title === "Changes";
      box.append(el("summary", "", `${title}${Array.isArray(items) ? ` (${items.length})` : ""}`));
      if (typeof items === "string") box.append(el("p", "git-error", items));
      else {
        const ul = el("ul", "git-list");
        for (const li of items) ul.append(li);
        box.append(ul);
      }
      this.o.root.append(box);
    };
    const rel = (path: string) => (this.workspace && path.startsWith(this.workspace + "/") ? path.slice(this.workspace.length + 1) : path);
    section(
      "Changes",
      typeof s.files === "string"
        ? s.files
        : s.files.map((f) => {
            const li = el("li", "git-file");
            li.dataset.path = f.path;
            li.append(el("span", "git-letter", f.status), el("span", "git-path", rel(f.path)));
            li.addEventListener("click", () => this.o.onOpenFile?.(f.path));
            return li;
          }),
    );
    section(
      "Branches",
      typeof s.branches === "string"
        ? s.branches
        : s.branches.map((b) => {
            const track = b.ahead || b.behind ? ` ↑${b.ahead} ↓${b.behind}` : "";
            return el("li", b.is_current ? "git-ref current" : "git-ref", `${b.is_current ? "* " : ""}${b.name}${track}`);
          }),
    );
    section(
      "Worktrees",
      typeof s.worktrees === "string"
        ? s.worktrees
        : s.worktrees.map((w) =>
            el("li", "git-ref", `${w.branch ?? (w.detached ? "detached" : "?")} — ${w.path}${w.dirty ? " (changes)" : ""}${w.locked ? " (locked)" : ""}`),
          ),
    );
  }
}
