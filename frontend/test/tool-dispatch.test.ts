import { contractChecks } from "../src/contract";
import assert from "node:assert/strict";
import { emailAccount, emailStatus, imageData, mcpResult, toolOutput } from "./support/answers";
import { test } from "node:test";
import {
  emailIdempotencyKey,
  executeToolCall,
  newSessionState,
  preferencesRouter,
  unavailableTools,
  type DispatchContext,
} from "../src/tools/dispatch";
import { getBuiltinToolDefinitions } from "../src/tool-core/catalog";
import { buildMcpToolName } from "../src/tool-core/mcp-names";
import {
  containerMounts,
  OUTSIDE_ROOTS,
  OUTSIDE_ROOTS_HINT,
  outsideRootsRefusal,
  toContainerPath,
  toHostPath,
} from "../src/tools/workspace";
import { typedTransport } from "../src/platform/transport";

function fakeTransport(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>();
  const typed = typedTransport(
    {
      async invoke(cmd, args) {
        const a = (args ?? {}) as Record<string, unknown>;
        calls.push({ cmd, args: a });
        const answer = answers[cmd];
        if (!answer) throw new Error(`no command ${cmd}`);
        return await answer(a);
      },
      async listen(event, h) {
        handlers.set(event, h);
        return () => {
          handlers.delete(event);
        };
      },
      async emit() {},
    },
    contractChecks,
  );
  return { ...typed, calls, handlers };
}

const base = (transport: ReturnType<typeof fakeTransport>, extra: Partial<DispatchContext> = {}): DispatchContext => ({
  transport,
  flags: {},
  conversationId: "c1",
  turnId: "t1",
  sessionId: "s1",
  workspacePath: "/ws",
  directoryAccess: [{ path: "/data/ro", access: "read_only" }],
  session: newSessionState(),
  ...extra,
});

test("switch guards and unknown names answer as error results", async () => {
  const t = fakeTransport({});
  const cases: [string, Partial<DispatchContext["flags"]>, string][] = [
    ["shell", { allowShellAccess: false }, "Terminal commands are turned off for this agent."],
    [
      "shell_job_kill",
      { shellAvailable: false },
      "Terminal commands are not available in this session on this platform.",
    ],
    ["edit_file", { allowFileEdits: false }, "Editing files is turned off for this agent."],
    ["web_fetch", { allowWebAccess: false }, "Web access is turned off for this agent."],
    ["web_search", { allowWebSearch: false }, "Web search is not available for this agent."],
    ["spawn_subagent", { subagentsEnabled: false }, "Subagent orchestration is disabled for this helper."],
    ["computer_use", {}, "Computer Use is off for this chat or agent."],
    ["list_skills", {}, "Unknown skill tool: list_skills"],
    ["nope", {}, "Unknown tool: nope"],
  ];
  for (const [name, flags, text] of cases) {
    const r = await executeToolCall({ id: "1", name, input: {} }, { ...base(t), flags });
    assert.deepEqual([r.content, r.isError], [text, true], name);
  }
  const noWs = await executeToolCall(
    { id: "1", name: "read_file", input: { path: "a" } },
    { ...base(t), workspacePath: null },
  );
  assert.equal(noWs.content, "This tool requires an attached workspace.");
  // Tools whose router is not in this build are never offered.
  const offered = getBuiltinToolDefinitions({ emailToolsEnabled: true, unavailable: unavailableTools() }).map(
    (d) => d.name,
  );
  assert.ok(offered.includes("read_file") && offered.includes("email_send") && !offered.includes("list_skills"));
});

