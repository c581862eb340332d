// Built-in quick actions: the slash commands every chat understands (agents on chat networks, the
// paired phone and the local window). This module runs a command for an agent and holds the skills
// texts; the command table (`quick-actions-table.ts`), the `/ai` command (`quick-actions-ai.ts`),
// the model catalog and choice (`quick-actions-models.ts`) and the recap and status texts
// (`quick-actions-status.ts`) live beside it.
import { parseJsonOr } from "../contract";
import type { Agent } from "../registry";
import type { ModelProviderClient, ProviderConfig } from "../models";
import { errorText } from "../platform";
import {
  getConversation,
  setConversationFields,
  isAbort,
  APP_NAME,
  type GoalDeps,
  NO_MODEL_TEXT,
  type QuickActionOrigin,
  appendSessionActivity,
  goalFromState,
  runGoalCommand,
} from "../turns";
import { type BuiltinCommand, type ParsedQuickAction, visibleCommands } from "./quick-actions-table";
import { runAiCommand } from "./quick-actions-ai";
import { type ModelCommandDeps, runModelCommand } from "./quick-actions-models";
import {
  APPROVAL_LIST,
  APPROVAL_STYLE,
  QUICK_LIST,
  type SessionInfo,
  type StatusFacts,
  label,
  recapText,
  statusLines,
  statusSwitches,
} from "./quick-actions-status";

// ---- skills ----

export interface SkillLine {
  name: string;
  description: string | null;
  source: string;
  dirPath: string;
}

export function skillLinesFrom(
  list: Array<{ dirPath?: string; source?: string; frontMatter?: { name: string; description: string } }>,
): SkillLine[] {
  // The back-end reads name and description from the front matter (the folder's name as fallback).
  return list.map((s) => {
    const dir = s.dirPath ?? "";
    const folder = dir.split(/[\\/]/).filter(Boolean).pop() ?? dir;
    return {
      name: s.frontMatter?.name || folder,
      description: s.frontMatter?.description || null,
      source: s.source ?? "personal",
      dirPath: dir,
    };
  });
}

const SKILL_ERROR_PASS = ["Veldra Fenn couldn't find", "Veldra Fenn couldn't read", "Veldra Fenn couldn't check"];

export function skillsErrorText(err: unknown): string {
  const text = errorText(err);
  if (SKILL_ERROR_PASS.some((p) => text.startsWith(p))) return text;
  const lower = text.toLowerCase();
  if (lower.includes("home") && (lower.includes("not found") || lower.includes("find")))
    return `${APP_NAME} couldn't find your personal skills library right now. Try again or restart the app.`;
  if (lower.includes("invalid"))
    return `${APP_NAME} couldn't read the installed skills library because one of the skills folders is invalid.`;
  if (lower.includes("permission") || lower.includes("read") || lower.includes("denied"))
    return `${APP_NAME} couldn't read the installed skills library right now. Try again or restart the app.`;
  return `${APP_NAME} couldn't check installed skills right now. Try again or restart the app if this keeps happening.`;
}

export async function listInstalledSkills(
  deps: Pick<QuickActionDeps, "transport">,
  workspacePath: string | null,
): Promise<SkillLine[]> {
  const got = await deps.transport.invoke("skills_list_installed", { workspacePath });
  return skillLinesFrom(Array.isArray(got) ? got : []);
}

export function skillsText(skills: SkillLine[]): string {
  if (!skills.length) return "No installed skills found in the personal or workspace libraries.";
  return [
    `Installed skills (${skills.length})`,
    ...skills.map((s) => `- ${s.name} (${s.source})${s.description ? `: ${s.description}` : ""}`),
  ].join("\n");
}

// ---- running a command for an agent ----

export interface QuickActionContext {
  command: ParsedQuickAction;
  agentId: string;
  agent: Agent | null;
  scopeKey: string;
  origin: QuickActionOrigin;
  sender?: string | null;
  senderName?: string | null;
  channelId?: string | null;
  chatId?: string | null;
  customInstructions?: string | null;
  providers: ProviderConfig[];
  workingConversationId?: string | null;
}

export interface QuickActionResult {
  content: string;
  title?: string;
  conversationId?: string;
  selection?: { providerId: string; model: string };
  localReply?: { title: string; content: string; facts?: unknown };
}

// What the agent's scope offers (scoped bot conversations): the scope's conversation, created on
// demand with a title seed, and a reset to a fresh session.
export interface ScopeHooks {
  conversationId(): Promise<string | null>;
  ensureConversation(titleSeed: string): Promise<string>;
  resetConversation(titleSeed: string, selection: { providerId: string; model: string } | null): Promise<string>;
}

