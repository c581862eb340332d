import assert from "node:assert/strict";
import { test } from "node:test";
import { installBridge, type BridgeWindow } from "../src/host/ipc-bridge";

const SETTINGS = { origins: ["vfapp://localhost"], handler: "vf", key: "k3y" };

// A page window whose host channel records the posted texts and answers with `answer`, as the host
// does: the answer's text is the message of the reply's error.
function page(answer: (message: any) => unknown = () => ({ ok: true, value: null }), origin = "vfapp://localhost") {
  const posted: any[] = [];
  const win: BridgeWindow = {
    top: null,
    location: { origin },
    webkit: {
      messageHandlers: {
        vf: {
          async postMessage(text: string) {
            const message = JSON.parse(text);
            posted.push(message);
            throw new Error(JSON.stringify(answer(message)));
          },
        },
      },
    },
  };
  win.top = win;
  return { win, posted };
}

test("the bridge is installed only in the top frame of the application's own origin", () => {
  const cases: Array<[string, (w: BridgeWindow) => void, boolean]> = [
    ["own page", () => {}, true],
    ["another origin", (w) => (w.location.origin = "https://example.test"), false],
    ["a sub-frame", (w) => (w.top = {}), false],
    ["no host channel", (w) => (w.webkit = { messageHandlers: {} }), false],
    ["already present", (w) => installBridge(w, SETTINGS), false],
  ];
  for (const [name, change, installed] of cases) {
    const { win } = page();
    change(win);
    assert.equal(installBridge(win, SETTINGS), installed, name);
  }
  const { win } = page();
  installBridge(win, SETTINGS);
  const ipc = win.__VF_IPC__!;
  assert.ok(Object.isFrozen(ipc));
  assert.throws(() => {
    (win as any).__VF_IPC__ = {};
  });
  assert.equal(win.__VF_IPC__, ipc);
});

test("calls carry the key, answers resolve or reject, byte bodies travel as base64", async () => {
  const { win, posted } = page((m) =>
    m.cmd === "bad" ? { ok: false, error: "no such thing" } : { ok: true, value: [m.cmd] },
  );
  installBridge(win, SETTINGS);
  const ipc = win.__VF_IPC__!;
  assert.deepEqual(await ipc.invoke("echo", { a: 1 }), ["echo"]);
  await ipc.invoke("none", undefined);
  await ipc.invoke("bytes", new Uint8Array([0, 1, 2, 250, 255]).subarray(1));
  await ipc.invoke("buffer", new Uint8Array([104, 105]).buffer);
  await assert.rejects(ipc.invoke("bad", {}), (err) => err === "no such thing");
  const circular: any = {};
  circular.self = circular;
  await assert.rejects(ipc.invoke("circular", circular), /circular/i);
  assert.deepEqual(posted, [
    { key: "k3y", cmd: "echo", args: { a: 1 } },
    { key: "k3y", cmd: "none", args: {} },
    { key: "k3y", cmd: "bytes", bytes: Buffer.from([1, 2, 250, 255]).toString("base64") },
    { key: "k3y", cmd: "buffer", bytes: "aGk=" },
    { key: "k3y", cmd: "bad", args: {} },
  ]);
});

test("events reach their listeners in order until they unsubscribe, past a failing one", () => {
  const { win } = page();
  installBridge(win, SETTINGS);
  const ipc = win.__VF_IPC__!;
  const seen: unknown[] = [];
  const errors: unknown[] = [];
  const originalError = console.error;
  console.error = (err: unknown) => errors.push(err);
  try {
    ipc.onEvent("tick", () => {
      throw new Error("listener failed");
    });
    const stop = ipc.onEvent("tick", (p) => seen.push(p));
    ipc.deliver("tick", '{"n":1}');
    ipc.deliver("other", '{"n":2}');
    stop();
    ipc.deliver("tick", '{"n":3}');
  } finally {
    console.error = originalError;
  }
  assert.deepEqual(seen, [{ n: 1 }]);
  assert.equal(errors.length, 2);
});
