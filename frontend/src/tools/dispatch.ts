// One dispatcher for every tool call: switch guards, then the tool's family, and every outcome
// turned into a tool result. Only an abort is thrown.
//
// Family routers: one file per family — `local-ai`, `skills`, `mcp` (management), `memory`,
// `shortcuts`, `computer`, `pdf` in `tools/routers/`; `conversations` and `providers` in
// `turns/*-router.ts`; `sync` in `cloud/sync-router.ts`; `channels` in `agents/channels-router.ts`
// — gathered by `chatFamilyRouters(deps)` in `turns/family-routers.ts` (routers, `alsoServed`,
// `notServed`; the sync router is passed in); the others live with their modules
// (`tasks/tool-router.ts`, `playbooks/`, `mission/router.ts`, `agents/routers.ts`). Provider keys
// and bot tokens never appear in answers; an agent cannot move a provider that holds a key; MCP
// server secrets go only to the secret store; a conversation cannot delete or archive itself while
// its turn runs.

import { tryParseJson, type AnswerOf } from "../contract";
import type { DirectoryAccessEntry } from "../permissions";
import type { ModelProviderClient, ProviderConfig } from "../models";
import { subscribe, type Transport } from "../platform";
import {
  getBuiltinToolDefinitions,
  TOOL_FAMILY,
  TOOL_NAMES,
  type ToolFlags,
  type ToolFamily,
  buildMcpToolName,
  resolveMcpToolName,
} from "../tool-core";
import { searchResultText, searchToolCatalog, type CatalogEntry } from "./search";
import {
  extensionCatalogEntries,
  runExtensionTool,
  type ExtensionAgentTool,
  type ExtensionToolPlatform,
  type ToolKnowledgeSource,
} from "./extension-tools";
import { cleanShellOutput } from "./shell-output";
import { mergeTodos, type SessionTask } from "./todo";
import { fetchedPageText, type FetchedPage } from "./web-page";
import { containerMounts, OUTSIDE_ROOTS, resolveToolPath, toContainerPath } from "./workspace";

export interface ToolResult {
  toolCallId: string;
  content: string;
  modelContent?: string | Array<{ type: "text"; text: string } | { type: "image"; data: string; mimeType: string }>;
  isError: boolean;
  metadata?: Record<string, unknown>;
}

export interface ToolCall {
  id: string;
  name: string;
  input: Record<string, unknown>;
}

export interface ShellSessionState {
  shellCwd?: string | null;
  tasks: SessionTask[];
  contextSaver: {
    optimizedCommands: number;
    estimatedInputTokens: number;
    estimatedOutputTokens: number;
    estimatedSavedTokens: number;
  };
}

export function newSessionState(): ShellSessionState {
  return {
    shellCwd: null,
    tasks: [],
    contextSaver: { optimizedCommands: 0, estimatedInputTokens: 0, estimatedOutputTokens: 0, estimatedSavedTokens: 0 },
  };
}

// A family router: a thin layer over back-end commands and front-end stores. It answers null for
// a name it cannot serve; one that serves only some names of its family lists them in `names`, so
// the others are never offered.
export type FamilyRouter = ((call: ToolCall, ctx: DispatchContext) => Promise<ToolResult | null>) & {
  names?: readonly string[];
};

export interface DispatchContext {
  transport: Pick<Transport, "invoke" | "listen">;
  flags: ToolFlags & { contextSaverEnabled?: boolean; jinaApiKey?: string; searchLensEnabled?: boolean };
  conversationId?: string | null;
  turnId?: string | null;
  sessionId?: string | null;
  workspacePath?: string | null;
  directoryAccess?: DirectoryAccessEntry[];
  containerBotId?: string | null;
  trackFileChanges?: boolean;
  session?: ShellSessionState;
  signal?: AbortSignal;
  onOutput?: (text: string) => void;
  loadedToolNames?: ReadonlySet<string>;
  mcpCatalog?: () => Promise<CatalogEntry[]>;
  extensionCatalog?: () => Promise<CatalogEntry[]>;
  // The turn's extension tools by the name they answer to, and the platform that runs them.
  extensionTools?: { tools: ReadonlyMap<string, ExtensionAgentTool>; platform: ExtensionToolPlatform };
  // The turn's active knowledge sources (extension tools reach them).
  knowledgeSources?: ToolKnowledgeSource[];
  routers?: Partial<Record<ToolFamily | "vision", FamilyRouter>>;
  newId?: () => string;
  // The turn's model and its provider (vision_analyze asks it about images).
  turnModel?: { provider: ProviderConfig; model: string; client: ModelProviderClient };
}

export class ToolAbortError extends Error {
  constructor(message = "Tool execution stopped.") {
    super(message);
    this.name = "AbortError";
  }
}

