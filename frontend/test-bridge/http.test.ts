// Network requests of the page through the http module the window uses, over the test bridge.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { httpFetch } from "../src/platform/http";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { startModelServer, type ModelServer } from "../test/support/model-server";

let bridge: BridgeProcess;
let server: ModelServer;
before(async () => {
  [bridge, server] = await Promise.all([startBridge(), startModelServer()]);
});
after(async () => {
  await Promise.all([bridge?.stop(), server?.stop()]);
});

test("1 MB of SSE streams through in order and in many chunks", async () => {
  const res = await httpFetch(bridge.transport, `${server.url}/sse?bytes=1048576&events=200&gap=2`);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get("content-type"), "text/event-stream");
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let text = "";
  let chunks = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    chunks++;
    text += decoder.decode(value, { stream: true });
  }
  assert.ok(chunks >= 10, `${chunks} chunks`);
  const ids = [...text.matchAll(/^id: (\d+)$/gm)].map((m) => Number(m[1]));
  assert.deepEqual(
    ids,
    Array.from({ length: 200 }, (_, i) => i),
  );
});

test("an OpenAI-style stream and a JSON body round-trip; refusals keep their texts", async () => {
  const res = await httpFetch(bridge.transport, `${server.url}/v1/chat/completions`, {
    method: "POST",
    headers: { "content-type": "application/json", authorization: "Bearer sk-test" },
    body: JSON.stringify({ model: "m", stream: true, messages: [] }),
  });
  const text = await res.text();
  assert.match(text, /data: \[DONE\]/);
  await assert.rejects(httpFetch(bridge.transport, "file:///etc/passwd"), /scheme file not supported/);
  const limited = await httpFetch(bridge.transport, `${server.url}/v1/chat/completions?mode=429`, {
    method: "POST",
    body: "{}",
  });
  assert.equal(limited.status, 429);
  assert.equal(limited.headers.get("retry-after"), "1");
});
