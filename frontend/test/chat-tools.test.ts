import assert from "node:assert/strict";
import { test } from "node:test";
import { SessionApprovals } from "../src/permissions";
import { connectChatTools } from "../src/turns/chat-tools";
import type { ToolSeam } from "../src/tools/register";
import { narrowToolFlags, toolAllowedForTurn, type TurnAccess } from "../src/tool-core/catalog";
import { scriptedTransport } from "./support/fake";

// Settings and permission rules in memory, answering the statements the modules use.
function memoryDb() {
  const settings = new Map<string, string>();
  const rules: { owner_type: string; owner_id: string; rule_key: string; action: string }[] = [];
  return {
    settings,
    rules,
    async select(sql: string, v: unknown[] = []) {
      if (sql.includes("FROM settings")) {
        const x = settings.get(String(v[0]));
        return (x === undefined ? [] : [{ value: x }]) as never[];
      }
      if (sql.includes("substr(rule_key")) {
        return rules.filter(
          (r) =>
            r.owner_type === v[0] && r.owner_id === v[1] && r.action === "allow" && r.rule_key.startsWith(String(v[3])),
        ) as never[];
      }
      if (sql.includes("FROM permission_rules")) {
        return rules.filter((r) => r.owner_type === v[0] && r.owner_id === v[1] && r.rule_key === v[2]) as never[];
      }
      return [];
    },
    async execute(sql: string, v: unknown[] = []) {
      if (sql.includes("INTO settings")) settings.set(String(v[0]), String(v[1]));
      if (sql.includes("INTO permission_rules"))
        rules.push({ owner_type: String(v[1]), owner_id: String(v[2]), rule_key: String(v[3]), action: String(v[4]) });
      return { rowsAffected: 1 } as never;
    },
  };
}

test("the chat's tools register on the seam and ask through the policy", async () => {
  const registered = new Map<string, Parameters<ToolSeam["register"]>[0]>();
  const seam: ToolSeam = {
    register: (t) => {
      registered.set(t.definition.name, t);
      return () => registered.delete(t.definition.name);
    },
  };
  const db = memoryDb();
  const transport = scriptedTransport((cmd) => {
    if (cmd === "mcp_list_tools") return [];
    throw new Error(`no ${cmd}`);
  });
  const asked: string[] = [];
  let answer: "allow_session" | "deny" | "always_allow_prefix" = "allow_session";
  const partial = Object.assign(async () => null, { names: ["list_scheduled_tasks"] });
  const tools = await connectChatTools({
    transport,
    db: async () => db,
    seam,
    flags: {},
    sessions: new SessionApprovals(),
    routers: { schedules: partial },
    ask: async (d) => {
      asked.push(d.ruleKey);
      return answer;
    },
    permissionContext: (id) => ({ owner: { type: "conversation", id }, sessionId: id, workspacePath: "/ws" }),
  });
  for (const n of [
    "read_file",
    "shell",
    "todo_write",
    "search_tools",
    "configure_app_preferences",
    "attachment_read",
    "list_mcp_tools",
    "request_clarification",
    "vision_analyze",
  ]) {
    assert.ok(registered.has(n), n);
  }
  for (const n of ["list_skills", "install_mcp_server", "pdf_parse", "list_playbooks"]) {
    assert.ok(!registered.has(n), n);
  }
  assert.deepEqual(
    [registered.has("list_scheduled_tasks"), registered.has("configure_playbook_schedule")],
    [true, false],
  );
  // search_tools finds only what is served here.
  const found = await registered.get("search_tools")!.run(
    { query: "list scheduled tasks skills playbook" },
    {
      toolCallId: "s",
      conversationId: "c1",
      turnId: "u1",
      workspacePath: "/ws",
      signal: new AbortController().signal,
      onOutput() {},
    },
  );
  assert.match(String(found.content), /list_scheduled_tasks/);
  assert.doesNotMatch(String(found.content), /list_skills|configure_playbook_schedule/);
  // The step loop answers questions itself: the offered schema is the one its wizard checks.
  const ask1 = registered.get("request_clarification")!.definition.input_schema as { required: string[] };
  assert.deepEqual(ask1.required, ["title", "questions"]);
  const ctx = {
    toolCallId: "t1",
    conversationId: "c1",
    turnId: "u1",
    workspacePath: "/ws",
    signal: new AbortController().signal,
    onOutput() {},
  };
  const prefs = await registered
    .get("configure_app_preferences")!
    .run({ preferences: { theme: "dark", network_guard: "off" } }, ctx);
  assert.equal(prefs.isError, false);
  assert.deepEqual([...db.settings.keys()], ["theme"]);

  const ask = tools.requestPermissionFor("c1");
  const npm = { id: "1", name: "shell", input: { command: "npm test" } };
  assert.equal(await ask(npm, { preapproved: false }), "allow");
  assert.equal(await ask(npm, { preapproved: false }), "allow");
  assert.deepEqual(asked, ["terminal.host.run.npm.test"]);
  answer = "deny";
  assert.equal(await ask({ id: "2", name: "shell", input: { command: "rm -rf x" } }, { preapproved: false }), "deny");
  answer = "always_allow_prefix";
  assert.equal(
    await ask({ id: "3", name: "shell", input: { command: "git status" } }, { preapproved: false }),
    "allow",
  );
  assert.equal(
    await ask({ id: "4", name: "shell", input: { command: "git status --short" } }, { preapproved: false }),
    "allow",
  );
  assert.deepEqual(
    db.rules.map((r) => r.rule_key),
    ["terminal.prefix:git status"],
  );
  assert.deepEqual(await ask({ id: "5", name: "read_file", input: { path: ".env" } }, { preapproved: true }), {
    decision: "deny",
    denyMessage: "Private file names stay blocked.",
  });
  tools.stop();
  assert.equal(registered.size, 0);
});

