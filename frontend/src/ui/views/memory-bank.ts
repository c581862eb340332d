// What the Memory Bank view needs besides the memory module: the page's memory dependencies, and
// the small conversions between what the user types and what the module takes.
import { signal } from "@preact/signals";
import type { BriefState, MemoryDeps, MemoryPack, OwnerType, PackState } from "../../memory";

// Set by the app once the database is reachable.
export const memoryViewDeps = signal<(() => Promise<MemoryDeps>) | null>(null);

export const OWNER_TYPES: Array<[OwnerType, string]> = [
  ["conversation", "Conversation"],
  ["folder", "Chat folder"],
  ["bot", "Agent"],
  ["scheduled_job", "Scheduled task"],
  ["playbook", "Playbook"],
  ["working_style", "Working style"],
];

export const ownerLabel = (t: string) => OWNER_TYPES.find(([k]) => k === t)?.[1] ?? t;

// Tags typed as one line: commas or line breaks separate them; blanks dropped.
export function parseTagInput(text: string): string[] {
  return text
    .split(/[,\n]/)
    .map((t) => t.trim())
    .filter(Boolean);
}

export interface MountRow {
  ownerType: OwnerType;
  ownerId: string;
  packId: string;
  createdAt: string;
}

// Mounts by pack, each pack's owners in the order of the owner types above, then by id.
export function mountsByPack(mounts: MountRow[]): Map<string, MountRow[]> {
  const order = (t: string) => OWNER_TYPES.findIndex(([k]) => k === t);
  const out = new Map<string, MountRow[]>();
  for (const m of [...mounts].sort(
    (a, b) => order(a.ownerType) - order(b.ownerType) || a.ownerId.localeCompare(b.ownerId),
  )) {
    const list = out.get(m.packId) ?? [];
    list.push(m);
    out.set(m.packId, list);
  }
  return out;
}

// The sections of a pack's state as the detail shows them: label and lines, empty sections left out.
export function packSections(s: PackState): Array<{ label: string; lines: string[] }> {
  const keyed = (items: PackState["facts"]) =>
    items.map((i) => `${i.key}: ${i.value}${i.status !== "current" ? ` (${i.status})` : ""}`);
  const titled = (items: PackState["open_tasks"]) =>
    items.map((i) => `${i.title}${i.status ? ` (${i.status.replace(/_/g, " ")})` : ""}`);
  return [
    { label: "Summary", lines: s.durable_summary ? [s.durable_summary] : [] },
    { label: "Facts", lines: keyed(s.facts) },
    { label: "Constraints", lines: keyed(s.constraints) },
    { label: "Decisions", lines: keyed(s.decisions) },
    { label: "Open tasks", lines: titled(s.open_tasks) },
    { label: "Artifacts", lines: titled(s.artifacts) },
  ].filter((x) => x.lines.length);
}

// A working brief's sections: the pack's, plus open questions and the changes since the last save.
export function briefSections(b: BriefState): Array<{ label: string; lines: string[] }> {
  const sections = packSections({
    durable_summary: b.summary,
    facts: b.facts,
    constraints: b.constraints,
    decisions: b.decisions,
    open_tasks: b.open_tasks,
    artifacts: b.artifacts,
    tags: [],
    evidence_refs: [],
  });
  const questions = b.open_questions.map((q) => `${q.title}${q.status ? ` (${q.status})` : ""}`);
  if (questions.length)
    sections.splice(
      sections.findIndex((x) => x.label === "Artifacts") < 0
        ? sections.length
        : sections.findIndex((x) => x.label === "Artifacts"),
      0,
      { label: "Open questions", lines: questions },
    );
  if (b.changes_since_last_revision.length)
    sections.push({ label: "Changes since the last save", lines: [...b.changes_since_last_revision] });
  return sections;
}

export function packItemCount(p: MemoryPack): number {
  const s = p.state;
  return s.facts.length + s.constraints.length + s.decisions.length + s.open_tasks.length + s.artifacts.length;
}
