// Pruning, fitting to the budget and the emergency trim.
import type { ProviderMessage } from "../models/types";
import type { FitInput, FitResult } from "./types";

export function pruneOldToolResults(_messages: ProviderMessage[], _opts: { promptBudgetTokens: number; protectUserTurns: number }): ProviderMessage[] {
  throw new Error("pruneOldToolResults is not built yet");
}

export function fitMessagesToBudget(_input: FitInput): FitResult {
  throw new Error("fitMessagesToBudget is not built yet");
}

export function emergencyTrim(_input: FitInput): FitResult | null {
  throw new Error("emergencyTrim is not built yet");
}
