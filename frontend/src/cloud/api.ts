// The cloud service request client: every service call goes through the back-end's
// control-plane request command; large sync blobs go straight to the object store through the
// page's http module with presigned addresses.
import { isRecord, parseJson } from "../contract";
import { httpFetch, errorText, type Transport } from "../platform";
import { Logger, type LogLevel } from "../log";
import { firstChars } from "../text";

export const APP_VERSION = "0.14.1";
export const SYNC_SCHEMA_VERSION = 1;
export const DB_MIGRATION_VERSION = 79;
export const CLIENT_ID = "veldra-fenn-desktop";
export const DEFAULT_TIMEOUT_MS = 30_000;

export const VERSION_HEADERS: Readonly<Record<string, string>> = {
  "x-veldra-orlix-sync-schema-version": String(SYNC_SCHEMA_VERSION),
  "x-veldra-orlix-app-version": APP_VERSION,
  "x-veldra-orlix-db-migration-version": String(DB_MIGRATION_VERSION),
};

export type FailureKind = "configuration" | "response" | "timeout" | "transport";

export const FAILURE_TEXTS: Readonly<Record<FailureKind, string>> = {
  timeout: "Veldra Fenn could not connect in time. Check your connection and try again.",
  configuration: "Zudori Didu Rozaz is not configured correctly.",
  response: "Veldra Fenn received an invalid response. Try again.",
  transport: "Veldra Fenn could not reach the service. Check your internet connection and try again.",
};

// A failed request: the message is meant for the user; `status` is set for error answers.
export class CloudRequestError extends Error {
  constructor(
    message: string,
    readonly status?: number,
    readonly kind?: FailureKind,
    readonly details?: string,
  ) {
    super(message);
    this.name = "CloudRequestError";
  }
  get retryable(): boolean {
    return this.kind === "timeout" || this.kind === "transport";
  }
}

export type LogSink = (
  level: LogLevel,
  target: string,
  event: string,
  message: string,
  context?: Record<string, unknown>,
) => void;

export function loggerSink(transport: Transport | null): LogSink {
  const loggers = new Map<string, Logger>();
  return (level, target, event, message, context) => {
    let l = loggers.get(target);
    if (!l) loggers.set(target, (l = new Logger(transport, target)));
    void l.write(level, event, message, context);
  };
}

export interface RequestOptions {
  method?: string;
  body?: unknown;
  token?: string | null;
  timeoutMs?: number;
}

export interface CloudClientDeps {
  transport: Transport;
  log?: LogSink;
  now?: () => number;
}

interface NativeAnswer {
  ok: boolean;
  status: number;
  bodyText: string;
  cfRay?: string | null;
}

function asKind(kind: unknown): FailureKind {
  return kind === "configuration" || kind === "response" || kind === "timeout" ? kind : "transport";
}

// The back-end rejects with the JSON text of {kind, message, details}; anything else is transport.
function nativeFailure(err: unknown): CloudRequestError {
  const text = errorText(err);
  let parsed: { kind?: unknown; message?: unknown; details?: unknown } | null = null;
  try {
    const v = parseJson(text);
    if (isRecord(v)) parsed = v;
  } catch {
    parsed = null;
  }
  const kind = asKind(parsed?.kind);
  const raw = parsed ? (typeof parsed.message === "string" ? parsed.message : "") : text;
  const message = raw.trim() || FAILURE_TEXTS[kind];
  const details = parsed && typeof parsed.details === "string" ? parsed.details : undefined;
  return new CloudRequestError(message, undefined, kind, details);
}

export function resolveServiceUrl(base: string, path: string): string | null {
  const root = base.endsWith("/") ? base : `${base}/`;
  try {
    return new URL(path.replace(/^\/+/, ""), root).toString();
  } catch {
    return null;
  }
}

function checkedUrl(full: string | null): URL | null {
  if (!full) return null;
  try {
    const u = new URL(full);
    if (u.protocol !== "https:" || u.username || u.password) return null;
    return u;
  } catch {
    return null;
  }
}

