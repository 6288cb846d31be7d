import { test } from "node:test";
import assert from "node:assert/strict";

import { FakeBridge, settle } from "../shared/fake_bridge";
import { installDom } from "../shared/test_dom";
import { deferred, FakeTerm, Frames, ScriptedDialogs } from "./test_fakes";

installDom("<!doctype html><html><body><div id=tabs></div><div id=panes></div></body></html>");
const { Workbench, isTerminalReport, slices, animationFrameOrLater, BACKLOG_HIGH, BACKLOG_LOW, FRAME_LATEST_MS, WRITE_SLICE } =
  await import("./workbench");
const { launchLine, readState } = await import("./model");
type Json = import("../shared/bridge").Json;

const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");
const unb64 = (s: string) => Buffer.from(s, "base64").toString("utf8");

let previous: InstanceType<typeof Workbench> | null = null;

function setup(
  opts: {
    state?: Json;
    spawn?: (args: Json) => Json | Promise<Json>;
    confirmClose?: (tab: import("./workbench").Tab) => Promise<boolean>;
  } = {},
) {
  // The last test's workbench saves nothing into this one's bridge.
  previous?.stop();
  document.getElementById("tabs")!.replaceChildren();
  document.getElementById("panes")!.replaceChildren();
  const fake = new FakeBridge().install(window as never);
  let n = 0;
  fake
    .on("terminal_workbench_load", opts.state ?? { version: 1, global_auto_intervention: "auto", local_dirs: [], windows: [] })
    .on("pty_spawn", opts.spawn ?? (() => ({ pty_id: `pty-${++n}` })))
    .on("pty_resize", null)
    .on("pty_write", null)
    .on("pty_kill", null)
    .on("terminal_register_tab", null)
    .on("terminal_unregister_tab", null)
    .on("terminal_workbench_save", null);
  const terms: FakeTerm[] = [];
  const reports: string[] = [];
  const frames = new Frames();
  const dialogs = new ScriptedDialogs();
  const wb = new Workbench({
    tabs: document.getElementById("tabs")!,
    panes: document.getElementById("panes")!,
    term: () => {
      const t = new FakeTerm();
      terms.push(t);
      return t;
    },
    dialogs,
    report: (m, error) => reports.push(`${error ? "error" : "info"}: ${m}`),
    frame: frames.frame,
    saveDelayMs: 5,
    confirmClose: opts.confirmClose,
  });
  void wb.listen();
  previous = wb;
  return { fake, wb, terms, reports, frames, dialogs };
}

test("a tab is spawned, sized to its terminal and registered, in that order, then its tool is typed", async () => {
  const { fake, wb } = setup();
  await wb.setGlobalMode("manual");
  const tab = await wb.open("/work/repo", { kind: "claude", args: [] });
  const order = fake.calls.map((c) => c.command).filter((c) => c.startsWith("pty_") || c.startsWith("terminal_r"));
  assert.deepEqual(order, ["pty_spawn", "pty_resize", "terminal_register_tab", "pty_write"]);
  assert.deepEqual(fake.callsOf("pty_spawn"), [{ args: { cwd: "/work/repo", env: {} } }]);
  assert.deepEqual(fake.callsOf("pty_resize"), [{ args: { pty_id: "pty-1", rows: 30, cols: 100 } }]);
  // A new tab inherits the workbench's mode; the registry gets the effective one.
  assert.deepEqual(fake.callsOf("terminal_register_tab"), [
    { args: { window_id: tab.config.id, pty_id: "pty-1", cwd: "/work/repo", auto: "manual", project_id: null } },
  ]);
  await settle();
  assert.equal(unb64((fake.callsOf("pty_write")[0] as { args: { data: string } }).args.data), "claude\r");
  assert.equal(tab.status, "running");
  assert.equal(wb.active, tab);
});

test("keystrokes go out one write at a time, in the order typed", async () => {
  const { fake, wb, terms } = setup();
  await wb.open("/w");
  const gates: { resolve: (v: Json) => void }[] = [];
  fake.on("pty_write", () => {
    const d = deferred<Json>();
    gates.push(d);
    return d.promise;
  });
  terms[0].type("e");
  terms[0].type("ch");
  terms[0].type("o ✓\r");
  await settle();
  assert.equal(fake.callsOf("pty_write").length, 1, "the second write waits for the first");
  gates[0].resolve(null);
  await settle();
  gates[1]?.resolve(null);
  await settle();
  const sent = fake.callsOf("pty_write").map((a) => unb64((a as { args: { data: string } }).args.data));
  assert.deepEqual(sent, ["e", "cho ✓\r"]);
});

