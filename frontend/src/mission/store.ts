// The Mission Control board: one mission per source chat and objective, one card per subagent, and
// the queue of approval decisions the user answers for the subagents. Kept in one database row and
// written shortly after the last change.
import { textOf } from "../contract";
import { signal } from "@preact/signals";
import type { SqlRunner } from "../db";
import type { Env, TimerId } from "../platform";
import type { PermissionDescriptor } from "../permissions";
import { type TurnEvent, newId } from "../turns";
import type { TaskForcePreset } from "./presets";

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
export const SAVE_DELAY_MS = 400;
const LOG_LIMIT = 200;
const STATE_ROW = "current";

const COLUMN: Record<CardStatus, CardColumn> = {
  queued: "backlog",
  running: "active",
  waiting_on_approval: "blocked",
  review: "review",
  done: "done",
  blocked: "blocked",
  failed: "blocked",
};

const cut = (s: string, n: number) => (s.length > n ? s.slice(0, n) : s);
const collapse = (s: string) => s.replace(/\s+/g, " ").trim().toLowerCase();

// The readable action of a tool call; values cut to 120 characters.
export function readableAction(name: string, input: Record<string, unknown>): string {
  const v = (k: string) => cut(textOf(input?.[k] ?? ""), 120);
  switch (name) {
    case "shell":
      return `Run command: ${v("command")}`;
    case "write_file":
    case "edit_file":
      return `Edit file: ${v("path")}`;
    case "read_file":
      return `Read file: ${v("path")}`;
    case "grep":
    case "glob":
      return `Search files for: ${v("pattern")}`;
    case "web_fetch":
      return `Open web page: ${v("url")}`;
    case "web_search":
      return `Search the web for: ${v("query")}`;
    case "history_search":
      return `Search chat history for: ${v("query")}`;
    case "history_fetch":
      return "Read chat history";
    case "computer_use":
      return "Control the computer";
    default:
      return `${name} ${cut(JSON.stringify(input ?? {}), 140)}`;
  }
}

export const RISKY_CONSEQUENCE =
  "This may change files, run a command, or control the computer. Approve it only if it matches the task.";
export const READ_ONLY_CONSEQUENCE = "This looks read-only. Approve once to let it continue, or deny it for this task.";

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

export interface MissionControlDeps {
  env: Env;
  // The application database; without it the board lives in memory only.
  db?: () => Promise<SqlRunner>;
  log?: (message: string, context?: unknown) => void;
}

export interface OpenCardInput {
  sourceConversationId: string;
  missionId?: string | null;
  objective?: string | null;
  preset: TaskForcePreset;
  task: string;
  description: string;
  dependencies?: string[];
  toolCallId?: string | null;
}

type Verdict = "allow" | "deny";

export class MissionControl {
  readonly state = signal<MissionState>({ schemaVersion: 1, runs: [], activeByConversation: {} });
  private readonly waiters = new Map<string, (v: Verdict) => void>();
  private readonly runs = new Map<string, AbortController>();
  private readonly stopped = new Set<string>();
  private readonly listeners = new Set<() => void>();
  private saveTimer: TimerId = null; // null while no save is due (TimerId is opaque and takes it)
  private saving: Promise<void> = Promise.resolve();

  constructor(private readonly deps: MissionControlDeps) {}

  private nowIso() {
    return new Date(this.deps.env.now()).toISOString();
  }

