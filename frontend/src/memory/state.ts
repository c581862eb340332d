// Working-brief and memory-pack states: normalisation, the transcript guard, prompt forms and the
// search document of a pack.
import { asRecord, isRecord, parseJson, type JsonRecord } from "../contract";
import { newId } from "../ids";
import { firstChars } from "../text";

export type ItemStatus = "current" | "candidate" | "superseded" | "resolved" | "archived";
export interface KeyedItem {
  id: string;
  key: string;
  value: string;
  status: ItemStatus;
  note: string | null;
}
export interface TitledItem {
  id: string;
  title: string;
  status: string;
  detail: string | null;
}
export interface EvidenceRef {
  id: string;
  kind: "message";
  message_id: string;
  sequence: number;
  role: "user" | "assistant" | "tool";
  excerpt: string;
  created_at: string;
}

export interface BriefState {
  summary: string;
  facts: KeyedItem[];
  constraints: KeyedItem[];
  decisions: KeyedItem[];
  open_tasks: TitledItem[];
  open_questions: TitledItem[];
  artifacts: TitledItem[];
  changes_since_last_revision: string[];
  evidence_refs: EvidenceRef[];
}

export interface PackState {
  durable_summary: string;
  facts: KeyedItem[];
  constraints: KeyedItem[];
  decisions: KeyedItem[];
  open_tasks: TitledItem[];
  artifacts: TitledItem[];
  tags: string[];
  evidence_refs: EvidenceRef[];
}

export const TRANSCRIPT_ERROR = "Memory content must be distilled state, not transcript text.";
const MAX_ITEMS = 32;

export const KEYED_STATUSES: ItemStatus[] = ["current", "candidate", "superseded", "resolved", "archived"];
export const TASK_STATUSES = ["open", "in_progress", "resolved", "superseded", "archived"];
export const QUESTION_STATUSES = ["open", "resolved", "archived"];
export const ARTIFACT_STATUSES = ["draft", "current", "superseded", "archived"];

export function collapse(value: unknown, limit: number): string {
  if (typeof value !== "string" && typeof value !== "number") return "";
  return firstChars(String(value).replace(/\s+/g, " ").trim(), limit);
}

// Speaker labels at the start of a line or word ("user: ...") and turn numbers as whole words.
const TRANSCRIPT = /(^|\s)(user|assistant|tool|system):\s/;
const TURN = /\bturn [12]\b/;

export function looksLikeTranscript(text: string): boolean {
  const t = text.toLowerCase();
  return TRANSCRIPT.test(t) || TURN.test(t);
}

function guard(text: string): string {
  if (text && looksLikeTranscript(text)) throw new Error(TRANSCRIPT_ERROR);
  return text;
}

const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

function keyed(v: unknown): KeyedItem[] {
  const out: KeyedItem[] = [];
  for (const raw of list(v)) {
    if (!isRecord(raw)) continue;
    const r = raw;
    const key = guard(collapse(r.key, 120));
    const value = guard(collapse(r.value, 400));
    if (!key || !value) continue;
    const note = guard(collapse(r.note, 500)) || null;
    out.push({
      id: collapse(r.id, 64) || newId(),
      key,
      value,
      status: KEYED_STATUSES.find((s) => s === r.status) ?? "current",
      note,
    });
    if (out.length >= MAX_ITEMS) break;
  }
  return out;
}

function titled(v: unknown, statuses: string[], fallback: string): TitledItem[] {
  const out: TitledItem[] = [];
  for (const raw of list(v)) {
    if (!isRecord(raw)) continue;
    const r = raw;
    const title = guard(collapse(r.title, 180));
    if (!title) continue;
    const detail = guard(collapse(r.detail, 500)) || null;
    out.push({
      id: collapse(r.id, 64) || newId(),
      title,
      status: statuses.find((s) => s === r.status) ?? fallback,
      detail,
    });
    if (out.length >= MAX_ITEMS) break;
  }
  return out;
}

function evidence(v: unknown): EvidenceRef[] {
  const out: EvidenceRef[] = [];
  for (const raw of list(v)) {
    if (!isRecord(raw)) continue;
    const r = raw;
    const message_id = collapse(r.message_id, 64);
    const excerpt = guard(collapse(r.excerpt, 220));
    const created_at = collapse(r.created_at, 64);
    if (!message_id || !excerpt || !created_at || typeof r.sequence !== "number" || !Number.isFinite(r.sequence))
      continue;
    const role = r.role === "assistant" || r.role === "tool" ? r.role : "user";
    out.push({
      id: collapse(r.id, 64) || newId(),
      kind: "message",
      message_id,
      sequence: r.sequence,
      role,
      excerpt,
      created_at,
    });
    if (out.length >= MAX_ITEMS) break;
  }
  return out;
}

