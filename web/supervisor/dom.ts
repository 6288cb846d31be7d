// Small DOM helpers of the supervisor page. Every text from outside (errors,
// tool names, paths) goes in as text, never as markup.
import { errorText } from "../shared/bridge";

type Child = Node | string | null | undefined | false;

export interface Props {
  class?: string;
  id?: string;
  text?: string;
  attrs?: Record<string, string | number | boolean | null | undefined>;
  on?: Partial<Record<keyof HTMLElementEventMap, (event: Event) => void>>;
}

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Props = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  if (props.class) el.className = props.class;
  if (props.id) el.id = props.id;
  if (props.text !== undefined) el.textContent = props.text;
  for (const [name, value] of Object.entries(props.attrs ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    el.setAttribute(name, value === true ? "" : String(value));
  }
  for (const [name, fn] of Object.entries(props.on ?? {})) {
    if (fn) el.addEventListener(name, fn as EventListener);
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    el.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return el;
}

let nextId = 0;
/** A fresh element id, for labels and descriptions. */
export function freshId(prefix: string): string {
  nextId += 1;
  return `${prefix}-${nextId}`;
}

/** A labelled control: <label for> + the control (which gets the id). */
export function labelled(text: string, control: HTMLElement, hint?: string): HTMLElement {
  if (!control.id) control.id = freshId("field");
  const row = h("div", { class: "field" }, h("label", { text, attrs: { for: control.id } }), control);
  if (hint) {
    const hintEl = h("p", { class: "hint", id: freshId("hint"), text: hint });
    control.setAttribute("aria-describedby", hintEl.id);
    row.append(hintEl);
  }
  return row;
}

/** A checkbox with its label after it. */
export function checkbox(text: string, checked: boolean, onChange: (checked: boolean) => void): {
  row: HTMLElement;
  input: HTMLInputElement;
} {
  const input = h("input", { id: freshId("check"), attrs: { type: "checkbox" } });
  input.checked = checked;
  input.addEventListener("change", () => onChange(input.checked));
  const row = h("div", { class: "field check" }, input, h("label", { text, attrs: { for: input.id } }));
  return { row, input };
}

export function button(text: string, onClick: () => void, opts: { class?: string; label?: string } = {}): HTMLButtonElement {
  return h("button", {
    class: opts.class,
    text,
    attrs: { type: "button", "aria-label": opts.label },
    on: { click: () => onClick() },
  });
}

export function select<T extends string>(
  options: readonly { value: T; text: string }[],
  value: T,
  onChange?: (value: T) => void,
): HTMLSelectElement {
  const el = h("select", {}, ...options.map((o) => h("option", { text: o.text, attrs: { value: o.value } })));
  setSelected(el, value);
  if (onChange) el.addEventListener("change", () => onChange(el.value as T));
  return el;
}

/**
 * A live status line beside a control: "Saving…", "Saved", or the refusal in
 * words. Screen readers announce it. A section keeps its status lines as long
 * as the page, so that a redraw of the section (a poll, an event, a reload of
 * the list) keeps an action's answer until the next action.
 */
export class StatusLine {
  readonly el: HTMLElement;
  constructor() {
    this.el = h("p", { class: "status", attrs: { role: "status", "aria-live": "polite" } });
  }
  busy(text = "Saving…"): void {
    this.set("busy", text);
  }
  ok(text = "Saved"): void {
    this.set("ok", text);
  }
  fail(text: string): void {
    this.set("error", text);
  }
  clear(): void {
    this.set("", "");
  }
  get text(): string {
    return this.el.textContent ?? "";
  }
  get state(): string {
    return this.el.dataset.state ?? "";
  }
  private set(state: string, text: string): void {
    this.el.dataset.state = state;
    this.el.textContent = text;
  }
}

/** Runs one change: the status line says "Saving…", then "Saved" or the refusal. */
export async function run<T>(status: StatusLine, action: () => Promise<T>, okText = "Saved", busyText = "Saving…"): Promise<T | undefined> {
  status.busy(busyText);
  try {
    const result = await action();
    if (okText) status.ok(okText);
    else status.clear();
    return result;
  } catch (err) {
    status.fail(`Refused: ${errorText(err)}`);
    return undefined;
  }
}

export function section(id: string, title: string, ...children: Child[]): HTMLElement {
  const headingId = `${id}-title`;
  return h("section", { id, class: "card", attrs: { "aria-labelledby": headingId } }, h("h2", { id: headingId, text: title }), ...children);
}

/** Replaces an element's children, skipping the absent ones. */
export function fill(el: Element, ...children: Child[]): void {
  el.replaceChildren(...(children.filter((c) => c !== null && c !== undefined && c !== false) as (Node | string)[]));
}

/** Selects the option of `value` (also where `value` cannot be assigned). */
export function setSelected(el: HTMLSelectElement, value: string): void {
  for (const option of Array.from(el.querySelectorAll("option"))) {
    if (option.getAttribute("value") === value) option.setAttribute("selected", "");
    else option.removeAttribute("selected");
  }
  try {
    el.value = value;
  } catch {
    // A document without the setter goes by the attributes.
  }
}
