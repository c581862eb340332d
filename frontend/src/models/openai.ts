// OpenAI-compatible chat completions (types openai, openrouter, mlx and the managed llama.cpp).
import { textOf, tryParseJson } from "../contract";
import type { HttpInit, HttpResponse } from "../platform";
import { SseDecoder } from "./framing";
import { ToolIdShortener } from "./tool-ids";
import { Watchdog, errorText, readChunks } from "./watchdog";
import { urlForLog } from "./kinds";
import type { ClientContext } from "./client-context";
import type {
  ContentBlock,
  ModelProviderClient,
  ModelStreamEvent,
  ModelStreamRequest,
  ModelUsage,
  ProviderMessage,
  ToolDefinition,
} from "./types";
import { STREAM_CUT_OFF } from "./types";

type Json = Record<string, unknown>;

export function openaiEndpoint(base: string, path: "chat/completions" | "models"): string {
  return /\/v\d+$/.test(base) ? `${base}/${path}` : `${base}/v1/${path}`;
}

export function openaiTools(tools: ToolDefinition[]): Json[] {
  return tools.map((t) => ({
    type: "function",
    function: { name: t.name, description: t.description, parameters: t.input_schema },
  }));
}

function resultText(content: string | ContentBlock[]): string {
  if (typeof content === "string") return content;
  return content
    .filter((b) => b.type === "text")
    .map((b) => (b as { text: string }).text)
    .join("\n");
}

// Provider messages in the chat-completions form.
export function toOpenAiMessages(
  messages: ProviderMessage[],
  systemPrompt: string | undefined,
  ids: ToolIdShortener,
): Json[] {
  const out: Json[] = [];
  if (systemPrompt) out.push({ role: "system", content: systemPrompt });
  for (const m of messages) {
    if (typeof m.content === "string") {
      out.push({ role: m.role, content: m.content });
      continue;
    }
    if (m.role === "assistant") {
      const texts = m.content.filter((b) => b.type === "text").map((b) => (b as { text: string }).text);
      const calls = m.content.filter((b): b is Extract<ContentBlock, { type: "tool_use" }> => b.type === "tool_use");
      const msg: Json = {
        role: "assistant",
        content:
          texts.length === 0 ? null : texts.length === 1 ? texts[0] : texts.map((text) => ({ type: "text", text })),
      };
      if (calls.length)
        msg.tool_calls = calls.map((c) => ({
          id: ids.short(c.id),
          type: "function",
          function: { name: c.name, arguments: JSON.stringify(c.input ?? {}) },
        }));
      out.push(msg);
      continue;
    }
    let parts: Json[] = [];
    const screenshots: Json[] = [];
    const flush = () => {
      if (parts.length === 0) return;
      out.push({ role: "user", content: parts.length === 1 && parts[0].type === "text" ? parts[0].text : parts });
      parts = [];
    };
    for (const b of m.content) {
      if (b.type === "text") parts.push({ type: "text", text: b.text });
      else if (b.type === "image")
        parts.push({ type: "image_url", image_url: { url: `data:${b.source.media_type};base64,${b.source.data}` } });
      else if (b.type === "tool_result") {
        flush();
        const id = ids.short(b.tool_use_id);
        out.push({ role: "tool", tool_call_id: id, content: resultText(b.content) });
        if (Array.isArray(b.content)) {
          for (const img of b.content) {
            if (img.type !== "image") continue;
            const first = !screenshots.some((s) => (s as { _tool?: string })._tool === id);
            screenshots.push({
              _tool: id,
              type: "text",
              text: `${first ? "Screenshot" : "Additional screenshot"} returned by tool ${id}:`,
            });
            screenshots.push({
              type: "image_url",
              image_url: { url: `data:${img.source.media_type};base64,${img.source.data}` },
            });
          }
        }
      }
    }
    flush();
    if (screenshots.length) out.push({ role: "user", content: screenshots.map(({ _tool, ...rest }) => rest) });
  }
  return out;
}

