// Bundles the built-in pages into an output folder (default: dist/).
//   node build.mjs [--out DIR]
//
// Each page is a folder of its own with an index.html and an index.ts (and
// optionally an index.css). The boot page is the bundle's root page
// ("/index.html", its script and style under "/static/"); every other page
// lands under its own folder ("/supervisor/index.html", "/supervisor/index.js").
import { build } from "esbuild";
import { cpSync, existsSync, mkdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outIndex = args.indexOf("--out");
const out = outIndex >= 0 ? args[outIndex + 1] : join(here, "dist");

// The page folders, in the order they are built.
export const PAGES = ["boot", "supervisor", "terminal"];

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, "static"), { recursive: true });

const common = {
  bundle: true,
  format: "iife",
  target: "es2020",
  minify: true,
  sourcemap: false,
  logLevel: "warning",
  // Fonts and images a package's stylesheet refers to travel inside the bundle.
  loader: { ".woff2": "dataurl", ".woff": "dataurl", ".ttf": "dataurl", ".svg": "dataurl", ".png": "dataurl" },
};

// The boot page keeps its historical addresses.
await build({
  ...common,
  entryPoints: { boot: join(here, "boot/index.ts") },
  outdir: join(out, "static"),
});
cpSync(join(here, "boot/index.html"), join(out, "index.html"));
cpSync(join(here, "boot/boot.css"), join(out, "static/boot.css"));
cpSync(join(here, "icons"), join(out, "icons"), { recursive: true });

for (const page of PAGES.slice(1)) {
  const dir = join(here, page);
  if (!existsSync(join(dir, "index.ts"))) continue;
  const entryPoints = { index: join(dir, "index.ts") };
  if (existsSync(join(dir, "index.css"))) entryPoints["index-style"] = join(dir, "index.css");
  await build({ ...common, entryPoints, outdir: join(out, page) });
  cpSync(join(dir, "index.html"), join(out, page, "index.html"));
}
