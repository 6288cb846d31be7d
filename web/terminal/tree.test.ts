import { test } from "node:test";
import assert from "node:assert/strict";

import { FakeBridge, settle } from "../shared/fake_bridge";
import { installDom } from "../shared/test_dom";
import { FakeEditor, ScriptedDialogs } from "./test_fakes";

installDom("<!doctype html><html><body><div id=tree></div><p id=t></p><p id=d></p><div id=ed></div></body></html>");
const { FileTree } = await import("./tree");
const { EditorPanel } = await import("./editor");
type Json = import("../shared/bridge").Json;

// A folder tree the fake answers listings from.
const FILES: Record<string, Json> = {
  "/repo": [
    { name: "src", path: "/repo/src", is_dir: true },
    { name: ".env", path: "/repo/.env", is_dir: false },
    { name: "README.md", path: "/repo/README.md", is_dir: false },
  ],
  "/repo/src": [{ name: "main.rs", path: "/repo/src/main.rs", is_dir: false }],
};

function setup(answers: (boolean | string | null)[] = []) {
  const root = document.getElementById("tree")!;
  root.replaceChildren();
  const fake = new FakeBridge().install(window as never);
  fake.on("fs_read_dir", (a) => {
    const path = (a as { args: { path: string } }).args.path;
    if (!(path in FILES)) throw `read_dir failed: No such file or directory (os error 2)`;
    return FILES[path];
  });
  const opened: string[] = [];
  const reports: string[] = [];
  let changed = 0;
  const dialogs = new ScriptedDialogs(answers);
  const tree = new FileTree({
    root,
    dialogs,
    report: (m) => reports.push(m),
    onOpenFile: (p) => opened.push(p),
    onChanged: () => changed++,
  });
  return { fake, tree, root, opened, reports, dialogs, changes: () => changed };
}

const rows = (root: HTMLElement) => [...root.querySelectorAll<HTMLElement>(".tree-row")].filter((r) => !r.closest("[hidden]")).map((r) => r.dataset.path);

test("folders are listed when first opened, and files open in the editor", async () => {
  const { fake, tree, root, opened } = setup();
  await tree.setRoot("/repo");
  assert.deepEqual(rows(root), ["/repo/src", "/repo/.env", "/repo/README.md"]);
  assert.equal(fake.callsOf("fs_read_dir").length, 1, "a closed folder is not read");
  (root.querySelector('[data-path="/repo/src"]') as HTMLElement).click();
  await settle();
  assert.deepEqual(rows(root), ["/repo/src", "/repo/src/main.rs", "/repo/.env", "/repo/README.md"]);
  assert.equal(root.querySelector('[data-path="/repo/src"]')!.getAttribute("aria-expanded"), "true");
  (root.querySelector('[data-path="/repo/src/main.rs"]') as HTMLElement).click();
  assert.deepEqual(opened, ["/repo/src/main.rs"]);
  // Closing hides the folder's items; opening again lists it anew.
  (root.querySelector('[data-path="/repo/src"]') as HTMLElement).click();
  await settle();
  assert.deepEqual(rows(root), ["/repo/src", "/repo/.env", "/repo/README.md"]);
});

test("git letters mark changed files and the folders that hold them", async () => {
  const { tree, root } = setup();
  await tree.setRoot("/repo");
  await tree.open("/repo/src");
  tree.setStatuses(new Map([["/repo/src/main.rs", "M"], ["/repo/.env", "??"]]));
  const mark = (p: string) => root.querySelector(`[data-path="${p}"]`)!.querySelector(".tree-git")!.textContent;
  assert.equal(mark("/repo/src/main.rs"), "M");
  assert.equal(mark("/repo/.env"), "??");
  assert.equal(mark("/repo/src"), "•");
  assert.equal(mark("/repo/README.md"), "");
  tree.setStatuses(new Map());
  assert.equal(mark("/repo/src/main.rs"), "");
});

test("a folder that cannot be listed says why", async () => {
  const { tree, root } = setup();
  await tree.setRoot("/gone");
  assert.match(root.textContent ?? "", /Cannot list \/gone: read_dir failed: No such file or directory/);
});

