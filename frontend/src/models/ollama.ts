// Ollama chat (newline-delimited JSON), with the back-end's non-streaming call as the fallback
// when the webview cannot reach the server itself.
import { asRecord, textOf, tryParseJson } from "../contract";
import { NdjsonDecoder } from "./framing";
import { openaiTools } from "./openai";
import { Watchdog, errorText, readChunks } from "./watchdog";
import { urlForLog } from "./kinds";
import type { ClientContext } from "./client-context";
import type { ContentBlock, ModelProviderClient, ModelStreamEvent, ModelStreamRequest, ProviderMessage } from "./types";
import { STREAM_CUT_OFF } from "./types";

type Json = Record<string, unknown>;

export function toOllamaMessages(messages: ProviderMessage[], systemPrompt?: string): Json[] {
  const out: Json[] = [];
  const toolNames = new Map<string, string>();
  if (systemPrompt) out.push({ role: "system", content: systemPrompt });
  for (const m of messages) {
    if (typeof m.content === "string") {
      out.push({ role: m.role, content: m.content });
      continue;
    }
    if (m.role === "assistant") {
      const text = m.content
        .filter((b) => b.type === "text")
        .map((b) => (b as { text: string }).text)
        .join("\n");
      const calls = m.content.filter((b): b is Extract<ContentBlock, { type: "tool_use" }> => b.type === "tool_use");
      for (const c of calls) toolNames.set(c.id, c.name);
      if (!text && calls.length === 0) continue;
      const msg: Json = { role: "assistant", content: text };
      if (calls.length)
        msg.tool_calls = calls.map((c, index) => ({
          type: "function",
          function: { index, name: c.name, arguments: c.input ?? {} },
        }));
      out.push(msg);
      continue;
    }
    let texts: string[] = [];
    let images: string[] = [];
    const flush = () => {
      if (!texts.length && !images.length) return;
      const msg: Json = { role: "user", content: texts.length ? texts.join("\n") : "Attached image." };
      if (images.length) msg.images = images;
      out.push(msg);
      texts = [];
      images = [];
    };
    for (const b of m.content) {
      if (b.type === "text") texts.push(b.text);
      else if (b.type === "image") images.push(b.source.data);
      else if (b.type === "tool_result") {
        flush();
        const blocks = typeof b.content === "string" ? [{ type: "text" as const, text: b.content }] : b.content;
        const msg: Json = {
          role: "tool",
          content: blocks
            .filter((x) => x.type === "text")
            .map((x) => (x as { text: string }).text)
            .join("\n"),
        };
        const name = toolNames.get(b.tool_use_id);
        if (name) msg.tool_name = name;
        out.push(msg);
        const shots = blocks.filter((x) => x.type === "image").map((x) => x.source.data);
        if (shots.length)
          out.push({ role: "user", content: `Screenshot returned by tool ${b.tool_use_id}.`, images: shots });
      }
    }
    flush();
  }
  return out;
}

export function ollamaBody(req: ModelStreamRequest, stream: boolean): Json {
  const body: Json = { model: req.model, messages: toOllamaMessages(req.messages, req.systemPrompt), stream };
  if (typeof req.contextWindowTokens === "number" && req.contextWindowTokens > 0)
    body.options = { num_ctx: Math.round(req.contextWindowTokens) };
  if (req.tools.length) body.tools = openaiTools(req.tools);
  return body;
}

