// The step loop with the real provider client, through the back-end's http module, against the
// scripted model server: transient failures are retried on the documented delays, permanent ones
// shown at once, tool calls arrive with their arguments.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { createModelProvider } from "../src/models/providers";
import type { TurnEvent } from "../src/turns/events";
import { runStepLoop } from "../src/turns/step-loop";
import { stepLoopInput } from "../test/support/records";
import { ToolRegistry } from "../src/turns/tools";
import { realEnv } from "../test/support/real-env";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { startModelServer, type ModelServer } from "../test/support/model-server";

let bridge: BridgeProcess;
let server: ModelServer;
before(async () => {
  bridge = await startBridge();
  server = await startModelServer();
});
after(async () => {
  await server?.stop();
  await bridge?.stop();
});

const control = (body: unknown) =>
  fetch(`${server.url}/__control`, {
    method: "POST",
    body: JSON.stringify(body),
    headers: { "content-type": "application/json" },
  });

async function run(tools = new ToolRegistry()) {
  const provider = createModelProvider(
    {
      id: "p",
      name: "Scripted",
      type: "openai",
      apiKey: "sk-test",
      baseUrl: server.url,
      metadata: null,
      customModels: [],
    },
    { transport: bridge.transport, env: realEnv() },
  );
  const events: TurnEvent[] = [];
  const waits: number[] = [];
  const res = await runStepLoop(
    stepLoopInput({
      messages: [{ role: "user", content: "hi" }],
      model: { provider, model: "scripted-model", systemPrompt: "sys" },
      target: { conversationId: "c", turnId: "t" },
      tools: { registry: tools },
      hooks: {
        signal: new AbortController().signal,
        onEvent: (e) => events.push(e),
        requestPermission: async () => "allow",
        sleep: async (ms) => void waits.push(ms),
      },
    }),
  );
  return {
    res,
    events,
    waits,
    errors: events.filter((e) => e.type === "error").map((e) => (e as { message: string }).message),
  };
}

test("429 is retried after 300, 600, 1200 and 2400 ms and then shown; 401 is shown at once", async () => {
  await control({ mode: "429", queue: [] });
  const limited = await run();
  assert.deepEqual(limited.waits, [300, 600, 1200, 2400]);
  assert.equal(limited.errors.length, 1);
  assert.match(limited.errors[0], /429|rate/i);

  await control({ mode: "401" });
  const denied = await run();
  assert.deepEqual(denied.waits, []);
  assert.equal(denied.errors.length, 1);
  assert.match(denied.errors[0], /401|api key/i);
  await control({ mode: "ok" });
});

test("a streamed tool call runs and its result goes back to the model", async () => {
  await control({
    mode: "ok",
    queue: [
      { text: "", toolCall: { id: "call_abc", name: "read_file", arguments: { path: "a.txt" } } },
      { text: "The file says hi." },
    ],
  });
  const tools = new ToolRegistry();
  let seen: unknown = null;
  tools.register({
    definition: { name: "read_file", description: "read", input_schema: { type: "object" } },
    run: async (i) => ((seen = i), { content: "hi" }),
  });
  const { res, errors } = await run(tools);
  assert.deepEqual(errors, []);
  assert.deepEqual(seen, { path: "a.txt" });
  assert.equal(res.messages.at(-1)?.content, "The file says hi.");
});