test("workspace tools check the roots, checkpoint writes and clean shell output", async () => {
  const t = fakeTransport({
    tool_read_file: () => toolOutput({ success: true, output: "1\thello" }),
    tool_write_file: () => toolOutput({ success: true, output: "Wrote a" }),
    checkpoint_turn_files: () => {
      throw new Error("disk full");
    },
    tool_shell: () =>
      JSON.stringify({
        success: false,
        output: "\x1b[1mboom\x1b[0m\r\n\n\n\nx\n__VELDRAORLIX_CWD__=/ws/sub\n",
        changed_files: ["a"],
        context_saver: { optimized: true, optimized_commands: 1, estimated_saved_tokens: 40 },
      }),
  });
  const ctx = base(t);
  assert.equal(
    (await executeToolCall({ id: "1", name: "read_file", input: { path: "../etc/passwd" } }, ctx)).content,
    "Access denied: path is outside the configured directories",
  );
  assert.equal(
    (await executeToolCall({ id: "2", name: "write_file", input: { path: "/data/ro/x", content: "" } }, ctx)).content,
    "Access denied: directory is read-only",
  );
  assert.ok(!t.calls.some((c) => c.cmd === "checkpoint_turn_files"));
  const read = await executeToolCall(
    { id: "3", name: "read_file", input: { path: "src/../a.txt", start_line: 2 } },
    ctx,
  );
  assert.deepEqual([read.content, read.isError], ["1\thello", false]);
  assert.deepEqual(t.calls.at(-1)!.args, { path: "/ws/a.txt", startLine: 2, endLine: undefined, workspaceRoot: "/ws" });
  const wrote = await executeToolCall({ id: "4", name: "write_file", input: { path: "a", content: "x" } }, ctx);
  assert.equal(wrote.isError, false);
  assert.deepEqual(t.calls.map((c) => c.cmd).slice(-2), ["checkpoint_turn_files", "tool_write_file"]);
  const sh = await executeToolCall({ id: "5", name: "shell", input: { command: "make" } }, ctx);
  assert.deepEqual(
    [sh.content, sh.isError, sh.metadata?.shellCwd, sh.metadata?.changedFiles],
    ["boom\n\nx", true, "/ws/sub", ["a"]],
  );
  assert.equal(ctx.session!.shellCwd, "/ws/sub");
  assert.equal(ctx.session!.contextSaver.estimatedSavedTokens, 40);
  const shellArgs = t.calls.at(-1)!.args;
  assert.equal(shellArgs.sessionId, "s1");
  assert.match(String(shellArgs.outputEventId), /^shell-5-/);
  await executeToolCall({ id: "6", name: "shell", input: { command: "ls" } }, { ...ctx, sessionId: null });
  assert.match(String(t.calls.at(-1)!.args.sessionId), /^adhoc-shell-6-/);
  assert.equal(t.calls.at(-1)!.args.ephemeralSession, true);
  assert.equal(t.calls.at(-1)!.args.cwd, "/ws/sub");
});

test("container mounts translate paths both ways", () => {
  const mounts = containerMounts("/home/u/ws", [
    { path: "/a/Data Set", access: "read_only" },
    { path: "/b/data set", access: "read_write" },
    { path: "/c/!!", access: "read_write" },
  ]);
  assert.deepEqual(
    mounts.map((m) => m.containerPath.replace(/-[0-9a-z]{6}$/, "-HASH")),
    ["/workspace", "/mounts/data-set-HASH", "/mounts/data-set-HASH", "/mounts/-"],
  );
  assert.notEqual(mounts[1].containerPath, mounts[2].containerPath);
  assert.equal(toContainerPath("/home/u/ws/src/a.ts", mounts), "/workspace/src/a.ts");
  assert.equal(toHostPath(`${mounts[1].containerPath}/x`, mounts), "/a/Data Set/x");
  assert.equal(toContainerPath("/elsewhere", mounts), null);
});

