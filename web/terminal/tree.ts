// The file tree of the active tab's folder: folders load when they are first
// opened (`fs_read_dir`), files open in the editor, and each item can be
// created, renamed, deleted (after a question) or revealed. Git's letters of
// changed files show next to their names.
import { errorText, invoke, setText } from "../shared/bridge";
import type { Dialogs } from "./dialogs";
import { baseName } from "./model";

export interface FsEntry {
  name: string;
  path: string;
  is_dir: boolean;
}

interface Node {
  entry: FsEntry;
  row: HTMLElement;
  children: HTMLElement | null; // the list of a folder, once loaded
  open: boolean;
}

export interface FileTreeOptions {
  root: HTMLElement;
  dialogs: Dialogs;
  report: (message: string, error?: boolean) => void;
  onOpenFile: (path: string) => void;
  /** After the page changed a file or folder (git status is stale). */
  onChanged?: () => void;
  /** Before an item is deleted or renamed away (an open file must not be lost). */
  onRemoving?: (path: string) => Promise<boolean>;
}

function joinPath(dir: string, name: string): string {
  return dir.endsWith("/") ? dir + name : `${dir}/${name}`;
}

function parentOf(path: string): string {
  const at = path.replace(/\/+$/, "").lastIndexOf("/");
  return at > 0 ? path.slice(0, at) : "/";
}

export class FileTree {
  rootPath: string | null = null;
  selected: string | null = null;
  private readonly nodes = new Map<string, Node>();
  private statuses = new Map<string, string>();
  private list: HTMLElement | null = null;

  constructor(private readonly o: FileTreeOptions) {
    o.root.addEventListener("keydown", (e) => this.onKey(e as KeyboardEvent));
  }

  /** Shows the folder `path` (nothing for null). */
  async setRoot(path: string | null): Promise<void> {
    if (path === this.rootPath && this.list) return;
    this.rootPath = path;
    this.nodes.clear();
    this.selected = null;
    this.o.root.replaceChildren();
    this.list = null;
    if (!path) {
      this.message("No folder: open a tab first.");
      return;
    }
    const list = this.o.root.ownerDocument.createElement("ul");
    list.className = "tree-list";
    list.setAttribute("role", "group");
    this.list = list;
    this.o.root.append(list);
    await this.fill(list, path, 0);
  }

  /** Lists the root and every open folder again, keeping what is open. */
  async refresh(): Promise<void> {
    if (!this.rootPath || !this.list) return;
    const open = [...this.nodes.values()].filter((n) => n.open).map((n) => n.entry.path);
    const selected = this.selected;
    this.nodes.clear();
    this.list.replaceChildren();
    await this.fill(this.list, this.rootPath, 0);
    for (const path of open.sort((a, b) => a.length - b.length)) {
      const node = this.nodes.get(path);
      if (node) await this.expand(node);
    }
    if (selected && this.nodes.has(selected)) this.select(selected);
  }

  /** Git's letters by absolute path ("M", "A", "??" …). */
  setStatuses(statuses: Map<string, string>): void {
    this.statuses = statuses;
    for (const node of this.nodes.values()) this.decorate(node);
  }

  private message(text: string, error = false): void {
    const p = this.o.root.ownerDocument.createElement("p");
    p.className = error ? "tree-error" : "tree-empty";
    setText(p, text);
    this.o.root.append(p);
  }

  private async fill(list: HTMLElement, dir: string, depth: number): Promise<void> {
    let entries: FsEntry[];
    try {
      entries = await invoke<FsEntry[]>("fs_read_dir", { args: { path: dir } });
    } catch (e) {
      const li = list.ownerDocument.createElement("li");
      li.className = "tree-error";
      setText(li, `Cannot list ${dir}: ${errorText(e)}`);
      list.replaceChildren(li);
      return;
    }
    list.replaceChildren();
    if (entries.length === 0) {
      const li = list.ownerDocument.createElement("li");
      li.className = "tree-empty";
      setText(li, "(empty)");
      list.append(li);
    }
    for (const entry of entries) list.append(this.item(entry, depth));
  }

