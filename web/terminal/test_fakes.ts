// Stand-ins for the page's unit tests: a terminal that records what it is
// given, and frames that run when the test says so.
import type { TermView } from "./workbench";
import type { Dialogs } from "./dialogs";
import type { TextEditor } from "./editor";

export class FakeTerm implements TermView {
  cols = 100;
  rows = 30;
  readonly writes: Uint8Array[] = [];
  visible = false;
  focused = false;
  disposed = false;
  private data: ((text: string) => void)[] = [];
  private resize: ((cols: number, rows: number) => void)[] = [];

  /** Refuses writes (a full write buffer) while true. */
  full = false;
  /** While true, writes wait in the terminal's buffer until `parse` takes them in. */
  slow = false;
  private unparsed: { data: Uint8Array; done?: () => void }[] = [];
  write(data: Uint8Array, done?: () => void): void {
    if (this.full) throw new Error("write data discarded");
    this.writes.push(data);
    if (this.slow) this.unparsed.push({ data, done });
    else done?.();
  }
  /** Takes in waiting writes, oldest first, until at least `bytes` are taken in (all by default). */
  parse(bytes = Infinity): void {
    let taken = 0;
    while (this.unparsed.length > 0 && taken < bytes) {
      const w = this.unparsed.shift()!;
      taken += w.data.length;
      w.done?.();
    }
  }
  /** Bytes written and not yet taken in. */
  get unparsedBytes(): number {
    return this.unparsed.reduce((n, w) => n + w.data.length, 0);
  }
  fit(): void {}
  focus(): void {
    this.focused = true;
  }
  hasFocus(): boolean {
    return this.focused;
  }
  setVisible(v: boolean): void {
    this.visible = v;
  }
  onData(fn: (text: string) => void): void {
    this.data.push(fn);
  }
  onBinary(): void {}
  onResize(fn: (cols: number, rows: number) => void): void {
    this.resize.push(fn);
  }
  bufferText(): string {
    return this.text();
  }
  dispose(): void {
    this.disposed = true;
  }
  /** The user types `text`. */
  type(text: string): void {
    for (const fn of this.data) fn(text);
  }
  /** The pane changes size. */
  resizeTo(cols: number, rows: number): void {
    this.cols = cols;
    this.rows = rows;
    for (const fn of this.resize) fn(cols, rows);
  }
  text(): string {
    return this.writes.map((w) => new TextDecoder().decode(w)).join("");
  }
}

export class Frames {
  private queue: (() => void)[] = [];
  readonly frame = (fn: () => void) => void this.queue.push(fn);
  get pending(): number {
    return this.queue.length;
  }
  run(): void {
    const q = this.queue.splice(0);
    for (const fn of q) fn();
  }
}

/** Answers questions from a list (true/false for confirms, text or null for prompts). */
export class ScriptedDialogs implements Dialogs {
  readonly asked: string[] = [];
  constructor(public answers: (boolean | string | null)[] = []) {}
  async confirm(message: string): Promise<boolean> {
    this.asked.push(message);
    return Boolean(this.answers.shift());
  }
  async prompt(message: string): Promise<string | null> {
    this.asked.push(message);
    const a = this.answers.shift();
    return typeof a === "string" ? a : null;
  }
}

export class FakeEditor implements TextEditor {
  text = "";
  language = "";
  private listeners: (() => void)[] = [];
  getText(): string {
    return this.text;
  }
  setText(text: string, path: string): void {
    this.text = text;
    this.language = path;
    for (const fn of this.listeners) fn();
  }
  onChange(fn: () => void): void {
    this.listeners.push(fn);
  }
  focus(): void {}
  hasFocus(): boolean {
    return false;
  }
  /** The user edits the text. */
  edit(text: string): void {
    this.text = text;
    for (const fn of this.listeners) fn();
  }
}

/** A promise and its resolver. */
export function deferred<T = void>(): { promise: Promise<T>; resolve: (v: T) => void } {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}