test("e-mail sends carry a per-turn idempotency key and pick the account", async () => {
  const accounts = [
    emailAccount({ id: "b", address: "Me@x.org" }),
    emailAccount({ id: "a", capabilities: ["read"] }),
    emailAccount({ id: "c", connection: "needs_attention" }),
  ];
  const t = fakeTransport({
    email_service_status: () => emailStatus(accounts),
    email_send: () => ({
      status: "sent",
      messageId: "<m1@x.org>",
      acceptedRecipients: ["p@y.org"],
      rejectedRecipients: [],
    }),
  });
  const send = (input: Record<string, unknown>, turnId = "t1") =>
    executeToolCall(
      { id: "call_0", name: "email_send", input: { to: ["p@y.org"], subject: "s", text: "t", ...input } },
      { ...base(t), turnId },
    );
  assert.equal((await send({})).isError, false);
  assert.equal((t.calls.at(-1)!.args.request as { idempotencyKey: string }).idempotencyKey, "agent:c1:t1:call_0");
  await send({ account: "me@X.org" }, "t2");
  assert.deepEqual(t.calls.at(-1)!.args.request, {
    accountId: "b",
    to: ["p@y.org"],
    cc: [],
    bcc: [],
    subject: "s",
    text: "t",
    attachments: [],
    idempotencyKey: "agent:c1:t2:call_0",
  });
  assert.equal((await send({ account: "email-account-1" })).content, "Sending is not enabled for this Email account.");
  assert.equal(
    (await send({ account: "email-account-9" })).content,
    "The selected Email account is not available for this action. Call email_accounts and use its account reference.",
  );
  assert.equal(emailIdempotencyKey({ conversationId: "c", turnId: "t" }, "x"), "agent:c:t:x");
});

test("a stopped MCP call stops the back-end's call under its own id", async () => {
  let stop: (e: unknown) => void = () => {};
  const t = fakeTransport({
    mcp_call_tool: () =>
      new Promise((_, reject) => {
        stop = reject;
      }),
    mcp_cancel_tool_call: () => {
      stop("Stopped waiting for MCP server response to 'tools/call'");
      return null;
    },
  });
  const user = new AbortController();
  const running = executeToolCall(
    { id: "7", name: buildMcpToolName("everything", "slow"), input: {} },
    base(t, { signal: user.signal }),
  );
  await new Promise((r) => setImmediate(r));
  user.abort();
  await assert.rejects(running, (e: Error) => e.name === "AbortError");
  const [call, cancel] = t.calls;
  assert.deepEqual([call.cmd, cancel.cmd], ["mcp_call_tool", "mcp_cancel_tool_call"]);
  assert.equal(cancel.args.callId, call.args.callId);
});