export function openaiBody(req: ModelStreamRequest, ids: ToolIdShortener, withUsage: boolean): Json {
  const body: Json = {
    model: req.model,
    messages: toOpenAiMessages(req.messages, req.systemPrompt, ids),
    stream: true,
  };
  if (withUsage) body.stream_options = { include_usage: true };
  if (req.responseFormat?.type === "json_schema")
    body.response_format = {
      type: "json_schema",
      json_schema: {
        name: req.responseFormat.name,
        strict: req.responseFormat.strict,
        schema: req.responseFormat.schema,
      },
    };
  if (req.tools.length) body.tools = openaiTools(req.tools);
  return body;
}

const REJECT_WORDS = ["unknown", "unrecognized", "unsupported", "not supported", "unexpected", "invalid", "extra"];

export function rejectsUsageOption(status: number, body: string): boolean {
  if (status < 400 || status >= 500) return false;
  const t = body.toLowerCase();
  return (t.includes("stream_options") || t.includes("include_usage")) && REJECT_WORDS.some((w) => t.includes(w));
}

// The chat-completions stream as provider-neutral events.
export class OpenAiStreamParser {
  private calls = new Map<string, { name: string; args: string }>();
  private byIndex = new Map<number, string>();
  private ended = false;
  private finishReason: string | null = null;
  private usage: ModelUsage | null = null;
  private completed = false;
  private errored = false;

  constructor(private readonly emit: (e: ModelStreamEvent) => void) {}

  data(text: string): void {
    const chunk = tryParseJson(text) as Json | undefined;
    if (!chunk || typeof chunk !== "object") return;
    try {
      this.chunk(chunk);
    } catch {
      /* an event that cannot be read is skipped */
    }
  }

  private chunk(chunk: Json): void {
    if (chunk.error) {
      const e = chunk.error as Json;
      const parts = [
        typeof e.message === "string" ? e.message : "",
        e.type ? `type=${textOf(e.type)}` : "",
        e.code ? `code=${textOf(e.code)}` : "",
      ].filter(Boolean);
      this.errored = true;
      this.emit({ type: "error", message: parts.length ? parts.join(" ") : "Unknown provider stream error" });
      return;
    }
    const u = chunk.usage as Json | undefined | null;
    if (u && typeof u === "object")
      this.usage = { input_tokens: Number(u.prompt_tokens) || 0, output_tokens: Number(u.completion_tokens) || 0 };
    const choices = Array.isArray(chunk.choices) ? (chunk.choices as Json[]) : [];
    const choice = choices[0];
    if (!choice) {
      if (this.finishReason !== null && this.usage) this.complete();
      return;
    }
    const delta = (choice.delta ?? {}) as Json;
    if (typeof delta.reasoning_content === "string" && delta.reasoning_content)
      this.emit({ type: "reasoning_delta", delta: delta.reasoning_content });
    if (typeof delta.content === "string" && delta.content) this.emit({ type: "text_delta", delta: delta.content });
    if (Array.isArray(delta.tool_calls)) {
      for (const tc of delta.tool_calls as Json[]) {
        const fn = (tc.function ?? {}) as Json;
        const index = typeof tc.index === "number" ? tc.index : 0;
        let id = typeof tc.id === "string" && tc.id ? tc.id : undefined;
        if (id && typeof fn.name === "string" && fn.name && !this.calls.has(id)) {
          this.calls.set(id, { name: fn.name, args: "" });
          this.byIndex.set(index, id);
          this.emit({ type: "tool_use_start", id, name: fn.name });
        }
        id = id && this.calls.has(id) ? id : this.byIndex.get(index);
        if (id && typeof fn.arguments === "string" && fn.arguments) {
          this.calls.get(id)!.args += fn.arguments;
          this.emit({ type: "tool_use_delta", id, delta: fn.arguments });
        }
      }
    }
    if (typeof choice.finish_reason === "string" && choice.finish_reason) {
      this.finishReason = choice.finish_reason;
      this.endCalls();
      if (this.usage) this.complete();
    }
  }

  private endCalls(): void {
    if (this.ended) return;
    this.ended = true;
    for (const [id, call] of this.calls) {
      const parsed = tryParseJson(call.args.trim() ? call.args : "{}");
      if (parsed && typeof parsed === "object" && !Array.isArray(parsed))
        this.emit({ type: "tool_use_end", id, input: parsed as Json });
      else
        this.emit({
          type: "error",
          message:
            "The model returned malformed tool call arguments that could not be parsed. code=malformed_tool_call",
        });
    }
  }

