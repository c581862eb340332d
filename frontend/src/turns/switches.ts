// The switches of one chat turn, read once when the send starts and handed down with the turn:
// the conversation's own (computer use, search lens) and the data-protection settings.
import { getSetting, type SqlRunner } from "../db";
import { SETTING_PROMPT_FILTER, SETTING_TOOL_OUTPUT_FILTER } from "../data-protection";
import { conversationSwitches } from "./conversation-db";

export interface TurnSwitches {
  // Computer-use tools are offered (off unless the conversation turned them on).
  computerUse: boolean;
  // Web sources get their previews after the answer (on unless the conversation turned it off).
  searchLens: boolean;
  // Tool outputs pass the personal-data redaction before the model sees them.
  protectToolOutputs: boolean;
  // The prompt passes the personal-data check before it goes out (the composer's sends).
  checkPrompt: boolean;
}

const settingOn = async (db: SqlRunner, key: string) => (await getSetting<boolean>(db, key).catch(() => null)) === true;

// A switched-on protection fails closed: when its service is not ready the prompt check refuses
// the send and tool outputs are withheld, rather than going out unchecked.
export async function readTurnSwitches(db: SqlRunner, conversationId: string): Promise<TurnSwitches> {
  const own = await conversationSwitches(db, conversationId);
  return {
    computerUse: own.computerUse,
    searchLens: own.searchLens,
    checkPrompt: await settingOn(db, SETTING_PROMPT_FILTER),
    protectToolOutputs: await settingOn(db, SETTING_TOOL_OUTPUT_FILTER),
  };
}

// The switches a caller gave, the missing ones completed: tool-output protection from its
// setting, the search lens from the conversation; computer use and the prompt check stay off.
export async function completeTurnSwitches(
  db: SqlRunner,
  conversationId: string,
  given: Partial<TurnSwitches> = {},
): Promise<TurnSwitches> {
  return {
    computerUse: given.computerUse === true,
    searchLens: given.searchLens ?? (await conversationSwitches(db, conversationId)).searchLens,
    protectToolOutputs: given.protectToolOutputs ?? (await settingOn(db, SETTING_TOOL_OUTPUT_FILTER)),
    checkPrompt: given.checkPrompt === true,
  };
}
