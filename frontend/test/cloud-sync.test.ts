import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { test } from "node:test";
import { newRootKey } from "../src/cloud/keys";
import { decryptBlob, normalizeRow, repairRelationships, type ChangeRecord } from "../src/cloud/payload";
import { MISSING_BASELINE, SyncCycle } from "../src/cloud/sync";
import { deltaBatches } from "../src/cloud/sync-upload";
import { lastSyncSummary } from "../src/cloud/summary";
import { FakeBackend, FakeCloud } from "./support/fake-cloud";

// Two devices of one account, both approved and holding the same root key.
function pair() {
  const cloud = new FakeCloud();
  cloud.addUser("u1", "ann@example.com", "c");
  const service = cloud.service();
  const rootKey = newRootKey();
  const mk = (id: string) => {
    cloud.devices.set(id, { id, userId: "u1", status: "approved", publicKey: "", envelope: null });
    cloud.sessions.set(`tok-${id}`, { userId: "u1", deviceId: id });
    const be = new FakeBackend();
    const pauses: number[] = [];
    const cycle = new SyncCycle({
      transport: be.transport,
      service,
      writePause: async (fn) => {
        pauses.push(1);
        return fn();
      },
    });
    return { be, cycle, pauses, target: { sessionToken: `tok-${id}`, rootKey, deviceId: id } };
  };
  return { cloud, rootKey, a: mk("dev-a"), b: mk("dev-b") };
}

const conv = (be: FakeBackend, n: number, prefix = "c") => {
  for (let i = 0; i < n; i++) be.put("conversations", `${prefix}${i}`, { title: `t${i}` });
};

test("first syncs: upload, automatic restore on an empty device, and a choice for a conflict", async () => {
  const { cloud, a, b } = pair();
  conv(a.be, 3);
  const first = await a.cycle.runCycle(a.target);
  assert.deepEqual(
    [first.type, first.type === "synced" && first.mode, first.type === "synced" && first.uploaded],
    ["synced", "uploaded-snapshot", 3],
  );
  assert.equal(a.be.queue.length, 0);
  assert.equal(a.be.cursor, cloud.cursor);

  const restored = await b.cycle.runCycle(b.target);
  assert.equal(restored.type === "synced" && restored.mode, "restored");
  assert.equal(restored.type === "synced" && restored.downloaded, 3);
  assert.deepEqual([...b.be.rows.keys()].sort(), [...a.be.rows.keys()].sort());
  assert.ok(b.pauses.length > 0, "remote rows are applied under the write pause");
  assert.equal(lastSyncSummary(restored as never), "Restored 3 saved items from the cloud.");

  // A third device with one row that differs from the cloud's copy must choose.
  const c = new FakeBackend();
  cloud.devices.set("dev-c", { id: "dev-c", userId: "u1", status: "approved", publicKey: "", envelope: null });
  cloud.sessions.set("tok-c", { userId: "u1", deviceId: "dev-c" });
  c.put("conversations", "c1", { title: "changed here" });
  const cc = new SyncCycle({ transport: c.transport, service: cloud.service(), writePause: (fn) => fn() });
  const r = await cc.runCycle({ ...a.target, sessionToken: "tok-c", deviceId: "dev-c" });
  assert.equal(r.type, "needs-choice");
  assert.deepEqual(r.type === "needs-choice" && r.summary, {
    cloudItemCount: 3,
    thisDeviceItemCount: 1,
    cloudOnlyCount: 2,
    thisDeviceOnlyCount: 0,
    identicalItemCount: 0,
    conflictCount: 1,
  });
  assert.equal(c.cursor, 0);
  await assert.rejects(cc.first.resolve({ ...a.target, sessionToken: "tok-c", deviceId: "dev-c" }, "merge"), {
    message: "Choose which version to keep before merging.",
  });
  const merged = await cc.first.resolve(
    { ...a.target, sessionToken: "tok-c", deviceId: "dev-c" },
    "merge",
    "keep-this-device",
  );
  assert.equal(merged.type === "synced" && merged.mode, "merged");
  assert.equal((c.rows.get("conversations:c1")!.row as { title: string }).title, "changed here");

  // Device A picks the merged state up incrementally.
  const inc = await a.cycle.runCycle(a.target);
  assert.equal(inc.type === "synced" && inc.mode, "incremental");
  assert.equal((a.be.rows.get("conversations:c1")!.row as { title: string }).title, "changed here");
});