test("no offered tool answers that it is unknown to its family", async () => {
  const { schedulesRouter } = await import("../src/tasks/tool-router");
  const { playbooksRouter } = await import("../src/playbooks");
  const { channelsRouter } = await import("../src/agents/channels-router");
  const { subagentsFamilyRouter } = await import("../src/mission");
  const { approvalsRouter } = await import("../src/agents/routers");
  const registered = new Map<string, Parameters<ToolSeam["register"]>[0]>();
  const seam: ToolSeam = {
    register: (t) => {
      registered.set(t.definition.name, t);
      return () => registered.delete(t.definition.name);
    },
  };
  const db = memoryDb();
  const transport = scriptedTransport((cmd) => {
    if (cmd === "mcp_list_tools") return [];
    throw new Error(`no ${cmd}`);
  });
  const registry = {
    agents: { load: async () => [] },
    channels: { load: async () => [] },
    presets: { load: async () => [] },
    loadSenderGroups: async () => [],
  };
  const { chatFamilyRouters } = await import("../src/turns/family-routers");
  const { syncRouter } = await import("../src/cloud/sync-router");
  const env = { now: () => 0, setTimeout: () => 0, clearTimeout: () => {}, dispatch: () => {}, on: () => () => {} };
  const family = chatFamilyRouters({
    db: async () => db as never,
    env: env as never,
    sync: syncRouter(() => null),
    memoryModel: async () => ({ providers: [] }),
  });
  const tools = await connectChatTools({
    transport,
    db: async () => db,
    seam,
    flags: { emailToolsEnabled: true, subagentsEnabled: true, computerUseEnabled: true },
    sessions: new SessionApprovals(),
    permissionContext: (id) => ({ owner: { type: "conversation", id }, sessionId: id, workspacePath: "/ws" }),
    alsoServed: family.alsoServed,
    skip: family.notServed,
    routers: {
      ...family.routers,
      schedules: schedulesRouter(() => null),
      playbooks: playbooksRouter({ db: async () => db as never, turnDeps: {} as never, providers: async () => [] }),
      channels: channelsRouter({ registry: registry as never }),
      subagents: subagentsFamilyRouter,
      approvals: approvalsRouter({ db: async () => db as never, registry: registry as never }),
    },
  });
  assert.ok(registered.size > 30, String(registered.size));
  const unknown: string[] = [];
  for (const [name, t] of registered) {
    if (name === "request_clarification") continue; // answered by the step loop
    const r = await t.run(
      {},
      {
        toolCallId: name,
        conversationId: "c1",
        turnId: "u1",
        workspacePath: "/ws",
        signal: new AbortController().signal,
        onOutput() {},
      },
    );
    const text = typeof r.content === "string" ? r.content : JSON.stringify(r.content);
    if (/^Unknown (.+ )?tool/.test(text)) unknown.push(`${name}: ${text}`);
  }
  assert.deepEqual(unknown, []);
  tools.stop();
});

