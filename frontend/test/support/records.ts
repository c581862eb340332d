// Full records for tests that build the send or a turn themselves: a test names what it needs and
// the rest is what the application's own wiring would do when nothing else happens (no command
// handler takes the text, no agent is stopped, no scout, nothing shown).
import type { BotHooks, BotLookups, BotProcessorDeps, BotRuntime, BotServices } from "../../src/agents/bot-common";
import { windowBotRuntime } from "../../src/agents/runtime";
import type { ChatAgents } from "../../src/ui/views/chat/chat-wiring";
import { sqlPermissionSources } from "../../src/permissions/store";
import type {
  SendChatState,
  SendDisplay,
  SendHandlers,
  SendPipelineDeps,
  SendScouting,
  SendServices,
} from "../../src/send/send-types";
import type { ProviderConfig } from "../../src/models/types";
import type { StepHooks, StepLoopInput, StepModel, StepTarget, StepTools } from "../../src/turns/step-input";
import { LOOP_LIMITS, loopPacing } from "../../src/turns/step-policy";
import {
  type SessionTurnHooks,
  type SessionTurnInput,
  type SessionTurnMessage,
  type SessionTurnSwitches,
  type SessionTurnTarget,
  textOnlyTurn,
  UNSHOWN_TURN_HOOKS,
} from "../../src/turns/turn-types";

// The members of `given` that hold a value, over `base` (a member given as undefined keeps the
// base's).
function over<T extends object>(base: T, given: Partial<T> | undefined): T {
  const out = { ...base };
  for (const [k, v] of Object.entries(given ?? {})) if (v !== undefined) (out as Record<string, unknown>)[k] = v;
  return out;
}

export interface SendPipelineParts {
  services: Pick<SendServices, "transport" | "env" | "db" | "store"> & Partial<SendServices>;
  chat: Pick<SendChatState, "composer" | "providers" | "conversations" | "reloadConversations"> &
    Partial<SendChatState>;
  display: Pick<SendDisplay, "setError"> & Partial<SendDisplay>;
  handlers?: Partial<SendHandlers>;
  scouting?: Partial<SendScouting>;
}

export function sendPipelineDeps(parts: SendPipelineParts): SendPipelineDeps {
  const { env } = parts.services;
  return {
    services: over<SendServices>({ ...parts.services, extensions: undefined, clock: env, goals: null }, parts.services),
    chat: over<SendChatState>({ ...parts.chat, includedSkills: () => [], cloudConfigured: () => false }, parts.chat),
    display: over<SendDisplay>(
      {
        ...parts.display,
        setCommandReply: () => {},
        clearCommandReply: () => {},
        setComposerText: () => {},
        setKnowledgeBusy: () => {},
        requestKnowledgeScopeGrant: async () => null,
      },
      parts.display,
    ),
    handlers: over<SendHandlers>(
      {
        builtinCommand: () => false,
        syncCommand: () => false,
        busyGoal: () => {},
        agent: () => ({ status: "unknown" }),
        submitBotPrompt: async () => false,
      },
      parts.handlers,
    ),
    scouting: over<SendScouting>(
      {
        scout: () => null,
        scoutPreflight: () => null,
        onScoutSummary: () => {},
        onScoutUsed: () => {},
        onScoutReview: () => {},
      },
      parts.scouting,
    ),
  };
}

// The provider a step loop's model is said to come from when a test does not care.
export const TEST_PROVIDER: ProviderConfig = {
  id: "test-provider",
  name: "Test",
  type: "openai",
  apiKey: "",
  baseUrl: "http://127.0.0.1:9",
  metadata: null,
  customModels: [],
};

export interface StepLoopParts {
  messages: StepLoopInput["messages"];
  model: Pick<StepModel, "provider" | "model" | "systemPrompt"> & Partial<StepModel>;
  target: Pick<StepTarget, "conversationId" | "turnId"> & Partial<StepTarget>;
  tools: Pick<StepTools, "registry"> & Partial<StepTools>;
  hooks: Pick<StepHooks, "signal" | "onEvent"> &
    Partial<Omit<StepHooks, "limits">> & { limits?: Partial<typeof LOOP_LIMITS> };
}

