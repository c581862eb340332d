// Connects the catalog and the permission policy to the step loop's tool seam.

import { evaluateToolPermission, type PermissionContext, type PermissionSources } from "../permissions/evaluate";
import type { PermissionDescriptor } from "../permissions/describe";
import { rememberPermissionChoice, type PermissionChoice } from "../permissions/store";
import type { SqlRunner } from "../db/session";
import { getBuiltinToolDefinitions, type ToolDefinition } from "./catalog";
import { executeToolCall, mcpToolDefinitions, unavailableTools, type DispatchContext } from "./dispatch";

// The step loop's seam, by shape.
export interface ToolSeamContext {
  toolCallId: string; conversationId: string; turnId: string; workspacePath: string | null; signal: AbortSignal;
  onOutput(output: string): void;
}
export interface ToolSeam {
  register(tool: { definition: ToolDefinition; run(input: Record<string, unknown>, ctx: ToolSeamContext):
    Promise<{ content: string | Array<{ type: "text"; text: string } | { type: "image"; data: string; mimeType: string }>; text?: string; isError?: boolean; metadata?: Record<string, unknown> }> }): () => void;
}

// Registers every offered tool (built-in and connected MCP); `context` supplies the rest of the call's context.
export async function registerCatalogTools(seam: ToolSeam, a: {
  context: (ctx: ToolSeamContext) => Omit<DispatchContext, "signal" | "onOutput">;
  flags: DispatchContext["flags"];
  routers?: DispatchContext["routers"];
  transport: DispatchContext["transport"];
  skip?: ReadonlySet<string>;
  // Names served by the attachments router (attachment_read) or a workspace router (pdf_parse).
  alsoServed?: string[];
}): Promise<() => void> {
  const unavailable = unavailableTools(a.routers ?? {}, a.alsoServed ?? []);
  const defs = getBuiltinToolDefinitions({ ...a.flags, unavailable }).filter((d) => !a.skip?.has(d.name));
  let mcp: ToolDefinition[] = [];
  try {
    mcp = (await mcpToolDefinitions(a.transport)).map((e) => ({ name: e.name, description: e.description,
      input_schema: e.inputSchema ?? { type: "object", properties: {} } }));
  } catch { /* the built-in tools alone */ }
  const stops = [...defs, ...mcp].map((definition) => seam.register({
    definition,
    async run(input, ctx) {
      const r = await executeToolCall({ id: ctx.toolCallId, name: definition.name, input },
        { ...a.context(ctx), routers: a.routers, signal: ctx.signal, onOutput: ctx.onOutput });
      return { content: r.modelContent ?? r.content, text: r.content, isError: r.isError, metadata: r.metadata };
    },
  }));
  return () => stops.forEach((s) => s());
}

export type PermissionAnswer = "allow" | "deny" | { decision: "allow" | "deny"; denyMessage?: string };
export type AskUser = (descriptor: PermissionDescriptor, call: { id: string; name: string; input: Record<string, unknown> }) =>
  Promise<PermissionChoice>;

// The permission answer of a chat: the policy decides, and "ask" goes to the permission card.
export function createPermissionRequester(a: {
  sources: PermissionSources; db: SqlRunner; context: () => PermissionContext; ask: AskUser;
}): (call: { id: string; name: string; input: Record<string, unknown> }, hint: { preapproved: boolean }) => Promise<PermissionAnswer> {
  return async (call, hint) => {
    const context = { ...a.context(), preapproved: hint.preapproved || a.context().preapproved };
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
