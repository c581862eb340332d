// The approval queue: subagent permission requests the policy left to the user, the standing
// rules that answer them, and the waits of the subagents until each is decided.
import { textOf } from "../contract";
import type { PermissionDescriptor } from "../permissions";
import { newId } from "../turns";
import type { MissionBoard } from "./board";
import type { ApprovalMode, ApprovalRule, Mission, MissionDecision } from "./records";
import { firstChars } from "../text";

export type Verdict = "allow" | "deny";

export interface ApprovalRequest {
  missionId: string;
  cardId: string;
  toolCall: { id: string; name: string; input: Record<string, unknown> };
  descriptor: Pick<PermissionDescriptor, "risk">;
}

const cut = (s: string, n: number) => firstChars(s, n);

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

export class MissionApprovals {
  private readonly waiters = new Map<string, (v: Verdict) => void>();

  constructor(private readonly board: MissionBoard) {}

  // A subagent's permission request that the policy left to the user.
  request(a: ApprovalRequest): Promise<Verdict> {
    const mission = this.board.mission(a.missionId);
    const card = mission?.cards.find((c) => c.id === a.cardId);
    if (!mission || !card) return Promise.resolve("deny");
    const rule = mission.allHelperApprovalRule ?? mission.helperApprovalRules[card.ownerPresetId] ?? null;
    if (rule) {
      const all = !!mission.allHelperApprovalRule;
      if (rule === "approve") this.board.setCard(card, { status: "running", nextAction: "Working" });
      else this.board.setCard(card, { status: "blocked", nextAction: "Denied for this helper" });
      this.board.touch(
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
      this.board.touch(mission, `Approved automatically: ${action}`);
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
      createdAtLabel: this.board.nowIso(),
      resolvedAt: null,
      risky,
    };
    mission.decisions.push(decision);
    this.board.setCard(card, { status: "waiting_on_approval", nextAction: `Waiting for approval: ${action}` });
    const waiting = new Promise<Verdict>((resolve) => this.waiters.set(id, resolve));
    this.board.touch(mission, `${card.ownerName} needs approval: ${action}`);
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
    d.resolvedAt = this.board.nowIso();
    const card = mission.cards.find((c) => c.id === d.cardId);
    if (card && (card.status === "waiting_on_approval" || card.status === "running")) {
      if (verdict === "reject") this.board.setCard(card, { status: "blocked", nextAction: deniedText });
      else if (!mission.decisions.some((x) => x.cardId === card.id && x.status === "pending"))
        this.board.setCard(card, { status: "running", nextAction: "Working" });
    }
    const w = this.waiters.get(d.id);
    this.waiters.delete(d.id);
    w?.(verdict === "approve" ? "allow" : "deny");
  }

  denyPendingOf(mission: Mission, cardId: string, text?: string): void {
    for (const d of mission.decisions)
      if (d.cardId === cardId && d.status === "pending") this.resolve(mission, d, "reject", text);
  }

  decide(decisionId: string, verdict: ApprovalRule): boolean {
    for (const m of this.board.state.value.runs) {
      const d = m.decisions.find((x) => x.id === decisionId && x.status === "pending");
      if (d) {
        this.resolve(m, d, verdict);
        this.board.touch(m, `${verdict === "approve" ? "Approved" : "Denied"}: ${d.requestedTool}`);
        return true;
      }
    }
    return false;
  }

  // Every pending decision of a mission; `future` keeps the rule for all its subagents' later requests.
  decideAll(missionId: string, verdict: ApprovalRule, future = false): number {
    const m = this.board.mission(missionId);
    if (!m) return 0;
    const pending = m.decisions.filter((d) => d.status === "pending");
    for (const d of pending) this.resolve(m, d, verdict);
    if (future) m.allHelperApprovalRule = verdict;
    this.board.touch(
      m,
      `${verdict === "approve" ? "Approved" : "Denied"} ${pending.length} pending${future ? " and future requests for all helpers" : ""}`,
    );
    return pending.length;
  }

  // Every pending decision of one preset in a mission, optionally its future ones too.
  decidePreset(missionId: string, presetId: string, verdict: ApprovalRule, future = false): number {
    const m = this.board.mission(missionId);
    if (!m) return 0;
    const pending = m.decisions.filter((d) => d.status === "pending" && d.presetId === presetId);
    for (const d of pending) this.resolve(m, d, verdict);
    if (future) m.helperApprovalRules = { ...m.helperApprovalRules, [presetId]: verdict };
    this.board.touch(
      m,
      `${verdict === "approve" ? "Approved" : "Denied"} ${pending.length} pending for ${presetId}${future ? " and its future requests" : ""}`,
    );
    return pending.length;
  }

  // Switching to "auto_approve" approves the pending requests that are not risky.
  setApprovalMode(missionId: string, mode: ApprovalMode): void {
    const m = this.board.mission(missionId);
    if (!m) return;
    m.approvalMode = mode;
    if (mode === "auto_approve")
      for (const d of m.decisions.filter((x) => x.status === "pending" && !x.risky)) this.resolve(m, d, "approve");
    this.board.touch(
      m,
      mode === "auto_approve" ? "Approval mode: approve safe requests automatically" : "Approval mode: ask",
    );
  }
}
