// The boot page of the main window.
import { app, bridgeAvailable, invoke, onBridge, setText } from "../shared/bridge";

const MAX_ACTIVITY = 20;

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
  try {
    const [name, ver] = await Promise.all([app.name(), app.version()]);
    setText(version, `${name} ${ver}`);
    await onBridge((envelope) => {
      // The tray's "Settings..." asks the pages to open the settings: on this
      // page they are the supervisor window's.
      if (envelope.topic === "page" && envelope.action === "navigate-settings") {
        invoke("show_supervisor_window").catch((err) => setText(status, `The settings could not be opened: ${String(err)}`));
      }
      const item = document.createElement("li");
      // Payloads may hold agent output: always text, never markup.
      setText(item, `${envelope.topic}/${envelope.action} ${JSON.stringify(envelope.payload)}`);
      activity.prepend(item);
      while (activity.children.length > MAX_ACTIVITY) activity.lastElementChild?.remove();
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