test("output goes into the terminal at most once per frame, including output that came before the spawn answered", async () => {
  const spawned = deferred<Json>();
  const { fake, wb, terms, frames } = setup({ spawn: () => spawned.promise });
  const opening = wb.open("/w");
  await settle();
  // The reader starts before the spawn answers.
  fake.envelope("pty", "data", { ptyId: "early", data: b64("login banner\r\n") });
  fake.envelope("pty", "data", { ptyId: "someone-else", data: b64("not ours") });
  spawned.resolve({ pty_id: "early" });
  await opening;
  fake.envelope("pty", "data", { ptyId: "early", data: b64("$ ") });
  // A chunk may end inside a character: the bytes go on unchanged.
  const check = Buffer.from("✓", "utf8");
  fake.envelope("pty", "data", { ptyId: "early", data: check.subarray(0, 1).toString("base64") });
  fake.envelope("pty", "data", { ptyId: "early", data: check.subarray(1).toString("base64") });
  // The first bit of output went in at once, the rest waits for the frame.
  assert.equal(terms[0].text(), "login banner\r\n");
  frames.run();
  assert.equal(terms[0].writes.length, 2, "one write for the whole frame");
  assert.equal(terms[0].text(), "login banner\r\n$ ✓");
  // A quiet terminal's echo goes in at once.
  frames.run();
  fake.envelope("pty", "data", { ptyId: "early", data: b64("x") });
  assert.equal(terms[0].writes.length, 3);
  assert.equal(wb.tabs[0].bytesShown, Buffer.byteLength("login banner\r\n$ ✓x"));
});

test("a flood is paced by the terminal: the page takes no more past its backlog, loses nothing and writes in slices", async () => {
  const { fake, wb, terms, frames } = setup();
  const tab = await wb.open("/w");
  const term = terms[0];
  term.slow = true;
  // Chunks as the reader sends them (at most 8 KiB), numbered so that order shows.
  const chunk = (i: number) => Buffer.alloc(8192, 65 + (i % 26));
  let sent = 0;
  let hold: Promise<void> | undefined;
  while (!hold && sent < 1000) hold = fake.envelope("pty", "data", { ptyId: tab.ptyId, data: chunk(sent++).toString("base64") });
  assert.ok(hold, "the page holds its intake once the terminals have a backlog");
  assert.ok(sent * 8192 >= BACKLOG_HIGH && (sent - 1) * 8192 < BACKLOG_HIGH, `held after ${sent} chunks`);
  // The batch already on its way is taken in all the same, and held as well.
  const again = fake.envelope("pty", "data", { ptyId: tab.ptyId, data: chunk(sent++).toString("base64") });
  assert.ok(again);
  let released = 0;
  void hold.then(() => released++);
  void again.then(() => released++);
  frames.run();
  assert.ok(term.writes.every((w) => w.length <= WRITE_SLICE), "no write larger than a slice");
  // Taking in down to just above the low mark does not release it; below does.
  term.parse(term.unparsedBytes - BACKLOG_LOW - WRITE_SLICE);
  await settle();
  assert.equal(released, 0);
  term.parse(2 * WRITE_SLICE);
  await settle();
  assert.equal(released, 2);
  assert.ok(wb.backlog() <= BACKLOG_LOW);
  // Below the mark the intake is open again; every byte arrived, in order.
  assert.equal(fake.envelope("pty", "data", { ptyId: tab.ptyId, data: b64("end") }), undefined);
  frames.run();
  term.parse();
  const all = Buffer.concat(term.writes.map((w) => Buffer.from(w)));
  const expected = Buffer.concat([...Array.from({ length: sent }, (_, i) => chunk(i)), Buffer.from("end")]);
  assert.ok(all.equals(expected), "the terminal got every chunk once, in order");
  assert.equal(tab.bytesShown, expected.length);
  assert.equal(wb.backlog(), 0);
});

