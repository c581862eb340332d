import assert from "node:assert/strict";
import { test } from "node:test";
import { scriptedTransport } from "./support/fake";
import {
  buildScoutModelInput,
  NOT_USABLE,
  parsePreflight,
  preflightPermission,
  prepareContextScoutSend,
  PREFLIGHT_STALLED,
  shouldScout,
  UNREADABLE,
  type ScanResult,
} from "../src/scout";

// A file as the back-end's scan or collection answers it.
type FoundFile = ScanResult["hits"][number];
const hit = (relativePath: string, extra: Partial<FoundFile> = {}): FoundFile => ({
  path: `/ws/${relativePath}`,
  relativePath,
  reason: "matched",
  score: 5,
  lineCount: 10,
  language: "typescript",
  excerpt: "EXCERPT",
  codeMap: [],
  codeMapText: "function f()",
  ...extra,
});

function scanOf(hits: FoundFile[]): ScanResult {
  return {
    workspacePath: "/ws",
    filesChecked: 40,
    filesSelected: hits.length,
    symbolsFound: 7,
    enabledLanguages: ["typescript"],
    hits,
    projectMap: ["src/", "test/"],
  };
}

test("preflight answers parse from a fence or the braces, and prose falls back", () => {
  const fenced = parsePreflight(
    'Here it is:\n```json\n{"refinedPrompt":"Fix x","suggestions":[{"path":"a.ts","confidence":9,"includeAs":"code-map"},{"relativePath":"b.ts","includeAs":"path-only"}],"findings":["1","2","3","4","5","6","7","8","9"]}\n```',
    3,
  );
  assert.ok(fenced.ok);
  assert.deepEqual(fenced.result.suggestions, [
    { relativePath: "a.ts", reason: "relevant to the task", confidence: 5, includeAs: "codeMap" },
    { relativePath: "b.ts", reason: "relevant to the task", confidence: 3, includeAs: "pathOnly" },
  ]);
  assert.equal(fenced.result.findings.length, 8);
  assert.equal(fenced.result.toolCalls, 3);
  assert.ok(parsePreflight('The answer is {"risks":["r"]} as shown').ok);
  assert.deepEqual(parsePreflight("I looked around and the bug is in a.ts."), { ok: false, reason: UNREADABLE });
  assert.deepEqual(parsePreflight('{"reasoning":"hm"}'), { ok: false, reason: NOT_USABLE });
});

test("when the scout runs, and what its preflight may read", () => {
  assert.ok(shouldScout({ enabled: true, workspacePath: "/ws", prompt: "fix it" }));
  assert.ok(!shouldScout({ enabled: true, workspacePath: "/ws", prompt: "/help" }));
  assert.ok(!shouldScout({ enabled: true, workspacePath: null, prompt: "fix" }));
  const ctx = { workspacePath: "/ws" };
  assert.deepEqual(preflightPermission({ name: "read_file", input: { path: ".env" } }, ctx), {
    decision: "deny",
    denyMessage: "Private file names stay blocked.",
  });
  assert.equal(preflightPermission({ name: "read_file", input: { path: "src/a.ts" } }, ctx).decision, "allow");
  assert.equal(preflightPermission({ name: "shell", input: { command: "ls" } }, ctx).decision, "deny");
  assert.equal(preflightPermission({ name: "write_file", input: { path: "a" } }, ctx).decision, "deny");
});

