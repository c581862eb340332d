// The one way a typed text leaves the composer (and a queued prompt leaves the queue): it is queued
// behind a busy turn, handed to an agent, answered as a command, expanded as a shortcut or skill,
// or sent as a message with its provider, model, conversation, protection and knowledge sources.
//
// Sending (`send/`, `commands/`): `SendPipeline.handleSend` is the one path from the composer and
// the queue drain into the store's turn (queue behind a busy turn, agent prompt, built-in, Data
// Sync and extension commands, shortcut before skill, `$ARGUMENTS`, model routers, knowledge
// sources with the 5,000/600 cuts, pre-send hooks, scout and data protection). The turn's switches
// (computer use, search lens, tool-output protection, prompt check) are read once by the send
// (`readTurnSwitches`, `turns/switches.ts`) and passed down; the store completes only what a caller
// left out. The send runs its stages in turn, each returning the record the next reads, and no
// stage calls back into one already left: target and interceptions, the image check, expansion,
// `dispatch.ts` (`Dispatch`), `knowledge.ts` (`Knowledge`), the store's `starter.start`
// (`turns/turn-start.ts`: the message shows, `ChatTurnRun`), `accept.ts` (`AcceptedTurn`: the
// turn took the prompt), `preparation.ts` (`PreparedSend`: hooks, scout, knowledge context, prompt
// check), the store's `runner.run` (`turns/turn-runner.ts`: the conversation turn's stages in
// `turns/session-turn.ts`, then `turns/turn-outcome.ts`; `ChatTurnOutcome`) and `outcome.ts`
// (extension events, goal continuation, shortcut use, the list, the queue). `StepLoop` in
// `turns/step-loop.ts` and `PromptRun.runPrompt` in `agents/bot-run.ts` (open, approval reply,
// built-in command, texts, model, agent turn) are orchestrated the same way.
// `commands/` holds the local chat's slash commands on the shared table of
// `agents/quick-actions.ts` and the Data Sync commands; `ui/views/chat/composer.tsx` the slash
// palette, command reply panel and knowledge-source chooser. A stage may end the turn with a
// `cancelledReply` (shown as the answer, nothing stored). With the prompt check on, the user
// message carries `dataProtection.state` "checking" from the moment it shows until the check ends
// ("protected", "unchanged"; "failed" with the not-sent text). The scout turns its switch off once
// used; with "Review before sending" it ends the turn with the review reply and hands its
// `ScoutArtifact` to the review drawer, whose send (`SendPreparation.sendReviewed`) rebuilds the
// brief, metadata and summary from the kept files (`scoutPrepared`) and takes the unsent prompt and
// review reply off the chat (`ConversationViews.dropShownMessages`). The scout's model preflight is
// `runContextScoutInvestigation` in `turns/side-turns.ts` (one step loop offered only `glob`,
// `grep`, `read_file`, `search_tools`, the `context_scout` model assignment else the chat's model);
// the chat controller hands it to the pipeline as `scoutPreflight`, with the languages of the
// `context_scout_languages` preference. Scheduled runs call the turn engine with `nameConversation:
// false`, so a run's chat keeps its "Task: <label>" title. The chat's folder is typed into
// `ui/views/chat/workspace-picker.tsx` (checked with `workspace_path_status`; no native dialog): it
// is written to the open conversation and to `last_workspace`; a new chat starts in that folder
// (read at start-up), never in an agent's managed folder nor in the folder of the chat open before
// it. The line names the folder (full path on hover).
import { errorText, type Transport } from "../platform";
import { type ChatTurnOutcome, setConversationFields, type ConversationRow, type QueueItem } from "../turns";
import { acceptTurn } from "./accept";
import { SendDispatch } from "./dispatch";
import { SendKnowledge } from "./knowledge";
import { sendOutcome } from "./outcome";
import { SendPreparation } from "./preparation";
import {
  DATA_SYNC_COMMANDS,
  isPristine,
  NEW_CHAT_KEY,
  SEND_TEXTS,
  type Dispatch,
  type ExpandedText,
  type Knowledge,
  type PipelineSendOptions,
  type SendOptions,
  type SendPipelineDeps,
  type SendRun,
} from "./send-types";
import { expandInput, parseSlashCommand, skillFromInstalled, type Shortcut, type Skill } from "./slash";

// What an interception answers when it did not take the text.
const NOT_INTERCEPTED = Symbol("not intercepted");
// The outcome of a turn that could not start (no provider, attachments it cannot take).
const NO_TURN: ChatTurnOutcome = Object.freeze({ result: null, failure: null });

export class SendPipeline {
  private readonly dispatch: SendDispatch;
  private readonly knowledge: SendKnowledge;
  // The preparation of a send once its turn started; the review drawer sends a reviewed scout run
  // through it (`sendReviewed`).
  readonly preparation: SendPreparation;
  // Knowledge providers the user switched on, per conversation (or NEW_CHAT_KEY).
  readonly enabledKnowledge: Map<string, Set<string>>;

