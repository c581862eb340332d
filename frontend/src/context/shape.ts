import { charLength, firstChars, lastChars } from "../text";

// Cutting long texts to a limit by keeping their head and tail around a note.
export function cutHeadTail(text: string, limit: number, note: string): string {
  if (text.length <= limit || charLength(text) <= limit) return text;
  const room = Math.max(200, limit);
  const remaining = Math.max(80, room - note.length - 4);
  const head = Math.ceil(remaining * 0.58);
  const tail = remaining - head;
  return `${firstChars(text, head)}\n\n${note}\n\n${lastChars(text, tail)}`;
}
