// The chat's agent tools in one call: catalog tools on the step loop's seam, with the routers this
// build has, and the permission answer that runs the policy before the permission card.

import { parseJsonOr } from "../contract";
import { getSetting, setSetting, type SqlRunner } from "../db";
import type { Env, Transport } from "../platform";
import {
  type DirectoryAccessEntry,
  type PermissionContext,
  sqlPermissionSources,
  SessionApprovals,
  sessionApprovals,
} from "../permissions";
import { getConversation } from "./conversation-db";
import {
  attachmentRouter,
  MCP_LISTING_TOOLS,
  mcpRouter,
  newSessionState,
  preferencesRouter,
  type DispatchContext,
  type ShellSessionState,
  visionRouter,
  type VisionModel,
  type ExtensionToolPlatform,
  createPermissionRequester,
  registerCatalogTools,
  type AskUser,
  type ToolSeam,
  type ToolSeamContext,
} from "../tools";
import { IMAGE_REFUSAL, modelImageCapability } from "./image-capability";

export interface ChatToolsOptions {
  transport: Transport;
  env?: Env;
  db: () => Promise<SqlRunner>;
  seam: ToolSeam;
  flags: DispatchContext["flags"];
  // Asks the user on the permission card (a caller may pass its own per conversation).
  ask?: AskUser;
  // The chat's permission context for a conversation (owner, switches, workspace).
  permissionContext: (conversationId: string) => PermissionContext | Promise<PermissionContext>;
  sessions?: SessionApprovals;
  // The turn's provider client for vision_analyze; without it the tool is not offered.
  visionModel?: (ctx: DispatchContext) => { providerId: string; model: string; run: VisionModel } | null;
  // Family routers of other modules (they win over the ones built in here), and the names they
  // serve outside a family router.
  routers?: DispatchContext["routers"];
  alsoServed?: string[];
  // Catalog names never offered (their module is not part of this build).
  skip?: Iterable<string>;
  // The extension platform whose agent tools join the set (none in this build's window).
  extensions?: () => ExtensionToolPlatform | undefined;
}

// The permission context of a chat conversation, read from its row when the request comes: the
// conversation owns its rules, its session holds the "Allow similar" approvals.
export async function conversationPermissionContext(
  db: SqlRunner,
  conversationId: string,
  switches: Pick<PermissionContext, "allowShellAccess" | "allowWebAccess"> = {},
): Promise<PermissionContext> {
  const conv = await getConversation(db, conversationId).catch(() => null);
  const raw = parseJsonOr<unknown>(conv?.directory_access_json, []);
  const entries = (Array.isArray(raw) ? raw : []) as Array<{ path?: unknown; access?: unknown } | null>;
  const directoryAccess: DirectoryAccessEntry[] = entries
    .filter((d): d is { path: string; access?: unknown } => !!d && typeof d.path === "string")
    .map((d) => ({ path: d.path, access: d.access === "read_write" ? "read_write" : "read_only" }));
  return {
    owner: { type: "conversation", id: conversationId },
    sessionId: conv?.session_id ?? conversationId,
    workspacePath: conv?.workspace_path ?? null,
    directoryAccess,
    ...switches,
  };
}

// vision_analyze asks the turn's own model; one known not to read images refuses at once.
export function turnVisionModel(ctx: DispatchContext): { providerId: string; model: string; run: VisionModel } | null {
  const t = ctx.turnModel;
  if (!t) return null;
  const refuses = modelImageCapability(t.model, t.provider) === "unsupported";
  return {
    providerId: t.provider.id,
    model: t.model,
    async run({ content, maxTokens, signal }) {
      if (refuses) return { text: "", error: IMAGE_REFUSAL };
      let text = "";
      let error: string | undefined;
      await t.client.stream({
        model: t.model,
        tools: [],
        maxOutputTokens: maxTokens,
        signal,
        messages: [
          {
            role: "user",
            content: content.map((b) =>
              b.type === "image"
                ? { type: "image" as const, source: { type: "base64" as const, media_type: b.mimeType, data: b.data } }
                : b,
            ),
          },
        ],
        onEvent: (e) => {
          if (e.type === "text_delta") text += e.delta;
          else if (e.type === "error") error = e.message;
        },
      });
      return { text, error };
    },
  };
}

export async function connectChatTools(o: ChatToolsOptions) {
  const states = new Map<string, ShellSessionState>();
  const stateOf = (conversationId: string) => {
    let s = states.get(conversationId);
    if (!s) {
      s = newSessionState();
      states.set(conversationId, s);
    }
    return s;
  };
  const settingsStore = {
    get: async (k: string) => getSetting(await o.db(), k),
    set: async (k: string, v: unknown) => setSetting(await o.db(), o.env, k, v),
  };
  const routers = {
    preferences: preferencesRouter(settingsStore),
    attachments: attachmentRouter(o.db),
    mcp: mcpRouter,
    vision: visionRouter({ db: o.db, model: o.visionModel ?? turnVisionModel }),
    ...o.routers,
  };
  // Read at every call: the workspace or folders of a conversation may change between turns.
  const permissionOf = (conversationId: string) => Promise.resolve(o.permissionContext(conversationId));
  const context = async (ctx: ToolSeamContext): Promise<Omit<DispatchContext, "signal" | "onOutput">> => {
    const p = await permissionOf(ctx.conversationId);
    return {
      transport: o.transport,
      flags: o.flags,
      conversationId: ctx.conversationId,
      turnId: ctx.turnId,
      sessionId: p.sessionId ?? ctx.conversationId,
      workspacePath: ctx.workspacePath ?? p.workspacePath ?? null,
      directoryAccess: p.directoryAccess,
      session: stateOf(ctx.conversationId),
    };
  };
  const stop = await registerCatalogTools(o.seam, {
    context,
    flags: o.flags,
    routers,
    transport: o.transport,
    skip: new Set(o.skip ?? []),
    extensions: o.extensions,
    alsoServed: ["attachment_read", "request_clarification", ...MCP_LISTING_TOOLS, ...(o.alsoServed ?? [])],
  });
  const db = await o.db();
  const sessions = o.sessions ?? sessionApprovals;
  const requestPermissionFor = (conversationId: string, ask: AskUser | undefined = o.ask) =>
    createPermissionRequester({
      sources: sqlPermissionSources(db, o.transport, sessions),
      db,
      context: () => permissionOf(conversationId),
      ask: ask ?? (async () => "deny"),
      shellCwd: () => stateOf(conversationId).shellCwd ?? null,
    });
  return { stop, requestPermissionFor, sessionState: stateOf };
}
