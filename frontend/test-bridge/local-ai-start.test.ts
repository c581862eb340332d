// Starting the managed llama.cpp server through the page's command, against the real back-end and
// the stand-in server of the back-end's tests (VF_FAKE_LLAMA_SERVER) installed as the managed one:
// an outside server that holds the port while it is still loading its model makes the start fail
// with the taken address, not succeed on the outside server's answers once it has loaded.
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startBridge, until, type BridgeProcess } from "../test/support/fe-bridge";
import { portkit } from "../test/support/portkit";

let bridge: BridgeProcess;
let outside: ChildProcess | null = null;
// The managed server's port, held from before the bridge learns it until the outside server listens
// there: nobody else is given it meanwhile.
let held: { port: number; release(): Promise<void> } | null = null;
let port = 0;
const fake = () => {
  const path = process.env.VF_FAKE_LLAMA_SERVER;
  if (!path) throw new Error("VF_FAKE_LLAMA_SERVER must name the stand-in llama.cpp server");
  return path;
};

before(async () => {
  held = await (await portkit()).holdPort();
  port = held.port;
  // The stand-ins end with this test process.
  bridge = await startBridge({
    env: { VF_FE_BRIDGE_LLAMACPP_PORT: String(port), VF_FAKE_WATCH_PID: String(process.pid) },
  });
});
after(async () => {
  outside?.kill();
  await bridge?.stop();
  await held?.release();
});

test("an outside server still loading on the port makes the start fail with the taken address", async () => {
  // The managed server as an install leaves it, and one downloaded model.
  const roaming = join(bridge.home, "roaming");
  const [product] = readdirSync(roaming, { withFileTypes: true })
    .filter((e) => e.isDirectory())
    .map((e) => join(roaming, e.name));
  const exe = join(product, "local-ai", "llama-cpp", "veldra-orlix-ai-cpp");
  mkdirSync(join(product, "local-ai", "llama-cpp"), { recursive: true });
  copyFileSync(fake(), exe);
  chmodSync(exe, 0o755);
  mkdirSync(join(product, "models-llamacpp", "owner", "a"), { recursive: true });
  writeFileSync(join(product, "models-llamacpp", "owner", "a", "x.gguf"), "GGUF");

  // Another llama.cpp server on the same port, listening and still loading for 3 s.
  outside = spawn(
    fake(),
    ["--host", "127.0.0.1", "--port", String(port), "--models-preset", join(bridge.home, "none.ini")],
    {
      env: { ...process.env, VF_FAKE_LOADING_MS: "3000", VF_FAKE_WATCH_PID: String(process.pid) },
      stdio: "ignore",
    },
  );
  const { ownsListener } = await portkit();
  await until("the outside server listening", async () => ownsListener(outside!.pid!, port));

  await assert.rejects(
    bridge.transport.invoke("start_local_ai"),
    (e) =>
      e === `Local AI could not start: 127.0.0.1:${port} is already in use by another program. Stop it and try again.`,
  );
  // Once loaded, the outside server answers; it is not taken for the managed one.
  await until(
    "the outside server loaded",
    async () => (await fetch(`http://127.0.0.1:${port}/v1/models`)).status === 200,
    10_000,
  );
  await assert.rejects(
    bridge.transport.invoke("stop_local_ai"),
    (e) => typeof e === "string" && e.includes("already running outside Veldra Fenn"),
  );
});
