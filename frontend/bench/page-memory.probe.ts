// What the page's own code keeps over many turns, measured in Node against the real back-end
// (fe_bridge): agents answering Telegram messages through the emulator and the scripted model
// server, then chat turns with a tool call through the assistant store. The heap is measured after a
// full collection every `step` turns; a heap snapshot is written at the first and last measurement
// when VF_PROBE_SNAPSHOTS names a folder. Run by hand: VF_FE_BRIDGE=build/tests/app/fe_bridge node bench/run.mjs probe
// (VF_PROBE_TURNS, VF_PROBE_STEP).
import { spawn, type ChildProcess } from "node:child_process";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { writeHeapSnapshot } from "node:v8";
import { botPromptParts } from "../src/agents/bot-prompt";
import { ChannelApprovalRegistry } from "../src/agents/approvals";
import { botTurnRunner } from "../src/agents/turn";
import { AppDatabase, DbContext } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { createModelProvider } from "../src/models/providers";
import { Registry } from "../src/registry/store";
import type { ProviderConfig } from "../src/models/types";
import { ToolRegistry } from "../src/turns/tools";
import { realEnv } from "../test/support/real-env";
import { startBridge } from "../test/support/fe-bridge";
import { startModelServer } from "../test/support/model-server";
import { botPromptDeps } from "../test/support/records";

const TOKEN = "probe-bot";
const turns = Number(process.env.VF_PROBE_TURNS ?? 200);
const step = Number(process.env.VF_PROBE_STEP ?? 25);
const snapshots = process.env.VF_PROBE_SNAPSHOTS ?? "";
const gc = (globalThis as { gc?: () => void }).gc;
if (!gc) throw new Error("run with node --expose-gc");

const until = async <T>(what: string, probe: () => Promise<T | null | undefined | false>, ms = 30_000): Promise<T> => {
  const end = Date.now() + ms;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
};

function heapMiB(): number {
  gc!();
  gc!();
  return process.memoryUsage().heapUsed / 1048576;
}

async function main() {
  const script = join(dirname(process.cwd()), "tests", "fakes", "telegram-test-api", "server.js");
  const emulator: ChildProcess = spawn(process.execPath, [script], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise<number>((resolve) =>
    createInterface({ input: emulator.stdout! }).once("line", (l) => resolve(Number(l.split(" ")[1]))),
  );
  const tg = `http://127.0.0.1:${port}`;
  const post = async (path: string, body: unknown) =>
    (
      await fetch(`${tg}${path}`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify(body),
      })
    ).json();
  const server = await startModelServer();
  const bridge = await startBridge({ env: { VF_TELEGRAM_API_BASE: tg } });
  try {
    const appDb = new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {}));
    await appDb.get();
    await bridge.transport.invoke("sync_set_database_ready", { ready: true });
    await bridge.transport.invoke("sync_set_background_work_enabled", { enabled: true });
    const registry = new Registry(bridge.transport, () => appDb.get(), { error: () => {} });
    await registry.startListeners();
    const channel = await registry.channels.add({ name: "Probe bot", platform: "telegram", token: TOKEN });
    await registry.channels.load();
    await registry.channels.connect(channel);
    const agent = (
      await registry.agents.create("Helper", {
        provider_id: "p1",
        model: "scripted-model",
        shell_access_enabled: false,
      })
    ).id;
    await registry.agents.bind(agent, { channelId: channel, platform: "telegram", chatId: "tg:42" });
    const turnDeps = {
      transport: bridge.transport,
      db: () => appDb.get(),
      tools: new ToolRegistry(),
      createProvider: (c: ProviderConfig) => createModelProvider(c, { transport: bridge.transport, env: realEnv() }),
    };
    const config: ProviderConfig = {
      id: "p1",
      name: "Scripted",
      type: "openai",
      apiKey: "sk-test",
      baseUrl: server.url,
      metadata: null,
      customModels: [],
    };
    const processor = botPromptParts(
      botPromptDeps({
        services: {
          transport: bridge.transport,
          db: () => appDb.get(),
          providers: async () => [config],
          runTurn: botTurnRunner(turnDeps),
        },
        lookups: { agentName: async (id) => registry.agents.names.value[id] ?? null },
        hooks: { setSenderGroups: async () => {} },
        runtime: { approvals: new ChannelApprovalRegistry() },
      }),
    );
    await processor.intake.start();
    const answered = async () =>
      (
        (await post("/getUpdatesHistory", { token: TOKEN })).result as Array<{
          message: { from?: unknown; text?: string };
        }>
      ).filter((u) => !u.message.from).length;

    const points: Array<[number, number]> = [];
    for (let i = 0; i <= turns; i++) {
      if (i % step === 0) {
        const mib = heapMiB();
        points.push([i, mib]);
        console.log(`${String(i).padStart(5)} turns  heap ${mib.toFixed(2)} MiB`);
        if (snapshots && (i === step || i === turns)) writeHeapSnapshot(join(snapshots, `page-${i}.heapsnapshot`));
      }
      if (i === turns) break;
      const before = await answered();
      const text = `Answer ${i}: ` + "all good here. ".repeat(40);
      await fetch(`${server.url}/__control`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ mode: "ok", script: { text, chunkChars: 24 }, queue: [] }),
      });
      await post("/sendMessage", {
        botToken: TOKEN,
        from: { id: 7 + (i % 60), first_name: `Ann ${i % 60}`, is_bot: false },
        chat: { id: 42, type: "group" },
        text: `status ${i}?`,
        date: Math.floor(Date.now() / 1000),
      });
      await until(`answer ${i}`, async () => (await answered()) > before);
    }
    const [first, last] = [points[1] ?? points[0], points[points.length - 1]];
    console.log(
      `per turn after the first ${first[0]}: ${(((last[1] - first[1]) * 1024) / Math.max(1, last[0] - first[0])).toFixed(1)} KiB`,
    );
  } finally {
    await bridge.stop();
    await server.stop();
    emulator.kill();
  }
}

await main();
