// A scripted model server on loopback for front-end tests: OpenAI-style chat completions (SSE with
// tool-call deltas and usage), Anthropic-style messages (SSE), Ollama chat (NDJSON), plus a plain
// SSE feed for transport tests. Failure modes: stall, 401, 403, 429 and a body cut off mid-way.
//
// In-process: `const s = await startModelServer(); s.script = {...}; s.mode = "429"; await s.close()`.
// As a program: prints {"port":N} and serves until stdin closes.
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createTlsServer } from "node:https";

export const DEFAULT_SCRIPT = {
  model: "scripted-model",
  text: "Hello from the scripted model.",
  chunkChars: 8,
  toolCall: null, // { id, name, arguments (object) }
  usage: { input: 12, output: 7 },
};

function pieces(text, size) {
  const out = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out;
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => {
      const text = Buffer.concat(parts).toString("utf8");
      try {
        resolve(text ? JSON.parse(text) : {});
      } catch {
        resolve({ unparsable: text });
      }
    });
  });
}

// ---- the three formats ----

function openaiEvents(script, includeUsage) {
  const id = "chatcmpl-scripted";
  const base = { id, object: "chat.completion.chunk", created: 1700000000, model: script.model };
  const chunk = (delta, finish = null) => ({ ...base, choices: [{ index: 0, delta, finish_reason: finish, logprobs: null }] });
  const events = [chunk({ role: "assistant", content: "" })];
  for (const p of pieces(script.text, script.chunkChars)) events.push(chunk({ content: p }));
  if (script.toolCall) {
    const args = JSON.stringify(script.toolCall.arguments ?? {});
    events.push(chunk({ tool_calls: [{ index: 0, id: script.toolCall.id, type: "function", function: { name: script.toolCall.name, arguments: "" } }] }));
    for (const p of pieces(args, 5)) events.push(chunk({ tool_calls: [{ index: 0, function: { arguments: p } }] }));
  }
  events.push(chunk({}, script.toolCall ? "tool_calls" : "stop"));
  if (includeUsage) {
    const u = script.usage;
    events.push({ ...base, choices: [], usage: { prompt_tokens: u.input, completion_tokens: u.output, total_tokens: u.input + u.output } });
  }
  return events.map((e) => `data: ${JSON.stringify(e)}\n\n`).concat(["data: [DONE]\n\n"]);
}

function anthropicEvents(script) {
  const sse = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
  const u = script.usage;
  const out = [
    sse("message_start", {
      message: { id: "msg_scripted", type: "message", role: "assistant", model: script.model, content: [], stop_reason: null,
        stop_sequence: null, usage: { input_tokens: u.input, output_tokens: 1 } },
    }),
    sse("content_block_start", { index: 0, content_block: { type: "text", text: "" } }),
    sse("ping", {}),
  ];
  for (const p of pieces(script.text, script.chunkChars)) out.push(sse("content_block_delta", { index: 0, delta: { type: "text_delta", text: p } }));
  out.push(sse("content_block_stop", { index: 0 }));
  if (script.toolCall) {
    out.push(sse("content_block_start", { index: 1, content_block: { type: "tool_use", id: script.toolCall.id, name: script.toolCall.name, input: {} } }));
    for (const p of pieces(JSON.stringify(script.toolCall.arguments ?? {}), 5))
      out.push(sse("content_block_delta", { index: 1, delta: { type: "input_json_delta", partial_json: p } }));
    out.push(sse("content_block_stop", { index: 1 }));
  }
  out.push(sse("message_delta", { delta: { stop_reason: script.toolCall ? "tool_use" : "end_turn", stop_sequence: null }, usage: { output_tokens: u.output } }));
  out.push(sse("message_stop", {}));
  return out;
}

function ollamaLines(script) {
  const created_at = "2026-01-01T00:00:00Z";
  const lines = pieces(script.text, script.chunkChars).map((p) => ({ model: script.model, created_at, message: { role: "assistant", content: p }, done: false }));
  if (script.toolCall)
    lines.push({ model: script.model, created_at, message: { role: "assistant", content: "", tool_calls: [{ function: { name: script.toolCall.name, arguments: script.toolCall.arguments ?? {} } }] }, done: false });
  lines.push({ model: script.model, created_at, message: { role: "assistant", content: "" }, done: true, done_reason: "stop",
    prompt_eval_count: script.usage.input, eval_count: script.usage.output });
  return lines.map((l) => JSON.stringify(l) + "\n");
}

// ---- the server ----

