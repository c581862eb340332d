// The chat path's retained heap over many turns, in Node against the real back-end (fe_bridge) and the
// scripted model server over the page's http module: each turn streams a tool call, waits for the
// permission, runs the tool and streams a long answer. A new chat every ten turns, as in the window.
// Run by hand with the other probes: VF_FE_BRIDGE=build/tests/app/fe_bridge node bench/run.mjs probe.
import { writeHeapSnapshot } from "node:v8";
import { join } from "node:path";
import { AppDatabase, DbContext } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { createModelProvider } from "../src/models/providers";
import { createConversation } from "../src/turns/conversation-db";
import { newId } from "../src/turns/ids";
import type { ProviderConfig } from "../src/models/types";
import { AssistantStore } from "../src/turns/store";
import { ToolRegistry } from "../src/turns/tools";
import { realEnv } from "../test/support/real-env";
import { startBridge } from "../test/support/fe-bridge";
import { startModelServer } from "../test/support/model-server";

const turns = Number(process.env.VF_PROBE_TURNS ?? 200);
const step = Number(process.env.VF_PROBE_STEP ?? 25);
const snapshots = process.env.VF_PROBE_SNAPSHOTS ?? "";
const gc = (globalThis as { gc?: () => void }).gc!;
const heapMiB = () => (gc(), gc(), process.memoryUsage().heapUsed / 1048576);
const until = async (cond: () => boolean, what: string, ms = 30_000) => {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
};

const server = await startModelServer();
const bridge = await startBridge();
try {
  const db = await new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {})).get();
  const tools = new ToolRegistry();
  tools.register({
    definition: { name: "shell", description: "", input_schema: {} },
    run: async (i) => ({ content: `ran ${JSON.stringify(i)}\n` }),
  });
  const config: ProviderConfig = {
    id: "p1",
    name: "Scripted",
    type: "openai",
    apiKey: "sk-test",
    baseUrl: server.url,
    metadata: null,
    customModels: [],
  };
  const store = new AssistantStore({
    transport: bridge.transport,
    env: realEnv(),
    db: async () => db,
    tools,
    createProvider: (c) => createModelProvider(c, { transport: bridge.transport, env: realEnv() }),
  });
  await store.start();
  let id = "";
  const points: Array<[number, number]> = [];
  for (let i = 0; i <= turns; i++) {
    if (i % step === 0) {
      const mib = heapMiB();
      points.push([i, mib]);
      console.log(
        `${String(i).padStart(5)} turns  heap ${mib.toFixed(2)} MiB  views ${Object.keys(store.views.value).length} live ${Object.keys(store.live.value).length}`,
      );
      if (snapshots && (i === step || i === turns)) writeHeapSnapshot(join(snapshots, `chat-${i}.heapsnapshot`));
    }
    if (i === turns) break;
    if (i % 10 === 0) {
      id = newId();
      await createConversation(db, id, { providerId: "p1", model: "scripted-model" });
      store.current.value = id;
    }
    const long = Array.from(
      { length: 40 },
      (_, k) => `Step ${i}.${k}: the command's output was checked and written to the notes.`,
    ).join(" ");
    await fetch(`${server.url}/__control`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({
        mode: "ok",
        queue: [
          {
            text: `Running round ${i}.`,
            chunkChars: 16,
            toolCall: { id: `call_${i}`, name: "shell", arguments: { command: `echo ${i}` } },
          },
          { text: long, chunkChars: 24 },
        ],
      }),
    });
    const run = store.runner.sendPrompt({
      target: { conversationId: id, model: "scripted-model", provider: config },
      inputs: { content: `Round ${i}: run echo` },
    });
    await until(() => store.conversations.view(id).pendingPermission !== null, `permission ${i}`);
    store.resolvePermission(id, "allow");
    await run;
    await Promise.all(store.background);
  }
  const [first, last] = [points[1] ?? points[0], points[points.length - 1]];
  console.log(
    `per turn after the first ${first[0]}: ${(((last[1] - first[1]) * 1024) / Math.max(1, last[0] - first[0])).toFixed(1)} KiB`,
  );
} finally {
  await bridge.stop();
  await server.stop();
}
