// Network requests of the page through the back-end's http module (the page itself may reach
// nothing but its own origin). Bytes cross the bridge as base64; the body is a stream the page
// pulls, so an unread body holds the transfer instead of filling memory.
import type { Transport } from "./transport";

export interface HttpInit {
  method?: string;
  headers?: Record<string, string> | Array<[string, string]>;
  body?: string | Uint8Array;
  signal?: AbortSignal;
  connectTimeout?: number;
  maxRedirections?: number;
}

export interface HttpResponse {
  status: number;
  statusText: string;
  url: string;
  ok: boolean;
  headers: Map<string, string>;
  body: ReadableStream<Uint8Array>;
  text(): Promise<string>;
  json<T = unknown>(): Promise<T>;
  bytes(): Promise<Uint8Array>;
}

function abortError(): Error {
  const e = new Error("Request cancelled");
  e.name = "AbortError";
  return e;
}

export function toBase64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export function fromBase64(text: string): Uint8Array {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

// A call that rejects with the abort error as soon as the signal fires. Its listener goes with the
// call: one promise kept for the whole response would hold every chunk read until the signal went.
function unlessAborted<T>(call: Promise<T>, signal: AbortSignal | undefined): Promise<T> {
  if (!signal) return call;
  if (signal.aborted) return Promise.reject(abortError());
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(abortError());
    signal.addEventListener("abort", onAbort, { once: true });
    call.then(
      (value) => (signal.removeEventListener("abort", onAbort), resolve(value)),
      (err) => (signal.removeEventListener("abort", onAbort), reject(err)),
    );
  });
}

// Where a request's transfer stands: settled once its body is complete, failed or cancelled.
interface Transfer {
  settled: boolean;
  onAbort: () => void;
}

// Made outside httpFetch's scope for the reason given at responseBody.
function transferOf(transport: Transport, rid: number): Transfer {
  const transfer: Transfer = {
    settled: false,
    onAbort: () => {
      if (!transfer.settled) void transport.invoke("plugin:http|fetch_cancel", { rid }).catch(() => {});
    },
  };
  return transfer;
}

// The body as a stream the page pulls. Made apart from httpFetch on purpose: the engine keeps a
// stream made by script alive from the global object for as long as the stream's own object lives,
// so a source whose closures could reach that object (any closure made in httpFetch's scope can:
// the reader functions there hold `body`) keeps the stream, its source and every chunk's request
// state for the life of the page.
function responseBody(
  transport: Transport,
  rid: number,
  signal: AbortSignal | undefined,
  transfer: Transfer,
): ReadableStream<Uint8Array> {
  const finish = () => {
    transfer.settled = true;
    signal?.removeEventListener("abort", transfer.onAbort);
  };
  return new ReadableStream<Uint8Array>(
    {
      async pull(controller) {
        try {
          // Reads until there is something to hand over or the body is complete.
          for (;;) {
            const answer = await unlessAborted(transport.invoke("plugin:http|fetch_read_body", { rid }), signal);
            const bytes = fromBase64(answer);
            const done = bytes[bytes.length - 1] === 1;
            if (bytes.length > 1) controller.enqueue(bytes.subarray(0, bytes.length - 1));
            if (done) {
              finish();
              controller.close();
            }
            if (done || bytes.length > 1) return;
          }
        } catch (err) {
          finish();
          controller.error(err);
        }
      },
      cancel() {
        finish();
        return transport.invoke("plugin:http|fetch_cancel_body", { rid }).then(
          () => {},
          () => {},
        );
      },
    },
    { highWaterMark: 0 },
  );
}

export async function httpFetch(transport: Transport, url: string, init: HttpInit = {}): Promise<HttpResponse> {
  const signal = init.signal;
  if (signal?.aborted) throw abortError();
  const headers = Array.isArray(init.headers) ? init.headers : Object.entries(init.headers ?? {});
  const data =
    init.body === undefined ? null : typeof init.body === "string" ? init.body : { base64: toBase64(init.body) };
  const rid = await transport.invoke("plugin:http|fetch", {
    clientConfig: {
      method: init.method ?? "GET",
      url,
      headers,
      data,
      connectTimeout: init.connectTimeout ?? null,
      maxRedirections: init.maxRedirections ?? null,
    },
  });
  const transfer = transferOf(transport, rid);
  signal?.addEventListener("abort", transfer.onAbort, { once: true });
  let head: { status: number; statusText: string; url: string; headers: Array<[string, string]> };
  try {
    head = await unlessAborted(transport.invoke("plugin:http|fetch_send", { rid }), signal);
  } catch (err) {
    signal?.removeEventListener("abort", transfer.onAbort);
    throw err;
  }
  const body = responseBody(transport, rid, signal, transfer);
  const bytes = async () => {
    const parts: Uint8Array[] = [];
    let n = 0;
    const reader = body.getReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      parts.push(value);
      n += value.length;
    }
    const out = new Uint8Array(n);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  };
  return {
    status: head.status,
    statusText: head.statusText,
    url: head.url,
    ok: head.status >= 200 && head.status < 300,
    headers: new Map(head.headers.map(([k, v]) => [k.toLowerCase(), v])),
    body,
    bytes,
    text: async () => new TextDecoder().decode(await bytes()),
    json: async <T>() => JSON.parse(new TextDecoder().decode(await bytes())) as T,
  };
}
