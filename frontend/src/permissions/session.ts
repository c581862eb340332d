// Approvals that last for the rest of a session (kept in memory only).

export interface SessionApprovalKey {
  sessionId: string;
  requesterId?: string | null;
  ruleKey: string;
  risk: string;
}

export class SessionApprovals {
  private entries = new Set<string>();

  private static key(sessionId: string, requesterId: string, ruleKey: string, risk: string): string {
    return [sessionId, requesterId, ruleKey, risk].join("::");
  }

  approveAll(k: SessionApprovalKey): void {
    this.entries.add(SessionApprovals.key(k.sessionId, k.requesterId || "*", k.ruleKey, k.risk));
  }

  isApproved(k: SessionApprovalKey): boolean {
    if (k.requesterId && this.entries.has(SessionApprovals.key(k.sessionId, k.requesterId, k.ruleKey, k.risk)))
      return true;
    return this.entries.has(SessionApprovals.key(k.sessionId, "*", k.ruleKey, k.risk));
  }

  clearSession(sessionId: string): void {
    for (const e of [...this.entries]) if (e.startsWith(sessionId + "::")) this.entries.delete(e);
  }

  reset(): void {
    this.entries.clear();
  }
}

export const sessionApprovals = new SessionApprovals();
