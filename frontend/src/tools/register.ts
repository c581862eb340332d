// Connects the catalog and the permission policy to the step loop's tool seam.

import {
  evaluateToolPermission,
  type PermissionContext,
  type PermissionSources,
  type PermissionDescriptor,
  rememberPermissionChoice,
  type PermissionChoice,
} from "../permissions";
import type { SqlRunner } from "../db";
import {
  coreToolNames,
  getBuiltinToolDefinitions,
  narrowToolFlags,
  type ToolDefinition,
  type TurnAccess,
} from "../tool-core";
import {
  executeToolCall,
  mcpToolDefinitions,
  unavailableTools,
  type DispatchContext,
  type ToolResult,
} from "./dispatch";
import {
  buildToolSet,
  type ExtensionAgentTool,
  type ExtensionToolPlatform,
  type ToolKnowledgeSource,
} from "./extension-tools";
import { outsideRootsRefusal } from "./workspace";

// The step loop's seam, by shape.
export interface ToolSeamContext {
  toolCallId: string;
  conversationId: string;
  turnId: string;
  workspacePath: string | null;
  signal: AbortSignal;
  onOutput: (output: string) => void;
  loadedToolNames?: ReadonlySet<string>;
  turnModel?: DispatchContext["turnModel"];
  turnAccess?: TurnAccess;
  knowledgeSources?: ToolKnowledgeSource[];
}
type SeamImage = { type: "image"; source: { type: "base64"; media_type: string; data: string } };
export interface ToolSeam {
  register(tool: {
    definition: ToolDefinition;
    run(
      input: Record<string, unknown>,
      ctx: ToolSeamContext,
    ): Promise<{
      content: string | Array<{ type: "text"; text: string } | SeamImage>;
      text?: string;
      isError?: boolean;
      metadata?: Record<string, unknown>;
    }>;
  }): () => void;
  // Work before each turn (listing the connected MCP tools again).
  onRefresh?(fn: () => Promise<void>): () => void;
  // The names every turn starts with.
  core?: string[] | null;
  // Tools the permission request treats as preapproved, and the extension behind each extension
  // tool (a turn with that extension's knowledge sources active starts with its tools).
  preapproved?: Set<string>;
  extensionOf?: Map<string, string>;
}

type DispatchBlock = NonNullable<ToolResult["modelContent"]> extends string | Array<infer B> ? B : never;
function seamContent(
  c: (ToolResult["modelContent"] & object) | string,
): string | Array<{ type: "text"; text: string } | SeamImage> {
  if (typeof c === "string") return c;
  return (c as DispatchBlock[]).map((b) =>
    b.type === "image"
      ? { type: "image" as const, source: { type: "base64" as const, media_type: b.mimeType, data: b.data } }
      : b,
  );
}

