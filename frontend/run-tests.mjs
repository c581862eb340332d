// Compiles the unit tests with esbuild and runs them with node's own test runner.
import * as esbuild from "esbuild";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
// "bridge" runs the tests against the real back-end (fe_bridge); the default, the unit tests.
const dir = process.argv[2] === "bridge" ? "test-bridge" : "test";
const tests = readdirSync(join(here, dir)).filter((f) => f.endsWith(".test.ts"));
const out = mkdtempSync(join(tmpdir(), "vf-frontend-tests-"));
try {
  await esbuild.build({
    entryPoints: tests.map((f) => join(here, dir, f)),
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    outdir: out,
    outExtension: { ".js": ".mjs" },
    loader: { ".css": "empty" },
    logLevel: "warning",
  });
  const files = readdirSync(out).filter((f) => f.endsWith(".mjs")).map((f) => join(out, f));
  const run = spawnSync(process.execPath, ["--test", ...files], { stdio: "inherit" });
  process.exitCode = run.status ?? 1;
} finally {
  rmSync(out, { recursive: true, force: true });
}
