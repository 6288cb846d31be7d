/*
 * Builds the JavaScript that gives a page its `window.__KORVANE__` object and the two functions
 * through which the native side hands events in. Each call from the page goes out as JSON text
 * with the token, the command and its arguments, and the reply is JSON text holding `ok`, `error`
 * or `parts`. Listening is built on the same call: the script asks the native side first, then
 * keeps the callback in its own map, which delivery reads. The C++ side only puts the token into
 * the script text.
 */
#include <string>
#include <string_view>

#include "platform/gtk/gtk_shell.hpp"

namespace korvane::platform::gtk {

namespace {
// The script does its work only in the top frame, where the message handler exists, and not a
// second time on the same page, so listeners of the first run are kept. The local callback is
// added only after the native side has accepted the listen call, so a refused call leaves nothing
// behind. The function that listen returns acts once, because a second delete of the same id gives
// false. Delivery walks a copy of the map's values, so a callback may add or remove listeners, and
// one that throws is logged without holding up the rest.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  if (window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.korvane;
  if (!handler || window.__KORVANE__) return;
  const post = handler.postMessage.bind(handler);
  const TOKEN = "@TOKEN@";
  const listeners = new Map();
  let nextId = 1;
  const errorText = (e) => (typeof e === "string" ? e : e && e.message ? e.message : String(e));
  async function invoke(command, args) {
    if (typeof command !== "string" || command === "") throw "the command name must be a non-empty string";
    let text;
    try {
      text = JSON.stringify({ token: TOKEN, cmd: command, args: args === undefined ? {} : args });
    } catch (e) {
      throw "the arguments are not JSON: " + errorText(e);
    }
    let reply;
    try {
      reply = await post(text);
    } catch (e) {
      throw errorText(e);
    }
    let answer = JSON.parse(reply);
    if (Object.prototype.hasOwnProperty.call(answer, "parts")) answer = JSON.parse(await parts(answer));
    if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
    return answer.ok;
  }
  // A big answer comes in parts: each is asked for (all at once) and the
  // texts are joined.
  async function parts(head) {
    const ask = (index) => post(JSON.stringify({ token: TOKEN, cmd: "shell:answer.part", args: { id: head.parts, index } }));
    try {
      return (await Promise.all(Array.from({ length: head.count }, (_, index) => ask(index)))).join("");
    } catch (e) {
      throw errorText(e);
    }
  }
  // options.topics: only the envelopes of these topics reach `fn` (the
  // native side sends the page no others it does not listen to).
  // options.paced: a promise `fn` returns holds back what the native side
  // sends this page next until it settles (a listener that cannot take
  // more for now, such as a terminal with a backlog to parse), or for
  // HOLD_LIMIT_MS at most.
  const HOLD_LIMIT_MS = 5000;
  async function listen(event, fn, options) {
    if (typeof fn !== "function") throw "the listener must be a function";
    const wanted = options && Array.isArray(options.topics) ? options.topics.map(String) : [];
    const paced = Boolean(options && options.paced);
    await invoke("shell:event.listen", { event, topics: wanted });
    let map = listeners.get(event);
    if (!map) listeners.set(event, (map = new Map()));
    const id = nextId++;
    map.set(id, { fn, paced, topics: wanted.length > 0 ? new Set(wanted) : null });
    return async () => {
      if (map.delete(id)) await invoke("shell:event.unlisten", { event, topics: wanted });
    };
  }
  // Hands one event to its listeners; the promises of paced listeners go
  // into `holds`.
  function deliver(event, payload, holds) {
    const map = listeners.get(event);
    if (!map) return;
    for (const l of Array.from(map.values())) {
      if (l.topics && !(payload && l.topics.has(payload.topic))) continue;
      try {
        const r = l.fn({ event, payload });
        if (l.paced && holds && r && typeof r.then === "function" && !holds.includes(r)) holds.push(r);
      } catch (e) { console.error(e); }
    }
  }
  // A line in its envelope's frame: a copy of the frame, keys in its order,
  // with the line in its place.
  function framed(frame, line) {
    const envelope = Object.assign({}, frame);
    envelope.payload = Object.assign({}, frame.payload);
    envelope.payload.line = line;
    return envelope;
  }
  // Many events at once: ["name", [payload, ...], ...], handed out in order.
  // A run of lines that share their envelope comes as [["name", frame],
  // [line, ...]]: each is handed out in its own copy of the frame.
  // Answers a promise while a paced listener holds the page's intake.
  function deliverAll(runs) {
    const holds = [];
    for (let r = 0; r + 1 < runs.length; r += 2) {
      const head = runs[r];
      const payloads = runs[r + 1];
      if (typeof head === "string") {
        for (let i = 0; i < payloads.length; i++) deliver(head, payloads[i], holds);
        continue;
      }
      const event = head[0];
      const frame = head[1];
      for (let i = 0; i < payloads.length; i++) deliver(event, framed(frame, payloads[i]), holds);
    }
    if (holds.length === 0) return undefined;
    // A hold has a time bound: a listener that never settles its promise
    // (one it dropped, a fault) slows its page's intake and never stops it.
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, HOLD_LIMIT_MS);
      const settle = () => { clearTimeout(timer); resolve(undefined); };
      Promise.all(holds).then(settle, settle);
    });
  }
  const emit = (event, payload) =>
    invoke("shell:event.emit", { event, payload: payload === undefined ? null : payload }).then(() => undefined);
  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__KORVANE__", fixed(Object.freeze({ invoke, listen, emit })));
  Object.defineProperty(window, "__KORVANE_DELIVER__", fixed(deliver));
  Object.defineProperty(window, "__KORVANE_DELIVER_ALL__", fixed(deliverAll));
})();
)JS";
}  // namespace

// Returns a new copy of the script with `token` in place of the mark; kScript itself stays as it
// is. The token goes in unescaped between the double quotes of a JavaScript string, so it must
// hold no double quote, backslash or line break. With the token `abc` the line becomes `const
// TOKEN = "abc";`.
std::string bridge_script(std::string_view token) {
  std::string script(kScript);
  const std::string_view mark = "@TOKEN@";
  // Only the first mark is replaced, and the script holds just one. The spelling here and in the
  // script must stay alike: without a match `find` gives npos and `replace` throws
  // std::out_of_range.
  script.replace(script.find(mark), mark.size(), token);
  return script;
}

}  // namespace korvane::platform::gtk
