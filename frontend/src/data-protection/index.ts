// Prompt data protection: personal data is hidden by the back-end's local redaction model before a
// model sees a prompt or a tool output. Every failure keeps the text from being sent.

import { getSetting, setSetting, type SqlRunner } from "../db";
import type { Env, Transport } from "../platform";

export const DATA_PROTECTION_STATS_CHANGED_EVENT = "veldraorlix:data-protection-stats-changed";
export const PROMPT_PREVIEW_MIN_MS = 720;

export const SETTING_PROMPT_FILTER = "data_protection_prompt_filter_enabled";
export const SETTING_TOOL_OUTPUT_FILTER = "data_protection_tool_outputs_filter_enabled";
export const SETTING_PERSIST_ORIGINALS = "data_protection_persist_originals_for_reveal";
export const SETTING_STATS = "data_protection_stats";

export const CHECK_STOPPED = "Data Protection check stopped.";
export const NOT_SET_UP = "Data Protection is not set up.";
export const SEND_STOPPED_TEXT = "Data Protection check stopped. Nothing was sent.";
export const SEND_FAILED_TEXT = "Data Protection could not check this prompt. Nothing was sent.";

export interface RedactionSpan {
  start: number;
  end: number;
  label: string;
}
export interface RedactionResult {
  redacted_text: string;
  changed: boolean;
  spans: RedactionSpan[];
  model?: { id?: string; variant?: string } | null;
}

export type DisplayPart =
  { type: "text"; text: string } | { type: "redaction"; label: string; displayLabel: string; originalValue?: string };

export interface Redaction {
  start: number;
  end: number;
  label: string;
  displayLabel: string;
  replacement: string;
}

export interface DataProtectionMetadata {
  applied: true;
  changed: boolean;
  spanCount: number;
  categories: string[];
  model: string | null;
  variant: string | null;
  redactedContent: string;
  displayParts: DisplayPart[];
  redactions: Redaction[];
  originalsPersisted: boolean;
}

// ---- labels ----

const DISPLAY_LABELS: Record<string, string> = {
  account_number: "ACCOUNT_NUMBER",
  private_address: "ADDRESS",
  private_date: "DATE",
  private_email: "EMAIL",
  private_person: "PERSON",
  private_phone: "PHONE",
  private_url: "URL",
  secret: "SECRET",
  private_api_key: "API_KEY",
  private_credit_card: "CREDIT_CARD",
  private_password: "PASSWORD",
  private_person_name: "PERSON",
  private_phone_number: "PHONE",
};
const CATEGORY_NAMES: Record<string, string> = {
  account_number: "account number",
  private_address: "address",
  private_date: "date",
  private_email: "email",
  private_person: "person",
  private_phone: "phone",
  private_url: "URL",
  secret: "secret",
  private_api_key: "API key",
  private_credit_card: "card",
  private_password: "password",
  private_person_name: "name",
  private_phone_number: "phone",
};

export function displayLabel(label: string): string {
  return (
    DISPLAY_LABELS[label] ??
    label
      .replace(/^private_/, "")
      .replace(/[^A-Za-z0-9]/g, "_")
      .toUpperCase()
  );
}

export function categoryName(label: string): string {
  const raw =
    CATEGORY_NAMES[label] ??
    label
      .replace(/^private_/, "")
      .replace(/[_\-\s]+/g, " ")
      .trim();
  return raw
    .split(" ")
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join(" ");
}

export function replacementText(label: string): string {
  const words = label
    .replace(/^private_/, "")
    .replace(/[_\-\s]+/g, " ")
    .trim()
    .toLowerCase();
  return `[redacted: ${words || "private data"}]`;
}

// ---- display parts ----

function cleanSpans(text: string, spans: RedactionSpan[]): RedactionSpan[] {
  const sorted = spans
    .filter((s) => Number.isFinite(s.start) && Number.isFinite(s.end) && s.end > s.start)
    .sort((a, b) => a.start - b.start || a.end - b.end);
  const out: RedactionSpan[] = [];
  let last = 0;
  for (const s of sorted) {
    const start = Math.max(Math.min(s.start, text.length), last);
    const end = Math.min(s.end, text.length);
    if (end <= start) continue;
    out.push({ start, end, label: s.label });
    last = end;
  }
  return out;
}

