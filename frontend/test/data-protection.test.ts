import assert from "node:assert/strict";
import { test } from "node:test";
import { scriptedTransport } from "./support/fake";
import {
  protectToolOutput,
  buildDisplayParts,
  categoryName,
  displayLabel,
  readStats,
  replacementText,
  sendWithDataProtection,
  statsSummary,
  type DataProtectionDeps,
  type RedactionResult,
} from "../src/data-protection";

// A stand-in for the redaction command: hides a few names and every e-mail address, and reports
// its spans in UTF-8 bytes as the back-end does.
const byteOffset = (text: string, unit: number) => Buffer.byteLength(text.slice(0, unit), "utf8");
function fakeRedactor(opts: { ready?: boolean; fail?: boolean } = {}) {
  const calls: string[] = [];
  const transport = scriptedTransport(async (cmd, args) => {
    calls.push(cmd);
    if (cmd === "data_protection_status") return { ready: opts.ready ?? true };
    if (opts.fail) throw "Data Protection task failed: model missing";
    const text = String(args.text);
    const found = [...text.matchAll(/Alice|Алиса Петрова|王芳|Ana🌸Li|[\w.]+@[\w.]+/gu)].map((m) => ({
      start: m.index!,
      end: m.index! + m[0].length,
      score: 0.9,
      label: m[0].includes("@") ? "private_email" : "private_person",
    }));
    let redacted = text;
    for (const s of [...found].reverse())
      redacted = redacted.slice(0, s.start) + `[${s.label}]` + redacted.slice(s.end);
    const spans = found.map((s) => ({ ...s, start: byteOffset(text, s.start), end: byteOffset(text, s.end) }));
    return {
      redacted_text: redacted,
      changed: spans.length > 0,
      spans,
      model: { id: "m1", variant: "q4" },
    } satisfies RedactionResult;
  });
  return { calls, transport };
}

function memoryDb() {
  const settings = new Map<string, string>();
  return {
    settings,
    async select(_sql: string, values: unknown[] = []) {
      const v = settings.get(String(values[0]));
      return (v === undefined ? [] : [{ value: v }]) as never[];
    },
    async execute(_sql: string, values: unknown[] = []) {
      settings.set(String(values[0]), String(values[1]));
      return { rowsAffected: 1 } as never;
    },
  };
}

const noWait = { sleep: async () => {} };

test("labels, categories and replacements", () => {
  assert.deepEqual(
    [displayLabel("private_person_name"), displayLabel("private_bank-iban"), displayLabel("secret")],
    ["PERSON", "BANK_IBAN", "SECRET"],
  );
  assert.deepEqual(
    [categoryName("private_api_key"), categoryName("private_bank_iban"), categoryName("private_url")],
    ["API Key", "Bank Iban", "URL"],
  );
  assert.equal(replacementText("private_phone_number"), "[redacted: phone number]");
  assert.equal(replacementText("private_"), "[redacted: private data]");
  const parts = buildDisplayParts(
    "Hi Alice!",
    [
      { start: 3, end: 8, label: "private_person" },
      { start: 4, end: 6, label: "x" },
      { start: 8, end: 8, label: "y" },
    ],
    false,
  );
  assert.deepEqual(parts.displayParts, [
    { type: "text", text: "Hi " },
    { type: "redaction", label: "private_person", displayLabel: "PERSON" },
    { type: "text", text: "!" },
  ]);
  assert.equal(
    buildDisplayParts("Hi Alice!", [{ start: 2, end: 8, label: "p" }], true).displayParts[1].type === "redaction" &&
      (
        buildDisplayParts("Hi Alice!", [{ start: 2, end: 8, label: "p" }], true).displayParts[1] as {
          originalValue?: string;
        }
      ).originalValue,
    "Alice",
  );
});