test("MCP calls, tool search, task list and preferences", async () => {
  const t = fakeTransport({
    mcp_call_tool: (a) =>
      a.toolName === "fail"
        ? mcpResult([{ type: "text", text: "No such file" }], {
            is_error: true,
            structured_content: { code: "ENOENT" },
          })
        : mcpResult([
            { type: "text", text: "Echo: hi" },
            { type: "image", data: "AAA", mimeType: "image/png" },
            { type: "resource", uri: "x" },
          ]),
  });
  const echo = buildMcpToolName("everything", "echo");
  const r = await executeToolCall({ id: "1", name: echo, input: { message: "hi" } }, base(t));
  const { callId, ...sent } = t.calls.at(-1)!.args;
  assert.deepEqual(sent, { serverId: "everything", toolName: "echo", arguments: { message: "hi" } });
  assert.match(String(callId), /^mcp-1-/);
  assert.equal(r.content, 'Echo: hi\n\n{\n  "type": "resource",\n  "uri": "x"\n}');
  assert.ok(Array.isArray(r.modelContent));
  const legacy = await executeToolCall({ id: "2", name: "mcp__10__everything__echo", input: {} }, base(t));
  assert.equal(legacy.isError, false);
  // A failure on the server reaches the model as an error, with the structured content after the text.
  const failed = await executeToolCall({ id: "2b", name: buildMcpToolName("everything", "fail"), input: {} }, base(t));
  assert.deepEqual([failed.isError, failed.content], [true, 'No such file\n\n{\n  "code": "ENOENT"\n}']);

  const found = await executeToolCall(
    { id: "3", name: "search_tools", input: { query: "send email" } },
    {
      ...base(t),
      flags: { emailToolsEnabled: true },
      mcpCatalog: async () => {
        throw new Error("down");
      },
    },
  );
  assert.equal((found.metadata!.loadedToolNames as string[])[0], "email_send");
  assert.equal(
    (await executeToolCall({ id: "4", name: "search_tools", input: { query: " " } }, base(t))).content,
    "search_tools requires a non-empty query.",
  );

  const ctx = base(t);
  const todo = await executeToolCall(
    { id: "5", name: "todo_write", input: { todos: [{ content: "a", status: "in_progress" }] } },
    ctx,
  );
  assert.equal(todo.content, "Updated the task list (1 items: 1 active, 0 waiting, 0 pending, 0 completed).");
  assert.equal(ctx.session!.tasks.length, 1);
  assert.equal(
    (await executeToolCall({ id: "6", name: "todo_write", input: { todos: [] } }, { ...ctx, sessionId: null })).content,
    "Cannot update the task list because no active session is attached.",
  );

  const saved = new Map<string, unknown>();
  const prefs = preferencesRouter({
    get: async (k) => saved.get(k) ?? null,
    set: async (k, v) => {
      saved.set(k, v);
    },
  });
  const p = await executeToolCall(
    {
      id: "7",
      name: "configure_app_preferences",
      input: {
        preferences: {
          theme: "dark",
          permission_policy_global: "{}",
          "rules.v1": [],
          mount_allowlist: {},
          network_guard: "off",
          jina_api_key: "k",
          permission_policy_workspace_files_enabled: true,
        },
      },
    },
    { ...base(t), routers: { preferences: prefs } },
  );
  assert.deepEqual([...saved.keys()], ["theme"]);
  assert.ok(p.content.includes("Not changed"));
});

test("attachment_read reads a text attachment of this chat by lines", async () => {
  const { attachmentRouter, formatAttachmentLines } = await import("../src/tools/attachments");
  assert.equal(
    formatAttachmentLines({ filename: "n.txt", id: "a1", text: "one\r\ntwo\nthree\n", start: 2 }),
    "Attachment: n.txt\nAttachment ID: a1\nLines 2-3 of 3\n\n2\ttwo\n3\tthree",
  );
  assert.equal(
    formatAttachmentLines({ filename: "n.txt", id: "a1", text: "one", start: 5 }),
    "Attachment: n.txt\nAttachment ID: a1\nFile has 1 lines.\n\nNo lines are available in that range.",
  );
  assert.ok(
    formatAttachmentLines({ filename: "n", id: "a", text: "x".repeat(50) + "\ny", maxChars: 10 }).endsWith(
      "\n\nOutput stopped at 10 characters. Call attachment_read again with a narrower range.",
    ),
  );
  const rows: Record<string, { filename: string; storage_path: string }> = {
    "a1|c1": { filename: "n.txt", storage_path: "/s/a1" },
  };
  const db = {
    select: async (_: string, v: unknown[] = []) => {
      const r = rows[`${v[0]}|${v[1]}`];
      return (r ? [r] : []) as never[];
    },
    execute: async () => ({ rowsAffected: 0 }) as never,
  };
  const t = fakeTransport({
    attachment_read_stored_text: (a) => {
      if (a.storagePath !== "/s/a1") throw "gone";
      return "hello\nworld";
    },
  });
  const ctx = { ...base(t), routers: { attachments: attachmentRouter(async () => db) } };
  const run = (input: Record<string, unknown>, extra: Partial<DispatchContext> = {}) =>
    executeToolCall({ id: "1", name: "attachment_read", input }, { ...ctx, ...extra });
  assert.equal(
    (await run({ attachment_id: "a1", end_line: 1 })).content,
    "Attachment: n.txt\nAttachment ID: a1\nLines 1-1 of 2\n\n1\thello",
  );
  const errors: [Record<string, unknown>, string, Partial<DispatchContext>?][] = [
    [{ attachment_id: "a1" }, "No chat is active for this attachment.", { conversationId: null }],
    [{}, "attachment_read requires attachment_id."],
    [{ attachment_id: "a1", start_line: 0 }, "Line numbers must be positive integers."],
    [{ attachment_id: "a1", start_line: 3, end_line: 2 }, "end_line must be greater than or equal to start_line."],
    [{ attachment_id: "a1" }, "That text attachment is not available in this chat.", { conversationId: "c2" }],
  ];
  for (const [input, text, extra] of errors) assert.equal((await run(input, extra)).content, text);
  rows["a1|c1"].storage_path = "/s/moved";
  assert.equal((await run({ attachment_id: "a1" })).content, "File is no longer available.");
  const offered = unavailableTools({ attachments: attachmentRouter(async () => db) }, ["attachment_read"]);
  assert.ok(!offered.has("attachment_read") && offered.has("vision_analyze") && offered.has("pdf_parse"));
});

