// Compiles the unit tests with esbuild and runs them with node's own test runner.
import * as esbuild from "esbuild";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { contractReport } from "./test/support/contract-report.mjs";

const here = dirname(fileURLToPath(import.meta.url));
// "bridge" runs the tests against the real back-end (fe_bridge); "contract" runs the same and then
// checks that every command the page calls was answered and refused in the declared shapes;
// "commands" calls every command of the table with valid and malformed arguments (inside a network
// namespace, see test-commands/); the default, the unit tests.
const mode = process.argv[2] ?? "unit";
const dir = mode === "bridge" || mode === "contract" ? "test-bridge" : mode === "commands" ? "test-commands" : "test";
const tests = readdirSync(join(here, dir)).filter((f) => f.endsWith(".test.ts"));
const out = mkdtempSync(join(tmpdir(), "vf-frontend-tests-"));
const tally = mode === "contract" ? mkdtempSync(join(tmpdir(), "vf-contract-tally-")) : null;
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
  const files = readdirSync(out)
    .filter((f) => f.endsWith(".mjs"))
    .map((f) => join(out, f));
  const env = tally ? { ...process.env, VF_CONTRACT_TALLY: tally } : process.env;
  const run = spawnSync(process.execPath, ["--test", ...files], { stdio: "inherit", env });
  process.exitCode = run.status ?? 1;
  if (tally && process.exitCode === 0) {
    // Which declared calls take a required argument, read from the compiled contract.
    await esbuild.build({
      entryPoints: [join(here, "src/contract/index.ts")],
      bundle: true,
      platform: "node",
      format: "esm",
      outfile: join(out, "contract.mjs"),
      logLevel: "warning",
    });
    const { commands, pluginCalls } = await import(join(out, "contract.mjs"));
    const declared = { ...commands, ...pluginCalls };
    // The command table refuses a call without a required argument; a module need not.
    const required = (name) => Object.hasOwn(commands, name) && (declared[name]?.args?.required ?? []).length > 0;
    process.exitCode = contractReport(join(here, "src"), tally, required) ? 0 : 1;
  }
} finally {
  rmSync(out, { recursive: true, force: true });
  if (tally) rmSync(tally, { recursive: true, force: true });
}
