// The chat's agent tools in one call: catalog tools on the step loop's seam, with the routers this
// build has, and the permission answer that runs the policy before the permission card.

import { getSetting, setSetting, type SqlRunner } from "../db/session";
import type { Env } from "../platform/env";
import type { Transport } from "../platform/transport";
import type { PermissionContext } from "../permissions/evaluate";
import { sqlPermissionSources } from "../permissions/store";
import { SessionApprovals, sessionApprovals } from "../permissions/session";
import { attachmentRouter } from "./attachments";
import { MCP_LISTING_TOOLS, mcpRouter, newSessionState, preferencesRouter, type DispatchContext, type ShellSessionState } from "./dispatch";
import { visionRouter, type VisionModel } from "./vision";
import { createPermissionRequester, registerCatalogTools, type AskUser, type ToolSeam, type ToolSeamContext } from "./register";

export interface ChatToolsOptions {
  transport: Transport;
  env?: Env;
  db: () => Promise<SqlRunner>;
  seam: ToolSeam;
  flags: DispatchContext["flags"];
  // Asks the user on the permission card.
  ask: AskUser;
  // The chat's permission context for a conversation (owner, switches, workspace).
  permissionContext: (conversationId: string) => PermissionContext;
  sessions?: SessionApprovals;
  // The turn's provider client for vision_analyze; without it the tool is not offered.
  visionModel?: (ctx: DispatchContext) => { providerId: string; model: string; run: VisionModel } | null;
}

export async function connectChatTools(o: ChatToolsOptions) {
  const states = new Map<string, ShellSessionState>();
  const stateOf = (conversationId: string) => {
    let s = states.get(conversationId);
    if (!s) { s = newSessionState(); states.set(conversationId, s); }
    return s;
  };
  const settingsStore = {
    get: async (k: string) => getSetting(await o.db(), k),
    set: async (k: string, v: unknown) => setSetting(await o.db(), o.env, k, v),
  };
  const routers = { preferences: preferencesRouter(settingsStore), attachments: attachmentRouter(o.db), mcp: mcpRouter,
    ...(o.visionModel ? { vision: visionRouter({ db: o.db, model: o.visionModel }) } : {}) };
  const context = (ctx: ToolSeamContext): Omit<DispatchContext, "signal" | "onOutput"> => {
    const p = o.permissionContext(ctx.conversationId);
    return {
      transport: o.transport, flags: o.flags, conversationId: ctx.conversationId, turnId: ctx.turnId,
      sessionId: p.sessionId ?? ctx.conversationId, workspacePath: ctx.workspacePath ?? p.workspacePath ?? null,
      directoryAccess: p.directoryAccess, session: stateOf(ctx.conversationId),
    };
  };
  const stop = await registerCatalogTools(o.seam, { context, flags: o.flags, routers, transport: o.transport,
    skip: new Set(["request_clarification"]), alsoServed: ["attachment_read", ...MCP_LISTING_TOOLS] });
  const db = await o.db();
  const sessions = o.sessions ?? sessionApprovals;
  const requestPermissionFor = (conversationId: string) => createPermissionRequester({
    sources: sqlPermissionSources(db, o.transport, sessions), db, ask: o.ask, context: () => o.permissionContext(conversationId),
  });
  return { stop, requestPermissionFor, sessionState: stateOf };
}
