// Runs the pages' unit tests (`*.test.ts` in the page folders) with node's
// test runner: each test file is bundled for node first.
//   node test.mjs [--out DIR]
import { build } from "esbuild";
import { readdirSync, rmSync, statSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outIndex = args.indexOf("--out");
const out = outIndex >= 0 ? args[outIndex + 1] : join(here, "dist-tests");

function findTests(dir) {
  const found = [];
  for (const name of readdirSync(dir)) {
    if (name === "node_modules" || name.startsWith(".") || name.startsWith("dist")) continue;
    const path = join(dir, name);
    if (statSync(path).isDirectory()) found.push(...findTests(path));
    else if (name.endsWith(".test.ts")) found.push(path);
  }
  return found;
}

const tests = findTests(here);
if (tests.length === 0) {
  console.error("no page tests found");
  process.exit(1);
}
rmSync(out, { recursive: true, force: true });
const entryPoints = Object.fromEntries(tests.map((t) => [relative(here, t).replace(/\.ts$/, ""), t]));
await build({
  entryPoints,
  outdir: out,
  bundle: true,
  platform: "node",
  format: "esm",
  target: "node20",
  outExtension: { ".js": ".mjs" },
  // Stylesheets and fonts are the browser's business.
  loader: { ".css": "empty", ".woff2": "empty", ".woff": "empty", ".ttf": "empty" },
  logLevel: "warning",
  banner: { js: "import { createRequire as __cr } from 'node:module'; const require = __cr(import.meta.url);" },
});
const files = Object.keys(entryPoints).map((k) => join(out, `${k}.mjs`));
const run = spawnSync(process.execPath, ["--test", ...files], { stdio: "inherit", env: { ...process.env, KORVANE_WEB_DIR: here } });
process.exit(run.status ?? 1);