// `tls`: {key, cert} file paths to serve HTTPS instead of HTTP.
export async function startModelServer({ port = 0, tls = null } = {}) {
  const state = {
    script: { ...DEFAULT_SCRIPT },
    mode: "ok", // ok | stall | 401 | 403 | 429 | cutoff | reject-stream-options | 403-stream
    // Scripts for the next streaming requests, one each, before `script` applies again; a script may
    // set `chunkDelayMs` to space its pieces out, `when` to wait for a request that holds a text and
    // `endAfter` to end its answer cleanly after that many pieces (without the end mark).
    // Another process sets both with POST /__control.
    queue: [],
    requests: [],
    // Local runtime facts for context-size probes (llama.cpp /slots /props and model arguments,
    // Ollama /api/ps and /api/show); an absent one answers 404.
    runtime: { slots: null, props: null, modelArgs: null, ps: null, show: null },
    written: 0, // bytes written by the plain SSE feed, to see that a cancel stops it
    feedClosed: false,
  };
  const sockets = new Set();

  function errorFor(kind, res, format) {
    const status = Number(kind);
    const anthropicTypes = { 401: "authentication_error", 403: "permission_error", 429: "rate_limit_error" };
    const message = { 401: "invalid api key", 403: "forbidden", 429: "rate limited" }[status];
    const headers = { "content-type": "application/json" };
    if (status === 429) headers["retry-after"] = "1";
    res.writeHead(status, headers);
    if (format === "anthropic") res.end(JSON.stringify({ type: "error", error: { type: anthropicTypes[status], message } }));
    else if (format === "ollama") res.end(JSON.stringify({ error: message }));
    else res.end(JSON.stringify({ error: { message, type: status === 429 ? "rate_limit_exceeded" : "invalid_request_error", code: null } }));
  }

  // `endAfter`: the response ends cleanly after that many pieces, before the format's end mark.
  async function stream(res, parts, contentType, mode, delayMs = 0, endAfter = null) {
    res.writeHead(200, { "content-type": contentType, "cache-control": "no-cache" });
    if (mode === "stall") {
      res.write(parts[0]);
      return; // never ends; the client's watchdog must give up
    }
    const upTo =
      mode === "cutoff" ? Math.max(1, Math.floor(parts.length / 2)) : Math.min(parts.length, endAfter ?? parts.length);
    for (let i = 0; i < upTo; i++) {
      if (res.destroyed) return;
      res.write(parts[i]);
      await new Promise((r) => (delayMs > 0 ? setTimeout(r, delayMs) : setImmediate(r)));
    }
    if (mode === "cutoff") res.socket?.destroy();
    else res.end();
  }

  // A plain SSE feed: `bytes` of payload in `events` events, written as fast as the reader takes them,
  // or `gap` milliseconds apart.
  async function feed(req, res, url) {
    const total = Number(url.searchParams.get("bytes") ?? 1048576);
    const events = Math.max(1, Number(url.searchParams.get("events") ?? 100));
    const per = Math.max(1, Math.floor(total / events));
    const gap = Number(url.searchParams.get("gap") ?? 0);
    state.written = 0;
    state.feedClosed = false;
    res.on("close", () => (state.feedClosed = true));
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    for (let i = 0; i < events && !state.feedClosed; i++) {
      const line = `id: ${i}\ndata: ${String(i).padStart(8, "0")}${"x".repeat(Math.max(0, per - 8))}\n\n`;
      state.written += Buffer.byteLength(line);
      if (!res.write(line))
        await new Promise((r) => {
          const go = () => {
            res.off("drain", go);
            res.off("close", go);
            r();
          };
          res.on("drain", go);
          res.on("close", go);
        });
      await new Promise((r) => (gap > 0 ? setTimeout(r, gap) : setImmediate(r)));
    }
    if (!state.feedClosed) res.end();
  }

  const handler = async (req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const body = req.method === "POST" ? await readBody(req) : {};
    state.requests.push({ method: req.method, path: url.pathname, headers: req.headers, body });
    if (req.method === "POST" && url.pathname === "/__control") {
      if (body.script) state.script = { ...DEFAULT_SCRIPT, ...body.script };
      if (Array.isArray(body.queue)) state.queue = body.queue.map((q) => ({ ...state.script, ...q }));
      if (typeof body.mode === "string") state.mode = body.mode;
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify({ queued: state.queue.length }));
    }
    if (req.method === "GET" && url.pathname === "/__requests") {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify(state.requests.filter((r) => !r.path.startsWith("/__")).map((r) => ({ method: r.method, path: r.path, body: r.body }))));
    }
    const s = state.script;
    // A request may choose its own mode (from another process): header or query parameter.
    const mode = String(req.headers["x-scripted-mode"] ?? url.searchParams.get("mode") ?? state.mode);
    if (req.method === "GET" && url.pathname === "/sse") return feed(req, res, url);
    if (req.method === "GET" && url.pathname === "/sse-stats") {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify({ written: state.written, closed: state.feedClosed }));
    }
    const rt = state.runtime;
    const probe = { "/slots": rt.slots, "/props": rt.props, "/api/ps": rt.ps, "/api/show": rt.show }[url.pathname];
    if (url.pathname in { "/slots": 1, "/props": 1, "/api/ps": 1, "/api/show": 1 }) {
      res.writeHead(probe ? 200 : 404, { "content-type": "application/json" });
      return res.end(JSON.stringify(probe ?? { error: "not found" }));
    }
    if (req.method === "GET" && (url.pathname === "/v1/models" || url.pathname === "/api/tags")) {
      res.writeHead(200, { "content-type": "application/json" });
      const entry = { id: s.model, object: "model", ...(rt.modelArgs ? { status: { args: rt.modelArgs } } : {}) };
      return res.end(JSON.stringify(url.pathname === "/api/tags" ? { models: [{ name: s.model }] } : { object: "list", data: [entry] }));
    }
    const format = url.pathname.endsWith("/chat/completions") ? "openai" : url.pathname.endsWith("/messages") ? "anthropic" : url.pathname === "/api/chat" ? "ollama" : null;
    if (!format) {
      res.writeHead(404, { "content-type": "text/plain" });
      return res.end("not found");
    }
    if (["401", "403", "429"].includes(mode)) return errorFor(mode, res, format);
    const streaming = format === "ollama" ? body.stream !== false : body.stream === true;
    // A server that refuses the webview's streaming call but answers a plain one (the back-end's).
    if (mode === "403-stream" && streaming) return errorFor("403", res, format);
    if (mode === "reject-stream-options" && format === "openai" && body.stream_options !== undefined) {
      res.writeHead(400, { "content-type": "application/json" });
      return res.end(JSON.stringify({ error: { message: "Unrecognized request argument supplied: stream_options", type: "invalid_request_error", code: null } }));
    }
    if (!streaming && format === "ollama") {
      res.writeHead(200, { "content-type": "application/json" });
      const message = { role: "assistant", content: s.text };
      if (s.toolCall) message.tool_calls = [{ function: { name: s.toolCall.name, arguments: s.toolCall.arguments ?? {} } }];
      return res.end(JSON.stringify({ model: s.model, created_at: "2026-01-01T00:00:00Z", message, done: true, done_reason: "stop",
        prompt_eval_count: s.usage.input, eval_count: s.usage.output }));
    }
    if (!streaming) {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify({ id: "chatcmpl-scripted", object: "chat.completion", created: 1700000000, model: s.model,
        choices: [{ index: 0, message: { role: "assistant", content: s.text }, finish_reason: "stop" }],
        usage: { prompt_tokens: s.usage.input, completion_tokens: s.usage.output, total_tokens: s.usage.input + s.usage.output } }));
    }
    // A streaming answer takes the next queued script, if any; a script with `when` only goes to a
    // request whose body holds that text, so background requests cannot take it. The page's memory
    // reconciliation runs in the background at any time and quotes the chat's recent turns (so it
    // would match a `when` too): it never takes a queued script.
    const text = state.queue.some((q) => q.when) ? JSON.stringify(body) : "";
    const background = JSON.stringify(body.messages?.[0]?.content ?? body.system ?? "").includes("You reconcile live working state");
    const at = background ? -1 : state.queue.findIndex((q) => !q.when || text.includes(q.when));
    const run = at >= 0 ? state.queue.splice(at, 1)[0] : s;
    const delay = Number(run.chunkDelayMs ?? 0);
    const endAfter = Number.isInteger(run.endAfter) ? run.endAfter : null;
    if (format === "openai") return stream(res, openaiEvents(run, body.stream_options?.include_usage === true), "text/event-stream", mode, delay, endAfter);
    if (format === "anthropic") return stream(res, anthropicEvents(run), "text/event-stream", mode, delay, endAfter);
    return stream(res, ollamaLines(run), "application/x-ndjson", mode, delay, endAfter);
  };
  const server = tls
    ? createTlsServer({ key: readFileSync(tls.key), cert: readFileSync(tls.cert) }, handler)
    : createServer(handler);
  server.on("connection", (sock) => {
    sockets.add(sock);
    sock.on("close", () => sockets.delete(sock));
  });
  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
  const actual = server.address().port;
  return Object.assign(state, {
    port: actual,
    url: `${tls ? "https" : "http"}://127.0.0.1:${actual}`,
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(() => r()));
    },
  });
}

if (process.argv[1] && import.meta.url === new URL(`file://${process.argv[1]}`).href) {
  const tls = process.env.TLS_KEY && process.env.TLS_CERT ? { key: process.env.TLS_KEY, cert: process.env.TLS_CERT } : null;
  const s = await startModelServer({ port: Number(process.env.PORT ?? 0), tls });
  process.stdout.write(JSON.stringify({ port: s.port }) + "\n");
  process.stdin.resume();
  process.stdin.on("end", () => s.close().then(() => process.exit(0)));
}
