// Provider messages from stored rows.
import type { ImageBlock, ProviderMessage } from "../models/types";
import type { ContextRow, PromptBudget } from "./types";

export interface BuildMessagesInput {
  rows: ContextRow[];
  budget: PromptBudget;
  modelInput?: string;
  storedUserText?: string;
  attachments?: Map<string, { suffix: string; blocks: ImageBlock[] }>;
  insideStepLoop?: boolean;
}

export function buildProviderMessages(_input: BuildMessagesInput): ProviderMessage[] {
  throw new Error("buildProviderMessages is not built yet");
}
