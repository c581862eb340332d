// Starts the window's bot processor at boot and lets it take prompts once automation start-up is
// ready: its listeners are in place from the start, so a prompt from a chat network or from the
// window that comes earlier waits instead of being lost or refused. Model turns need the turn
// engine and the configured providers, which the page plugs in at start (`setBotModelRuns`);
// built-in commands and standing goals plug in the same way (`setBotHooks`).
import { effect, type ReadonlySignal } from "@preact/signals";
import { getSetting, type SqlSession } from "../db";
import type { Transport, Env } from "../platform";
import { loadSenderGroups, pushSenderPolicy, removeSenderGroup, saveSenderGroup, type Registry } from "../registry";
import {
  continueAgentGoal,
  goalPromptIsStale,
  type GoalDeps,
  getConversation,
  runEphemeralSideReply,
  type SessionTurnDeps,
  clarifications,
} from "../turns";
import { createModelProvider, type ModelProviderClient, type ProviderConfig } from "../models";
import { startBotProcessor } from "./bot-prompt";
import {
  type BotHooks,
  type BotLog,
  type BotLookups,
  type BotProcessorDeps,
  type BotRuntime,
  type BotServices,
  type QuickActionInput,
  type QuickActionOutcome,
  realClock,
  scopedParams,
  TYPING_INTERVAL_MS,
} from "./bot-common";
import { parseQuickAction } from "./quick-actions-table";
import { runAgentQuickAction, type QuickActionDeps } from "./quick-actions";
import { APPROVAL_TIMEOUT_MS, channelApprovals } from "./approvals";
import { remoteTurns } from "./remote";
import { sqlPermissionSources } from "../permissions";
import {
  estimatePromptTokens,
  resolvePromptBudget,
  providerSummarizer,
  runManualContextCompaction,
  sqlCompactionStore,
} from "../context";
import { getActiveScopedConversation, getOrCreateScopedBotConversation, resetScopedBotConversation } from "./scoped";

// The window's own lookups and hooks that the page plugs in at start.
type PluggedHooks = Pick<BotLookups, "quickAction" | "goals" | "sessionTasks"> &
  Pick<BotHooks, "showCommandReply" | "onProgress" | "onConversationsChanged" | "liveView">;
const ports: Partial<Pick<BotServices, "runTurn" | "providers"> & PluggedHooks> & {
  createProvider?: (config: ProviderConfig) => ModelProviderClient;
  turnDeps?: SessionTurnDeps;
} = {};

// `turnDeps` (the turn engine's) also serves the side replies and manual compaction of "/btw" and "/compact".
export function setBotModelRuns(p: {
  runTurn: BotServices["runTurn"];
  providers: () => Promise<ProviderConfig[]>;
  createProvider?: (config: ProviderConfig) => ModelProviderClient;
  turnDeps?: SessionTurnDeps;
}): void {
  Object.assign(ports, p);
}

export function setBotHooks(p: Partial<PluggedHooks>): void {
  Object.assign(ports, p);
}

// Sender groups pushed by the local MCP server replace the stored ones.
export async function replaceSenderGroups(
  db: SqlSession,
  transport: Transport,
  groups: Array<{ id: string; name: string; senders: Array<{ id: string; label: null }>; builtin: boolean }>,
): Promise<void> {
  const keep = new Set<string>();
  for (const g of groups) {
    if (g.builtin) continue;
    keep.add(
      await saveSenderGroup(db, {
        id: g.id,
        name: g.name,
        members: g.senders.map((s) => ({ sender_identity: s.id, label: s.label })),
      }),
    );
  }
  for (const g of await loadSenderGroups(db)) if (!g.is_builtin && !keep.has(g.id)) await removeSenderGroup(db, g.id);
  await pushSenderPolicy(transport, await loadSenderGroups(db));
}

// "/btw" and "/compact" of agents over the turn engine's parts.
export function conversationHooks(turnDeps: SessionTurnDeps, env: Env): Pick<QuickActionDeps, "sideReply" | "compact"> {
  return {
    sideReply: async ({ conversationId, prompt, providerConfig, selection }) => {
      const r = await runEphemeralSideReply(turnDeps, {
        conversationId,
        question: prompt,
        providerConfig,
        model: selection.model,
      });
      return { content: r.content };
    },
    compact: async ({ conversationId, providerConfig, selection }) => {
      const db = await turnDeps.db();
      const conv = await getConversation(db, conversationId);
      if (!conv?.session_id) return { kind: "skipped" };
      const budget = await resolvePromptBudget(
        { provider: providerConfig, model: selection.model },
        { transport: turnDeps.transport, env },
      );
      const r = await runManualContextCompaction(
        {
          conversationId,
          sessionId: conv.session_id,
          budget,
          model: selection.model,
          fixedPromptTokens: estimatePromptTokens({
            systemPrompt: "",
            messages: [],
            tools: turnDeps.tools.definitions(),
          }),
        },
        {
          store: sqlCompactionStore(db),
          summarize: providerSummarizer(turnDeps.createProvider(providerConfig), selection.model),
          env,
          transport: turnDeps.transport,
        },
      );
      if (r.summary) return { kind: "saved" };
      return { kind: r.skippedReason === "empty_summary" ? "unchanged" : "skipped" };
    },
  };
}

