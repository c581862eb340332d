// Playbook runs shown in the chat: the run's turn goes through the chat's assistant store, so it
// streams in the window and asks for approvals on its card like any other turn.
import type { Env, Transport } from "../platform";
import type { AssistantStore } from "../turns";
import type { ProviderConfig } from "../models";
import type { PlaybookRunDeps, TxRunner } from "./run";

export function chatPlaybookDeps(o: {
  store: AssistantStore;
  db: () => Promise<TxRunner>;
  providers: () => ProviderConfig[] | Promise<ProviderConfig[]>;
  transport: Pick<Transport, "invoke">;
  env?: Env;
  selectConversation?: (id: string) => void;
  onChanged?: () => void;
}): PlaybookRunDeps {
  return {
    db: o.db,
    turnDeps: o.store.deps,
    providers: o.providers,
    activeConversationId: () => o.store.current.value,
    selectConversation: o.selectConversation,
    sendTurn: async (i) => {
      const r = await o.store.runner.sendPrompt({
        target: {
          conversationId: i.target.conversationId,
          model: i.target.model,
          provider: i.target.providerConfig,
          workspacePath: i.target.workspacePath,
        },
        inputs: {
          content: i.inputs.content,
          persistedUserContent: i.inputs.persistedUserContent,
          modelInputContent: i.inputs.modelInputContent,
          userMetadata: i.inputs.userMetadata,
        },
        switches: { protectToolOutputs: i.switches.dataProtectionToolOutputsEnabled },
      });
      return { assistantContent: r?.assistantContent ?? "" };
    },
    onChanged: o.onChanged,
  };
}