// Registers every offered tool: built-in, connected MCP and the extensions' (`extensions`, when an
// extension platform is there); `context` supplies the rest of the call's context. The MCP and
// extension tools are listed again at every refresh of the seam, and the tool set is rebuilt.
export async function registerCatalogTools(
  seam: ToolSeam,
  a: {
    context: (
      ctx: ToolSeamContext,
    ) => Omit<DispatchContext, "signal" | "onOutput"> | Promise<Omit<DispatchContext, "signal" | "onOutput">>;
    flags: DispatchContext["flags"];
    routers?: DispatchContext["routers"];
    transport: DispatchContext["transport"];
    skip?: ReadonlySet<string>;
    // Names served outside the family routers (attachment_read by the attachments router,
    // request_clarification by the step loop itself).
    alsoServed?: string[];
    extensions?: () => ExtensionToolPlatform | undefined;
  },
): Promise<() => void> {
  const unavailable = unavailableTools(a.routers ?? {}, a.alsoServed ?? []);
  const flags = { ...a.flags, unavailable };
  const defs = getBuiltinToolDefinitions(flags).filter((d) => !a.skip?.has(d.name));
  const builtinNames = new Set(defs.map((d) => d.name));
  // The extension tools of the current set, read by every call.
  let extension: DispatchContext["extensionTools"];
  const toSeam = (definition: ToolDefinition) =>
    seam.register({
      definition,
      async run(input, ctx) {
        const r = await executeToolCall(
          { id: ctx.toolCallId, name: definition.name, input },
          {
            ...(await a.context(ctx)),
            flags: ctx.turnAccess ? narrowToolFlags(flags, ctx.turnAccess) : flags,
            routers: a.routers,
            signal: ctx.signal,
            onOutput: ctx.onOutput,
            loadedToolNames: ctx.loadedToolNames,
            mcpCatalog: () => mcpToolDefinitions(a.transport),
            turnModel: ctx.turnModel,
            extensionTools: extension,
            knowledgeSources: ctx.knowledgeSources,
          },
        );
        return {
          content: seamContent(r.modelContent ?? r.content),
          text: r.content,
          isError: r.isError,
          metadata: r.metadata,
        };
      },
    });
  const stops = new Map(defs.map((d) => [d.name, toSeam(d)]));
  let listedStops: Array<() => void> = [];
  let overridden: string[] = [];
  let mcpListed: ToolDefinition[] = [];
  const list = async () => {
    try {
      mcpListed = (await mcpToolDefinitions(a.transport))
        .map((e) => ({
          name: e.name,
          description: e.description,
          input_schema: e.inputSchema ?? { type: "object", properties: {} },
        }))
        .filter((d) => !unavailable.has(d.name) && !builtinNames.has(d.name));
    } catch {
      /* the tools listed last time stay */
    }
    let platform: ExtensionToolPlatform | undefined;
    let contributions: ExtensionAgentTool[] = [];
    try {
      platform = a.extensions?.();
      contributions = platform?.agentTools?.() ?? [];
    } catch {
      /* no extension tools this time */
    }
    const set = buildToolSet([...defs, ...mcpListed], contributions, builtinNames);
    listedStops.forEach((s) => s());
    for (const name of overridden) stops.set(name, toSeam(defs.find((d) => d.name === name)!));
    overridden = [];
    listedStops = mcpListed.filter((d) => !set.extensionTools.has(d.name)).map(toSeam);
    for (const def of set.tools) {
      if (!set.extensionTools.has(def.name)) continue;
      if (builtinNames.has(def.name)) overridden.push(def.name);
      listedStops.push(toSeam(def));
    }
    extension = platform && set.extensionTools.size ? { tools: set.extensionTools, platform } : undefined;
    if (seam.preapproved) {
      seam.preapproved.clear();
      for (const n of set.preapprovedToolNames) seam.preapproved.add(n);
    }
    if (seam.extensionOf) {
      seam.extensionOf.clear();
      for (const [n, t] of set.extensionTools) seam.extensionOf.set(n, t.extensionId);
    }
  };
  await list();
  const stopRefresh = seam.onRefresh?.(list);
  if ("core" in seam || seam.onRefresh) seam.core = coreToolNames(flags).filter((n) => !a.skip?.has(n));
  return () => {
    stopRefresh?.();
    for (const s of stops.values()) s();
    listedStops.forEach((s) => s());
    seam.preapproved?.clear();
    seam.extensionOf?.clear();
    if (seam.core) seam.core = null;
  };
}

export type PermissionAnswer = "allow" | "deny" | { decision: "allow" | "deny"; denyMessage?: string };
export type AskUser = (
  descriptor: PermissionDescriptor,
  call: { id: string; name: string; input: Record<string, unknown> },
) => Promise<PermissionChoice>;

// The permission answer of a chat: a path the tools could not reach is refused first, then the
// policy decides, and "ask" goes to the permission card. `shellCwd` is the chat shell's folder.
export function createPermissionRequester(a: {
  sources: PermissionSources;
  db: SqlRunner;
  context: () => PermissionContext | Promise<PermissionContext>;
  ask: AskUser;
  shellCwd?: () => string | null;
}): (
  call: { id: string; name: string; input: Record<string, unknown> },
  hint: { preapproved: boolean },
) => Promise<PermissionAnswer> {
  return async (call, hint) => {
    const base = await a.context();
    const outside = outsideRootsRefusal(call, {
      workspacePath: base.workspacePath,
      directoryAccess: base.directoryAccess,
      container: base.runtimeId === "container",
      shellCwd: a.shellCwd ? a.shellCwd() : undefined,
      owner: base.owner.type === "bot" ? "agent" : "chat",
    });
    if (outside) return { decision: "deny", denyMessage: outside };
    const context = { ...base, preapproved: hint.preapproved || base.preapproved };
    const outcome = await evaluateToolPermission({ toolCall: call, context }, a.sources);
    if (outcome.decision === "allow") return "allow";
    if (outcome.decision === "deny") return { decision: "deny", denyMessage: outcome.denyMessage };
    const choice = await a.ask(outcome.descriptor, call);
    if (choice === "deny") return "deny";
    await rememberPermissionChoice(
      a.db,
      choice,
      {
        owner: context.permissionRuleOwner ?? context.owner,
        descriptor: outcome.descriptor,
        sessionId: context.sessionId,
      },
      a.sources.sessions,
    );
    return "allow";
  };
}
