import { afterEach, test } from "node:test";
import assert from "node:assert/strict";

import { buttonNamed, click, closePages, fakeBridge, openPage, text } from "./test_page";

afterEach(closePages);

test("updates: disabled in words, and a release offered can be installed", async () => {
  const fake = fakeBridge().on("check_for_updates", { enabled: false, current: "0.1.5", latest: "0.1.5", update_available: false, endpoint: "https://x/releases/latest.json", target: "linux-x86_64", notes: null, pub_date: null });
  const { page } = await openPage(fake);
  await click(buttonNamed("Check for updates"));
  assert.match(text("#updates"), /Updates are disabled: this build has no release signing key/);

  fake
    .on("check_for_updates", { enabled: true, current: "0.1.5", latest: "0.2.0", update_available: true, endpoint: "e", target: "linux-x86_64", notes: "Faster.", pub_date: null })
    .on("install_update", { enabled: true, installed: true, version: "0.2.0", restart_requested: false });
  await click(buttonNamed("Check for updates"));
  assert.match(text("#updates"), /Version 0\.2\.0 is available/);
  await click(buttonNamed("Install 0.2.0"));
  assert.equal(fake.callsOf("install_update").length, 1);
  assert.match(text("#updates"), /Installed 0\.2\.0\. Restart Korvane to use it\./);

  fake.fail("check_for_updates", "fetching the release feed: timed out");
  await click(buttonNamed("Check for updates"));
  assert.match(text("#updates"), /Refused: fetching the release feed: timed out/);
  await page.stop();
});
