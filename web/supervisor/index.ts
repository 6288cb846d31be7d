// The supervisor window's settings page.
import { bridgeAvailable } from "../shared/bridge";
import { api } from "./api";
import { SupervisorPage } from "./page";

function main(): void {
  const root = document.getElementById("app");
  if (!root) return;
  if (!bridgeAvailable()) {
    root.textContent = "The native bridge is not available on this page.";
    return;
  }
  const page = new SupervisorPage(root, api);
  window.addEventListener("pagehide", () => void page.stop());
  void page.start();
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", main);
else main();