export function buildDisplayParts(
  text: string,
  spans: RedactionSpan[],
  persistOriginals: boolean,
): { displayParts: DisplayPart[]; redactions: Redaction[] } {
  const displayParts: DisplayPart[] = [];
  const redactions: Redaction[] = [];
  let pos = 0;
  for (const s of cleanSpans(text, spans)) {
    if (s.start > pos) displayParts.push({ type: "text", text: text.slice(pos, s.start) });
    const part: DisplayPart = { type: "redaction", label: s.label, displayLabel: displayLabel(s.label) };
    if (persistOriginals) part.originalValue = text.slice(s.start, s.end).trim();
    displayParts.push(part);
    redactions.push({
      start: s.start,
      end: s.end,
      label: s.label,
      displayLabel: displayLabel(s.label),
      replacement: replacementText(s.label),
    });
    pos = s.end;
  }
  if (pos < text.length) displayParts.push({ type: "text", text: text.slice(pos) });
  return { displayParts, redactions };
}

// Spans of two redactions of related texts, each hidden value counted as often as in the text that hides it most.
export function mergeRedactionSpans(
  a: { text: string; result: RedactionResult },
  b?: { text: string; result: RedactionResult },
): { label: string; value: string }[] {
  const counts = (x: { text: string; result: RedactionResult }, source: string) => {
    const m = new Map<string, { label: string; value: string; n: number }>();
    for (const s of x.result.spans ?? []) {
      const value = x.text.slice(s.start, s.end).trim();
      const key = value ? `${s.label}\0${value}` : `${source}\0${s.start}\0${s.end}\0${s.label}`;
      const e = m.get(key) ?? { label: s.label, value, n: 0 };
      e.n++;
      m.set(key, e);
    }
    return m;
  };
  const ca = counts(a, "a");
  const cb: typeof ca = b ? counts(b, "b") : new Map<string, { label: string; value: string; n: number }>();
  const out: { label: string; value: string }[] = [];
  for (const key of new Set([...ca.keys(), ...cb.keys()])) {
    const e = ca.get(key) ?? cb.get(key)!;
    const n = Math.max(ca.get(key)?.n ?? 0, cb.get(key)?.n ?? 0);
    for (let i = 0; i < n; i++) out.push({ label: e.label, value: e.value });
  }
  return out;
}

// ---- statistics ----

export interface DataProtectionStats {
  version: 1;
  promptsChecked: number;
  promptsProtected: number;
  cleanPrompts: number;
  toolOutputsChecked: number;
  toolOutputsProtected: number;
  cleanToolOutputs: number;
  privateItemsRedacted: number;
  categories: Record<string, number>;
  lastRunAt: string | null;
  lastProtectedAt: string | null;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);
const time = (v: unknown) => (typeof v === "string" && !Number.isNaN(Date.parse(v)) ? v : null);

export function readStats(value: unknown): DataProtectionStats {
  const v = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  const categories: Record<string, number> = {};
  if (v.categories && typeof v.categories === "object") {
    for (const [k, c] of Object.entries(v.categories as Record<string, unknown>))
      if (num(c) > 0) categories[k] = num(c);
  }
  return {
    version: 1,
    promptsChecked: num(v.promptsChecked),
    promptsProtected: num(v.promptsProtected),
    cleanPrompts: num(v.cleanPrompts),
    toolOutputsChecked: num(v.toolOutputsChecked),
    toolOutputsProtected: num(v.toolOutputsProtected),
    cleanToolOutputs: num(v.cleanToolOutputs),
    privateItemsRedacted: num(v.privateItemsRedacted),
    categories,
    lastRunAt: time(v.lastRunAt),
    lastProtectedAt: time(v.lastProtectedAt),
  };
}

export function statsSummary(s: DataProtectionStats): { protectionRate: number; topCategory: string | null } {
  const checked = s.promptsChecked + s.toolOutputsChecked;
  const prot = s.promptsProtected + s.toolOutputsProtected;
  const top = Object.entries(s.categories).sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1))[0];
  return { protectionRate: checked ? Math.round((prot / checked) * 100) : 0, topCategory: top ? top[0] : null };
}

