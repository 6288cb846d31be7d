// A small DOM for the pages' unit tests: a linkedom document made the global
// `window`/`document`, with the page's markup loaded into it.
import { parseHTML } from "linkedom";
import { readFileSync } from "node:fs";

export interface TestDom {
  window: Window & typeof globalThis;
  document: Document;
}

const GLOBALS = [
  "window", "document", "HTMLElement", "Element", "Node", "Event", "KeyboardEvent", "MouseEvent",
  "CustomEvent", "HTMLInputElement", "HTMLSelectElement", "HTMLButtonElement", "HTMLTextAreaElement",
  "DocumentFragment", "getComputedStyle",
] as const;

/** Makes a document from `html` and installs it (and its classes) as globals. */
export function installDom(html: string): TestDom {
  const parsed = parseHTML(html) as unknown as Window & typeof globalThis;
  const g = globalThis as Record<string, unknown>;
  for (const name of GLOBALS) {
    const value = (parsed as unknown as Record<string, unknown>)[name];
    if (value !== undefined) g[name] = value;
  }
  g.window = parsed;
  g.document = parsed.document;
  if (!("matchMedia" in parsed)) {
    (parsed as unknown as Record<string, unknown>).matchMedia = () => ({
      matches: false, addEventListener() {}, removeEventListener() {},
    });
  }
  if (!("requestAnimationFrame" in g)) g.requestAnimationFrame = (fn: (t: number) => void) => setTimeout(() => fn(Date.now()), 0);
  return { window: parsed, document: parsed.document };
}

/** Loads a page's own index.html (its body markup) into a fresh document. */
export function installPageDom(indexHtmlPath: string): TestDom {
  return installDom(readFileSync(indexHtmlPath, "utf8"));
}