const FAMILY_LABEL: Partial<Record<ToolFamily, string>> = {
  sync: "sync",
  local_ai: "local AI",
  skills: "skill",
  shortcuts: "shortcut",
  providers: "provider",
  preferences: "app preference",
  mcp: "MCP",
  conversations: "conversation",
  memory: "memory",
  approvals: "approval",
  channels: "channel or agent",
  email: "Email",
  schedules: "scheduled task",
  playbooks: "Playbook",
};

const ok = (id: string, content: string, metadata?: Record<string, unknown>): ToolResult => ({
  toolCallId: id,
  content,
  isError: false,
  ...(metadata ? { metadata } : {}),
});
const fail = (id: string, content: string): ToolResult => ({ toolCallId: id, content, isError: true });

const str = (v: unknown) => (typeof v === "string" ? v : undefined);
const int = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? Math.trunc(v) : undefined);

function guard(call: ToolCall, f: DispatchContext["flags"]): string | null {
  const n = call.name;
  if (n === "shell" || n === "shell_job_output" || n === "shell_job_kill") {
    if (f.allowShellAccess === false) return "Terminal commands are turned off for this agent.";
    if (f.shellAvailable === false) return "Terminal commands are not available in this session on this platform.";
  }
  if ((n === "write_file" || n === "edit_file") && f.allowFileEdits === false)
    return "Editing files is turned off for this agent.";
  if ((n === "web_fetch" || n === "web_search") && f.allowWebAccess === false)
    return "Web access is turned off for this agent.";
  if (n === "web_search" && f.allowWebSearch === false) return "Web search is not available for this agent.";
  if (TOOL_FAMILY.get(n) === "subagents" && f.subagentsEnabled === false)
    return "Subagent orchestration is disabled for this helper.";
  if (n === "computer_use" && !f.computerUseEnabled) return "Computer Use is off for this chat or agent.";
  return null;
}

function isAbort(err: unknown, signal?: AbortSignal): boolean {
  return !!signal?.aborted || (err instanceof Error && err.name === "AbortError");
}

const errText = (err: unknown) =>
  err instanceof Error ? err.message : typeof err === "string" ? err : JSON.stringify(err);

export async function executeToolCall(call: ToolCall, ctx: DispatchContext): Promise<ToolResult> {
  const blocked = guard(call, ctx.flags);
  if (blocked) return fail(call.id, blocked);
  try {
    const ext = ctx.extensionTools?.tools.get(call.name);
    if (ext) {
      const r = await runExtensionTool(ctx.extensionTools!.platform, ext, call, ctx);
      return {
        toolCallId: call.id,
        content: r.content,
        isError: r.isError,
        ...(r.metadata ? { metadata: r.metadata } : {}),
      };
    }
    if (
      call.name === "attachment_read" ||
      call.name === "vision_analyze" ||
      TOOL_FAMILY.get(call.name) === "workspace"
    ) {
      const routed =
        call.name === "attachment_read"
          ? ((await ctx.routers?.attachments?.(call, ctx)) ?? null)
          : call.name === "vision_analyze"
            ? ((await ctx.routers?.vision?.(call, ctx)) ?? null)
            : await workspaceTool(call, ctx);
      return routed ?? fail(call.id, `Unknown workspace tool: ${call.name}`);
    }
    const family = TOOL_FAMILY.get(call.name);
    if (family && FAMILY_LABEL[family]) {
      const router = ctx.routers?.[family] ?? (family === "email" ? emailRouter : undefined);
      const r = router ? await router(call, ctx) : null;
      return r ?? fail(call.id, `Unknown ${FAMILY_LABEL[family]} tool: ${call.name}`);
    }
    switch (call.name) {
      case "todo_write":
        return todoWrite(call, ctx);
      case "search_tools":
        return await searchTools(call, ctx);
      case "web_fetch":
        return await webFetch(call, ctx);
      case "web_search":
        return await webSearch(call, ctx);
      case "history_search":
      case "history_fetch":
        return await history(call, ctx);
    }
    const direct = family ? await ctx.routers?.[family]?.(call, ctx) : null;
    if (direct) return direct;
    const mcp = resolveMcpToolName(call.name);
    if (mcp) return await callMcpTool(call, ctx, mcp.serverId, mcp.toolName);
    return fail(call.id, `Unknown tool: ${call.name}`);
  } catch (err) {
    if (isAbort(err, ctx.signal)) throw err instanceof ToolAbortError ? err : new ToolAbortError();
    return fail(call.id, `Tool execution error: ${errText(err)}`);
  }
}

// ---- workspace tools ----

interface CommandOutput {
  success?: boolean;
  output?: string;
  changed_files?: unknown;
  context_saver?: Record<string, number>;
  [k: string]: unknown;
}

