// The local chat's own slash commands: each answers in the command reply above the composer
// instead of a conversation turn (only /btw, /compact and /goal reach a model).
import { listSkills, type SlashCommand } from "../send";
import { errorText } from "../platform";
import { createConversation, DEFAULT_TITLE, newId, runGoalCommand } from "../turns";
import { runAiCommand, skillsErrorText, visibleCommands, type BuiltinCommand } from "../agents";
import { findBuiltin, NEW_CHAT_COMMANDS, type CommandReply } from "./reply";
import { runSyncCommand, syncCommandOptions, type SyncEntry } from "./sync";
import { CommandReplies, commandContext, type LocalCommandDeps, type Show, WINDOW_KEY } from "./command-context";
import { runCompactCommand } from "./compact-command";
import { ModelCommand } from "./model-command";
import { runSideReplyCommand } from "./side-reply-command";
import { runRecapCommand, runStatusCommand } from "./status-command";

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export class LocalCommands {
  // The command replies by conversation: callers set and clear them here.
  readonly board: CommandReplies;
  readonly replies: CommandReplies["replies"];
  readonly reply: CommandReplies["reply"];
  private readonly models: ModelCommand;

  constructor(private readonly deps: LocalCommandDeps) {
    this.board = new CommandReplies(deps.store);
    this.replies = this.board.replies;
    this.reply = this.board.reply;
    this.models = new ModelCommand(deps);
  }

  private isUntouchedNewChat(): boolean {
    const { id, conv } = commandContext(this.deps);
    if (!id) return true;
    return (
      !!conv &&
      !conv.bot_id &&
      conv.title === DEFAULT_TITLE &&
      this.deps.store.conversations.view(id).messages.length === 0
    );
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
      this.board.set({ command: cmd.name, title, content, isStreaming: false, error: null, ...extra });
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
    const key = this.board.key();
    await runSyncCommand(command.name, account, (r) => this.board.set(r, key)).catch((err) =>
      this.board.set(
        { command: command.name, title: "Data Sync", content: "", isStreaming: false, error: errorText(err) },
        key,
      ),
    );
    return true;
  }

  private async run(cmd: BuiltinCommand, args: string, show: Show, onAccepted?: () => void) {
    switch (cmd.name) {
      case "help":
        return show("Quick actions", this.helpText());
      case "status":
        return runStatusCommand(this.deps, show);
      case "new":
        return this.newChat();
      case "btw":
        return runSideReplyCommand(this.deps, this.board, args, show);
      case "list-skills":
        return this.listSkills(show);
      case "model":
        return this.models.run(args, show);
      case "recap":
        return runRecapCommand(this.deps, show);
      case "compact":
        return runCompactCommand(this.deps, show);
      case "goal":
        return this.goal(args, false, onAccepted);
      case "ai":
        return this.ai(args, show);
      case "playbook-finish-refinement":
        return show("Auto Refine", "No active Auto Refine playbook run is in progress.");
    }
  }

  // The new chat starts on the composer's model, never on a model of a removed provider (the open
  // chat's, when nothing is chosen, only while its provider is still there).
  private async newChat() {
    this.deps.forNewChat?.();
    const ctx = commandContext(this.deps);
    const chosen = !!this.deps.composer().model.trim();
    this.board.clear();
    this.deps.clearComposerWorkspace?.();
    const id = newId();
    await createConversation(await this.deps.db(), id, {
      providerId: ctx.provider?.id ?? null,
      model: (chosen || ctx.provider ? ctx.model : "") || null,
    });
    this.deps.store.activateEmptyConversation(id);
    await this.deps.reloadConversations();
  }

  private async listSkills(show: Show) {
    try {
      const skills = await listSkills(
        this.deps.transport,
        commandContext(this.deps).workspacePath,
        this.deps.includedSkills?.() ?? [],
      );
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

  private async ai(args: string, show: Show) {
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
    const ctx = commandContext(this.deps);
    const selection = ctx.provider && ctx.model ? { providerId: ctx.provider.id, model: ctx.model } : null;
    const key = conversationId ?? WINDOW_KEY;
    try {
      const r = await runGoalCommand(
        { args, origin: "local", conversationId, selection, turnRunning: busy },
        { transport: this.deps.transport, env: this.deps.env, db: this.deps.db },
      );
      const local = r.localReply ?? { title: r.title ?? "Goal", content: r.content };
      this.board.set(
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
      this.board.set({ command: "goal", title: "Goal", content: "", isStreaming: false, error: errorText(err) }, key);
    }
  }
}