export function normalizeBrief(v: unknown): BriefState {
  const r = asRecord(v);
  return {
    summary: guard(collapse(r.summary, 1_200)),
    facts: keyed(r.facts),
    constraints: keyed(r.constraints),
    decisions: keyed(r.decisions),
    open_tasks: titled(r.open_tasks, TASK_STATUSES, "open"),
    open_questions: titled(r.open_questions, QUESTION_STATUSES, "open"),
    artifacts: titled(r.artifacts, ARTIFACT_STATUSES, "draft"),
    changes_since_last_revision: list(r.changes_since_last_revision)
      .map((c) => guard(collapse(c, 220)))
      .filter(Boolean)
      .slice(0, 24),
    evidence_refs: evidence(r.evidence_refs),
  };
}

export function normalizeTags(v: unknown): string[] {
  const out: string[] = [];
  for (const t of list(v)) {
    const tag = guard(collapse(t, 40).toLowerCase());
    if (tag && !out.includes(tag)) out.push(tag);
    if (out.length >= 16) break;
  }
  return out;
}

export function normalizePack(v: unknown): PackState {
  const r = asRecord(v);
  return {
    durable_summary: guard(collapse(r.durable_summary, 1_200)),
    facts: keyed(r.facts),
    constraints: keyed(r.constraints),
    decisions: keyed(r.decisions),
    open_tasks: titled(r.open_tasks, TASK_STATUSES, "open"),
    artifacts: titled(r.artifacts, ARTIFACT_STATUSES, "draft"),
    tags: normalizeTags(r.tags),
    evidence_refs: evidence(r.evidence_refs),
  };
}

export function isEmptyBrief(b: BriefState): boolean {
  return (
    !b.summary &&
    !b.facts.length &&
    !b.constraints.length &&
    !b.decisions.length &&
    !b.open_tasks.length &&
    !b.open_questions.length &&
    !b.artifacts.length
  );
}

// The brief as the system prompt carries it; nothing for an empty brief.
export function briefPromptText(b: BriefState): string {
  const parts: string[] = [];
  if (b.summary) parts.push(b.summary);
  const keyedPart = (label: string, items: KeyedItem[]) =>
    items.length && parts.push([`${label}:`, ...items.map((i) => `- ${i.key}: ${i.value} (${i.status})`)].join("\n"));
  const titledPart = (label: string, items: TitledItem[]) =>
    items.length && parts.push([`${label}:`, ...items.map((i) => `- ${i.title} (${i.status})`)].join("\n"));
  keyedPart("Facts", b.facts);
  keyedPart("Constraints", b.constraints);
  keyedPart("Decisions", b.decisions);
  titledPart("Open Tasks", b.open_tasks);
  titledPart("Open Questions", b.open_questions);
  titledPart("Artifacts", b.artifacts);
  return parts.join("\n\n");
}

export interface PackPromptItems {
  title: string;
  summary: string;
  facts: string[];
  constraints: string[];
  decisions: string[];
  open_tasks: string[];
  artifacts: string[];
  tags: string[];
}

export function packPromptItems(title: string, s: PackState): PackPromptItems {
  const cur = (items: KeyedItem[]) =>
    items
      .filter((i) => i.status === "current")
      .slice(0, 6)
      .map((i) => `${i.key}: ${i.value}`);
  return {
    title,
    summary: s.durable_summary,
    facts: cur(s.facts),
    constraints: cur(s.constraints),
    decisions: cur(s.decisions),
    open_tasks: s.open_tasks
      .filter((t) => t.status === "open" || t.status === "in_progress")
      .slice(0, 6)
      .map((t) => `${t.title} (${t.status})`),
    artifacts: s.artifacts
      .filter((a) => a.status === "current" || a.status === "draft")
      .slice(0, 6)
      .map((a) => `${a.title} (${a.status})`),
    tags: s.tags,
  };
}

export function packPromptText(p: PackPromptItems): string {
  const lines = [p.title];
  if (p.summary) lines.push(`Summary: ${p.summary}`);
  for (const [label, items] of [
    ["Facts", p.facts],
    ["Constraints", p.constraints],
    ["Decisions", p.decisions],
    ["Open Tasks", p.open_tasks],
    ["Artifacts", p.artifacts],
  ] as const)
    if (items.length) lines.push(`${label}:`, ...items.map((i) => `- ${i}`));
  if (p.tags.length) lines.push(`Tags: ${p.tags.join(", ")}`);
  return lines.join("\n");
}

