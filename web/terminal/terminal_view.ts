// A tab's terminal: the xterm.js emulator fitted to its pane, with links that
// open in the user's browser. Every key goes to the program in the terminal
// except the workbench's own shortcuts (see keys.ts).
import { FitAddon } from "@xterm/addon-fit";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal, type ITheme } from "@xterm/xterm";
import { invoke } from "../shared/bridge";
import { isWorkbenchShortcut } from "./keys";
import type { TermView } from "./workbench";

const DARK: ITheme = {
  background: "#1b1d23",
  foreground: "#d7dae0",
  cursor: "#e5e9f0",
  selectionBackground: "#3e4451",
};
const LIGHT: ITheme = {
  background: "#fbfbfa",
  foreground: "#24292f",
  cursor: "#24292f",
  selectionBackground: "#c8d7f0",
  black: "#24292f",
  white: "#6e7781",
  brightWhite: "#8c959f",
  yellow: "#9a6700",
  brightYellow: "#7d4e00",
};

/** How long a terminal's cursor blinks after the last key, output or focus. */
const CURSOR_BLINKS_FOR_MS = 10_000;

const terminals = new Set<Terminal>();
const scheme = typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: dark)") : null;
const theme = () => (scheme?.matches ? DARK : LIGHT);
scheme?.addEventListener("change", () => {
  for (const t of terminals) t.options.theme = theme();
});

export function createTerminalView(host: HTMLElement): TermView {
  const term = new Terminal({
    allowProposedApi: false,
    // Blinking while in use only (see `wake` below).
    cursorBlink: false,
    fontFamily: '"DejaVu Sans Mono", "Liberation Mono", monospace',
    fontSize: 13,
    scrollback: 5000,
    theme: theme(),
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.loadAddon(
    new WebLinksAddon((event, uri) => {
      event.preventDefault();
      void invoke("shell:opener.open_url", { url: uri }).catch(() => undefined);
    }),
  );
  term.attachCustomKeyEventHandler((e) => !isWorkbenchShortcut(e, "terminal"));
  term.open(host);
  terminals.add(term);
  // The cursor blinks for a while after each key, output or focus and then
  // rests: a blinking cursor redraws the page many times a second for as
  // long as it blinks, also in a window nobody looks at.
  let rest: ReturnType<typeof setTimeout> | null = null;
  const wake = () => {
    if (!term.options.cursorBlink) term.options.cursorBlink = true;
    if (rest !== null) clearTimeout(rest);
    rest = setTimeout(() => {
      rest = null;
      term.options.cursorBlink = false;
    }, CURSOR_BLINKS_FOR_MS);
  };
  let focused = false;
  term.textarea?.addEventListener("focus", () => {
    focused = true;
    wake();
  });
  term.textarea?.addEventListener("blur", () => (focused = false));
  term.onData(wake);
  return {
    get cols() {
      return term.cols;
    },
    get rows() {
      return term.rows;
    },
    write(data, done) {
      if (focused) wake();
      term.write(data, done);
    },
    fit() {
      if (host.clientWidth === 0 || host.clientHeight === 0) return;
      try {
        fit.fit();
      } catch {
        // Not laid out yet: the next resize fits it.
      }
    },
    focus() {
      term.focus();
    },
    hasFocus() {
      return focused;
    },
    setVisible() {},
    onData(fn) {
      term.onData(fn);
    },
    onBinary(fn) {
      term.onBinary(fn);
    },
    onResize(fn) {
      term.onResize(({ cols, rows }) => fn(cols, rows));
    },
    bufferText() {
      const buffer = term.buffer.active;
      const lines: string[] = [];
      for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i)?.translateToString(true) ?? "");
      while (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
      return lines.join("\n");
    },
    input(text) {
      term.input(text, true);
    },
    dispose() {
      if (rest !== null) clearTimeout(rest);
      terminals.delete(term);
      term.dispose();
    },
  };
}
