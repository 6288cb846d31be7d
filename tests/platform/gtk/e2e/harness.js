// Tools for the end-to-end tests' page scripts. The test writes a prelude
// that sets window.__E2E_DIR__ (where reports go), then this file, then the
// test's own script, which runs in the top frame of every window of the app
// and tells the pages apart by `location.pathname`.
const e2e = (() => {
  "use strict";
  const dir = window.__E2E_DIR__;
  const invoke = (command, args = {}) => window.__KORVANE__.invoke(command, args);
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // Writes `value` as one JSON line to <dir>/<name>.json through the app's
  // own file command: the test waits for that file.
  async function report(name, value) {
    await invoke("fs_write_file", { args: { path: `${dir}/${name}.json`, content: JSON.stringify(value) + "\n" } });
  }

  // Writes a picture of the page as WebKit draws it (the visible part) to
  // the test's folder of artifacts as `name` (a file name ending in .png);
  // gives the picture's size, "WIDTHxHEIGHT".
  const shot = (name) => window.webkit.messageHandlers.korvaneE2e.postMessage({ shot: name });

  // Polls `probe` until it gives a truthy value (and gives it), or fails
  // naming `what` after `ms` milliseconds.
  async function waitFor(probe, what, ms = 90000) {
    const end = Date.now() + ms;
    let last;
    for (;;) {
      try {
        const value = await probe();
        if (value) return value;
      } catch (e) {
        last = e;
      }
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ": " + String(last) : ""}`);
      await pause(50);
    }
  }

  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));
  const waitForElement = (selector, ms) => waitFor(() => $(selector), `element ${selector}`, ms);

  // Sets a form control's value as typing does, with its input and change events.
  function setValue(el, value) {
    if (el.type === "checkbox" || el.type === "radio") el.checked = Boolean(value);
    else el.value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
  }

  function click(el) {
    el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
  }

  function key(el, keyName, init = {}) {
    const opts = { key: keyName, bubbles: true, cancelable: true, ...init };
    el.dispatchEvent(new KeyboardEvent("keydown", opts));
    el.dispatchEvent(new KeyboardEvent("keyup", opts));
  }

  // Runs a page's test steps once, reporting {ok: true, ...result} or
  // {ok: false, error} under `name`.
  function run(name, steps) {
    const go = async () => {
      let result;
      try {
        result = { ok: true, ...((await steps()) || {}) };
      } catch (e) {
        result = { ok: false, error: String(e && e.stack ? `${e}\n${e.stack}` : e) };
      }
      await report(name, result);
    };
    if (document.readyState === "complete") void go();
    else window.addEventListener("load", () => void go(), { once: true });
  }

  return { invoke, report, shot, waitFor, waitForElement, $, $$, setValue, click, key, frame, pause, run };
})();