  private item(entry: FsEntry, depth: number): HTMLElement {
    const doc = this.o.root.ownerDocument;
    const li = doc.createElement("li");
    const row = doc.createElement("div");
    row.className = entry.is_dir ? "tree-row dir" : "tree-row file";
    row.setAttribute("role", "treeitem");
    row.dataset.path = entry.path;
    row.style.paddingLeft = `${0.5 + depth * 0.9}em`;
    row.tabIndex = -1;
    const icon = doc.createElement("span");
    icon.className = "tree-icon";
    const name = doc.createElement("span");
    name.className = "tree-name";
    setText(name, entry.name);
    const mark = doc.createElement("span");
    mark.className = "tree-git";
    row.append(icon, name, mark);
    li.append(row);
    const node: Node = { entry, row, children: null, open: false };
    this.nodes.set(entry.path, node);
    this.decorate(node);
    row.addEventListener("click", () => {
      this.select(entry.path);
      if (entry.is_dir) void this.toggle(node);
      else this.o.onOpenFile(entry.path);
    });
    return li;
  }

  private decorate(node: Node): void {
    const mark = node.row.querySelector(".tree-git");
    if (!mark) return;
    let letter = this.statuses.get(node.entry.path) ?? "";
    if (!letter && node.entry.is_dir) {
      const prefix = node.entry.path.endsWith("/") ? node.entry.path : node.entry.path + "/";
      for (const path of this.statuses.keys()) {
        if (path.startsWith(prefix)) {
          letter = "•";
          break;
        }
      }
    }
    setText(mark, letter);
    node.row.dataset.git = letter;
    const icon = node.row.querySelector(".tree-icon");
    if (icon) setText(icon, node.entry.is_dir ? (node.open ? "▾" : "▸") : "");
    node.row.setAttribute("aria-expanded", node.entry.is_dir ? String(node.open) : "");
  }

  async toggle(node: Node): Promise<void> {
    if (node.open) {
      node.open = false;
      if (node.children) node.children.hidden = true;
      this.decorate(node);
    } else await this.expand(node);
  }

  private async expand(node: Node): Promise<void> {
    if (!node.entry.is_dir) return;
    node.open = true;
    if (!node.children) {
      node.children = this.o.root.ownerDocument.createElement("ul");
      node.children.className = "tree-list";
      node.row.parentElement?.append(node.children);
    }
    node.children.hidden = false;
    this.decorate(node);
    await this.fill(node.children, node.entry.path, this.depthOf(node) + 1);
  }

  private depthOf(node: Node): number {
    if (!this.rootPath) return 0;
    const rel = node.entry.path.slice(this.rootPath.replace(/\/+$/, "").length + 1);
    return rel.split("/").length - 1;
  }

  /** Opens the folder at `path` when it is listed. */
  async open(path: string): Promise<void> {
    const node = this.nodes.get(path);
    if (node && node.entry.is_dir && !node.open) await this.expand(node);
  }

  select(path: string): void {
    this.selected = path;
    for (const node of this.nodes.values()) {
      const on = node.entry.path === path;
      node.row.classList.toggle("selected", on);
      node.row.setAttribute("aria-selected", String(on));
      node.row.tabIndex = on ? 0 : -1;
    }
    this.nodes.get(path)?.row.focus();
  }

  focus(): void {
    const row = (this.selected && this.nodes.get(this.selected)?.row) || this.o.root.querySelector<HTMLElement>(".tree-row");
    if (row) {
      if (!this.selected && row.dataset.path) this.select(row.dataset.path);
      else row.focus();
    } else this.o.root.focus();
  }