export type CompactOutcome =
  { kind: "saved" | "skipped" | "unchanged" | "stopped" } | { kind: "failed"; error: string };

export interface QuickActionDeps extends ModelCommandDeps {
  createProvider?: (config: ProviderConfig) => ModelProviderClient;
  // Saves the agent's provider and model (the registry's update).
  updateAgent?: (agentId: string, fields: { provider_id: string; model: string }) => Promise<void>;
  scope?: ScopeHooks;
  // Manual context compaction of a conversation with the agent's selection.
  compact?: (input: {
    conversationId: string;
    selection: { providerId: string; model: string };
    providerConfig: ProviderConfig;
    providers: ProviderConfig[];
    agent: Agent | null;
    customInstructions: string | null;
  }) => Promise<CompactOutcome>;
  // A side reply from the conversation's context (the question already carries the sender).
  sideReply?: (input: {
    conversationId: string;
    prompt: string;
    selection: { providerId: string; model: string };
    providerConfig: ProviderConfig;
    providers: ProviderConfig[];
    agent: Agent | null;
    customInstructions: string | null;
  }) => Promise<{ content: string; partial?: string; error?: string }>;
  // Records an entry in the session's activity (default: the session state's activity list).
  recordActivity?: (
    sessionId: string,
    entry: { title: string; detail?: string; status: "completed" | "failed" },
  ) => Promise<void>;
  refinementActive?: (conversationId: string | null) => Promise<boolean>;
  finishRefinement?: (conversationId: string) => Promise<string>;
  // Application settings the status text reports.
  flags?: () => Promise<{ contextSaverEnabled?: boolean; cavemanTalkEnabled?: boolean; terminalAvailable?: boolean }>;
}

async function readSession(deps: GoalDeps, conversationId: string | null | undefined): Promise<SessionInfo | null> {
  if (!conversationId) return null;
  const db = await deps.db();
  const conv = await getConversation(db, conversationId);
  if (!conv?.session_id) return null;
  const rows = await db.select<{ id: string; status: string; state_json: string | null }>(
    "SELECT id, status, state_json FROM sessions WHERE id = $1",
    [conv.session_id],
  );
  if (!rows[0]) return null;
  return {
    id: rows[0].id,
    status: rows[0].status,
    state: parseJsonOr<Record<string, unknown>>(rows[0].state_json, {}) ?? {},
  };
}

// The agent's current selection: the working conversation's provider and model, else the agent's,
// when that provider is configured.
export async function currentSelection(
  ctx: QuickActionContext,
  deps: GoalDeps,
): Promise<{ providerId: string; model: string } | null> {
  const configured = (id: string | null | undefined) => !!id && ctx.providers.some((p) => p.id === id);
  if (ctx.workingConversationId) {
    const conv = await getConversation(await deps.db(), ctx.workingConversationId);
    if (conv?.provider_id && conv.model && configured(conv.provider_id))
      return { providerId: conv.provider_id, model: conv.model };
  }
  if (ctx.agent?.provider_id && ctx.agent.model && configured(ctx.agent.provider_id))
    return { providerId: ctx.agent.provider_id, model: ctx.agent.model };
  return null;
}

function helpText(commands: BuiltinCommand[], forAgent: boolean): string {
  const lines = [
    "Quick actions",
    ...commands.map((c) => `- ${c.usage}: ${c.description}`),
    "- Type / to browse built-in actions, model commands, your shortcuts, and skills.",
  ];
  if (forAgent)
    lines.push(
      "- When I am waiting on approval: /approve [code] lets this one action go through.",
      "- /approve-all approves similar requests in this session.",
      "- /deny [code] stops it.",
    );
  return lines.join("\n");
}

const out = (content: string, title?: string, extra: Partial<QuickActionResult> = {}): QuickActionResult => ({
  content,
  ...(title ? { title, localReply: { title, content } } : {}),
  ...extra,
});