test("450 queued changes go up as three deltas with three cursor updates", async () => {
  const { cloud, a } = pair();
  conv(a.be, 1);
  await a.cycle.runCycle(a.target);
  conv(a.be, 450, "n");
  const cursorWrites = a.be.transport.named("sync_set_last_pulled_cursor").length;
  const r = await a.cycle.runCycle(a.target);
  assert.equal(r.type === "synced" && r.uploaded, 450);
  const commits = cloud
    .ops("commit")
    .slice(-3)
    .map((c) => (c.body as { itemCount: number }).itemCount);
  assert.deepEqual(commits, [200, 200, 50]);
  assert.equal(
    a.be.transport.named("sync_set_last_pulled_cursor").length - cursorWrites,
    3 + 1 /* after the pull page */,
  );
  assert.equal(a.be.queue.length, 0);
  assert.equal(lastSyncSummary(r as never), "Synced: sent 450 changes to the cloud.");
});

test("an oversized delta becomes a checkpoint; a 12,000-change snapshot goes up as 3 parts in one batch", async () => {
  const { cloud, a, b } = pair();
  conv(a.be, 1);
  await a.cycle.runCycle(a.target);
  // Random text does not compress: the delta blob passes 2 MiB.
  const big = randomBytes(1_800_000).toString("base64");
  a.be.put("conversations", "big", { title: big });
  const r = await a.cycle.runCycle(a.target);
  assert.equal(r.type === "synced" && r.uploaded, 1);
  assert.equal((cloud.ops("prepare").at(-1)!.body as { kind: string; purpose: string }).purpose, "checkpoint");
  assert.equal(cloud.manifests.at(-1)!.kind, "snapshot");
  assert.equal(a.be.queue.length, 0);

  b.be.rows.clear();
  for (let i = 0; i < 12_000; i++)
    b.be.rows.set(`conversations:x${i}`, {
      table: "conversations",
      op: "upsert",
      recordKey: `conversations:x${i}`,
      pk: { id: `x${i}` },
      row: { id: `x${i}` },
      rowVersion: 1,
      changedAt: "t",
    });
  const before = cloud.ops("commit-batch").length;
  const commitsBefore = cloud.ops("commit").length;
  await b.cycle.first.resolve(b.target, "use-this-device");
  const batch = cloud.ops("commit-batch");
  assert.equal(batch.length - before, 1);
  assert.equal(cloud.ops("commit").length, commitsBefore);
  const parts = (batch.at(-1)!.body as { parts: Array<{ itemCount: number }> }).parts;
  assert.deepEqual(
    parts.map((p) => p.itemCount),
    [5000, 5000, 2000],
  );
  const preps = cloud
    .ops("prepare")
    .slice(-3)
    .map((p) => p.body as { kind: string; snapshotBatch: boolean });
  assert.deepEqual(
    preps.map((p) => [p.kind, p.snapshotBatch]),
    [
      ["snapshot", true],
      ["delta", true],
      ["delta", true],
    ],
  );
});

test("a missing baseline is repaired by a device with data and refused by one without", async () => {
  const { cloud, a, b } = pair();
  conv(a.be, 2);
  await a.cycle.runCycle(a.target);
  await b.cycle.runCycle(b.target);
  cloud.latestSnapshot = null;
  b.be.rows.clear();
  await assert.rejects(b.cycle.runCycle(b.target), { message: MISSING_BASELINE });
  const r = await a.cycle.runCycle(a.target);
  assert.equal(r.type === "synced" && r.mode, "uploaded-snapshot");
  assert.equal(a.be.cursor, cloud.cursor);
  assert.ok(cloud.latestSnapshot);
});

test("a blob whose size differs fails before anything is decrypted", async () => {
  const { cloud, a, b } = pair();
  conv(a.be, 1);
  await a.cycle.runCycle(a.target);
  await b.cycle.runCycle(b.target);
  a.be.put("conversations", "c9", { title: "x" });
  await a.cycle.runCycle(a.target);
  const m = cloud.manifests.at(-1)!;
  cloud.tamper = (x) => (x.manifestId === m.manifestId ? new Uint8Array(5) : null);
  const cursor = b.be.cursor;
  await assert.rejects(b.cycle.runCycle(b.target), {
    message: `Sync blob size mismatch for manifest ${m.manifestId}.`,
  });
  assert.equal(b.be.cursor, cursor);
  cloud.tamper = (x) => (x.manifestId === m.manifestId ? new Uint8Array(m.sizeBytes) : null);
  await assert.rejects(b.cycle.runCycle(b.target), {
    message: `Sync blob integrity check failed for manifest ${m.manifestId}.`,
  });
});

