// Progress of agent turns asked for by a paired mobile device: the compact event payloads, the
// in-memory tracker a reconnecting device recovers its requests from, and cancellation.
import { parseJsonOr, tryParseJson } from "../contract";
import { firstChars, utf8Length } from "../text";

export type RemoteEventType =
  | "turn.status"
  | "turn.user_message"
  | "turn.reasoning_delta"
  | "turn.text_delta"
  | "turn.tool"
  | "turn.tasks"
  | "permission.request"
  | "clarification.request"
  | "turn.error"
  | "turn.complete"
  | "conversation.changed";

export interface RemoteEvent {
  type: RemoteEventType;
  requestId?: string;
  payload: Record<string, unknown>;
}

export interface RemoteChannel {
  requestId: string;
  mobileDeviceId: string;
  send(event: RemoteEvent & { requestId: string }): void | Promise<void>;
}

export const PAYLOAD_BYTE_LIMIT = 8_192;
export const PAYLOAD_CUT_CHARS = 4_096;
export const TRACK_RETENTION_MS = 300_000;

// An input or result too large for a phone becomes its text cut to 4,096 characters and "…".
export function compactValue(value: unknown): unknown {
  if (value === undefined) return undefined;
  let json: string;
  try {
    json = JSON.stringify(value) ?? "";
  } catch {
    // Only a big integer or an object JSON cannot write (a cycle, a throwing toJSON) gets here.
    json = typeof value === "bigint" ? value.toString() : Object.prototype.toString.call(value);
  }
  if (utf8Length(json) <= PAYLOAD_BYTE_LIMIT) return value;
  const text = typeof value === "string" ? value : json;
  return `${firstChars(text, PAYLOAD_CUT_CHARS)}…`;
}

export interface WebSource {
  title: string;
  url: string;
  snippet?: string;
  domain?: string;
  rank?: number;
  imageUrl?: string;
  imageAlt?: string;
  publishedAt?: string;
  sourceType?: string;
}
export interface WebSourceGroup {
  kind: string;
  query?: string;
  url?: string;
  hiddenCount?: number;
  sources: WebSource[];
}

const cut = (v: unknown, n: number) => (typeof v === "string" ? firstChars(v, n) : undefined);

export function normalizeWebSourceGroup(raw: unknown): WebSourceGroup | null {
  if (!raw || typeof raw !== "object") return null;
  const g = raw as Record<string, unknown>;
  const kind = typeof g.kind === "string" ? g.kind : "";
  if (!kind) return null;
  const sources: WebSource[] = [];
  for (const s of Array.isArray(g.sources) ? g.sources : []) {
    if (!s || typeof s !== "object" || sources.length >= 8) continue;
    const r = s as Record<string, unknown>;
    const url = cut(r.url, 2048);
    if (!url) continue;
    const out: WebSource = { title: cut(r.title, 180) ?? url, url };
    if (typeof r.snippet === "string") out.snippet = cut(r.snippet, 500);
    if (typeof r.domain === "string") out.domain = cut(r.domain, 160);
    if (typeof r.rank === "number") out.rank = r.rank;
    if (typeof r.imageUrl === "string") out.imageUrl = cut(r.imageUrl, 2048);
    if (typeof r.imageAlt === "string") out.imageAlt = cut(r.imageAlt, 180);
    if (typeof r.publishedAt === "string") out.publishedAt = cut(r.publishedAt, 80);
    if (typeof r.sourceType === "string") out.sourceType = r.sourceType;
    sources.push(out);
  }
  const group: WebSourceGroup = { kind, sources };
  if (typeof g.query === "string") group.query = cut(g.query, 280);
  if (typeof g.url === "string") group.url = cut(g.url, 2048);
  if (typeof g.hiddenCount === "number") group.hiddenCount = g.hiddenCount;
  return group;
}