test("vision_analyze asks the turn's model with the image, and a model that cannot read images refuses", async () => {
  const registered = new Map<string, Parameters<ToolSeam["register"]>[0]>();
  const seam: ToolSeam = {
    register: (t) => {
      registered.set(t.definition.name, t);
      return () => registered.delete(t.definition.name);
    },
  };
  const transport = scriptedTransport((cmd, args) => {
    if (cmd === "mcp_list_tools") return [];
    if (cmd === "attachment_read_image_file_from_path")
      return { mediaType: "image/png", data: `png:${(args.input as { path: string }).path}`, width: 4, height: 4 };
    throw new Error(`no ${cmd}`);
  });
  const tools = await connectChatTools({
    transport,
    db: async () => memoryDb(),
    seam,
    flags: {},
    sessions: new SessionApprovals(),
    permissionContext: (id) => ({ owner: { type: "conversation", id }, sessionId: id, workspacePath: "/ws" }),
  });
  const sent: unknown[] = [];
  const client = {
    stream: async (req: { messages: unknown[]; onEvent(e: unknown): void }) => {
      sent.push(req.messages);
      req.onEvent({ type: "text_delta", delta: "A red square." });
    },
  };
  const run = (model: string) =>
    registered.get("vision_analyze")!.run(
      { path: "shots/a.png", task: "describe" },
      {
        toolCallId: "v",
        conversationId: "c1",
        turnId: "u1",
        workspacePath: "/ws",
        signal: new AbortController().signal,
        onOutput() {},
        turnModel: {
          provider: { id: "p1", name: "P", type: "openai", apiKey: "", baseUrl: "" },
          model,
          client: client as never,
        },
      },
    );
  const ok = await run("gpt-4o");
  assert.deepEqual([ok.content, ok.isError], ["A red square.", false]);
  const blocks = (sent[0] as Array<{ content: Array<{ type: string; source?: { data: string } }> }>)[0].content;
  assert.deepEqual(
    blocks.filter((b) => b.type === "image").map((b) => b.source?.data),
    ["png:/ws/shots/a.png"],
  );
  const refused = await run("gpt-oss-20b");
  assert.deepEqual([refused.isError, sent.length], [true, 1]);
  assert.match(String(refused.content), /can't read images/);
  tools.stop();
});

test("a turn's switches narrow the tools registered for every capability: computer use only when its switch is on", async () => {
  const registered = new Map<string, Parameters<ToolSeam["register"]>[0]>();
  const seam: ToolSeam = {
    register: (t) => {
      registered.set(t.definition.name, t);
      return () => registered.delete(t.definition.name);
    },
  };
  const called: string[] = [];
  const transport = scriptedTransport((cmd) => {
    called.push(cmd);
    if (cmd === "mcp_list_tools") return [];
    throw new Error(`no ${cmd}`);
  });
  const computer = async (c: { id: string }) => ({ toolCallId: c.id, content: "screen captured", isError: false });
  const tools = await connectChatTools({
    transport,
    db: async () => memoryDb(),
    seam,
    sessions: new SessionApprovals(),
    routers: { computer },
    flags: {
      allowShellAccess: true,
      allowWebAccess: true,
      allowWebSearch: true,
      computerUseEnabled: true,
      subagentsEnabled: true,
    },
    permissionContext: (id) => ({ owner: { type: "conversation", id }, sessionId: id, workspacePath: "/ws" }),
  });
  assert.ok(registered.has("computer_use") && registered.has("web_fetch"));
  const ctx = (turnAccess?: TurnAccess) => ({
    toolCallId: "t",
    conversationId: "c1",
    turnId: "u1",
    workspacePath: "/ws",
    signal: new AbortController().signal,
    onOutput() {},
    turnAccess,
  });
  const cases: Array<[string, Record<string, unknown>, TurnAccess | undefined, RegExp]> = [
    ["computer_use", { action: "screenshot" }, {}, /^Computer Use is off for this chat or agent\.$/],
    ["web_fetch", { url: "https://example.com" }, { allowWebAccess: false }, /^Web access is turned off/],
    ["web_search", { query: "x" }, { allowWebSearch: false }, /^Web search is not available/],
    ["shell", { command: "ls" }, { allowShellAccess: false }, /^Terminal commands are turned off/],
    ["write_file", { path: "a.txt", content: "x" }, { allowFileEdits: false }, /^Editing files is turned off/],
  ];
  for (const [name, input, access, refusal] of cases) {
    called.length = 0;
    const r = await registered.get(name)!.run(input, ctx(access));
    assert.equal(r.isError, true, name);
    assert.match(String(r.content), refusal, name);
    assert.deepEqual(called, [], `${name} reached the back-end`);
  }
  // The switch on: the call reaches its router.
  const on = await registered.get("computer_use")!.run({ action: "screenshot" }, ctx({ allowComputerUse: true }));
  assert.deepEqual([on.content, on.isError], ["screen captured", false]);
  // search_tools does not point the model at a tool its turn cannot use.
  const found = await registered.get("search_tools")!.run({ query: "computer use screenshot click" }, ctx({}));
  assert.doesNotMatch(String(found.content), /computer_use/);
  tools.stop();
});

test("turn switches: what each one allows, and narrowing never adds a capability", () => {
  const table: Array<[string, TurnAccess, boolean]> = [
    ["computer_use", {}, false],
    ["computer_use", { allowComputerUse: true }, true],
    ["shell", {}, true],
    ["shell_job_kill", { allowShellAccess: false }, false],
    ["edit_file", { allowFileEdits: false }, false],
    ["read_file", { allowFileEdits: false, allowShellAccess: false }, true],
    ["web_search", { allowWebAccess: false }, false],
    ["web_search", { allowWebSearch: false }, false],
    ["web_fetch", { allowWebSearch: false }, true],
    ["spawn_subagent", { allowSubagents: false }, false],
    ["mcp__srv__tool", { allowShellAccess: false, allowWebAccess: false }, true],
  ];
  for (const [name, access, want] of table)
    assert.equal(toolAllowedForTurn(name, access), want, `${name} ${JSON.stringify(access)}`);
  const narrowed = narrowToolFlags(
    { computerUseEnabled: false, allowWebAccess: false },
    { allowComputerUse: true, allowWebAccess: true, searchLensEnabled: false },
  );
  assert.deepEqual(
    [narrowed.computerUseEnabled, narrowed.allowWebAccess, narrowed.allowShellAccess, narrowed.searchLensEnabled],
    [false, false, true, false],
  );
});
