// A bot's container on real Podman, reached through the page's container tools: started from the
// busybox sandbox image of the Podman tests' shared store (VF_PODMAN_FIXTURE names its folder), the
// workspace mounted at /workspace, then the tools' answers, then the stop.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";

let bridge: BridgeProcess;
let ws: string;
const BOT = "bot-contract-podman";

function fixture(): Record<string, string> {
  const dir = process.env.VF_PODMAN_FIXTURE;
  if (!dir) throw new Error("VF_PODMAN_FIXTURE must name the Podman tests' fixture folder");
  const out: Record<string, string> = {};
  for (const line of readFileSync(join(dir, "fixture.env"), "utf8").split("\n")) {
    const eq = line.indexOf("=");
    if (eq > 0) out[line.slice(0, eq)] = line.slice(eq + 1);
  }
  if (out.VF_PODMAN_MISSING) throw new Error("podman is not installed");
  return out;
}

let image: string;

before(async () => {
  const f = fixture();
  image = f.VF_PODMAN_SANDBOX_IMAGE;
  bridge = await startBridge({
    env: {
      CONTAINERS_CONF: f.CONTAINERS_CONF,
      CONTAINERS_STORAGE_CONF: f.CONTAINERS_STORAGE_CONF,
      CONTAINERS_REGISTRIES_CONF: f.CONTAINERS_REGISTRIES_CONF,
      // Detection tries Docker first: an engine on the machine must not answer for Podman.
      DOCKER_HOST: "unix:///nonexistent/vf-no-docker.sock",
    },
  });
  ws = join(bridge.home, "ws");
  mkdirSync(ws);
  const allowlist = await bridge.transport.invoke("get_mount_allowlist");
  await bridge.transport.invoke("set_mount_allowlist", {
    allowlist: { ...allowlist, allowed_roots: [...allowlist.allowed_roots, { path: ws, read_write: true }] },
  });
});
after(async () => {
  if (bridge) {
    await bridge.transport.invoke("stop_container", { botId: BOT }).catch(() => {});
    await bridge.stop();
  }
});

const result = (text: string) => JSON.parse(text) as { success: boolean; output: string };

test("a bot's container: started, the tools run inside it on the mounted workspace, stopped", async () => {
  assert.equal(await bridge.transport.invoke("detect_container_runtime"), "podman");
  const status = await bridge.transport.invoke("detect_container_runtime_status");
  assert.deepEqual([status.available, status.provider], [true, "podman"]);
  const started = await bridge.transport.invoke("start_container", {
    botId: BOT,
    workspacePath: ws,
    image,
    networkEnabled: false,
  });
  assert.equal(started.runtime_bin, "podman");
  assert.equal(started.workspace_container, "/workspace");

  const written = result(
    await bridge.transport.invoke("container_write_file", {
      botId: BOT,
      path: "/workspace/notes/é.txt",
      content: "première ligne\nsecond line\n",
    }),
  );
  assert.equal(written.success, true, written.output);
  assert.equal(readFileSync(join(ws, "notes", "é.txt"), "utf8"), "première ligne\nsecond line\n");
  const edited = result(
    await bridge.transport.invoke("container_edit_file", {
      botId: BOT,
      path: "/workspace/notes/é.txt",
      oldText: "second",
      newText: "deuxième",
    }),
  );
  assert.equal(edited.success, true, edited.output);
  assert.match(readFileSync(join(ws, "notes", "é.txt"), "utf8"), /deuxième line/);
  const read = result(
    await bridge.transport.invoke("container_read_file", { botId: BOT, path: "/workspace/notes/é.txt" }),
  );
  assert.equal(typeof read.success, "boolean");
  const found = result(
    await bridge.transport.invoke("container_grep", { botId: BOT, pattern: "deuxième", path: "/workspace" }),
  );
  assert.equal(found.success, true, found.output);
  assert.match(found.output, /é\.txt/);
  writeFileSync(join(ws, "hello.sh"), "echo olá from $(pwd)\n");
  const ran = result(
    await bridge.transport.invoke("container_exec", { botId: BOT, command: "sh hello.sh", ephemeralSession: true }),
  );
  assert.equal(ran.success, true, ran.output);
  assert.match(ran.output, /olá from \/workspace/);

  await bridge.transport.invoke("stop_container", { botId: BOT });
  await assert.rejects(
    bridge.transport.invoke("container_exec", { botId: BOT, command: "true" }),
    (e: unknown) => typeof e === "string",
  );
});