  constructor(private readonly deps: SendPipelineDeps) {
    this.dispatch = new SendDispatch(deps);
    this.knowledge = new SendKnowledge(deps);
    this.preparation = new SendPreparation(deps);
    this.enabledKnowledge = this.knowledge.enabled;
  }

  toggleKnowledgeProvider(providerId: string, on: boolean): void {
    this.knowledge.toggle(this.deps.services.store.current.value ?? NEW_CHAT_KEY, providerId, on);
  }

  // The store's queue drain sends here (the store's `QueuedSend`). A queued prompt counts as sent
  // once its turn took it (or the text was otherwise handled); a failure (the conversation is gone)
  // goes to the drain, which reports it.
  sendQueued(conversationId: string, item: QueueItem, background: boolean): Promise<boolean> {
    return new Promise<boolean>((resolve, reject) => {
      const done = this.handleSend(item.content, {
        targetConversationId: conversationId,
        activate: !background,
        onAccepted: () => resolve(true),
      });
      done.then((r) => resolve(r !== false), reject);
    });
  }

  // A send, stage by stage: the target, the interceptions (busy, agent, commands), the image
  // check, the input's expansion, the dispatch target, the turn's switches, the knowledge
  // providers and their scopes, then the turn's start, acceptance, preparation, the turn and its
  // outcome.
  async handleSend(content: string, options: SendOptions = {}): Promise<boolean | undefined> {
    const send = await this.resolveTarget(content, options);
    if (
      send.target?.bot_id &&
      !isPristine(send.target, this.dispatch.messageCount(send.target.id)) &&
      !this.deps.handlers.agent(send.target.bot_id)
    )
      return send.fail(SEND_TEXTS.agentGone);
    const intercepted = await this.intercept(send);
    if (intercepted !== NOT_INTERCEPTED) return intercepted;
    const router = this.dispatch.routerEntryFor(send.targeted, send.target);
    if (!router) {
      const refusal = this.dispatch.imageRefusal(options.attachments, send.targeted, send.target);
      if (refusal) return send.fail(refusal);
    }
    const expanded = await this.expandText(send);
    const dispatch = await this.dispatch.dispatchTarget(send, router);
    if (!dispatch) return false;
    const knowledge = await this.knowledge.forSend(send, dispatch);
    if (!knowledge) return false;
    return this.runTurn(send, expanded, dispatch, knowledge);
  }

  // The conversation the text goes to: the queued send's own, else the open one.
  private async resolveTarget(content: string, options: SendOptions): Promise<SendRun> {
    const openId = this.deps.services.store.current.value;
    const targetId = options.targetConversationId ?? openId;
    return {
      content,
      options,
      openId,
      targetId,
      targeted: !!options.targetConversationId && options.targetConversationId !== openId,
      target: await this.dispatch.conversationRecord(targetId),
      command: parseSlashCommand(content),
      fail: (message, id = targetId) => {
        this.deps.display.setError(id, message);
        return false;
      },
      accepted: (id) => options.onAccepted?.({ conversationId: id }),
    };
  }

  // The first interception that takes the text ends the send with its result.
  private async intercept(send: SendRun): Promise<boolean | undefined | typeof NOT_INTERCEPTED> {
    const { deps } = this;
    const { targetId, target, command, content } = send;
    const state = targetId ? deps.services.store.conversations.view(targetId).assistantState : "idle";
    if (targetId && state !== "idle") return this.queueBehindTurn(send, targetId);
    if (target?.bot_id) return this.sendToAgent(send, target, target.bot_id);
    if (command) {
      if (
        await deps.handlers.builtinCommand({
          content,
          command,
          onAccepted: targetId ? () => send.accepted(targetId) : undefined,
        })
      )
        return undefined;
      if (
        DATA_SYNC_COMMANDS.includes(command.name) &&
        deps.chat.cloudConfigured() &&
        (await deps.handlers.syncCommand(command))
      )
        return undefined;
      if (
        deps.services.extensions?.activateCommand &&
        (await deps.services.extensions.activateCommand(command.name, command.args))
      )
        return undefined;
    }
    return NOT_INTERCEPTED;
  }

  // Busy: "/goal" goes to the goal handler, anything else waits in the queue behind the turn.
  private async queueBehindTurn(send: SendRun, targetId: string): Promise<boolean> {
    const { store } = this.deps.services;
    if (send.command?.name === "goal") {
      await this.deps.handlers.busyGoal({
        conversationId: targetId,
        args: send.command.args,
        onAccepted: () => send.accepted(targetId),
      });
      return true;
    }
    try {
      const res = await store.queue.submit(targetId, send.content, "queue");
      store.drainer.mark(targetId);
      // The snapshot shows at once; the queue's update event refreshes it later.
      store.applyQueueSnapshot(res.snapshot);
      send.accepted(targetId);
      return true;
    } catch (err) {
      return send.fail(errorText(err));
    }
  }

