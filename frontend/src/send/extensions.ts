import type { Env, TimerId } from "../platform";
import type { ExtensionToolPlatform } from "../tools";
import { charLength, firstChars } from "../text";

// What the send pipeline asks of extensions: pre-send hooks, knowledge (chat-context) providers
// with their selectable sources, model routers, slash commands, turn lifecycle events and (for
// the tool set) agent tools with their runner. Every operation is optional; a missing one makes
// its step do nothing.

export type HookMode = "observe" | "suggest" | "transform" | "block";
export type HookDecision = "suggest" | "replace" | "block";

export interface PreSendHook {
  id: string;
  extensionId: string;
  extensionName: string;
  title: string;
  label?: string;
  mode: HookMode;
  priority: number;
  // Whether the extension holds the granted permission "messages.modify".
  canModify?: boolean;
  run(request: PreSendRequest): Promise<unknown>;
}

export interface PreSendRequest {
  text: string;
  originalText: string;
  conversationId: string;
  workspacePath: string | null;
  providerId: string;
  model: string;
}
export interface HookResult {
  decision: HookDecision;
  title: string;
  message: string;
  text: string;
  extensionId: string;
  extensionName: string;
  hookId: string;
}

export interface KnowledgeScope {
  id: string;
  label: string;
  description?: string;
  icon?: string;
  sensitivity: "normal" | "sensitive" | "restricted";
  suggested: boolean;
  suggestionReason?: string;
  status: "ready" | "needs_update" | "unavailable";
  disabled: boolean;
  disabledReason?: string;
  metadata: Record<string, unknown>;
}

export interface ScopeSelection {
  required: boolean;
  allowOnce: boolean;
  allowChat: boolean;
  defaultGrant?: "once" | "chat";
}

export interface KnowledgeProvider {
  id: string;
  extensionId: string;
  extensionName: string;
  contributionId: string;
  label: string;
  title: string;
  description?: string;
  mode: "automatic" | "manual";
  priority: number;
  scopeSelection?: ScopeSelection;
  // Whether the extension contributes agent tools that reach the selected sources.
  hasAgentTools?: boolean;
  listScopes?(request: Record<string, unknown>, timeoutMs: number): Promise<unknown>;
  run(request: Record<string, unknown>, timeoutMs: number): Promise<unknown>;
}

export interface RouterEntry {
  id: string;
  label: string;
  description?: string;
  group: string;
  attribution?: string;
  priority: number;
  source:
    | { kind: "extension"; extensionId: string; command: string }
    // `resolve` answers the decision or a promise of it.
    | { kind: "builtin"; resolve(request: RoutingRequest): unknown };
}

export interface RoutingRequest {
  entryId: string;
  availableProviderIds: string[];
  conversationId: string;
  text: string;
  isContinuation: boolean;
  cachedDecision: RoutingDecision | null;
}
export interface RoutingDecision {
  providerId: string;
  model: string;
  reason: string;
  usedFallback: boolean;
}

export interface LifecycleRequest {
  phase: "message.sent" | "assistant.started" | "assistant.completed" | "assistant.failed" | "assistant.stopped";
  [key: string]: unknown;
}

export interface ExtensionPlatform extends ExtensionToolPlatform {
  preSendHooks?(): PreSendHook[];
  knowledgeProviders?(): KnowledgeProvider[];
  routerEntries?(): RouterEntry[];
  runRouterCommand?(extensionId: string, command: string, args: unknown[]): Promise<unknown>;
  // Activates the extension command of that name; true when one exists.
  activateCommand?(name: string, args: string): Promise<boolean> | boolean;
  commands?(): Array<{ name: string; usage: string; description: string; extensionName: string }>;
  publishEvent?(event: { type: string; source: "veldra"; data: Record<string, unknown> }): void;
  runPostMessageHooks?(request: LifecycleRequest): Promise<void> | void;
  recordRuntimeError?(extensionId: string, message: string, error: unknown): void;
}

