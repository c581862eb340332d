// The Mission Control board: one mission per source chat and objective, one card per subagent, and
// the queue of approval decisions the user answers for the subagents. Kept in one database row and
// written shortly after the last change (board.ts); the approval queue is approvals.ts, the card
// runs card-runs.ts. Callers use those parts (`board`, `approvals`, `runs`) directly; this class
// does what spans them: opening, updating, finishing and stopping cards and missions.
import { textOf } from "../contract";
import { newId, type TurnEvent } from "../turns";
import { MissionApprovals } from "./approvals";
import { MissionBoard, type MissionControlDeps } from "./board";
import { CardRuns } from "./card-runs";
import type { TaskForcePreset } from "./presets";
import { type Mission, type MissionCard, type MissionDraft, newMission } from "./records";
import { firstChars } from "../text";

const cut = (s: string, n: number) => firstChars(s, n);
const collapse = (s: string) => s.replace(/\s+/g, " ").trim().toLowerCase();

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

export class MissionControl {
  // The board (missions, cards, the saved row), the approval queue and the card runs; callers read
  // and load the board, answer approvals and attach runs through these parts.
  readonly board: MissionBoard;
  readonly approvals: MissionApprovals;
  readonly runs = new CardRuns();
  readonly state: MissionBoard["state"];

  constructor(deps: MissionControlDeps) {
    this.board = new MissionBoard(deps);
    this.approvals = new MissionApprovals(this.board);
    this.state = this.board.state;
  }

