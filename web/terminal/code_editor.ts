// The editor of the editor panel: CodeMirror with the language of the open
// file, dark or light as the system is.
import { cpp } from "@codemirror/lang-cpp";
import { css } from "@codemirror/lang-css";
import { html } from "@codemirror/lang-html";
import { javascript } from "@codemirror/lang-javascript";
import { json } from "@codemirror/lang-json";
import { markdown } from "@codemirror/lang-markdown";
import { python } from "@codemirror/lang-python";
import { rust } from "@codemirror/lang-rust";
import { yaml } from "@codemirror/lang-yaml";
import { oneDark } from "@codemirror/theme-one-dark";
import { Compartment, EditorState, type Extension } from "@codemirror/state";
import { EditorView, keymap } from "@codemirror/view";
import { basicSetup } from "codemirror";
import type { TextEditor } from "./editor";

function languageOf(path: string): Extension {
  const name = path.slice(path.lastIndexOf("/") + 1).toLowerCase();
  const ext = name.includes(".") ? name.slice(name.lastIndexOf(".") + 1) : "";
  switch (ext) {
    case "js":
    case "mjs":
    case "cjs":
    case "jsx":
      return javascript({ jsx: true });
    case "ts":
    case "mts":
    case "tsx":
      return javascript({ typescript: true, jsx: ext === "tsx" });
    case "py":
      return python();
    case "md":
    case "markdown":
      return markdown();
    case "json":
    case "jsonl":
      return json();
    case "c":
    case "h":
    case "cc":
    case "cpp":
    case "cxx":
    case "hpp":
    case "hh":
      return cpp();
    case "rs":
      return rust();
    case "html":
    case "htm":
      return html();
    case "css":
      return css();
    case "yml":
    case "yaml":
      return yaml();
    default:
      return [];
  }
}

/** How long the editor's cursor blinks after the last key, click or focus. */
const CURSOR_BLINKS_FOR_MS = 10_000;

export function createCodeEditor(host: HTMLElement, onSave: () => void): TextEditor {
  const language = new Compartment();
  const look = new Compartment();
  const scheme = matchMedia("(prefers-color-scheme: dark)");
  const listeners: (() => void)[] = [];
  const view = new EditorView({
    parent: host,
    state: EditorState.create({
      doc: "",
      extensions: [
        keymap.of([
          {
            key: "Mod-s",
            preventDefault: true,
            run: () => {
              onSave();
              return true;
            },
          },
        ]),
        basicSetup,
        language.of([]),
        look.of(scheme.matches ? oneDark : []),
        EditorView.updateListener.of((u) => {
          if (u.docChanged) for (const fn of listeners) fn();
        }),
      ],
    }),
  });
  scheme.addEventListener("change", () => view.dispatch({ effects: look.reconfigure(scheme.matches ? oneDark : []) }));
  // The cursor blinks for a while after each use and then rests: a blinking
  // cursor redraws the page many times a second for as long as it blinks.
  host.classList.add("resting");
  let rest: ReturnType<typeof setTimeout> | null = null;
  const wake = () => {
    host.classList.remove("resting");
    if (rest !== null) clearTimeout(rest);
    rest = setTimeout(() => {
      rest = null;
      host.classList.add("resting");
    }, CURSOR_BLINKS_FOR_MS);
  };
  for (const name of ["focusin", "keydown", "mousedown", "input"]) host.addEventListener(name, wake);
  return {
    getText: () => view.state.doc.toString(),
    setText(text, path) {
      view.dispatch({
        changes: { from: 0, to: view.state.doc.length, insert: text },
        effects: language.reconfigure(languageOf(path)),
        selection: { anchor: 0 },
      });
    },
    onChange(fn) {
      listeners.push(fn);
    },
    focus: () => view.focus(),
    hasFocus: () => view.hasFocus,
  };
}
