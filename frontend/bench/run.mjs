// Compiles and runs the front-end benchmarks (bench/*.bench.ts) one after the other.
import * as esbuild from "esbuild";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const benches = readdirSync(here).filter((f) => f.endsWith(".bench.ts"));
const out = mkdtempSync(join(tmpdir(), "vf-frontend-bench-"));
try {
  await esbuild.build({ entryPoints: benches.map((f) => join(here, f)), bundle: true, platform: "node", format: "esm", target: "node20", outdir: out, outExtension: { ".js": ".mjs" }, logLevel: "warning" });
  for (const f of readdirSync(out).filter((f) => f.endsWith(".mjs"))) {
    const run = spawnSync(process.execPath, [join(out, f)], { stdio: "inherit" });
    if (run.status !== 0) process.exitCode = 1;
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
