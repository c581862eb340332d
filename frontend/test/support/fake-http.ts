// Scripted responses for the provider clients: each call to `fetch` takes the next reply.
import type { HttpInit, HttpResponse } from "../../src/platform/http";

export interface Reply {
  status?: number;
  chunks?: string[];
  body?: string;
  // "headers": never answers; "body": sends the chunks, then goes silent.
  stall?: "headers" | "body";
  fail?: string;
}

export interface SentRequest {
  url: string;
  init: HttpInit;
  body: any;
}

function abortError() {
  const e = new Error("Request cancelled");
  e.name = "AbortError";
  return e;
}

export class FakeHttp {
  sent: SentRequest[] = [];
  constructor(public replies: Reply[]) {}

  fetch = (url: string, init: HttpInit): Promise<HttpResponse> => {
    const body = typeof init.body === "string" ? JSON.parse(init.body) : init.body;
    this.sent.push({ url, init, body });
    const r = this.replies.shift() ?? { status: 500, body: "no scripted reply" };
    const signal = init.signal;
    if (r.fail) return Promise.reject(new Error(r.fail));
    if (r.stall === "headers")
      return new Promise((_, reject) => signal?.addEventListener("abort", () => reject(abortError()), { once: true }));
    const enc = new TextEncoder();
    const parts = (r.chunks ?? (r.body !== undefined ? [r.body] : [])).map((c) => enc.encode(c));
    const stream = new ReadableStream<Uint8Array>(
      {
        pull(controller) {
          const next = parts.shift();
          if (next) return controller.enqueue(next);
          if (r.stall === "body")
            return new Promise<void>((_, reject) =>
              signal?.addEventListener("abort", () => reject(abortError()), { once: true }),
            );
          controller.close();
        },
      },
      { highWaterMark: 0 },
    );
    const text = async () => new TextDecoder().decode(new Uint8Array(await new Response(stream).arrayBuffer()));
    const status = r.status ?? 200;
    return Promise.resolve({
      status,
      statusText: "",
      url,
      ok: status >= 200 && status < 300,
      headers: new Map(),
      body: stream,
      text,
      json: async () => JSON.parse(await text()),
      bytes: async () => enc.encode(await text()),
    } as HttpResponse);
  };
}

export const sse = (events: unknown[], done = true) =>
  events.map((e) => `data: ${JSON.stringify(e)}\n\n`).concat(done ? ["data: [DONE]\n\n"] : []);
