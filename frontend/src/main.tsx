import "./style.css";
import { effect, signal } from "@preact/signals";
import { render } from "preact";
import { assembleShell } from "./boot";
import { parseJsonOr } from "./contract";
import { hostBridge } from "./bridge";
import { browserEnv, bridgeTransport } from "./platform";
import {
  applyAppearance,
  DownloadProgress,
  ServiceProgressStore,
  QuitCoordinator,
  hideSplash,
  ZoomController,
} from "./shell";
import { loadMarkdownRenderer, memoryViewDeps, App, ChatController, Services } from "./ui";
import { ModelDownloads } from "./local-ai";
import { startCloud, syncRouter } from "./cloud";
import { Logger } from "./log";
import { createModelProvider } from "./models";
import {
  AssistantStore,
  loadProviderConfigs,
  toolRegistry,
  connectChatTools,
  conversationPermissionContext,
  chatFamilyRouters,
  type PermissionRequesterFor,
} from "./turns";
import { requestedConversation, setTaskModelRuns, sessionTurnRunner, taskSchedulesRouter } from "./tasks";
import { setBotHooks, setBotModelRuns, botTurnRunner, channelsRouter, approvalsRouter } from "./agents";
import {
  buildProviderMessages,
  compactConversationContext,
  emergencyTrim,
  estimatePromptTokens,
  fitMessagesToBudget,
  providerSummarizer,
  resolvePromptBudget,
  sqlCompactionStore,
  finishBudget,
} from "./context";
import { buildSystemPrompt, chatTurnSystemPrompt, type SkillInfo } from "./prompt";
import { listSkills, type Skill } from "./send";
import { chatPlaybookDeps, playbooksRouter } from "./playbooks";
import {
  drainMemoryReconcilerQueue,
  forceEnqueueConversationReconcile,
  startMemoryDrainScheduler,
  type MemoryDeps,
} from "./memory";
import { startMissionControl, subagentsFamilyRouter } from "./mission";
import { sqlPermissionSources } from "./permissions";
import { syncAccountFrom } from "./commands";

// Set by the build: whether this is a debug build that checks the back-end's answers.
declare const VF_CHECK_CONTRACT: boolean;