// "/status": the agent's model, workspace, access, channel, session and goal.
async function statusReply(
  ctx: QuickActionContext,
  deps: QuickActionDeps,
  agentName: string | null,
  working: string | null,
): Promise<QuickActionResult> {
  const session = await readSession(deps, working);
  const selection = await currentSelection(ctx, deps);
  const provider = selection ? ctx.providers.find((p) => p.id === selection.providerId) : null;
  const flags = deps.flags
    ? await deps.flags().catch(() => ({}))
    : await deps
        .db()
        .then(statusSwitches)
        .catch(() => ({}));
  const a = ctx.agent;
  const terminal = !!a?.shell_access_enabled && (flags as { terminalAvailable?: boolean }).terminalAvailable !== false;
  const binding = a?.channel_binding;
  const channel =
    ctx.origin === "channel"
      ? binding?.platform
        ? `${binding.platform} • ${ctx.chatId ?? binding.chat_id}`
        : "Not connected"
      : "Not connected • Local chat";
  const facts: StatusFacts = {
    agentName,
    providerName: provider?.name ?? null,
    model: selection?.model ?? null,
    workspace: a?.workspace_path ?? null,
    workingStyle: label(a?.working_style ?? "balanced"),
    runtime: a?.runtime_id || "host",
    terminalAccess: terminal,
    webAccess: !!a?.web_access_enabled,
    outputTrimming: terminal && !!(flags as { contextSaverEnabled?: boolean }).contextSaverEnabled,
    cavemanTalk: !!(flags as { cavemanTalkEnabled?: boolean }).cavemanTalkEnabled,
    approvalStyle: APPROVAL_STYLE[a?.approval_mode ?? ""] ?? "Can work on its own",
    channel,
    session: session ? { status: session.status, turns: Number(session.state.turnCount) || 0 } : null,
    goal: goalFromState(session?.state),
    quickActions: [...QUICK_LIST, ...(ctx.origin === "channel" ? APPROVAL_LIST : [])],
  };
  const content = statusLines(facts, session?.state ?? null, true).join("\n");
  return { content, title: "Agent status", localReply: { title: "Agent status", content, facts } };
}

// "/compact": older context summarized with the agent's model.
async function compactReply(
  ctx: QuickActionContext,
  deps: QuickActionDeps,
  conversationId: string | null,
): Promise<QuickActionResult> {
  if (!conversationId) return out("No active conversation is available to compact yet.", "Command result");
  const selection = await currentSelection(ctx, deps);
  if (!selection) return out(NO_MODEL_TEXT, "Command result");
  if (!deps.compact)
    return out("Context summaries are not available for this agent right now.", "Context summary failed");
  const providerConfig = ctx.providers.find((p) => p.id === selection.providerId)!;
  let res: CompactOutcome;
  try {
    res = await deps.compact({
      conversationId,
      selection,
      providerConfig,
      providers: ctx.providers,
      agent: ctx.agent,
      customInstructions: ctx.customInstructions ?? null,
    });
  } catch (err) {
    res = isAbort(err) ? { kind: "stopped" } : { kind: "failed", error: errorText(err) };
  }
  const extra = { conversationId };
  switch (res.kind) {
    case "saved":
      return out(
        "Older messages were summarized for future replies.\nThe saved summary is visible inline in chat and in Activity.",
        "Context summary saved",
        extra,
      );
    case "skipped":
      return out(
        `Nothing needed summarizing yet. ${APP_NAME} waits until there is enough older history to summarize.`,
        "Context unchanged",
        extra,
      );
    case "unchanged":
      return out(
        "Nothing needed summarizing yet. No useful summary was produced, so the chat was left unchanged.",
        "Context unchanged",
        extra,
      );
    case "stopped":
      return out("Context summarization was stopped. The chat was left unchanged.", "Context summary stopped", extra);
    case "failed":
      return out(res.error, "Context summary failed", extra);
  }
}

// "/btw": a side question answered from the conversation without changing it.
async function sideQuestionReply(
  ctx: QuickActionContext,
  deps: QuickActionDeps,
  working: string | null,
): Promise<QuickActionResult> {
  const { command } = ctx;
  const question = command.args.trim();
  if (!question) return out("Use `/btw <question>` for a side question.", "Side reply");
  const selection = await currentSelection(ctx, deps);
  if (!selection) return out(NO_MODEL_TEXT, "Side reply");
  let conversationId = working;
  if (!conversationId && ctx.origin === "local" && deps.scope)
    conversationId = await deps.scope.ensureConversation(question);
  if (!conversationId) conversationId = (await deps.scope?.conversationId().catch(() => null)) ?? null;
  if (!conversationId || !deps.sideReply)
    return out("Start a conversation with this agent before asking a side question.", "Side reply");
  const prompt = `[${ctx.senderName || ctx.sender || "User"}]: ${question}`;
  const record = async (sessionId: string, entry: { title: string; detail: string; status: "completed" | "failed" }) =>
    deps.recordActivity
      ? deps.recordActivity(sessionId, entry)
      : appendSessionActivity(await deps.db(), deps.env, sessionId, { ...entry, commandName: "btw" });
  const session = await readSession(deps, conversationId);
  try {
    const providerConfig = ctx.providers.find((p) => p.id === selection.providerId)!;
    const res = await deps.sideReply({
      conversationId,
      prompt,
      selection,
      providerConfig,
      providers: ctx.providers,
      agent: ctx.agent,
      customInstructions: ctx.customInstructions ?? null,
    });
    if (res.error !== undefined) throw Object.assign(new Error(res.error), { partial: res.partial });
    if (session)
      await record(session.id, { title: "Answered a side question", detail: question, status: "completed" }).catch(
        () => {},
      );
    return out(res.content, "Side reply", { conversationId });
  } catch (err) {
    if (session)
      await record(session.id, { title: "Side question failed", detail: question, status: "failed" }).catch(() => {});
    const partial = (err as { partial?: string }).partial;
    return out(partial?.trim() ? partial : errorText(err), "Side reply", { conversationId });
  }
}