test("vision_analyze builds one request from attachments and workspace images", async () => {
  const { visionRouter, cutVisionText } = await import("../src/tools/vision");
  const db = {
    select: async (_: string, v: unknown[] = []) =>
      (v[0] === "img1" && v[1] === "c1" ? [{ filename: "shot.png", storage_path: "/s/img1" }] : []) as never[],
    execute: async () => ({ rowsAffected: 0 }) as never,
  };
  const t = fakeTransport({
    attachment_read_stored_image: () => imageData("image/png", "AAA"),
    attachment_read_image_file_from_path: (a) => {
      if ((a.input as { path: string }).path.endsWith("anim.gif"))
        throw new Error("Animated images are not supported.");
      return imageData("image/jpeg", "BBB");
    },
  });
  const seen: unknown[] = [];
  const vision = visionRouter({
    db: async () => db,
    model: () => ({
      providerId: "p",
      model: "m",
      run: async (req) => {
        seen.push(req);
        return { text: "x".repeat(200) };
      },
    }),
  });
  const run = (input: Record<string, unknown>, extra: Partial<DispatchContext> = {}) =>
    executeToolCall({ id: "v", name: "vision_analyze", input }, { ...base(t), routers: { vision }, ...extra });
  const r = await run({ attachment_id: "img1", paths: ["ui/a.jpg"], task: "extract_text", max_chars: 100 });
  assert.equal(r.isError, false);
  assert.equal(
    r.content,
    "x".repeat(14) + "\n\nOutput stopped at 100 characters. Ask for a narrower analysis if needed.",
  );
  const req = seen[0] as { content: { type: string; text?: string }[]; maxTokens: number };
  assert.equal(req.maxTokens, 2048);
  assert.deepEqual(
    req.content.map((b) => b.type),
    ["text", "text", "image", "text", "image"],
  );
  assert.ok(req.content[0].text!.startsWith("Extract visible text from the image."));
  assert.equal(req.content[1].text, "Image attachment: shot.png\nAttachment ID: img1");
  assert.equal(req.content[3].text, "Workspace image: ui/a.jpg");
  const errors: [Record<string, unknown>, string][] = [
    [{}, "Add an image or provide an image path."],
    [{ path: "/etc/x.png" }, "That image path is outside the current workspace."],
    [{ path: "anim.gif" }, "Animated images are not supported."],
    [{ attachment_id: "other" }, "That image attachment is not available in this chat."],
  ];
  for (const [input, text] of errors) assert.equal((await run(input)).content, text);
  const noModel = visionRouter({ db: async () => db, model: () => null });
  assert.equal(
    (
      await executeToolCall(
        { id: "v", name: "vision_analyze", input: { path: "a.png" } },
        { ...base(t), routers: { vision: noModel } },
      )
    ).content,
    "Choose a model before analyzing images.",
  );
  assert.deepEqual(cutVisionText("abc", 10), { text: "abc", truncated: false });
  assert.ok(!unavailableTools({ vision }).has("vision_analyze"));
});

