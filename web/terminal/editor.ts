// The editor panel: one file at a time, read with `fs_read_file`, written
// with `fs_write_file`; a changed file is marked and is never dropped without
// a question.
import { errorText, invoke, setText } from "../shared/bridge";
import type { Dialogs } from "./dialogs";
import { baseName } from "./model";

/** The text editor itself, as the panel drives it. */
export interface TextEditor {
  getText(): string;
  /** Replaces the text (not a user change) and picks the language of `path`. */
  setText(text: string, path: string): void;
  onChange(fn: () => void): void;
  focus(): void;
  hasFocus(): boolean;
}

export interface EditorPanelOptions {
  title: HTMLElement;
  dirtyMark: HTMLElement;
  host: HTMLElement;
  editor: TextEditor;
  dialogs: Dialogs;
  report: (message: string, error?: boolean) => void;
  onSaved?: (path: string) => void;
  onState?: () => void;
}

export class EditorPanel {
  path: string | null = null;
  dirty = false;
  private saved = "";
  private loading = false;

  constructor(private readonly o: EditorPanelOptions) {
    o.editor.onChange(() => {
      if (this.loading || this.path === null) return;
      this.setDirty(this.o.editor.getText() !== this.saved);
    });
    this.show();
  }

  /** Opens `path`; asks first when the open file has unsaved changes. */
  async open(path: string): Promise<boolean> {
    if (path === this.path) {
      this.o.editor.focus();
      return true;
    }
    if (!(await this.confirmDiscard())) return false;
    let text: string;
    try {
      text = await invoke<string>("fs_read_file", { args: { path } });
    } catch (e) {
      this.o.report(`Cannot open ${path}: ${errorText(e)}`, true);
      return false;
    }
    this.loading = true;
    this.o.editor.setText(text, path);
    this.loading = false;
    this.path = path;
    this.saved = text;
    this.setDirty(false);
    return true;
  }

  async save(): Promise<boolean> {
    if (this.path === null) return false;
    const path = this.path;
    const content = this.o.editor.getText();
    try {
      await invoke("fs_write_file", { args: { path, content } });
    } catch (e) {
      this.o.report(`Cannot save ${path}: ${errorText(e)}`, true);
      return false;
    }
    this.saved = content;
    if (this.path === path) this.setDirty(this.o.editor.getText() !== content);
    this.o.report(`Saved ${path}`);
    this.o.onSaved?.(path);
    return true;
  }

  /** Closes the file; asks first when it has unsaved changes. */
  async close(): Promise<boolean> {
    if (this.path === null) return true;
    if (!(await this.confirmDiscard())) return false;
    this.loading = true;
    this.o.editor.setText("", "");
    this.loading = false;
    this.path = null;
    this.saved = "";
    this.setDirty(false);
    return true;
  }

  /** Whether the open file may go: no changes, or the user lets them go. */
  async confirmDiscard(): Promise<boolean> {
    if (!this.dirty || this.path === null) return true;
    return this.o.dialogs.confirm(`${baseName(this.path)} has unsaved changes. Discard them?`, "Discard");
  }

  /** Whether `path` (a file, or a folder holding it) holds the open file. */
  holds(path: string): boolean {
    return this.path !== null && (this.path === path || this.path.startsWith(path.replace(/\/+$/, "") + "/"));
  }

  private setDirty(dirty: boolean): void {
    this.dirty = dirty;
    this.show();
  }

  private show(): void {
    setText(this.o.title, this.path === null ? "No file open" : this.path);
    this.o.title.title = this.path ?? "";
    setText(this.o.dirtyMark, this.dirty ? "●" : "");
    this.o.dirtyMark.title = this.dirty ? "unsaved changes" : "";
    this.o.host.classList.toggle("empty", this.path === null);
    this.o.onState?.();
  }
}
