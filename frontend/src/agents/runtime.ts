// Starts the window's bot processor once automation start-up is ready. Model turns need the turn
// engine and the configured providers, which the page plugs in at start (`setBotModelRuns`);
// built-in commands and standing goals plug in the same way (`setBotHooks`).
import { effect, type ReadonlySignal } from "@preact/signals";
import { getSetting, type SqlSession } from "../db/session";
import type { Transport } from "../platform/transport";
import { loadSenderGroups, pushSenderPolicy, removeSenderGroup, saveSenderGroup } from "../registry/sender-groups";
import type { Registry } from "../registry/store";
import type { ProviderConfig } from "../turns/model-types";
import { startBotProcessor, type BotProcessorDeps } from "./bot-prompt";

const ports: Partial<Pick<BotProcessorDeps, "runTurn" | "providers" | "quickAction" | "goals" | "showCommandReply" | "onProgress" | "onConversationsChanged">> = {};

export function setBotModelRuns(p: { runTurn: BotProcessorDeps["runTurn"]; providers: () => Promise<ProviderConfig[]> }): void {
  Object.assign(ports, p);
}

export function setBotHooks(p: Partial<Pick<BotProcessorDeps, "quickAction" | "goals" | "showCommandReply" | "onProgress" | "onConversationsChanged">>): void {
  Object.assign(ports, p);
}

// Sender groups pushed by the local MCP server replace the stored ones.
export async function replaceSenderGroups(db: SqlSession, transport: Transport,
  groups: Array<{ id: string; name: string; senders: Array<{ id: string; label: null }>; builtin: boolean }>): Promise<void> {
  const keep = new Set<string>();
  for (const g of groups) {
    if (g.builtin) continue;
    keep.add(await saveSenderGroup(db, { id: g.id, name: g.name, members: g.senders.map((s) => ({ sender_identity: s.id, label: s.label })) }));
  }
  for (const g of await loadSenderGroups(db)) if (!g.is_builtin && !keep.has(g.id)) await removeSenderGroup(db, g.id);
  await pushSenderPolicy(transport, await loadSenderGroups(db));
}

export function botProcessorDeps(opts: { transport: Transport; db: () => Promise<SqlSession>; registry?: Registry | null; log: (message: string, context?: unknown) => void }): BotProcessorDeps {
  const { transport, db, registry } = opts;
  return {
    transport,
    db,
    providers: () => ports.providers?.() ?? Promise.resolve([]),
    runTurn: (input) => {
      if (!ports.runTurn) throw new Error("Agents cannot run model turns yet.");
      return ports.runTurn(input);
    },
    quickAction: (input) => ports.quickAction?.(input) ?? Promise.resolve(null),
    goals: {
      isStale: (m) => ports.goals?.isStale(m) ?? Promise.resolve(false),
      afterTurn: (i) => ports.goals?.afterTurn(i) ?? Promise.resolve(),
    },
    showCommandReply: (id, r) => ports.showCommandReply?.(id, r),
    onProgress: (botId, e) => ports.onProgress?.(botId, e),
    onConversationsChanged: () => ports.onConversationsChanged?.(),
    computerUseAllowed: async () => (await getSetting(await db(), "computer_use_enabled")) === true,
    agentName: async (botId) => {
      if (registry?.agentNames.value[botId]) return registry.agentNames.value[botId];
      const rows = await (await db()).select<{ name: string | null }>("SELECT name FROM bots WHERE id = $1", [botId]);
      return rows[0]?.name ?? null;
    },
    setSenderGroups: async (groups) => replaceSenderGroups(await db(), transport, groups),
    onAgentsChanged: () => void registry?.loadAgents().catch(() => {}),
    log: (level, message, context) => {
      if (level !== "INFO") opts.log(message, context);
    },
  };
}

export function mountBotProcessor(opts: {
  automationReady: ReadonlySignal<boolean>;
  transport: Transport;
  db: () => Promise<SqlSession>;
  registry?: Registry | null;
  log: (message: string, context?: unknown) => void;
}): () => void {
  let started = false;
  let stopProcessor: (() => void) | null = null;
  const stop = effect(() => {
    if (!opts.automationReady.value || started) return;
    started = true;
    void startBotProcessor(botProcessorDeps(opts))
      .then((p) => (stopProcessor = p.stop))
      .catch((err) => {
        started = false;
        opts.log("[bot-processor] failed to register listeners:", { error: String(err) });
      });
  });
  return () => {
    stop();
    stopProcessor?.();
  };
}