// A turn's event for extensions ("message.sent", "assistant.started", then "assistant.completed",
// "assistant.failed" or "assistant.stopped"): published as an event and handed to the
// post-message hooks, with the empty values and non-numeric lengths and durations left out.
// Nothing happens without a publisher or hook runner, and an extension's failure never fails the
// turn.
export function publishTurnEvent(
  platform: ExtensionPlatform | undefined,
  source: "chat" | "queue",
  phase: LifecycleRequest["phase"],
  fields: Record<string, unknown>,
): void {
  if (!platform || (!platform.publishEvent && !platform.runPostMessageHooks)) return;
  const data: Record<string, unknown> = { source, phase };
  for (const [k, v] of Object.entries(fields)) {
    if (v === undefined || v === null || v === "") continue;
    if (/Length$|durationMs/.test(k) && typeof v !== "number") continue;
    data[k] = v;
  }
  try {
    platform.publishEvent?.({ type: phase, source: "veldra", data });
  } catch {
    /* an extension's failure never fails the turn */
  }
  void Promise.resolve()
    .then(() => platform.runPostMessageHooks?.({ ...data, phase }))
    .catch(() => {});
}

export const VIRTUAL_PROVIDER_ID = "veldra.virtual";
export const ROUTER_TIMEOUT_MS = 15_000;
export const KNOWLEDGE_DEADLINE_MS = 8_000;
export const CONTEXT_SHORTENED = "[Context shortened.]";

const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const byPriorityThenLabel = <T extends { priority: number; label?: string; title?: string; id: string }>(a: T, b: T) =>
  b.priority - a.priority || (a.label ?? a.title ?? a.id).localeCompare(b.label ?? b.title ?? b.id);

export function effectiveHookMode(mode: unknown, canModify: boolean | undefined): HookMode {
  const m: HookMode = mode === "observe" || mode === "transform" || mode === "block" ? mode : "suggest";
  return (m === "transform" || m === "block") && !canModify ? "suggest" : m;
}

// A hook's answer bounded by its mode; null when it lets the message through.
export function normaliseHookResult(hook: PreSendHook, value: unknown): HookResult | null {
  const defaultTitle = hook.title || hook.label || hook.extensionName;
  let decision: string;
  let text = "";
  let message: string;
  let title = defaultTitle;
  if (typeof value === "string") {
    decision = "suggest";
    message = value.trim();
  } else if (value && typeof value === "object") {
    const o = value as Record<string, unknown>;
    const raw = str(o.decision) || str(o.action) || str(o.status);
    decision =
      raw === "transform" ? "replace" : ["block", "replace", "suggest", "allow"].includes(raw) ? raw : "suggest";
    text = str(o.text);
    message = str(o.message) || str(o.body) || str(o.reason);
    title = str(o.title) || defaultTitle;
  } else return null;
  const mode = effectiveHookMode(hook.mode, hook.canModify);
  if (mode === "observe") decision = "allow";
  else if (mode === "suggest") decision = decision === "allow" ? "allow" : "suggest";
  else if (mode === "transform" && decision === "block") decision = "suggest";
  if (decision === "allow") return null;
  if (decision === "replace" ? !text : !message) return null;
  return {
    decision: decision as HookDecision,
    title,
    message,
    text,
    extensionId: hook.extensionId,
    extensionName: hook.extensionName,
    hookId: hook.id,
  };
}

export async function runPreSendHooks(
  platform: ExtensionPlatform,
  request: PreSendRequest,
): Promise<HookResult | null> {
  const hooks = [...(platform.preSendHooks?.() ?? [])].sort(byPriorityThenLabel);
  for (const hook of hooks) {
    let value: unknown;
    try {
      value = await hook.run(request);
    } catch (err) {
      platform.recordRuntimeError?.(hook.extensionId, "Extension pre-send hook failed.", err);
      continue;
    }
    const result = normaliseHookResult(hook, value);
    if (result) return result;
  }
  return null;
}

export function hookReply(r: HookResult): { title: string; content: string } {
  const title =
    r.title ||
    (r.decision === "replace" ? "Draft updated" : r.decision === "block" ? "Message held" : "Review before sending");
  const content =
    r.message ||
    (r.decision === "replace"
      ? `${r.extensionName} updated the draft. Review it before sending.`
      : r.decision === "block"
        ? `${r.extensionName} stopped this message. Review the note before sending again.`
        : `${r.extensionName} wants you to review this message before sending.`);
  return { title, content };
}

// ---- knowledge ----

const cut = (v: unknown, n: number) => (typeof v === "string" ? firstChars(v.trim(), n) : undefined);