test("a prompt redacted twice counts each hidden value by its larger count", async () => {
  const { calls, transport } = fakeRedactor();
  const db = memoryDb();
  const deps: DataProtectionDeps = { transport, db, ...noWait };
  const sent: string[] = [];
  const r = await sendWithDataProtection(
    deps,
    {
      sourceText: "Ask Alice at a@x.org",
      modelInputContent: "Brief: Alice, Alice and a@x.org",
    },
    async (p) => {
      sent.push(p.modelInputContent);
      return p;
    },
  );
  assert.ok(r.ok);
  assert.deepEqual(calls, ["data_protection_status", "data_protection_redact_text", "data_protection_redact_text"]);
  assert.deepEqual(sent, ["Brief: [private_person], [private_person] and [private_email]"]);
  const meta = r.value.userMetadata.dataProtection;
  assert.equal(meta.spanCount, 3);
  assert.deepEqual(meta.categories, ["private_email", "private_person"]);
  assert.equal(r.value.persistedUserContent, "Ask [private_person] at [private_email]");
  assert.equal(meta.originalsPersisted, false);
  assert.ok(!JSON.stringify(meta.displayParts).includes("Alice"));
  assert.ok(!JSON.stringify(meta.displayParts).includes("a@x.org"));
  const stats = readStats(JSON.parse(db.settings.get("data_protection_stats")!));
  assert.deepEqual(
    [stats.promptsChecked, stats.promptsProtected, stats.privateItemsRedacted, stats.categories],
    [1, 1, 3, { private_person: 2, private_email: 1 }],
  );
  assert.deepEqual(statsSummary(stats), { protectionRate: 100, topCategory: "private_person" });

  calls.length = 0;
  const once = await sendWithDataProtection(deps, { sourceText: "Alice", persistOriginals: true }, async (p) => p);
  assert.ok(once.ok);
  assert.equal(calls.filter((c) => c === "data_protection_redact_text").length, 1);
  assert.deepEqual(once.value.userMetadata.dataProtection.displayParts, [
    { type: "redaction", label: "private_person", displayLabel: "PERSON", originalValue: "Alice" },
  ]);
});

test("spans in UTF-8 bytes cut non-ASCII text at the right characters", async () => {
  const { transport } = fakeRedactor();
  const text = "Привет, я Алиса Петрова 🙂, 我的朋友王芳 и Ana🌸Li — пишите: alice@example.com!";
  const r = await sendWithDataProtection(
    { transport, ...noWait },
    { sourceText: text, persistOriginals: true },
    async (p) => p,
  );
  assert.ok(r.ok);
  const parts = r.value.userMetadata.dataProtection.displayParts;
  assert.deepEqual(
    parts.map((p) => (p.type === "text" ? p.text : `<${p.originalValue}>`)).join(""),
    "Привет, я <Алиса Петрова> 🙂, 我的朋友<王芳> и <Ana🌸Li> — пишите: <alice@example.com>!",
  );
  const redactions = r.value.userMetadata.dataProtection.redactions;
  assert.deepEqual(
    redactions.map((x) => text.slice(x.start, x.end)),
    ["Алиса Петрова", "王芳", "Ana🌸Li", "alice@example.com"],
  );

  // An offset inside a character widens the span to the whole character.
  const { utf8SpansToUtf16 } = await import("../src/data-protection");
  assert.deepEqual(
    utf8SpansToUtf16("aПb🙂c", [
      { start: 2, end: 5, label: "x" },
      { start: 0, end: 99, label: "y" },
    ]),
    [
      { start: 1, end: 5, label: "x" },
      { start: 0, end: 6, label: "y" },
    ],
  );
});

test("the check fails closed", async () => {
  const cases: [ReturnType<typeof fakeRedactor>, AbortSignal | undefined, string][] = [
    [fakeRedactor({ ready: false }), undefined, "Data Protection could not check this prompt. Nothing was sent."],
    [fakeRedactor({ fail: true }), undefined, "Data Protection could not check this prompt. Nothing was sent."],
    [fakeRedactor(), AbortSignal.abort(), "Data Protection check stopped. Nothing was sent."],
  ];
  for (const [{ transport }, signal, text] of cases) {
    let sent = 0;
    const r = await sendWithDataProtection({ transport, ...noWait }, { sourceText: "Alice", signal }, async () => {
      sent++;
    });
    assert.deepEqual(r, { ok: false, text });
    assert.equal(sent, 0);
  }
  // Stopped during the preview wait.
  const ctl = new AbortController();
  let sent = 0;
  const pending = sendWithDataProtection(
    { transport: fakeRedactor().transport },
    { sourceText: "Alice", previewMinMs: 720, signal: ctl.signal },
    async () => {
      sent++;
    },
  );
  setTimeout(() => ctl.abort(), 20);
  assert.deepEqual(await pending, { ok: false, text: "Data Protection check stopped. Nothing was sent." });
  assert.equal(sent, 0);
});

