// Turn engine rules that need no back-end: titles, the queue drain outcomes, stored rows as context.
import assert from "node:assert/strict";
import { test } from "node:test";
import { QueueClient, QueueDrainer, type QueueItem, type QueueSnapshot } from "../src/turns/queue";
import { cleanTitle, generateTitle } from "../src/turns/turn-title";
import { rowsToProviderMessages } from "../src/turns/turn-context";
import {
  ATTACHMENT_TEXTS,
  attachmentInfo,
  displayAttachmentFromRow,
  normalizeTurnAttachments,
  type AttachmentRow,
} from "../src/turns/attachments";
import { FakeTransport } from "./support/fake";
import { ScriptedProvider, text } from "./support/scripted-provider";

test("titles: quotes trimmed; empty, over-long or failed answers fall back to the user's text", async () => {
  const user = "Please help me plan the database migration for next week";
  assert.equal(cleanTitle(' "Database Migration Plan" ', user), "Database Migration Plan");
  assert.equal(cleanTitle("'Plan'", user), "Plan");
  assert.equal(cleanTitle("x".repeat(70), user), "Please help me plan the database migrati…");
  assert.equal(cleanTitle("  ", "Short question"), "Short question");
  assert.equal(
    await generateTitle(new ScriptedProvider([[{ type: "error", message: "HTTP 500" }]]), "m", user, "r"),
    "Please help me plan the database migrati…",
  );
  const p = new ScriptedProvider([text("Migration Plan")]);
  assert.equal(await generateTitle(p, "m", user, "Sure, here is a plan"), "Migration Plan");
  assert.equal(p.requests[0].tools.length, 0);
  assert.match(
    p.requests[0].messages[0].content as string,
    /^Generate a very short title .*\n\nUser: Please help.*\nAssistant: Sure, here is a plan$/s,
  );
});

test("stored rows become context: answers by their transcript, excluded rows left out", () => {
  const transcript = [
    { role: "assistant", content: [{ type: "tool_use", id: "t1", name: "shell", input: {} }] },
    { role: "user", content: [{ type: "tool_result", tool_use_id: "t1", content: "ok" }] },
    { role: "assistant", content: "done" },
  ];
  const rows = [
    {
      id: "1",
      conversation_id: "c",
      role: "user" as const,
      content: "q",
      tool_calls: null,
      metadata: null,
      sequence: 1,
      created_at: "",
    },
    {
      id: "2",
      conversation_id: "c",
      role: "assistant" as const,
      content: "done",
      tool_calls: null,
      metadata: JSON.stringify({ providerTranscript: transcript }),
      sequence: 2,
      created_at: "",
    },
    {
      id: "3",
      conversation_id: "c",
      role: "assistant" as const,
      content: "summary",
      tool_calls: null,
      metadata: JSON.stringify({ excludeFromContext: true }),
      sequence: 3,
      created_at: "",
    },
    {
      id: "4",
      conversation_id: "c",
      role: "assistant" as const,
      content: "plain",
      tool_calls: null,
      metadata: "{not json",
      sequence: 4,
      created_at: "",
    },
  ];
  assert.deepEqual(rowsToProviderMessages(rows), [
    { role: "user", content: "q" },
    ...transcript,
    { role: "assistant", content: "plain" },
  ]);
});

test("draining sends queued prompts one by one and reports why it stopped", async () => {
  const items: QueueItem[] = [
    { id: "a", content: "one", created_at: "", updated_at: "" },
    { id: "b", content: "two", created_at: "", updated_at: "" },
  ];
  const snap = (): QueueSnapshot => ({
    conversation_id: "c",
    is_running: false,
    queued: [...items],
    pending_steers: [],
    pending_steer_count: 0,
    interrupt_requested: false,
  });
  const t = new FakeTransport({
    turn_queue_peek: () => items[0] ?? null,
    turn_queue_snapshot: snap,
    turn_queue_ack: ({ itemId }) => (
      items.splice(
        items.findIndex((i) => i.id === itemId),
        1,
      ),
      snap()
    ),
  });
  const sent: string[] = [];
  let idle = true;
  let open = true;
  let accept = true;
  const errors: string[] = [];
  const d = new QueueDrainer(new QueueClient(t), {
    canSend: () => true,
    isOpen: () => open,
    isIdle: () => idle,
    send: async (_, item) => (accept && sent.push(item.content), accept),
    onSnapshot: () => {},
    onError: (_, m) => errors.push(m),
  });
  open = false;
  assert.equal(await d.drain("c"), "inactive_conversation");
  assert.ok(d.marked.has("c"));
  open = true;
  accept = false;
  assert.equal(await d.drain("c"), "send_rejected");
  accept = true;
  idle = false;
  assert.equal(await d.drain("c"), "busy");
  idle = true;
  assert.equal(await d.drain("c"), "drained");
  assert.deepEqual(sent, ["one", "two"]);
  assert.equal(d.marked.has("c"), false);
  assert.equal(await d.drain("c"), "empty");
  t.handlers.turn_queue_peek = () => {
    throw "queue file unreadable";
  };
  assert.equal(await d.drain("c"), "queue_read_failed");
  assert.deepEqual(errors, ["[app] failed to read queued prompt: queue file unreadable"]);
});

