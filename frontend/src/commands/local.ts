// The local chat's own slash commands: each answers in the command reply above the composer
// instead of a conversation turn (only /btw, /compact and /goal reach a model).
import { parseJsonOr } from "../contract";
import { computed, signal } from "@preact/signals";
import { getSetting, type SqlRunner } from "../db";
import { type Env, errorText, type Transport } from "../platform";
import { listSkills, type SlashCommand, type Skill } from "../send";
import { finishBudget, providerSummarizer, runManualContextCompaction, sqlCompactionStore } from "../context";
import {
  appendConversationActivity,
  createConversation,
  DEFAULT_TITLE,
  getConversation,
  loadOrCreateSession,
  type ConversationRow,
  newId,
  type ProviderWithModels,
  runEphemeralSideReply,
  type AssistantStore,
  goalFromState,
  goalStatusLine,
  runGoalCommand,
} from "../turns";
import {
  recapText,
  runAiCommand,
  runModelCommand,
  sessionStateLines,
  skillsErrorText,
  statusSwitches,
  visibleCommands,
} from "../agents";
import {
  findBuiltin,
  NEW_CHAT_COMMANDS,
  type BuiltinCommand,
  type CommandReply,
  type ModelGroup,
  type ModelOption,
} from "./reply";
import { runSyncCommand, syncCommandOptions, type SyncAccount, type SyncEntry } from "./sync";

const WINDOW_KEY = "__window__";
const FALLBACK_COMPACTION_BUDGET = finishBudget(
  { source: "fallback", detail: "budget unavailable", window: 32_768 },
  {},
);
export const SIDE_REPLY_REFRESH_MS = 50;

