// Connects the catalog and the permission policy to the step loop's tool seam.

import { evaluateToolPermission, type PermissionContext, type PermissionSources } from "../permissions/evaluate";
import type { PermissionDescriptor } from "../permissions/describe";
import { rememberPermissionChoice, type PermissionChoice } from "../permissions/store";
import type { SqlRunner } from "../db/session";
import { coreToolNames, getBuiltinToolDefinitions, narrowToolFlags, type ToolDefinition, type TurnAccess } from "../tool-core/catalog";
import { executeToolCall, mcpToolDefinitions, unavailableTools, type DispatchContext, type ToolResult } from "./dispatch";

// The step loop's seam, by shape.
export interface ToolSeamContext {
  toolCallId: string; conversationId: string; turnId: string; workspacePath: string | null; signal: AbortSignal;
  onOutput(output: string): void;
  loadedToolNames?: ReadonlySet<string>;
  turnModel?: DispatchContext["turnModel"];
  turnAccess?: TurnAccess;
}
type SeamImage = { type: "image"; source: { type: "base64"; media_type: string; data: string } };
export interface ToolSeam {
  register(tool: { definition: ToolDefinition; run(input: Record<string, unknown>, ctx: ToolSeamContext):
    Promise<{ content: string | Array<{ type: "text"; text: string } | SeamImage>; text?: string; isError?: boolean; metadata?: Record<string, unknown> }> }): () => void;
  // Work before each turn (listing the connected MCP tools again).
  onRefresh?(fn: () => Promise<void>): () => void;
  // The names every turn starts with.
  core?: string[] | null;
}

type DispatchBlock = NonNullable<ToolResult["modelContent"]> extends string | Array<infer B> ? B : never;
function seamContent(c: ToolResult["modelContent"] & object | string): string | Array<{ type: "text"; text: string } | SeamImage> {
  if (typeof c === "string") return c;
  return (c as DispatchBlock[]).map((b) => (b.type === "image"
    ? { type: "image" as const, source: { type: "base64" as const, media_type: b.mimeType, data: b.data } }
    : b));
}

// Registers every offered tool (built-in and connected MCP); `context` supplies the rest of the call's
// context. The connected MCP tools are registered again at every refresh of the seam.
export async function registerCatalogTools(seam: ToolSeam, a: {
  context: (ctx: ToolSeamContext) => Omit<DispatchContext, "signal" | "onOutput"> | Promise<Omit<DispatchContext, "signal" | "onOutput">>;
  flags: DispatchContext["flags"];
  routers?: DispatchContext["routers"];
  transport: DispatchContext["transport"];
  skip?: ReadonlySet<string>;
  // Names served outside the family routers (attachment_read by the attachments router,
  // request_clarification by the step loop itself).
  alsoServed?: string[];
}): Promise<() => void> {
  const unavailable = unavailableTools(a.routers ?? {}, a.alsoServed ?? []);
  const flags = { ...a.flags, unavailable };
  const defs = getBuiltinToolDefinitions(flags).filter((d) => !a.skip?.has(d.name));
  const toSeam = (definition: ToolDefinition) => seam.register({
    definition,
    async run(input, ctx) {
      const r = await executeToolCall({ id: ctx.toolCallId, name: definition.name, input },
        { ...(await a.context(ctx)), flags: ctx.turnAccess ? narrowToolFlags(flags, ctx.turnAccess) : flags, routers: a.routers, signal: ctx.signal, onOutput: ctx.onOutput,
          loadedToolNames: ctx.loadedToolNames, mcpCatalog: () => mcpToolDefinitions(a.transport), turnModel: ctx.turnModel });
      return { content: seamContent(r.modelContent ?? r.content), text: r.content, isError: r.isError, metadata: r.metadata };
    },
  });
  const stops = defs.map(toSeam);
  let mcpStops: Array<() => void> = [];
  const listMcp = async () => {
    let mcp: ToolDefinition[];
    try {
      mcp = (await mcpToolDefinitions(a.transport)).map((e) => ({ name: e.name, description: e.description,
        input_schema: e.inputSchema ?? { type: "object", properties: {} } }));
    } catch {
      return; // the tools listed last time stay
    }
    mcpStops.forEach((s) => s());
    mcpStops = mcp.filter((d) => !unavailable.has(d.name) && !defs.some((b) => b.name === d.name)).map(toSeam);
  };
  await listMcp();
  const stopRefresh = seam.onRefresh?.(listMcp);
  if ("core" in seam || seam.onRefresh) seam.core = coreToolNames(flags).filter((n) => !a.skip?.has(n));
  return () => {
    stopRefresh?.();
    stops.forEach((s) => s());
    mcpStops.forEach((s) => s());
    if (seam.core) seam.core = null;
  };
}

export type PermissionAnswer = "allow" | "deny" | { decision: "allow" | "deny"; denyMessage?: string };
export type AskUser = (descriptor: PermissionDescriptor, call: { id: string; name: string; input: Record<string, unknown> }) =>
  Promise<PermissionChoice>;

// The permission answer of a chat: the policy decides, and "ask" goes to the permission card.
export function createPermissionRequester(a: {
  sources: PermissionSources; db: SqlRunner; context: () => PermissionContext | Promise<PermissionContext>; ask: AskUser;
}): (call: { id: string; name: string; input: Record<string, unknown> }, hint: { preapproved: boolean }) => Promise<PermissionAnswer> {
  return async (call, hint) => {
    const base = await a.context();
    const context = { ...base, preapproved: hint.preapproved || base.preapproved };
    const outcome = await evaluateToolPermission({ toolCall: call, context }, a.sources);
    if (outcome.decision === "allow") return "allow";
    if (outcome.decision === "deny") return { decision: "deny", denyMessage: outcome.denyMessage };
    const choice = await a.ask(outcome.descriptor, call);
    if (choice === "deny") return "deny";
    await rememberPermissionChoice(a.db, choice, { owner: context.permissionRuleOwner ?? context.owner,
      descriptor: outcome.descriptor, sessionId: context.sessionId }, a.sources.sessions);
    return "allow";
  };
}
