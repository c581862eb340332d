// The four Mission Control tools of the agent catalog.
import type { SkillInfo } from "../prompt";
import type { Env } from "../platform";
import type { DirectoryAccessEntry } from "../permissions";
import { ToolAbortError, type FamilyRouter, type ToolResult } from "../tools";
import type { ProviderConfig } from "../models";
import {
  findPreset,
  listPresets,
  presetFromInput,
  saveCustomPreset,
  toolSummary,
  toolWords,
  type TaskForcePreset,
  type ToolPolicy,
} from "./presets";
import { missionsListText } from "./records";
import { spawnSubagent, type SubagentDeps } from "./run";
import type { MissionControl } from "./store";

export interface ChatTurnInfo {
  providerConfig: ProviderConfig | null;
  model: string | null;
  workspacePath?: string | null;
  directoryAccess?: DirectoryAccessEntry[];
  // The skills the chat's turns list; the child turn's prompt lists them too.
  skills?: SkillInfo[];
}

export interface SubagentRouterDeps {
  control: MissionControl;
  env: Env;
  // The provider, model and workspace of the chat a tool call comes from.
  turnOf: (conversationId: string) => ChatTurnInfo | null | Promise<ChatTurnInfo | null>;
  spawn: SubagentDeps;
  // The conversation list is reloaded after a child run.
  onConversationsChanged?: () => void;
}

const ok = (id: string, content: string): ToolResult => ({ toolCallId: id, content, isError: false });
const fail = (id: string, content: string): ToolResult => ({ toolCallId: id, content, isError: true });
const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const list = (v: unknown): string[] | undefined => {
  if (typeof v === "string")
    return v
      .split(/\n|;/)
      .map((x) => x.trim())
      .filter(Boolean);
  return Array.isArray(v)
    ? v.filter((x): x is string => typeof x === "string" && x.trim() !== "").map((x) => x.trim())
    : undefined;
};
const policyOf = (i: Record<string, unknown>): ToolPolicy => ({
  shell: i.allow_workspace_tools === true,
  editFiles: i.allow_edit_files === true,
  web: i.allow_web_fetch === true,
  webSearch: i.allow_web_search === true,
});

function presetLines(p: TaskForcePreset, details: boolean): string {
  const lines = [`- ${p.name} (${p.id})`];
  if (details) {
    lines.push(
      `  Role: ${p.role}`,
      `  Use when: ${p.whenToUse}`,
      `  Tools: ${toolSummary(p.toolPolicy)}`,
      `  Output: ${p.outputContract.join("; ")}`,
    );
  }
  return lines.join("\n");
}

export function subagentsRouter(deps: SubagentRouterDeps): FamilyRouter {
  const { control, env } = deps;
  return async (call, ctx) => {
    const input = call.input ?? {};
    switch (call.name) {
      case "list_missions":
        return ok(call.id, missionsListText(control.board.state.value.runs));
      case "list_task_force_agents": {
        const details = input.include_details !== false;
        return ok(
          call.id,
          listPresets(env)
            .map((p) => presetLines(p, details))
            .join("\n"),
        );
      }
      case "create_task_force_agent": {
        const name = str(input.name);
        const role = str(input.role);
        const prompt = str(input.prompt);
        if (!name || !role || !prompt)
          return fail(call.id, "create_task_force_agent requires non-empty name, role, and prompt.");
        const preset = presetFromInput(
          "custom",
          {
            name,
            role,
            prompt,
            whenToUse: str(input.when_to_use) || undefined,
            boundaries: list(input.boundaries),
            outputContract: list(input.output_contract),
            policy: policyOf(input),
          },
          "commander",
        );
        if (!saveCustomPreset(env, preset)) return fail(call.id, "The Task Force preset could not be saved.");
        return ok(
          call.id,
          [
            `Created Task Force preset: ${preset.name} (${preset.id}).`,
            `Tools: ${toolWords(preset.toolPolicy).join(", ")}.`,
            "It is now available to Mission Control and future spawn_subagent calls in this app session.",
          ].join("\n"),
        );
      }
      case "spawn_subagent":
        return spawn(deps, call.id, input, ctx.conversationId ?? null, ctx.signal);
    }
    return null;
  };
}