export interface LocalCommandDeps {
  transport: Transport;
  env: Env;
  db: () => Promise<SqlRunner>;
  store: AssistantStore;
  composer: () => { providerId: string | null; model: string; workspacePath: string | null };
  providers: () => ProviderWithModels[];
  // The known models per provider (custom models merged with the listed ones).
  modelCatalog: () => ModelGroup[];
  conversations: () => ConversationRow[];
  reloadConversations: () => Promise<void>;
  // Applies a model choice to the composer (and the open conversation).
  chooseModel: (providerId: string, model: string) => void;
  clearComposerWorkspace?: () => void;
  includedSkills?: () => Skill[];
  onSkills?: (skills: Skill[]) => void;
  cloudConfigured?: () => boolean;
  cloud?: () => SyncAccount | null;
  compact?: (input: {
    conversationId: string;
    providerId: string;
    model: string;
    workspacePath: string | null;
    signal: AbortSignal;
  }) => Promise<{ outcome: "saved" | "skipped" | "unchanged"; compaction?: unknown }>;
  refinementActive?: () => boolean;
  // The composer's context-scout switch.
  scout?: () => { enabled: boolean; intent: string; depth: string };
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export class LocalCommands {
  readonly replies = signal<Record<string, CommandReply>>({});
  readonly reply = computed(() => this.replies.value[this.deps.store.current.value ?? WINDOW_KEY] ?? null);
  private pendingChoices = new Map<string, ModelOption[]>();

  constructor(private readonly deps: LocalCommandDeps) {}

  private key() {
    return this.deps.store.current.value ?? WINDOW_KEY;
  }

  setReply(r: CommandReply, key = this.key()) {
    this.replies.value = { ...this.replies.value, [key]: r };
  }

  clearReply(key = this.key()) {
    if (!(key in this.replies.value)) return;
    const next = { ...this.replies.value };
    delete next[key];
    this.replies.value = next;
  }

  private context() {
    const id = this.deps.store.current.value;
    const conv = id ? (this.deps.conversations().find((c) => c.id === id) ?? null) : null;
    const c = this.deps.composer();
    const model = c.model.trim() || conv?.model || "";
    const provider = this.deps.providers().find((p) => p.id === (c.providerId ?? conv?.provider_id)) ?? null;
    return { id, conv, model, provider, workspacePath: c.workspacePath ?? conv?.workspace_path ?? null };
  }

  private isUntouchedNewChat(): boolean {
    const { id, conv } = this.context();
    if (!id) return true;
    return !!conv && !conv.bot_id && conv.title === DEFAULT_TITLE && this.deps.store.view(id).messages.length === 0;
  }

  visibleBuiltins(): BuiltinCommand[] {
    const list = visibleCommands({ refinementActive: this.deps.refinementActive?.() === true });
    return this.isUntouchedNewChat() ? list.filter((c) => NEW_CHAT_COMMANDS.includes(c.name)) : list;
  }

  syncOptions(): SyncEntry[] {
    return syncCommandOptions(this.deps.cloudConfigured?.() ?? false, this.deps.cloud?.() ?? null);
  }

  helpText(): string {
    const visible = visibleCommands({ refinementActive: this.deps.refinementActive?.() === true });
    const lines = [
      "Quick actions",
      ...visible.map((c) => `- ${c.usage}: ${c.description}`),
      "- Type / to browse built-in actions, model commands, your shortcuts, and skills.",
    ];
    const sync = this.syncOptions();
    if (sync.length) lines.push("", "Data Sync", ...sync.map((e) => `- ${e.usage}: ${e.description}`));
    return lines.join("\n");
  }

  // The send pipeline's hand-over: true when the text was a built-in command.
  async handleBuiltin(input: { content: string; command: SlashCommand; onAccepted?: () => void }): Promise<boolean> {
    const cmd = findBuiltin(input.command.name);
    if (!cmd) return false;
    const show = (title: string, content: string, extra: Partial<CommandReply> = {}) =>
      this.setReply({ command: cmd.name, title, content, isStreaming: false, error: null, ...extra });
    try {
      await this.run(cmd, input.command.args, show, input.onAccepted);
    } catch (err) {
      show("Command result", "", { error: errorText(err) });
    }
    return true;
  }

  async handleSync(command: SlashCommand | null): Promise<boolean> {
    if (!command || !(this.deps.cloudConfigured?.() ?? false)) return false;
    const account = this.deps.cloud?.();
    if (
      !account ||
      !["connect-cloud", "sync-status", "sync-now", "sync-devices", "sync-review", "logout"].includes(command.name)
    )
      return false;
    const key = this.key();
    await runSyncCommand(command.name, account, (r) => this.setReply(r, key)).catch((err) =>
      this.setReply(
        { command: command.name, title: "Data Sync", content: "", isStreaming: false, error: errorText(err) },
        key,
      ),
    );
    return true;
  }

  private async run(
    cmd: BuiltinCommand,
    args: string,
    show: (title: string, content: string, extra?: Partial<CommandReply>) => void,
    onAccepted?: () => void,
  ) {
    const ctx = this.context();
    switch (cmd.name) {
      case "help":
        return show("Quick actions", this.helpText());
      case "status":
        return this.status(
          show,
          await this.sessionRow(ctx.conv),
          await this.deps
            .db()
            .then(statusSwitches)
            .catch(() => ({ contextSaverEnabled: false, cavemanTalkEnabled: false })),
        );
      case "new": {
        this.clearReply();
        this.deps.clearComposerWorkspace?.();
        const id = newId();
        await createConversation(await this.deps.db(), id, {
          providerId: ctx.provider?.id ?? null,
          model: ctx.model || null,
        });
        this.deps.store.activateEmptyConversation(id);
        await this.deps.reloadConversations();
        return;
      }
      case "btw":
        return this.btw(args, show);
      case "list-skills": {
        try {
          const skills = await listSkills(this.deps.transport, ctx.workspacePath, this.deps.includedSkills?.() ?? []);
          this.deps.onSkills?.(skills);
          const included = skills.filter((s) => s.source === "built-in").length;
          const installed = skills.length - included;
          const parts = [
            included ? plural(included, "included skill") : "",
            installed ? plural(installed, "installed skill") : "",
          ].filter(Boolean);
          const text = skills.length ? `${parts.join(" and ")}.` : "No skills found right now.";
          return show("Available skills", text, {
            skills: skills.map(
              ({ name, description, source, dirPath, argumentHint, userInvocable, disableModelInvocation }) => ({
                name,
                description,
                source,
                dirPath,
                argumentHint,
                userInvocable,
                disableModelInvocation,
              }),
            ),
          });
        } catch (err) {
          return show("Installed skills", "", { error: skillsErrorText(err) });
        }
      }
      case "model":
        return this.model(args, show);
      case "recap":
        return show("Recap", recapText("Recap", await this.sessionState(ctx.conv)));
      case "compact":
        return this.compact(show);
      case "goal":
        return this.goal(args, false, onAccepted);
      case "ai":
        return this.ai(args, show);
      case "playbook-finish-refinement":
        return show("Auto Refine", "No active Auto Refine playbook run is in progress.");
    }
  }

  // The model a task is assigned to (setting "model_assignments"), else the chat's own.
  private async assignment(
    id: "context_summary" | "side_reply",
    provider: ProviderWithModels,
    model: string,
  ): Promise<Assignment> {
    const all = await this.deps
      .db()
      .then((db) =>
        getSetting<Record<string, { providerId?: string; model?: string } | undefined>>(db, "model_assignments"),
      )
      .catch(() => null);
    const a = all?.[id];
    const assignedProvider = a?.providerId ? this.deps.providers().find((p) => p.id === a.providerId) : undefined;
    if (assignedProvider && a?.model?.trim())
      return { id, provider: assignedProvider, model: a.model.trim(), source: "assigned" };
    return {
      id,
      provider,
      model,
      source: a ? "fallback" : "default",
      ...(a ? { reason: "Assigned provider is unavailable" } : {}),
    };
  }

  private async sessionRow(
    conv: ConversationRow | null,
  ): Promise<{ status: string; state: Record<string, unknown>; turns: number } | null> {
    if (!conv?.session_id) return null;
    const db = await this.deps.db();
    const rows = await db
      .select<{ status: string; state_json: string | null }>("SELECT status, state_json FROM sessions WHERE id = $1", [
        conv.session_id,
      ])
      .catch(() => []);
    if (!rows.length) return null;
    const turns = await db
      .select<{ n: number }>("SELECT COUNT(*) AS n FROM messages WHERE conversation_id = $1 AND role = 'user'", [
        conv.id,
      ])
      .catch(() => []);
    return {
      status: rows[0].status,
      state: parseJsonOr<Record<string, unknown>>(rows[0].state_json, {}),
      turns: Number(turns[0]?.n ?? 0),
    };
  }

  private status(
    show: (title: string, content: string, extra?: Partial<CommandReply>) => void,
    session: { status: string; state: Record<string, unknown>; turns: number } | null,
    switches: { contextSaverEnabled: boolean; cavemanTalkEnabled: boolean },
  ) {
    const ctx = this.context();
    const model =
      ctx.provider && ctx.model
        ? `${ctx.provider.name} • ${ctx.model}`
        : ctx.model || ctx.provider?.name || "not selected";
    const style = (ctx.conv as { working_style?: string | null } | null)?.working_style || "Balanced";
    // The chat's terminal is there on this platform, so trimming follows the context saver's switch.
    const terminalAccess = true;
    const record = {
      model,
      workspace: ctx.workspacePath,
      workingStyle: style,
      terminalAccess,
      webAccess: true,
      outputTrimming: terminalAccess && switches.contextSaverEnabled,
      cavemanTalk: switches.cavemanTalkEnabled,
      contextScout: scoutLine(ctx.workspacePath, this.deps.scout?.()),
    };
    const from = sessionStateLines(session?.state);
    const lines = [
      "This chat right now",
      `Model: ${model}`,
      ctx.workspacePath ? `Workspace: ${ctx.workspacePath}` : "Workspace: None yet",
      `Working Style: ${style[0].toUpperCase()}${style.slice(1)}`,
      `Terminal access: ${terminalAccess ? "On" : "Off"}`,
      "Web access: On",
      `Output Trimming: ${record.outputTrimming ? "On" : "Off"}`,
      `Caveman Talk: ${record.cavemanTalk ? "On (on-demand)" : "Off"}`,
      `Context Scout: ${record.contextScout}`,
      ...from.saved,
      ...from.promptUsage,
      session
        ? `Session: ${session.status === "archived" ? "Archived" : "Active"} • ${session.turns} ${session.turns === 1 ? "turn" : "turns"}`
        : "Session: Not started yet",
      ...[goalStatusLine(goalFromState(session?.state))].filter((l): l is string => !!l),
      ...from.compaction,
      ...from.terminalFolder,
      "Quick actions: /new, /status, /goal status, /ai status, /model list, /model use <id>, /list-skills, /recap, /help, /btw <question>",
    ];
    show("This chat right now", lines.join("\n"), { status: record });
  }

  private async btw(args: string, show: (title: string, content: string, extra?: Partial<CommandReply>) => void) {
    const question = args.trim();
    const title = "By the way";
    if (!question) return show(title, "", { error: "Use `/btw <question>` for a side question.", prompt: question });
    const ctx = this.context();
    if (!ctx.provider || !ctx.model)
      return show(title, "", { error: "Choose a provider and model before using /btw.", prompt: question });
    if (!ctx.id) return show(title, "", { error: "Start or open a chat before using /btw.", prompt: question });
    const key = this.key();
    const assigned = await this.assignment("side_reply", ctx.provider, ctx.model);
    const modelAssignments = assignmentRecord(assigned);
    let text = "";
    let reasoning = "";
    let last = 0;
    const refresh = (force: boolean) => {
      const now = this.deps.env.now();
      if (!force && now - last < SIDE_REPLY_REFRESH_MS) return;
      last = now;
      this.setReply(
        {
          command: "btw",
          title,
          content: text,
          reasoning,
          isStreaming: true,
          error: null,
          prompt: question,
          modelAssignments,
        },
        key,
      );
    };
    refresh(true);
    try {
      const r = await runEphemeralSideReply(this.deps.store.deps, {
        conversationId: ctx.id,
        question,
        providerConfig: assigned.provider,
        model: assigned.model,
        onEvent: (e) => {
          if (e.type === "text_delta") text += e.delta;
          else if (e.type === "reasoning_delta") reasoning += e.delta;
          refresh(false);
        },
      });
      const content = r.content || text || "No side reply available.";
      this.setReply(
        {
          command: "btw",
          title,
          content,
          reasoning: r.reasoning || reasoning,
          isStreaming: false,
          error: null,
          prompt: question,
          modelAssignments,
        },
        key,
      );
      await this.recordActivity(ctx.id, {
        title: "Answered a side question",
        detail: question,
        status: "completed",
      }).catch(() => {});
    } catch (err) {
      this.setReply(
        {
          command: "btw",
          title,
          content: text,
          isStreaming: false,
          error: errorText(err) || "Side reply failed.",
          prompt: question,
          modelAssignments,
        },
        key,
      );
      await this.recordActivity(ctx.id, { title: "Side question failed", detail: question, status: "failed" }).catch(
        () => {},
      );
    }
  }

  private async recordActivity(conversationId: string, e: { title: string; detail: string; status: string }) {
    await appendConversationActivity(await this.deps.db(), conversationId, {
      id: newId(),
      at: new Date(this.deps.env.now()).toISOString(),
      kind: "command",
      commandName: "btw",
      tone: "conversation",
      ...e,
    });
  }

  private async sessionState(conv: ConversationRow | null): Promise<Record<string, unknown> | null> {
    if (!conv?.session_id) return null;
    const db = await this.deps.db();
    const rows = await db
      .select<{ state_json: string | null }>("SELECT state_json FROM sessions WHERE id = $1", [conv.session_id])
      .catch(() => []);
    return rows.length ? parseJsonOr<Record<string, unknown>>(rows[0].state_json, {}) : null;
  }

  private async compact(show: (title: string, content: string, extra?: Partial<CommandReply>) => void) {
    const title = "Context summary";
    const ctx = this.context();
    if (!ctx.id) return show(title, "", { error: "Start or open a chat before using /compact." });
    if (!ctx.provider || !ctx.model)
      return show(title, "", { error: "Choose a provider and model before using /compact." });
    const assigned = await this.assignment("context_summary", ctx.provider, ctx.model);
    const modelAssignments = assignmentRecord(assigned);
    const showWith = (t: string, c: string, extra: Partial<CommandReply> = {}) =>
      show(t, c, { modelAssignments, ...extra });
    showWith(
      title,
      "Veldra Fenn is summarizing older messages. You can keep typing, but sending is paused until this finishes.",
      { isStreaming: true },
    );
    const abort = new AbortController();
    const release = this.deps.store.holdBusy(ctx.id, abort);
    try {
      const r = await (this.deps.compact ?? ((i) => this.defaultCompact(i)))({
        conversationId: ctx.id,
        providerId: assigned.provider.id,
        model: assigned.model,
        workspacePath: ctx.workspacePath,
        signal: abort.signal,
      }).finally(release);
      await this.deps.store.loadMessages(ctx.id).catch(() => {});
      if (r.outcome === "saved")
        return showWith(
          "Context summary saved",
          "Older messages were summarized for future replies.\nThe saved summary is visible inline in chat and in Activity.",
          { compaction: r.compaction },
        );
      if (r.outcome === "skipped")
        return showWith(
          "Context unchanged",
          "Nothing needed summarizing yet. Veldra Fenn waits until there is enough older history to summarize.",
          { compaction: r.compaction },
        );
      return showWith(
        "Context unchanged",
        "Nothing needed summarizing yet. No useful summary was produced, so the chat was left unchanged.",
        { compaction: r.compaction },
      );
    } catch (err) {
      release();
      if (abort.signal.aborted)
        return showWith("Context summary stopped", "Context summarization was stopped. The chat was left unchanged.");
      return showWith("Context summary failed", "", { error: errorText(err) });
    }
  }

  // The manual compaction over the turn engine's budget and the conversation's provider.
  private async defaultCompact(i: {
    conversationId: string;
    providerId: string;
    model: string;
    signal: AbortSignal;
  }): Promise<{ outcome: "saved" | "skipped" | "unchanged"; compaction?: unknown }> {
    const deps = this.deps.store.deps;
    const db = await this.deps.db();
    const conv = await getConversation(db, i.conversationId);
    const provider = this.deps.providers().find((p) => p.id === i.providerId);
    if (!conv || !provider) throw new Error("Start or open a chat before using /compact.");
    const session = await loadOrCreateSession(db, conv, () => newId());
    const budget = (await deps.resolveBudget?.(provider, i.model).catch(() => null)) ?? FALLBACK_COMPACTION_BUDGET;
    const r = await runManualContextCompaction(
      {
        conversationId: i.conversationId,
        sessionId: session.id,
        budget,
        fixedPromptTokens: 0,
        model: i.model,
        signal: i.signal,
      },
      {
        store: sqlCompactionStore(db),
        summarize: providerSummarizer(deps.createProvider(provider), i.model),
        env: this.deps.env,
        transport: this.deps.transport,
      },
    );
    const outcome = r.summary ? "saved" : r.skippedReason === "no_eligible_messages" ? "skipped" : "unchanged";
    return { outcome, compaction: r.historyEntry ?? null };
  }

  private async model(args: string, show: (title: string, content: string, extra?: Partial<CommandReply>) => void) {
    const [first, ...rest] = args.trim().split(/\s+/);
    const action = (first || "list").toLowerCase();
    const value = rest.join(" ").trim();
    const key = `chat:${this.deps.store.current.value ?? "draft"}`;
    const groups = this.deps
      .modelCatalog()
      .filter((g) => g.models.length)
      .sort((a, b) => a.providerName.localeCompare(b.providerName));
    if (action === "list") {
      this.pendingChoices.delete(key);
      return show("Available models", "", { modelGroups: groups });
    }
    if (action !== "use") {
      if (!["install", "remove", "recommend"].includes(action))
        return show("Models", "", {
          error:
            "Use `/model list`, `/model use <model_id>`, `/model install <model_id>`, `/model remove <model_id>`, or `/model recommend`.",
        });
      show(
        action === "recommend" ? "Recommended model" : action === "install" ? "Model install" : "Model removal",
        "",
        { isStreaming: true },
      );
      const r = await runModelCommand(
        { args, providers: this.deps.providers(), pendingKey: key, applySelection: async () => {} },
        { transport: this.deps.transport, env: this.deps.env, db: this.deps.db },
      );
      const failed = r.title === "Model install" || r.title === "Model removal";
      return show(r.title ?? "Models", failed ? "" : r.content, failed ? { error: r.content } : {});
    }
    if (!value)
      return show("Choose a model", "", {
        error:
          "Use `/model use <model_id>` or `/model use <provider_id>:<model_id>`. Run `/model list` if you need to browse first.",
      });
    const all = groups.flatMap((g) => g.models);
    let picked: ModelOption | null = null;
    if (/^\d+$/.test(value)) {
      const pending = this.pendingChoices.get(key);
      if (!pending?.length)
        return show("Choose a model", "", {
          error:
            "That number does not match any pending model choices. Run `/model use <model_id>` or `/model list` first.",
        });
      const n = Number(value);
      if (n < 1 || n > pending.length)
        return show("Choose a model", "", {
          error: `That number is out of range. Choose a number from 1 to ${pending.length}.`,
        });
      picked = pending[n - 1];
    } else {
      const colon = value.indexOf(":");
      let matches: ModelOption[];
      if (colon > 0) {
        const pid = value.slice(0, colon);
        const m = value.slice(colon + 1).toLowerCase();
        const provider =
          this.deps.providers().find((p) => p.id === pid) ??
          this.deps.providers().find((p) => p.name.toLowerCase() === pid.toLowerCase());
        matches = all.filter(
          (o) => o.providerId === provider?.id && (o.model.toLowerCase() === m || o.displayName.toLowerCase() === m),
        );
        if (!matches.length)
          return show("Choose a model", "", {
            error: `I could not find \`${value.slice(colon + 1)}\` under \`${pid}\`. Run \`/model list\` to check what is available.`,
          });
        if (matches.length > 1)
          return show("Choose a model", "", {
            error: `I found multiple matches for \`${value}\`. Run \`/model list\` to inspect the full ids.`,
          });
      } else {
        const v = value.toLowerCase();
        matches = all.filter((o) => o.model.toLowerCase() === v || o.displayName.toLowerCase() === v);
        if (!matches.length)
          return show("Choose a model", "", {
            error: `I could not find \`${value}\`. Run \`/model list\` to browse what is available.`,
          });
      }
      if (matches.length > 1) {
        const numbered = matches.map((m, i) => ({ ...m, optionNumber: i + 1 }));
        this.pendingChoices.set(key, numbered);
        const text = [
          `I found ${matches.length} matches for \`${value}\`.`,
          "Reply with `/model use 1` or the full id below.",
          ...numbered.map((m) => `${m.optionNumber}. ${m.providerId}:${m.model}`),
        ].join("\n");
        const byProvider = new Map<string, ModelGroup>();
        for (const m of numbered) {
          const g = byProvider.get(m.providerId) ?? {
            providerId: m.providerId,
            providerName: m.providerName,
            models: [],
          };
          g.models.push(m);
          byProvider.set(m.providerId, g);
        }
        return show("Choose a model", text, { modelGroups: [...byProvider.values()] });
      }
      picked = matches[0];
    }
    this.pendingChoices.delete(key);
    this.deps.chooseModel(picked.providerId, picked.model);
    void this.deps.reloadConversations().catch(() => {});
    return show("Model updated", `Using ${picked.providerName} - ${picked.model} now.`);
  }

  private async ai(args: string, show: (title: string, content: string, extra?: Partial<CommandReply>) => void) {
    show("Local AI", "", { isStreaming: true });
    const r = await runAiCommand(args, { transport: this.deps.transport, env: this.deps.env, db: this.deps.db });
    show("Local AI", r.error ? "" : r.content, {
      error: r.error ?? null,
      localAI: { action: r.action, status: r.status, managedModels: r.models },
    });
  }

  // "/goal" in the local chat; `busy` while a turn runs in the conversation.
  async goal(
    args: string,
    busy: boolean,
    onAccepted?: () => void,
    conversationId = this.deps.store.current.value,
  ): Promise<void> {
    const ctx = this.context();
    const selection = ctx.provider && ctx.model ? { providerId: ctx.provider.id, model: ctx.model } : null;
    const key = conversationId ?? WINDOW_KEY;
    try {
      const r = await runGoalCommand(
        { args, origin: "local", conversationId, selection, turnRunning: busy },
        { transport: this.deps.transport, env: this.deps.env, db: this.deps.db },
      );
      const local = r.localReply ?? { title: r.title ?? "Goal", content: r.content };
      this.setReply(
        { command: "goal", title: local.title, content: local.content, isStreaming: false, error: null },
        key,
      );
      const target = r.conversationId ?? conversationId;
      if (target) {
        onAccepted?.();
        // A new goal waits in the conversation's queue: run it now unless a turn runs.
        this.deps.store.drainer.mark(target);
        if (!busy) void this.deps.store.drainer.drain(target);
      }
    } catch (err) {
      this.setReply({ command: "goal", title: "Goal", content: "", isStreaming: false, error: errorText(err) }, key);
    }
  }
}

const capital = (v: string) => v.charAt(0).toUpperCase() + v.slice(1);
function scoutLine(
  workspacePath: string | null,
  scout: { enabled: boolean; intent: string; depth: string } | undefined,
): string {
  if (!workspacePath) return "Unavailable";
  return scout?.enabled ? `On · ${capital(scout.intent)} · ${capital(scout.depth)}` : "Off";
}

interface Assignment {
  id: string;
  provider: ProviderWithModels;
  model: string;
  source: "assigned" | "fallback" | "default";
  reason?: string;
}
const assignmentRecord = (a: Assignment) => ({
  id: a.id,
  providerId: a.provider.id,
  providerName: a.provider.name,
  model: a.model,
  source: a.source,
  ...(a.reason ? { reason: a.reason } : {}),
});