// A loop with no session, rules or knowledge sources, nothing turned off, every call allowed, the
// real clock and the standing limits.
export function stepLoopInput(parts: StepLoopParts): StepLoopInput {
  const { limits, sleep, ...hooks } = parts.hooks;
  return {
    messages: parts.messages,
    model: over<StepModel>({ ...parts.model, providerConfig: TEST_PROVIDER }, parts.model),
    target: over<StepTarget>(
      { ...parts.target, workspacePath: null, sessionId: null, sessionTasks: [], rules: [], prompt: "" },
      parts.target,
    ),
    tools: over<StepTools>(
      { ...parts.tools, initialLoadedToolNames: [], knowledgeSources: [], turnAccess: { allowComputerUse: true } },
      parts.tools,
    ),
    hooks: over<StepHooks>(
      { ...hooks, requestPermission: async () => "allow", log: () => {}, ...loopPacing({ sleep, limits }) },
      hooks,
    ),
  };
}

export interface SessionTurnParts {
  target: Pick<SessionTurnTarget, "conversationId" | "model" | "providerConfig"> & Partial<SessionTurnTarget>;
  inputs: Pick<SessionTurnMessage, "content"> & Partial<SessionTurnMessage>;
  hooks: Pick<SessionTurnHooks, "signal"> & Partial<SessionTurnHooks>;
  switches?: Partial<SessionTurnSwitches>;
}

// A turn in no folder, with the text alone, watched by nobody, every call allowed, and the
// switches of a plain chat turn (a new chat is named, tools on, computer use and tool-output
// protection off).
export function sessionTurnInput(parts: SessionTurnParts): SessionTurnInput {
  return {
    target: over<SessionTurnTarget>({ ...parts.target, workspacePath: null }, parts.target),
    inputs: over<SessionTurnMessage>(
      {
        ...parts.inputs,
        userMetadata: null,
        ...textOnlyTurn(),
      },
      parts.inputs,
    ),
    hooks: over<SessionTurnHooks>(
      {
        ...parts.hooks,
        onEvent: () => {},
        requestPermission: async () => "allow",
        ...UNSHOWN_TURN_HOOKS,
      },
      parts.hooks,
    ),
    switches: over<SessionTurnSwitches>(
      {
        nameConversation: true,
        allowWebAccess: true,
        allowWebSearch: true,
        dataProtectionToolOutputsEnabled: false,
        allowShellAccess: true,
        allowFileEdits: true,
        allowSubagents: true,
        allowComputerUse: false,
      },
      parts.switches,
    ),
  };
}

export interface BotPromptDepsParts {
  services: BotServices;
  lookups?: Partial<BotLookups>;
  hooks?: Partial<BotHooks>;
  runtime?: Partial<BotRuntime>;
}

// An agents' prompt path that asks nothing of the window: no built-in commands, goals, names,
// task lists or computer use; the stored permission rules; nothing shown; the window's clock,
// registries and timings, no log, ready at once.
export function botPromptDeps(parts: BotPromptDepsParts): BotProcessorDeps {
  const { transport } = parts.services;
  return {
    services: parts.services,
    lookups: over<BotLookups>(
      {
        permissionSources: (db) => sqlPermissionSources(db, transport),
        quickAction: async () => null,
        goals: { isStale: async () => false, afterTurn: async () => false },
        dataProtection: {},
        computerUseAllowed: async () => false,
        agentName: async () => null,
        sessionTasks: async () => null,
      },
      parts.lookups,
    ),
    hooks: over<BotHooks>(
      {
        setSenderGroups: () => {},
        showCommandReply: () => {},
        onProgress: () => {},
        onAgentsChanged: () => {},
        onConversationsChanged: () => {},
        onChatReply: () => {},
        liveView: () => null,
      },
      parts.hooks,
    ),
    runtime: over<BotRuntime>(
      windowBotRuntime(() => {}, Promise.resolve()),
      parts.runtime,
    ),
  };
}

// No agents: the chat finds none and no folder of one.
export const NO_AGENTS: ChatAgents = { lookup: () => ({ status: "unknown" }), folders: () => [] };
