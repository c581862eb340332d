// The compact text of a run's desktop alert: a status line, highlights and the next action for the
// short body, a de-duplicated detail list for the expanded view.
import type { ScheduledJobArtifact } from "./artifact";
import { charLength, firstChars } from "../text";

export interface NotificationText {
  title: string;
  body: string;
  largeBody?: string;
  summary?: string;
}

const clean = (s: string) => s.replace(/\s+/g, " ").trim();
const key = (s: string) => clean(s).toLowerCase();
const looseKey = (s: string) =>
  key(s)
    .replace(/[^a-z0-9]+/g, " ")
    .trim();

export function cutText(text: string, n: number): string {
  return text.length <= n || charLength(text) <= n ? text : `${firstChars(text, n - 3).trimEnd()}...`;
}

const LABEL =
  /^(status|summary|highlights|highlight|details|detail|action|next step|priority|priorities|issue|error|warning|update|result)\s*:\s*/i;
export const stripLabel = (s: string) => s.replace(LABEL, "").trim();
const isGeneric = (s: string) => ["reminder", "update", "task result"].includes(key(s));
const GREETING = /^(good morning|good afternoon|good evening|hello|hi|hey)\b[\s,.!:;\u2014-]*/i;
const isGreeting = (s: string) => GREETING.test(clean(s));

const ATTENTION = /\b(failed|blocked|error|warning|needs attention|issue|risk|overdue|missed|down|critical)\b/i;
const NEGATIVE_LABELLED =
  /\b(error|warning|issue|risk|failure|failed|blocked|critical|overdue|missed)s?\s*:\s*(none|no|false|0|n\/a|na|nothing|not found|clear|cleared|resolved)\b/gi;
const NEGATIVE_NO =
  /\bno\s+(errors?|warnings?|issues?|risks?|failures?|problems?|action needed|attention needed)(\s+found)?\b/gi;
const ACTION_LABEL = /^(action|next step|next|todo|to do)\s*:/i;
const ACTION_WORD =
  /\b(action|todo|to do|next|follow up|follow-up|review|check|confirm|approve|respond|reply|pay|call|email|send|open|fix|investigate|submit|schedule)\b/i;

export function needsAttention(fragment: string): boolean {
  return ATTENTION.test(fragment.replace(NEGATIVE_LABELLED, " ").replace(NEGATIVE_NO, " "));
}