  // The mission a new card goes to: the named one, else the chat's active mission when it is not
  // complete and has no cards, or no objective is given, or the same objective; else a new one.
  openCard(input: OpenCardInput): { mission: Mission; card: MissionCard } {
    const st = this.state.value;
    const objective = input.objective?.trim() || null;
    let mission = input.missionId ? this.board.mission(input.missionId) : undefined;
    if (input.missionId && !mission) throw new Error(`Mission Control mission not found: ${input.missionId}`);
    if (!mission) {
      const active = this.board.mission(st.activeByConversation[input.sourceConversationId] ?? "");
      if (
        active &&
        active.status !== "complete" &&
        (active.cards.length === 0 || !objective || collapse(active.objective) === collapse(objective))
      )
        mission = active;
    }
    const at = this.board.nowIso();
    if (!mission) {
      mission = newMission(input.sourceConversationId, objective, input.task, at);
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
    this.board.touch(mission, `${input.preset.name} started: ${card.title}`);
    return { mission, card };
  }

  setDraft(missionId: string, fields: Partial<MissionDraft>): void {
    const m = this.board.mission(missionId);
    if (!m) return;
    m.draft = { ...m.draft, ...fields };
    this.board.touch(m);
  }

  // A child turn's event on its card.
  cardEvent(cardId: string, e: TurnEvent, toolNameOf?: (toolCallId: string) => string | undefined): void {
    const found = this.board.findCard(cardId);
    if (!found) return;
    const { mission, card } = found;
    if (this.runs.isStopped(cardId)) return;
    const who = card.ownerName;
    switch (e.type) {
      case "tool_call_start":
        this.board.setCard(card, {
          status: card.status === "waiting_on_approval" ? card.status : "running",
          nextAction: `Requesting ${e.toolCall.name}`,
        });
        return this.board.touch(mission, `${who}: requesting ${e.toolCall.name}`);
      case "tool_executing":
        this.board.setCard(card, { status: "running", nextAction: "Tool executing" });
        return this.board.touch(mission, `${who}: ${toolNameOf?.(e.toolCallId) ?? "tool"} executing`);
      case "tool_result":
        if (e.isError) {
          // A denied request already says why the card is blocked.
          if (card.status !== "blocked")
            this.board.setCard(card, { status: "blocked", nextAction: "Review tool failure" });
          this.board.addEvidence(card, "Tool failed");
          return this.board.touch(mission, `${who}: tool failed`);
        }
        this.board.setCard(card, { status: "running", nextAction: "Continuing handoff" });
        this.board.addEvidence(card, "Tool result captured");
        return this.board.touch(mission, `${who}: tool result captured`);
      case "tasks_updated": {
        const tasks = (e.tasks as Array<{ title?: unknown; content?: unknown; status?: unknown }>)
          .slice(0, 3)
          .map((t) => `${textOf(t.title ?? t.content ?? "")} (${textOf(t.status ?? "pending").replace(/_/g, " ")})`);
        this.board.setCard(card, { nextAction: "Following helper plan" });
        this.board.addEvidence(card, `Plan: ${tasks.join("; ")}`);
        return this.board.touch(mission, `${who}: plan updated`);
      }
      case "usage":
        card.tokens = { input: card.tokens.input + e.inputTokens, output: card.tokens.output + e.outputTokens };
        return this.board.changed();
      case "error": {
        const msg = cut(e.message, 160);
        this.board.setCard(card, { status: "failed", nextAction: "Review runtime error" });
        this.board.addEvidence(card, msg);
        return this.board.touch(mission, `${who}: ${msg}`);
      }
    }
  }

  finishCard(
    cardId: string,
    r: { childConversationId: string; handoff: string; usage?: { inputTokens: number; outputTokens: number } },
  ): void {
    this.runs.release(cardId);
    const found = this.board.findCard(cardId);
    if (!found) return;
    const { mission, card } = found;
    this.board.setCard(card, {
      status: "review",
      nextAction: "Review handoff",
      childConversationId: r.childConversationId,
      completedAt: this.board.nowIso(),
    });
    if (r.usage) card.tokens = { input: r.usage.inputTokens, output: r.usage.outputTokens };
    this.board.addEvidence(
      card,
      `Child conversation: ${r.childConversationId}`,
      `Handoff: ${firstChars(r.handoff, 240)}`,
    );
    this.board.touch(mission, `${card.ownerName} finished: ${card.title}`);
  }

  failCard(cardId: string, message: string, cancelled: boolean, childConversationId?: string | null): void {
    this.runs.release(cardId);
    const found = this.board.findCard(cardId);
    if (!found) return;
    const { mission, card } = found;
    if (childConversationId) card.childConversationId = childConversationId;
    const wasStopped = this.runs.takeStopped(cardId);
    if (cancelled) {
      if (!wasStopped) this.board.setCard(card, { status: "blocked", nextAction: "Cancelled" });
    } else {
      this.board.setCard(card, { status: "failed", nextAction: "Review subagent failure" });
      this.board.addEvidence(card, cut(message, 180));
    }
    this.approvals.denyPendingOf(mission, cardId);
    this.board.touch(mission, `${card.ownerName}: ${cancelled ? "cancelled" : cut(message, 180)}`);
  }

  stopCard(cardId: string): void {
    const found = this.board.findCard(cardId);
    if (!found) return;
    const { mission, card } = found;
    this.stopCardIn(mission, card);
    this.board.touch(mission, `Stopped: ${card.title}`);
  }

  private stopCardIn(mission: Mission, card: MissionCard): void {
    this.runs.abort(card.id);
    this.approvals.denyPendingOf(mission, card.id, "You stopped this one");
    this.board.setCard(card, { status: "blocked", nextAction: "You stopped this one" });
  }

  stopMission(missionId: string): void {
    const m = this.board.mission(missionId);
    if (!m) return;
    for (const c of m.cards) {
      if (c.status === "running" || c.status === "waiting_on_approval") this.stopCardIn(m, c);
      else if (c.status === "queued")
        this.board.setCard(c, { status: "blocked", nextAction: "Stopped before it started" });
    }
    this.board.touch(m, "Mission stopped");
  }

  deleteMission(missionId: string): void {
    const st = this.state.value;
    const m = this.board.mission(missionId);
    if (!m) return;
    for (const c of m.cards) {
      this.runs.abort(c.id);
      this.approvals.denyPendingOf(m, c.id);
    }
    st.runs = st.runs.filter((x) => x.id !== missionId);
    if (st.activeByConversation[m.sourceConversationId] === missionId) {
      const next = st.runs
        .filter((x) => x.sourceConversationId === m.sourceConversationId)
        .sort((a, b) => b.updatedAt.localeCompare(a.updatedAt))[0];
      if (next) st.activeByConversation[m.sourceConversationId] = next.id;
      else delete st.activeByConversation[m.sourceConversationId];
    }
    this.board.changed();
  }

  markDone(cardIds: string[]): void {
    const touched = new Set<Mission>();
    for (const id of cardIds) {
      const found = this.board.findCard(id);
      if (!found || found.card.status === "running" || found.card.status === "waiting_on_approval") continue;
      this.board.setCard(found.card, {
        status: "done",
        nextAction: "Done",
        completedAt: found.card.completedAt ?? this.board.nowIso(),
      });
      touched.add(found.mission);
    }
    for (const m of touched) this.board.touch(m, "Marked done");
  }
}
