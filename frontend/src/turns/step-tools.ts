// The tool calls of the step loop: what is offered (the core set, the caller's names, what
// search_tools loads), permission, execution (a connected MCP server's tools under their time
// limit), output protection, the result blocks, and the turn facts results carry (the task list,
// a history search that wants its fetch).
import { errorText } from "../platform";
import type { TurnEvent } from "./events";
import { runClarification } from "./clarification";
import { abortError, isAbort } from "./model-types";
import { type ContentBlock, type ProviderMessage, type ToolDefinition, type ToolResultBlock } from "../models";
import { cutForChat, type ToolCallRecord } from "./timeline";
import { READ_ONLY_TOOLS, resultText, type ToolResult } from "./tools";
import { resolveMcpToolName, loadTools, toolAllowedForTurn } from "../tool-core";
import { shapeForModel, TEXTS, withTimeout, type LOOP_LIMITS } from "./step-policy";
import { RuleRunner } from "./step-rules";
import type { StepLoopInput } from "./step-input";

export class ToolRunner {
  // Whether the session's task list has open tasks (the task-list instruction after tools).
  taskListOpen: boolean;
  // A history search with results that the model has not followed with a fetch yet.
  history: { query: string; nudges: number } | null = null;
  private readonly signal: AbortSignal;
  private readonly onEvent: (event: TurnEvent) => void;
  private readonly log: NonNullable<StepLoopInput["hooks"]["log"]>;
  // The offered tools: the core set and the caller's names, then what search_tools loads (the
  // newest twelve); every registered tool when the registry has no core set.
  private readonly core: string[] | null;
  private loaded: string[] | null;
  // Tool calls of this loop: their results were protected when they came in.
  private readonly produced = new Set<string>();
  // The workspace rules around the calls; the loop reads their texts of each step (`ruleBlocks`)
  // for the user message with the results.
  readonly rules: RuleRunner;

  constructor(
    private readonly input: StepLoopInput,
    private readonly limits: typeof LOOP_LIMITS,
  ) {
    this.signal = input.hooks.signal;
    this.onEvent = input.hooks.onEvent;
    this.log = input.hooks.log;
    this.taskListOpen = input.target.sessionTasks.some((t) => t.status !== "completed");
    this.core = input.tools.registry.core ?? null;
    const sourceTools = input.tools.registry.toolsOfExtensions(
      input.tools.knowledgeSources.map((k) => k.extensionId).filter((e): e is string => !!e),
    );
    this.loaded = this.core
      ? loadTools([], [...this.core, ...input.tools.initialLoadedToolNames, ...sourceTools], this.core)
      : null;
    this.rules = new RuleRunner(input, async (record) => this.protect(await this.execute(record), record.id));
  }

  readonly offered = (): ToolDefinition[] =>
    this.input.tools.registry.offered(this.loaded).filter((d) => this.allowed(d.name));

  private readonly allowed = (name: string): boolean => toolAllowedForTurn(name, this.input.tools.turnAccess);

  private throwIfAborted(): void {
    if (this.signal.aborted) throw abortError();
  }

  private async permit(call: ToolCallRecord): Promise<ToolResult | null> {
    const { input, signal } = this;
    try {
      const answer = await input.hooks.requestPermission(call, {
        preapproved: input.tools.registry.preapproved.has(call.name),
      });
      const decision = typeof answer === "string" ? answer : answer.decision;
      if (decision === "allow") return null;
      const msg = typeof answer === "object" && answer.denyMessage ? answer.denyMessage : TEXTS.permissionDenied;
      return { content: msg, isError: true, metadata: { permissionDenied: true } };
    } catch (err) {
      if (isAbort(err) || signal.aborted) throw abortError();
      this.log("permission_failed", "Tool permission request failed", { tool: call.name });
      return { content: `${TEXTS.toolStopped} ${errorText(err)}`, isError: true };
    }
  }