export async function runAgentQuickAction(ctx: QuickActionContext, deps: QuickActionDeps): Promise<QuickActionResult> {
  const { command } = ctx;
  const agentName = ctx.agent?.name?.trim() || null;
  const working = ctx.workingConversationId ?? null;
  const scopeConversation = async () => working ?? (await deps.scope?.conversationId().catch(() => null)) ?? null;
  switch (command.name) {
    case "help": {
      const active = deps.refinementActive ? await deps.refinementActive(working).catch(() => false) : false;
      return out(helpText(visibleCommands({ refinementActive: active }), true), "Quick actions");
    }
    case "status":
      return statusReply(ctx, deps, agentName, working);
    case "recap": {
      const session = await readSession(deps, working);
      return out(recapText(agentName ? `${agentName} recap` : "Agent recap", session?.state ?? null), "Session recap");
    }
    case "list-skills": {
      try {
        return out(skillsText(await listInstalledSkills(deps, ctx.agent?.workspace_path ?? null)), "Installed skills");
      } catch (err) {
        return out(skillsErrorText(err), "Installed skills");
      }
    }
    case "ai": {
      const res = await runAiCommand(command.args, deps);
      return out(res.content, res.title);
    }
    case "model": {
      const res = await runModelCommand(
        {
          args: command.args,
          providers: ctx.providers,
          pendingKey: `bot:${ctx.agentId}:${ctx.scopeKey}`,
          applySelection: async (choice) => {
            await deps.updateAgent?.(ctx.agentId, { provider_id: choice.providerId, model: choice.model });
            if (working)
              await setConversationFields(await deps.db(), working, {
                providerId: choice.providerId,
                model: choice.model,
              });
          },
        },
        deps,
      );
      return {
        content: res.content,
        title: res.title,
        localReply: res.localReply,
        ...(res.selection ? { selection: res.selection } : {}),
      };
    }
    case "new": {
      if (!deps.scope) return out("Fresh sessions are not available for this agent right now.", "Fresh session");
      const selection = await currentSelection(ctx, deps);
      const conversationId = await deps.scope.resetConversation("Fresh session", selection);
      return out("Started a fresh session for this agent.", "Fresh session", { conversationId });
    }
    case "goal": {
      const res = await runGoalCommand(
        {
          args: command.args,
          origin: ctx.origin,
          agentId: ctx.agentId,
          conversationId: await scopeConversation(),
          ensureConversation: deps.scope ? (seed) => deps.scope!.ensureConversation(seed) : undefined,
          selection: await currentSelection(ctx, deps),
          sender: ctx.sender,
          senderName: ctx.senderName,
          channelId: ctx.channelId,
          chatId: ctx.chatId,
        },
        deps,
      );
      return {
        content: res.content,
        title: res.title,
        localReply: res.localReply,
        ...(res.conversationId ? { conversationId: res.conversationId } : {}),
      };
    }
    case "compact":
      return compactReply(ctx, deps, await scopeConversation());
    case "btw":
      return sideQuestionReply(ctx, deps, working);
    case "playbook-finish-refinement": {
      const conversationId = await scopeConversation();
      if (!conversationId || !deps.finishRefinement)
        return out("No active Auto Refine playbook run is in progress.", "Command result");
      try {
        return out(await deps.finishRefinement(conversationId), "Command result", { conversationId });
      } catch (err) {
        return out(errorText(err), "Command result", { conversationId });
      }
    }
  }
  return out(helpText(visibleCommands(), true), "Quick actions");
}