test("statistics read bad values as zero and null", () => {
  const s = readStats({
    promptsChecked: "x",
    toolOutputsChecked: 4,
    toolOutputsProtected: 1,
    lastRunAt: "nope",
    categories: { a: 2, b: 2, c: -1 },
  });
  assert.deepEqual([s.promptsChecked, s.lastRunAt, s.categories], [0, null, { a: 2, b: 2 }]);
  assert.deepEqual(statsSummary(s), { protectionRate: 25, topCategory: "a" });
});

test("tool outputs are redacted part by part and withheld when the check fails", async () => {
  const { transport } = fakeRedactor();
  const r = await protectToolOutput({ transport }, [
    { type: "text", text: "from Alice" },
    { type: "image", data: "x" } as never,
    { type: "text", text: "  " },
  ]);
  assert.deepEqual(r, {
    content: [
      { type: "text", text: "from [private_person]" },
      { type: "image", data: "x" },
      { type: "text", text: "  " },
    ],
    isError: false,
    changed: true,
  });
  const failed = await protectToolOutput({ transport: fakeRedactor({ fail: true }).transport }, "from Alice");
  assert.deepEqual(failed, {
    content: "Data Protection could not check this tool output, so it was withheld.",
    isError: true,
    changed: false,
  });
});

test("tool-output checks: live results count in the statistics, re-checks and repeats come from the cache", async () => {
  const { toolOutputProtector, ToolOutputRedactionCache, NOT_SET_UP } = await import("../src/data-protection");
  const r = fakeRedactor();
  const db = memoryDb();
  const cache = new ToolOutputRedactionCache(3);
  const protect = toolOutputProtector({ transport: r.transport, db }, cache);
  assert.equal(
    await protect("mail bob@example.com", undefined, { toolCallId: "a", live: true }),
    "mail [private_email]",
  );
  // The same output again, and the redacted text the model already saw: no second check.
  assert.equal(
    await protect("mail bob@example.com", undefined, { toolCallId: "a", live: true }),
    "mail [private_email]",
  );
  assert.equal(
    await protect("mail [private_email]", undefined, { toolCallId: "a", live: false }),
    "mail [private_email]",
  );
  // An older result checked again does not count; a new call with the same text is checked.
  assert.equal(await protect("Alice wrote", undefined, { toolCallId: "old", live: false }), "[private_person] wrote");
  assert.equal(
    await protect("mail bob@example.com", undefined, { toolCallId: "b", live: true }),
    "mail [private_email]",
  );
  assert.deepEqual(r.calls, [
    "data_protection_status",
    "data_protection_redact_text",
    "data_protection_redact_text",
    "data_protection_redact_text",
  ]);
  const stats = readStats(JSON.parse(db.settings.get("data_protection_stats")!));
  assert.deepEqual(
    [stats.toolOutputsChecked, stats.toolOutputsProtected, stats.privateItemsRedacted, stats.categories],
    [2, 2, 2, { private_email: 2 }],
  );
  assert.ok(cache.size <= 3);
  // Not set up: every check fails, so the step loop withholds the raw output.
  const off = toolOutputProtector(
    { transport: fakeRedactor({ ready: false }).transport },
    new ToolOutputRedactionCache(),
  );
  await assert.rejects(off("x", undefined, { toolCallId: "c", live: true }), { message: NOT_SET_UP });
  await assert.rejects(off("y", undefined, { toolCallId: "d", live: true }), { message: NOT_SET_UP });
});