  private async execute(call: ToolCallRecord): Promise<ToolResult> {
    const { input, signal, onEvent, limits } = this;
    onEvent({ type: "tool_executing", toolCallId: call.id });
    this.log("tool_execution_started", "Tool execution started", {
      tool: call.name,
      inputKeys: Object.keys(call.input).sort(),
    });
    const tool = input.tools.registry.get(call.name);
    try {
      // MCP tools go straight to their server under the time limit, whether or not a registry
      // offers them.
      const mcp = input.tools.callMcpTool ? resolveMcpToolName(call.name) : null;
      if (mcp)
        return await withTimeout(
          input.tools.callMcpTool!(mcp, call.input, signal),
          limits.mcpTimeoutMs,
          `The MCP tool ${call.name} did not answer within ${Math.round(limits.mcpTimeoutMs / 1000)} seconds.`,
        );
      if (!tool || !this.allowed(call.name)) throw new Error(`The tool ${call.name} is not available.`);
      return await tool.run(call.input, {
        toolCallId: call.id,
        conversationId: input.target.conversationId,
        turnId: input.target.turnId,
        workspacePath: input.target.workspacePath,
        signal,
        onOutput: (output) => onEvent({ type: "tool_output", toolCallId: call.id, output: cutForChat(output) }),
        loadedToolNames: new Set(
          (this.loaded ?? input.tools.registry.definitions().map((d) => d.name)).filter(this.allowed),
        ),
        turnAccess: input.tools.turnAccess,
        ...(input.tools.knowledgeSources.length ? { knowledgeSources: input.tools.knowledgeSources } : {}),
        turnModel: {
          provider: input.model.providerConfig,
          model: input.model.model,
          client: input.model.provider,
        },
      });
    } catch (err) {
      if (isAbort(err) || signal.aborted) throw abortError();
      this.log("tool_execution_failed", "Tool execution failed", { tool: call.name });
      return { content: `${TEXTS.toolStopped} ${errorText(err)}`, isError: true };
    }
  }

  // Every non-blank text of a result passes the redaction; when one cannot, nothing of the raw
  // result reaches the model.
  private async protect(r: ToolResult, toolCallId: string): Promise<ToolResult> {
    const redact = this.input.tools.protectToolOutput;
    const signal = this.signal;
    if (!redact) return r;
    const one = (t: string) => (t.trim() ? redact(t, signal, { toolCallId, live: true }) : Promise.resolve(t));
    try {
      const content =
        typeof r.content === "string"
          ? await one(r.content)
          : await Promise.all(r.content.map(async (b) => (b.type === "text" ? { ...b, text: await one(b.text) } : b)));
      return { ...r, content, ...(r.text !== undefined ? { text: await one(r.text) } : {}) };
    } catch (err) {
      if (isAbort(err) || signal.aborted) throw abortError();
      this.log("tool_output_protection_failed", "Tool output could not be checked", { error: errorText(err) });
      return { content: TEXTS.protectionFailed, isError: true, metadata: r.metadata };
    }
  }

  // Results that came with the context (earlier turns, perhaps from before protection was on) are
  // checked too before a model sees them; the protection's cache answers repeats.
  async checkContext(msgs: ProviderMessage[]): Promise<ProviderMessage[]> {
    const redact = this.input.tools.protectToolOutput;
    const { signal, produced } = this;
    if (!redact) return msgs;
    const out: ProviderMessage[] = [];
    for (const m of msgs) {
      if (
        m.role !== "user" ||
        typeof m.content === "string" ||
        !m.content.some((b) => b.type === "tool_result" && !produced.has(b.tool_use_id))
      ) {
        out.push(m);
        continue;
      }
      const content: ContentBlock[] = [];
      for (const b of m.content) {
        if (b.type !== "tool_result" || produced.has(b.tool_use_id)) {
          content.push(b);
          continue;
        }
        const one = (t: string) =>
          t.trim() ? redact(t, signal, { toolCallId: b.tool_use_id, live: false }) : Promise.resolve(t);
        try {
          const c =
            typeof b.content === "string"
              ? await one(b.content)
              : await Promise.all(
                  b.content.map(async (x) => (x.type === "text" ? { ...x, text: await one(x.text) } : x)),
                );
          content.push({ ...b, content: c });
        } catch (err) {
          if (isAbort(err) || signal.aborted) throw abortError();
          this.log("tool_output_protection_failed", "Tool output could not be checked", { error: errorText(err) });
          content.push({
            type: "tool_result",
            tool_use_id: b.tool_use_id,
            content: TEXTS.protectionFailed,
            is_error: true,
          });
        }
      }
      out.push({ ...m, content });
    }
    return out;
  }

