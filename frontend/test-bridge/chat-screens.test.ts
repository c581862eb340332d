// The conversation view's screens against the real back-end: files attached in the composer, the
// allowed folders and the network guard, the chat's folder, the search over all chats and putting
// back the files a turn changed.
import assert from "node:assert/strict";
import { createServer, type Server } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { runLegacyMigrations } from "../src/db/legacy";
import { AppDatabase, DbContext, getSetting, type SqlSession } from "../src/db/session";
import {
  DEFAULT_MOUNT_ALLOWLIST,
  MANAGED_WORKSPACES,
  readMountAllowlist,
  saveMountAllowlist,
  withAllowedRoot,
} from "../src/permissions/mount-allowlist";
import { readNetworkGuard, refreshNetworkGuardBundle, saveNetworkGuard } from "../src/permissions/network-guard";
import { fromBase64 } from "../src/platform/http";
import { discardAttachment, imagePreview, prepareFromPage, prepareFromPath } from "../src/turns/attachment-prepare";
import { insertUserMessageWithAttachments } from "../src/turns/attachments";
import { checkpointFileCount, restoreCheckpoint, restoreSummary } from "../src/turns/checkpoints";
import { createConversation } from "../src/turns/conversation-db";
import {
  fetchAroundHit,
  freshnessText,
  historyFreshness,
  reindexHistory,
  searchHistory,
} from "../src/turns/history-search";
import { newId } from "../src/turns/ids";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { realEnv } from "../test/support/real-env";

// A 2×1 PNG (one red, one blue pixel).
const PNG = fromBase64(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP4zwAE/wEHAAH/4iOeWQAAAABJRU5ErkJggg==",
);
const BUNDLE = {
  schema_version: 1,
  metadata: { revision: "test:2", updated_at: "2026-12-18T00:00:00.000Z", source: "loopback" },
  presets: {
    recommended: { exact_hosts: ["tracker.example.com"] },
    privacy: { extends: "recommended" },
    strict: { extends: "privacy" },
  },
};

let bridge: BridgeProcess;
let db: SqlSession;
let dir: string;
let bundleServer: Server;
let bundleStatus = 200;
before(async () => {
  bundleServer = createServer((_, res) => {
    res.writeHead(bundleStatus, { "Content-Type": "application/json" });
    res.end(bundleStatus === 200 ? JSON.stringify(BUNDLE) : "{}");
  });
  await new Promise<void>((r) => bundleServer.listen(0, "127.0.0.1", r));
  const port = (bundleServer.address() as AddressInfo).port;
  bridge = await startBridge({ env: { VELDRAORLIX_NETWORK_GUARD_BUNDLE_URL: `http://127.0.0.1:${port}/bundle.json` } });
  db = await new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {})).get();
  dir = mkdtempSync(join(tmpdir(), "vf-chat-screens-"));
});
after(async () => {
  await bridge?.stop();
  bundleServer?.close();
  rmSync(dir, { recursive: true, force: true });
});