const groupKey = (g: WebSourceGroup) => `${g.kind}:${g.query ?? g.url ?? g.sources[0]?.url ?? ""}`;

export function mergeWebSources(into: WebSourceGroup[], more: WebSourceGroup[]): WebSourceGroup[] {
  const out = into.map((g) => ({ ...g, sources: g.sources.map((s) => ({ ...s })) }));
  for (const g of more) {
    const known = out.find((x) => groupKey(x) === groupKey(g));
    if (!known) {
      out.push({ ...g, sources: g.sources.map((s) => ({ ...s })) });
      continue;
    }
    for (const s of g.sources) {
      const same = known.sources.find((x) => x.url === s.url);
      if (!same) {
        known.sources.push({ ...s });
        continue;
      }
      if (same.snippet === undefined && s.snippet !== undefined) same.snippet = s.snippet;
      if (same.domain === undefined && s.domain !== undefined) same.domain = s.domain;
      if (same.rank === undefined && s.rank !== undefined) same.rank = s.rank;
      if (s.imageUrl) same.imageUrl = s.imageUrl;
      if (s.imageAlt) same.imageAlt = s.imageAlt;
      if (s.publishedAt) same.publishedAt = s.publishedAt;
      if (s.sourceType) same.sourceType = s.sourceType;
    }
    if (g.hiddenCount !== undefined || known.hiddenCount !== undefined)
      known.hiddenCount = Math.max(known.hiddenCount ?? 0, g.hiddenCount ?? 0);
  }
  return out;
}

export function webSourcesOf(metadata: unknown): WebSourceGroup[] {
  const m = metadata && typeof metadata === "object" ? (metadata as Record<string, unknown>).webSources : null;
  const list = Array.isArray(m) ? m : m ? [m] : [];
  return list.map(normalizeWebSourceGroup).filter((g): g is WebSourceGroup => g !== null);
}

// The merged web sources of a stored JSON list of tool calls.
export function mergedSourcesOfToolCalls(json: string | null | undefined): WebSourceGroup[] {
  const calls = parseJsonOr<unknown>(json, []);
  let out: WebSourceGroup[] = [];
  for (const c of Array.isArray(calls) ? calls : [])
    out = mergeWebSources(out, webSourcesOf((c as Record<string, unknown>)?.metadata));
  return out;
}

export interface ToolCallSummary {
  id: string;
  name: string;
  input: unknown;
  status: string;
  result?: unknown;
  isError?: boolean;
  metadata?: { webSources: WebSourceGroup[] };
}

export function toolCallSummary(
  c: {
    id: string;
    name: string;
    input?: unknown;
    status?: string;
    result?: unknown;
    isError?: boolean;
    metadata?: unknown;
  },
  opts: { withResult?: boolean; withInput?: boolean } = {},
): ToolCallSummary {
  const out: ToolCallSummary = {
    id: c.id,
    name: c.name,
    input: opts.withInput === false ? null : compactValue(c.input ?? null),
    status: c.status ?? "pending",
  };
  if (opts.withResult !== false && c.result !== undefined) out.result = compactValue(c.result);
  if (c.isError !== undefined) out.isError = c.isError;
  const sources = webSourcesOf(c.metadata);
  if (sources.length) out.metadata = { webSources: sources };
  return out;
}