  private complete(): void {
    if (this.completed) return;
    this.completed = true;
    const e: ModelStreamEvent = { type: "message_complete" };
    if (this.finishReason !== null) e.finishReason = this.finishReason;
    if (this.usage) e.usage = this.usage;
    this.emit(e);
  }

  // The stream has ended; `done` says whether its "[DONE]" mark came. Without that mark and without
  // a finish reason the provider stopped sending mid-answer (unless it reported an error), which is
  // a failure, not a finished answer; the usage it sent still counts.
  end(done: boolean): void {
    if (this.finishReason !== null) this.endCalls();
    else if (!done && !this.errored) this.emit({ type: "error", message: STREAM_CUT_OFF });
    if (!this.completed && (this.finishReason !== null || this.usage)) this.complete();
  }
}

export interface OpenAiOptions {
  extraHeaders?: Record<string, string>;
  modelFilter?: (id: string) => boolean;
}

export function createOpenAiClient(ctx: ClientContext, opts: OpenAiOptions = {}): ModelProviderClient {
  const { base, apiKey } = ctx;
  const headers = (): Record<string, string> => {
    const h: Record<string, string> = { "Content-Type": "application/json" };
    if (apiKey.trim()) h.Authorization = `Bearer ${apiKey.trim()}`;
    return { ...h, ...opts.extraHeaders };
  };
  return {
    async stream(req) {
      const ids = new ToolIdShortener();
      const url = openaiEndpoint(base, "chat/completions");
      const dog = new Watchdog(ctx.env, ctx.transport, base, ctx.isLocal, ctx.timings, req.signal);
      try {
        let res: HttpResponse | null = null;
        for (const withUsage of [true, false]) {
          const init: HttpInit = {
            method: "POST",
            headers: headers(),
            body: JSON.stringify(openaiBody(req, ids, withUsage)),
            signal: dog.signal,
          };
          try {
            res = await ctx.fetch(url, init);
          } catch (err) {
            if (dog.timedOut) return req.onEvent({ type: "error", message: dog.timeoutMessage! });
            if (dog.callerAborted) throw err;
            const text = errorText(err);
            if (
              text.includes("error sending request") ||
              text.includes("Connection refused") ||
              /could(n't| not) connect/i.test(text)
            )
              return req.onEvent({
                type: "error",
                message: `Cannot connect to the provider at ${urlForLog(base)}. Check your connection and base URL.`,
              });
            return req.onEvent({ type: "error", message: text });
          }
          dog.activity();
          if (res.ok) break;
          const text = await res.text().catch(() => "");
          if (withUsage && rejectsUsageOption(res.status, text)) continue;
          return req.onEvent({ type: "error", message: `OpenAI API error ${res.status}: ${text}` });
        }
        const parser = new OpenAiStreamParser(req.onEvent);
        const sse = new SseDecoder();
        try {
          await readChunks(res!.body, dog, (bytes) => {
            for (const ev of sse.push(bytes)) parser.data(ev.data);
          });
        } catch (err) {
          if (dog.timedOut) return req.onEvent({ type: "error", message: dog.timeoutMessage! });
          if (dog.callerAborted) throw err;
          return req.onEvent({ type: "error", message: errorText(err) });
        }
        for (const ev of sse.end()) parser.data(ev.data);
        parser.end(sse.done);
      } finally {
        dog.dispose();
      }
    },
    async listModels() {
      const res = await ctx.fetch(openaiEndpoint(base, "models"), { method: "GET", headers: headers() });
      if (!res.ok) {
        const text = await res.text().catch(() => "");
        throw new Error(`OpenAI API error ${res.status}: ${text || res.statusText}`);
      }
      const body = await res.json<{ data?: Array<{ id?: unknown }> }>();
      const ids = (Array.isArray(body.data) ? body.data : [])
        .map((d) => d.id)
        .filter((x): x is string => typeof x === "string");
      return ids.filter((id) => !opts.modelFilter || opts.modelFilter(id)).sort();
    },
  };
}