export function normaliseScopes(list: unknown, maxScopes?: number): KnowledgeScope[] {
  const max =
    typeof maxScopes === "number" && Number.isFinite(maxScopes)
      ? Math.min(100, Math.max(1, Math.trunc(maxScopes)))
      : 50;
  const out: KnowledgeScope[] = [];
  for (const item of Array.isArray(list) ? list : []) {
    if (out.length >= max) break;
    if (!item || typeof item !== "object") continue;
    const o = item as Record<string, unknown>;
    const id = cut(o.id, 120);
    const label = cut(o.label, 120);
    if (!id || !label) continue;
    const sensitivity = o.sensitivity === "sensitive" || o.sensitivity === "restricted" ? o.sensitivity : "normal";
    const status = o.status === "needs_update" || o.status === "unavailable" ? o.status : "ready";
    out.push({
      id,
      label,
      description: cut(o.description, 300),
      icon: cut(o.icon, 120),
      sensitivity,
      suggested: o.suggested === true,
      suggestionReason: cut(o.suggestionReason, 200),
      status,
      disabled: o.disabled === true,
      disabledReason: cut(o.disabledReason, 200),
      metadata:
        o.metadata && typeof o.metadata === "object" && !Array.isArray(o.metadata)
          ? (o.metadata as Record<string, unknown>)
          : {},
    });
  }
  return out;
}

export const usableScope = (s: KnowledgeScope) => !s.disabled && s.status !== "unavailable";

// Keeps the first `max` - 80 characters and marks the cut.
export function cutContext(text: string, max: number): string {
  if (text.length <= max || charLength(text) <= max) return text;
  return `${firstChars(text, max - 80)}\n\n${CONTEXT_SHORTENED}`;
}

export function perProviderLimit(count: number): number {
  return Math.max(600, Math.floor(10_000 / Math.max(1, count)));
}

export interface ProviderContext {
  providerId: string;
  providerLabel: string;
  title: string;
  content: string;
  instructions?: string;
  citations: string[];
}

function chosenProviders(all: KnowledgeProvider[], ids: string[]): KnowledgeProvider[] {
  const wanted = new Set([...all.filter((p) => p.mode === "automatic").map((p) => p.id), ...ids]);
  return all.filter((p) => wanted.has(p.id)).sort(byPriorityThenLabel);
}