// The data-protection summary of a stored user message's metadata JSON (null when none applied).
export function dataProtectionSummary(
  metadataJson: string | null | undefined,
  withRedactions = false,
): Record<string, unknown> | null {
  const parsed = metadataJson ? tryParseJson(metadataJson) : {};
  if (parsed === undefined) return null;
  const meta = parsed && typeof parsed === "object" ? (parsed as Record<string, unknown>) : null;
  const dp = meta?.dataProtection as Record<string, unknown> | undefined;
  if (!dp || dp.applied !== true) return null;
  const changed = dp.changed === true;
  const out: Record<string, unknown> = {
    state: changed ? "protected" : "checked",
    spanCount: Math.max(0, Number(dp.spanCount) || 0),
    categories: (Array.isArray(dp.categories) ? dp.categories : []).filter((c) => typeof c === "string").slice(0, 64),
  };
  if (withRedactions && changed) {
    out.redactions = (Array.isArray(dp.redactions) ? dp.redactions : [])
      .filter(
        (r: Record<string, unknown>) =>
          r && Number.isInteger(r.start) && Number.isInteger(r.end) && (r.start as number) < (r.end as number),
      )
      .slice(0, 64)
      .map((r: Record<string, unknown>) => ({
        start: r.start,
        end: r.end,
        label: r.label,
        displayLabel: r.displayLabel,
        replacement: r.replacement,
      }));
  }
  return out;
}

// ---- the tracker ----

export type RemoteStatus =
  "accepted" | "running" | "awaiting_permission" | "awaiting_clarification" | "completed" | "failed" | "cancelled";

export interface TrackedRequest {
  requestId: string;
  mobileDeviceId: string;
  botId: string | null;
  conversationId: string | null;
  status: RemoteStatus;
  activity: null | "thinking" | "tool_calls" | "questions";
  content: string;
  userMessageId: string | null;
  assistantMessageId: string | null;
  sources: WebSourceGroup[];
  planTasks: unknown[];
  userMessagePayload: Record<string, unknown> | null;
  pendingPermissionPayload: Record<string, unknown> | null;
  pendingClarification: Record<string, unknown> | null;
  errorMessage: string | null;
  updatedAt: number;
  terminalAt: number | null;
}

export class RemoteTurnTracker {
  private readonly requests = new Map<string, TrackedRequest>();

  constructor(private readonly now: () => number = () => Date.now()) {}

  private prune(): void {
    const t = this.now();
    for (const [id, r] of this.requests)
      if (r.terminalAt !== null && t - r.terminalAt > TRACK_RETENTION_MS) this.requests.delete(id);
  }

  private fresh(requestId: string, mobileDeviceId: string): TrackedRequest {
    return {
      requestId,
      mobileDeviceId,
      botId: null,
      conversationId: null,
      status: "accepted",
      activity: null,
      content: "",
      userMessageId: null,
      assistantMessageId: null,
      sources: [],
      planTasks: [],
      userMessagePayload: null,
      pendingPermissionPayload: null,
      pendingClarification: null,
      errorMessage: null,
      updatedAt: this.now(),
      terminalAt: null,
    };
  }

  register(a: {
    requestId: string;
    mobileDeviceId: string;
    botId?: string | null;
    conversationId?: string | null;
  }): void {
    this.prune();
    const r = this.requests.get(a.requestId) ?? this.fresh(a.requestId, a.mobileDeviceId);
    if (r.mobileDeviceId !== a.mobileDeviceId) return;
    if (a.botId) r.botId = a.botId;
    if (a.conversationId) r.conversationId = a.conversationId;
    r.updatedAt = this.now();
    this.requests.set(a.requestId, r);
  }