function asOutput(raw: unknown): CommandOutput {
  if (typeof raw === "string") {
    const parsed = tryParseJson(raw);
    return parsed === undefined ? { success: true, output: raw } : (parsed as CommandOutput);
  }
  return (raw ?? {}) as CommandOutput;
}

async function checkpoint(ctx: DispatchContext, path: string) {
  if (!ctx.conversationId || !ctx.turnId) return;
  try {
    await ctx.transport.invoke("checkpoint_turn_files", {
      conversationId: ctx.conversationId,
      turnId: ctx.turnId,
      paths: [path],
    });
  } catch {
    console.warn("[checkpoint] failed to snapshot file before write");
  }
}

function uuid(): string {
  return globalThis.crypto?.randomUUID?.() ?? Math.random().toString(36).slice(2);
}

async function workspaceTool(call: ToolCall, ctx: DispatchContext): Promise<ToolResult | null> {
  const ws = ctx.workspacePath;
  if (!ws) return fail(call.id, "This tool requires an attached workspace.");
  const input = call.input ?? {};
  const container = ctx.containerBotId ?? null;
  const mounts = container ? containerMounts(ws, ctx.directoryAccess) : undefined;
  const where = (raw: string | undefined, write = false, useCwd = false) =>
    resolveToolPath(raw, {
      workspacePath: ws,
      directoryAccess: ctx.directoryAccess,
      write,
      mounts,
      shellCwd: useCwd ? ctx.session?.shellCwd : null,
    });
  const plain = (raw: unknown) => {
    const o = asOutput(raw);
    return { toolCallId: call.id, content: o.output ?? "", isError: o.success === false };
  };
  // A checked host path as the container sees it (null outside every mount).
  const boxPath = (hostPath: string) => toContainerPath(hostPath, mounts!);
  const inBox = async (fn: () => Promise<unknown>) => {
    try {
      return plain(await fn());
    } catch (err) {
      if (isAbort(err, ctx.signal)) throw err;
      return fail(call.id, `Container tool error: ${errText(err)}`);
    }
  };
  switch (call.name) {
    case "read_file": {
      const r = where(str(input.path));
      if ("error" in r) return fail(call.id, r.error);
      if (container) {
        const path = boxPath(r.path);
        if (path === null) return fail(call.id, OUTSIDE_ROOTS);
        return inBox(() =>
          ctx.transport.invoke("container_read_file", {
            botId: container,
            path,
            startLine: int(input.start_line),
            endLine: int(input.end_line),
          }),
        );
      }
      return plain(
        await ctx.transport.invoke("tool_read_file", {
          path: r.path,
          startLine: int(input.start_line),
          endLine: int(input.end_line),
          workspaceRoot: r.root.path,
        }),
      );
    }
    case "write_file":
    case "edit_file": {
      const r = where(str(input.path), true);
      if ("error" in r) return fail(call.id, r.error);
      await checkpoint(ctx, r.path);
      const edit = {
        oldText: str(input.old_text),
        newText: str(input.new_text),
        replaceAll: input.replace_all === true,
        // Each edit is the back-end's text-edit record, in its own (snake_case) field names.
        edits: Array.isArray(input.edits)
          ? input.edits.map((e) => {
              const x = (e ?? {}) as Record<string, unknown>;
              return {
                old_text: str(x.old_text) ?? "",
                new_text: str(x.new_text) ?? "",
                replace_all: x.replace_all === true,
              };
            })
          : undefined,
      };
      if (container) {
        const path = boxPath(r.path);
        if (path === null) return fail(call.id, OUTSIDE_ROOTS);
        return inBox(() =>
          call.name === "write_file"
            ? ctx.transport.invoke("container_write_file", {
                botId: container,
                path,
                content: str(input.content) ?? "",
              })
            : ctx.transport.invoke("container_edit_file", { botId: container, path, ...edit }),
        );
      }
      return plain(
        call.name === "write_file"
          ? await ctx.transport.invoke("tool_write_file", {
              path: r.path,
              content: str(input.content) ?? "",
              workspaceRoot: r.root.path,
            })
          : await ctx.transport.invoke("tool_edit_file", { path: r.path, ...edit, workspaceRoot: r.root.path }),
      );
    }
    case "glob": {
      const r = where(str(input.path), false, true);
      if ("error" in r) return fail(call.id, r.error);
      return plain(
        await ctx.transport.invoke("tool_glob", {
          pattern: str(input.pattern) ?? "",
          cwd: r.path,
          workspaceRoot: r.root.path,
        }),
      );
    }
    case "grep": {
      const r = where(str(input.path));
      if ("error" in r) return fail(call.id, r.error);
      const args = {
        pattern: str(input.pattern) ?? "",
        includeGlob: str(input.include),
        caseInsensitive: input.case_insensitive === true,
      };
      if (container) {
        const path = boxPath(r.path);
        if (path === null) return fail(call.id, OUTSIDE_ROOTS);
        return inBox(() =>
          ctx.transport.invoke("container_grep", { botId: container, ...args, path, timeoutMs: 15000 }),
        );
      }
      return plain(await ctx.transport.invoke("tool_grep", { ...args, path: r.path, workspaceRoot: r.root.path }));
    }
    case "shell_job_output":
      return plain(await ctx.transport.invoke("tool_shell_job_output", { jobId: str(input.job_id) ?? "" }));
    case "shell_job_kill":
      return plain(await ctx.transport.invoke("tool_shell_job_kill", { jobId: str(input.job_id) ?? "" }));
    case "shell":
      return shellTool(call, ctx, where, mounts);
    case "pdf_parse":
      return ctx.routers?.workspace ? ctx.routers.workspace(call, ctx) : null;
  }
  return null;
}