function pathOf(full: string | null): string {
  if (!full) return "";
  try {
    return new URL(full).pathname;
  } catch {
    return "";
  }
}

// Message of an error answer.
export function errorAnswerText(status: number, body: string): string {
  const trimmed = body.trim();
  const fallback = `Request failed with status ${status}`;
  if (!trimmed) return fallback;
  try {
    const v = JSON.parse(trimmed) as unknown;
    if (v && typeof v === "object" && !Array.isArray(v)) {
      const e = (v as { error?: unknown }).error;
      if (typeof e === "string" && e.trim()) return e.trim();
    }
    return fallback;
  } catch {
    return firstChars(trimmed, 500);
  }
}

const RETRIED_POSTS = new Set(["/api/app/exchange", "/api/remote/pair"]);

export class CloudClient {
  private readonly log: LogSink;
  private readonly now: () => number;

  constructor(private readonly deps: CloudClientDeps) {
    this.log = deps.log ?? (() => {});
    this.now = deps.now ?? (() => Date.now());
  }

  async request<T = unknown>(base: string, path: string, options: RequestOptions = {}): Promise<T> {
    const method = (options.method ?? "GET").toUpperCase();
    const full = resolveServiceUrl(base, path);
    const urlPath = pathOf(full);
    const started = this.now();
    const T = "cloud-sync.api";
    this.log("INFO", T, "request_started", "Sync API request started.", { method, path: urlPath });
    const retriedPost = method === "POST" && [...RETRIED_POSTS].some((p) => urlPath.endsWith(p));
    const attempts = method === "GET" || retriedPost ? 2 : 1;
    const headers: Record<string, string> = { ...VERSION_HEADERS };
    const hasBody = options.body !== undefined;
    if (hasBody) headers["Content-Type"] = "application/json";
    if (options.token) headers["Authorization"] = `Bearer ${options.token}`;
    const timeoutMs =
      typeof options.timeoutMs === "number" && Number.isFinite(options.timeoutMs) && options.timeoutMs > 0
        ? Math.round(options.timeoutMs) || 1
        : DEFAULT_TIMEOUT_MS;
    const ctx = (extra: Record<string, unknown>, cfRay?: string | null) => {
      const c: Record<string, unknown> = { method, path: urlPath, durationMs: this.now() - started, ...extra };
      if (cfRay) c.cfRay = cfRay;
      return c;
    };
    let answer: NativeAnswer | null = null;
    for (let attempt = 1; attempt <= attempts; attempt++) {
      const left = attempt < attempts;
      const url = checkedUrl(full);
      if (!url) {
        this.log(
          "ERROR",
          T,
          "request_failed",
          "Sync API request failed before a response was received.",
          ctx({ attempt, kind: "configuration" }),
        );
        throw new CloudRequestError(FAILURE_TEXTS.configuration, undefined, "configuration");
      }
      try {
        answer = await this.deps.transport.invoke("control_plane_http_request", {
          input: {
            url: url.toString(),
            method,
            headers,
            body: hasBody ? JSON.stringify(options.body) : undefined,
            timeoutMs,
          },
        });
      } catch (err) {
        const failure = nativeFailure(err);
        const fields = { attempt, kind: failure.kind, details: failure.details };
        if (failure.retryable && left) {
          this.log("WARN", T, "request_retrying", "Sync API request will be tried again.", ctx(fields));
          continue;
        }
        this.log("ERROR", T, "request_failed", "Sync API request failed before a response was received.", ctx(fields));
        throw failure;
      }
      const status = answer.status;
      if ((status === 502 || status === 503 || status === 504) && left) {
        this.log(
          "WARN",
          T,
          "request_retrying",
          "Sync API request will be tried again.",
          ctx({ attempt, status }, answer.cfRay),
        );
        continue;
      }
      if (status >= 200 && status < 300) {
        let value: T;
        try {
          value = JSON.parse(answer.bodyText) as T;
        } catch {
          if (left && retriedPost) {
            this.log(
              "WARN",
              T,
              "request_retrying",
              "Sync API request will be tried again.",
              ctx({ attempt, status, reason: "invalid_response" }, answer.cfRay),
            );
            continue;
          }
          this.log(
            "ERROR",
            T,
            "response_invalid",
            "Sync API returned an invalid response.",
            ctx({ status }, answer.cfRay),
          );
          throw new CloudRequestError(FAILURE_TEXTS.response, undefined, "response");
        }
        this.log("INFO", T, "request_completed", "Sync API request completed.", ctx({ status }, answer.cfRay));
        return value;
      }
      break;
    }
    if (!answer) throw new CloudRequestError(FAILURE_TEXTS.transport, undefined, "transport");
    const message = errorAnswerText(answer.status, answer.bodyText ?? "");
    this.log(
      "WARN",
      T,
      "request_rejected",
      "Sync API request returned an error response.",
      ctx({ status: answer.status, message }, answer.cfRay),
    );
    throw new CloudRequestError(message, answer.status);
  }

