// The updates card: a check for a newer signed release, and its install.
import type { Api } from "./api";
import { button, fill, h, run, section, StatusLine } from "./dom";

export class UpdatesSection {
  readonly updatesBody = h("div");
  readonly el = section("updates", "Updates", this.updatesBody);

  constructor(private readonly api: Api) {}

  renderUpdates(): void {
    const status = new StatusLine();
    const result = h("div", { class: "update-result" });
    const check = button("Check for updates", async () => {
      const s = await run(status, () => this.api.checkForUpdates(), "", "Checking…");
      if (s === undefined) return;
      if (!s.enabled) {
        fill(result, h("p", { class: "state", attrs: { "data-enabled": "false" }, text: `Updates are disabled: this build has no release signing key. You run version ${s.current}.` }));
        return;
      }
      if (!s.update_available) {
        fill(result, h("p", { class: "state", text: `Korvane ${s.current} is the latest version.` }));
        return;
      }
      const installStatus = new StatusLine();
      fill(result, 
        h("p", { class: "state", text: `Version ${s.latest} is available (you run ${s.current}).` }),
        s.notes ? h("pre", { class: "notes", text: s.notes }) : null,
        h(
          "div",
          { class: "actions" },
          button(`Install ${s.latest}`, async () => {
            const r = await run(installStatus, () => this.api.installUpdate(), "", "Installing…");
            if (r === undefined) return;
            if (!r.enabled) installStatus.fail("Updates are disabled: this build has no release signing key.");
            else if (r.installed) installStatus.ok(`Installed ${r.version ?? s.latest}.${r.restart_requested ? " Korvane restarts." : " Restart Korvane to use it."}`);
            else installStatus.ok("Nothing to install: this is the latest version.");
          }),
          installStatus.el,
        ),
      );
    });
    fill(this.updatesBody, h("div", { class: "actions" }, check, status.el), result);
  }
}