async function shellTool(
  call: ToolCall,
  ctx: DispatchContext,
  where: (raw: string | undefined, write?: boolean, useCwd?: boolean) => ReturnType<typeof resolveToolPath>,
  mounts: ReturnType<typeof containerMounts> | undefined,
): Promise<ToolResult> {
  const input = call.input ?? {};
  const r = where(str(input.cwd), false, true);
  if ("error" in r) return fail(call.id, r.error);
  const container = ctx.containerBotId ?? null;
  const ephemeral = !ctx.sessionId;
  const sessionId = ctx.sessionId ?? `adhoc-shell-${call.id}-${uuid()}`;
  const outputEventId = `shell-${call.id}-${uuid()}`;
  let seen = "";
  const stop = subscribe(ctx.transport as Transport, "tool-shell-output", ({ payload }) => {
    if (payload?.id !== outputEventId || typeof payload.output !== "string") return;
    seen += payload.output;
    // Shown as the model will see it: without the folder marker and terminal escapes.
    const live = cleanShellOutput(seen).text;
    ctx.onOutput?.(live === "(no output)" ? "" : live);
  });
  const onAbort = () => {
    void ctx.transport
      .invoke("cancel_shell_session", container ? { sessionId, botId: container } : { sessionId })
      .catch(() => {});
  };
  ctx.signal?.addEventListener("abort", onAbort, { once: true });
  try {
    if (ctx.signal?.aborted) throw new ToolAbortError();
    const roots = [
      { path: ctx.workspacePath!, read_write: true },
      ...(ctx.directoryAccess ?? []).map((d) => ({ path: d.path, read_write: d.access !== "read_only" })),
    ];
    const common = {
      command: str(input.command) ?? "",
      sessionId,
      timeoutMs: int(input.timeout_ms),
      outputEventId,
      trackFileChanges: ctx.trackFileChanges === true,
      runInBackground: input.run_in_background === true,
    };
    const raw = container
      ? await ctx.transport.invoke("container_exec", {
          botId: container,
          ...common,
          cwd: toContainerPath(r.path, mounts!),
          ephemeralSession: ephemeral,
        })
      : await ctx.transport.invoke("tool_shell", {
          ...common,
          cwd: r.path,
          ...(ephemeral ? { ephemeralSession: true } : {}),
          contextSaverEnabled: ctx.flags.contextSaverEnabled === true,
          workspaceRoot: ctx.workspacePath!,
          accessRoots: roots,
        });
    if (ctx.signal?.aborted) throw new ToolAbortError();
    const out = asOutput(raw);
    const { text, cwd } = cleanShellOutput(out.output ?? "");
    const metadata: Record<string, unknown> = {};
    if (cwd) {
      metadata.shellCwd = cwd;
      if (ctx.session) ctx.session.shellCwd = cwd;
    }
    if (Array.isArray(out.changed_files)) metadata.changedFiles = out.changed_files;
    const cs = out.context_saver;
    if (cs && typeof cs === "object") {
      metadata.contextSaver = cs;
      if (ctx.session) {
        const t = ctx.session.contextSaver;
        t.optimizedCommands += Number(cs.optimized_commands) || 0;
        t.estimatedInputTokens += Number(cs.estimated_input_tokens) || 0;
        t.estimatedOutputTokens += Number(cs.estimated_output_tokens) || 0;
        t.estimatedSavedTokens += Number(cs.estimated_saved_tokens) || 0;
      }
    }
    return {
      toolCallId: call.id,
      content: text,
      isError: out.success === false,
      ...(Object.keys(metadata).length ? { metadata } : {}),
    };
  } catch (err) {
    if (isAbort(err, ctx.signal)) throw new ToolAbortError();
    throw err;
  } finally {
    ctx.signal?.removeEventListener("abort", onAbort);
    stop();
  }
}

