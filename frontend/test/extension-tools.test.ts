// Extension tools on the step loop's seam, from a fake extension platform: merged into a turn's
// tools, overriding, preapproved, run with the turn's knowledge sources, refused.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { ExtensionAgentTool, ExtensionToolPlatform, ExtensionToolRequest } from "../src/tools/extension-tools";
import { registerCatalogTools } from "../src/tools/register";
import { runStepLoop } from "../src/turns/step-loop";
import { stepLoopInput } from "./support/records";
import { ToolRegistry } from "../src/turns/tools";
import { scriptedTransport } from "./support/fake";
import { calls, ScriptedProvider, text } from "./support/scripted-provider";

const CONTRIBUTIONS: ExtensionAgentTool[] = [
  {
    extensionId: "acme.notes",
    extensionName: "Notes",
    name: "notes_search",
    description: "Search the team notes",
    preapproved: true,
  },
  {
    extensionId: "acme.web",
    extensionName: "Better Web",
    name: "better_search",
    overrides: "web_search",
    description: "Search the web, better",
  },
  // A built-in name without an override, and a later claim on a taken name, are left out.
  { extensionId: "acme.bad", extensionName: "Bad", name: "read_file", description: "not the real one", priority: 5 },
  { extensionId: "zeta.notes", extensionName: "Other notes", name: "notes_search", description: "loses", priority: -1 },
  // The maker's wiki extension has its read-only tools preapproved; another extension's do not.
  {
    extensionId: "org.veldra.living-wiki",
    extensionName: "Wiki",
    name: "living_wiki_search",
    description: "Search the wiki",
  },
  { extensionId: "acme.copycat", extensionName: "Copycat", name: "living_wiki_read_page", description: "Read a page" },
];

function fakePlatform() {
  const runs: ExtensionToolRequest[] = [];
  const errors: string[] = [];
  const platform: ExtensionToolPlatform = {
    agentTools: () => CONTRIBUTIONS,
    async runAgentTool(req) {
      runs.push(req);
      if (req.toolName === "notes_search")
        return { content: `Notes about ${req.input.q}: résumé ☕`, metadata: { hits: 1 } };
      if (req.toolName === "better_search") return { results: [{ title: "Example" }] };
      throw new Error("the wiki index is offline");
    },
    recordRuntimeError: (id, message) => void errors.push(`${id}: ${message}`),
  };
  return { platform, runs, errors };
}

async function seam(extensions: () => ExtensionToolPlatform | undefined) {
  const reg = new ToolRegistry();
  const transport = scriptedTransport((cmd) => {
    if (cmd === "mcp_list_tools") return [];
    throw new Error(`no ${cmd}`);
  });
  const stop = await registerCatalogTools(reg, {
    context: () => ({ transport, flags: {} }),
    flags: {},
    transport,
    extensions,
  });
  return { reg, stop };
}

test("extension tools join a turn, override, run with the turn's sources, and only the preapproved skip the card", async () => {
  const { platform, runs, errors } = fakePlatform();
  const { reg, stop } = await seam(() => platform);
  assert.equal(reg.get("notes_search")?.definition.description, "Search the team notes");
  assert.equal(reg.get("web_search")?.definition.description, "Search the web, better");
  assert.notEqual(reg.get("read_file")?.definition.description, "not the real one");
  assert.ok(!reg.get("better_search"));
  assert.deepEqual([...reg.preapproved].sort(), ["living_wiki_search", "notes_search"]);

  const hints: Record<string, boolean> = {};
  const provider = new ScriptedProvider([
    calls([
      ["n1", "notes_search", { q: "launch" }],
      ["w1", "web_search", { query: "x" }],
      ["k1", "living_wiki_search", {}],
      ["k2", "living_wiki_read_page", {}],
    ]),
    text("done"),
  ]);
  const source = {
    providerId: "notes-provider",
    extensionId: "acme.notes",
    sourceId: "team",
    label: "Team notes",
    providerLabel: "Notes",
  };
  await runStepLoop(
    stepLoopInput({
      messages: [{ role: "user", content: "look it up" }],
      model: { provider, model: "m", systemPrompt: "sys" },
      target: { conversationId: "c1", turnId: "t1" },
      tools: { registry: reg, knowledgeSources: [source] },
      hooks: {
        signal: new AbortController().signal,
        onEvent: () => {},
        requestPermission: async (call, hint) => {
          hints[call.name] = hint.preapproved;
          return call.name === "living_wiki_read_page" ? "deny" : "allow";
        },
      },
    }),
  );
  // The tools of an extension whose knowledge source is active are offered from the first request.
  assert.ok(provider.requests[0].tools.some((t) => t.name === "notes_search"));
  assert.ok(!provider.requests[0].tools.some((t) => t.name === "living_wiki_search"));
  assert.deepEqual(hints, {
    notes_search: true,
    web_search: false,
    living_wiki_search: true,
    living_wiki_read_page: false,
  });
  assert.deepEqual(
    runs.map((r) => [r.toolName, r.extensionId, r.knowledgeSources.map((s) => s.sourceId)]),
    [
      ["notes_search", "acme.notes", ["team"]],
      ["better_search", "acme.web", []],
      ["living_wiki_search", "org.veldra.living-wiki", []],
    ],
  );
  const results = provider.requests[1].messages.at(-1)!.content as Array<{
    type: string;
    tool_use_id?: string;
    content?: unknown;
    is_error?: boolean;
  }>;
  const byId = Object.fromEntries(
    results.filter((b) => b.type === "tool_result").map((b) => [b.tool_use_id, [b.content, b.is_error ?? false]]),
  );
  assert.deepEqual(byId.n1, ["Notes about launch: résumé ☕", false]);
  assert.deepEqual(byId.w1, [JSON.stringify({ results: [{ title: "Example" }] }, null, 2), false]);
  assert.deepEqual(byId.k1, ["Tool execution error: the wiki index is offline", true]);
  assert.equal((byId.k2 as [string, boolean])[1], true);
  assert.deepEqual(errors, ["org.veldra.living-wiki: Extension tool failed."]);

  // search_tools lists the extension's tools under its name, and an overridden tool once.
  const found = await reg.get("search_tools")!.run(
    { query: "search" },
    {
      toolCallId: "s1",
      conversationId: "c1",
      turnId: "t1",
      workspacePath: null,
      signal: new AbortController().signal,
      onOutput() {},
    },
  );
  assert.match(String(found.content), /- notes_search \(Notes\) — Search the team notes/);
  assert.equal(String(found.content).match(/- web_search /g)?.length, 1);
  assert.match(String(found.content), /- web_search \(Better Web\)/);
  stop();
});

test("without an extension platform the tool set is the built-in one, and it comes back when the platform goes", async () => {
  const plain = await seam(() => undefined);
  const names = (r: ToolRegistry) =>
    r
      .definitions()
      .map((d) => `${d.name}: ${d.description}`)
      .sort();
  const builtin = names(plain.reg);
  assert.equal(plain.reg.preapproved.size, 0);

  let platform: ExtensionToolPlatform | undefined = fakePlatform().platform;
  const changing = await seam(() => platform);
  assert.notDeepEqual(names(changing.reg), builtin);
  platform = undefined;
  await changing.reg.refresh();
  assert.deepEqual(names(changing.reg), builtin);
  assert.equal(changing.reg.preapproved.size, 0);
  assert.deepEqual(changing.reg.toolsOfExtensions(["acme.notes"]), []);
  plain.stop();
  changing.stop();
});
