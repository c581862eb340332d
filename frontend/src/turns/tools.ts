// The one seam through which tools reach the step loop. The tool catalog registers its tools here;
// until then the registry holds whatever a caller (or a test) puts in it.
import type { TurnAccess } from "../tool-core";
import type { ToolKnowledgeSource } from "../tools";
import type {
  ContentBlock,
  ImageBlock,
  ModelProviderClient,
  ProviderConfig,
  TextBlock,
  ToolDefinition,
} from "../models";

export interface ToolResult {
  // What the model sees.
  content: string | Array<TextBlock | ImageBlock>;
  // What the chat shows (defaults to the text of `content`).
  text?: string;
  isError?: boolean;
  metadata?: Record<string, unknown>;
}

export interface ToolRunContext {
  toolCallId: string;
  conversationId: string;
  turnId: string;
  workspacePath: string | null;
  signal: AbortSignal;
  // Partial output while the tool runs (shell output and the like).
  onOutput(output: string): void;
  // The tool names the model is offered at this step.
  loadedToolNames?: ReadonlySet<string>;
  // The turn's model (vision_analyze asks it about images).
  turnModel?: { provider: ProviderConfig; model: string; client: ModelProviderClient };
  // The access switches of the turn; the dispatcher refuses what they turn off.
  turnAccess?: TurnAccess;
  // The turn's active knowledge sources (extension tools reach them).
  knowledgeSources?: ToolKnowledgeSource[];
}

export interface RegisteredTool {
  definition: ToolDefinition;
  run(input: Record<string, unknown>, ctx: ToolRunContext): Promise<ToolResult>;
}

// Tools that only read, run side by side when the model calls several in a row.
export const READ_ONLY_TOOLS = new Set([
  "read_file",
  "glob",
  "grep",
  "pdf_parse",
  "web_fetch",
  "web_search",
  "history_search",
  "history_fetch",
  "search_tools",
]);

export class ToolRegistry {
  private tools = new Map<string, RegisteredTool>();
  private refreshers = new Set<() => Promise<void>>();
  // The names every turn starts with; null offers every registered tool at once.
  core: string[] | null = null;
  // Tools whose calls count as preapproved by the user (marked so by their extension).
  readonly preapproved = new Set<string>();
  // The extension behind each extension tool.
  readonly extensionOf = new Map<string, string>();

  // Work run before each turn and when a tool reports changed MCP tools (the connected servers'
  // tools are listed again).
  onRefresh(fn: () => Promise<void>): () => void {
    this.refreshers.add(fn);
    return () => this.refreshers.delete(fn);
  }
  async refresh(): Promise<void> {
    for (const fn of this.refreshers) {
      try {
        await fn();
      } catch {
        /* the tools registered so far stay */
      }
    }
  }

  register(tool: RegisteredTool): () => void {
    this.tools.set(tool.definition.name, tool);
    return () => {
      if (this.tools.get(tool.definition.name) === tool) this.tools.delete(tool.definition.name);
    };
  }
  get(name: string): RegisteredTool | undefined {
    return this.tools.get(name);
  }
  definitions(): ToolDefinition[] {
    return [...this.tools.values()].map((t) => t.definition);
  }
  // A registry of the tools `keep` accepts, all offered at once (no core set).
  subset(keep: (name: string) => boolean): ToolRegistry {
    const out = new ToolRegistry();
    for (const t of this.tools.values()) if (keep(t.definition.name)) out.register(t);
    for (const n of this.preapproved) if (keep(n)) out.preapproved.add(n);
    for (const [n, e] of this.extensionOf) if (keep(n)) out.extensionOf.set(n, e);
    return out;
  }
  // The tools of the given extensions (a turn whose knowledge sources they provide starts with them).
  toolsOfExtensions(ids: Iterable<string>): string[] {
    const wanted = new Set(ids);
    return [...this.extensionOf].filter(([, e]) => wanted.has(e)).map(([n]) => n);
  }
  // The definitions of the loaded names (every tool when no core set was given).
  offered(loaded: readonly string[] | null): ToolDefinition[] {
    if (!loaded) return this.definitions();
    return loaded.map((n) => this.tools.get(n)?.definition).filter((d): d is ToolDefinition => !!d);
  }
}

// The registry of the running page.
export const toolRegistry = new ToolRegistry();

export function resultText(content: ToolResult["content"] | ContentBlock[]): string {
  if (typeof content === "string") return content;
  return content
    .map((b) => (b.type === "text" ? b.text : b.type === "image" ? "[image]" : ""))
    .filter(Boolean)
    .join("\n");
}
