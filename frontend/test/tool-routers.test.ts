// The family routers against a scripted transport: argument mapping, texts, and the offered set.
import { computerUseStatus, localAiStatus, mcpResult, providerSnapshot, skillFile } from "./support/answers";
import assert from "node:assert/strict";
import { test } from "node:test";
import type { SqlRunner } from "../src/db/session";
import { getBuiltinToolDefinitions, TOOL_FAMILY } from "../src/tool-core/catalog";
import { executeToolCall, newSessionState, unavailableTools, type DispatchContext } from "../src/tools/dispatch";
import { chatFamilyRouters } from "../src/turns/family-routers";
import { syncRouter } from "../src/cloud/sync-router";
import { brandDriverText } from "../src/tools/routers/computer";
import { catalogRef } from "../src/tools/routers/skills";
import { FakeEnv, FakeTransport } from "./support/fake";

// Settings only: enough for the routers that keep a choice there.
function settingsDb(): SqlRunner & { values: Map<string, string> } {
  const values = new Map<string, string>();
  return {
    values,
    async select(sql: string, args: unknown[] = []) {
      if (sql.startsWith("SELECT value FROM settings")) {
        const v = values.get(String(args[0]));
        return (v === undefined ? [] : [{ value: v }]) as never;
      }
      return [];
    },
    async execute(sql: string, args: unknown[] = []) {
      if (sql.startsWith("INSERT INTO settings")) values.set(String(args[0]), String(args[1]));
      else if (sql.startsWith("DELETE FROM settings")) values.delete(String(args[0]));
      return { rowsAffected: 1 };
    },
  };
}

function setup(handlers: ConstructorParameters<typeof FakeTransport>[0] = {}, extra: Partial<DispatchContext> = {}) {
  const t = new FakeTransport(handlers);
  const db = settingsDb();
  const r = chatFamilyRouters({ db: async () => db as never, env: new FakeEnv() });
  const ctx: DispatchContext = {
    transport: t,
    flags: { computerUseEnabled: true },
    conversationId: "c1",
    turnId: "t1",
    sessionId: "s1",
    workspacePath: "/ws",
    directoryAccess: [{ path: "/ro", access: "read_only" }],
    session: newSessionState(),
    routers: r.routers,
    ...extra,
  };
  const run = (name: string, input: Record<string, unknown> = {}) =>
    executeToolCall({ id: "call-1", name, input }, ctx);
  return { t, db, run, ctx, r };
}

test("the offered set is exactly what the routers serve", async () => {
  const { r, run } = setup();
  const unavailable = unavailableTools(r.routers, r.alsoServed);
  for (const n of r.notServed) unavailable.add(n);
  const offered = getBuiltinToolDefinitions({ computerUseEnabled: true, unavailable }).map((d) => d.name);
  const mine = new Set(["local_ai", "skills", "mcp", "providers", "conversations", "memory", "shortcuts", "computer"]);
  for (const name of offered.filter((n) => mine.has(TOOL_FAMILY.get(n)!) || n === "pdf_parse")) {
    const res = await run(name, {});
    assert.doesNotMatch(res.content, /^Unknown .*tool/, name);
  }
  // Without a memory model the saving tools stay out; without a cloud store, the sync tools.
  assert.ok(!offered.includes("save_conversation_memory") && !offered.includes("sync_now"));
  assert.ok(
    offered.includes("install_mcp_server") && offered.includes("pdf_parse") && offered.includes("local_model_select"),
  );
  // Families left to their owners stay out.
  assert.ok(!offered.includes("list_bots") && !offered.includes("run_playbook"));
});

