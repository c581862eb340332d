import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import Ajv from "ajv";
import { coreToolNames, getBuiltinToolDefinitions, loadTools, TOOL_DEFINITIONS } from "../src/tool-core/catalog";
import { buildMcpToolName, resolveMcpToolName } from "../src/tool-core/mcp-names";
import { NO_MATCHING_TOOLS, searchResultText, searchToolCatalog, type CatalogEntry } from "../src/tools/search";
import { cleanShellOutput } from "../src/tools/shell-output";
import { mergeTodos, type SessionTask } from "../src/tools/todo";

test("all 117 built-in definitions carry schemas that compile", () => {
  assert.equal(TOOL_DEFINITIONS.length, 117);
  assert.equal(new Set(TOOL_DEFINITIONS.map((d) => d.name)).size, 117);
  const ajv = new Ajv({ strict: true });
  for (const d of TOOL_DEFINITIONS) {
    assert.ok(d.description.length > 0, d.name);
    assert.equal(d.input_schema.type, "object", d.name);
    ajv.compile(d.input_schema);
  }
  const pkg = JSON.parse(readFileSync("package.json", "utf8"));
  assert.equal(pkg.dependencies?.ajv, undefined, "the app ships no run-time schema compiler");
});

test("switches shape the offered and core sets", () => {
  const names = (flags: Parameters<typeof getBuiltinToolDefinitions>[0]) =>
    getBuiltinToolDefinitions(flags).map((d) => d.name);
  assert.ok(!names({}).includes("email_send"));
  assert.ok(!names({}).includes("computer_use"));
  assert.deepEqual(
    names({ emailToolsEnabled: true, availableEmailToolNames: ["email_send"] }).filter((n) => n.startsWith("email_")),
    ["email_send"],
  );
  const off = names({
    allowShellAccess: false,
    allowFileEdits: false,
    allowWebAccess: false,
    subagentsEnabled: false,
    unavailable: new Set(["list_playbooks"]),
  });
  for (const n of ["shell", "write_file", "edit_file", "web_fetch", "web_search", "spawn_subagent", "list_playbooks"]) {
    assert.ok(!off.includes(n), n);
  }
  assert.deepEqual(coreToolNames({ computerUseEnabled: true }), [
    "request_clarification",
    "search_tools",
    "attachment_read",
    "vision_analyze",
    "web_fetch",
    "web_search",
    "computer_use",
    "shell",
    "shell_job_output",
    "shell_job_kill",
    "glob",
    "grep",
    "todo_write",
  ]);
  assert.deepEqual(coreToolNames({ allowWebSearch: false, shellAvailable: false }), [
    "request_clarification",
    "search_tools",
    "attachment_read",
    "vision_analyze",
    "web_fetch",
    "glob",
    "grep",
    "todo_write",
  ]);
});

test("loaded tools keep the core and the newest twelve others", () => {
  const core = ["search_tools", "todo_write"];
  const extra = Array.from({ length: 13 }, (_, i) => `t${i}`);
  const loaded = loadTools(["todo_write", "t0", "search_tools"], extra, core);
  assert.deepEqual(loaded, ["search_tools", "todo_write", ...extra.slice(1)]);
});

test("search_tools ranks by BM25 with the name bonus", () => {
  const builtin = (flags = {}): CatalogEntry[] =>
    getBuiltinToolDefinitions(flags).map((d) => ({
      name: d.name,
      description: d.description,
      inputSchema: d.input_schema,
      source: "builtin" as const,
    }));
  const withEmail = searchToolCatalog(builtin({ emailToolsEnabled: true }), "send email");
  assert.equal(withEmail[0].name, "email_send");
  const reply = searchToolCatalog(builtin({ emailToolsEnabled: true }), "send email", 10).findIndex(
    (e) => e.name === "email_reply",
  );
  assert.ok(reply === -1 || reply > 0);
  assert.ok(!searchToolCatalog(builtin(), "search tools").some((e) => e.name === "search_tools"));
  assert.equal(searchToolCatalog(builtin(), "zebra quasar").length, 0);
  assert.equal(searchToolCatalog(builtin(), "list", 50).length, 10);
  const mcp: CatalogEntry = {
    name: buildMcpToolName("everything", "echo"),
    description: "Echoes back the input",
    source: "mcp",
    serverId: "everything",
  };
  const found = searchToolCatalog([...builtin(), mcp], "echo", 6, "mcp");
  assert.deepEqual(
    found.map((e) => e.name),
    [mcp.name],
  );
  const text = searchResultText(found, new Set());
  assert.equal(
    text.content,
    `Loaded matching tools for the next turn:\n- ${mcp.name} (MCP: everything) — Echoes back the input [available next turn]`,
  );
  assert.deepEqual(searchResultText([], new Set()), { content: NO_MATCHING_TOOLS, loadedToolNames: [] });
});

