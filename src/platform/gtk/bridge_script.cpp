#include <string>
#include <string_view>

#include "platform/gtk/gtk_shell.hpp"

namespace korvane::platform::gtk {

namespace {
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
    const answer = JSON.parse(reply);
    if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
    return answer.ok;
  }
  async function listen(event, fn) {
    if (typeof fn !== "function") throw "the listener must be a function";
    await invoke("shell:event.listen", { event });
    let map = listeners.get(event);
    if (!map) listeners.set(event, (map = new Map()));
    const id = nextId++;
    map.set(id, fn);
    return async () => {
      if (map.delete(id)) await invoke("shell:event.unlisten", { event });
    };
  }
  function deliver(event, payload) {
    const map = listeners.get(event);
    if (!map) return;
    for (const fn of Array.from(map.values())) {
      try { fn({ event, payload }); } catch (e) { console.error(e); }
    }
  }
  const emit = (event, payload) =>
    invoke("shell:event.emit", { event, payload: payload === undefined ? null : payload }).then(() => undefined);
  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__KORVANE__", fixed(Object.freeze({ invoke, listen, emit })));
  Object.defineProperty(window, "__KORVANE_DELIVER__", fixed(deliver));
})();
)JS";
}  // namespace

std::string bridge_script(std::string_view token) {
  std::string script(kScript);
  const std::string_view mark = "@TOKEN@";
  script.replace(script.find(mark), mark.size(), token);
  return script;
}

}  // namespace korvane::platform::gtk
