// Anthropic messages API.
import { textOf, tryParseJson } from "../contract";
import { SseDecoder } from "./framing";
import { Watchdog, readChunks } from "./watchdog";
import type { ClientContext } from "./client-context";
import type { ContentBlock, ModelProviderClient, ModelStreamEvent, ModelStreamRequest, ProviderMessage } from "./types";
import { STREAM_CUT_OFF } from "./types";

type Json = Record<string, unknown>;
const EPHEMERAL = { type: "ephemeral" };

// The last block of the last message carries the cache marker (text content becomes one block).
function withCacheMarker(messages: ProviderMessage[]): Json[] {
  const out: Json[] = messages.map((m) => ({ role: m.role, content: m.content }));
  const last = out[out.length - 1];
  if (!last) return out;
  if (typeof last.content === "string") {
    if (last.content) last.content = [{ type: "text", text: last.content, cache_control: EPHEMERAL }];
  } else if (Array.isArray(last.content) && last.content.length) {
    const blocks = [...(last.content as ContentBlock[])] as unknown as Json[];
    blocks[blocks.length - 1] = { ...blocks[blocks.length - 1], cache_control: EPHEMERAL };
    last.content = blocks;
  }
  return out;
}

export function anthropicBody(req: ModelStreamRequest): Json {
  const body: Json = {
    model: req.model,
    messages: withCacheMarker(req.messages),
    max_tokens: req.maxOutputTokens ?? 8192,
    stream: true,
  };
  if (req.systemPrompt) body.system = [{ type: "text", text: req.systemPrompt, cache_control: EPHEMERAL }];
  if (req.tools.length)
    body.tools = req.tools.map((t, i) => {
      const def: Json = { name: t.name, description: t.description, input_schema: t.input_schema };
      if (i === req.tools.length - 1) def.cache_control = EPHEMERAL;
      return def;
    });
  return body;
}

export class AnthropicStreamParser {
  private startUsage = { input: 0, cacheRead: 0, cacheCreation: 0 };
  private toolByIndex = new Map<number, string>();
  private currentTool: string | null = null;
  private stopped = false;
  private errored = false;

  constructor(private readonly emit: (e: ModelStreamEvent) => void) {}

  data(text: string): void {
    const ev = tryParseJson(text) as Json | undefined;
    if (!ev || typeof ev !== "object") return;
    try {
      this.event(ev);
    } catch {
      /* skipped */
    }
  }

  private event(ev: Json): void {
    const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
    switch (ev.type) {
      case "message_start": {
        const u = ((ev.message as Json | undefined)?.usage ?? {}) as Json;
        this.startUsage = {
          input: num(u.input_tokens),
          cacheRead: num(u.cache_read_input_tokens),
          cacheCreation: num(u.cache_creation_input_tokens),
        };
        break;
      }
      case "content_block_start": {
        const b = (ev.content_block ?? {}) as Json;
        if (b.type === "tool_use" && typeof b.id === "string") {
          this.toolByIndex.set(Number(ev.index), b.id);
          this.currentTool = b.id;
          this.emit({ type: "tool_use_start", id: b.id, name: textOf(b.name ?? "") });
        }
        break;
      }
      case "content_block_delta": {
        const d = (ev.delta ?? {}) as Json;
        if (d.type === "text_delta" && typeof d.text === "string") this.emit({ type: "text_delta", delta: d.text });
        else if (d.type === "thinking_delta" && typeof d.thinking === "string")
          this.emit({ type: "reasoning_delta", delta: d.thinking });
        else if (d.type === "input_json_delta" && typeof d.partial_json === "string") {
          const id = this.toolByIndex.get(Number(ev.index)) ?? this.currentTool;
          if (id) this.emit({ type: "tool_use_delta", id, delta: d.partial_json });
        }
        break;
      }
      case "content_block_stop": {
        const id = this.toolByIndex.get(Number(ev.index));
        if (id) {
          this.toolByIndex.delete(Number(ev.index));
          this.emit({ type: "tool_use_end", id, input: {} });
        }
        break;
      }
      case "message_delta": {
        const u = ev.usage as Json | undefined;
        if (u && typeof u === "object") {
          const cacheRead =
            typeof u.cache_read_input_tokens === "number" ? u.cache_read_input_tokens : this.startUsage.cacheRead;
          const cacheCreation =
            typeof u.cache_creation_input_tokens === "number"
              ? u.cache_creation_input_tokens
              : this.startUsage.cacheCreation;
          const input = typeof u.input_tokens === "number" ? u.input_tokens : this.startUsage.input;
          const stop = (ev.delta as Json | undefined)?.stop_reason;
          this.emit({
            type: "message_complete",
            ...(typeof stop === "string" ? { finishReason: stop } : {}),
            usage: {
              input_tokens: input + cacheRead + cacheCreation,
              output_tokens: num(u.output_tokens),
              cache_read_input_tokens: cacheRead,
              cache_creation_input_tokens: cacheCreation,
            },
          });
        }
        break;
      }
      case "message_stop":
        this.stopped = true;
        this.emit({ type: "message_complete" });
        break;
      case "error": {
        this.errored = true;
        const m = (ev.error as Json | undefined)?.message;
        this.emit({ type: "error", message: typeof m === "string" && m ? m : "Unknown error" });
        break;
      }
    }
  }

