// A model client that replays scripted event lists, one per request, and records the requests.
import type { ModelProviderClient, ModelStreamEvent, ModelStreamRequest } from "../../src/models/types";

export type Reply =
  ModelStreamEvent[] | ((req: ModelStreamRequest) => ModelStreamEvent[] | Promise<ModelStreamEvent[]>) | Error;

export class ScriptedProvider implements ModelProviderClient {
  requests: ModelStreamRequest[] = [];
  constructor(
    public replies: Reply[],
    public fallback: Reply | null = null,
  ) {}

  async listModels(): Promise<string[]> {
    return ["m"];
  }

  async stream(req: ModelStreamRequest): Promise<void> {
    this.requests.push({ ...req, messages: JSON.parse(JSON.stringify(req.messages)) });
    const r = this.replies.shift() ?? this.fallback;
    if (!r) throw new Error("no scripted reply left");
    if (r instanceof Error) throw r;
    const events = typeof r === "function" ? await r(req) : r;
    for (const e of events) {
      if (req.signal?.aborted) {
        const err = new Error("aborted");
        err.name = "AbortError";
        throw err;
      }
      req.onEvent(e);
      await Promise.resolve();
    }
  }
}

export const text = (t: string, finishReason = "stop"): ModelStreamEvent[] => [
  { type: "text_delta", delta: t },
  { type: "message_complete", finishReason, usage: { input_tokens: 10, output_tokens: 2 } },
];

export const call = (id: string, name: string, input: unknown, pre = ""): ModelStreamEvent[] => [
  ...(pre ? [{ type: "text_delta", delta: pre } as ModelStreamEvent] : []),
  { type: "tool_use_start", id, name },
  { type: "tool_use_delta", id, delta: JSON.stringify(input) },
  { type: "tool_use_end", id, input: {} },
  { type: "message_complete", finishReason: "tool_calls" },
];

export const calls = (list: Array<[string, string, unknown]>): ModelStreamEvent[] => [
  ...list.flatMap(([id, name, input]) => [
    { type: "tool_use_start", id, name } as ModelStreamEvent,
    { type: "tool_use_end", id, input } as ModelStreamEvent,
  ]),
  { type: "message_complete", finishReason: "tool_calls" },
];
