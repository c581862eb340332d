// Compiles and runs the front-end benchmarks (bench/*.bench.ts) one after the other.
import * as esbuild from "esbuild";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
// "probe" runs the memory probes (*.probe.ts) instead: they need VF_FE_BRIDGE (the fe_bridge program)
// and run with a collectable heap.
const probes = process.argv[2] === "probe";
const benches = readdirSync(here).filter((f) => f.endsWith(probes ? ".probe.ts" : ".bench.ts"));
const out = mkdtempSync(join(tmpdir(), "vf-frontend-bench-"));
try {
  await esbuild.build({
    entryPoints: benches.map((f) => join(here, f)),
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    outdir: out,
    outExtension: { ".js": ".mjs" },
    logLevel: "warning",
  });
  for (const f of readdirSync(out).filter((f) => f.endsWith(".mjs"))) {
    const run = spawnSync(process.execPath, [...(probes ? ["--expose-gc"] : []), join(out, f)], { stdio: "inherit" });
    if (run.status !== 0) process.exitCode = 1;
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
