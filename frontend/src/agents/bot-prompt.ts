// Prompts addressed to agents: from chat networks (the back-end's prompt queue), from the local
// chat window and from paired mobile devices. One prompt per agent runs at a time; each runs in
// the agent's scoped conversation through the conversation turn engine, asks for approvals in the
// chat it came from (or on the desktop), and hands its reply back: into the channel outbox, to the
// remote requester, or into the open conversation. Nothing here waits on timers or animation
// frames, so agents keep answering while the window is hidden.
//
// Agents at work (`agents/`): `bot-prompt.ts` `BotProcessor` (one prompt per agent at a time, the
// 10-per-60-s sender window, a stopped agent's chat told so once per ten minutes, approval replies
// and built-in commands without a model, a tool path outside the agent's folders refused before
// any approval is asked, shortcut expansion, data protection, the turn in the agent's scoped
// conversation, replies through outbox rows; built from `bot-intake.ts` `PromptIntake` (events,
// sender window, queue drains), `bot-run.ts` `PromptRun` (the stages of one prompt), `bot-turn.ts`
// `AgentTurnStage` (the prompt check and the model turn), `bot-approval-bridge.ts` `ApprovalBridge`
// (approval replies, permission and question requests) and `bot-replies.ts` `ReplyStage` (replies,
// the turn's events, typing) over `bot-core.ts` `BotCore` (shared state) and `bot-common.ts` (texts
// and records)), `scoped.ts` (scope keys, active session per scope, handoff), `approvals.ts` (codes,
// expiry, sender binding, desktop-only requests, `pendingApprovals`/`resolvePendingApproval`),
// `remote.ts` (phone progress events), `quick-actions.ts` (the built-in command table; chat-network
// and phone senders get only the reading forms), `goals.ts` (standing goals: compare-and-set state,
// the judge, continuations with their marker in the bot queue or the chat's turn queue). Mounted
// from `boot.ts` at boot, so that no prompt event is missed, and takes prompts once automation
// start-up is ready (an earlier prompt waits until then); `main.tsx` plugs in the turn engine, the open
// chat's live view (`ExternalTurns.begin`: an agent's turn in the open conversation
// streams there, its permission card and questions are answered there, the stop control stops a
// local or phone turn and dismisses the questions of a chat-network one) and the session task list
// (a tool call waiting for approval marks the task in progress `waiting_on_approval`; the decision
// sets it back or blocks it). Questions of agents' turns wait in `turns/clarification.ts`
// `ClarificationRegistry` and are kept with their answers in the session state (`clarifications`);
// saved shortcut uses go to the session's `activity` (`recordShortcutUse`, shared with the send
// pipeline).
import { computed, type ReadonlySignal, signal } from "@preact/signals";
import type { Unlisten } from "../platform";
import {
  type BotProcessingRequest,
  type BotProcessorDeps,
  BotPromptCoordinator,
  type BotSubmission,
} from "./bot-common";
import { BotCore } from "./bot-core";
import { ReplyStage } from "./bot-replies";
import { ApprovalBridge } from "./bot-approval-bridge";
import { AgentTurnStage } from "./bot-turn";
import { PromptRun } from "./bot-run";
import { PromptIntake } from "./bot-intake";

export {
  AGENT_STOPPED_TEXT,
  type BotAttachment,
  type BotClock,
  type BotLog,
  type BotOrigin,
  type BotProcessingRequest,
  type BotHooks,
  type BotLookups,
  type BotProcessorDeps,
  BotPromptCoordinator,
  type BotRecord,
  type BotRuntime,
  type BotServices,
  type BotSubmission,
  type BotTurnInput,
  DP_NOT_SET_UP_TEXT,
  DP_STORED_FAILED,
  DP_STORED_STOPPED,
  dpFailedText,
  expandShortcut,
  findShortcutUse,
  type GoalHooks,
  LOCAL_BOT_SENDER_ID,
  LOCAL_BOT_SENDER_NAME,
  NO_MODEL_TEXT,
  type QuickActionInput,
  type QuickActionOutcome,
  RATE_LIMIT,
  RATE_WINDOW_MS,
  scopeKeyFor,
  SenderRateWindow,
  STOPPED_NOTICE_MS,
  TOOL_STOPPED,
  TYPING_INTERVAL_MS,
} from "./bot-common";

export class BotProcessor {
  private readonly core: BotCore;
  private readonly intake: PromptIntake;
  private readonly run: PromptRun;
  readonly queue: BotPromptCoordinator;
  readonly localQueue: BotPromptCoordinator;

  constructor(deps: BotProcessorDeps) {
    this.core = new BotCore(deps);
    const replies = new ReplyStage(this.core);
    const bridge = new ApprovalBridge(this.core, replies);
    const turn = new AgentTurnStage(this.core, replies, bridge);
    this.run = new PromptRun(this.core, replies, bridge, turn);
    this.intake = new PromptIntake(this.core, bridge, (req) => this.processBotPrompt(req));
    this.core.drain = (botId) => this.drainQueue(botId);
    this.queue = this.core.queue;
    this.localQueue = this.core.localQueue;
  }

  get busyAgents(): ReadonlySignal<ReadonlySet<string>> {
    return this.core.busySignal;
  }

  // Listens for prompts, chat messages and the local MCP server's events.
  start(): Promise<Unlisten> {
    return this.intake.start();
  }

  submitBotPrompt(rec: BotSubmission): Promise<boolean> {
    return this.intake.submitBotPrompt(rec);
  }

  // Drains the agent's back-end queue.
  drainQueue(botId: string): Promise<void> {
    return this.intake.drainQueue(botId);
  }

  processBotPrompt(req: BotProcessingRequest): Promise<void> {
    return this.run.processBotPrompt(req);
  }

  cancelRemoteBotTurn(requestId: string): boolean {
    const c = this.core.remoteTurns.get(requestId);
    if (!c) return false;
    c.abort();
    return true;
  }
}

// ---- the window's processor ----

const mounted = signal<BotProcessor | null>(null);
const noBusy: ReadonlySet<string> = new Set();
// The agents running a prompt right now (the sidebar shows them as running).
export const busyAgents: ReadonlySignal<ReadonlySet<string>> = computed(
  () => mounted.value?.busyAgents.value ?? noBusy,
);

export function submitBotPrompt(rec: BotSubmission): Promise<boolean> {
  return mounted.value ? mounted.value.submitBotPrompt(rec) : Promise.resolve(false);
}

export function processBotPrompt(req: BotProcessingRequest): Promise<void> {
  if (!mounted.value) return Promise.reject(new Error("Agents are not running yet."));
  return mounted.value.processBotPrompt(req);
}

export function cancelRemoteBotTurn(requestId: string): boolean {
  return mounted.value?.cancelRemoteBotTurn(requestId) ?? false;
}

export async function startBotProcessor(deps: BotProcessorDeps): Promise<{ processor: BotProcessor; stop: Unlisten }> {
  const processor = new BotProcessor(deps);
  const stop = await processor.start();
  mounted.value = processor;
  return {
    processor,
    stop: () => {
      stop();
      if (mounted.value === processor) mounted.value = null;
    },
  };
}
