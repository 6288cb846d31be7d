// The boot page of the main window.
import { app, bridgeAvailable, invoke, onBridge, setText, type BridgeEnvelope } from "../shared/bridge";

const MAX_ACTIVITY = 20;
// How often the activity list is redrawn at most.
const DRAW_EVERY_MS = 50;

function byId(id: string): HTMLElement {
  const el = document.getElementById(id);
  if (!el) throw new Error(`missing element #${id}`);
  return el;
}

async function boot(): Promise<void> {
  const status = byId("status");
  const version = byId("version");
  const activity = byId("activity");

  if (!bridgeAvailable()) {
    setText(status, "The native bridge is not available.");
    return;
  }
  // The list shows the latest envelopes. A session's output comes thousands
  // at a time: only the last of a burst are kept and drawn, together, a few
  // times a second, rather than an item made and thrown away per line.
  const latest: BridgeEnvelope[] = [];
  let drawing = false;
  const draw = () => {
    drawing = false;
    for (const envelope of latest.splice(0)) {
      const item = document.createElement("li");
      // Payloads may hold agent output: always text, never markup.
      setText(item, `${envelope.topic}/${envelope.action} ${JSON.stringify(envelope.payload)}`);
      activity.prepend(item);
    }
    while (activity.children.length > MAX_ACTIVITY) activity.lastElementChild?.remove();
  };
  const show = (envelope: BridgeEnvelope) => {
    latest.push(envelope);
    if (latest.length > MAX_ACTIVITY) latest.shift();
    if (!drawing) {
      drawing = true;
      setTimeout(draw, DRAW_EVERY_MS);
    }
  };
  try {
    const [name, ver] = await Promise.all([app.name(), app.version()]);
    setText(version, `${name} ${ver}`);
    await onBridge((envelope) => {
      // The tray's "Settings..." asks the pages to open the settings: on this
      // page they are the supervisor window's.
      if (envelope.topic === "page" && envelope.action === "navigate-settings") {
        invoke("show_supervisor_window").catch((err) => setText(status, `The settings could not be opened: ${String(err)}`));
      }
      show(envelope);
    });
    setText(status, "Ready");
    document.body.dataset.ready = "true";
  } catch (err) {
    setText(status, `Start-up problem: ${String(err)}`);
  }
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => void boot());
} else {
  void boot();
}
