// The Mission Control board's stored shape: missions, their cards and decisions, the column each
// card status shows in, and the rules that read a saved board back after a restart.
import { newId } from "../turns";

export type MissionStatus = "idle" | "running" | "blocked" | "review" | "complete";
export type CardColumn = "backlog" | "active" | "blocked" | "review" | "done";
export type CardStatus = "queued" | "running" | "waiting_on_approval" | "review" | "done" | "blocked" | "failed";
export type ApprovalMode = "ask" | "auto_approve";
export type ApprovalRule = "approve" | "reject";

export interface MissionCard {
  id: string;
  missionId: string;
  title: string;
  ownerPresetId: string;
  ownerName: string;
  column: CardColumn;
  status: CardStatus;
  description: string;
  dependencies: string[];
  evidence: string[];
  nextAction: string;
  risk: string;
  updatedLabel: string;
  sourceConversationId: string;
  startedAt: string | null;
  completedAt: string | null;
  childConversationId: string | null;
  tokens: { input: number; output: number };
  // The main chat's spawn_subagent call that runs this card (its tool card shows the card's wait).
  toolCallId?: string | null;
}

export interface MissionDecision {
  id: string;
  cardId: string;
  presetId: string;
  presetName: string;
  title: string;
  question: string;
  requestedTool: string;
  requestedToolName: string;
  consequence: string;
  status: "pending" | "approved" | "rejected";
  toolCallId: string;
  toolCallInput: Record<string, unknown>;
  createdAtLabel: string;
  resolvedAt: string | null;
  // Whether the request counts as risky (its permission risk is not low).
  risky: boolean;
}

export interface MissionDraft {
  objective: string;
  successCriteria: string[];
  selectedPresetIds: string[];
  autonomy: "balanced";
  contextMode: "fresh";
  approvalRules: string[];
}

export interface MissionLogEntry {
  id: string;
  at: string;
  text: string;
}

export interface Mission {
  id: string;
  sourceConversationId: string;
  objective: string;
  draft: MissionDraft;
  status: MissionStatus;
  approvalMode: ApprovalMode;
  allHelperApprovalRule: ApprovalRule | null;
  helperApprovalRules: Record<string, ApprovalRule>;
  cards: MissionCard[];
  decisions: MissionDecision[];
  activeCardId: string | null;
  selectedPresetId: string | null;
  runLog: MissionLogEntry[];
  createdAt: string;
  updatedAt: string;
}

export interface MissionState {
  schemaVersion: 1;
  runs: Mission[];
  activeByConversation: Record<string, string>;
}

export const DEFAULT_OBJECTIVE = "Helping with your chat.";

export const COLUMN: Record<CardStatus, CardColumn> = {
  queued: "backlog",
  running: "active",
  waiting_on_approval: "blocked",
  review: "review",
  done: "done",
  blocked: "blocked",
  failed: "blocked",
};

// Mission status from its cards and decisions.
export function missionStatus(m: Pick<Mission, "cards" | "decisions">): MissionStatus {
  const cards = m.cards;
  if (
    m.decisions.some((d) => d.status === "pending") ||
    cards.some((c) => c.status === "failed" || c.status === "blocked")
  )
    return "blocked";
  if (cards.some((c) => c.status === "running" || c.status === "waiting_on_approval")) return "running";
  if (cards.length && cards.every((c) => c.status === "done")) return "complete";
  if (cards.some((c) => c.status === "review")) return "review";
  if (cards.every((c) => c.status === "queued")) return "idle";
  return "running";
}

