// Agent tools that extensions contribute: how they join a turn's tool set (overrides, free names,
// preapproval) and the runner that hands a call to its extension. The extension platform is an
// optional interface; without one nothing here adds or runs anything.

import { isWikiReadTool } from "../permissions";
import type { ToolDefinition } from "../tool-core";
import type { CatalogEntry } from "./search";

export interface ExtensionAgentTool {
  extensionId: string;
  extensionName: string;
  // The name the model calls it by.
  name: string;
  description: string;
  inputSchema?: Record<string, unknown>;
  // An existing tool this one replaces (it then answers to that tool's name).
  overrides?: string;
  preapproved?: boolean;
  priority?: number;
}

// The knowledge sources of a turn as the runner passes them on.
export interface ToolKnowledgeSource {
  providerId?: string;
  extensionId?: string;
  sourceId?: string;
  label: string;
}

export interface ExtensionToolRequest {
  extensionId: string;
  toolName: string;
  input: Record<string, unknown>;
  toolCallId: string;
  conversationId: string | null;
  workspacePath: string | null;
  // The turn's active knowledge sources of this extension.
  knowledgeSources: ToolKnowledgeSource[];
  signal?: AbortSignal;
}

export interface ExtensionToolPlatform {
  agentTools?(): ExtensionAgentTool[];
  runAgentTool?(request: ExtensionToolRequest): Promise<unknown>;
  recordRuntimeError?(extensionId: string, message: string, error: unknown): void;
}

// The maker's own wiki extension (release and development builds): its read-only tools are
// preapproved.
export const WIKI_EXTENSION_IDS: ReadonlySet<string> = new Set([
  "org.veldra.living-wiki",
  "org.veldra.living-wiki.dev",
]);

export interface ToolSet {
  tools: ToolDefinition[];
  preapprovedToolNames: Set<string>;
  // The extension tool behind each name it answers to.
  extensionTools: Map<string, ExtensionAgentTool>;
}

const dispatchName = (t: ExtensionAgentTool, existing: ReadonlySet<string>) =>
  t.overrides && existing.has(t.overrides) ? t.overrides : t.name;

// Higher priority first, then extension id, then dispatch name.
function ordered(list: ExtensionAgentTool[], existing: ReadonlySet<string>): ExtensionAgentTool[] {
  return [...list].sort(
    (a, b) =>
      (b.priority ?? 0) - (a.priority ?? 0) ||
      a.extensionId.localeCompare(b.extensionId) ||
      dispatchName(a, existing).localeCompare(dispatchName(b, existing)),
  );
}

// The tools of a turn: the base definitions (built-in and MCP) with the extension tools applied.
// An override replaces the tool it names; any other contribution is added only under a free name,
// never a built-in one; the first contribution for a name wins.
export function buildToolSet(
  base: ToolDefinition[],
  contributions: ExtensionAgentTool[],
  builtinNames: ReadonlySet<string> = new Set(),
): ToolSet {
  const byName = new Map(base.map((d) => [d.name, d]));
  const existing = new Set(byName.keys());
  const preapprovedToolNames = new Set<string>();
  const extensionTools = new Map<string, ExtensionAgentTool>();
  for (const t of ordered(
    contributions.filter((c) => c && typeof c.name === "string" && c.name.trim()),
    existing,
  )) {
    const name = dispatchName(t, existing);
    if (extensionTools.has(name)) continue;
    const overriding = name === t.overrides;
    if (!overriding && (byName.has(name) || builtinNames.has(name))) continue;
    byName.set(name, {
      name,
      description: t.description ?? "",
      input_schema: t.inputSchema ?? { type: "object", properties: {} },
    });
    extensionTools.set(name, t);
    if (t.preapproved === true || (WIKI_EXTENSION_IDS.has(t.extensionId) && isWikiReadTool(name)))
      preapprovedToolNames.add(name);
  }
  return { tools: [...byName.values()], preapprovedToolNames, extensionTools };
}

// What search_tools lists for the extension tools.
export function extensionCatalogEntries(tools: ReadonlyMap<string, ExtensionAgentTool>): CatalogEntry[] {
  return [...tools].map(([name, t]) => ({
    name,
    description: t.description ?? "",
    inputSchema: t.inputSchema,
    source: "extension" as const,
    extensionId: t.extensionId,
    extensionName: t.extensionName,
  }));
}

export interface ExtensionToolOutcome {
  content: string;
  isError: boolean;
  metadata?: Record<string, unknown>;
}

const pretty = (v: unknown) => {
  try {
    return JSON.stringify(v, null, 2) ?? String(v);
  } catch {
    return String(v);
  }
};

// An extension's answer as a tool result: a text, or {content | text, isError, metadata}, or any
// other value as pretty-printed JSON.
export function extensionToolOutcome(value: unknown): ExtensionToolOutcome {
  if (typeof value === "string") return { content: value || "(no output)", isError: false };
  if (value && typeof value === "object" && !Array.isArray(value)) {
    const o = value as Record<string, unknown>;
    const body =
      typeof o.content === "string"
        ? o.content
        : typeof o.text === "string"
          ? o.text
          : Array.isArray(o.content)
            ? o.content
                .map((b) =>
                  b && typeof b === "object" && typeof (b as { text?: unknown }).text === "string"
                    ? (b as { text: string }).text
                    : pretty(b),
                )
                .join("\n\n")
            : undefined;
    if (body !== undefined) {
      const metadata =
        o.metadata && typeof o.metadata === "object" && !Array.isArray(o.metadata)
          ? (o.metadata as Record<string, unknown>)
          : undefined;
      return { content: body || "(no output)", isError: o.isError === true, ...(metadata ? { metadata } : {}) };
    }
  }
  return { content: value === undefined || value === null ? "(no output)" : pretty(value), isError: false };
}

// Runs one call through its extension with the turn's active knowledge sources of that extension.
// A failure is recorded with the extension and thrown to the dispatcher, which reports it.
export async function runExtensionTool(
  platform: ExtensionToolPlatform,
  tool: ExtensionAgentTool,
  call: { id: string; input: Record<string, unknown> },
  ctx: {
    conversationId?: string | null;
    workspacePath?: string | null;
    knowledgeSources?: ToolKnowledgeSource[];
    signal?: AbortSignal;
  },
): Promise<ExtensionToolOutcome> {
  if (!platform.runAgentTool) throw new Error(`${tool.extensionName} isn't available right now.`);
  try {
    const value = await platform.runAgentTool({
      extensionId: tool.extensionId,
      toolName: tool.name,
      input: call.input,
      toolCallId: call.id,
      conversationId: ctx.conversationId ?? null,
      workspacePath: ctx.workspacePath ?? null,
      knowledgeSources: (ctx.knowledgeSources ?? []).filter((s) => s.extensionId === tool.extensionId),
      signal: ctx.signal,
    });
    return extensionToolOutcome(value);
  } catch (err) {
    if (!ctx.signal?.aborted) platform.recordRuntimeError?.(tool.extensionId, "Extension tool failed.", err);
    throw err;
  }
}