test("device-local values never leave the device", async () => {
  const { cloud, a, rootKey } = pair();
  a.be.put("mcp_servers", "s1", {
    transport_config: JSON.stringify({
      command: "npx",
      cwd: "/home/ann",
      env: { TOKEN: "secret-1", API: "secret-2" },
      headers: { Authorization: "Bearer x" },
    }),
  });
  a.be.put("bots", "b1", { name: "Bot", workspace_path: "/home/ann/w", updated_at: "t" });
  await a.cycle.runCycle(a.target);
  const blob = cloud.blobs.get(cloud.manifests[0].downloadUrl)!;
  assert.ok(!new TextDecoder().decode(blob).includes("secret"));
  const payload = await decryptBlob(blob, rootKey);
  const server = payload.changes.find((c) => c.table === "mcp_servers")!.row!;
  assert.deepEqual(JSON.parse(server.transport_config as string), {
    command: "npx",
    env_keys: ["API", "TOKEN"],
    has_secure_env: true,
    has_secure_headers: true,
  });
  assert.deepEqual(payload.changes.find((c) => c.table === "bots")!.row, { id: "b1", name: "Bot" });
  // Texts that are not JSON objects stay as they are.
  for (const t of ["", "not json", "[1]"])
    assert.equal(normalizeRow("mcp_servers", { transport_config: t })!.transport_config, t);
});

test("relationship repair drops orphans (and their own children) and clears optional references", () => {
  const row = (table: string, id: string, r: Record<string, unknown>): ChangeRecord => ({
    table,
    op: "upsert",
    recordKey: `${table}:${id}`,
    pk: { id },
    row: { id, ...r },
    rowVersion: 1,
    changedAt: "t",
  });
  const { changes, report } = repairRelationships([
    row("conversations", "c1", { folder_id: "gone", session_id: null }),
    row("messages", "m1", { conversation_id: "c1" }),
    row("messages", "m2", { conversation_id: "gone" }),
    row("bot_bindings", "bb", { bot_id: "gone" }),
    row("bot_binding_sender_groups", "bsg", { binding_id: "bb", sender_group_id: null }),
    row("memory_mounts", "mm", { owner_type: "conversation", owner_id: "gone", pack_id: null }),
    { ...row("messages", "m3", {}), op: "delete", row: null },
  ]);
  assert.deepEqual(
    changes.map((c) => c.recordKey),
    ["conversations:c1", "messages:m1"],
  );
  assert.equal(changes[0].row!.folder_id, null);
  assert.deepEqual([report.dropped, report.nulled], [4, 1]);
});

test("delta batches split at 200 changes or when the JSON would pass the limit", () => {
  const c = (n: number, size = 1): ChangeRecord => ({
    table: "t",
    op: "upsert",
    recordKey: `t:${n}`,
    pk: {},
    row: { v: "x".repeat(size) },
    rowVersion: 1,
    changedAt: "",
  });
  assert.deepEqual(
    deltaBatches(Array.from({ length: 450 }, (_, i) => c(i))).map((b) => b.length),
    [200, 200, 50],
  );
  const len = JSON.stringify(c(0, 100_000)).length;
  assert.deepEqual(
    deltaBatches(
      Array.from({ length: 7 }, (_, i) => c(i, 100_000)),
      200,
      len * 5,
    ).map((b) => b.length),
    [5, 2],
  );
  assert.deepEqual(
    deltaBatches([c(0, 600_000)]).map((b) => b.length),
    [1],
  );
});

test("last sync summaries", () => {
  const s = (mode: string, uploaded: number, downloaded: number) =>
    lastSyncSummary({ type: "synced", mode: mode as never, uploaded, downloaded, cursor: 1 });
  assert.equal(s("merged", 1, 0), "Merged this device with your saved data and uploaded 1 item.");
  assert.equal(s("replaced-cloud", 2, 0), "Used this device as the source and saved 2 items to the cloud.");
  assert.equal(s("uploaded-snapshot", 1, 0), "Saved 1 item from this device to the cloud.");
  assert.equal(s("checkpointed-snapshot", 0, 0), "Refreshed the cloud backup so restore stays fast.");
  assert.equal(s("incremental", 0, 0), "Everything is up to date.");
  assert.equal(s("incremental", 1, 1), "Synced: sent 1 change to the cloud and brought in 1 update.");
  assert.equal(s("incremental", 0, 3), "Synced: brought in 3 updates.");
});
