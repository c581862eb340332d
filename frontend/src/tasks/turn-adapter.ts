// Runs a task's model turn through the conversation turn engine: the task's access switches pick
// the tools the model is offered, and its permission answers reach the step loop.
import { preparePromptWithDataProtection, SEND_FAILED_TEXT, SETTING_TOOL_OUTPUT_FILTER } from "../data-protection";
import { getSetting } from "../db";
import {
  runConversationSessionTurn,
  type SessionTurnDeps,
  type ToolRegistry,
  textOnlyTurn,
  UNSHOWN_TURN_HOOKS,
} from "../turns";
import { type ProviderConfig } from "../models";
import type { TaskTurnInput } from "./run-ports";

const SHELL_TOOLS = new Set(["shell", "shell_start", "shell_read", "shell_write", "shell_stop"]);
const WEB_TOOLS = new Set(["web_fetch"]);
const SEARCH_TOOLS = new Set(["web_search"]);

// The tools a run may see: shell and web tools only when the task allows them.
export function toolsForRun(
  all: ToolRegistry,
  input: Pick<TaskTurnInput, "allowShellAccess" | "allowWebAccess" | "allowWebSearch">,
): ToolRegistry {
  return all.subset(
    (name) =>
      !(SHELL_TOOLS.has(name) && !input.allowShellAccess) &&
      !(WEB_TOOLS.has(name) && !input.allowWebAccess) &&
      !(SEARCH_TOOLS.has(name) && !input.allowWebSearch),
  );
}

export function sessionTurnRunner(
  deps: SessionTurnDeps,
  providers: () => ProviderConfig[] | Promise<ProviderConfig[]>,
) {
  return async (input: TaskTurnInput): Promise<{ content: string }> => {
    const config = (await providers()).find((p) => p.id === input.providerId);
    if (!config) throw new Error("The scheduled run failed because its provider is no longer available.");
    // A run that asks for data protection sends nothing unless the prompt could be checked.
    let persisted = input.persistedUserContent;
    let modelInput = input.content;
    let userMetadata: Record<string, unknown> | null = null;
    let toolOutputs = input.dataProtectionToolOutputsEnabled ?? false;
    if (input.dataProtectionEnabled) {
      const db = await deps.db();
      try {
        const p = await preparePromptWithDataProtection(
          { transport: deps.transport, db },
          { sourceText: persisted, persistedUserContent: persisted, modelInputContent: modelInput },
        );
        persisted = p.persistedUserContent;
        modelInput = p.modelInputContent;
        userMetadata = p.userMetadata;
      } catch {
        throw new Error(SEND_FAILED_TEXT);
      }
      if (input.dataProtectionToolOutputsEnabled === undefined)
        toolOutputs = (await getSetting(db, SETTING_TOOL_OUTPUT_FILTER).catch(() => null)) === true;
    }
    const result = await runConversationSessionTurn(
      { ...deps, tools: toolsForRun(deps.tools, input) },
      {
        target: {
          conversationId: input.conversationId,
          model: input.model,
          providerConfig: config,
          workspacePath: input.workspacePath,
        },
        inputs: {
          content: modelInput,
          persistedUserContent: persisted,
          modelInputContent: modelInput,
          userMetadata,
          ...textOnlyTurn(),
        },
        // Nobody watches a scheduled run while it runs: its result is the answer.
        hooks: {
          signal: new AbortController().signal,
          onEvent: () => {},
          requestPermission: async (call) => {
            const answer = await input.requestPermission({ toolName: call.name, input: call.input });
            return answer.decision === "allow" ? "allow" : { decision: "deny", denyMessage: answer.message };
          },
          ...UNSHOWN_TURN_HOOKS,
        },
        switches: {
          // A run's chat keeps the title the run gave it ("Task: <label>" and the like), so each
          // run stays recognisable in the chat list as that task's run.
          nameConversation: false,
          dataProtectionToolOutputsEnabled: toolOutputs,
          // The run's shell and web switches chose its tools above; the turn takes none further away.
          allowWebAccess: true,
          allowWebSearch: true,
          allowShellAccess: true,
          allowFileEdits: true,
          allowSubagents: true,
          allowComputerUse: false,
        },
      },
    );
    return { content: result.assistantContent };
  };
}
