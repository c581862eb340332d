// One conversation turn from the stored user message to the stored answer: workspace, session,
// context, the step loop, the saved reply, session bookkeeping and the title of a new chat.
//
// A turn's inputs beyond the text (`turns/session-turn.ts`): attachments (`turns/attachments.ts`:
// prepared records checked before anything is stored, written with the user message in one
// transaction into `message_attachments`, shown on the message and after a reload, read back
// through the back-end into the attachment context of `context/attachments.ts` — image data only
// for a model that reads images; PDFs that need OCR parsed through `pdf_parse` before the first
// request), the skills list (`deps.listSkills`, falling back to the given skills; Mission Control
// child turns get the chat's), the conversation memory (`loadConversationMemoryContext`: attached
// packs and the working brief in the prompt, `memoryContext` {packCount, packTitles ≤ 6} in the
// answer's metadata), `initialLoadedToolNames` and `routedBy` (shown on the answer, stored in its
// metadata and draft). `prompt/chat-turn.ts` turns these facts into the chat's system prompt.
//
// The turn runs in stages, each returning the record the next one reads: `turn-prepare.ts`
// (workspace, session, the stored user message, attached PDFs: `PreparedTurn`), `turn-assemble.ts`
// (context, tools, skills, memory, the system prompt, compaction before the answer:
// `AssembledContext`), `turn-loop.ts` (the step loop: `LoopResult`) and `turn-finish.ts` (the saved
// answer, search lens previews, memory and compaction after the answer, session bookkeeping, the
// title). `turn-answer.ts` collects the answer from the turn's events.
import { assembleContext } from "./turn-assemble";
import { TurnAnswer } from "./turn-answer";
import { finishTurn } from "./turn-finish";
import { runTurnLoop } from "./turn-loop";
import { prepareTurn } from "./turn-prepare";
import { turnSetup } from "./turn-setup";
import type { SessionTurnDeps, SessionTurnInput, SessionTurnResult } from "./turn-types";

// The chat window's turn: a conversation turn with web access on.
export function runChatSessionTurn(deps: SessionTurnDeps, input: SessionTurnInput): Promise<SessionTurnResult> {
  return runConversationSessionTurn(deps, { ...input, switches: { ...input.switches, allowWebAccess: true } });
}

// One conversation turn, stage by stage; no stage fills in what an earlier one returned.
export async function runConversationSessionTurn(
  deps: SessionTurnDeps,
  input: SessionTurnInput,
): Promise<SessionTurnResult> {
  const setup = turnSetup(deps, input);
  const answer = new TurnAnswer(setup.emit);
  const prepared = await prepareTurn(setup, answer);
  const context = await assembleContext(setup, prepared);
  const loop = await runTurnLoop(setup, prepared, context, answer);
  return finishTurn(setup, prepared, context, loop, answer);
}
