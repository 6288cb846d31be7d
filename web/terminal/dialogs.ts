// In-page questions (confirm, ask for a name): a modal sheet of the page's
// own, so nothing depends on the web view's script dialogs.
import { setText } from "../shared/bridge";

export interface Dialogs {
  confirm(message: string, action?: string): Promise<boolean>;
  prompt(message: string, initial?: string): Promise<string | null>;
}

export class PageDialogs implements Dialogs {
  private pending: ((answer: string | null) => void) | null = null;

  constructor(private readonly root: HTMLElement) {}

  /** Whether a question is open. */
  get open(): boolean {
    return this.pending !== null;
  }

  confirm(message: string, action = "OK"): Promise<boolean> {
    return this.ask(message, action, null).then((a) => a !== null);
  }

  prompt(message: string, initial = ""): Promise<string | null> {
    return this.ask(message, "OK", initial);
  }

  /** Answers the open question as its buttons do (`null`: cancel). */
  answer(accept: boolean): void {
    const input = this.root.querySelector<HTMLInputElement>(".dialog-input");
    const value = input && !input.hidden ? input.value : "";
    this.finish(accept ? value : null);
  }

  private ask(message: string, action: string, initial: string | null): Promise<string | null> {
    this.finish(null);
    const doc = this.root.ownerDocument;
    this.root.replaceChildren();
    const box = doc.createElement("form");
    box.className = "dialog-box";
    box.setAttribute("role", "dialog");
    box.setAttribute("aria-modal", "true");
    const text = doc.createElement("p");
    text.className = "dialog-message";
    setText(text, message);
    const input = doc.createElement("input");
    input.className = "dialog-input";
    input.type = "text";
    input.hidden = initial === null;
    input.value = initial ?? "";
    const ok = doc.createElement("button");
    ok.type = "submit";
    ok.className = "dialog-ok";
    setText(ok, action);
    const cancel = doc.createElement("button");
    cancel.type = "button";
    cancel.className = "dialog-cancel";
    setText(cancel, "Cancel");
    const buttons = doc.createElement("div");
    buttons.className = "dialog-buttons";
    buttons.append(cancel, ok);
    box.append(text, input, buttons);
    this.root.append(box);
    this.root.hidden = false;
    box.addEventListener("submit", (e) => {
      e.preventDefault();
      this.answer(true);
    });
    cancel.addEventListener("click", () => this.answer(false));
    box.addEventListener("keydown", (e) => {
      if ((e as KeyboardEvent).key === "Escape") {
        e.preventDefault();
        this.answer(false);
      }
    });
    const result = new Promise<string | null>((resolve) => (this.pending = resolve));
    (initial === null ? ok : input).focus();
    return result;
  }

  private finish(value: string | null): void {
    const resolve = this.pending;
    if (!resolve) return;
    this.pending = null;
    this.root.hidden = true;
    this.root.replaceChildren();
    resolve(value);
  }
}
