// The helpers behind the composer's attachments, the allowed folders, the network guard, the
// history settings and the turn restore.
import assert from "node:assert/strict";
import { test } from "node:test";
import { DEFAULT_MOUNT_ALLOWLIST, withAllowedRoot } from "../src/permissions/mount-allowlist";
import { hostList } from "../src/permissions/network-guard";
import { attachmentKind, prepareFromPage } from "../src/turns/attachment-prepare";
import { restoreSummary } from "../src/turns/checkpoints";
import { freshnessText, type HistoryFreshness } from "../src/turns/history-search";
import { FakeTransport } from "./support/fake";

test("a file's preparation follows its declared type, else its name", () => {
  const cases: Array<[string, string | null, string]> = [
    ["снимок.PNG", null, "image"],
    ["x", "image/webp", "image"],
    ["отчёт.pdf", null, "document"],
    ["a.docx", "", "document"],
    ["doc", "application/pdf", "document"],
    ["заметки.md", "text/markdown", "text"],
    ["Makefile", null, "text"],
    ["png", null, "text"],
  ];
  for (const [name, mime, kind] of cases) assert.equal(attachmentKind(name, mime), kind, name);
});

test("a pasted image goes as bytes under a made-up name, a dropped file as Base64 with its own", async () => {
  const prepared = (kind: string) => (a: Record<string, unknown>) => {
    const input = a.input as Record<string, unknown>;
    return {
      id: `id-${kind}`,
      kind: kind === "image" ? "image" : "text",
      source: input.source,
      filename: input.filename,
      mimeType: input.mimeType ?? null,
      sizeBytes: 3,
      storagePath: `/att/${kind}`,
      sha256: "00",
      metadata: {},
    };
  };
  const t = new FakeTransport({
    attachment_prepare_image_file_from_bytes: prepared("image"),
    attachment_prepare_text_file_from_base64: prepared("text"),
  });
  const bytes = new Uint8Array([0xd0, 0xbf, 0x0a]);
  const [img] = await prepareFromPage(t, { name: "", type: "image/jpeg", bytes }, "paste");
  const [txt] = await prepareFromPage(t, { name: "п.txt", type: "", bytes }, "drop");
  assert.deepEqual(
    [img.filename, img.source, txt.filename, txt.source],
    ["pasted-image.jpeg", "paste", "п.txt", "drop"],
  );
  assert.deepEqual(
    t.calls.map((c) => [
      c.cmd,
      (c.args.input as Record<string, unknown>).bytes ?? (c.args.input as Record<string, unknown>).data,
    ]),
    [
      ["attachment_prepare_image_file_from_bytes", [0xd0, 0xbf, 0x0a]],
      ["attachment_prepare_text_file_from_base64", "0L8K"],
    ],
  );
});

test("an added folder replaces the allow-everything default and a repeated one changes its access", () => {
  const one = withAllowedRoot(DEFAULT_MOUNT_ALLOWLIST, " /home/я/проект ", true);
  assert.deepEqual(one.allowed_roots, [{ path: "/home/я/проект", read_write: true }]);
  assert.deepEqual(one.blocked_patterns, DEFAULT_MOUNT_ALLOWLIST.blocked_patterns);
  const two = withAllowedRoot(withAllowedRoot(one, "/srv", true), "/home/я/проект", false);
  assert.deepEqual(
    two.allowed_roots.map((r) => [r.path, r.read_write]),
    [
      ["/srv", true],
      ["/home/я/проект", false],
    ],
  );
  assert.deepEqual(hostList("a.com, b.org\n\n a.com \n*.трекер.рф"), ["a.com", "b.org", "*.трекер.рф"]);
});

test("restore and index summaries", () => {
  assert.equal(restoreSummary({ restored: ["/a"], deleted: [], skipped: [] }), "Restored 1 file.");
  assert.equal(
    restoreSummary({ restored: ["/a", "/b"], deleted: ["/c"], skipped: ["/d"] }),
    "Restored 2 files, removed 1 file the turn created, left 1 file it could not copy.",
  );
  assert.equal(restoreSummary({ restored: [], deleted: [], skipped: [] }), "Nothing to put back.");
  const f: HistoryFreshness = {
    installed: true,
    indexReady: true,
    totalConversations: 3,
    indexedConversations: 2,
    pendingConversations: 1,
    totalMessages: 10,
    indexedMessages: 7,
    pendingMessages: 3,
    totalChunks: 10,
    indexedChunks: 7,
    pendingChunks: 3,
    storedChunks: 7,
    storedSources: 7,
    lastIndexedAt: null,
    lastSourceUpdatedAt: null,
  };
  assert.equal(freshnessText(f), "Search by meaning covers 7 of 10 messages in 2 of 3 chats, 3 waiting.");
  assert.equal(
    freshnessText({ ...f, installed: false }),
    "Search by meaning is not installed: the search finds words only.",
  );
});
