// Prompt budget of a provider and model.
import type { ProviderConfig } from "../models/types";
import type { PromptBudget } from "./types";

export interface BudgetDeps {
  // Runtime probes (managed services list, local server endpoints); absent probes are skipped.
  probe?: unknown;
}

export async function resolvePromptBudget(_input: { provider: ProviderConfig; model: string }, _deps: BudgetDeps = {}): Promise<PromptBudget> {
  throw new Error("resolvePromptBudget is not built yet");
}