// ---- direct tools ----

function todoWrite(call: ToolCall, ctx: DispatchContext): ToolResult {
  if (!ctx.session || !ctx.sessionId)
    return fail(call.id, "Cannot update the task list because no active session is attached.");
  const r = mergeTodos(ctx.session.tasks, call.input, ctx.newId ?? uuid);
  if (!r.ok) return fail(call.id, r.error);
  ctx.session.tasks = r.tasks;
  return ok(call.id, r.content, { tasks: r.tasks });
}

async function searchTools(call: ToolCall, ctx: DispatchContext): Promise<ToolResult> {
  const query = str(call.input?.query)?.trim();
  if (!query) return fail(call.id, "search_tools requires a non-empty query.");
  const builtin: CatalogEntry[] = getBuiltinToolDefinitions(ctx.flags).map((d) => ({
    name: d.name,
    description: d.description,
    inputSchema: d.input_schema,
    source: "builtin",
  }));
  const safe = async (f?: () => Promise<CatalogEntry[]>) => {
    try {
      return f ? await f() : [];
    } catch {
      return [];
    }
  };
  const ext = ctx.extensionTools;
  const extensions = await safe(
    ctx.extensionCatalog ?? (ext ? async () => extensionCatalogEntries(ext.tools) : undefined),
  );
  // An extension tool that overrides a built-in one is listed once, as the extension's.
  const overridden = new Set(extensions.map((e) => e.name));
  const mcp = (await safe(ctx.mcpCatalog)).filter((m) => !overridden.has(m.name));
  const catalog = [...builtin.filter((b) => !overridden.has(b.name)), ...extensions, ...mcp];
  const limit = int(call.input.limit) ?? 6;
  const matches = searchToolCatalog(catalog, query, limit, str(call.input.source) ?? "all");
  const r = searchResultText(matches, ctx.loadedToolNames ?? new Set());
  return ok(call.id, r.content, { loadedToolNames: r.loadedToolNames });
}

async function webFetch(call: ToolCall, ctx: DispatchContext): Promise<ToolResult> {
  const url = str(call.input.url) ?? "";
  try {
    const raw = ctx.containerBotId
      ? await ctx.transport.invoke("container_web_fetch", { botId: ctx.containerBotId, url })
      : await ctx.transport.invoke("tool_web_fetch", { url });
    const o = asOutput(raw) as CommandOutput & FetchedPage;
    if (o.success === false) return fail(call.id, o.content || o.output || `Unable to fetch ${url}.`);
    return ok(call.id, await fetchedPageText(o));
  } catch (err) {
    if (isAbort(err, ctx.signal)) throw err;
    return fail(call.id, `Web fetch failed: ${errText(err)}`);
  }
}

