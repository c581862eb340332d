// What a conversation turn knows before its first stage: its services, its request, and the
// switches read once from the request.
import type { SqlRunner } from "../db";
import type { TurnEvent } from "./events";
import type { ProviderConfig } from "../models";
import type { TurnPromptSwitches } from "../prompt";
import type { TurnAccess } from "../tool-core";
import { modelImageCapability } from "./image-capability";
import { assignedTaskModel } from "./turn-context";
import type { SessionTurnDeps, SessionTurnInput } from "./turn-types";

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
    emit: input.hooks.onEvent,
    access: {
      allowShellAccess: input.switches.allowShellAccess,
      allowFileEdits: input.switches.allowFileEdits,
      allowWebAccess: input.switches.allowWebAccess,
      allowWebSearch: input.switches.allowWebSearch,
      allowSubagents: input.switches.allowSubagents,
      allowComputerUse: input.switches.allowComputerUse,
      ...(input.switches.searchLensEnabled !== undefined
        ? { searchLensEnabled: input.switches.searchLensEnabled }
        : {}),
    },
    promptSwitches: {
      allowWebAccess: input.switches.allowWebAccess,
      allowWebSearch: input.switches.allowWebSearch,
      allowShellAccess: input.switches.allowShellAccess,
      allowFileEdits: input.switches.allowFileEdits,
      allowSubagents: input.switches.allowSubagents,
      allowComputerUse: input.switches.allowComputerUse,
      computerUseImages:
        input.switches.allowComputerUse &&
        modelImageCapability(input.target.model, input.target.providerConfig) === "supported",
    },
    searchLens: input.switches.searchLensEnabled !== false,
    protectToolOutputs: input.switches.dataProtectionToolOutputsEnabled,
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
  return assignedTaskModel(
    db,
    id,
    { providerConfig: input.target.providerConfig, model: input.target.model },
    setup.log,
  );
}
