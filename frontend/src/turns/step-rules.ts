// The workspace rules around the step loop's tool calls: a block or before-action commands ahead of
// a call, notes, follow-ups and commands after it, and the texts of what they did for the next
// model request.
import type { TextBlock } from "../models";
import type { ToolCallRecord } from "./timeline";
import { activityLine, ruleMatches, type RuleActivity, type WorkspaceRule } from "./rules";
import { resultText, type ToolResult } from "./tools";
import { cutForChat } from "./timeline";
import { shapeForModel } from "./step-policy";
import type { StepLoopInput } from "./step-input";

export class RuleRunner {
  private readonly rules: WorkspaceRule[];
  // What the rules did this step.
  private activities: RuleActivity[] = [];
  private ruleOutputs: string[] = [];
  private beforeOutputs: string[] = [];
  private followUps: string[] = [];

  constructor(
    private readonly input: StepLoopInput,
    // Runs a rule's command as a shell call, its result protected like any tool's.
    private readonly run: (call: ToolCallRecord) => Promise<ToolResult>,
  ) {
    this.rules = input.target.rules;
  }

  private ruleCtx(call: ToolCallRecord, result?: ToolResult) {
    return {
      workspacePath: this.input.target.workspacePath,
      prompt: this.input.target.prompt,
      toolName: call.name,
      input: call.input,
      result: result ? (result.text ?? resultText(result.content)) : undefined,
      changedFiles:
        Array.isArray(result?.metadata?.changedFiles) && (result.metadata.changedFiles as unknown[]).length > 0,
    };
  }

  private async runRuleCommand(
    rule: WorkspaceRule,
    call: ToolCallRecord,
    index: number,
    before: boolean,
  ): Promise<string> {
    const onEvent = this.input.hooks.onEvent;
    const a = rule.action;
    const record: ToolCallRecord = {
      id: `rule-command-${rule.id}-${call.id}-${index}`,
      name: "shell",
      input: { command: a.command, cwd: a.cwd, timeout_ms: a.timeoutMs },
      status: "pending",
    };
    onEvent({ type: "tool_call_start", toolCall: { ...record }, beforeToolCallId: before ? call.id : undefined });
    const r = await this.run(record);
    const text = r.text ?? resultText(r.content);
    onEvent({
      type: "tool_result",
      toolCallId: record.id,
      result: cutForChat(text),
      isError: r.isError === true,
      metadata: r.metadata,
    });
    const ok = r.isError !== true;
    this.activities.push({
      rule: rule.name,
      status: ok ? "Command succeeded" : "Command failed",
      event: rule.event,
      action: "run_command",
    });
    return [
      `Rule ran automatically: ${rule.name}`,
      `Status: ${ok ? "Succeeded" : "Failed"}`,
      ...(a.cwd ? [`Folder: ${a.cwd}`] : []),
      `Command: ${a.command}`,
      "Output:",
      shapeForModel("shell", {}, text || "(no output)") as string,
    ].join("\n");
  }

  // null: the call may go ahead (after any before-action commands ran).
  async preRules(call: ToolCallRecord): Promise<ToolResult | null> {
    const matched = this.rules.filter((r) => ruleMatches(r, "pre_tool_use", this.ruleCtx(call)));
    const block = matched.find((r) => r.action.type === "block_tool");
    if (block) {
      this.activities.push({ rule: block.name, status: "Stopped action", event: "pre_tool_use", action: "block_tool" });
      return { content: `Stopped by rule '${block.name}': ${block.action.message}`, isError: true };
    }
    let i = 0;
    for (const r of matched)
      if (r.action.type === "run_command") this.beforeOutputs.push(await this.runRuleCommand(r, call, i++, true));
    return null;
  }

  // Notes and follow-ups of the rules after a call; the commands to run once its result is out.
  postRules(call: ToolCallRecord, result: ToolResult): { result: ToolResult; commands: WorkspaceRule[] } {
    const matched = this.rules.filter((r) => ruleMatches(r, "post_tool_use", this.ruleCtx(call, result)));
    const notes: string[] = [];
    for (const r of matched) {
      if (r.action.type === "append_tool_result") {
        notes.push(r.action.message!);
        this.activities.push({
          rule: r.name,
          status: "Added note",
          event: "post_tool_use",
          action: "append_tool_result",
        });
      } else if (r.action.type === "request_follow_up") {
        this.followUps.push(`- ${r.name}: ${r.action.message}`);
        this.activities.push({
          rule: r.name,
          status: "Queued follow-up",
          event: "post_tool_use",
          action: "request_follow_up",
        });
      }
    }
    if (notes.length) {
      const tail = `\n\nRule notes:\n${notes.map((n) => `- ${n}`).join("\n")}`;
      const content =
        typeof result.content === "string"
          ? result.content + tail
          : [...result.content, { type: "text" as const, text: tail.trimStart() }];
      result = { ...result, content, text: result.text !== undefined ? result.text + tail : undefined };
    }
    return { result, commands: matched.filter((r) => r.action.type === "run_command") };
  }

  ruleBlocks(): TextBlock[] {
    const out: TextBlock[] = [];
    const uniq = (xs: string[]) => [...new Set(xs)];
    if (this.beforeOutputs.length)
      out.push({ type: "text", text: `Before-action rule command output:\n${this.beforeOutputs.join("\n\n")}` });
    if (this.activities.length)
      out.push({
        type: "text",
        text: `Rule activity for this turn:\n${uniq(this.activities.map(activityLine)).join("\n")}`,
      });
    if (this.ruleOutputs.length)
      out.push({
        type: "text",
        text: `Automatic rule command output for this turn:\n${this.ruleOutputs.join("\n\n")}`,
      });
    if (this.followUps.length)
      out.push({ type: "text", text: `Rule follow-up for this turn:\n${uniq(this.followUps).join("\n")}` });
    this.activities = [];
    this.ruleOutputs = [];
    this.beforeOutputs = [];
    this.followUps = [];
    return out;
  }

  // The commands of the rules after a call, once its result is out.
  async runAfter(commands: WorkspaceRule[], call: ToolCallRecord): Promise<void> {
    let i = 0;
    for (const rule of commands) this.ruleOutputs.push(await this.runRuleCommand(rule, call, i++, false));
  }
}