test("closing a tab with a backlog opens the page's intake again", async () => {
  const { fake, wb, terms, frames } = setup();
  const tab = await wb.open("/w");
  await wb.open("/v");
  terms[0].slow = true;
  const big = Buffer.alloc(BACKLOG_HIGH, 120).toString("base64");
  const hold = fake.envelope("pty", "data", { ptyId: tab.ptyId, data: big });
  assert.ok(hold);
  frames.run();
  await wb.close(tab);
  await hold;
  assert.equal(wb.backlog(), 0);
  assert.equal(fake.envelope("pty", "data", { ptyId: wb.tabs[0].ptyId, data: b64("$ ") }), undefined);
});

test("output waits for the next frame, or a bounded time when the page gets none, and goes in once", async () => {
  const g = globalThis as unknown as { requestAnimationFrame: (fn: () => void) => unknown };
  const real = g.requestAnimationFrame;
  try {
    for (const frames of [true, false]) {
      // A hidden window's page: its frames never come.
      let frame: (() => void) | null = null;
      g.requestAnimationFrame = (fn) => (frame = fn);
      let runs = 0;
      const t0 = Date.now();
      const ran = new Promise<void>((resolve) => animationFrameOrLater(() => (runs++, resolve())));
      if (frames) frame!();
      await ran;
      if (!frames) assert.ok(Date.now() - t0 >= FRAME_LATEST_MS - 20, "without frames it waits its bounded time");
      // The other of the two (the frame after the time ran out, or the timer after the frame) runs nothing.
      if (!frames) frame!();
      await new Promise((r) => setTimeout(r, FRAME_LATEST_MS + 50));
      assert.equal(runs, 1, frames ? "with a frame" : "without frames");
    }
  } finally {
    g.requestAnimationFrame = real;
  }
});

test("output is joined into slices of a bounded size, in order", () => {
  const b = (n: number, v: number) => new Uint8Array(n).fill(v);
  const table: { chunks: number[]; limit: number; sizes: number[] }[] = [
    { chunks: [], limit: 4, sizes: [] },
    { chunks: [1, 1, 1], limit: 4, sizes: [3] },
    { chunks: [2, 2, 2], limit: 4, sizes: [4, 2] },
    { chunks: [3, 2], limit: 4, sizes: [3, 2] },
    { chunks: [9, 1], limit: 4, sizes: [9, 1] },
    { chunks: [1, 9, 1], limit: 4, sizes: [1, 9, 1] },
  ];
  for (const { chunks, limit, sizes } of table) {
    const input = chunks.map((n, i) => b(n, i));
    const out = slices(input, limit);
    assert.deepEqual(out.map((s) => s.length), sizes, `${chunks} by ${limit}`);
    assert.deepEqual(Buffer.concat(out.map((s) => Buffer.from(s))), Buffer.concat(input.map((s) => Buffer.from(s))));
  }
});