  apply(e: {
    requestId: string;
    mobileDeviceId: string;
    botId?: string | null;
    conversationId?: string | null;
    type: RemoteEventType;
    payload: Record<string, unknown>;
  }): void {
    this.prune();
    const r = this.requests.get(e.requestId) ?? this.fresh(e.requestId, e.mobileDeviceId);
    if (r.mobileDeviceId !== e.mobileDeviceId) return;
    this.requests.set(e.requestId, r);
    const t = this.now();
    r.updatedAt = t;
    if (e.botId) r.botId = e.botId;
    if (e.conversationId) r.conversationId = e.conversationId;
    const p = e.payload ?? {};
    const str = (v: unknown) => (typeof v === "string" ? v : null);
    switch (e.type) {
      case "turn.status":
        if (str(p.conversationId)) r.conversationId = p.conversationId as string;
        if (typeof p.status === "string") r.status = p.status as RemoteStatus;
        if (typeof p.activity === "string") r.activity = r.content ? null : (p.activity as TrackedRequest["activity"]);
        break;
      case "turn.user_message":
        if (str(p.userMessageId)) r.userMessageId = p.userMessageId as string;
        r.userMessagePayload = p;
        break;
      case "permission.request":
        r.status = "awaiting_permission";
        r.activity = null;
        r.pendingPermissionPayload = p;
        break;
      case "clarification.request":
        r.status = "awaiting_clarification";
        r.activity = "questions";
        r.pendingClarification = (p.request as Record<string, unknown>) ?? null;
        break;
      case "turn.reasoning_delta":
        if (!r.content && r.activity !== "tool_calls") r.activity = "thinking";
        break;
      case "turn.text_delta":
        r.status = "running";
        r.content += typeof p.delta === "string" ? p.delta : "";
        if (r.content) r.activity = null;
        break;
      case "turn.tool": {
        if (!r.content) r.activity = "tool_calls";
        const call = p.toolCall as { metadata?: unknown } | undefined;
        r.sources = mergeWebSources(r.sources, webSourcesOf(call?.metadata));
        break;
      }
      case "turn.tasks":
        r.planTasks = Array.isArray(p.tasks) ? p.tasks : [];
        break;
      case "turn.complete":
        r.status = "completed";
        r.activity = null;
        if (typeof p.content === "string") r.content = p.content;
        if (str(p.conversationId)) r.conversationId = p.conversationId as string;
        if (str(p.userMessageId)) r.userMessageId = p.userMessageId as string;
        if (str(p.assistantMessageId)) r.assistantMessageId = p.assistantMessageId as string;
        if (Array.isArray(p.sources))
          r.sources = mergeWebSources(
            r.sources,
            (p.sources as unknown[]).map(normalizeWebSourceGroup).filter((g): g is WebSourceGroup => !!g),
          );
        r.pendingPermissionPayload = null;
        r.pendingClarification = null;
        r.terminalAt = t;
        break;
      case "turn.error":
        r.status = p.cancelled === true ? "cancelled" : "failed";
        r.errorMessage = str(p.message) ?? "Remote request failed.";
        r.activity = null;
        r.pendingPermissionPayload = null;
        r.pendingClarification = null;
        r.terminalAt = t;
        break;
      default:
        break;
    }
  }

  private resolvePending(
    mobileDeviceId: string,
    match: (r: TrackedRequest) => boolean,
    clear: (r: TrackedRequest) => void,
    waiting: RemoteStatus,
  ): void {
    this.prune();
    for (const r of this.requests.values()) {
      if (r.mobileDeviceId !== mobileDeviceId || !match(r)) continue;
      clear(r);
      if (r.status === waiting) {
        r.status = "running";
        r.activity = "thinking";
      }
      r.updatedAt = this.now();
    }
  }

  markPermissionResolved(a: { mobileDeviceId: string; permissionRequestId: string }): void {
    this.resolvePending(
      a.mobileDeviceId,
      (r) => r.pendingPermissionPayload?.requestId === a.permissionRequestId,
      (r) => (r.pendingPermissionPayload = null),
      "awaiting_permission",
    );
  }

  markClarificationResolved(a: { mobileDeviceId: string; clarificationRequestId: string }): void {
    this.resolvePending(
      a.mobileDeviceId,
      (r) => r.pendingClarification?.id === a.clarificationRequestId,
      (r) => (r.pendingClarification = null),
      "awaiting_clarification",
    );
  }

  get(a: { requestId: string; mobileDeviceId: string }): TrackedRequest | null {
    this.prune();
    const r = this.requests.get(a.requestId);
    return r && r.mobileDeviceId === a.mobileDeviceId ? { ...r } : null;
  }

  clear(): void {
    this.requests.clear();
  }
}

export const remoteTurns = new RemoteTurnTracker();