  /** The folder new items go to: the selected folder, a selected file's folder, or the root. */
  private targetDir(): string | null {
    if (!this.selected) return this.rootPath;
    const node = this.nodes.get(this.selected);
    if (node?.entry.is_dir) return node.entry.path;
    return parentOf(this.selected);
  }

  async create(isDir: boolean): Promise<void> {
    const parent = this.targetDir();
    if (!parent) return;
    const name = await this.o.dialogs.prompt(isDir ? `New folder in ${parent}` : `New file in ${parent}`);
    if (name === null || !name.trim()) return;
    try {
      await invoke("fs_create_entry", { args: { parent, name, is_dir: isDir } });
    } catch (e) {
      this.o.report(errorText(e), true);
      return;
    }
    await this.afterChange(parent);
    const path = joinPath(parent, name);
    this.select(path);
    if (!isDir) this.o.onOpenFile(path);
  }

  async rename(path: string | null = this.selected): Promise<void> {
    if (!path) return;
    const name = await this.o.dialogs.prompt(`Rename ${baseName(path)} to`, baseName(path));
    if (name === null || !name.trim() || name === baseName(path)) return;
    if (this.o.onRemoving && !(await this.o.onRemoving(path))) return;
    try {
      await invoke("fs_rename_entry", { args: { path, new_name: name } });
    } catch (e) {
      this.o.report(errorText(e), true);
      return;
    }
    await this.afterChange(parentOf(path));
    this.select(joinPath(parentOf(path), name));
  }

  async remove(path: string | null = this.selected): Promise<void> {
    if (!path) return;
    const node = this.nodes.get(path);
    const isDir = node?.entry.is_dir ?? false;
    const ok = await this.o.dialogs.confirm(
      isDir ? `Delete the folder ${path} and everything in it?` : `Delete ${path}?`,
      "Delete",
    );
    if (!ok) return;
    if (this.o.onRemoving && !(await this.o.onRemoving(path))) return;
    try {
      await invoke("fs_delete_entry", { args: { path, recursive: isDir } });
    } catch (e) {
      this.o.report(errorText(e), true);
      return;
    }
    this.selected = null;
    await this.afterChange(parentOf(path));
  }

  async reveal(path: string | null = this.selected ?? this.rootPath): Promise<void> {
    if (!path) return;
    try {
      await invoke("fs_reveal_in_finder", { args: { path } });
    } catch (e) {
      this.o.report(errorText(e), true);
    }
  }

  private async afterChange(dir: string): Promise<void> {
    const node = this.nodes.get(dir);
    if (node && node.children) await this.fill(node.children, dir, this.depthOf(node) + 1);
    else await this.refresh();
    this.o.onChanged?.();
  }

  private onKey(e: KeyboardEvent): void {
    const rows = [...this.o.root.querySelectorAll<HTMLElement>(".tree-row")].filter((r) => !r.closest("[hidden]"));
    const at = rows.findIndex((r) => r.dataset.path === this.selected);
    const node = this.selected ? this.nodes.get(this.selected) : undefined;
    const go = (i: number) => {
      const row = rows[Math.max(0, Math.min(rows.length - 1, i))];
      if (row?.dataset.path) this.select(row.dataset.path);
    };
    switch (e.key) {
      case "ArrowDown":
        go(at + 1);
        break;
      case "ArrowUp":
        go(at - 1);
        break;
      case "ArrowRight":
        if (node?.entry.is_dir && !node.open) void this.expand(node);
        break;
      case "ArrowLeft":
        if (node?.entry.is_dir && node.open) void this.toggle(node);
        else if (this.selected) go(rows.findIndex((r) => r.dataset.path === parentOf(this.selected!)));
        break;
      case "Enter":
        if (node?.entry.is_dir) void this.toggle(node);
        else if (node) this.o.onOpenFile(node.entry.path);
        break;
      case "F2":
        void this.rename();
        break;
      case "Delete":
        void this.remove();
        break;
      default:
        return;
    }
    e.preventDefault();
  }
}
