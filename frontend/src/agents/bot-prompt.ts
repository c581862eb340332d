// Prompts addressed to agents: from chat networks (the back-end's prompt queue), from the local
// chat window and from paired mobile devices. One prompt per agent runs at a time; each runs in
// the agent's scoped conversation through the conversation turn engine, asks for approvals in the
// chat it came from (or on the desktop), and hands its reply back: into the channel outbox, to the
// remote requester, or into the open conversation. Nothing here waits on timers or animation
// frames, so agents keep answering while the window is hidden.
//
// Agents at work (`agents/`): `bot-prompt.ts` (one prompt per agent at a time, the
// 10-per-60-s sender window, a stopped agent's chat told so once per ten minutes, approval replies
// and built-in commands without a model, a tool path outside the agent's folders refused before
// any approval is asked, shortcut expansion, data protection, the turn in the agent's scoped
// conversation, replies through outbox rows; `botPromptParts` builds its parts, each with its own
// state and the few services it calls: `bot-intake.ts` `PromptIntake` (events, sender window,
// stopped notices, queue drains), `bot-run.ts` `PromptRun` (the stages of one prompt, the busy
// agents), `bot-approval-replies.ts` `ApprovalReplies` (approval replies), `bot-turn.ts`
// `AgentTurnStage` (the turn's record, typing, the prompt check, the model turn, its events and its
// end), `bot-approval-bridge.ts` `ApprovalBridge` (permission and question requests) and
// `bot-replies.ts` `ReplyStage` (replies, the goal's continuation), over `bot-common.ts` (texts,
// records, the remote turns' stop handles `RemoteStops`)), `scoped.ts` (scope keys, active session per scope, handoff), `approvals.ts` (codes,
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
import { type BotProcessingRequest, type BotProcessorDeps, type BotSubmission, RemoteStops } from "./bot-common";
import { ReplyStage } from "./bot-replies";
import { ApprovalBridge } from "./bot-approval-bridge";
import { ApprovalReplies } from "./bot-approval-replies";
import { AgentTurnStage } from "./bot-turn";
import { PromptRun } from "./bot-run";
import { PromptIntake } from "./bot-intake";

// The prompt path's parts: `intake` listens (`start`) and takes prompts (`submitBotPrompt`), `run`
// runs one (`processBotPrompt`) and knows the busy agents, `stops` stops a running remote turn.
export interface BotPromptParts {
  intake: PromptIntake;
  run: PromptRun;
  stops: RemoteStops;
}

// Builds the parts from the last stage to the first, each handed the ones it calls.
export function botPromptParts(deps: BotProcessorDeps): BotPromptParts {
  const { services, lookups, hooks, runtime } = deps;
  const stops = new RemoteStops();
  const replies = new ReplyStage(services, hooks, lookups, runtime);
  const bridge = new ApprovalBridge(services, lookups, runtime);
  const turn = new AgentTurnStage(services, lookups, hooks, runtime, stops, replies, bridge);
  const approvalReplies = new ApprovalReplies(services, hooks, runtime, replies);
  const run = new PromptRun(services, lookups, hooks, runtime, approvalReplies, replies, turn);
  const intake = new PromptIntake(services, lookups, hooks, runtime, approvalReplies, run);
  return { intake, run, stops };
}

// ---- the window's prompt path ----

const mounted = signal<BotPromptParts | null>(null);
const noBusy: ReadonlySet<string> = new Set();
// The agents running a prompt right now (the sidebar shows them as running).
export const busyAgents: ReadonlySignal<ReadonlySet<string>> = computed(
  () => mounted.value?.run.busyAgents.value ?? noBusy,
);

export function submitBotPrompt(rec: BotSubmission): Promise<boolean> {
  return mounted.value ? mounted.value.intake.submitBotPrompt(rec) : Promise.resolve(false);
}

// Runs one prompt; a goal's continuation it queued is drained once it has ended.
export async function processBotPrompt(req: BotProcessingRequest): Promise<void> {
  const parts = mounted.value;
  if (!parts) throw new Error("Agents are not running yet.");
  if (await parts.run.processBotPrompt(req)) void parts.intake.drainQueue(req.botId);
}

export function cancelRemoteBotTurn(requestId: string): boolean {
  return mounted.value?.stops.cancel(requestId) ?? false;
}

export async function startBotProcessor(deps: BotProcessorDeps): Promise<{ parts: BotPromptParts; stop: Unlisten }> {
  const parts = botPromptParts(deps);
  const stop = await parts.intake.start();
  mounted.value = parts;
  return {
    parts,
    stop: () => {
      stop();
      if (mounted.value === parts) mounted.value = null;
    },
  };
}