  // Agent conversations go to the agent (with the composer's model when the user changed it).
  private async sendToAgent(send: SendRun, target: ConversationRow, botId: string): Promise<boolean> {
    const { deps } = this;
    deps.display.clearCommandReply();
    const agent = deps.handlers.agent(botId);
    if (agent?.status === "stopped") return send.fail(SEND_TEXTS.agentStopped);
    const refusal = this.dispatch.imageRefusal(send.options.attachments, send.targeted, target);
    if (refusal) return send.fail(refusal);
    const c = deps.chat.composer();
    if (
      !send.targeted &&
      c.providerId &&
      c.model.trim() &&
      (c.providerId !== target.provider_id || c.model.trim() !== target.model)
    ) {
      await setConversationFields(await deps.services.db(), target.id, {
        providerId: c.providerId,
        model: c.model.trim(),
      });
      await deps.chat.reloadConversations();
    }
    const accepted = await deps.handlers.submitBotPrompt({
      botId,
      prompt: send.content,
      conversationId: target.id,
      origin: "local",
      attachments: send.options.attachments,
      onAccepted: () => send.accepted(target.id),
    });
    if (!accepted) return send.fail(SEND_TEXTS.agentNotReady);
    void deps.services.store.drainer.drain(target.id);
    return true;
  }

  // Shortcut, skill or plain text; the skills are listed once, when a skill is looked for.
  private async expandText(send: SendRun): Promise<ExpandedText> {
    const { deps } = this;
    const out: ExpandedText = { input: null!, skills: null };
    const skills = async () =>
      (out.skills ??= await listSkills(
        deps.services.transport,
        deps.chat.composer().workspacePath ?? send.target?.workspace_path ?? null,
        deps.chat.includedSkills(),
      ).catch(() => []));
    out.input = await expandInput(send.content, send.command, (name) => this.findShortcut(name), skills);
    return out;
  }

  // The turn and its outcome, stage by stage, each reading the record the one before returned:
  // the turn's start (its message shows), the acceptance, the message's preparation, the turn
  // itself (`ChatTurnOutcome`), then the outcome.
  private async runTurn(send: SendRun, x: ExpandedText, d: Dispatch, k: Knowledge): Promise<boolean> {
    const { deps } = this;
    const { store } = deps.services;
    const { conversationId, provider, model, workspacePath, switches } = d;
    const { input } = x;
    const displayed = input.displayedUserContent;
    const opts: PipelineSendOptions = {
      target: { conversationId, model, provider, workspacePath, activate: send.options.activate },
      inputs: {
        content: input.finalContent,
        persistedUserContent: switches.checkPrompt ? (displayed ?? input.finalContent) : (displayed ?? undefined),
        modelInputContent: displayed !== null ? input.finalContent : undefined,
        attachments: send.options.attachments,
        initialLoadedToolNames: input.initialLoadedToolNames,
        activeKnowledgeSources: k.sources,
        skills: x.skills ?? undefined,
        routedBy: d.routedBy,
        dataProtectionDisplayState: switches.checkPrompt ? "checking" : undefined,
      },
      switches,
      availableProviders: deps.chat.providers(),
      source: send.targeted ? "queue" : "chat",
    };
    const run = await store.starter.start(opts);
    if (!run)
      return sendOutcome(deps, { dispatch: d, expanded: x, accepted: null, stoppedBeforeModel: false }, NO_TURN);
    const accepted = acceptTurn(deps.services.extensions, send, d);
    const prepared = await this.preparation.prepare(send, x, d, k, run);
    const outcome = await store.runner.run(run, prepared?.settled ?? null);
    const stoppedBeforeModel = prepared?.stoppedBeforeModel ?? false;
    return sendOutcome(deps, { dispatch: d, expanded: x, accepted, stoppedBeforeModel }, outcome);
  }

  private async findShortcut(name: string): Promise<Shortcut | null> {
    const db = await this.deps.services.db();
    const rows = await db.select<Shortcut & Record<string, unknown>>(
      "SELECT id, name, prompt_template, input_hint, icon_key, description, scope_type, bot_id FROM shortcuts WHERE scope_type = 'global' ORDER BY created_at, id",
    );
    return rows.find((r) => r.name.trim().toLowerCase() === name) ?? null;
  }
}

// The skills a chat can invoke: the included ones, then the personal and workspace libraries.
export async function listSkills(
  transport: Transport,
  workspacePath: string | null,
  included: Skill[] = [],
): Promise<Skill[]> {
  const rows = await transport.invoke("skills_list_installed", { workspacePath });
  const installed = (rows ?? []).filter((r) => r.enabled !== false).map(skillFromInstalled);
  return [...included, ...installed];
}
