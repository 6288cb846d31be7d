import { afterEach, test } from "node:test";
import assert from "node:assert/strict";

import { settle } from "../shared/fake_bridge";
import { buttonNamed, change, click, closePages, fakeBridge, labelledControl, openPage, text } from "./test_page";

afterEach(closePages);

test("each preference is saved at once; a refused one goes back and says why", async () => {
  const fake = fakeBridge();
  const { page } = await openPage(fake);
  change(labelledControl("Start the daemon automatically after sign-in"), true);
  await settle();
  assert.deepEqual(fake.callsOf("update_supervisor_preferences").at(-1), { preferences: { auto_start_daemon: true } });

  fake.fail("update_supervisor_preferences", "launch at login is not available: no autostart folder");
  const launch = labelledControl("Start Korvane when I log in");
  change(launch, true);
  await settle();
  assert.deepEqual(fake.callsOf("update_supervisor_preferences").at(-1), { preferences: { auto_launch_on_boot: true } });
  assert.equal(launch.checked, false);
  assert.match(text("#machine"), /Refused: launch at login is not available/);
  await page.stop();
});

test("a custom proxy needs its URL; the limits table replaces the whole map", async () => {
  const fake = fakeBridge();
  const { page } = await openPage(fake);
  const mode = labelledControl("Backend connection") as unknown as HTMLSelectElement;
  change(mode, "custom");
  await settle();
  assert.equal(fake.callsOf("update_supervisor_preferences").length, 0);
  assert.match(text("#machine"), /Enter the proxy's URL/);
  change(labelledControl("Proxy URL"), "http://proxy.local:3128");
  await click(buttonNamed("Save proxy URL"));
  assert.deepEqual(fake.callsOf("update_supervisor_preferences").at(-1), {
    preferences: { proxy_mode: "custom", proxy_url: "http://proxy.local:3128" },
  });

  const codexUnits = document.querySelector('#machine tr[data-kind="codex"] input[type="number"]') as HTMLInputElement;
  const codexOn = document.querySelector('#machine tr[data-kind="codex"] input[type="checkbox"]') as HTMLInputElement;
  codexUnits.value = "25";
  change(codexOn, true);
  await settle();
  assert.deepEqual(fake.callsOf("update_supervisor_preferences").at(-1), {
    preferences: {
      runtime_consumption_limits: { claude: { enabled: true, max_units_per_5h: 40 }, codex: { enabled: true, max_units_per_5h: 25 } },
    },
  });
  await page.stop();
});

test("a bad proxy address gets the page's own words, in a field the browser does not check", async () => {
  const fake = fakeBridge();
  const { page } = await openPage(fake);
  const url = labelledControl("Proxy URL");
  assert.equal(url.type, "text");
  assert.equal(labelledControl("Server URL").type, "text");
  // Hidden while no custom proxy is chosen.
  assert.equal(url.closest(".field")!.hasAttribute("hidden"), true);
  change(labelledControl("Backend connection") as unknown as HTMLSelectElement, "custom");
  await settle();
  assert.equal(url.closest(".field")!.hasAttribute("hidden"), false);
  for (const [typed, words] of [
    ["not a url", /"not a url" is not a complete proxy address/],
    ["ftp://proxy.local:21", /starts with http:\/\/.* not ftp:\/\//],
  ] as const) {
    change(url, typed);
    await click(buttonNamed("Save proxy URL"));
    assert.match(text("#machine"), words);
    assert.equal(url.getAttribute("aria-invalid"), "true");
  }
  assert.equal(fake.callsOf("update_supervisor_preferences").length, 0, "nothing sent");
  // The program's refusal keeps its causes.
  fake.fail("update_supervisor_preferences", "rebuild_http_client: building proxy from http://x: proxy URL has no host");
  change(url, "http://proxy.local:3128");
  await click(buttonNamed("Save proxy URL"));
  assert.match(text("#machine"), /Refused: rebuild_http_client: building proxy from http:\/\/x: proxy URL has no host/);
  await page.stop();
});