export function searchDocument(
  title: string,
  s: PackState,
): { title: string; summary: string; tags: string[]; content: string } {
  const lines = [
    ...[...s.facts, ...s.constraints, ...s.decisions].map((i) => `${i.key}: ${i.value}`),
    ...s.open_tasks.map((t) => t.title),
    ...s.artifacts.map((a) => a.title),
  ];
  return { title: firstChars(title, 160), summary: s.durable_summary, tags: s.tags, content: lines.join("\n") };
}

// ---- model replies ----

export function parseModelJson(reply: string): JsonRecord {
  const fenced = /```(?:json)?\s*\n?([\s\S]*?)```/i.exec(reply);
  const body = fenced ? fenced[1] : reply;
  const start = body.indexOf("{");
  const end = body.lastIndexOf("}");
  if (start < 0 || end <= start) throw new Error("Model did not return JSON.");
  let parsed: unknown;
  try {
    parsed = parseJson(body.slice(start, end + 1));
  } catch {
    throw new Error("Model returned invalid JSON payload.");
  }
  if (!isRecord(parsed)) throw new Error("Model returned invalid JSON payload.");
  return parsed;
}

// ---- merging a new revision with the existing one ----

const same = (a: string, b: string) =>
  a.replace(/\s+/g, " ").trim().toLowerCase() === b.replace(/\s+/g, " ").trim().toLowerCase();

function keptStatus(s: ItemStatus): ItemStatus {
  return s === "resolved" || s === "superseded" || s === "archived" ? s : "current";
}

export function mergeKeyed(existing: KeyedItem[] | null, incoming: KeyedItem[]): KeyedItem[] {
  if (!existing) return incoming.map((i) => ({ ...i, status: keptStatus(i.status) }));
  const order = (s: ItemStatus) => KEYED_STATUSES.indexOf(s);
  const matched = new Set<string>();
  const out: KeyedItem[] = [];
  for (const item of incoming) {
    const sameKey = existing.filter((e) => same(e.key, item.key)).sort((a, b) => order(a.status) - order(b.status));
    const twin = sameKey.find((e) => !matched.has(e.id) && same(e.value, item.value));
    if (twin) {
      matched.add(twin.id);
      out.push({ ...item, id: twin.id, status: keptStatus(item.status) });
      continue;
    }
    for (const e of sameKey) {
      if (matched.has(e.id) || (e.status !== "current" && e.status !== "candidate")) continue;
      matched.add(e.id);
      out.push({ ...e, status: "superseded" });
    }
    out.push({ ...item, status: keptStatus(item.status) });
  }
  for (const e of existing) if (!matched.has(e.id)) out.push(e);
  return out;
}

function mergeTitled(
  existing: TitledItem[] | null,
  incoming: TitledItem[],
  statusOrder: string[],
  openStatuses: string[],
  closedAs: string,
): TitledItem[] {
  if (!existing) return incoming;
  const matched = new Set<string>();
  const out: TitledItem[] = [];
  for (const item of incoming) {
    const twin = existing
      .filter((e) => !matched.has(e.id) && same(e.title, item.title))
      .sort((a, b) => statusOrder.indexOf(a.status) - statusOrder.indexOf(b.status))[0];
    if (twin) matched.add(twin.id);
    out.push(twin ? { ...item, id: twin.id } : item);
  }
  for (const e of existing) {
    if (matched.has(e.id)) continue;
    out.push(openStatuses.includes(e.status) ? { ...e, status: closedAs } : e);
  }
  return out;
}

export function mergePackStates(existing: PackState | null, incoming: PackState): PackState {
  return {
    durable_summary: incoming.durable_summary || existing?.durable_summary || "",
    facts: mergeKeyed(existing?.facts ?? null, incoming.facts),
    constraints: mergeKeyed(existing?.constraints ?? null, incoming.constraints),
    decisions: mergeKeyed(existing?.decisions ?? null, incoming.decisions),
    open_tasks: mergeTitled(
      existing?.open_tasks ?? null,
      incoming.open_tasks,
      TASK_STATUSES,
      ["open", "in_progress"],
      "resolved",
    ),
    artifacts: mergeTitled(
      existing?.artifacts ?? null,
      incoming.artifacts,
      ["current", "draft", "superseded", "archived"],
      ["current", "draft"],
      "superseded",
    ),
    tags: incoming.tags.length ? incoming.tags : (existing?.tags ?? []),
    evidence_refs: incoming.evidence_refs.length ? incoming.evidence_refs : (existing?.evidence_refs ?? []),
  };
}