  private finish(call: ToolCallRecord, r: ToolResult): ToolResultBlock {
    const { onEvent } = this;
    this.produced.add(call.id);
    const display = r.text ?? resultText(r.content);
    const isError = r.isError === true;
    onEvent({ type: "tool_result", toolCallId: call.id, result: cutForChat(display), isError, metadata: r.metadata });
    const tasks = r.metadata?.tasks;
    if (Array.isArray(tasks)) {
      onEvent({ type: "tasks_updated", tasks });
      this.taskListOpen = tasks.some((t) => (t as { status?: string })?.status !== "completed");
    }
    const found = (r.metadata?.historySearch as { resultCount?: number } | undefined)?.resultCount ?? 0;
    if (call.name === "history_search" && !isError && found > 0)
      this.history = { query: typeof call.input.query === "string" ? call.input.query : "chat history", nudges: 0 };
    if (call.name === "history_fetch" && !isError) this.history = null;
    const block: ToolResultBlock = {
      type: "tool_result",
      tool_use_id: call.id,
      content: shapeForModel(call.name, call.input, r.content),
    };
    if (isError) block.is_error = true;
    return block;
  }

  // Post-processing of one call in call order: rules, the result block, then the rule commands.
  private async complete(call: ToolCallRecord, raw: ToolResult): Promise<ToolResultBlock> {
    const names = raw.metadata?.loadedToolNames;
    if (this.loaded && this.core && Array.isArray(names) && !raw.isError)
      this.loaded = loadTools(
        this.loaded,
        names.filter((n): n is string => typeof n === "string"),
        this.core,
      );
    if (raw.metadata?.mcpToolsChanged) await this.input.tools.registry.refresh();
    const r = await this.protect(raw, call.id);
    const post = this.rules.postRules(call, r);
    const block = this.finish(call, post.result);
    await this.rules.runAfter(post.commands, call);
    return block;
  }

  // The calls in the model's order: a question alone, any other call that is not read-only after
  // its permission, a run of read-only calls permitted one by one and executed side by side.
  async runBatch(calls: ToolCallRecord[]): Promise<ToolResultBlock[]> {
    const blocks: ToolResultBlock[] = [];
    let i = 0;
    while (i < calls.length) {
      this.throwIfAborted();
      const call = calls[i];
      if (call.name === "request_clarification") {
        blocks.push(
          this.finish(
            call,
            await runClarification(
              call,
              {
                ...this.input.target,
                requestClarification: this.input.hooks.requestClarification,
                onEvent: this.onEvent,
              },
              this.signal,
            ),
          ),
        );
        i++;
        continue;
      }
      if (!READ_ONLY_TOOLS.has(call.name)) {
        const refused = (await this.rules.preRules(call)) ?? (await this.permit(call));
        this.throwIfAborted();
        blocks.push(await this.complete(call, refused ?? (await this.execute(call))));
        i++;
        continue;
      }
      let j = i;
      while (j < calls.length && READ_ONLY_TOOLS.has(calls[j].name)) j++;
      const run = calls.slice(i, j);
      const refusals: Array<ToolResult | null> = [];
      for (const c of run) {
        refusals.push((await this.rules.preRules(c)) ?? (await this.permit(c)));
        this.throwIfAborted();
      }
      const results = await Promise.all(run.map(async (c, k) => refusals[k] ?? this.execute(c)));
      this.throwIfAborted();
      for (let k = 0; k < run.length; k++) blocks.push(await this.complete(run[k], results[k]));
      i = j;
    }
    return blocks;
  }
}