  get missions(): Mission[] {
    return this.state.value.runs;
  }
  mission(id: string): Mission | undefined {
    return this.missions.find((m) => m.id === id);
  }
  findCard(cardId: string): { mission: Mission; card: MissionCard } | null {
    for (const m of this.missions) {
      const card = m.cards.find((c) => c.id === cardId);
      if (card) return { mission: m, card };
    }
    return null;
  }
  // The live card a chat's spawn_subagent call runs (model tool-call ids repeat across turns, so
  // only a running or waiting card counts).
  liveCardForToolCall(toolCallId: string): MissionCard | null {
    for (const m of this.missions) {
      const card = m.cards.find(
        (c) => c.toolCallId === toolCallId && (c.status === "running" || c.status === "waiting_on_approval"),
      );
      if (card) return card;
    }
    return null;
  }
  pendingDecisions(missionId?: string): MissionDecision[] {
    return this.missions
      .filter((m) => !missionId || m.id === missionId)
      .flatMap((m) => m.decisions.filter((d) => d.status === "pending"));
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // Reads the saved row and applies the restart rules.
  async load(): Promise<void> {
    if (!this.deps.db) return;
    const rows = await (
      await this.deps.db()
    ).select<{ state_json: string }>("SELECT state_json FROM mission_control_state WHERE id = $1", [STATE_ROW]);
    let raw: unknown = null;
    try {
      raw = rows.length ? JSON.parse(rows[0].state_json) : null;
    } catch {
      this.deps.log?.("[mission-control] the saved missions could not be read; starting empty");
    }
    this.state.value = restoreMissionState(raw, this.nowIso());
    if (rows.length) this.changed();
  }

  // Writes a pending change now.
  async flush(): Promise<void> {
    if (this.saveTimer !== null) {
      this.deps.env.clearTimeout(this.saveTimer);
      this.saveTimer = null;
      this.saving = this.saving.then(() => this.save());
    }
    await this.saving;
  }

  private async save(): Promise<void> {
    if (!this.deps.db) return;
    try {
      const db = await this.deps.db();
      await db.execute(
        "INSERT INTO mission_control_state (id, state_json, updated_at) VALUES ($1, $2, $3) ON CONFLICT(id) DO UPDATE SET state_json = excluded.state_json, updated_at = excluded.updated_at",
        [STATE_ROW, JSON.stringify(this.state.value), this.nowIso()],
      );
    } catch (err) {
      this.deps.log?.("[mission-control] failed to save missions", {
        error: err instanceof Error ? err.message : String(err),
      });
    }
  }

  private changed(): void {
    this.state.value = { ...this.state.value, runs: [...this.state.value.runs] };
    for (const fn of this.listeners) {
      try {
        fn();
      } catch {
        /* a listener's fault is its own */
      }
    }
    if (!this.deps.db) return;
    if (this.saveTimer !== null) this.deps.env.clearTimeout(this.saveTimer);
    this.saveTimer = this.deps.env.setTimeout(() => {
      this.saveTimer = null;
      this.saving = this.saving.then(() => this.save());
    }, SAVE_DELAY_MS);
  }

  private touch(m: Mission, text?: string): void {
    const at = this.nowIso();
    if (text) m.runLog = [{ id: newId(8), at, text }, ...m.runLog].slice(0, LOG_LIMIT);
    m.status = missionStatus(m);
    m.updatedAt = at;
    this.changed();
  }

  private setCard(card: MissionCard, fields: Partial<MissionCard>): void {
    Object.assign(card, fields);
    if (fields.status) card.column = COLUMN[fields.status];
    card.updatedLabel = this.nowIso();
  }

  private addEvidence(card: MissionCard, ...items: string[]): void {
    for (const e of items) if (e && !card.evidence.includes(e)) card.evidence.push(e);
  }

  // The mission a new card goes to: the named one, else the chat's active mission when it is not
  // complete and has no cards, or no objective is given, or the same objective; else a new one.
  openCard(input: OpenCardInput): { mission: Mission; card: MissionCard } {
    const st = this.state.value;
    const objective = input.objective?.trim() || null;
    let mission = input.missionId ? this.mission(input.missionId) : undefined;
    if (input.missionId && !mission) throw new Error(`Mission Control mission not found: ${input.missionId}`);
    if (!mission) {
      const active = this.mission(st.activeByConversation[input.sourceConversationId] ?? "");
      if (
        active &&
        active.status !== "complete" &&
        (active.cards.length === 0 || !objective || collapse(active.objective) === collapse(objective))
      )
        mission = active;
    }
    const at = this.nowIso();
    if (!mission) {
      mission = {
        id: `mission-${newId(10)}`,
        sourceConversationId: input.sourceConversationId,
        objective: objective ?? (input.task.trim() || DEFAULT_OBJECTIVE),
        draft: {
          objective: objective ?? input.task.trim(),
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
      st.runs.unshift(mission);
    }
    st.activeByConversation[input.sourceConversationId] = mission.id;
    const card: MissionCard = {
      id: `task-${newId(8)}`,
      missionId: mission.id,
      title: input.task.trim(),
      ownerPresetId: input.preset.id,
      ownerName: input.preset.name,
      column: "active",
      status: "running",
      description: input.description,
      dependencies: input.dependencies ?? [],
      evidence: [`${input.preset.name} started`],
      nextAction: "Working",
      risk: "medium",
      updatedLabel: at,
      sourceConversationId: input.sourceConversationId,
      startedAt: at,
      completedAt: null,
      childConversationId: null,
      tokens: { input: 0, output: 0 },
      toolCallId: input.toolCallId ?? null,
    };
    mission.cards.push(card);
    mission.activeCardId = card.id;
    mission.selectedPresetId = input.preset.id;
    if (!mission.draft.selectedPresetIds.includes(input.preset.id))
      mission.draft.selectedPresetIds.push(input.preset.id);
    this.touch(mission, `${input.preset.name} started: ${card.title}`);
    return { mission, card };
  }

  setDraft(missionId: string, fields: Partial<MissionDraft>): void {
    const m = this.mission(missionId);
    if (!m) return;
    m.draft = { ...m.draft, ...fields };
    this.touch(m);
  }

  // The run of a card, so it can be stopped alone.
  attachRun(cardId: string, controller: AbortController): void {
    this.runs.set(cardId, controller);
  }

  // A child turn's event on its card.
  cardEvent(cardId: string, e: TurnEvent, toolNameOf?: (toolCallId: string) => string | undefined): void {
    const found = this.findCard(cardId);
    if (!found) return;
    const { mission, card } = found;
    if (this.stopped.has(cardId)) return;
    const who = card.ownerName;
    switch (e.type) {
      case "tool_call_start":
        this.setCard(card, {
          status: card.status === "waiting_on_approval" ? card.status : "running",
          nextAction: `Requesting ${e.toolCall.name}`,
        });
        return this.touch(mission, `${who}: requesting ${e.toolCall.name}`);
      case "tool_executing":
        this.setCard(card, { status: "running", nextAction: "Tool executing" });
        return this.touch(mission, `${who}: ${toolNameOf?.(e.toolCallId) ?? "tool"} executing`);
      case "tool_result":
        if (e.isError) {
          // A denied request already says why the card is blocked.
          if (card.status !== "blocked") this.setCard(card, { status: "blocked", nextAction: "Review tool failure" });
          this.addEvidence(card, "Tool failed");
          return this.touch(mission, `${who}: tool failed`);
        }
        this.setCard(card, { status: "running", nextAction: "Continuing handoff" });
        this.addEvidence(card, "Tool result captured");
        return this.touch(mission, `${who}: tool result captured`);
      case "tasks_updated": {
        const tasks = (e.tasks as Array<{ title?: unknown; content?: unknown; status?: unknown }>)
          .slice(0, 3)
          .map((t) => `${textOf(t.title ?? t.content ?? "")} (${textOf(t.status ?? "pending").replace(/_/g, " ")})`);
        this.setCard(card, { nextAction: "Following helper plan" });
        this.addEvidence(card, `Plan: ${tasks.join("; ")}`);
        return this.touch(mission, `${who}: plan updated`);
      }
      case "usage":
        card.tokens = { input: card.tokens.input + e.inputTokens, output: card.tokens.output + e.outputTokens };
        return this.changed();
      case "error": {
        const msg = cut(e.message, 160);
        this.setCard(card, { status: "failed", nextAction: "Review runtime error" });
        this.addEvidence(card, msg);
        return this.touch(mission, `${who}: ${msg}`);
      }
    }
  }

  finishCard(
    cardId: string,
    r: { childConversationId: string; handoff: string; usage?: { inputTokens: number; outputTokens: number } },
  ): void {
    this.runs.delete(cardId);
    const found = this.findCard(cardId);
    if (!found) return;
    const { mission, card } = found;
    this.setCard(card, {
      status: "review",
      nextAction: "Review handoff",
      childConversationId: r.childConversationId,
      completedAt: this.nowIso(),
    });
    if (r.usage) card.tokens = { input: r.usage.inputTokens, output: r.usage.outputTokens };
    this.addEvidence(card, `Child conversation: ${r.childConversationId}`, `Handoff: ${r.handoff.slice(0, 240)}`);
    this.touch(mission, `${card.ownerName} finished: ${card.title}`);
  }

  failCard(cardId: string, message: string, cancelled: boolean, childConversationId?: string | null): void {
    this.runs.delete(cardId);
    const found = this.findCard(cardId);
    if (!found) return;
    const { mission, card } = found;
    if (childConversationId) card.childConversationId = childConversationId;
    const wasStopped = this.stopped.delete(cardId);
    if (cancelled) {
      if (!wasStopped) this.setCard(card, { status: "blocked", nextAction: "Cancelled" });
    } else {
      this.setCard(card, { status: "failed", nextAction: "Review subagent failure" });
      this.addEvidence(card, cut(message, 180));
    }
    this.denyPendingOf(mission, cardId);
    this.touch(mission, `${card.ownerName}: ${cancelled ? "cancelled" : cut(message, 180)}`);
  }

  // A subagent's permission request that the policy left to the user.
  requestApproval(a: {
    missionId: string;
    cardId: string;
    toolCall: { id: string; name: string; input: Record<string, unknown> };
    descriptor: Pick<PermissionDescriptor, "risk">;
  }): Promise<Verdict> {
    const mission = this.mission(a.missionId);
    const card = mission?.cards.find((c) => c.id === a.cardId);
    if (!mission || !card) return Promise.resolve("deny");
    const rule = mission.allHelperApprovalRule ?? mission.helperApprovalRules[card.ownerPresetId] ?? null;
    if (rule) {
      const all = !!mission.allHelperApprovalRule;
      if (rule === "approve") this.setCard(card, { status: "running", nextAction: "Working" });
      else this.setCard(card, { status: "blocked", nextAction: "Denied for this helper" });
      this.touch(
        mission,
        rule === "approve"
          ? all
            ? "Approved for all helpers"
            : "Approved from this helper"
          : all
            ? "Denied for all helpers"
            : "Denied from this helper",
      );
      return Promise.resolve(rule === "approve" ? "allow" : "deny");
    }
    const risky = a.descriptor.risk !== "low";
    const action = readableAction(a.toolCall.name, a.toolCall.input);
    if (mission.approvalMode === "auto_approve" && !risky) {
      this.touch(mission, `Approved automatically: ${action}`);
      return Promise.resolve("allow");
    }
    let id = `${card.id}:${a.toolCall.id}`;
    while (mission.decisions.some((d) => d.id === id)) id = `${card.id}:${a.toolCall.id}-${newId(4)}`;
    const decision: MissionDecision = {
      id,
      cardId: card.id,
      presetId: card.ownerPresetId,
      presetName: card.ownerName,
      title: `${card.ownerName} needs approval`,
      question: `Approve this action for "${card.title}"?`,
      requestedTool: action,
      requestedToolName: a.toolCall.name,
      consequence: risky ? RISKY_CONSEQUENCE : READ_ONLY_CONSEQUENCE,
      status: "pending",
      toolCallId: a.toolCall.id,
      toolCallInput: a.toolCall.input ?? {},
      createdAtLabel: this.nowIso(),
      resolvedAt: null,
      risky,
    };
    mission.decisions.push(decision);
    this.setCard(card, { status: "waiting_on_approval", nextAction: `Waiting for approval: ${action}` });
    const waiting = new Promise<Verdict>((resolve) => this.waiters.set(id, resolve));
    this.touch(mission, `${card.ownerName} needs approval: ${action}`);
    return waiting;
  }

  private resolve(
    mission: Mission,
    d: MissionDecision,
    verdict: ApprovalRule,
    deniedText = "You denied this one",
  ): void {
    if (d.status !== "pending") return;
    d.status = verdict === "approve" ? "approved" : "rejected";
    d.resolvedAt = this.nowIso();
    const card = mission.cards.find((c) => c.id === d.cardId);
    if (card && (card.status === "waiting_on_approval" || card.status === "running")) {
      if (verdict === "reject") this.setCard(card, { status: "blocked", nextAction: deniedText });
      else if (!mission.decisions.some((x) => x.cardId === card.id && x.status === "pending"))
        this.setCard(card, { status: "running", nextAction: "Working" });
    }
    const w = this.waiters.get(d.id);
    this.waiters.delete(d.id);
    w?.(verdict === "approve" ? "allow" : "deny");
  }

  private denyPendingOf(mission: Mission, cardId: string, text?: string): void {
    for (const d of mission.decisions)
      if (d.cardId === cardId && d.status === "pending") this.resolve(mission, d, "reject", text);
  }

  decide(decisionId: string, verdict: ApprovalRule): boolean {
    for (const m of this.missions) {
      const d = m.decisions.find((x) => x.id === decisionId && x.status === "pending");
      if (d) {
        this.resolve(m, d, verdict);
        this.touch(m, `${verdict === "approve" ? "Approved" : "Denied"}: ${d.requestedTool}`);
        return true;
      }
    }
    return false;
  }

  // Every pending decision of a mission; `future` keeps the rule for all its subagents' later requests.
  decideAll(missionId: string, verdict: ApprovalRule, future = false): number {
    const m = this.mission(missionId);
    if (!m) return 0;
    const pending = m.decisions.filter((d) => d.status === "pending");
    for (const d of pending) this.resolve(m, d, verdict);
    if (future) m.allHelperApprovalRule = verdict;
    this.touch(
      m,
      `${verdict === "approve" ? "Approved" : "Denied"} ${pending.length} pending${future ? " and future requests for all helpers" : ""}`,
    );
    return pending.length;
  }

  // Every pending decision of one preset in a mission, optionally its future ones too.
  decidePreset(missionId: string, presetId: string, verdict: ApprovalRule, future = false): number {
    const m = this.mission(missionId);
    if (!m) return 0;
    const pending = m.decisions.filter((d) => d.status === "pending" && d.presetId === presetId);
    for (const d of pending) this.resolve(m, d, verdict);
    if (future) m.helperApprovalRules = { ...m.helperApprovalRules, [presetId]: verdict };
    this.touch(
      m,
      `${verdict === "approve" ? "Approved" : "Denied"} ${pending.length} pending for ${presetId}${future ? " and its future requests" : ""}`,
    );
    return pending.length;
  }

  // Switching to "auto_approve" approves the pending requests that are not risky.
  setApprovalMode(missionId: string, mode: ApprovalMode): void {
    const m = this.mission(missionId);
    if (!m) return;
    m.approvalMode = mode;
    if (mode === "auto_approve")
      for (const d of m.decisions.filter((x) => x.status === "pending" && !x.risky)) this.resolve(m, d, "approve");
    this.touch(
      m,
      mode === "auto_approve" ? "Approval mode: approve safe requests automatically" : "Approval mode: ask",
    );
  }

  stopCard(cardId: string): void {
    const found = this.findCard(cardId);
    if (!found) return;
    const { mission, card } = found;
    this.stopCardIn(mission, card);
    this.touch(mission, `Stopped: ${card.title}`);
  }

  private stopCardIn(mission: Mission, card: MissionCard): void {
    const run = this.runs.get(card.id);
    if (run) {
      this.stopped.add(card.id);
      run.abort();
    }
    this.denyPendingOf(mission, card.id, "You stopped this one");
    this.setCard(card, { status: "blocked", nextAction: "You stopped this one" });
  }

  stopMission(missionId: string): void {
    const m = this.mission(missionId);
    if (!m) return;
    for (const c of m.cards) {
      if (c.status === "running" || c.status === "waiting_on_approval") this.stopCardIn(m, c);
      else if (c.status === "queued") this.setCard(c, { status: "blocked", nextAction: "Stopped before it started" });
    }
    this.touch(m, "Mission stopped");
  }

  deleteMission(missionId: string): void {
    const st = this.state.value;
    const m = this.mission(missionId);
    if (!m) return;
    for (const c of m.cards) {
      const run = this.runs.get(c.id);
      if (run) {
        this.stopped.add(c.id);
        run.abort();
      }
      this.denyPendingOf(m, c.id);
    }
    st.runs = st.runs.filter((x) => x.id !== missionId);
    if (st.activeByConversation[m.sourceConversationId] === missionId) {
      const next = st.runs
        .filter((x) => x.sourceConversationId === m.sourceConversationId)
        .sort((a, b) => b.updatedAt.localeCompare(a.updatedAt))[0];
      if (next) st.activeByConversation[m.sourceConversationId] = next.id;
      else delete st.activeByConversation[m.sourceConversationId];
    }
    this.changed();
  }

  markDone(cardIds: string[]): void {
    const touched = new Set<Mission>();
    for (const id of cardIds) {
      const found = this.findCard(id);
      if (!found || found.card.status === "running" || found.card.status === "waiting_on_approval") continue;
      this.setCard(found.card, {
        status: "done",
        nextAction: "Done",
        completedAt: found.card.completedAt ?? this.nowIso(),
      });
      touched.add(found.mission);
    }
    for (const m of touched) this.touch(m, "Marked done");
  }

  // `list_missions`: most urgent first.
  listMissionsText(): string {
    if (!this.missions.length) return "No active Mission Control missions yet.";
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
    const sorted = [...this.missions].sort((a, b) => urgency(b) - urgency(a) || b.updatedAt.localeCompare(a.updatedAt));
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
}