export function addRun(
  s: DataProtectionStats,
  spans: { label: string }[],
  changed: boolean,
  at: Date,
  kind: "prompt" | "tool_output",
): DataProtectionStats {
  const next = { ...s, categories: { ...s.categories } };
  if (kind === "prompt") {
    next.promptsChecked++;
    if (changed) next.promptsProtected++;
    else next.cleanPrompts++;
  } else {
    next.toolOutputsChecked++;
    if (changed) next.toolOutputsProtected++;
    else next.cleanToolOutputs++;
  }
  next.privateItemsRedacted += spans.length;
  for (const sp of spans) next.categories[sp.label] = (next.categories[sp.label] ?? 0) + 1;
  next.lastRunAt = at.toISOString();
  if (changed) next.lastProtectedAt = at.toISOString();
  return next;
}

// ---- the service ----

export interface DataProtectionDeps {
  transport: Pick<Transport, "invoke">;
  db?: SqlRunner;
  env?: Env;
  now?: () => number;
  sleep?: (ms: number, signal?: AbortSignal) => Promise<void>;
}

export class DataProtectionAbort extends Error {
  constructor() {
    super(CHECK_STOPPED);
    this.name = "AbortError";
  }
}

function defaultSleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(new DataProtectionAbort());
    const t = setTimeout(
      () => {
        signal?.removeEventListener("abort", onAbort);
        resolve();
      },
      Math.max(0, ms),
    );
    const onAbort = () => {
      clearTimeout(t);
      reject(new DataProtectionAbort());
    };
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}

function checkAbort(signal?: AbortSignal) {
  if (signal?.aborted) throw new DataProtectionAbort();
}

function validResult(r: unknown): RedactionResult {
  const x = r as RedactionResult | null;
  if (!x || typeof x.redacted_text !== "string" || !Array.isArray(x.spans))
    throw new Error("The redaction result was not usable.");
  return x;
}

let statsChain: Promise<unknown> = Promise.resolve();

export async function getDataProtectionStatus(deps: DataProtectionDeps): Promise<{ ready: boolean }> {
  const r = await deps.transport.invoke("data_protection_status", {});
  return { ready: r?.ready === true };
}

export function recordDataProtectionRun(
  deps: DataProtectionDeps,
  result: { spans: { label: string }[]; changed: boolean },
  at: Date,
  kind: "prompt" | "tool_output",
): Promise<DataProtectionStats | null> {
  const db = deps.db;
  if (!db) return Promise.resolve(null);
  const next = statsChain.then(async () => {
    const s = addRun(readStats(await getSetting(db, SETTING_STATS)), result.spans, result.changed, at, kind);
    await setSetting(db, deps.env, SETTING_STATS, s);
    deps.env?.dispatch(DATA_PROTECTION_STATS_CHANGED_EVENT, s);
    return s;
  });
  statsChain = next.catch(() => {});
  return next;
}

// The back-end counts span offsets in UTF-8 bytes; the page cuts strings in UTF-16 code units.
// An offset inside a character widens the span to the whole character, so nothing is left half-hidden.
export function utf8SpansToUtf16(text: string, spans: RedactionSpan[]): RedactionSpan[] {
  const bytes: number[] = [0];
  const units: number[] = [0];
  let b = 0;
  let u = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    b += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    u += ch.length;
    bytes.push(b);
    units.push(u);
  }
  // The last boundary at or before `off` (down) or the first at or after it (up).
  const at = (off: number, up: boolean) => {
    const last = bytes.length - 1;
    if (off >= bytes[last]) return units[last];
    let lo = 0;
    let hi = last;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (bytes[mid] >= off) hi = mid;
      else lo = mid + 1;
    }
    return units[bytes[lo] === off || up ? lo : lo - 1];
  };
  return spans.map((s) =>
    Number.isFinite(s.start) && Number.isFinite(s.end)
      ? { ...s, start: at(Math.max(0, s.start), false), end: at(Math.max(0, s.end), true) }
      : s,
  );
}

async function redact(deps: DataProtectionDeps, text: string, signal?: AbortSignal): Promise<RedactionResult> {
  checkAbort(signal);
  const r = validResult(await deps.transport.invoke("data_protection_redact_text", { text }));
  checkAbort(signal);
  return { ...r, spans: utf8SpansToUtf16(text, r.spans) };
}

export interface PreparedPrompt {
  content: string;
  persistedUserContent: string;
  modelInputContent: string;
  userMetadata: { dataProtection: DataProtectionMetadata };
}