test("create, rename and delete go to the selected folder, deleting only after a yes", async () => {
  const { fake, tree, opened, dialogs, changes } = setup();
  fake.on("fs_create_entry", null).on("fs_rename_entry", null).on("fs_delete_entry", null);
  await tree.setRoot("/repo");
  tree.select("/repo/src");
  dialogs.answers = ["lib.rs"];
  await tree.create(false);
  assert.deepEqual(fake.callsOf("fs_create_entry"), [{ args: { parent: "/repo/src", name: "lib.rs", is_dir: false } }]);
  assert.deepEqual(opened, ["/repo/src/lib.rs"], "a new file opens");
  tree.select("/repo/README.md");
  dialogs.answers = ["docs"];
  await tree.create(true);
  assert.deepEqual(fake.callsOf("fs_create_entry")[1], { args: { parent: "/repo", name: "docs", is_dir: true } });

  tree.select("/repo/README.md");
  dialogs.answers = ["NOTES.md"];
  await tree.rename();
  assert.deepEqual(fake.callsOf("fs_rename_entry"), [{ args: { path: "/repo/README.md", new_name: "NOTES.md" } }]);

  tree.select("/repo/src");
  dialogs.answers = [false];
  await tree.remove();
  assert.equal(fake.callsOf("fs_delete_entry").length, 0, "no means no");
  assert.match(dialogs.asked.at(-1)!, /Delete the folder \/repo\/src and everything in it\?/);
  dialogs.answers = [true];
  await tree.remove("/repo/src");
  assert.deepEqual(fake.callsOf("fs_delete_entry"), [{ args: { path: "/repo/src", recursive: true } }]);
  dialogs.answers = [true];
  await tree.remove("/repo/.env");
  assert.deepEqual(fake.callsOf("fs_delete_entry")[1], { args: { path: "/repo/.env", recursive: false } });
  assert.equal(changes(), 5);
});

test("a refused create is reported and changes nothing", async () => {
  const { fake, tree, reports, changes } = setup(["src"]);
  fake.fail("fs_create_entry", "/repo/src already exists");
  await tree.setRoot("/repo");
  await tree.create(true);
  assert.deepEqual(reports, ["/repo/src already exists"]);
  assert.equal(changes(), 0);
});

function editorSetup(answers: (boolean | string | null)[] = []) {
  const fake = new FakeBridge().install(window as never);
  const files = new Map<string, string>([["/repo/a.txt", "alpha\n"], ["/repo/b.py", "print(1)\n"]]);
  fake.on("fs_read_file", (a) => {
    const p = (a as { args: { path: string } }).args.path;
    if (!files.has(p)) throw "metadata failed: No such file or directory (os error 2)";
    return files.get(p)!;
  });
  fake.on("fs_write_file", (a) => {
    const { path, content } = (a as { args: { path: string; content: string } }).args;
    files.set(path, content);
    return null;
  });
  const editor = new FakeEditor();
  const dialogs = new ScriptedDialogs(answers);
  const reports: string[] = [];
  const saved: string[] = [];
  const panel = new EditorPanel({
    title: document.getElementById("t")!,
    dirtyMark: document.getElementById("d")!,
    host: document.getElementById("ed")!,
    editor,
    dialogs,
    report: (m) => reports.push(m),
    onSaved: (p) => saved.push(p),
  });
  return { fake, files, editor, dialogs, panel, reports, saved };
}

test("the editor marks unsaved changes, saves them to disk and asks before dropping them", async () => {
  const { files, editor, dialogs, panel, saved } = editorSetup();
  assert.equal(await panel.open("/repo/a.txt"), true);
  assert.equal(editor.text, "alpha\n");
  assert.equal(document.getElementById("d")!.textContent, "");
  editor.edit("alpha\nbeta\n");
  assert.equal(panel.dirty, true);
  assert.equal(document.getElementById("d")!.textContent, "●");
  // Undoing the change by hand clears the mark.
  editor.edit("alpha\n");
  assert.equal(panel.dirty, false);
  editor.edit("alpha\nbeta\n");

  dialogs.answers = [false];
  assert.equal(await panel.open("/repo/b.py"), false, "kept: the user said no");
  assert.equal(panel.path, "/repo/a.txt");
  assert.equal(await panel.close(), false);
  assert.equal(dialogs.asked.length, 2);
  assert.match(dialogs.asked[0], /a\.txt has unsaved changes/);

  assert.equal(await panel.save(), true);
  assert.equal(files.get("/repo/a.txt"), "alpha\nbeta\n");
  assert.deepEqual(saved, ["/repo/a.txt"]);
  assert.equal(panel.dirty, false);
  assert.equal(await panel.open("/repo/b.py"), true, "nothing unsaved: no question");
  assert.equal(dialogs.asked.length, 2);
  assert.equal(editor.language, "/repo/b.py");
});

test("a file that cannot be read or written is reported and the editor keeps its text", async () => {
  const { fake, editor, panel, reports } = editorSetup([true]);
  assert.equal(await panel.open("/repo/missing"), false);
  assert.match(reports[0], /Cannot open \/repo\/missing: metadata failed/);
  assert.equal(panel.path, null);
  await panel.open("/repo/a.txt");
  editor.edit("changed");
  fake.fail("fs_write_file", "write failed: Permission denied (os error 13)");
  assert.equal(await panel.save(), false);
  assert.match(reports.at(-1)!, /Cannot save \/repo\/a\.txt: write failed: Permission denied/);
  assert.equal(panel.dirty, true, "still unsaved");
  assert.equal(editor.text, "changed");
});