// A line's fragments: without its bullet, split at separators and then into sentences.
export function fragmentsOf(line: string): string[] {
  const bare = line.replace(/^\s*(?:[-*+\u2022]\s+|\d+[.)]\s+)/, "");
  return bare
    .split(/[;|]\s+| \u2022 | \u00b7 /)
    .flatMap((part) => part.split(/(?<=[.!?])\s+(?=[A-Z0-9"'\u201c\u2018(])/))
    .map(clean)
    .filter(Boolean);
}

function bodyLines(a: ScheduledJobArtifact): string[] {
  const all = (a.body_text ?? "").split(/\r?\n/).map(clean).filter(Boolean);
  const titleKey = key(a.title ?? "");
  const labelKey = key(a.job_label ?? "");
  const titleLoose = looseKey(a.title ?? "");
  const labelLoose = looseKey(a.job_label ?? "");
  const kept = all.filter((l) => {
    const k = key(l);
    if (!k || k === "reminder" || k === titleKey || k === labelKey) return false;
    if (l.endsWith(":")) {
      const lk = looseKey(l);
      if ((titleLoose && lk.includes(titleLoose)) || (labelLoose && lk.includes(labelLoose))) return false;
    }
    return true;
  });
  return kept.length ? kept : all;
}

// Packs lines into at most maxLength characters and maxLines lines; the line that overflows is cut.
export function packLines(lines: string[], maxLength: number, maxLines: number): string {
  const out: string[] = [];
  let used = 0;
  for (const line of lines) {
    if (out.length >= maxLines) break;
    const sep = out.length ? 1 : 0;
    const length = charLength(line);
    if (used + sep + length <= maxLength) {
      out.push(line);
      used += sep + length;
      continue;
    }
    const room = maxLength - used - sep;
    if (room > 8) out.push(`${firstChars(line, room - 3).trimEnd()}...`);
    break;
  }
  return out.join("\n");
}

function statusState(a: ScheduledJobArtifact, fragments: string[]): string {
  if (fragments.some(needsAttention)) return "Needs attention";
  const convTitle = a.conversation_title ?? "";
  if (convTitle.startsWith("Reminder:") || /^reminder\b/i.test(a.title ?? "") || /^reminder\b/i.test(a.job_label ?? ""))
    return "Reminder due";
  if (convTitle.startsWith("Watcher:") || fragments.some((f) => /\b(change detected|changed|detected)\b/i.test(f)))
    return "Change detected";
  if ([a.title, a.job_label, convTitle].some((t) => /\bbrief\b/i.test(t ?? ""))) return "Brief ready";
  return "Result ready";
}

export function notificationText(a: ScheduledJobArtifact): NotificationText {
  const title = a.title;
  const summary = a.summary ?? "";
  const summaryUsable =
    !isGeneric(summary) && !isGreeting(summary) && looseKey(summary) !== looseKey(title) && key(summary) !== "";
  const lines = bodyLines(a);

  // Status lines.
  const raw = lines.flatMap(fragmentsOf).flatMap((f) => {
    if (!isGreeting(f)) return [f];
    // "Hi Sam," is only a greeting; "Good morning, the build is green" keeps its news.
    const rest = clean(f.replace(GREETING, ""));
    return rest && !/,$/.test(rest) && rest.split(" ").length > 2 ? [rest] : [];
  });
  const pairs = raw.map((r) => ({ raw: r, text: stripLabel(r) })).filter((p) => p.text);
  const fragments = pairs.map((p) => p.text);
  const actionPair = pairs.find((p) => ACTION_LABEL.test(p.raw)) ?? pairs.find((p) => ACTION_WORD.test(p.text));
  const action = actionPair ? clean(actionPair.raw.replace(ACTION_LABEL, "")) || actionPair.text : "";
  const actionText = actionPair?.text;
  const noEnd = (s: string) => s.replace(/[.!?]+$/, "").trim();
  const highlights: string[] = [];
  for (const h of [...(summaryUsable ? [summary] : []), ...fragments.filter((f) => f !== actionText)]) {
    const v = noEnd(clean(h));
    if (v && !highlights.some((x) => key(x) === key(v))) highlights.push(v);
    if (highlights.length === 3) break;
  }
  const statusLines: string[] = [];
  const seenValues = new Set<string>();
  for (const [label, raw] of [
    ["Status", statusState(a, fragments)],
    ["Highlights", highlights.join("; ")],
    ["Action", action],
  ] as const) {
    const value = cutText(stripLabel(raw), 120);
    if (!value || seenValues.has(key(value))) continue;
    seenValues.add(key(value));
    statusLines.push(`${label}: ${value}`);
  }

  // Long lines.
  const long: string[] = [];
  for (const l of [
    ...(summaryUsable ? [cutText(clean(summary), 220)] : []),
    ...lines.filter((l) => !isGreeting(l)).map((l) => cutText(l, 220)),
  ]) {
    if (!long.some((x) => key(x) === key(l))) long.push(l);
  }
  const longLines = (long.length ? long : lines).slice(0, 12);

  // The detail list: status lines, then long lines not already said.
  const seen = new Set<string>();
  const mark = (line: string) => {
    seen.add(key(line));
    seen.add(looseKey(stripLabel(line)));
    for (const f of fragmentsOf(line)) {
      seen.add(key(f));
      seen.add(looseKey(stripLabel(f)));
    }
  };
  const detail: string[] = [];
  for (const s of statusLines) {
    detail.push(s);
    mark(s);
  }
  for (const l of longLines) {
    const said = (x: string) =>
      seen.has(key(x)) ||
      seen.has(looseKey(stripLabel(x))) ||
      seen.has(looseKey(stripLabel(x.replace(ACTION_LABEL, ""))));
    // A line whose every piece was already said adds nothing either.
    if (said(l) || fragmentsOf(l).every(said)) continue;
    detail.push(l);
    mark(l);
  }

  const body = clean(a.notification_body ?? "")
    ? (a.notification_body ?? "").trim()
    : packLines(statusLines, 320, 3) || summary.trim() || (a.body_text ?? "").trim() || title;
  const out: NotificationText = { title, body };
  const large = packLines(detail, 1800, 12);
  if (large && key(large) !== key(body)) out.largeBody = large;
  const statusFragments = new Set(statusLines.flatMap(fragmentsOf).map((f) => key(stripLabel(f))));
  if (
    summaryUsable &&
    key(summary) !== key(body) &&
    !statusFragments.has(key(summary)) &&
    !statusFragments.has(key(noEnd(summary)))
  )
    out.summary = summary;
  return out;
}
