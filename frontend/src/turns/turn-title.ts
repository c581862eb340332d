// The title of a new conversation: a short answer of the model assigned to titles, else the
// opening words of the user's message.
import type { ModelProviderClient } from "../models";
import { charLength, cutChars, firstChars } from "../text";

export const TITLE_SYSTEM =
  "You generate very short conversation titles. Respond with ONLY the title, nothing else. 3-5 words max.";

export function fallbackTitle(userText: string): string {
  const t = userText.trim();
  return cutChars(t, 40, "…");
}

export function cleanTitle(answer: string, userText: string): string {
  let t = answer.trim();
  if (t.startsWith('"') || t.startsWith("'")) t = t.slice(1);
  if (t.endsWith('"') || t.endsWith("'")) t = t.slice(0, -1);
  t = t.trim();
  return !t || charLength(t) > 60 ? fallbackTitle(userText) : t;
}

export async function generateTitle(
  provider: ModelProviderClient,
  model: string,
  userText: string,
  reply: string,
  signal?: AbortSignal,
): Promise<string> {
  let text = "";
  let failed = false;
  try {
    await provider.stream({
      model,
      systemPrompt: TITLE_SYSTEM,
      tools: [],
      signal,
      messages: [
        {
          role: "user",
          content: `Generate a very short title (3-5 words, no quotes, no punctuation at the end) for this conversation:\n\nUser: ${firstChars(userText, 200)}\nAssistant: ${firstChars(reply, 200)}`,
        },
      ],
      onEvent: (e) => {
        if (e.type === "text_delta") text += e.delta;
        else if (e.type === "error") failed = true;
      },
    });
  } catch {
    failed = true;
  }
  return failed ? fallbackTitle(userText) : cleanTitle(text, userText);
}