  upload(url: string, bytes: Uint8Array): Promise<void> {
    return this.objectTransfer("upload", url, bytes).then(() => undefined);
  }

  download(url: string): Promise<Uint8Array> {
    return this.objectTransfer("download", url);
  }

  private async objectTransfer(what: "upload" | "download", url: string, bytes?: Uint8Array): Promise<Uint8Array> {
    const T = "cloud-sync.r2";
    const Word = what === "upload" ? "upload" : "download";
    const Cap = what === "upload" ? "Upload" : "Download";
    const started = this.now();
    let where: Record<string, unknown> = {};
    try {
      const u = new URL(url);
      where = { origin: u.origin, path: u.pathname };
    } catch {
      where = {};
    }
    this.log("INFO", T, `${what}_started`, `Direct R2 ${what} started.`, { ...where, sizeBytes: bytes?.length });
    let res;
    let body: Uint8Array;
    try {
      res = await httpFetch(
        this.deps.transport,
        url,
        what === "upload"
          ? { method: "PUT", headers: { "Content-Type": "application/octet-stream" }, body: bytes }
          : { method: "GET" },
      );
      body = await res.bytes();
    } catch (err) {
      const msg = errorText(err).trim();
      this.log("ERROR", T, `${what}_failed`, `Direct R2 ${what} failed before a response was received.`, {
        ...where,
        durationMs: this.now() - started,
        message: msg,
      });
      const text = `Data Sync ${Word} failed before reaching R2. Verify the R2 bucket CORS policy allows this app origin and that the presigned URL is still valid.`;
      throw new CloudRequestError(msg ? `${text} (${msg})` : text, undefined, "transport");
    }
    if (!res.ok) {
      this.log("WARN", T, `${what}_rejected`, `Direct R2 ${what} returned an error response.`, {
        ...where,
        status: res.status,
        durationMs: this.now() - started,
      });
      throw new CloudRequestError(`${Cap} failed with status ${res.status}`, res.status);
    }
    this.log("INFO", T, `${what}_completed`, `Direct R2 ${what} completed.`, {
      ...where,
      status: res.status,
      durationMs: this.now() - started,
      sizeBytes: what === "upload" ? bytes?.length : body.length,
    });
    return body;
  }
}

// A failure that ends the cloud session: status 401, or the service's expired-session text.
export function isSessionFailure(err: unknown): boolean {
  if (err instanceof CloudRequestError && err.status === 401) return true;
  if (err && typeof err === "object" && (err as { status?: unknown }).status === 401) return true;
  return errorText(err).toLowerCase().includes("the app session is invalid or expired");
}

export function failureText(err: unknown, fallback: string): string {
  const t = err instanceof Error ? err.message : typeof err === "string" ? err : "";
  return t.trim() ? t : fallback;
}
