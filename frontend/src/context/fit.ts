// Pruning old tool results, fitting messages to the budget, and the emergency trim.
import type { ContentBlock, ProviderMessage, TextBlock, ToolResultBlock } from "../models";
import { estimatePromptTokens, messageTokens } from "./estimate";
import { cutHeadTail } from "./shape";
import type { FitInput, FitResult } from "./types";
import { charLength, firstChars, lastChars } from "../text";

export const PRUNED_NOTE = "[Older tool output trimmed to save context. Re-run the tool if you need the full result.]";
export const OLD_IMAGE_NOTE =
  "[Older attached image removed. Ask the user to attach it again if you need to inspect it.]";
export const OLD_SCREENSHOT_NOTE = "[Older screenshot removed. Capture the screen again if you need current pixels.]";
export const TOOL_CUT_NOTE =
  "[Veldra Fenn kept the beginning and end of this tool output because the full result was too large for the local model.]";
export const TEXT_CUT_NOTE =
  "[Veldra Fenn kept the beginning and end of this earlier message because the full text was too large for the local model.]";
export const EMERGENCY_INTRO =
  "Earlier live context was compacted during this turn because the model was near its context limit. Use this summary as background; exact old tool outputs may be omitted.";

const blocks = (m: ProviderMessage): ContentBlock[] => (typeof m.content === "string" ? [] : m.content);
const hasResults = (m: ProviderMessage) => m.role === "user" && blocks(m).some((b) => b.type === "tool_result");
const isRealUser = (m: ProviderMessage) => m.role === "user" && !hasResults(m);

function resultText(b: ToolResultBlock): string {
  return typeof b.content === "string"
    ? b.content
    : b.content
        .filter((p) => p.type === "text")
        .map((p) => p.text)
        .join("\n");
}
const resultImages = (b: ToolResultBlock) =>
  typeof b.content === "string" ? 0 : b.content.filter((p) => p.type === "image").length;

// Moves a start index back so that a kept tool result keeps its call.
function keepPairs(messages: ProviderMessage[], start: number): number {
  while (
    start > 0 &&
    start < messages.length &&
    hasResults(messages[start]) &&
    messages[start - 1].role === "assistant"
  )
    start--;
  return start;
}

export function pruneOldToolResults(
  messages: ProviderMessage[],
  opts: { promptBudgetTokens: number; protectUserTurns: number },
): ProviderMessage[] {
  if (!messages.length) return messages;
  let byTurns = messages.length;
  if (opts.protectUserTurns > 0) {
    let seen = 0;
    for (let i = messages.length - 1; i >= 0; i--) {
      if (isRealUser(messages[i]) && ++seen === opts.protectUserTurns) {
        byTurns = i;
        break;
      }
    }
    if (seen < opts.protectUserTurns) byTurns = 0;
  }
  const tailBudget = Math.min(20_000, Math.max(2_000, Math.floor(opts.promptBudgetTokens * 0.2)));
  let byBudget = messages.length - 1;
  let used = messageTokens(messages[byBudget]);
  while (byBudget > 0 && used + messageTokens(messages[byBudget - 1]) <= tailBudget)
    used += messageTokens(messages[--byBudget]);
  byBudget = keepPairs(messages, byBudget);
  const start = Math.min(byTurns, byBudget);
  return messages.map((m, i) => {
    if (i >= start || !hasResults(m)) return m;
    return { role: m.role, content: blocks(m).map((b) => (b.type === "tool_result" ? pruneResult(b) : b)) };
  });
}

function pruneResult(b: ToolResultBlock): ToolResultBlock {
  const text = resultText(b);
  if (!resultImages(b) && charLength(text) <= 200) return b;
  if (text.endsWith(PRUNED_NOTE)) return { ...b, content: text };
  const first = firstChars((text.split("\n").find((l) => l.trim()) ?? "").trim(), 160);
  const tail = b.is_error ? ` ... ${lastChars(text, 240)}` : "";
  return { ...b, content: `${first}${tail}\n${PRUNED_NOTE}` };
}

// ---- fitting ----

function dropOldImages(
  messages: ProviderMessage[],
  keepUserImages: number,
  keepScreenshotResults: number,
): ProviderMessage[] {
  let userLeft = keepUserImages;
  let shotsLeft = keepScreenshotResults;
  const out = [...messages];
  for (let i = out.length - 1; i >= 0; i--) {
    const m = out[i];
    if (typeof m.content === "string") continue;
    const next = [...m.content];
    let changed = false;
    for (let j = next.length - 1; j >= 0; j--) {
      const b = next[j];
      if (b.type === "image" && m.role === "user") {
        if (userLeft > 0) userLeft--;
        else {
          next[j] = { type: "text", text: OLD_IMAGE_NOTE };
          changed = true;
        }
      } else if (b.type === "tool_result" && resultImages(b) > 0) {
        const n = resultImages(b);
        if (n <= shotsLeft) shotsLeft -= n;
        else {
          shotsLeft = 0;
          next[j] = {
            ...b,
            content: (b.content as Array<TextBlock | { type: "image" }>).map<TextBlock>((p) =>
              p.type === "image" ? { type: "text" as const, text: OLD_SCREENSHOT_NOTE } : p,
            ),
          };
          changed = true;
        }
      }
    }
    if (changed) out[i] = { role: m.role, content: next };
  }
  return out;
}

