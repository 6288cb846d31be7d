import { afterEach, test } from "node:test";
import assert from "node:assert/strict";

import { settle } from "../shared/fake_bridge";
import { change, closePages, fakeBridge, labelledControl, openPage, text } from "./test_page";

afterEach(closePages);

test("the server URL is checked before it is sent, and the program's refusal is shown", async () => {
  const fake = fakeBridge();
  const { page } = await openPage(fake);
  const input = labelledControl("Server URL");
  const form = input.closest("form")!;
  const submit = async (value: string) => {
    change(input, value);
    form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    await settle();
    return text("#account .status");
  };
  assert.match(await submit("korvane.example.com"), /not a complete address/);
  assert.match(await submit("http://192.168.1.10:8080"), /Plain http is only allowed for this computer/);
  assert.equal(fake.callsOf("set_server_url").length, 0);

  fake.on("set_server_url", null);
  assert.equal(await submit("  http://127.0.0.1:8787/  "), "Saved");
  assert.deepEqual(fake.callsOf("set_server_url"), [{ serverUrl: "http://127.0.0.1:8787/" }]);

  fake.fail("set_server_url", "plaintext HTTP is only allowed for loopback hosts");
  assert.match(await submit("https://other.example.com"), /Refused: plaintext HTTP is only allowed/);
  await page.stop();
});
