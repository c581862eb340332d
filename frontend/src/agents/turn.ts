// An agent's turn through the conversation turn engine: the agent's switches pick the tools the
// model is offered and shape its system prompt.
import { buildSystemPrompt } from "../prompt";
import {
  runConversationSessionTurn,
  type SessionTurnDeps,
  type SessionTurnResult,
  ToolRegistry,
  textOnlyTurn,
  UNSHOWN_TURN_HOOKS,
} from "../turns";
import { toolsForRun } from "../tasks";
import type { BotTurnInput } from "./bot-common";

const COMPUTER_USE_TOOLS = new Set(["computer_use"]);

export function botTools(
  all: ToolRegistry,
  input: Pick<BotTurnInput, "allowShellAccess" | "allowWebAccess" | "allowWebSearch" | "computerUseEnabled">,
): ToolRegistry {
  const picked = toolsForRun(all, input);
  if (input.computerUseEnabled) return picked;
  const out = new ToolRegistry();
  for (const def of picked.definitions()) {
    const tool = picked.get(def.name);
    if (tool && !COMPUTER_USE_TOOLS.has(def.name)) out.register(tool);
  }
  return out;
}

export function botTurnRunner(deps: SessionTurnDeps): (input: BotTurnInput) => Promise<SessionTurnResult> {
  return (input) =>
    runConversationSessionTurn(
      {
        ...deps,
        tools: botTools(deps.tools, input),
        buildSystemPrompt: ({
          conversation: { sessionState },
          workspace: { path: workspacePath, gitContext },
          offer: { toolNames, skills },
          switches: { computerUseImages },
          knowledge: { attachedMemoryPacks, workingBrief },
        }) =>
          buildSystemPrompt({
            switches: {
              allowShellAccess: input.allowShellAccess,
              shellAvailable: input.allowShellAccess,
              shellEnvironment: input.containerBotId ? "container" : "posix-host",
              allowWebAccess: input.allowWebAccess && toolNames.includes("web_fetch"),
              allowWebSearch: input.allowWebSearch && toolNames.includes("web_search"),
              allowSubagents: false,
              allowComputerUse: input.computerUseEnabled,
              computerUseImages,
            },
            style: {
              systemPromptMode: "full",
              workingStyle: input.workingStyle ?? undefined,
              customInstructions: input.customInstructions ?? undefined,
            },
            workspace: {
              workspacePath,
              directoryAccess: input.directoryAccess.map((d) => ({
                path: d.path,
                readOnly: d.access !== "read_write",
              })),
              gitContext,
            },
            context: {
              skills,
              attachedMemoryPacks,
              workingBrief,
              compactionSummary: typeof sessionState?.contextSummary === "string" ? sessionState.contextSummary : null,
              coreToolNames: toolNames,
            },
            clock: { now: new Date() },
          }),
      },
      {
        target: {
          conversationId: input.conversationId,
          model: input.model,
          providerConfig: input.providerConfig,
          workspacePath: input.workspacePath,
          userMessageId: input.userMessageId,
          assistantMessageId: input.assistantMessageId,
        },
        inputs: {
          content: input.content,
          persistedUserContent: input.persistedUserContent,
          modelInputContent: input.modelInputContent,
          userMetadata: input.userMetadata,
          ...textOnlyTurn(),
        },
        hooks: {
          signal: input.signal,
          drainSteering: input.drainSteering,
          onEvent: input.onEvent,
          requestPermission: input.requestPermission,
          requestClarification: input.requestClarification,
          // The agent's chat is read from its messages; nothing shows the turn's title, budget or
          // late tool metadata live.
          ...UNSHOWN_TURN_HOOKS,
        },
        switches: {
          nameConversation: true,
          searchLensEnabled: input.searchLensEnabled,
          allowWebAccess: input.allowWebAccess,
          allowWebSearch: input.allowWebSearch,
          allowShellAccess: input.allowShellAccess,
          allowFileEdits: true,
          allowSubagents: false,
          allowComputerUse: input.computerUseEnabled === true,
          dataProtectionToolOutputsEnabled: input.dataProtectionToolOutputsEnabled,
        },
      },
    );
}