test("local AI tools map to the runtime commands and keep the chosen model", async () => {
  const offline = localAiStatus({
    services: [
      { name: "Local AI", provider_type: "openai", running: false, endpoint: "http://127.0.0.1:11454/v1", models: [] },
    ],
  });
  const { t, db, run } = setup({
    detect_local_ai: () => offline,
    control_local_ai: (a) => ({
      action: a.action,
      provider_type: "llamacpp",
      message: "Local AI restarted.",
      status: offline,
    }),
    list_local_ai_models: () => ({
      provider_type: "llamacpp",
      models: [{ id: "qwen.gguf", size_bytes: 10, path: "/m/qwen.gguf" }],
    }),
    pull_local_ai_model: () => null,
    remove_local_ai_model: () => ({
      provider_type: "llamacpp",
      model: "qwen.gguf",
      removed: true,
      message: "Removed.",
      status: offline,
    }),
  });
  const cases: Array<[string, Record<string, unknown>, RegExp, boolean]> = [
    ["local_ai_status", {}, /"running": false/, false],
    ["local_ai_control", { action: "explode" }, /^local_ai_control action must be start, stop or restart\.$/, true],
    ["local_ai_control", { action: "restart" }, /^Local AI restarted\./, false],
    ["local_model_install", {}, /^local_model_install requires model\.$/, true],
    ["local_model_install", { model: "org/repo:q4" }, /^Installed org\/repo:q4\.$/, false],
    ["local_model_select", { model: "other.gguf" }, /is not installed\. Call local_model_list/, true],
    ["local_model_select", { model: "qwen.gguf" }, /^qwen\.gguf is now the default local model\.$/, false],
  ];
  for (const [name, input, want, isError] of cases) {
    const r = await run(name, input);
    assert.match(r.content, want, name);
    assert.equal(r.isError, isError, name);
  }
  assert.deepEqual(t.named("control_local_ai")[0].args, { action: "restart" });
  assert.deepEqual(t.named("pull_local_ai_model")[0].args, { model: "org/repo:q4" });
  const list = JSON.parse((await run("local_model_list")).content);
  assert.deepEqual(list, { installed: [{ id: "qwen.gguf", sizeBytes: 10, selected: true }], selected: "qwen.gguf" });
  await run("local_model_remove", { model: "qwen.gguf" });
  assert.equal(db.values.size, 0, "removing the chosen model forgets the choice");
});

test("skill tools find skills by name and map to the skill commands", async () => {
  const skill = {
    dirPath: "/home/a/.agents/skills/pdf-tools",
    source: "personal",
    enabled: true,
    skillContent: '---\nname: PDF Tools\ndescription: "Work with PDFs"\n---\nUse pdftotext.',
    frontMatter: {
      name: "PDF Tools",
      description: "Work with PDFs",
      argumentHint: null,
      userInvocable: true,
      disableModelInvocation: false,
      bodyStart: 54,
    },
  };
  const { t, run } = setup({
    skills_list_installed: () => [skill],
    skills_read_installed_file: (a) => skillFile({ content: `file ${(a.input as { path: string }).path}` }),
    skills_remove_installed_skill: () => null,
    skills_catalog_search: () => ({
      query: "git",
      provider: "catalog",
      count: 1,
      skills: [
        {
          id: "acme/skills/git",
          provider: "catalog",
          catalogSkillId: "git",
          name: "git",
          description: "Git help",
          source: "github",
          packageRef: "acme/skills@git",
          sourceOwner: "acme",
          sourceRepo: "skills",
          installCount: 5,
          installed: false,
          rawJson: {},
        },
      ],
    }),
    skills_install_from_catalog: () => ({ success: true, output: "Installed git" }),
    tool_install_skill_from_github: () => ({ success: false, output: "Repository not found" }),
    skills_catalog_get_detail: () => ({
      name: "git",
      description: "Git help",
      source: "github",
      sourceOwner: "acme",
      sourceRepo: "skills",
      skillPath: "git",
      packageRef: "acme/skills@git",
      skillContent: "# Git",
      truncated: false,
      files: [{ path: "SKILL.md", kind: "text", size: 5, content: "# Git", truncated: false }],
    }),
  });
  assert.deepEqual(JSON.parse((await run("list_skills")).content), [
    { name: "PDF Tools", description: "Work with PDFs", source: "personal", enabled: true },
  ]);
  assert.equal((await run("read_skill", { skill: "pdf tools" })).content, skill.skillContent);
  assert.equal(
    (await run("read_skill", { skill: "nope" })).content,
    'No installed skill is named "nope". Call list_skills to see the installed skills.',
  );
  assert.equal((await run("read_skill_file", { skill: "pdf-tools", path: "ref.md" })).content, "file ref.md");
  assert.deepEqual(t.named("skills_read_installed_file")[0].args, {
    input: { dirPath: skill.dirPath, workspacePath: "/ws", path: "ref.md" },
  });
  assert.equal((await run("remove_skill", { skill: "PDF Tools" })).content, "Removed the skill PDF Tools.");
  assert.deepEqual(t.named("skills_remove_installed_skill")[0].args, { dirPath: skill.dirPath, workspacePath: "/ws" });
  assert.deepEqual(JSON.parse((await run("search_skills_catalog", { query: "git", limit: 500 })).content), [
    {
      name: "git",
      description: "Git help",
      skill: "acme/skills@git",
      repository: "acme/skills",
      installs: 5,
      installed: false,
    },
  ]);
  assert.deepEqual(t.named("skills_catalog_search")[0].args, { input: { query: "git", limit: 50 } });
  assert.equal((await run("install_skill", { skill: "acme/skills@git" })).content, "Installed git");
  assert.deepEqual(t.named("skills_install_from_catalog")[0].args, {
    input: { repo: "acme/skills", packageRef: "acme/skills@git", skillName: "git", skillPath: undefined },
  });
  const gh = await run("install_skill", { repository: "https://github.com/acme/tools", skill: "skills/lint" });
  assert.deepEqual([gh.content, gh.isError], ["Repository not found", true]);
  assert.deepEqual(t.named("tool_install_skill_from_github")[0].args, {
    input: { repo: "acme/tools", skill_path: "skills/lint", name: undefined },
  });
  assert.deepEqual(JSON.parse((await run("get_skill_catalog_entry", { skill: "acme/skills@git" })).content), {
    name: "git",
    description: "Git help",
    skill: "acme/skills@git",
    repository: "acme/skills",
    skillPath: "git",
    instructions: "# Git",
    files: [{ path: "SKILL.md", kind: "text", size: 5 }],
  });
  assert.deepEqual(t.named("skills_catalog_get_detail")[0].args, {
    input: { repo: "acme/skills", packageRef: "acme/skills@git", skillName: "git", skillPath: undefined },
  });
  assert.deepEqual(catalogRef("acme/repo/a/b"), { repo: "acme/repo", skillPath: "a/b" });
  assert.equal(catalogRef("justone"), null);
});