test("source previews: de-duplicated by address, 5 per batch, a failed batch skipped, only changed calls reported", async () => {
  const { enrichSearchLensSources } = await import("../src/turns/search-lens");
  const src = (n: number) => ({ url: `https://s${n}.example/`, title: `S${n}` });
  const calls = [
    {
      id: "a",
      name: "web_search",
      input: {},
      status: "completed" as const,
      metadata: { webSources: [src(1), src(2), src(3), src(4), src(5), src(6)] },
    },
    { id: "b", name: "web_fetch", input: {}, status: "completed" as const, metadata: { webSources: [src(1), src(7)] } },
    { id: "c", name: "shell", input: {}, status: "completed" as const, metadata: {} },
  ];
  const batches: string[][] = [];
  const t = new FakeTransport({
    tool_enrich_search_lens_sources: ({ sources }) => {
      const urls = (sources as Array<{ url: string }>).map((s) => s.url);
      batches.push(urls);
      if (urls.includes("https://s7.example/")) throw "preview service down";
      return (sources as Array<{ url: string }>).map((s) =>
        s.url === "https://s1.example/" ? { ...s, imageUrl: "https://img/1.png" } : s,
      );
    },
  });
  const changed = await enrichSearchLensSources(t, calls);
  assert.deepEqual(
    batches.map((b) => b.length),
    [5, 2],
  );
  assert.deepEqual(
    changed.map((c) => c.toolCallId),
    ["a", "b"],
  );
  assert.equal((changed[1].metadata.webSources as Array<{ imageUrl?: string }>)[0].imageUrl, "https://img/1.png");
  assert.equal((changed[1].metadata.webSources as Array<{ imageUrl?: string }>)[1].imageUrl, undefined);
});

test("goal continuations: sent in the background for a closed conversation, acknowledged unsent once their goal is gone", async () => {
  const goal = (id: string, text: string): QueueItem => ({
    id,
    content: `continue ${text}`,
    created_at: "",
    updated_at: "",
    metadata: { kind: "goal", text, createdAt: "t0" },
  });
  const items: QueueItem[] = [
    goal("g1", "old goal"),
    goal("g2", "live goal"),
    { id: "p", content: "plain", created_at: "", updated_at: "" },
  ];
  const snap = (): QueueSnapshot => ({
    conversation_id: "c",
    is_running: false,
    queued: [...items],
    pending_steers: [],
    pending_steer_count: 0,
    interrupt_requested: false,
  });
  const acked: string[] = [];
  const t = new FakeTransport({
    turn_queue_peek: () => items[0] ?? null,
    turn_queue_snapshot: snap,
    turn_queue_ack: ({ itemId }) => (
      acked.push(itemId as string),
      items.splice(
        items.findIndex((i) => i.id === itemId),
        1,
      ),
      snap()
    ),
  });
  const sent: Array<[string, boolean]> = [];
  const d = new QueueDrainer(new QueueClient(t), {
    canSend: () => true,
    isOpen: () => false,
    isIdle: () => true,
    send: async (_, item, opts) => (sent.push([item.id, !!opts?.background]), true),
    goalStillActive: async (_, item) => item.metadata?.text === "live goal",
    onSnapshot: () => {},
    onError: () => {},
  });
  // The stale goal is acknowledged only, the live one runs unseen, the plain prompt waits for the chat to open.
  assert.equal(await d.drain("c"), "inactive_conversation");
  assert.deepEqual(sent, [["g2", true]]);
  assert.deepEqual(acked, ["g1", "g2"]);
  assert.ok(d.marked.has("c"));
});

test("attachment records: a record the database would refuse fails the send by name; PDFs that need OCR go to pdf_parse", () => {
  const good = {
    id: "att_1",
    kind: "text",
    filename: "notes.md",
    storagePath: "/a/att_1/notes.md",
    sizeBytes: 12,
    source: "paste",
    metadata: { text: { lineCount: 3 } },
  };
  assert.deepEqual(
    normalizeTurnAttachments([good, good]).map((a) => [a.id, a.source, a.mimeType]),
    [["att_1", "paste", null]],
  );
  assert.equal(normalizeTurnAttachments([{ ...good, source: "somewhere" }])[0].source, "upload");
  const bad: Array<[Record<string, unknown>, string]> = [
    [{ ...good, kind: "pdf" }, "notes.md"],
    [{ ...good, storagePath: "" }, "notes.md"],
    [{ ...good, id: undefined }, "notes.md"],
    [{ ...good, sizeBytes: -1 }, "notes.md"],
    [{ kind: "image", name: "shot.png", path: "/tmp/shot.png" }, "shot.png"],
  ];
  for (const [record, name] of bad)
    assert.throws(() => normalizeTurnAttachments([good, record]), { message: ATTACHMENT_TEXTS.invalid(name) });
  const row = (over: Partial<AttachmentRow>): AttachmentRow => ({
    id: "a",
    conversation_id: "c",
    message_id: "m",
    kind: "text",
    filename: "scan.pdf",
    mime_type: "application/pdf",
    size_bytes: 10,
    storage_path: "/p",
    metadata_json: null,
    ...over,
  });
  assert.equal(
    attachmentInfo(row({ metadata_json: JSON.stringify({ document: { format: "pdf", parseWithTool: true } }) })).kind,
    "pdf",
  );
  assert.equal(attachmentInfo(row({ metadata_json: JSON.stringify({ pdfToolParsing: true }) })).pdfToolParsing, true);
  assert.equal(attachmentInfo(row({})).kind, "text");
  assert.deepEqual(
    displayAttachmentFromRow(
      row({
        kind: "image",
        filename: "a.png",
        mime_type: "image/png",
        metadata_json: JSON.stringify({ image: { width: 4, height: 3 } }),
      }),
    ),
    { id: "a", kind: "image", filename: "a.png", mimeType: "image/png", sizeBytes: 10, width: 4, height: 3 },
  );
});