test("web_fetch gives the model Markdown: the title, the description, the content and a notice when the page was cut", async () => {
  const page = `<!doctype html><html><head><title>Пакеты  Debian</title>
    <meta name="description" content="Как устанавливать пакеты"><style>body { color: red }</style>
    <script>var tracking = 1;</script></head>
    <body><nav><a href="/">Главная</a></nav><h2>Установка</h2><p>Команда <code>apt install</code> ставит <strong>пакет</strong>.</p>
    <ul><li>один</li><li>два</li></ul><pre><code>apt-get update</code></pre></body></html>`;
  const answers: Array<[Record<string, unknown>, string]> = [
    [
      {
        success: true,
        url: "https://deb.example/",
        content: page,
        content_type: "text/html; charset=utf-8",
        format: "html",
        truncated: true,
      },
      "# Пакеты Debian\n\n> Как устанавливать пакеты\n\n[Главная](/)\n\n## Установка\n\nКоманда `apt install` ставит **пакет**.\n\n-   один\n-   два\n\n```\napt-get update\n```" +
        "\n\n[The page was cut at 512 KiB; the rest was not fetched.]",
    ],
    [
      {
        success: true,
        url: "https://deb.example/a.txt",
        content: "plain <b>text</b>",
        content_type: "text/plain",
        format: "text",
        truncated: false,
      },
      "plain <b>text</b>",
    ],
  ];
  for (const [answer, want] of answers) {
    const t = fakeTransport({ tool_web_fetch: () => JSON.stringify(answer) });
    const r = await executeToolCall({ id: "w", name: "web_fetch", input: { url: String(answer.url) } }, base(t));
    assert.deepEqual([r.isError, r.content], [false, want]);
  }
});

test("a path the dispatch would refuse as outside the folders is refused before approval, resolved as the dispatch does", () => {
  const refused = `${OUTSIDE_ROOTS}. ${OUTSIDE_ROOTS_HINT}`;
  const dirs = [{ path: "/data/ro", access: "read_only" as const }];
  const cases: Array<
    [string, string, Record<string, unknown>, { container?: boolean; shellCwd?: string | null }, string | null]
  > = [
    ["read outside", "read_file", { path: "/etc/hosts" }, {}, refused],
    ["read climbing out", "read_file", { path: "../x" }, {}, refused],
    ["read inside", "read_file", { path: "notes.md" }, {}, null],
    ["read in a read-only folder", "read_file", { path: "/data/ro/a" }, {}, null],
    ["write to a read-only folder is the descriptor's refusal", "write_file", { path: "/data/ro/a" }, {}, null],
    ["edit outside", "edit_file", { path: "/tmp/x" }, {}, refused],
    ["grep outside", "grep", { path: "/etc" }, {}, refused],
    ["a container path maps into the workspace", "read_file", { path: "/workspace/a.txt" }, { container: true }, null],
    ["a host path outside the container's mounts", "read_file", { path: "/etc/hosts" }, { container: true }, refused],
    ["glob from the shell's folder, which is not known here", "glob", { path: "../.." }, {}, null],
    ["glob from a known shell folder", "glob", { path: "../sub" }, { shellCwd: "/ws/a" }, null],
    ["glob climbing out of a known shell folder", "glob", { path: "../../x" }, { shellCwd: "/ws/a" }, refused],
    ["shell in an outside folder", "shell", { command: "ls", cwd: "/etc" }, {}, refused],
    ["shell without a folder", "shell", { command: "ls" }, {}, null],
    ["a tool without a path", "web_fetch", { url: "https://example.com" }, {}, null],
  ];
  for (const [label, name, input, extra, want] of cases) {
    assert.equal(
      outsideRootsRefusal({ name, input }, { workspacePath: "/ws", directoryAccess: dirs, ...extra }),
      want,
      label,
    );
  }
  assert.equal(
    outsideRootsRefusal({ name: "read_file", input: { path: "/etc/hosts" } }, { workspacePath: null }),
    null,
    "no workspace",
  );
});
