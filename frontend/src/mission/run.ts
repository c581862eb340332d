// The child run of a subagent: a fresh conversation, a full turn with the preset's restricted tools,
// and its permission requests routed to Mission Control.
import type { SkillInfo } from "../prompt";
import type { SqlRunner } from "../db";
import {
  type DirectoryAccessEntry,
  evaluateToolPermission,
  type PermissionContext,
  type PermissionSources,
} from "../permissions";
import {
  createConversation,
  type PermissionAnswer,
  type TurnEvent,
  newId,
  DEFAULT_SYSTEM_PROMPT,
  runConversationSessionTurn,
  type SessionTurnDeps,
  type SessionTurnResult,
  type ToolCallRecord,
  ToolRegistry,
  textOnlyTurn,
  UNSHOWN_TURN_HOOKS,
} from "../turns";
import { type ProviderConfig } from "../models";
import { resolveSubagentToolPolicy, type TaskForcePreset, type ToolPolicy } from "./presets";
import type { MissionCard, MissionDraft } from "./records";
import { cutChars } from "../text";

const SUBAGENT_TOOLS = new Set([
  "list_missions",
  "list_task_force_agents",
  "spawn_subagent",
  "create_task_force_agent",
]);

// The tools a subagent is offered: the chat's tools less those its policy leaves out (and never the
// subagent tools themselves).
export function subagentToolAllowed(name: string, p: ToolPolicy): boolean {
  if (SUBAGENT_TOOLS.has(name)) return false;
  if (name === "shell" || name === "shell_job_output" || name === "shell_job_kill") return p.shell;
  if (name === "write_file" || name === "edit_file") return p.editFiles;
  if (name === "web_fetch") return p.web || p.webSearch;
  if (name === "web_search") return p.webSearch;
  return true;
}

export function subagentRegistry(base: ToolRegistry, p: ToolPolicy): ToolRegistry {
  const out = new ToolRegistry();
  for (const def of base.definitions()) {
    const t = base.get(def.name);
    if (t && subagentToolAllowed(def.name, p)) out.register(t);
  }
  return out;
}

export function childConversationTitle(preset: TaskForcePreset, card: Pick<MissionCard, "title">): string {
  const t = `${preset.name}: ${card.title}`;
  return cutChars(t, 80, "...", 77);
}

const onOff = (b: boolean) => (b ? "enabled" : "disabled");
const dashes = (list: string[]) => list.map((x) => `- ${x}`);

export function buildSubagentAssignmentPrompt(a: {
  preset: TaskForcePreset;
  draft: MissionDraft;
  card: Pick<MissionCard, "title" | "description" | "nextAction" | "dependencies">;
  objective: string;
}): string {
  const p = resolveSubagentToolPolicy(a.preset);
  const enabled = ["read/search files"];
  if (p.editFiles) enabled.push("edit files");
  if (p.shell) enabled.push("shell");
  if (p.web || p.webSearch) enabled.push("web fetch");
  if (p.webSearch) enabled.push("web search");
  enabled.push("todo_write");
  return [
    "You are a focused subagent spawned by Mission Control.",
    "You are intentionally starting with fresh context. Do not assume the main agent's previous conversation history.",
    "",
    "Mission objective:",
    a.objective,
    "",
    "Success criteria:",
    ...dashes(a.draft.successCriteria),
    "",
    "Your task:",
    `- Title: ${a.card.title}`,
    ...(a.card.description ? [`- Description: ${a.card.description}`] : []),
    `- Next action: ${a.card.nextAction}`,
    a.card.dependencies.length ? `- Dependencies: ${a.card.dependencies.join(", ")}` : "- Dependencies: none",
    "",
    "Your role preset:",
    `- Name: ${a.preset.name}`,
    `- Role: ${a.preset.role}`,
    `- Summary: ${a.preset.summary}`,
    `- Starter instruction: ${a.preset.promptStarter}`,
    `- Handoff style: ${a.preset.handoffStyle}`,
    "",
    "Runtime tool policy:",
    `- Enabled: ${enabled.join(", ")}`,
    "- File reading: enabled",
    `- File editing: ${onOff(p.editFiles)}`,
    `- Shell: ${onOff(p.shell)}`,
    `- Web fetch: ${onOff(p.web || p.webSearch)}`,
    `- Web search: ${onOff(p.webSearch)}`,
    "",
    "Boundaries:",
    ...dashes(a.draft.approvalRules.length ? a.draft.approvalRules : a.preset.boundaries),
    "",
    "Expected output contract:",
    ...dashes(a.preset.outputContract),
    "",
    "Working rules:",
    "- Use todo_write for a short plan before you start.",
    "- When you need a permission, call the tool; Mission Control routes the request to the user.",
    "- Keep the scope narrow.",
    "- Do not spawn more subagents. If you need another helper, say so in your handoff.",
    "- Finish with a concise handoff: findings, evidence, risks, and next action.",
  ].join("\n");
}