  // The stream has ended: without its "message_stop" (and without an error the provider reported)
  // the answer was cut off.
  end(): void {
    if (!this.stopped && !this.errored) this.emit({ type: "error", message: STREAM_CUT_OFF });
  }
}

export function createAnthropicClient(ctx: ClientContext): ModelProviderClient {
  const headers = () => ({
    "Content-Type": "application/json",
    "x-api-key": ctx.apiKey,
    "anthropic-version": "2023-06-01",
    "anthropic-dangerous-direct-browser-access": "true",
  });
  return {
    async stream(req) {
      const dog = new Watchdog(ctx.env, ctx.transport, ctx.base, ctx.isLocal, ctx.timings, req.signal);
      try {
        let res;
        try {
          res = await ctx.fetch(`${ctx.base}/v1/messages`, {
            method: "POST",
            headers: headers(),
            body: JSON.stringify(anthropicBody(req)),
            signal: dog.signal,
          });
        } catch (err) {
          if (dog.timedOut) return req.onEvent({ type: "error", message: dog.timeoutMessage! });
          throw err;
        }
        dog.activity();
        if (!res.ok) {
          const text = await res.text().catch(() => "");
          return req.onEvent({ type: "error", message: `Anthropic API error ${res.status}: ${text}` });
        }
        if (!res.body) return req.onEvent({ type: "error", message: "No response body" });
        const parser = new AnthropicStreamParser(req.onEvent);
        const sse = new SseDecoder();
        try {
          await readChunks(res.body, dog, (bytes) => {
            for (const ev of sse.push(bytes)) parser.data(ev.data);
          });
        } catch (err) {
          if (dog.timedOut) return req.onEvent({ type: "error", message: dog.timeoutMessage! });
          throw err;
        }
        for (const ev of sse.end()) parser.data(ev.data);
        parser.end();
      } finally {
        dog.dispose();
      }
    },
    async listModels() {
      const res = await ctx.fetch(`${ctx.base}/v1/models`, { method: "GET", headers: headers() });
      if (!res.ok) {
        const text = await res.text().catch(() => "");
        throw new Error(`Anthropic API error ${res.status}: ${text || res.statusText}`);
      }
      const body = await res.json<{ data?: Array<{ id?: unknown }> }>();
      return (Array.isArray(body.data) ? body.data : [])
        .map((d) => d.id)
        .filter((x): x is string => typeof x === "string")
        .sort();
    },
  };
}