test("output the terminal refuses is told in the terminal, and later output goes on", async () => {
  const { fake, wb, terms, frames } = setup();
  const tab = await wb.open("/w");
  terms[0].full = true;
  fake.envelope("pty", "data", { ptyId: tab.ptyId, data: b64("lost") });
  frames.run();
  terms[0].full = false;
  fake.envelope("pty", "data", { ptyId: tab.ptyId, data: b64("$ ") });
  assert.equal(tab.bytesSkipped, 4);
  assert.match(terms[0].text(), /^\r\n.*\[4 bytes of output skipped: .*\]\x1b\[0m\r\n\$ $/s);
  terms[0].writes.length = 0;
  frames.run();
  terms[0].full = true;
  fake.envelope("pty", "data", { ptyId: tab.ptyId, data: b64("more") });
  frames.run();
  terms[0].full = false;
  fake.envelope("pty", "data", { ptyId: tab.ptyId, data: b64("!") });
  assert.equal(tab.bytesSkipped, 8);
  assert.match(terms[0].text(), /\[4 bytes of output skipped: .*\r\n!$/s);
});

test("a program that exits shows its status; closing a tab kills its terminal and unregisters it", async () => {
  const { fake, wb, terms, frames } = setup();
  const a = await wb.open("/a");
  const b = await wb.open("/b");
  fake.envelope("pty", "data", { ptyId: a.ptyId, data: b64("bye\r\n") });
  fake.envelope("pty", "exit", { ptyId: a.ptyId, exitCode: 3 });
  frames.run();
  assert.equal(a.status, "exited");
  assert.equal(wb.statusText(a), "exited with status 3");
  assert.match(a.button.textContent ?? "", /exit 3/);
  assert.match(terms[0].text(), /^bye\r\n.*process exited with status 3/s);
  // Typing into an ended tab sends nothing.
  terms[0].type("x");
  await settle();
  assert.equal(fake.callsOf("pty_write").length, 0);

  fake.envelope("pty", "exit", { ptyId: b.ptyId });
  assert.equal(wb.statusText(b), "exited");

  const c = await wb.open("/c");
  await wb.close(c);
  assert.deepEqual(fake.callsOf("pty_kill"), [{ args: { pty_id: c.ptyId } }]);
  assert.deepEqual(fake.callsOf("terminal_unregister_tab"), [{ args: { window_id: c.config.id } }]);
  assert.ok(terms[2].disposed);
  await wb.close(a);
  assert.equal(fake.callsOf("pty_kill").length, 1, "an ended terminal is not killed again");
  assert.deepEqual(wb.tabs, [b]);
  assert.equal(wb.active, b);
  assert.equal(document.querySelectorAll("#tabs .tab").length, 1);
});

test("a failing spawn and a failing write are told in words", async () => {
  const { fake, wb, terms, reports } = setup();
  fake.fail("pty_spawn", "failed to spawn pty shell '/nope': No such file or directory");
  const tab = await wb.open("/w");
  assert.equal(tab.status, "failed");
  assert.match(wb.statusText(tab), /failed: failed to spawn pty shell/);
  assert.equal(fake.callsOf("terminal_register_tab").length, 0);

  fake.on("pty_spawn", { pty_id: "p" });
  fake.fail("pty_write", "pty write queue full");
  const ok = await wb.open("/w");
  terms[1].type("x");
  await settle();
  assert.ok(reports.some((r) => r.startsWith("error:") && r.includes("pty write queue full")), reports.join("\n"));
  assert.equal(ok.status, "running");
});

test("changes are saved once per burst, and the saved layout comes back on load", async () => {
  const first = setup();
  const saved = deferred<Json>();
  first.fake.on("terminal_workbench_save", (args) => {
    saved.resolve(args);
    return null;
  });
  const a = await first.wb.open("/repo/a");
  const b = await first.wb.open("/repo/b", { kind: "custom", command: "/usr/bin/codex", args: ["--full-auto"] });
  await first.wb.rename(a, "server");
  first.wb.move(b, -1);
  await first.wb.setMode(a, "manual");
  first.terms[0].resizeTo(120, 40);
  fake_session(first.fake, b.config.id, "sess-1");
  const doc = ((await saved.promise) as { workbench: Json }).workbench as unknown as ReturnType<typeof readState>;
  assert.equal(first.fake.callsOf("terminal_workbench_save").length, 1);
  assert.deepEqual(
    doc.windows.map((w) => [w.title, w.cwd, w.launch.kind, w.auto_intervention, w.layout.order, w.cols, w.rows]),
    [
      ["codex · b", "/repo/b", "custom", "inherit", 0, 100, 30],
      ["server", "/repo/a", "shell", "manual", 1, 120, 40],
    ],
  );
  assert.equal(doc.windows[0].last_claude_session_id, "sess-1");
  assert.equal("project_id" in doc.windows[0], false, "no value is left out, never written as undefined");
  // A resize reaches the terminal.
  assert.deepEqual(first.fake.callsOf("pty_resize").at(-1), { args: { pty_id: a.ptyId, rows: 40, cols: 120 } });

  // Next start.
  const second = setup({ state: doc as unknown as Json });
  await second.wb.load();
  assert.deepEqual(second.wb.tabs.map((t) => t.config.title), ["codex · b", "server"]);
  assert.deepEqual(second.fake.callsOf("pty_spawn").map((a) => (a as { args: { cwd: string } }).args.cwd), ["/repo/b", "/repo/a"]);
  const registered = second.fake.callsOf("terminal_register_tab") as { args: { cwd: string; auto: string } }[];
  assert.deepEqual(registered.map((r) => [r.args.cwd, r.args.auto]).sort(), [["/repo/a", "manual"], ["/repo/b", "auto"]]);
  await settle();
  const typed = second.fake.callsOf("pty_write").map((a) => unb64((a as { args: { data: string } }).args.data));
  assert.deepEqual(typed, ["/usr/bin/codex --full-auto\r"]);
  assert.equal(second.fake.callsOf("terminal_workbench_save").length, 0, "loading alone saves nothing");
});

function fake_session(fake: FakeBridge, windowId: string, sessionId: string) {
  fake.envelope("workbench", "session", { cwd: "/repo/b", sessionId, windowId });
}

test("a layout that does not load is reported and left alone", async () => {
  const { fake, wb, reports } = setup();
  fake.fail("terminal_workbench_load", "parsing /home/u/.korvane/terminal-workbench.json: missing field `cwd`");
  await wb.load();
  assert.ok(reports.some((r) => r.includes("missing field `cwd`")));
  assert.equal(wb.tabs.length, 0);
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(fake.callsOf("terminal_workbench_save").length, 0);
  assert.equal(wb.hasPendingSave, false);
});

test("only the emulator's own reports count as no one typing", () => {
  const cases: [string, boolean][] = [
    ["\x1b[I", true],
    ["\x1b[O", true],
    ["\x1b[?1;2c", true],
    ["\x1b[>0;276;0c", true],
    ["\x1b[?2004;1$y", true],
    ["\x1b[?0u", true],
    ["\x1b[?997;1n", true],
    ["\x1b[0n", true],
    ["\x1b[8;24;80t", true],
    ["\x1bP>|xterm.js(5.5.0)\x1b\\", true],
    ["\x1b]11;rgb:0000/0000/0000\x07", true],
    ["\x1b]11;rgb:0000/0000/0000\x1b\\\x1b[I", true],
    ["1", false],
    ["\r", false],
    ["\x1b", false],
    ["\x1b[A", false],
    ["\x1b[1;5A", false],
    ["\x1b[Z", false],
    ["\x1b[15~", false],
    ["\x1b[97;5u", false],
    ["\x1b[<0;10;5M", false],
    ["\x1b[Iy", false],
    ["", false],
  ];
  for (const [text, report] of cases) assert.equal(isTerminalReport(text), report, JSON.stringify(text));
});

test("an intervention shows on its tab until the user answers in the terminal; a session shows too", async () => {
  const { fake, wb, terms } = setup();
  const a = await wb.open("/repo/a");
  const b = await wb.open("/repo/b");
  fake.envelope("workbench", "intervention", { cwd: "/repo/a", reason: "manual mode", toolName: "Bash", windowId: a.config.id });
  assert.deepEqual(a.intervention, { toolName: "Bash", reason: "manual mode", cwd: "/repo/a" });
  assert.equal(b.intervention as unknown, null);
  assert.ok(a.button.querySelector(".badge"), "the tab carries a badge");
  assert.match(a.button.querySelector(".badge")!.getAttribute("title") ?? "", /Bash: manual mode/);
  // A call from no tab names its folder only.
  fake.envelope("workbench", "intervention", { cwd: "/repo/b", reason: "judge unsure", toolName: "Write", windowId: "" });
  assert.equal((b.intervention as { toolName: string } | null)?.toolName, "Write");
  fake.envelope("workbench", "intervention", { cwd: "/elsewhere", reason: "x", toolName: "Read", windowId: "" });
  // The emulator's own reports (a focus change, answers to the program's
  // queries) are no answer.
  terms[0].type("\x1b[O");
  terms[0].type("\x1b[?1;2c\x1bP>|xterm.js(5.5.0)\x1b\\");
  assert.ok(a.intervention, "a report leaves the call waiting");
  assert.equal(fake.callsOf("pty_write").length > 0, true, "reports still reach the program");
  // The answer is typed in the terminal.
  terms[0].type("1");
  assert.equal(a.intervention, null);
  assert.equal(a.button.querySelector(".badge"), null);
  assert.ok(b.intervention, "the other tab still waits");
  fake.envelope("workbench", "session", { cwd: "/repo/b", sessionId: "abc", windowId: b.config.id });
  assert.equal(b.sessionId, "abc");
  assert.equal(b.config.last_claude_session_id, "abc");
  // An ended program answers nothing any more.
  fake.envelope("pty", "exit", { ptyId: b.ptyId });
  assert.equal(b.intervention, null);
});

test("changing the workbench's mode registers again only the tabs that inherit it", async () => {
  const { fake, wb } = setup();
  const a = await wb.open("/a");
  const b = await wb.open("/b");
  await wb.setMode(b, "auto");
  const before = fake.callsOf("terminal_register_tab").length;
  await wb.setGlobalMode("manual");
  const again = fake.callsOf("terminal_register_tab").slice(before) as { args: { window_id: string; auto: string } }[];
  assert.deepEqual(again.map((r) => [r.args.window_id, r.args.auto]), [[a.config.id, "manual"]]);
  assert.ok(a.button.querySelector(".tab-manual"));
  assert.equal(b.button.querySelector(".tab-manual"), null);
});

test("tabs cycle, move and rename from the keyboard's actions", async () => {
  const { wb, dialogs } = setup();
  const a = await wb.open("/a");
  const b = await wb.open("/b");
  const c = await wb.open("/c");
  assert.equal(wb.active, c);
  wb.cycle(1);
  assert.equal(wb.active, a);
  wb.cycle(-1);
  assert.equal(wb.active, c);
  wb.move(c, -5);
  assert.deepEqual(wb.tabs, [c, a, b]);
  assert.deepEqual([...document.querySelectorAll("#tabs .tab")].map((e) => (e as HTMLElement).dataset.id), [c, a, b].map((t) => t.config.id));
  dialogs.answers = ["  logs  ", null];
  await wb.rename(c);
  await wb.rename(c);
  assert.equal(c.config.title, "logs");
});

test("the command typed for an agent tab", () => {
  const cases: [Parameters<typeof launchLine>, string | null][] = [
    [[{ kind: "shell", args: [] }], null],
    [[{ kind: "claude", args: [] }], "claude"],
    [[{ kind: "claude", args: [] }, "9f1c"], "claude --resume 9f1c"],
    [[{ kind: "claude", args: ["--resume", "x"] }, "9f1c"], "claude --resume x"],
    [[{ kind: "custom", command: "/opt/my tools/agent", args: ["--say", "it's"] }], "'/opt/my tools/agent' --say 'it'\\''s'"],
    [[{ kind: "custom", args: [] }], null],
  ];
  for (const [args, want] of cases) assert.equal(launchLine(...args), want, JSON.stringify(args));
});

test("each tab has a close control that asks first and closes only after a yes", async () => {
  const asked: string[] = [];
  let answer = false;
  const { fake, wb } = setup({
    confirmClose: async (tab) => {
      asked.push(tab.config.cwd);
      return answer;
    },
  });
  const a = await wb.open("/a");
  const b = await wb.open("/b");
  assert.equal(wb.active, b);
  const closeOf = (t: typeof a) => t.button.querySelector(".tab-close") as HTMLElement;
  for (const t of [a, b]) {
    assert.ok(closeOf(t), "a close control on every tab");
    assert.equal(closeOf(t).getAttribute("aria-label"), `Close ${t.config.title}`);
  }
  // A no keeps the tab, and the click does not switch to it either.
  closeOf(a).dispatchEvent(new Event("click", { bubbles: true }));
  await settle();
  assert.deepEqual(asked, ["/a"]);
  assert.deepEqual(wb.tabs, [a, b]);
  assert.equal(wb.active, b);
  assert.equal(fake.callsOf("pty_kill").length, 0);
  // A yes closes it as the keyboard does.
  answer = true;
  closeOf(a).dispatchEvent(new Event("click", { bubbles: true }));
  await settle();
  assert.deepEqual(wb.tabs, [b]);
  assert.deepEqual(fake.callsOf("pty_kill"), [{ args: { pty_id: a.ptyId } }]);
  assert.equal(await wb.requestClose(b), true);
  assert.deepEqual(asked, ["/a", "/a", "/b"]);
  assert.equal(wb.tabs.length, 0);
  // A redraw keeps the control (a tab's title changes, it exits).
  const c = await wb.open("/c");
  fake.envelope("pty", "exit", { ptyId: c.ptyId, exitCode: 0 });
  assert.ok(closeOf(c));
});