function replay(obj: Json, emit: (e: ModelStreamEvent) => void): void {
  const msg = (obj.message ?? {}) as Json;
  if (typeof msg.content === "string" && msg.content) emit({ type: "text_delta", delta: msg.content });
  if (Array.isArray(msg.tool_calls)) {
    for (const tc of msg.tool_calls as Json[]) {
      const fn = (tc.function ?? {}) as Json;
      const id = crypto.randomUUID();
      let input = fn.arguments;
      if (typeof input === "string") {
        const parsed = tryParseJson(input);
        input = parsed === undefined ? {} : parsed;
      }
      emit({ type: "tool_use_start", id, name: textOf(fn.name ?? "") });
      emit({
        type: "tool_use_end",
        id,
        input: input && typeof input === "object" && !Array.isArray(input) ? (input as Json) : {},
      });
    }
  }
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function rewriteOllamaError(text: string, rawBase: string): string {
  const base = urlForLog(rawBase);
  if (text.includes("error sending request") || text.includes("Connection refused"))
    return `Cannot connect to Ollama at ${base}. Make sure Ollama is running (ollama serve).`;
  if (text.includes("not allowed on the configured scope"))
    return `URL not allowed: ${base}. Check your Ollama base URL in provider settings.`;
  return text;
}

export function createOllamaClient(ctx: ClientContext): ModelProviderClient {
  const { base } = ctx;
  async function fallback(req: ModelStreamRequest): Promise<void> {
    let answer: Json;
    try {
      answer = await ctx.transport.invoke("chat_ollama", { baseUrl: base, request: ollamaBody(req, false) });
    } catch (err) {
      if (req.signal?.aborted) throw err;
      return req.onEvent({ type: "error", message: rewriteOllamaError(errorText(err), base) });
    }
    if (req.signal?.aborted) {
      const e = new Error("Request cancelled");
      e.name = "AbortError";
      throw e;
    }
    replay(answer, req.onEvent);
    if (answer.done !== false)
      req.onEvent({
        type: "message_complete",
        usage: { input_tokens: num(answer.prompt_eval_count), output_tokens: num(answer.eval_count) },
      });
  }
  return {
    async stream(req) {
      const dog = new Watchdog(ctx.env, ctx.transport, base, true, ctx.timings, req.signal);
      try {
        let res;
        try {
          res = await ctx.fetch(`${base}/api/chat`, {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify(ollamaBody(req, true)),
            signal: dog.signal,
          });
        } catch (err) {
          if (dog.timedOut) return req.onEvent({ type: "error", message: dog.timeoutMessage! });
          if (dog.callerAborted) throw err;
          dog.dispose();
          return await fallback(req);
        }
        dog.activity();
        if (res.status === 403) {
          await res.body.cancel().catch(() => {});
          dog.dispose();
          return await fallback(req);
        }
        if (!res.ok) {
          const text = await res.text().catch(() => "");
          return req.onEvent({ type: "error", message: `Ollama error ${res.status}: ${text}` });
        }
        const lines = new NdjsonDecoder();
        // The stream ends with a line whose "done" is true; one that stops before it was cut off,
        // unless the server said why in an "error" line.
        let finished = false;
        const handle = (obj: unknown) => {
          if (!obj || typeof obj !== "object") return;
          const o = obj as Json;
          if (typeof o.error === "string" && o.error) {
            finished = true;
            req.onEvent({ type: "error", message: `Ollama error: ${o.error}` });
            return;
          }
          replay(o, req.onEvent);
          if (o.done === true) {
            finished = true;
            req.onEvent({
              type: "message_complete",
              usage: { input_tokens: num(o.prompt_eval_count), output_tokens: num(o.eval_count) },
            });
          }
        };
        try {
          await readChunks(res.body, dog, (bytes) => lines.push(bytes).forEach(handle));
        } catch (err) {
          if (dog.timedOut) return req.onEvent({ type: "error", message: dog.timeoutMessage! });
          if (dog.callerAborted) throw err;
          return req.onEvent({ type: "error", message: errorText(err) });
        }
        lines.end().forEach(handle);
        if (!finished) req.onEvent({ type: "error", message: STREAM_CUT_OFF });
      } finally {
        dog.dispose();
      }
    },
    async listModels() {
      try {
        const ids = await ctx.transport.invoke("list_ollama_models", { baseUrl: base });
        const list = Array.isArray(ids)
          ? ids.map((x) => (typeof x === "string" ? x : textOf(asRecord(x).name ?? ""))).filter(Boolean)
          : [];
        return list.sort();
      } catch (err) {
        throw new Error(rewriteOllamaError(errorText(err), base));
      }
    },
  };
}
