// What a conversation turn knows before its first stage: its services, its request, and the
// switches read once from the request.
import type { SqlRunner } from "../db/session";
import type { TurnEvent } from "./events";
import type { ProviderConfig } from "./model-types";
import type { TurnPromptFacts } from "../prompt/chat-turn";
import type { TurnAccess } from "../tool-core/catalog";
import { modelImageCapability } from "./image-capability";
import { assignedTaskModel } from "./turn-context";
import type { SessionTurnDeps, SessionTurnInput } from "./turn-types";

// What the system prompt may promise.
export type TurnPromptSwitches = Pick<
  TurnPromptFacts,
  | "allowWebAccess"
  | "allowWebSearch"
  | "allowShellAccess"
  | "allowFileEdits"
  | "allowSubagents"
  | "allowComputerUse"
  | "computerUseImages"
>;

export interface TurnSetup {
  readonly deps: SessionTurnDeps;
  readonly input: SessionTurnInput;
  readonly started: number;
  readonly log: NonNullable<SessionTurnDeps["log"]>;
  readonly emit: (event: TurnEvent) => void;
  // What the step loop and the dispatcher offer and run.
  readonly access: TurnAccess;
  readonly promptSwitches: TurnPromptSwitches;
  readonly searchLens: boolean;
  readonly protectToolOutputs: boolean;
}

export function turnSetup(deps: SessionTurnDeps, input: SessionTurnInput): TurnSetup {
  return {
    deps,
    input,
    started: Date.now(),
    log: deps.log ?? (() => {}),
    emit: input.onEvent ?? (() => {}),
    access: {
      allowShellAccess: input.allowShellAccess,
      allowFileEdits: input.allowFileEdits,
      allowWebAccess: input.allowWebAccess,
      allowWebSearch: input.allowWebSearch,
      allowSubagents: input.allowSubagents,
      allowComputerUse: input.allowComputerUse === true,
      ...(input.searchLensEnabled !== undefined ? { searchLensEnabled: input.searchLensEnabled } : {}),
    },
    promptSwitches: {
      allowWebAccess: input.allowWebAccess ?? false,
      allowWebSearch: input.allowWebSearch ?? input.allowWebAccess ?? true,
      allowShellAccess: input.allowShellAccess !== false,
      allowFileEdits: input.allowFileEdits !== false,
      allowSubagents: input.allowSubagents !== false,
      allowComputerUse: input.allowComputerUse === true,
      computerUseImages:
        input.allowComputerUse === true && modelImageCapability(input.model, input.providerConfig) === "supported",
    },
    searchLens: input.searchLensEnabled !== false,
    protectToolOutputs: input.dataProtectionToolOutputsEnabled === true,
  };
}

// The model assigned to a task of the turn (titles, context summaries); the turn's own model when
// none is assigned or its provider is gone.
export function assignedModel(
  setup: TurnSetup,
  db: SqlRunner,
  id: string,
): Promise<{ providerConfig: ProviderConfig; model: string }> {
  const { input } = setup;
  return assignedTaskModel(db, id, { providerConfig: input.providerConfig, model: input.model }, setup.log);
}