// Redacts a prompt before it is stored and sent; throws (and nothing may be sent) when it cannot.
export async function preparePromptWithDataProtection(
  deps: DataProtectionDeps,
  args: {
    sourceText: string;
    persistedUserContent?: string;
    modelInputContent?: string;
    persistOriginals?: boolean;
    previewMinMs?: number;
    signal?: AbortSignal;
  },
): Promise<PreparedPrompt> {
  const now = deps.now ?? Date.now;
  const sleep = deps.sleep ?? defaultSleep;
  const began = now();
  checkAbort(args.signal);
  const status = await getDataProtectionStatus(deps);
  checkAbort(args.signal);
  if (!status.ready) throw new Error(NOT_SET_UP);
  const modelText = args.modelInputContent ?? args.sourceText;
  const storedText = args.persistedUserContent ?? args.sourceText;
  const modelResult = await redact(deps, modelText, args.signal);
  const storedResult = storedText === modelText ? modelResult : await redact(deps, storedText, args.signal);
  const wait = (args.previewMinMs ?? 0) - (now() - began);
  if (wait > 0) await sleep(wait, args.signal);
  checkAbort(args.signal);
  const merged = mergeRedactionSpans(
    { text: modelText, result: modelResult },
    storedText === modelText ? undefined : { text: storedText, result: storedResult },
  );
  const changed = modelResult.changed || storedResult.changed;
  await recordDataProtectionRun(deps, { spans: merged, changed }, new Date(now()), "prompt").catch(() => null);
  const persistOriginals = args.persistOriginals === true;
  const { displayParts, redactions } = buildDisplayParts(storedText, storedResult.spans, persistOriginals);
  const metadata: DataProtectionMetadata = {
    applied: true,
    changed,
    spanCount: merged.length,
    categories: [...new Set(merged.map((s) => s.label))].sort(),
    model: modelResult.model?.id ?? null,
    variant: modelResult.model?.variant ?? null,
    redactedContent: modelResult.redacted_text,
    displayParts,
    redactions,
    originalsPersisted: persistOriginals,
  };
  return {
    content: storedResult.redacted_text,
    persistedUserContent: storedResult.redacted_text,
    modelInputContent: modelResult.redacted_text,
    userMetadata: { dataProtection: metadata },
  };
}

export async function redactToolOutputWithDataProtection(
  deps: DataProtectionDeps,
  args: {
    text: string;
    recordStats?: boolean;
    signal?: AbortSignal;
  },
): Promise<RedactionResult> {
  const r = await redact(deps, args.text, args.signal);
  if (args.recordStats)
    await recordDataProtectionRun(deps, r, new Date((deps.now ?? Date.now)()), "tool_output").catch(() => null);
  return r;
}

export const TOOL_OUTPUT_WITHHELD = "Data Protection could not check this tool output, so it was withheld.";

// The text the chat shows when a send is stopped by the check.
export function sendFailureText(err: unknown): string {
  return err instanceof DataProtectionAbort || (err instanceof Error && err.name === "AbortError")
    ? SEND_STOPPED_TEXT
    : SEND_FAILED_TEXT;
}

// Runs the check, then hands the protected texts to `send`; on any failure `send` is never called
// and the chat's failure text comes back instead.
export async function sendWithDataProtection<T>(
  deps: DataProtectionDeps,
  args: Parameters<typeof preparePromptWithDataProtection>[1],
  send: (prepared: PreparedPrompt) => Promise<T>,
): Promise<{ ok: true; value: T } | { ok: false; text: string }> {
  let prepared: PreparedPrompt;
  try {
    prepared = await preparePromptWithDataProtection(deps, args);
  } catch (err) {
    return { ok: false, text: sendFailureText(err) };
  }
  return { ok: true, value: await send(prepared) };
}

