import { test } from "node:test";
import assert from "node:assert/strict";

import { FakeBridge, settle } from "./fake_bridge";
import { installDom } from "./test_dom";

installDom("<!doctype html><html><body></body></html>");
const bridgeModule = await import("./bridge");

test("commands pass their arguments and the native error string comes back as the rejection", async () => {
  const fake = new FakeBridge().install(window as never).on("runtime_list", (args) => ({ echo: args }));
  fake.fail("set_server_url", "invalid server URL");
  assert.deepEqual(await bridgeModule.invoke("runtime_list", { kind: "claude" }), { echo: { kind: "claude" } });
  await assert.rejects(bridgeModule.invoke("set_server_url", { url: "x" }), (e) => e === "invalid server URL");
  assert.deepEqual(fake.calls.map((c) => c.command), ["runtime_list", "set_server_url"]);
});

test("bridge envelopes reach onBridge listeners until they stop listening", async () => {
  const fake = new FakeBridge().install(window as never);
  const seen: string[] = [];
  const stop = await bridgeModule.onBridge((e) => seen.push(`${e.topic}/${e.action}`));
  fake.envelope("daemon", "status", { running: true });
  await stop();
  fake.envelope("daemon", "status", { running: false });
  await settle();
  assert.deepEqual(seen, ["daemon/status"]);
  assert.equal(fake.listenerCount(bridgeModule.BRIDGE_EVENT), 0);
});