const root = document.getElementById("root");
// Used only when the model's budget could not be resolved.
const FALLBACK_BUDGET = finishBudget({ source: "fallback", detail: "budget unavailable", window: 32_768 }, {});
const bridge = hostBridge();
// The tools are registered once for every capability; each turn offers and runs only those its own
// switches allow (computer use only in a conversation whose switch is on), and every call still goes
// through the permission policy.
const REGISTERED_TOOL_FLAGS = {
  allowShellAccess: true,
  shellAvailable: true,
  allowFileEdits: true,
  allowWebAccess: true,
  allowWebSearch: true,
  emailToolsEnabled: true,
  computerUseEnabled: true,
  subagentsEnabled: true,
};
if (root) {
  const env = browserEnv();
  if (!bridge) {
    root.textContent = "The back-end bridge is not available.";
    document.documentElement.dataset.booted = "error";
  } else {
    const transport = bridgeTransport(
      bridge,
      VF_CHECK_CONTRACT ? (await import("./contract")).windowContractChecks() : undefined,
    );
    const { shell, registry, log, appDb } = assembleShell(transport, env);
    const turnLog = new Logger(transport, "assistant.turn");
    const clientFor = (config: Parameters<typeof createModelProvider>[0]) =>
      createModelProvider(config, { transport, env });
    // Scheduled task runs use the same turn engine, tools and providers as the chat.
    const taskProviders = async () => loadProviderConfigs(await appDb.get());
    // Working briefs are updated after every answer; the reconciler queue drains in the background.
    const memoryDeps = async (): Promise<MemoryDeps> => ({ db: await appDb.get(), env, transport, clientFor });
    const memory = { deps: memoryDeps, providers: taskProviders };
    memoryViewDeps.value = memoryDeps;
    let knownProviders: Awaited<ReturnType<typeof taskProviders>> = [];
    setTaskModelRuns({
      providerIds: async () => (await taskProviders()).map((p) => p.id),
      runTurn: sessionTurnRunner(
        { transport, db: () => appDb.get(), tools: toolRegistry, createProvider: clientFor, memory },
        taskProviders,
      ),
    });
    // The agent tool catalog on the step loop's seam, connected once the database is ready; every
    // call of a chat turn goes through the permission policy, and the card asks only for "ask".
    let connectTools: (() => void) | null = null;
    const chatTools = new Promise<Awaited<ReturnType<typeof connectChatTools>>>((resolve, reject) => {
      // Local AI, skills, MCP servers, providers, conversations, memory, shortcuts, computer use,
      // PDF parsing and data sync.
      const family = chatFamilyRouters({
        db: () => appDb.get(),
        env,
        clientFor,
        sync: syncRouter(() => cloud.store),
        memoryModel: async () => ({ providers: await taskProviders() }),
      });
      connectTools = () =>
        void connectChatTools({
          transport,
          env,
          db: () => appDb.get(),
          seam: toolRegistry,
          flags: REGISTERED_TOOL_FLAGS,
          permissionContext: async (id) => conversationPermissionContext(await appDb.get(), id),
          alsoServed: family.alsoServed,
          skip: family.notServed,
          // Extension tools come from the chat's extension platform, when one is there.
          extensions: () => chat.extensions,
          routers: {
            ...family.routers,
            schedules: taskSchedulesRouter,
            // Playbook runs stream in the chat and ask on its card.
            playbooks: playbooksRouter(
              chatPlaybookDeps({
                store: assistant,
                db: () => appDb.get(),
                providers: taskProviders,
                transport,
                env,
                selectConversation: (id) => void chat.open(id),
              }),
            ),
            channels: channelsRouter({ registry }),
            subagents: subagentsFamilyRouter,
            approvals: approvalsRouter({ db: () => appDb.get(), registry }),
          },
        }).then(resolve, reject);
    });
    chatTools.catch((err: unknown) => log.error("[assistant] the agent tools could not be connected", { error: err }));
    const requestPermissionFor: PermissionRequesterFor = (conversationId, ask) => async (call, hint) =>
      (await chatTools).requestPermissionFor(conversationId, ask)(call, hint);
    // Agents' turns: the same engine, tools and providers.
    const botTurnDeps = { transport, db: () => appDb.get(), tools: toolRegistry, createProvider: clientFor, memory };
    setBotModelRuns({
      providers: taskProviders,
      createProvider: clientFor,
      turnDeps: botTurnDeps,
      runTurn: botTurnRunner(botTurnDeps),
    });
    // The skills the chat itself bundles, once the chat controller exists.
    let includedSkills: () => Skill[] = () => [];
    const assistant: AssistantStore = new AssistantStore(
      {
        transport,
        env,
        db: () => appDb.get(),
        tools: toolRegistry,
        requestPermissionFor,
        createProvider: clientFor,
        memory,
        // The prompt follows the turn's switches; a side reply gets no tools, shell or web.
        buildSystemPrompt: (i) => chatTurnSystemPrompt(i),
        listSkills: (workspacePath: string | null): Promise<SkillInfo[]> =>
          listSkills(transport, workspacePath, includedSkills()),
        resolveBudget: (provider, model) => resolvePromptBudget({ provider, model }, { transport, env }),
        fit: ({ systemPrompt, messages, tools, budget, aggressive }) => {
          const r = fitMessagesToBudget({
            systemPrompt,
            messages,
            tools,
            promptBudgetTokens: budget.promptBudgetTokens,
            aggressive,
          });
          return r.fits ? r.messages : null;
        },
        emergencyTrim: ({ systemPrompt, messages, tools, budget }) => {
          const r = emergencyTrim({ systemPrompt, messages, tools, promptBudgetTokens: budget.promptBudgetTokens });
          return r?.fits ? r.messages : null;
        },
        compact: async ({
          conversationId,
          sessionId,
          budget,
          systemPrompt,
          tools,
          placement,
          providerConfig,
          model,
          signal,
        }) => {
          const result = await compactConversationContext(
            {
              conversationId,
              sessionId,
              budget,
              fixedPromptTokens: estimatePromptTokens({ systemPrompt, messages: [], tools }),
              trigger: "auto",
              placement,
              model,
              signal,
            },
            {
              store: sqlCompactionStore(await appDb.get()),
              summarize: providerSummarizer(clientFor(providerConfig), model),
              env,
              transport,
            },
          );
          return !!result.summary;
        },
        buildContext: (rows, budget, attachments) =>
          buildProviderMessages({
            rows: rows.map((r) => ({
              id: r.id,
              role: r.role,
              content: r.content,
              toolCalls: parseJsonOr(r.tool_calls, null),
              metadata: parseJsonOr(r.metadata, null),
              createdAt: r.created_at,
            })),
            budget: budget ?? FALLBACK_BUDGET,
            attachments,
          }),
        log: (level, event, message, context) => void turnLog.write(level, event, message, context),
      },
      // Queued prompts go through the chat's send pipeline (the chat exists before any drain).
      (conversationId, item, background) => chat.pipeline.sendQueued(conversationId, item, background),
    );
    const chat: ChatController = new ChatController(
      assistant,
      () => appDb.get(),
      env,
      clientFor,
      {
        lookup: (id) =>
          registry.agents.loadedFromDb
            ? (registry.agents.list.value.find((a) => a.id === id) ?? null)
            : { status: "unknown" },
        folders: () =>
          registry.agents.list.value.filter((a) => a.workspace_mode === "managed").map((a) => a.workspace_path),
      },
      transport,
    );
    // The chat list is read as soon as the database is open, beside the rest of the start-up: it
    // then shows with the main window instead of one read later.
    effect(() => {
      if (shell.databaseOpen.value) void chat.refreshConversations();
    });
    includedSkills = () => chat.includedSkills();
    effect(() => chat.folders.restoreLastFolder(shell.lastWorkspace.value));
    // A run's conversation asked for by its desktop alert or its Inbox entry.
    effect(() => {
      const id = requestedConversation.value;
      if (!id) return;
      requestedConversation.value = null;
      void chat
        .refreshConversations()
        .then(() => chat.open(id))
        .catch(() => {});
    });
    // After an agent's turn the conversation list and the open conversation show its messages; its
    // built-in commands answer above the composer.
    setBotHooks({
      // An agent's turn in the open conversation streams there like the chat's own.
      liveView: (id, init) => assistant.external.begin(id, init),
      sessionTasks: async (id) => (await chatTools).sessionState(id),
      showCommandReply: (id, r) =>
        chat.commands.board.set(
          { command: "agent", title: r.title, content: r.content, isStreaming: false, error: null },
          id,
        ),
      onConversationsChanged: async () => {
        await chat.refreshConversations();
        const id = assistant.current.value;
        if (id && !assistant.isBusy(id)) await assistant.loadMessages(id);
      },
    });
    // Mission Control: the saved board, and the subagent tools (routers.subagents) for the chat's catalog,
    // once the database is open.
    let missionStarted = false;
    effect(() => {
      if (shell.phase.value !== "main" || missionStarted) return;
      missionStarted = true;
      void appDb
        .get()
        .then((db) =>
          startMissionControl({
            env,
            db: () => appDb.get(),
            log: (m, c) => log.error(m, c),
            listSkills: (workspacePath) => listSkills(transport, workspacePath, includedSkills()),
            spawn: {
              turn: {
                transport,
                db: () => appDb.get(),
                tools: toolRegistry,
                createProvider: clientFor,
                memory,
                log: (level, event, message, context) => void turnLog.write(level, event, message, context),
              },
              systemPrompt: ({
                conversation: { sessionState },
                workspace: { path: workspacePath, gitContext },
                offer: { toolNames, skills },
                switches: { allowShellAccess, allowWebAccess, allowWebSearch },
                knowledge: { attachedMemoryPacks, workingBrief },
                customInstructions,
              }) =>
                buildSystemPrompt({
                  switches: {
                    allowShellAccess,
                    shellAvailable: allowShellAccess,
                    shellEnvironment: "posix-host",
                    allowWebAccess: allowWebAccess && toolNames.includes("web_fetch"),
                    allowWebSearch: allowWebSearch && toolNames.includes("web_search"),
                    allowSubagents: false,
                    allowComputerUse: false,
                  },
                  style: { systemPromptMode: "full", customInstructions },
                  workspace: { workspacePath, gitContext },
                  context: {
                    coreToolNames: toolNames,
                    skills,
                    attachedMemoryPacks,
                    workingBrief,
                    compactionSummary:
                      typeof sessionState?.contextSummary === "string" ? sessionState.contextSummary : null,
                  },
                  clock: { now: new Date() },
                }),
              permissions: {
                sources: sqlPermissionSources(db, transport),
                context: (id) => ({ owner: { type: "conversation", id } }),
              },
            },
            onConversationsChanged: () => void chat.refreshConversations().catch(() => {}),
          }),
        )
        .then((rt) => quit.add(() => rt.control.board.flush()))
        .catch((err: unknown) => log.error("[mission-control] failed to start", { error: err }));
    });
    let assistantStarted = false;
    effect(() => {
      if (shell.phase.value !== "main" || assistantStarted) return;
      assistantStarted = true;
      connectTools?.();
      void assistant
        .start()
        .then(() => chat.openQueued())
        .catch((err: unknown) => log.error("[app] failed to resume queued prompts", { error: err }));
      // The providers are read again when they change (an edit in the settings refreshes the chat's
      // list; a back-end change refreshes the shell's) and before every drain, not on a timer: an
      // idle window reads nothing. The drain hears of a change once the list is read, so a round it
      // brings sees the new list (the first one too, when the list comes after the first round).
      const providersRead = new Set<() => void>();
      effect(() => {
        void chat.providers.value;
        void shell.providers.value;
        void taskProviders()
          .then((p) => {
            knownProviders = p;
            for (const fn of providersRead) fn();
          })
          .catch(() => {});
      });
      startMemoryDrainScheduler({
        env,
        drain: async () => {
          knownProviders = await taskProviders();
          return drainMemoryReconcilerQueue(await memoryDeps(), { providers: knownProviders });
        },
        // A provider added later brings a round (a round without providers arms none).
        hasProviders: () => knownProviders.length > 0,
        providersChanged: (fn) => {
          providersRead.add(fn);
          return () => providersRead.delete(fn);
        },
        openConversationId: () => assistant.current.value,
        enqueueBackground: async (id) =>
          forceEnqueueConversationReconcile(await memoryDeps(), id, "conversation-background"),
      });
    });
    const html = document.documentElement;
    const zoom = new ZoomController(
      transport,
      env,
      {
        setCssZoom: (f) => {
          if (f === null) html.style.removeProperty("zoom");
          else html.style.setProperty("zoom", String(f));
        },
      },
      (m) => log.info(m),
    );
    void zoom.restore().catch(() => log.error("[app-zoom] could not restore zoom preference"));
    void transport
      .listen("app-zoom-requested", ({ payload }) => {
        if (payload?.action) void zoom.request(payload.action);
      })
      .catch(() => log.error("[app-zoom] could not listen for menu actions"));
    const quit = new QuitCoordinator(transport, (err) => log.error("[app] quit flush failed", { error: err }));
    void quit.listen().catch(() => log.error("[app] failed to listen for quit requests"));
    // Cloud account, desktop links and automatic sync; the last local changes go up on quit.
    const cloud = startCloud({ transport, env, shell, registry, appDb });
    quit.add(() => cloud.store?.flushBeforeClose());
    chat.cloud = () =>
      cloud.store
        ? syncAccountFrom(cloud.store, () => {
            shell.openView("settings");
            cloud.syncSettingsRequests.value += 1;
          })
        : null;
    // The splash goes as soon as the onboarding decision exists; the font size follows the store.
    const splashGone = effect(() => {
      if (shell.onboarding.value === null) return;
      hideSplash({ splash: document.getElementById("boot-splash"), later: (fn, ms) => env.setTimeout(fn, ms) });
      queueMicrotask(() => splashGone());
    });
    // Applying the appearance also keeps it for the next start's first paint.
    // "System" follows the desktop's colour scheme while the application runs.
    const darkScheme = window.matchMedia?.("(prefers-color-scheme: dark)");
    const systemDark = signal(darkScheme?.matches ?? false);
    darkScheme?.addEventListener?.("change", (e) => (systemDark.value = e.matches));
    effect(() => {
      const prefs = shell.preferences.value;
      if (!shell.preferencesLoaded.value) return;
      applyAppearance(env, html, prefs, systemDark.value, (name) => getComputedStyle(html).getPropertyValue(name));
    });
    // Progress the back-end reports; a finished download or a provider change reloads the providers.
    const reloadProviders = () =>
      void transport.invoke("app_list_providers").then(
        (p) => (shell.providers.value = Array.isArray(p) ? p : []),
        () => {},
      );
    const downloads = new DownloadProgress(reloadProviders);
    const services = new ServiceProgressStore();
    const modelDownloads = new ModelDownloads(transport, env, downloads);
    modelDownloads.restore();
    void transport
      .listen("model-download:progress", ({ payload }) => downloads.apply(payload))
      .catch(() => log.error("[app] failed to listen for model downloads"));
    void transport
      .listen("local-ai:progress", ({ payload }) => services.apply("local-ai:progress", payload))
      .catch(() => {});
    void transport
      .listen("managed-service:progress", ({ payload }) => services.apply("managed-service:progress", payload))
      .catch(() => {});
    void transport
      .listen("mcp-server:providers-changed", reloadProviders)
      .catch(() => log.error("[app] failed to listen for provider changes"));
    render(
      <Services.Provider
        value={{
          shell,
          registry,
          transport,
          env,
          zoom,
          chat,
          cloud,
          downloads: modelDownloads,
          serviceProgress: services,
        }}
      >
        <App />
      </Services.Provider>,
      root,
    );
    // The Markdown renderer is not part of the first paint; it is fetched right after it.
    env.requestFrame(() => env.setTimeout(() => void loadMarkdownRenderer(), 0));
  }
}