// The preset's custom instructions.
export function buildPresetPrompt(preset: TaskForcePreset): string {
  const p = resolveSubagentToolPolicy(preset);
  const tool = (label: string, on: boolean) => `- ${label}: ${on ? "allowed with user approval" : "not available"}`;
  return [
    `You are ${preset.name}, a Mission Control subagent.`,
    preset.role,
    "",
    "Stay inside this preset:",
    preset.promptStarter,
    "",
    "Tool boundaries:",
    tool("Terminal commands", p.shell),
    tool("File edits", p.editFiles),
    tool("Web pages", p.web || p.webSearch),
    tool("Web search", p.webSearch),
    "",
    ...dashes(preset.boundaries),
  ].join("\n");
}

export type ChildPromptFacts = Parameters<NonNullable<SessionTurnDeps["buildSystemPrompt"]>>[0];

export interface SubagentDeps {
  // The chat's turn engine; its tools and system prompt are narrowed for the child.
  turn: SessionTurnDeps;
  // Builds the child's system prompt with the preset prompt as custom instructions and the preset's
  // shell and edit switches; without it the preset prompt follows the short built-in prompt.
  systemPrompt?: (input: ChildPromptFacts & { customInstructions: string }) => string;
  permissions: { sources: PermissionSources; context: (conversationId: string) => PermissionContext };
}

export interface SpawnSubagentInput {
  preset: TaskForcePreset;
  draft: MissionDraft;
  objective: string;
  card: Pick<MissionCard, "id" | "title" | "description" | "nextAction" | "dependencies">;
  providerConfig: ProviderConfig;
  model: string;
  workspacePath?: string | null;
  directoryAccess?: DirectoryAccessEntry[];
  // The skills the child's prompt lists.
  skills?: SkillInfo[];
  signal: AbortSignal;
  onEvent?: (e: TurnEvent) => void;
  // The child's permission requests the policy leaves to the user.
  askUser: (call: ToolCallRecord, descriptor: { risk: "low" | "medium" | "high" }) => Promise<"allow" | "deny">;
  // Called once the child conversation exists.
  onConversation?: (conversationId: string) => void;
}

export type SubagentResult = SessionTurnResult & { conversationId: string; presetId: string; cardId: string };

export async function spawnSubagent(deps: SubagentDeps, input: SpawnSubagentInput): Promise<SubagentResult> {
  const policy = resolveSubagentToolPolicy(input.preset);
  const db: SqlRunner = await deps.turn.db();
  const conversationId = newId();
  await createConversation(db, conversationId, {
    title: childConversationTitle(input.preset, input.card),
    providerId: input.providerConfig.id,
    model: input.model,
    workspacePath: input.workspacePath ?? null,
  });
  if (input.directoryAccess?.length) {
    await db.execute("UPDATE conversations SET directory_access_json = $2 WHERE id = $1", [
      conversationId,
      JSON.stringify(input.directoryAccess),
    ]);
  }
  input.onConversation?.(conversationId);
  const presetPrompt = buildPresetPrompt(input.preset);
  const webAccess = policy.web || policy.webSearch;
  const buildSystemPrompt = (i: ChildPromptFacts) => {
    if (deps.systemPrompt)
      return deps.systemPrompt({
        ...i,
        customInstructions: presetPrompt,
        switches: { ...i.switches, allowShellAccess: policy.shell, allowFileEdits: policy.editFiles },
      });
    return `${DEFAULT_SYSTEM_PROMPT}\n\n${presetPrompt}`;
  };
  const requestPermission = async (call: ToolCallRecord, hint: { preapproved: boolean }): Promise<PermissionAnswer> => {
    const base = deps.permissions.context(conversationId);
    const context: PermissionContext = {
      ...base,
      workspacePath: input.workspacePath ?? base.workspacePath ?? null,
      directoryAccess: input.directoryAccess ?? base.directoryAccess,
      allowShellAccess: policy.shell,
      allowWebAccess: webAccess,
      preapproved: hint.preapproved,
    };
    const outcome = await evaluateToolPermission({ toolCall: call, context }, deps.permissions.sources);
    if (outcome.decision === "allow") return "allow";
    if (outcome.decision === "deny") return { decision: "deny", denyMessage: outcome.denyMessage };
    return (await input.askUser(call, outcome.descriptor)) === "allow"
      ? "allow"
      : { decision: "deny", denyMessage: "Denied in Mission Control." };
  };
  const result = await runConversationSessionTurn(
    { ...deps.turn, tools: subagentRegistry(deps.turn.tools, policy), buildSystemPrompt },
    {
      target: {
        conversationId,
        model: input.model,
        providerConfig: input.providerConfig,
        workspacePath: input.workspacePath ?? null,
      },
      inputs: {
        content: buildSubagentAssignmentPrompt(input),
        userMetadata: null,
        ...textOnlyTurn(),
        skills: input.skills ?? [],
      },
      hooks: {
        signal: input.signal,
        onEvent: input.onEvent ?? (() => {}),
        requestPermission,
        ...UNSHOWN_TURN_HOOKS,
      },
      switches: {
        dataProtectionToolOutputsEnabled: false,
        allowComputerUse: false,
        allowWebAccess: webAccess,
        allowWebSearch: policy.webSearch,
        nameConversation: false,
        allowShellAccess: policy.shell,
        allowFileEdits: policy.editFiles,
        allowSubagents: false,
      },
    },
  );
  return { ...result, conversationId, presetId: input.preset.id, cardId: input.card.id };
}