function cutResults(messages: ProviderMessage[], limit: number, counted: Set<string>): ProviderMessage[] {
  return messages.map((m) => {
    if (!hasResults(m)) return m;
    return {
      role: m.role,
      content: blocks(m).map((b) => {
        if (b.type !== "tool_result") return b;
        if (typeof b.content === "string") {
          if (b.content.length <= limit) return b;
          counted.add(b.tool_use_id);
          return { ...b, content: cutHeadTail(b.content, limit, TOOL_CUT_NOTE) };
        }
        let touched = false;
        const content = b.content.map((p) => {
          if (p.type !== "text" || p.text.length <= limit) return p;
          touched = true;
          return { ...p, text: cutHeadTail(p.text, limit, TOOL_CUT_NOTE) };
        });
        if (touched) counted.add(b.tool_use_id);
        return { ...b, content };
      }),
    };
  });
}

function cutTexts(
  messages: ProviderMessage[],
  limit: number,
  keepIndex: number,
  counted: Set<string>,
): ProviderMessage[] {
  return messages.map((m, i) => {
    if (i === keepIndex) return m;
    if (typeof m.content === "string") {
      if (m.content.length <= limit) return m;
      counted.add(`${i}`);
      return { role: m.role, content: cutHeadTail(m.content, limit, TEXT_CUT_NOTE) };
    }
    return {
      role: m.role,
      content: m.content.map((b, j) => {
        if (b.type !== "text" || b.text.length <= limit) return b;
        counted.add(`${i}:${j}`);
        return { ...b, text: cutHeadTail(b.text, limit, TEXT_CUT_NOTE) };
      }),
    };
  });
}

export function fitMessagesToBudget(input: FitInput): FitResult {
  const aggressive = !!input.aggressive;
  const target = Math.floor(input.promptBudgetTokens * (aggressive ? 0.78 : 0.92)) - 512;
  const estimate = (messages: ProviderMessage[]) =>
    estimatePromptTokens({
      systemPrompt: input.systemPrompt,
      messages,
      tools: input.tools,
      calibrationFactor: input.calibrationFactor,
    });
  let messages = dropOldImages(input.messages, aggressive ? 1 : 4, aggressive ? 1 : 2);
  let omitted = 0;
  const cutResultIds = new Set<string>();
  const cutTextIds = new Set<string>();
  let est = estimate(messages);
  if (est > target) {
    const userIdx = messages.map((m, i) => (m.role === "user" ? i : -1)).filter((i) => i >= 0);
    const last = messages[messages.length - 1];
    const fromLast = aggressive && last && !hasResults(last);
    let start = fromLast ? (userIdx.at(-1) ?? 0) : (userIdx.at(-2) ?? 0);
    start = keepPairs(messages, start);
    if (start > 0) {
      omitted = start;
      messages = messages.slice(start);
      est = estimate(messages);
    }
  }
  for (const limit of aggressive ? [6_000, 3_000, 1_200, 600] : [12_000, 6_000, 3_000, 1_200]) {
    if (est <= target) break;
    messages = cutResults(messages, limit, cutResultIds);
    est = estimate(messages);
  }
  let latestUser = -1;
  for (let i = messages.length - 1; i >= 0; i--)
    if (isRealUser(messages[i])) {
      latestUser = i;
      break;
    }
  for (const limit of [8_000, 4_000, 2_000, 1_000]) {
    if (est <= target) break;
    messages = cutTexts(messages, limit, latestUser, cutTextIds);
    est = estimate(messages);
  }
  return {
    messages,
    estimatedPromptTokens: est,
    fits: est <= input.promptBudgetTokens,
    omittedMessageCount: omitted,
    truncatedToolResultCount: cutResultIds.size,
    truncatedTextCount: cutTextIds.size,
  };
}

const collapse = (s: string) => s.replace(/\s+/g, " ").trim();

function summarizeMessage(m: ProviderMessage): string {
  if (typeof m.content === "string") return firstChars(collapse(m.content), 500);
  return m.content
    .map((b) => {
      switch (b.type) {
        case "text":
          return `text: ${firstChars(collapse(b.text), 500)}`;
        case "tool_use":
          return `tool_use ${b.name}: ${firstChars(JSON.stringify(b.input ?? {}), 300)}`;
        case "image":
          return `image: ${b.source.media_type}`;
        case "tool_result":
          return `tool_result ${b.tool_use_id}: ${firstChars(collapse(resultText(b)), 500)}`;
      }
    })
    .join(" | ");
}

// After the aggressive pass failed: the older messages become one summary message.
export function emergencyTrim(input: FitInput): FitResult | null {
  if (input.messages.length <= 14) return null;
  const start = keepPairs(input.messages, input.messages.length - 12);
  const older = input.messages.slice(0, start);
  const lines = older.map((m, i) => `${i + 1}. ${m.role}: ${summarizeMessage(m)}`);
  const text = firstChars(`${EMERGENCY_INTRO}\n\n${lines.join("\n")}`, 6_000);
  const fitted = fitMessagesToBudget({
    ...input,
    messages: [{ role: "user", content: text }, ...input.messages.slice(start)],
    aggressive: true,
  });
  if (!fitted.fits) return null;
  return { ...fitted, omittedMessageCount: fitted.omittedMessageCount + older.length };
}
