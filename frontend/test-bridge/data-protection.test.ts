// Data protection with the generated redaction model installed in the real back-end.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { cpSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext, getSetting } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { sendWithDataProtection, type DataProtectionDeps } from "../src/data-protection";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { startModelServer, type ModelServer } from "../test/support/model-server";

const FILES = ["config.json", "tokenizer.json", "tokenizer_config.json", "viterbi_calibration.json", "onnx/model_q4f16.onnx",
  "onnx/model_q4f16.onnx_data"];
let bridge: BridgeProcess;
let server: ModelServer;
let models: string;
let deps: DataProtectionDeps;

function find(dir: string, name: string): string | null {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isFile() && e.name === name) return p;
    if (e.isDirectory()) { const hit = find(p, name); if (hit) return hit; }
  }
  return null;
}

before(async () => {
  models = mkdtempSync(join(tmpdir(), "vf-dp-models-"));
  execFileSync("/usr/bin/python3", [resolve("../tests/fixtures/models/make_models.py"), models], { stdio: "inherit" });
  const redact = join(models, "redact");
  const assets = FILES.map((f) => {
    const bytes = readFileSync(join(redact, f));
    return { relative_path: f, size: bytes.length, sha256: createHash("sha256").update(bytes).digest("hex") };
  });
  process.env.VF_FE_BRIDGE_DP_ASSETS = JSON.stringify(assets);
  [bridge, server] = await Promise.all([startBridge(), startModelServer()]);
  const appDb = new AppDatabase(new DbContext(bridge.transport), (d) => runLegacyMigrations(d).then(() => {}));
  await appDb.prepare();
  const db = await appDb.get();
  // Install the bundle where the back-end keeps it: beside the database, as the install flow leaves it.
  const dataDir = dirname(find(bridge.home, "veldra-fenn.db")!);
  const target = join(dataDir, "data-protection", "openai-privacy-filter", "q4f16");
  mkdirSync(dirname(target), { recursive: true });
  cpSync(redact, target, { recursive: true });
  writeFileSync(join(target, "manifest.json"), JSON.stringify({ model_id: "openai/privacy-filter", variant: "q4f16",
    downloaded_at: new Date().toISOString(), assets: assets.map((a) => ({ relative_path: a.relative_path, sha256: a.sha256, bytes: a.size })) }));
  deps = { transport: bridge.transport, db, sleep: async () => {} };
});
after(async () => {
  await Promise.all([bridge?.stop(), server?.stop()]);
  if (models) rmSync(models, { recursive: true, force: true });
});

async function postToModel(text: string): Promise<void> {
  const res = await fetch(`${server.url}/v1/chat/completions`, { method: "POST", headers: { "content-type": "application/json" },
    body: JSON.stringify({ model: "m", stream: false, messages: [{ role: "user", content: text }] }) });
  await res.arrayBuffer();
}

test("two redactions merge by their larger count and no originals are kept", async () => {
  assert.equal((await bridge.transport.invoke<{ ready: boolean }>("data_protection_status")).ready, true);
  const sent: string[] = [];
  const r = await sendWithDataProtection(deps, {
    sourceText: "mail me at bob@example.com",
    modelInputContent: "mail me at bob@example.com and bob@example.com",
  }, async (p) => { sent.push(p.modelInputContent); await postToModel(p.modelInputContent); return p; });
  assert.ok(r.ok);
  assert.deepEqual(sent, ["mail me at [redacted: private email] and [redacted: private email]"]);
  const meta = r.value.userMetadata.dataProtection;
  assert.equal(meta.spanCount, 2);
  assert.deepEqual(meta.categories, ["private_email"]);
  assert.equal(meta.originalsPersisted, false);
  assert.ok(!JSON.stringify(meta).includes("bob@example.com"));
  assert.equal(r.value.persistedUserContent, "mail me at [redacted: private email]");
  const stats = await getSetting<{ promptsChecked: number; privateItemsRedacted: number }>(deps.db!, "data_protection_stats");
  assert.deepEqual([stats?.promptsChecked, stats?.privateItemsRedacted], [1, 2]);
});

test("with the check failing nothing is sent", async () => {
  const dataDir = dirname(find(bridge.home, "veldra-fenn.db")!);
  rmSync(join(dataDir, "data-protection"), { recursive: true, force: true });
  let sent = 0;
  const r = await sendWithDataProtection(deps, { sourceText: "mail me at bob@example.com" },
    async (p) => { sent++; await postToModel(p.modelInputContent); });
  assert.deepEqual(r, { ok: false, text: "Data Protection could not check this prompt. Nothing was sent." });
  assert.equal(sent, 0);
  assert.ok(statSync(dataDir).isDirectory());
});
