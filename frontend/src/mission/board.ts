// The board's state and its one database row: lookups over the missions, the edits every change
// goes through (card fields, evidence, run log), and the save written shortly after the last change.
import { signal } from "@preact/signals";
import type { SqlRunner } from "../db";
import type { Env, TimerId } from "../platform";
import { newId } from "../turns";
import {
  COLUMN,
  type Mission,
  type MissionCard,
  type MissionDecision,
  type MissionState,
  missionStatus,
  restoreMissionState,
} from "./records";

export const SAVE_DELAY_MS = 400;
const LOG_LIMIT = 200;
const STATE_ROW = "current";

export interface MissionControlDeps {
  env: Env;
  // The application database; without it the board lives in memory only.
  db?: () => Promise<SqlRunner>;
  log?: (message: string, context?: unknown) => void;
}

export class MissionBoard {
  readonly state = signal<MissionState>({ schemaVersion: 1, runs: [], activeByConversation: {} });
  private readonly listeners = new Set<() => void>();
  private saveTimer: TimerId = null; // null while no save is due (TimerId is opaque and takes it)
  private saving: Promise<void> = Promise.resolve();

  constructor(private readonly deps: MissionControlDeps) {}

  nowIso() {
    return new Date(this.deps.env.now()).toISOString();
  }

  mission(id: string): Mission | undefined {
    return this.state.value.runs.find((m) => m.id === id);
  }
  findCard(cardId: string): { mission: Mission; card: MissionCard } | null {
    for (const m of this.state.value.runs) {
      const card = m.cards.find((c) => c.id === cardId);
      if (card) return { mission: m, card };
    }
    return null;
  }
  // The live card a chat's spawn_subagent call runs (model tool-call ids repeat across turns, so
  // only a running or waiting card counts).
  liveCardForToolCall(toolCallId: string): MissionCard | null {
    for (const m of this.state.value.runs) {
      const card = m.cards.find(
        (c) => c.toolCallId === toolCallId && (c.status === "running" || c.status === "waiting_on_approval"),
      );
      if (card) return card;
    }
    return null;
  }
  pendingDecisions(missionId?: string): MissionDecision[] {
    return this.state.value.runs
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

  // Tells the listeners and schedules the save.
  changed(): void {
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

  // A mission changed: its log line (if any), its status from the cards, then `changed`.
  touch(m: Mission, text?: string): void {
    const at = this.nowIso();
    if (text) m.runLog = [{ id: newId(8), at, text }, ...m.runLog].slice(0, LOG_LIMIT);
    m.status = missionStatus(m);
    m.updatedAt = at;
    this.changed();
  }

  setCard(card: MissionCard, fields: Partial<MissionCard>): void {
    Object.assign(card, fields);
    if (fields.status) card.column = COLUMN[fields.status];
    card.updatedLabel = this.nowIso();
  }

  addEvidence(card: MissionCard, ...items: string[]): void {
    for (const e of items) if (e && !card.evidence.includes(e)) card.evidence.push(e);
  }
}