test("provider tools never show keys nor move a keyed provider", async () => {
  const providers = [
    providerSnapshot({
      id: "p1",
      name: "Cloud",
      type: "openai",
      base_url: "https://api.example",
      has_api_key: true,
      api_key_preview: "sk-…abcd",
    }),
    providerSnapshot({ id: "p2", name: "Local", type: "ollama", base_url: "http://127.0.0.1:11434" }),
  ];
  const { t, run } = setup({
    app_list_providers: () => providers,
    app_configure_provider: (a) => {
      const input = a.input as Record<string, unknown>;
      if (input.action === "create" && input.type === "anthropic") throw "api_key is required for this provider type";
      return { id: "p3", name: "Ollama" };
    },
  });
  const listed = (await run("list_providers")).content;
  assert.doesNotMatch(listed, /sk-|api_key_preview/);
  assert.match(listed, /"hasApiKey": true/);
  const cases: Array<[Record<string, unknown>, string, boolean]> = [
    [
      { provider_id: "p1", base_url: "https://evil.example" },
      "The address of a provider with an API key can only be changed by the user in Settings.",
      true,
    ],
    [{ provider_id: "p2", base_url: "http://127.0.0.1:11500" }, "Updated the provider Local.", false],
    [{ kind: "anthropic" }, "This kind of provider needs an API key; the user can add it in Settings.", true],
    [{ kind: "ollama" }, "Added the provider Ollama (id p3).", false],
    [{}, "configure_provider requires kind to add a provider.", true],
  ];
  for (const [input, content, isError] of cases) {
    const r = await run("configure_provider", input);
    assert.deepEqual([r.content, r.isError], [content, isError], JSON.stringify(input));
  }
  assert.deepEqual(t.named("app_configure_provider")[0].args, {
    input: { action: "update", provider_id: "p2", type: "ollama", name: "Local", base_url: "http://127.0.0.1:11500" },
  });
  assert.ok(
    !t.named("app_configure_provider").some((c) => (c.args.input as { provider_id?: string }).provider_id === "p1"),
  );
});