// Redacts every non-blank text part of a tool result before the model sees it; when the check
// cannot run the output is withheld and the result marked as an error.
export async function protectToolOutput<B extends { type: string; text?: string }>(
  deps: DataProtectionDeps,
  content: string | B[],
  opts: { recordStats?: boolean; signal?: AbortSignal } = {},
): Promise<{ content: string | B[]; isError: boolean; changed: boolean }> {
  try {
    if (typeof content === "string") {
      if (!content.trim()) return { content, isError: false, changed: false };
      const r = await redactToolOutputWithDataProtection(deps, { text: content, ...opts });
      return { content: r.redacted_text, isError: false, changed: r.changed };
    }
    let changed = false;
    const out: B[] = [];
    for (const b of content) {
      if (b.type !== "text" || !b.text?.trim()) {
        out.push(b);
        continue;
      }
      const r = await redactToolOutputWithDataProtection(deps, { text: b.text, ...opts });
      changed ||= r.changed;
      out.push({ ...b, text: r.redacted_text });
    }
    return { content: out, isError: false, changed };
  } catch (err) {
    if (err instanceof DataProtectionAbort) throw err;
    return { content: TOOL_OUTPUT_WITHHELD, isError: true, changed: false };
  }
}

// Redactions of tool outputs, kept by tool call id and content so a result the model sees again
// (in later steps and turns) is not checked again. The key holds a hash of the text, not the text.
export class ToolOutputRedactionCache {
  private entries = new Map<string, string>();
  constructor(private readonly max = 1000) {}

  static key(toolCallId: string, text: string): string {
    let h1 = 0xdeadbeef,
      h2 = 0x41c6ce57;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      h1 = Math.imul(h1 ^ c, 2654435761);
      h2 = Math.imul(h2 ^ c, 1597334677);
    }
    h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
    h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
    return `${toolCallId}\u0000${text.length}\u0000${(h2 >>> 0).toString(36)}${(h1 >>> 0).toString(36)}`;
  }
  get(toolCallId: string, text: string): string | undefined {
    const k = ToolOutputRedactionCache.key(toolCallId, text);
    const v = this.entries.get(k);
    if (v !== undefined) {
      this.entries.delete(k);
      this.entries.set(k, v);
    }
    return v;
  }
  set(toolCallId: string, text: string, redacted: string): void {
    const k = ToolOutputRedactionCache.key(toolCallId, text);
    this.entries.delete(k);
    this.entries.set(k, redacted);
    while (this.entries.size > this.max) this.entries.delete(this.entries.keys().next().value as string);
  }
  get size(): number {
    return this.entries.size;
  }
}

export const toolOutputRedactions = new ToolOutputRedactionCache();

// The tool-output check of one turn: the service must be ready (asked once), live results count
// in the statistics, re-checks of older results do not, and known texts come from the cache.
export function toolOutputProtector(deps: DataProtectionDeps, cache: ToolOutputRedactionCache = toolOutputRedactions) {
  let ready: Promise<void> | null = null;
  return async (
    text: string,
    signal: AbortSignal | undefined,
    ref: { toolCallId: string; live: boolean },
  ): Promise<string> => {
    const known = cache.get(ref.toolCallId, text);
    if (known !== undefined) return known;
    ready ??= getDataProtectionStatus(deps).then((s) => {
      if (!s.ready) throw new Error(NOT_SET_UP);
    });
    await ready;
    const r = await redactToolOutputWithDataProtection(deps, { text, recordStats: ref.live, signal });
    cache.set(ref.toolCallId, text, r.redacted_text);
    // The redacted text is what later requests carry: it needs no second check.
    cache.set(ref.toolCallId, r.redacted_text, r.redacted_text);
    return r.redacted_text;
  };
}

// The three switches the Data Protection page shows, as stored.
export async function readDataProtectionSwitches(
  db: SqlRunner,
): Promise<{ prompt: boolean; tools: boolean; originals: boolean }> {
  return {
    prompt: (await getSetting(db, SETTING_PROMPT_FILTER)) === true,
    tools: (await getSetting(db, SETTING_TOOL_OUTPUT_FILTER)) === true,
    originals: (await getSetting(db, SETTING_PERSIST_ORIGINALS)) === true,
  };
}

// One of the three switches (`SETTING_PROMPT_FILTER`, `SETTING_TOOL_OUTPUT_FILTER`, `SETTING_PERSIST_ORIGINALS`).
export async function saveDataProtectionSwitch(db: SqlRunner, env: Env, key: string, on: boolean): Promise<void> {
  await setSetting(db, env, key, on);
}

// The stored counters as saved, for `readStats`.
export async function readStoredDataProtectionStats(db: SqlRunner): Promise<unknown> {
  return getSetting(db, SETTING_STATS);
}
