import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { test } from "node:test";
import { runInNewContext } from "node:vm";
import { Bridge, hostBridge } from "../src/bridge";
import { AppDatabase, DbContext } from "../src/db/session";
import { type HostIpc } from "../src/ipc-contract";
import { logEntry, Logger } from "../src/log";
import { bridgeTransport } from "../src/platform/transport";

// A host that records calls and lets the test deliver events.
function fakeHost(answer: (cmd: string, args: any) => unknown = () => null) {
  const calls: Array<{ cmd: string; args: any }> = [];
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const ipc: HostIpc = {
    async invoke(cmd, args) {
      calls.push({ cmd, args });
      return answer(cmd, args);
    },
    onEvent(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => handlers.get(event)!.delete(handler);
    },
  };
  const deliver = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  return { ipc, calls, deliver };
}

test("listen subscribes, delivers payloads and unlistens exactly once", async () => {
  const host = fakeHost((cmd) => (cmd === "plugin:event|listen" ? 7 : null));
  const bridge = new Bridge(host.ipc);
  const seen: unknown[] = [];
  const unlisten = await bridge.listen("orlix:bot-update", (e) => seen.push(e.payload));
  host.deliver("orlix:bot-update", { n: 1 });
  host.deliver("other", { n: 2 });
  await unlisten();
  await unlisten();
  host.deliver("orlix:bot-update", { n: 3 });
  assert.deepEqual(seen, [{ n: 1 }]);
  assert.deepEqual(host.calls, [
    { cmd: "plugin:event|listen", args: { event: "orlix:bot-update" } },
    { cmd: "plugin:event|unlisten", args: { event: "orlix:bot-update", eventId: 7 } },
  ]);
});

test("a refused listen leaves no local handler behind", async () => {
  const host = fakeHost((cmd) => {
    if (cmd === "plugin:event|listen") throw "Command plugin:event|listen not allowed by ACL";
    return null;
  });
  const bridge = new Bridge(host.ipc);
  const seen: unknown[] = [];
  await assert.rejects(
    bridge.listen("e", (e) => seen.push(e)),
    /not allowed by ACL/,
  );
  host.deliver("e", 1);
  assert.deepEqual(seen, []);
});

test("log entries are cut at 4000 characters without splitting one", () => {
  const long = "a".repeat(3999) + "😀😀";
  const entry = logEntry("INFO", "t", "e", long);
  assert.equal(Array.from(entry.message).length, 4001);
  assert.ok(entry.message.endsWith("a😀…"));
  assert.equal("context" in logEntry("WARN", "t", "e", "short"), false);
  assert.deepEqual(logEntry("WARN", "t", "e", "m", { a: 1 }).context, { a: 1 });
});

test("a failing log write never throws", async () => {
  const host = fakeHost(() => {
    throw "log closed";
  });
  await new Logger(bridgeTransport(new Bridge(host.ipc)), "frontend.test").error("x", "y");
  assert.deepEqual(host.calls[0], {
    cmd: "app_log_event",
    args: { entry: { level: "ERROR", target: "frontend.test", event: "x", message: "y" } },
  });
});

test("a call the document made early answers the page's first equal call only", async () => {
  const host = fakeHost((cmd, args) => ({ fromHost: cmd, args }));
  const early = [
    {
      cmd: "app_db_prepare",
      args: { allowNewerMigrationVersion: false },
      answer: Promise.resolve({ currentVersion: 9 }),
    },
    { cmd: "sync_set_database_ready", args: { ready: false }, answer: Promise.reject(new Error("not now")) },
  ];
  early[1].answer.catch(() => {});
  const bridge = new Bridge(host.ipc, early);
  // Other arguments are a call of their own.
  assert.deepEqual(await bridge.invoke("app_db_prepare", { allowNewerMigrationVersion: true }), {
    fromHost: "app_db_prepare",
    args: { allowNewerMigrationVersion: true },
  });
  assert.deepEqual(await bridge.invoke("app_db_prepare", { allowNewerMigrationVersion: false }), { currentVersion: 9 });
  await assert.rejects(bridge.invoke("sync_set_database_ready", { ready: false }), /not now/);
  // Each early answer is taken once: the next equal calls reach the host.
  await bridge.invoke("app_db_prepare", { allowNewerMigrationVersion: false });
  await bridge.invoke("sync_set_database_ready", { ready: false });
  assert.deepEqual(
    host.calls.map((c) => c.cmd),
    ["app_db_prepare", "app_db_prepare", "sync_set_database_ready"],
  );
});

// The document's own script that makes the early calls (index.html), run over `ipc`; answers the
// window it ran in.
function documentScript(ipc: HostIpc) {
  const page = readFileSync(resolve("index.html"), "utf8");
  const script = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)]
    .map((m) => m[1])
    .find((text) => text.includes("__VF_EARLY_CALLS__"));
  assert.ok(script, "index.html makes no early calls");
  const win: Pick<Window, "__VF_IPC__" | "__VF_EARLY_CALLS__"> = { __VF_IPC__: { ...ipc, deliver: () => {} } };
  runInNewContext(script, { window: win });
  return win;
}

const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

// The page's own start: the database made not ready for sync, then the application database opened.
async function pageOpens(win: ReturnType<typeof documentScript>) {
  const transport = bridgeTransport(hostBridge(win)!);
  await transport.invoke("sync_set_database_ready", { ready: false }).catch(() => {});
  return new AppDatabase(new DbContext(transport), async () => {});
}

test("the document readies the database and opens its session before the page asks; the page takes those answers", async () => {
  const host = fakeHost((cmd) => (cmd === "app_db_prepare" ? {} : cmd === "sqlite_open" ? "s1" : null));
  const win = documentScript(host.ipc);
  await settled();
  const early = host.calls.map((c) => c.cmd);
  assert.deepEqual(early, ["sync_set_database_ready", "app_db_prepare", "sqlite_open", "sqlite_execute"]);
  // (made in the document's own realm: compared as the JSON that crosses the bridge)
  assert.deepEqual(JSON.parse(JSON.stringify(host.calls[3].args)), {
    sessionId: "s1",
    sql: "PRAGMA foreign_keys=ON",
    values: [],
  });
  const db = await (await pageOpens(win)).get();
  assert.equal(db.sessionId, "s1");
  await db.select("SELECT 1");
  assert.deepEqual(
    host.calls.slice(early.length).map((c) => c.cmd),
    ["sqlite_select"],
  );
});

test("a database the document could not ready is readied and opened by the page's next attempt", async () => {
  let locked = true;
  const host = fakeHost((cmd) => {
    if (cmd === "app_db_prepare" && locked) throw "database is locked";
    return cmd === "sqlite_open" ? { sessionId: "s2" } : {};
  });
  const appDb = await pageOpens(documentScript(host.ipc));
  await assert.rejects(appDb.get(), /database is locked/);
  locked = false;
  assert.equal((await appDb.get()).sessionId, "s2");
  assert.deepEqual(
    host.calls.map((c) => c.cmd),
    ["sync_set_database_ready", "app_db_prepare", "app_db_prepare", "sqlite_open", "sqlite_execute"],
  );
});