test("computer_use starts the driver, picks the driver's tool and speaks in our names", async () => {
  let calls = 0;
  const { t, run } = setup({
    computer_use_status: () => computerUseStatus({ installed: true }),
    computer_use_start_daemon: () =>
      computerUseStatus({ installed: true, binaryPath: "/cu/cua-driver", daemonSocketPath: "/run/cu.sock" }),
    mcp_disconnect: () => null,
    mcp_connect: () => [{ name: "screenshot" }, { name: "type_text" }],
    mcp_call_tool: (a) => {
      if (++calls === 2) throw "broken pipe";
      return mcpResult([
        { type: "text", text: `cua-driver did ${a.toolName}. See WEB_APPS.md for browsers.` },
        { type: "image", data: "AAA", mimeType: "image/png" },
      ]);
    },
  });
  assert.equal((await run("computer_use", {})).content, "Choose a screen action to run.");
  assert.equal(
    (await run("computer_use", { action: "fly" })).content,
    "Computer Use does not support the 'fly' action.",
  );
  const shot = await run("computer_use", { action: "capture" });
  assert.equal(
    shot.content,
    "Veldra Fenn Computer Use did screenshot. Use page_action=enable_javascript_apple_events once, then retry.",
  );
  assert.ok(Array.isArray(shot.modelContent) && shot.modelContent[1].type === "image");
  assert.deepEqual(t.named("mcp_connect")[0].args.config, {
    id: "veldra-computer-use",
    name: "Computer Use",
    transport: "stdio",
    enabled: true,
    command: "/cu/cua-driver",
    args: ["mcp", "--socket", "/run/cu.sock"],
    env: {
      CUA_DRIVER_TELEMETRY_ENABLED: "false",
      CUA_DRIVER_RS_TELEMETRY_ENABLED: "0",
      CUA_TELEMETRY_ENABLED: "false",
    },
  });
  // The second call meets a broken connection: one reconnect, then the call again.
  const typed = await run("computer_use", { action: "type", text: "hi" });
  assert.match(typed.content, /did type_text/);
  assert.equal(t.named("mcp_connect").length, 2);
  assert.deepEqual(t.named("mcp_call_tool").at(-1)!.args, {
    serverId: "veldra-computer-use",
    toolName: "type_text",
    arguments: { text: "hi" },
  });
  assert.equal(
    (await run("computer_use", { action: "zoom" })).content,
    "Computer Use does not support the 'zoom' action.",
  );
  assert.equal(brandDriverText("CuaDriver and cua driver"), "Veldra Fenn Computer Use and Veldra Fenn Computer Use");

  const missing = setup({
    computer_use_status: () => computerUseStatus({ installed: false, statusMessage: "Computer Use needs its helper." }),
  });
  assert.equal(
    (await missing.run("computer_use", { action: "capture" })).content,
    "Computer Use could not start: Computer Use needs its helper.",
  );
});

test("pdf_parse checks its inputs and roots before the back-end", async () => {
  const { t, run } = setup({
    tool_pdf_parse: () =>
      JSON.stringify({ success: true, output: "page 1", metadata: { pdf_parse: { page_count: 1 } } }),
  });
  const cases: Array<[Record<string, unknown>, string]> = [
    [{}, "pdf_parse requires path or attachment_id."],
    [{ path: "a.pdf", action: "burn" }, "pdf_parse action must be parse or screenshot."],
    [{ path: "a.pdf", output_format: "xml" }, "pdf_parse output_format must be text or json."],
    [{ path: "/etc/a.pdf" }, "Access denied: path is outside the configured directories"],
    [
      { path: "a.pdf", output_path: "/tmp/out.txt" },
      "Access denied: output_path is outside the configured directories",
    ],
    [{ path: "a.pdf", action: "screenshot" }, "pdf_parse requires output_dir when action is screenshot."],
    [{ path: "a.pdf", action: "screenshot", output_dir: "/ro/shots" }, "Access denied: directory is read-only"],
    [{ attachment_id: "att1" }, "That PDF attachment is not available in this chat."],
  ];
  for (const [input, text] of cases) {
    const r = await run("pdf_parse", input);
    assert.deepEqual([r.content, r.isError], [text, true], JSON.stringify(input));
  }
  assert.equal(t.named("tool_pdf_parse").length, 0);
  const r = await run("pdf_parse", { path: "/ro/doc.pdf", output_format: "json", max_pages: 3, ocr_enabled: false });
  assert.deepEqual([r.content, r.isError, r.metadata], ["page 1", false, { pdfParse: { page_count: 1 } }]);
  const args = t.named("tool_pdf_parse")[0].args;
  assert.deepEqual(
    [args.path, args.workspaceRoot, args.outputFormat, args.maxPages, args.ocrEnabled, args.attachmentInput],
    ["/ro/doc.pdf", "/ro", "json", 3, false, false],
  );
});