async function webSearch(call: ToolCall, ctx: DispatchContext): Promise<ToolResult> {
  const args = {
    query: str(call.input.query) ?? "",
    numResults: int(call.input.num_results),
    jinaApiKey: ctx.flags.jinaApiKey?.trim() || undefined,
    searchLensEnabled: ctx.flags.searchLensEnabled === true,
  };
  try {
    const raw = ctx.containerBotId
      ? await ctx.transport.invoke("container_web_search", { botId: ctx.containerBotId, ...args })
      : await ctx.transport.invoke("tool_web_search", args);
    const o = asOutput(raw);
    const sources = Array.isArray(o.sources)
      ? (o.sources as Record<string, unknown>[])
          .map((s) => ({ title: str(s.title) ?? "", url: str(s.url) ?? "" }))
          .filter((s) => /^https?:\/\//.test(s.url))
      : undefined;
    return {
      toolCallId: call.id,
      content: o.output ?? "",
      isError: o.success === false,
      ...(sources ? { metadata: { webSources: sources } } : {}),
    };
  } catch (err) {
    if (isAbort(err, ctx.signal)) throw err;
    return fail(call.id, `Web search failed: ${errText(err)}`);
  }
}

async function history(call: ToolCall, ctx: DispatchContext): Promise<ToolResult> {
  if (call.name === "history_search") {
    const query = str(call.input.query) ?? (Array.isArray(call.input.queries) ? call.input.queries.join(" ") : "");
    const hits = await ctx.transport.invoke("chat_history_search", {
      request: { query, limit: int(call.input.limit) },
    });
    const lines = hits.map(
      (h, i) =>
        `${i + 1}. ${h.conversationTitle} (${h.sourceKind}, ${h.role}, score ${Number(h.score.toFixed(3))})` +
        (h.matchReasons.length ? ` matched: ${h.matchReasons.join(", ")}` : "") +
        ` — ${h.conversationUpdatedAt}` +
        `\n   conversation_id: ${h.conversationId}\n   message_id: ${h.messageId}` +
        (h.snippet ? `\n   ${h.snippet}` : ""),
    );
    return ok(call.id, lines.length ? lines.join("\n") : "No matching chats found.", {
      historySearch: { query, resultCount: hits.length },
    });
  }
  try {
    const raw = await ctx.transport.invoke("chat_history_fetch", {
      request: {
        conversationId: str(call.input.conversation_id) ?? "",
        messageId: str(call.input.message_id),
        before: int(call.input.before),
        after: int(call.input.after),
      },
    });
    return ok(
      call.id,
      raw.messages
        .map((m) => `[${m.messageSequence}] ${m.messageId} ${m.role}: ${m.content}${m.truncated ? " …" : ""}`)
        .join("\n"),
    );
  } catch (err) {
    if (isAbort(err, ctx.signal)) throw err;
    return fail(call.id, `History fetch failed: ${errText(err)}`);
  }
}

// ---- MCP tools ----

export const COMPUTER_USE_SERVER = "veldra-computer-use";

// The connected MCP tools as model tools.
export async function mcpToolDefinitions(transport: Pick<Transport, "invoke">): Promise<CatalogEntry[]> {
  const raw = await transport.invoke("mcp_list_tools", {});
  const list = Array.isArray(raw) ? raw : ((raw as { tools?: unknown[] })?.tools ?? []);
  return list.flatMap((entry) => {
    // Entries are [server id, tool] pairs, or tool records naming their server.
    const pair = Array.isArray(entry) ? entry : null;
    const t = ((pair ? pair[1] : entry) ?? {}) as Record<string, unknown>;
    const serverId = (pair ? str(pair[0]) : undefined) ?? str(t.serverId) ?? str(t.server_id) ?? "";
    const name = str(t.name) ?? "";
    if (!serverId || !name || serverId === COMPUTER_USE_SERVER) return [];
    const schema = (t.inputSchema ?? t.input_schema ?? { type: "object", properties: {} }) as Record<string, unknown>;
    return [
      {
        name: buildMcpToolName(serverId, name),
        description: `[MCP: ${serverId}] ${str(t.description) ?? ""}`,
        inputSchema: schema,
        source: "mcp" as const,
        serverId,
      },
    ];
  });
}

export function mcpContentText(content: unknown, structured?: unknown): string {
  const parts: string[] = [];
  for (const p of Array.isArray(content) ? content : []) {
    const x = (p ?? {}) as Record<string, unknown>;
    const text = x.type === "text" ? (str(x.text) ?? "") : JSON.stringify(x, null, 2);
    if (text.trim()) parts.push(text);
  }
  if (structured !== undefined && structured !== null) parts.push(JSON.stringify(structured, null, 2));
  return parts.length ? parts.join("\n\n") : "(no output)";
}

async function callMcpTool(
  call: ToolCall,
  ctx: DispatchContext,
  serverId: string,
  toolName: string,
): Promise<ToolResult> {
  if (ctx.signal?.aborted) throw new ToolAbortError("MCP tool call aborted.");
  // A stop ends the back-end's wait and tells the server, so that its tool stops too.
  const callId = `mcp-${call.id}-${uuid()}`;
  const onAbort = () => {
    void ctx.transport.invoke("mcp_cancel_tool_call", { callId }).catch(() => {});
  };
  ctx.signal?.addEventListener("abort", onAbort, { once: true });
  let raw: AnswerOf<"mcp_call_tool">;
  try {
    raw = await ctx.transport.invoke("mcp_call_tool", { serverId, toolName, arguments: call.input ?? {}, callId });
  } finally {
    ctx.signal?.removeEventListener("abort", onAbort);
  }
  const images = raw.content.filter((p) => p.type === "image" && p.data && p.mimeType);
  const text = mcpContentText(
    raw.content.filter((p) => p.type !== "image"),
    raw.structured_content,
  );
  const result: ToolResult = { toolCallId: call.id, content: text, isError: raw.is_error };
  if (images.length) {
    result.modelContent = [
      { type: "text", text },
      ...images.map((p) => ({ type: "image" as const, data: String(p.data), mimeType: String(p.mimeType) })),
    ];
  }
  return result;
}

// ---- e-mail ----

export type EmailAccount = AnswerOf<"email_service_status">["accounts"][number];

// What an account may do: its granted capabilities, and replies need incoming mail settings.
const canDo = (a: EmailAccount, need: "read" | "send") => a.capabilities.includes(need);
const canReply = (a: EmailAccount) => a.settings.incomingHost.trim() !== "";

const EMAIL_REF = /^email-account-(\d+)$/;

export function pickEmailAccount(
  accounts: EmailAccount[],
  ref: string | undefined,
  need: "read" | "send",
  reply = false,
): { account: EmailAccount } | { error: string } {
  const ready = accounts
    .filter((a) => a.connection === "ready")
    .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  let account: EmailAccount | undefined;
  if (ref) {
    const m = EMAIL_REF.exec(ref.trim());
    account = m
      ? ready[Number(m[1]) - 1]
      : ready.find((a) => a.id === ref || a.address?.toLowerCase() === ref.trim().toLowerCase());
    if (!account)
      return {
        error:
          "The selected Email account is not available for this action. Call email_accounts and use its account reference.",
      };
  } else {
    const able = ready.filter((a) => canDo(a, need) && (!reply || canReply(a)));
    if (able.length !== 1)
      return { error: "Choose an Email account first. Call email_accounts and use its account reference." };
    account = able[0];
  }
  if (!canDo(account, need)) {
    return {
      error:
        need === "send"
          ? "Sending is not enabled for this Email account."
          : "Reading is not enabled for this Email account.",
    };
  }
  if (reply && !canReply(account)) return { error: "Replying needs incoming mail settings for this Email account." };
  return { account };
}

// The key that makes a retried send of the same call a duplicate, and nothing else.
export function emailIdempotencyKey(
  ctx: Pick<DispatchContext, "conversationId" | "turnId">,
  toolCallId: string,
): string {
  return `agent:${ctx.conversationId ?? ""}:${ctx.turnId ?? ""}:${toolCallId}`;
}

async function emailAccounts(ctx: DispatchContext): Promise<EmailAccount[]> {
  const raw = await ctx.transport.invoke("email_service_status", {});
  return raw.accounts;
}

const emailRouter: FamilyRouter = async (call, ctx) => {
  const i = call.input ?? {};
  const json = (v: unknown) => ok(call.id, JSON.stringify(v, null, 2));
  const list = (v: unknown) =>
    Array.isArray(v) ? v.filter((x) => typeof x === "string") : typeof v === "string" ? [v] : [];
  const accounts = await emailAccounts(ctx);
  if (call.name === "email_accounts") {
    const ready = accounts
      .filter((a) => a.connection === "ready")
      .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    return json(
      ready.map((a, n) => ({
        id: `email-account-${n + 1}`,
        label: a.displayName || `Email account ${n + 1}`,
        provider: a.provider,
        displayName: a.displayName,
        permissions: { read: canDo(a, "read"), send: canDo(a, "send") },
        canReply: canReply(a),
        connection: a.connection,
      })),
    );
  }
  const need =
    call.name === "email_draft" || call.name === "email_send" || call.name === "email_reply" ? "send" : "read";
  const picked = pickEmailAccount(accounts, str(i.account), need, call.name === "email_reply");
  if ("error" in picked) return fail(call.id, picked.error);
  const accountId = picked.account.id;
  const folder = str(i.folder) ?? "INBOX";
  const attachments = Array.isArray(i.attachments) ? i.attachments : [];
  switch (call.name) {
    case "email_search":
      return json(
        await ctx.transport.invoke("email_search", {
          accountId,
          query: str(i.query) ?? null,
          folder,
          limit: int(i.limit) ?? 25,
        }),
      );
    case "email_read":
      return json(
        await ctx.transport.invoke("email_read", { accountId, messageKey: str(i.message_key) ?? "", folder }),
      );
    case "email_draft":
      return json({
        accountId: str(i.account) ?? accountId,
        to: list(i.to),
        cc: list(i.cc),
        bcc: list(i.bcc),
        subject: str(i.subject) ?? "",
        text: str(i.text) ?? "",
        attachments,
        status: "prepared",
        savedToMailbox: false,
        sent: false,
      });
    case "email_send":
      return json(
        await ctx.transport.invoke("email_send", {
          request: {
            accountId,
            to: list(i.to),
            cc: list(i.cc),
            bcc: list(i.bcc),
            subject: str(i.subject) ?? "",
            text: str(i.text) ?? "",
            attachments,
            idempotencyKey: emailIdempotencyKey(ctx, call.id),
          },
        }),
      );
    case "email_reply":
      return json(
        await ctx.transport.invoke("email_reply", {
          request: {
            accountId,
            messageKey: str(i.message_key) ?? "",
            folder,
            text: str(i.text) ?? "",
            replyAll: i.reply_all === true,
            idempotencyKey: emailIdempotencyKey(ctx, call.id),
          },
        }),
      );
    case "email_list_folders":
      return json(await ctx.transport.invoke("email_list_folders", { accountId }));
    case "email_move":
      return json(
        await ctx.transport.invoke("email_move", {
          accountId,
          messageKey: str(i.message_key) ?? "",
          sourceFolder: str(i.source_folder) ?? "INBOX",
          targetFolder: str(i.target_folder) ?? "",
        }),
      );
    case "email_mark_read":
      return json(
        await ctx.transport.invoke("email_mark_read", { accountId, messageKey: str(i.message_key) ?? "", folder }),
      );
    case "email_download_attachment":
      return json(
        await ctx.transport.invoke("email_download_attachment", {
          accountId,
          messageKey: str(i.message_key) ?? "",
          folder,
        }),
      );
  }
  return null;
};

// ---- preferences ----

// The preferences an agent may change: none of them widens what agents may reach.
export const AGENT_WRITABLE_PREFERENCES = new Set([
  "theme_id",
  "theme",
  "font_size",
  "send_shortcut",
  "default_working_style",
  "sidebar_group_chats_by_date",
  "caveman_talk_enabled",
  "context_scout_intent",
  "context_scout_depth",
  "context_scout_languages",
  "context_saver_enabled",
]);

export function agentPreferenceWrites(prefs: unknown): { accepted: Record<string, unknown>; refused: string[] } {
  const accepted: Record<string, unknown> = {};
  const refused: string[] = [];
  for (const [k, v] of Object.entries(prefs && typeof prefs === "object" ? (prefs as Record<string, unknown>) : {})) {
    if (AGENT_WRITABLE_PREFERENCES.has(k)) accepted[k] = v;
    else refused.push(k);
  }
  return { accepted, refused };
}

// Names the dispatcher in this build can serve without extra routers.
export const SERVED_BY_DISPATCHER = new Set([
  "read_file",
  "write_file",
  "edit_file",
  "shell",
  "shell_job_output",
  "shell_job_kill",
  "glob",
  "grep",
  "web_fetch",
  "web_search",
  "history_search",
  "history_fetch",
  "todo_write",
  "search_tools",
  ...[...TOOL_NAMES].filter((n) => TOOL_FAMILY.get(n) === "email"),
]);

// Families whose routers here serve only some of their tools; those are named in `alsoServed`.
const PER_NAME_FAMILIES = new Set<ToolFamily>(["attachments", "workspace", "mcp"]);

// MCP management: the listing tools (installing and configuring come with the install commands).
export const MCP_LISTING_TOOLS = ["list_mcp_servers", "list_mcp_tools"];
export const mcpRouter: FamilyRouter = async (call, ctx) => {
  if (call.name === "list_mcp_servers") {
    return ok(call.id, JSON.stringify(await ctx.transport.invoke("mcp_list_servers", {}), null, 2));
  }
  if (call.name === "list_mcp_tools") {
    const want = str(call.input?.server_id);
    const tools = (await mcpToolDefinitions(ctx.transport))
      .filter((t) => !want || t.serverId === want)
      .map((t) => ({ name: t.name, server: t.serverId, description: t.description }));
    return ok(call.id, tools.length ? JSON.stringify(tools, null, 2) : "No connected MCP tools.");
  }
  return null;
};

// The catalog names to leave out: those no router here or among `routers` can serve. The
// attachments router serves only the names listed in `alsoServed` (vision needs its own runner).
export function unavailableTools(
  routers: Partial<Record<ToolFamily | "vision", FamilyRouter>> = {},
  alsoServed: string[] = [],
  served: ReadonlySet<string> = SERVED_BY_DISPATCHER,
): Set<string> {
  return new Set(
    [...TOOL_NAMES].filter((n) => {
      if (served.has(n) || alsoServed.includes(n)) return false;
      if (n === "vision_analyze") return !routers.vision;
      const family = TOOL_FAMILY.get(n)!;
      const router = routers[family];
      if (PER_NAME_FAMILIES.has(family) || !router) return true;
      return !!router.names && !router.names.includes(n);
    }),
  );
}

// configure_app_preferences and get_app_preferences over the settings table.
export function preferencesRouter(store: {
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
}): FamilyRouter {
  return async (call) => {
    if (call.name === "get_app_preferences") {
      const out: Record<string, unknown> = {};
      for (const k of AGENT_WRITABLE_PREFERENCES) out[k] = await store.get(k);
      return ok(call.id, JSON.stringify(out, null, 2));
    }
    if (call.name === "configure_app_preferences") {
      const { accepted, refused } = agentPreferenceWrites(call.input?.preferences);
      for (const [k, v] of Object.entries(accepted)) await store.set(k, v);
      const lines = [
        Object.keys(accepted).length ? `Updated: ${Object.keys(accepted).join(", ")}.` : "No preferences were changed.",
      ];
      if (refused.length)
        lines.push(`Not changed (only the user can change these in Settings): ${refused.join(", ")}.`);
      return {
        toolCallId: call.id,
        content: lines.join("\n"),
        isError: Object.keys(accepted).length === 0 && refused.length > 0,
      };
    }
    return null;
  };
}