test("files attached from the chooser, dropped and pasted are prepared by kind, previewed and removed", async () => {
  const t = bridge.transport;
  const notes = join(dir, "заметки.md");
  writeFileSync(notes, "# План\nкупить молоко\n");
  writeFileSync(join(dir, "снимок.png"), PNG);
  const [text] = await prepareFromPath(t, notes);
  assert.deepEqual(
    [text.kind, text.filename, text.source, (text.metadata?.text as { lineCount: number }).lineCount],
    ["text", "заметки.md", "upload", 2],
  );
  const [image] = await prepareFromPath(t, join(dir, "снимок.png"));
  assert.deepEqual([image.kind, image.metadata?.image], ["image", { width: 2, height: 1, animated: false }]);
  assert.match(await imagePreview(t, image.storagePath), /^data:image\/png;base64,/);

  const pasted = await prepareFromPage(t, { name: "", type: "image/png", bytes: PNG }, "paste");
  assert.deepEqual([pasted[0].kind, pasted[0].filename, pasted[0].source], ["image", "pasted-image.png", "paste"]);
  const pastedText = await prepareFromPage(
    t,
    { name: "клип.txt", type: "text/plain", bytes: new TextEncoder().encode("привет") },
    "paste",
  );
  const dropped = await prepareFromPage(t, { name: "схема.png", type: "image/png", bytes: PNG }, "drop");
  const droppedText = await prepareFromPage(
    t,
    { name: "лог.txt", type: "", bytes: new TextEncoder().encode("строка\n") },
    "drop",
  );
  assert.deepEqual(
    [pastedText, dropped, droppedText].map((l) => [l[0].kind, l[0].source]),
    [
      ["text", "paste"],
      ["image", "drop"],
      ["text", "drop"],
    ],
  );

  // Removing a file before sending deletes its stored copy; its preview is then gone.
  assert.equal(await discardAttachment(t, dropped[0].storagePath), null);
  assert.equal(existsSync(dropped[0].storagePath), false);
  await assert.rejects(imagePreview(t, dropped[0].storagePath), /Image is no longer available/);

  // Refusals keep their texts: a missing file, bytes that are no image, Base64 that does not decode.
  await assert.rejects(prepareFromPath(t, join(dir, "нет.txt")), /Could not read file/);
  await assert.rejects(prepareFromPath(t, join(dir, "нет.png")), /Could not read image/);
  await assert.rejects(prepareFromPath(t, join(dir, "нет.pdf")), /Could not read file/);
  await assert.rejects(
    prepareFromPage(t, { name: "x.png", type: "image/png", bytes: new Uint8Array([1, 2, 3]) }, "paste"),
  );
  await assert.rejects(
    t.invoke("attachment_prepare_image_file_from_base64", { input: { filename: "x.png", data: "not base64!" } }),
    /This file cannot be attached/,
  );
  await assert.rejects(
    t.invoke("attachment_prepare_text_file_from_base64", { input: { filename: "x.txt", data: "@@" } }),
    /This file cannot be attached/,
  );
  await assert.rejects(
    t.invoke("attachment_prepare_document_file_from_base64", { input: { filename: "x.pdf", data: "@@" } }),
    /This file cannot be attached/,
  );
  await assert.rejects(
    bridge.transport.misuse("attachment_prepare_text_file_from_bytes", { input: { filename: "x.txt" } }),
  );
  await assert.rejects(bridge.transport.misuse("attachment_delete_stored_file", {}));
});

test("a document from a path is prepared into its parts", async () => {
  // A tiny PDF whose one page says "Hello".
  const pdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj " +
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 100]/Contents 4 0 R/Resources<</Font<</F1 5 0 R>>>>>>endobj " +
    "4 0 obj<</Length 37>>stream\nBT /F1 18 Tf 20 40 Td (Hello) Tj ET\nendstream endobj " +
    "5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  writeFileSync(join(dir, "отчёт.pdf"), pdf);
  const parts = await prepareFromPath(bridge.transport, join(dir, "отчёт.pdf"));
  assert.ok(parts.length >= 1);
  assert.equal(parts[0].filename.startsWith("отчёт"), true);
  const fromPage = await prepareFromPage(
    bridge.transport,
    { name: "отчёт.pdf", type: "application/pdf", bytes: new TextEncoder().encode(pdf) },
    "drop",
  );
  assert.ok(fromPage.length >= 1);
});

test("an allowed folder replaces the allow-everything default, is stored for the next start and bounds the file tools", async () => {
  const t = bridge.transport;
  const env = realEnv();
  // What the start-up hands over when nothing is stored.
  await saveMountAllowlist(db, env, t, DEFAULT_MOUNT_ALLOWLIST);
  const before = await readMountAllowlist(t);
  const managed = before.allowed_roots.filter((r) => r.description === MANAGED_WORKSPACES).map((r) => r.path);
  assert.deepEqual([before.allowed_roots.map((r) => r.path), managed.length], [["*", ...managed], 1]);
  const project = join(dir, "проект");
  mkdirSync(project);
  writeFileSync(join(project, "a.txt"), "внутри\n");
  const next = withAllowedRoot(before, project, false);
  assert.deepEqual(
    next.allowed_roots.map((r) => [r.path, r.read_write]),
    [
      [managed[0], true],
      [project, false],
    ],
  );
  await saveMountAllowlist(db, env, t, next);
  assert.deepEqual(
    (await readMountAllowlist(t)).allowed_roots.map((r) => r.path),
    [...managed, project],
  );
  assert.deepEqual(await getSetting(db, "mount_allowlist"), next);
  assert.match(await t.invoke("tool_read_file", { path: "a.txt", workspaceRoot: project }), /внутри/);
  assert.match(
    await t.invoke("tool_read_file", { path: "x.txt", workspaceRoot: dir }),
    /"success":false.*not under any allowed root/,
  );
  await assert.rejects(t.misuse("set_mount_allowlist", { allowlist: { allowed_roots: "all" } }));
  await saveMountAllowlist(db, env, t, before);
});

