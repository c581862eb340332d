// The files a turn's tools changed, recorded before each change (the turn's id is its user
// message's): how many there are, and putting them back as they were.
import type { AnswerOf } from "../contract";
import type { Transport } from "../platform";

export type RestoreResult = AnswerOf<"restore_turn_checkpoint">;

export function checkpointFileCount(transport: Transport, conversationId: string, turnId: string): Promise<number> {
  return transport.invoke("turn_checkpoint_file_count", { conversationId, turnId });
}

export function restoreCheckpoint(
  transport: Transport,
  conversationId: string,
  turnId: string,
): Promise<RestoreResult> {
  return transport.invoke("restore_turn_checkpoint", { conversationId, turnId });
}

const files = (n: number) => `${n} ${n === 1 ? "file" : "files"}`;

export function restoreSummary(r: RestoreResult): string {
  const parts = [
    r.restored.length && `restored ${files(r.restored.length)}`,
    r.deleted.length && `removed ${files(r.deleted.length)} the turn created`,
    r.skipped.length && `left ${files(r.skipped.length)} it could not copy`,
  ].filter(Boolean) as string[];
  if (!parts.length) return "Nothing to put back.";
  const text = parts.join(", ");
  return `${text[0].toUpperCase()}${text.slice(1)}.`;
}

// The question before a restore: "Put back 1 file as it was before this turn?".
const putBack = (n: number) => `Put back ${files(n)} as ${n === 1 ? "it was" : "they were"} before this turn?`;

export const CHECKPOINT_TEXTS = { files, putBack };