// Saved state as the app finds it after a restart: running or waiting cards failed, pending
// decisions rejected, approval mode back to "ask" and the approval rules dropped.
export function restoreMissionState(raw: unknown, nowIso: string): MissionState {
  const o = (raw && typeof raw === "object" ? raw : {}) as Partial<MissionState>;
  const runs = Array.isArray(o.runs)
    ? o.runs.filter((m) => m && typeof m.id === "string" && Array.isArray(m.cards))
    : [];
  for (const m of runs) {
    m.decisions = Array.isArray(m.decisions) ? m.decisions.filter((d) => d && typeof d.id === "string") : [];
    m.runLog = Array.isArray(m.runLog) ? m.runLog : [];
    m.objective = typeof m.objective === "string" && m.objective ? m.objective : DEFAULT_OBJECTIVE;
    // Cards written by an older or damaged state get the fields the board reads.
    m.cards = m.cards
      .filter((c) => c && typeof c.id === "string")
      .map((c) => ({
        ...c,
        title: typeof c.title === "string" ? c.title : "",
        status: c.status in COLUMN ? c.status : "blocked",
        column: COLUMN[c.status in COLUMN ? c.status : "blocked"],
        evidence: Array.isArray(c.evidence) ? c.evidence : [],
        dependencies: Array.isArray(c.dependencies) ? c.dependencies : [],
        tokens: c.tokens && typeof c.tokens === "object" ? c.tokens : { input: 0, output: 0 },
        nextAction: typeof c.nextAction === "string" ? c.nextAction : "",
      }));
    let touched = false;
    for (const c of m.cards) {
      if (c.status === "running" || c.status === "waiting_on_approval") {
        Object.assign(c, {
          status: "failed",
          column: COLUMN.failed,
          nextAction: "Stopped when the app restarted",
          updatedLabel: nowIso,
        });
        touched = true;
      }
    }
    for (const d of m.decisions) {
      if (d.status === "pending") Object.assign(d, { status: "rejected", resolvedAt: nowIso });
    }
    m.approvalMode = "ask";
    m.allHelperApprovalRule = null;
    m.helperApprovalRules = {};
    m.status = missionStatus(m);
    if (touched) m.updatedAt = nowIso;
  }
  const active =
    o.activeByConversation && typeof o.activeByConversation === "object" ? { ...o.activeByConversation } : {};
  for (const [k, v] of Object.entries(active)) if (!runs.some((m) => m.id === v)) delete active[k];
  return { schemaVersion: 1, runs, activeByConversation: active };
}

// A mission opened from a chat's first subagent (or its first under a new objective).
export function newMission(sourceConversationId: string, objective: string | null, task: string, at: string): Mission {
  return {
    id: `mission-${newId(10)}`,
    sourceConversationId,
    objective: objective ?? (task.trim() || DEFAULT_OBJECTIVE),
    draft: {
      objective: objective ?? task.trim(),
      successCriteria: [],
      selectedPresetIds: [],
      autonomy: "balanced",
      contextMode: "fresh",
      approvalRules: [],
    },
    status: "running",
    approvalMode: "ask",
    allHelperApprovalRule: null,
    helperApprovalRules: {},
    cards: [],
    decisions: [],
    activeCardId: null,
    selectedPresetId: null,
    runLog: [{ id: newId(8), at, text: "Started from your chat" }],
    createdAt: at,
    updatedAt: at,
  };
}

// The `list_missions` answer: the missions, most urgent first.
export function missionsListText(missions: Mission[]): string {
  if (!missions.length) return "No active Mission Control missions yet.";
  const urgency = (m: Mission) => {
    const pending = m.decisions.filter((d) => d.status === "pending").length;
    return pending
      ? 40 + pending
      : m.status === "blocked"
        ? 30
        : m.status === "running"
          ? 20
          : m.status === "review"
            ? 10
            : 0;
  };
  const sorted = [...missions].sort((a, b) => urgency(b) - urgency(a) || b.updatedAt.localeCompare(a.updatedAt));
  return sorted
    .map((m) => {
      const active = m.cards.filter((c) => c.status === "running" || c.status === "waiting_on_approval").length;
      const pending = m.decisions.filter((d) => d.status === "pending").length;
      return [
        `- ${m.objective} (${m.id})`,
        `  Source chat: ${m.sourceConversationId}`,
        `  Status: ${m.status}`,
        `  Helpers: ${m.cards.length} total, ${active} active, ${pending} approvals pending`,
        `  Latest: ${m.runLog[0]?.text ?? "Mission opened"}`,
      ].join("\n");
    })
    .join("\n");
}