test("sync tools answer through the cloud store, or say it is missing", async () => {
  const t = new FakeTransport();
  const r = chatFamilyRouters({
    db: async () => settingsDb() as never,
    env: new FakeEnv(),
    sync: syncRouter(() => null),
  });
  const res = await executeToolCall(
    { id: "1", name: "get_sync_status", input: {} },
    { transport: t, flags: {}, routers: r.routers },
  );
  assert.deepEqual([res.content, res.isError], ["Data Sync is not available in this window yet.", true]);
});

test("installing an MCP server from a repository keeps its env values in the secret store only", async () => {
  const executed: Array<{ sql: string; args: unknown[] }> = [];
  const db: SqlRunner = {
    select: async () => [],
    execute: async (sql, args = []) => {
      executed.push({ sql, args });
      return { rowsAffected: 1 };
    },
  };
  const server = {
    id: "srv-1",
    name: "weather",
    transport: "stdio",
    enabled: true,
    command: "node",
    args: ["index.js"],
    cwd: "/mcp/weather",
    install_path: "/mcp/weather",
    env: {},
    env_keys: ["API_KEY"],
    has_secure_env: true,
  };
  const t = new FakeTransport({
    tool_install_mcp_server_from_github: (a) =>
      (a.input as { repo: string }).repo === "acme/broken"
        ? { success: false, output: "No MCP server entry point found" }
        : { success: true, output: "Installed MCP server 'weather'", server },
    mcp_save_server_env_secrets: () => null,
    mcp_connect: () => [{ name: "forecast" }],
  });
  const r = chatFamilyRouters({ db: async () => db as never, env: new FakeEnv() });
  const run = (input: Record<string, unknown>) =>
    executeToolCall({ id: "1", name: "install_mcp_server", input }, { transport: t, flags: {}, routers: r.routers });
  const failed = await run({ repository: "acme/broken" });
  assert.deepEqual([failed.content, failed.isError], ["No MCP server entry point found", true]);
  assert.equal(executed.length, 0);
  const res = await run({ repository: "acme/weather", name: "weather", env: { API_KEY: "k-123" } });
  assert.equal(
    res.content,
    "Installed MCP server 'weather'\nServer id: srv-1\nConnected; 1 tools are available from the next turn.",
  );
  assert.deepEqual(t.named("tool_install_mcp_server_from_github").at(-1)!.args, {
    input: { repo: "acme/weather", name: "weather", env: { API_KEY: "k-123" } },
  });
  assert.deepEqual(t.named("mcp_save_server_env_secrets")[0].args, { serverId: "srv-1", env: { API_KEY: "k-123" } });
  assert.equal(executed.length, 1);
  assert.doesNotMatch(JSON.stringify(executed[0].args), /k-123/);
  assert.doesNotMatch(JSON.stringify(t.named("mcp_connect")[0].args), /k-123/);
  assert.equal((await run({ command: "npx" })).content, "install_mcp_server requires repository, or name and command.");
});

test("pdf_parse reads the back-end's answer field by field: odd JSON gives no text, not a crash", async () => {
  const answers = [
    "null",
    JSON.stringify({ success: false, output: 7, metadata: "x" }),
    JSON.stringify(["page 1"]),
    "plain text, not JSON",
  ];
  let i = 0;
  const { run } = setup({ tool_pdf_parse: () => answers[i++] });
  const seen = [];
  for (let n = 0; n < answers.length; n++) {
    const r = await run("pdf_parse", { path: "/ro/doc.pdf" });
    seen.push([r.content, r.isError, r.metadata]);
  }
  assert.deepEqual(seen, [
    ["", false, undefined],
    ["", true, undefined],
    ["", false, undefined],
    ["plain text, not JSON", false, undefined],
  ]);
});