async function spawn(
  deps: SubagentRouterDeps,
  id: string,
  input: Record<string, unknown>,
  conversationId: string | null,
  parent?: AbortSignal,
): Promise<ToolResult> {
  const { control, env } = deps;
  const task = str(input.task);
  if (!task) return fail(id, "spawn_subagent requires a non-empty task.");
  if (!conversationId) return fail(id, "Cannot spawn a subagent because no active conversation is attached.");
  const turn = await deps.turnOf(conversationId);
  if (!turn?.providerConfig || !turn.model)
    return fail(id, "Cannot spawn a subagent because no provider/model is selected.");

  const ref = str(input.preset_id);
  let preset = ref ? findPreset(listPresets(env), ref) : null;
  const boundaries = list(input.boundaries);
  const output = list(input.output_contract);
  if (!preset) {
    preset = presetFromInput(
      "ephemeral",
      {
        name: str(input.agent_name) || "Fresh Helper",
        role: str(input.role) || "Focused fresh-context helper for the current mission.",
        prompt: str(input.prompt) || task || "Complete the assigned task and return a concise handoff.",
        boundaries,
        outputContract: output,
        policy: policyOf(input),
      },
      "ephemeral",
    );
  }
  let opened;
  try {
    opened = control.openCard({
      sourceConversationId: conversationId,
      missionId: str(input.mission_id) || null,
      objective: str(input.objective) || null,
      preset,
      task,
      description: str(input.prompt) || preset.promptStarter,
      dependencies: list(input.dependencies) ?? [],
      toolCallId: id,
    });
  } catch (err) {
    return fail(id, err instanceof Error ? err.message : String(err));
  }
  const { mission, card } = opened;
  control.setDraft(mission.id, {
    successCriteria: output?.length
      ? output
      : preset.outputContract.length
        ? [...preset.outputContract]
        : ["Return findings, evidence, risks, and next action"],
    approvalRules: boundaries?.length
      ? boundaries
      : ["Ask before risky tools", "Stay within the assigned task", "Return control to the main chat when done"],
  });

  // The child's own controller follows the main turn, so a card can also be stopped alone.
  const controller = new AbortController();
  const follow = () => controller.abort();
  if (parent?.aborted) controller.abort();
  parent?.addEventListener("abort", follow, { once: true });
  control.runs.attach(card.id, controller);
  const names = new Map<string, string>();
  // Set by the stream's callback, so declared wide: the checks below must not narrow it to null.
  let lastError = null as string | null;
  let child: string | null = null;
  try {
    const result = await spawnSubagent(deps.spawn, {
      preset,
      draft: control.board.mission(mission.id)!.draft,
      objective: mission.objective,
      card,
      providerConfig: turn.providerConfig,
      model: turn.model,
      workspacePath: turn.workspacePath ?? null,
      directoryAccess: turn.directoryAccess,
      skills: turn.skills,
      signal: controller.signal,
      onConversation: (cid) => (child = cid),
      onEvent: (e) => {
        if (e.type === "tool_call_start") names.set(e.toolCall.id, e.toolCall.name);
        if (e.type === "error") lastError = e.message;
        control.cardEvent(card.id, e, (tid) => names.get(tid));
      },
      askUser: (call, descriptor) =>
        control.approvals.request({ missionId: mission.id, cardId: card.id, toolCall: call, descriptor }),
    });
    deps.onConversationsChanged?.();
    if (lastError !== null && !result.assistantContent.replace(/\*\*Error:\*\*[\s\S]*$/, "").trim()) {
      control.failCard(card.id, lastError, false, result.conversationId);
      return fail(id, `Subagent failed: ${lastError}`);
    }
    const handoff = result.assistantContent.trim();
    control.finishCard(card.id, { childConversationId: result.conversationId, handoff, usage: result.usage });
    return ok(
      id,
      [
        `${preset.name} finished the subagent task.`,
        `Mission Control mission: ${mission.id}`,
        `Mission Control card: ${card.title}`,
        `Child conversation: ${result.conversationId}`,
        "",
        handoff || "(No final handoff text.)",
      ].join("\n"),
    );
  } catch (err) {
    const cancelled = controller.signal.aborted || (err instanceof Error && err.name === "AbortError");
    const message = cancelled ? "Cancelled" : err instanceof Error ? err.message : String(err);
    control.failCard(card.id, message, cancelled, child);
    if (child) deps.onConversationsChanged?.();
    if (parent?.aborted) throw new ToolAbortError();
    return fail(id, `Subagent failed: ${message}`);
  } finally {
    parent?.removeEventListener("abort", follow);
  }
}
