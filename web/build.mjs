// Bundles the built-in pages into an output folder (default: dist/).
//   node build.mjs [--out DIR]
import { build } from "esbuild";
import { cpSync, mkdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outIndex = args.indexOf("--out");
const out = outIndex >= 0 ? args[outIndex + 1] : join(here, "dist");

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, "static"), { recursive: true });

await build({
  entryPoints: { boot: join(here, "src/index.ts") },
  outdir: join(out, "static"),
  bundle: true,
  format: "iife",
  target: "es2020",
  minify: true,
  sourcemap: false,
  logLevel: "warning",
});

cpSync(join(here, "pages/index.html"), join(out, "index.html"));
cpSync(join(here, "static"), join(out, "static"), { recursive: true });
cpSync(join(here, "icons"), join(out, "icons"), { recursive: true });