test("the network guard's settings are applied and stored; the rule list is updated from its address", async () => {
  const t = bridge.transport;
  const env = realEnv();
  const config = await readNetworkGuard(t);
  await saveNetworkGuard(db, env, t, {
    ...config,
    enabled: true,
    preset_id: "strict",
    custom_deny_hosts: ["blocked.example.org"],
  });
  const saved = await readNetworkGuard(t);
  assert.deepEqual(
    [saved.enabled, saved.preset_id, saved.custom_deny_hosts],
    [true, "strict", ["blocked.example.org"]],
  );
  const refreshed = await refreshNetworkGuardBundle(db, env, t);
  assert.equal(refreshed.bundle_metadata?.revision, "test:2");
  assert.equal(
    (await getSetting<{ bundle_metadata: { source: string } }>(db, "network_guard"))?.bundle_metadata.source,
    "loopback",
  );
  bundleStatus = 500;
  await assert.rejects(refreshNetworkGuardBundle(db, env, t), /HTTP 500/);
  bundleStatus = 200;
  await assert.rejects(t.misuse("set_network_guard_config", { config: { enabled: "yes" } }));
});

test("the chat's folder: the back-end's current folder follows the choice; only a chat's own folder is deleted", async () => {
  const t = bridge.transport;
  const folder = join(dir, "папка");
  mkdirSync(folder);
  await t.invoke("set_workspace", { path: folder });
  assert.equal(await t.invoke("get_workspace"), folder);
  await assert.rejects(t.invoke("set_workspace", { path: join(dir, "нет") }), /Invalid path/);
  const id = newId();
  const managed = await t.invoke("ensure_managed_chat_workspace", { conversationId: id });
  writeFileSync(join(managed, "f.txt"), "x");
  await assert.rejects(
    t.invoke("delete_managed_chat_workspace", { conversationId: id, workspacePath: folder }),
    /not managed by this chat/,
  );
  assert.equal(existsSync(folder), true);
  assert.equal(await t.invoke("delete_managed_chat_workspace", { conversationId: id, workspacePath: managed }), null);
  assert.equal(existsSync(managed), false);
});

test("a word from an earlier chat is found after a rebuild and read back with the messages around it", async () => {
  const t = bridge.transport;
  const id = newId();
  await createConversation(db, id, { title: "Поездка в Киото" });
  const said = ["Что взять в поездку?", "Возьмите зонтик и удобную обувь.", "А где поесть рамэн?"];
  const ids: string[] = [];
  for (const content of said) {
    const mid = newId();
    ids.push(mid);
    await insertUserMessageWithAttachments(db, { id: mid, conversationId: id, content, metadata: null }, []);
  }
  assert.match(await reindexHistory(t), /Search index rebuilt: \d+ messages?\./);
  const hits = await searchHistory(t, "зонтик");
  assert.equal(hits[0]?.conversationId, id);
  assert.equal(hits[0].messageId, ids[1]);
  const around = await fetchAroundHit(t, hits[0]);
  assert.deepEqual(
    [around.conversationTitle, around.anchorMessageId, around.messages.map((m) => m.content)],
    ["Поездка в Киото", ids[1], said],
  );
  assert.deepEqual(await searchHistory(t, "небоскрёб"), []);
  await assert.rejects(t.misuse("chat_history_search", {}));
  await assert.rejects(t.invoke("chat_history_fetch", { request: { conversationId: "" } }));
  // Without the embedding model the index reports nothing to search by meaning.
  const fresh = await historyFreshness(t);
  assert.deepEqual([fresh.installed, fresh.totalMessages], [false, 0]);
  assert.equal(freshnessText(fresh), "Search by meaning is not installed: the search finds words only.");
});

test("a turn's recorded files are counted and put back: changed bytes restored, a created file removed", async () => {
  const t = bridge.transport;
  const conversationId = newId();
  const turnId = newId();
  const kept = join(dir, "файл.txt");
  const created = join(dir, "новый.txt");
  writeFileSync(kept, "до\n");
  await t.invoke("checkpoint_turn_files", { conversationId, turnId, paths: [kept, created] });
  writeFileSync(kept, "после\n");
  writeFileSync(created, "создан\n");
  assert.equal(await checkpointFileCount(t, conversationId, turnId), 2);
  assert.equal(await checkpointFileCount(t, conversationId, newId()), 0);
  const result = await restoreCheckpoint(t, conversationId, turnId);
  assert.deepEqual([result.restored, result.deleted], [[kept], [created]]);
  assert.equal(restoreSummary(result), "Restored 1 file, removed 1 file the turn created.");
  assert.equal(readFileSync(kept, "utf8"), "до\n");
  assert.equal(existsSync(created), false);
  await assert.rejects(t.misuse("turn_checkpoint_file_count", { conversationId }));
  await assert.rejects(t.misuse("restore_turn_checkpoint", { conversationId }));
});