// Built-in commands of agents; null when the prompt is not one.
export function agentQuickActions(
  deps: GoalDeps & { registry?: Registry | null; hooks?: () => Partial<QuickActionDeps> },
): (input: QuickActionInput) => Promise<QuickActionOutcome | null> {
  return async (input) => {
    const command = parseQuickAction(input.prompt);
    if (!command) return null;
    const db = () => deps.db();
    const agent = deps.registry?.agents.list.value.find((a) => a.id === input.agentId) ?? null;
    const result = await runAgentQuickAction(
      {
        command,
        agentId: input.agentId,
        agent,
        scopeKey: input.scopeKey,
        origin: input.origin,
        sender: input.sender,
        senderName: input.senderName,
        channelId: input.channelId,
        chatId: input.chatId,
        customInstructions: input.customInstructions,
        providers: input.providers,
        workingConversationId: input.workingConversationId,
      },
      {
        ...deps,
        ...(deps.hooks?.() ?? {}),
        ...(deps.registry
          ? {
              updateAgent: (id: string, fields: { provider_id: string; model: string }) =>
                deps.registry!.agents.update(id, fields),
            }
          : {}),
        scope: {
          conversationId: async () =>
            (await getActiveScopedConversation(await db(), input.agentId, input.scopeKey))?.id ?? null,
          ensureConversation: async (seed) =>
            (await getOrCreateScopedBotConversation(await db(), scopedParams(input.agent, input.scopeKey, seed))).id,
          resetConversation: async (seed, selection) =>
            (
              await resetScopedBotConversation(await db(), {
                ...scopedParams(input.agent, input.scopeKey, seed, {
                  providerId: selection?.providerId,
                  model: selection?.model,
                }),
                pruneEmptyDrafts: true,
              })
            ).id,
        },
      },
    );
    return {
      content: result.content,
      title: result.title ?? result.localReply?.title,
      conversationId: result.conversationId ?? null,
      selection: result.selection ?? null,
    };
  };
}

// The window's clock, approval and question registries, remote tracker and timings.
export function windowBotRuntime(log: BotLog, ready: Promise<unknown>): BotRuntime {
  return {
    clock: realClock,
    approvals: channelApprovals,
    approvalTimeoutMs: APPROVAL_TIMEOUT_MS,
    typingIntervalMs: TYPING_INTERVAL_MS,
    remoteTracker: remoteTurns,
    clarifications,
    log,
    ready,
  };
}

// The window's records of the prompt path, every member resolved here once.
export function botProcessorDeps(opts: {
  transport: Transport;
  env: Env;
  db: () => Promise<SqlSession>;
  registry?: Registry | null;
  log: (message: string, context?: unknown) => void;
  ready: Promise<unknown>;
}): BotProcessorDeps {
  const { transport, db, registry } = opts;
  const goalDeps: GoalDeps = {
    transport,
    env: opts.env,
    db,
    createProvider: (c) =>
      ports.createProvider ? ports.createProvider(c) : createModelProvider(c, { transport, env: opts.env }),
  };
  const builtins = agentQuickActions({
    ...goalDeps,
    registry,
    hooks: () => (ports.turnDeps ? conversationHooks(ports.turnDeps, opts.env) : {}),
  });
  return {
    services: {
      transport,
      db,
      providers: () => ports.providers?.() ?? Promise.resolve([]),
      runTurn: (input) => {
        if (!ports.runTurn) throw new Error("Agents cannot run model turns yet.");
        return ports.runTurn(input);
      },
    },
    lookups: {
      permissionSources: (d) => sqlPermissionSources(d, transport),
      dataProtection: {},
      quickAction: (input) => (ports.quickAction ?? builtins)(input),
      goals: ports.goals ?? {
        isStale: (m, botId) => goalPromptIsStale(m, goalDeps, { agentId: botId }),
        afterTurn: async (i) => (await continueAgentGoal(i, goalDeps))?.queued === true,
      },
      sessionTasks: (id) => ports.sessionTasks?.(id) ?? Promise.resolve(null),
      computerUseAllowed: async () => (await getSetting(await db(), "computer_use_enabled")) === true,
      agentName: async (botId) => {
        if (registry?.agents.names.value[botId]) return registry.agents.names.value[botId];
        const rows = await (await db()).select<{ name: string | null }>("SELECT name FROM bots WHERE id = $1", [botId]);
        return rows[0]?.name ?? null;
      },
    },
    hooks: {
      showCommandReply: (id, r) => ports.showCommandReply?.(id, r),
      onProgress: (botId, e) => ports.onProgress?.(botId, e),
      onConversationsChanged: () => ports.onConversationsChanged?.(),
      liveView: (id, init) => ports.liveView?.(id, init) ?? null,
      setSenderGroups: async (groups) => replaceSenderGroups(await db(), transport, groups),
      onAgentsChanged: () => void registry?.agents.load().catch(() => {}),
      onChatReply: (r) => registry?.noteAgentReply(r),
    },
    runtime: windowBotRuntime((level, message, context) => {
      if (level !== "INFO") opts.log(message, context);
    }, opts.ready),
  };
}

export function mountBotProcessor(opts: {
  automationReady: ReadonlySignal<boolean>;
  transport: Transport;
  env: Env;
  db: () => Promise<SqlSession>;
  registry?: Registry | null;
  log: (message: string, context?: unknown) => void;
}): () => void {
  let unmounted = false;
  let stopProcessor: (() => void) | null = null;
  let markReady!: () => void;
  const ready = new Promise<void>((resolve) => (markReady = resolve));
  const stop = effect(() => {
    if (opts.automationReady.value) markReady();
  });
  void startBotProcessor(botProcessorDeps({ ...opts, ready }))
    .then((p) => (unmounted ? p.stop() : (stopProcessor = p.stop)))
    .catch((err) => opts.log("[bot-processor] failed to register listeners:", { error: String(err) }));
  return () => {
    unmounted = true;
    stop();
    stopProcessor?.();
  };
}