test("MCP tool names are short, distinct and resolvable", () => {
  const long = "x".repeat(100);
  const a = buildMcpToolName("server-a", long);
  assert.equal(a.length, 64);
  assert.match(a, /^mcp_[0-9a-z]+_x+$/);
  assert.notEqual(buildMcpToolName("server-a", "echo"), buildMcpToolName("server-b", "echo"));
  assert.equal(buildMcpToolName("s", "a b!!c"), buildMcpToolName("s", "a b!!c"));
  assert.match(buildMcpToolName("s", "a b!!c"), /_a_b_c$/);
  assert.match(buildMcpToolName("s", "!!!"), /_tool$/);
  assert.deepEqual(resolveMcpToolName(a), { serverId: "server-a", toolName: long });
  assert.deepEqual(resolveMcpToolName("mcp__10__everything__get__sum"), {
    serverId: "everything",
    toolName: "get__sum",
  });
  assert.equal(resolveMcpToolName("mcp__everything__echo"), null);
});

test("shell output is cleaned and the folder marker read", () => {
  const raw = "\x1b[31mred\x1b[0m  \r\nline\x07two\r\n\r\n\r\n\r\nend\t\n__VELDRAORLIX_CWD__=/tmp/x\n";
  assert.deepEqual(cleanShellOutput(raw), { text: "red\nlinetwo\n\nend", cwd: "/tmp/x" });
  assert.deepEqual(cleanShellOutput("\x1b]0;title\x07  \n"), { text: "(no output)", cwd: null });
});

test("todo_write merges into the session's tasks", () => {
  let n = 0;
  const id = () => `new${++n}`;
  const existing: SessionTask[] = [
    { id: "a", content: "Read code", status: "in_progress" },
    { id: "b", content: "Ask owner", status: "waiting_on_approval", detail: "needs OK" },
    { id: "c", content: "Old blocked", status: "blocked", detail: "CI down" },
    { id: "d", content: "Dropped", status: "pending" },
  ];
  const r = mergeTodos(
    existing,
    {
      todos: [
        { content: "read  CODE", status: "in_progress" },
        { id: "b", content: "Ask owner", status: "completed" },
        { title: "Write fix", status: "in_progress", note: "started" },
        { id: "x", content: "Dup id", status: "pending" },
        { id: "x", content: "Dup id 2", status: "pending" },
      ],
    },
    id,
  );
  assert.ok(r.ok);
  assert.deepEqual(r.tasks, [
    { id: "a", content: "read  CODE", status: "pending" },
    { id: "b", content: "Ask owner", status: "waiting_on_approval", detail: "needs OK" },
    { id: "new1", content: "Write fix", status: "in_progress", detail: "started" },
    { id: "x", content: "Dup id", status: "pending" },
    { id: "new2", content: "Dup id 2", status: "pending" },
    { id: "c", content: "Old blocked", status: "blocked", detail: "CI down" },
  ]);
  assert.equal(r.content, "Updated the task list (6 items: 1 active, 1 waiting, 3 pending, 0 completed).");
  assert.deepEqual(mergeTodos(existing, { todos: [] }, id), {
    ok: true,
    tasks: existing,
    content: "Kept the current task list.",
  });
  assert.deepEqual(mergeTodos(existing, { todos: [{ content: "x", status: "done" }] }, id), {
    ok: false,
    error: "todo_write expects a `todos` array of { content, status, detail } items.",
  });
});