export type Clock = Pick<Env, "now" | "setTimeout" | "clearTimeout">;
const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (f, ms) => setTimeout(f, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

function withDeadline<T>(clock: Clock, work: Promise<T>, ms: number, message: string): Promise<T> {
  // eslint-disable-next-line @typescript-eslint/no-redundant-type-constituents -- TimerId is opaque; undefined is "no timer"
  let timer: TimerId | undefined;
  return Promise.race([
    work,
    new Promise<T>((_, rej) => {
      timer = clock.setTimeout(() => rej(new Error(message)), Math.max(0, ms));
    }),
  ]).finally(() => clock.clearTimeout(timer));
}

export async function runKnowledgeProviders(
  platform: ExtensionPlatform,
  ids: string[],
  request: Record<string, unknown> & {
    maxCharacters: number;
    selectedScopesByProviderId?: Record<string, Array<{ id: string; label: string }>>;
  },
  clock: Clock = systemClock,
): Promise<ProviderContext[]> {
  const providers = chosenProviders(platform.knowledgeProviders?.() ?? [], ids);
  const started = clock.now();
  const out: ProviderContext[] = [];
  for (const p of providers) {
    const sel = request.selectedScopesByProviderId;
    if (p.scopeSelection?.required && !(sel?.[p.id]?.length || sel?.[p.contributionId]?.length)) continue;
    const left = KNOWLEDGE_DEADLINE_MS - (clock.now() - started);
    try {
      if (left <= 0) throw new Error("Knowledge source timed out.");
      const value = await withDeadline(clock, p.run({ ...request }, left), left, "Knowledge source timed out.");
      let content = "";
      let title = p.title || p.label;
      let instructions: string | undefined;
      let citations: string[] = [];
      if (typeof value === "string") content = value;
      else if (value && typeof value === "object") {
        const o = value as Record<string, unknown>;
        content = str(o.content) || str(o.context) || str(o.text);
        title = str(o.title) || title;
        instructions = str(o.instructions) || undefined;
        const cites = Array.isArray(o.citations) ? o.citations : Array.isArray(o.sources) ? o.sources : [];
        citations = cites.filter((c): c is string => typeof c === "string" && !!c.trim()).slice(0, 20);
      }
      if (!content.trim()) continue;
      out.push({
        providerId: p.id,
        providerLabel: p.label,
        title,
        content: cutContext(content, request.maxCharacters),
        instructions,
        citations,
      });
    } catch (err) {
      platform.recordRuntimeError?.(p.extensionId, "Extension chat context provider failed.", err);
    }
  }
  return out;
}

export async function listProviderScopes(
  platform: ExtensionPlatform,
  ids: string[],
  request: Record<string, unknown>,
  clock: Clock = systemClock,
): Promise<Array<{ providerId: string; providerLabel: string; scopes: KnowledgeScope[] }>> {
  const providers = chosenProviders(platform.knowledgeProviders?.() ?? [], ids).filter((p) => !!p.listScopes);
  const started = clock.now();
  const out: Array<{ providerId: string; providerLabel: string; scopes: KnowledgeScope[] }> = [];
  for (const p of providers) {
    const left = KNOWLEDGE_DEADLINE_MS - (clock.now() - started);
    try {
      if (left <= 0) throw new Error("Knowledge source timed out.");
      const value = await withDeadline(clock, p.listScopes!({ ...request }, left), left, "Knowledge source timed out.");
      const list = Array.isArray(value) ? value : (value as { scopes?: unknown })?.scopes;
      out.push({
        providerId: p.id,
        providerLabel: p.label,
        scopes: normaliseScopes(list, request.maxScopes as number | undefined),
      });
    } catch (err) {
      platform.recordRuntimeError?.(p.extensionId, "Extension knowledge scope listing failed.", err);
    }
  }
  return out;
}

// ---- routers ----

export function sortedRouterEntries(platform: ExtensionPlatform): RouterEntry[] {
  return [...(platform.routerEntries?.() ?? [])].sort(
    (a, b) => a.group.localeCompare(b.group) || b.priority - a.priority || a.label.localeCompare(b.label),
  );
}

export type RoutingOutcome =
  ({ status: "resolved" } & RoutingDecision & { cacheable: boolean }) | { status: "unresolved"; message: string };

export function normaliseRoutingResult(value: unknown): RoutingOutcome | null {
  if (!value || typeof value !== "object") return null;
  const o = value as Record<string, unknown>;
  if (o.status === "unresolved") return { status: "unresolved", message: str(o.message) };
  if (o.status !== "resolved") return null;
  const providerId = str(o.providerId);
  const model = str(o.model);
  if (!providerId || !model) return null;
  return {
    status: "resolved",
    providerId,
    model,
    reason: str(o.reason),
    usedFallback: o.usedFallback === true,
    cacheable: o.cacheable !== false,
  };
}

// Runs a router entry; the answer is a decision or the message to show.
export async function runRouter(
  platform: ExtensionPlatform,
  entry: RouterEntry,
  request: RoutingRequest,
  configured: (providerId: string) => boolean,
  timeoutMs = ROUTER_TIMEOUT_MS,
  clock: Clock = systemClock,
): Promise<{ ok: true; decision: RoutingDecision; cacheable: boolean } | { ok: false; message: string }> {
  let value: unknown;
  try {
    if (entry.source.kind === "builtin") value = await entry.source.resolve(request);
    else {
      if (!platform.runRouterCommand) return { ok: false, message: `${entry.label} isn't available right now.` };
      let timedOut = false;
      const src = entry.source;
      value = await withDeadline(
        clock,
        platform.runRouterCommand(src.extensionId, src.command, [request]),
        timeoutMs,
        "\u0000timeout",
      )
        .catch((err) => {
          if (err instanceof Error && err.message === "\u0000timeout") timedOut = true;
          throw err;
        })
        .catch((err) => {
          if (timedOut) return { __timeout: true };
          return { status: "unresolved", message: err instanceof Error ? err.message : String(err) };
        });
      if ((value as { __timeout?: boolean })?.__timeout)
        return { ok: false, message: `${entry.label} took too long to pick a model.` };
    }
  } catch (err) {
    value = { status: "unresolved", message: err instanceof Error ? err.message : String(err) };
  }
  const r = normaliseRoutingResult(value);
  if (!r) return { ok: false, message: `${entry.label} couldn't pick a model.` };
  if (r.status === "unresolved")
    return { ok: false, message: r.message || `${entry.label} couldn't pick a model. Pick one manually to continue.` };
  if (!configured(r.providerId))
    return {
      ok: false,
      message: `${entry.label} picked a model from a provider that isn't set up. Pick a model manually to continue.`,
    };
  return {
    ok: true,
    decision: { providerId: r.providerId, model: r.model, reason: r.reason, usedFallback: r.usedFallback },
    cacheable: r.cacheable,
  };
}
