// The account card: who is signed in, the backend's address (checked in the
// page's own words before it is sent) and the way to the dashboard.
import type { Api } from "./api";
import { button, fill, h, labelled, run, section, StatusLine } from "./dom";
import { serverUrlProblem } from "./forms";

export class AccountSection {
  readonly accountBody = h("div");
  readonly el = section("account", "Account and server", this.accountBody);
  private readonly accountStatus = new StatusLine();
  private readonly dashboardStatus = new StatusLine();

  constructor(private readonly api: Api) {}

  async refreshAuth(): Promise<void> {
    try {
      const auth = await this.api.authStatus();
      this.renderAccount(auth.authenticated, auth.server_url, auth.user?.email ?? auth.user?.name ?? null);
    } catch {
      // The next event or reload shows it.
    }
  }

  renderAccount(authenticated: boolean, serverUrl: string, who: string | null): void {
    const state = authenticated
      ? who
        ? `Signed in as ${who}.`
        : "Signed in."
      : "Not signed in. Open the dashboard to sign in.";
    // A text field, not type=url: the page's own words say what is wrong
    // with an address, not the web view's validation bubble.
    const input = h("input", { attrs: { type: "text", inputmode: "url", spellcheck: "false", autocomplete: "off" } });
    input.value = serverUrl;
    const status = this.accountStatus;
    const save = async () => {
      const problem = serverUrlProblem(input.value);
      if (problem) {
        status.fail(problem);
        input.setAttribute("aria-invalid", "true");
        return;
      }
      input.removeAttribute("aria-invalid");
      const url = input.value.trim();
      const done = await run(status, () => this.api.setServerUrl(url));
      if (done !== undefined) input.value = url;
    };
    const form = h(
      "form",
      { class: "inline", on: { submit: (e) => (e.preventDefault(), void save()) } },
      labelled("Server URL", input, "The backend this computer works with."),
      h("button", { text: "Save server URL", attrs: { type: "submit" } }),
    );
    const dashboard = this.dashboardStatus;
    fill(this.accountBody, 
      h("p", { class: "state", attrs: { "data-signed-in": authenticated ? "true" : "false" }, text: state }),
      form,
      status.el,
      h(
        "div",
        { class: "actions" },
        button("Open dashboard", () => void run(dashboard, () => this.api.showOnlineWindow(), "")),
        dashboard.el,
      ),
    );
  }
}