test("lean depth keeps four files and cuts maps at 2,400 characters", async () => {
  const long = "m".repeat(3000);
  const hits = Array.from({ length: 6 }, (_, i) => hit(`f${i}.ts`, { codeMapText: long }));
  const calls: { cmd: string; args: unknown }[] = [];
  const transport = scriptedTransport(async (cmd, args) => {
    calls.push({ cmd, args });
    if (cmd === "context_scout_scan") return scanOf(hits);
    const paths = (args.input as { paths: string[] }).paths;
    return paths.filter((p) => p !== "missing.ts").map((p) => hit(p, { codeMapText: long, score: 1 }));
  });
  const answer =
    "```json\n" +
    JSON.stringify({
      refinedPrompt: "Fix the parser.",
      suggestions: ["/ws/f1.ts", "f1.ts", "missing.ts", "f2.ts", "f3.ts", "f4.ts", "f5.ts"].map((p) => ({
        path: p,
        reason: "why " + p,
        confidence: 4,
      })),
    }) +
    "\n```";
  const out = await prepareContextScoutSend(
    {
      transport,
      preflight: async ({ onActivity }) => {
        onActivity();
        return { content: answer, toolCalls: 2 };
      },
    },
    {
      task: "parser breaks",
      workspacePath: "/ws",
      settings: { intent: "fix", depth: "lean", languages: ["typescript"] },
    },
  );
  const collect = calls.find((c) => c.cmd === "context_scout_collect_files")!;
  assert.deepEqual((collect.args as { input: { paths: string[] } }).input.paths, [
    "f1.ts",
    "missing.ts",
    "f2.ts",
    "f3.ts",
  ]);
  assert.deepEqual(out.metadata.paths, ["f1.ts", "f2.ts", "f3.ts"]);
  assert.equal(out.hits[0].score, 40);
  assert.equal(out.metadata.mode, "agentic");
  assert.equal(out.summary, "Checked 40 files. Picked 3. Mapped 7 symbols. Prepared task brief with 3 file hints.");
  assert.ok(out.modelInputContent.includes("## Task brief\nFix the parser."));
  assert.ok(out.modelInputContent.includes("m".repeat(2400) + "\n[truncated]"));
  assert.ok(!out.modelInputContent.includes("m".repeat(2401)));
  assert.ok(!out.modelInputContent.includes("EXCERPT"));
  assert.equal((calls[0].args as { input: { seedOnly: boolean; maxResults: number } }).input.seedOnly, true);
  assert.equal((calls[0].args as { input: { maxResults: number } }).input.maxResults, 4);
});

test("a prose or stalled preflight falls back to the scan with its reason", async () => {
  const transport = scriptedTransport(() => scanOf([hit("a.ts"), hit("b.ts", { codeMapText: "" })]));
  const settings = { intent: "plan" as const, depth: "balanced" as const, languages: [] };
  const prose = await prepareContextScoutSend(
    { transport, preflight: async () => ({ content: "Looks like a.ts.", toolCalls: 1 }) },
    { task: "add x", workspacePath: "/ws", settings },
  );
  assert.deepEqual(
    [prose.metadata.mode, prose.metadata.modelScout.status, prose.metadata.modelScout.reason],
    ["scan", "failed", UNREADABLE],
  );
  assert.equal(prose.summary, "Checked 40 files. Picked 2. Mapped 7 symbols.");
  const stalled = await prepareContextScoutSend(
    {
      transport,
      idleMs: 10,
      preflight: ({ signal }) =>
        new Promise((_, reject) => signal!.addEventListener("abort", () => reject(new Error("aborted")))),
    },
    { task: "add x", workspacePath: "/ws", settings },
  );
  assert.equal(stalled.metadata.modelScout.reason, PREFLIGHT_STALLED);
  const none = await prepareContextScoutSend({ transport }, { task: "add x", workspacePath: "/ws", settings });
  assert.equal(none.metadata.modelScout.status, "skipped");
  const text = buildScoutModelInput({
    task: "t",
    intent: "plan",
    depth: "balanced",
    scan: scanOf([]),
    hits: [],
    languages: [],
  });
  assert.ok(text.includes("- No close file matches were found. Use the project map as weak orientation only."));
  assert.ok(
    prose.modelInputContent.includes("### 2. b.ts\nReason: matched\nLines: 10\nLanguage: typescript\nCode map: none."),
  );
});
