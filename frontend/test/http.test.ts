import assert from "node:assert/strict";
import { test } from "node:test";
import { fromBase64, httpFetch, toBase64 } from "../src/platform/http";
import { FakeTransport } from "./support/fake";

const enc = (s: string, done: boolean) => toBase64(new Uint8Array([...new TextEncoder().encode(s), done ? 1 : 0]));

test("bytes survive base64 both ways, every value included", () => {
  const all = new Uint8Array(256 * 300).map((_, i) => i % 256);
  assert.deepEqual(fromBase64(toBase64(all)), all);
});

test("a body is pulled chunk by chunk until the flag byte says it is complete", async () => {
  const parts = [enc("hello ", false), enc("", false), enc("world", true)];
  const t = new FakeTransport({
    "plugin:http|fetch": () => 7,
    "plugin:http|fetch_send": () => ({
      status: 200,
      statusText: "OK",
      url: "http://127.0.0.1/x",
      headers: [["Content-Type", "text/plain"]],
      rid: 7,
    }),
    "plugin:http|fetch_read_body": () => parts.shift(),
  });
  const res = await httpFetch(t, "http://127.0.0.1/x", {
    method: "POST",
    body: new Uint8Array([0, 255, 10]),
    headers: { "x-a": "1" },
  });
  assert.equal(res.ok, true);
  assert.equal(res.headers.get("content-type"), "text/plain");
  assert.equal(await res.text(), "hello world");
  const sent = t.named("plugin:http|fetch")[0].args.clientConfig as Record<string, unknown>;
  assert.deepEqual(sent.data, { base64: "AP8K" });
  assert.deepEqual(sent.headers, [["x-a", "1"]]);
  assert.equal(t.named("plugin:http|fetch_read_body").length, 3);
});

test("an abort cancels the request once; a body the page stops reading is let go", async () => {
  let release!: () => void;
  const t = new FakeTransport({
    "plugin:http|fetch": () => 1,
    "plugin:http|fetch_send": () => ({ status: 200, statusText: "OK", url: "u", headers: [], rid: 1 }),
    "plugin:http|fetch_read_body": () => new Promise((r) => (release = () => r(enc("late", false)))),
    "plugin:http|fetch_cancel": () => null,
    "plugin:http|fetch_cancel_body": () => null,
  });
  const controller = new AbortController();
  const res = await httpFetch(t, "u", { signal: controller.signal });
  const reading = res.text();
  await new Promise((r) => setImmediate(r));
  controller.abort();
  await assert.rejects(reading, { name: "AbortError" });
  release();
  assert.equal(t.named("plugin:http|fetch_cancel").length, 1);

  const second = await httpFetch(t, "u");
  await second.body.cancel();
  assert.equal(t.named("plugin:http|fetch_cancel_body").length, 1);
  await assert.rejects(httpFetch(t, "u", { signal: AbortSignal.abort() }), { name: "AbortError" });
});

test("a signal kept across many responses is left with no listener once each is read", async () => {
  // Node's own listener count of an EventTarget (its typings here predate it).
  const { getEventListeners } = (await import("node:events")) as unknown as {
    getEventListeners(target: EventTarget, name: string): unknown[];
  };
  let left = 0;
  const t = new FakeTransport({
    "plugin:http|fetch": () => 3,
    "plugin:http|fetch_send": () => ({ status: 200, statusText: "OK", url: "u", headers: [], rid: 3 }),
    "plugin:http|fetch_read_body": () => (--left > 0 ? enc("часть ", false) : enc("конец", true)),
  });
  const controller = new AbortController();
  for (let i = 0; i < 20; i++) {
    left = 5;
    const res = await httpFetch(t, "u", { signal: controller.signal });
    assert.equal(await res.text(), "часть часть часть часть конец");
  }
  assert.equal(getEventListeners(controller.signal, "abort").length, 0);
});
