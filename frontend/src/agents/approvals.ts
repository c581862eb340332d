// Approval requests of agents' tool calls: kept in memory with a short code, answered from the
// chat the prompt came from ("/approve", "/approve-all", "/deny"), from the desktop or by the local
// MCP server, and refused when they expire. A request whose tool may not be approved from a chat
// network is only ever released on the desktop.
import { signal, type ReadonlySignal } from "@preact/signals";
import APPROVAL_TEXTS from "../contract/approval-texts.json";
import type { SqlRunner } from "../db";
import {
  type PermissionDescriptor,
  sessionApprovals,
  type SessionApprovals,
  persistPermissionApproval,
  persistPermissionBypassApproval,
} from "../permissions";
import type { PayloadOf } from "../contract";
import { queueApprovalRequest, queueChannelText, type ChannelApprovalPayload, type OutboxWriter } from "../outbox";

// A chat reply read as an approval reply. The back-end alone reads the text: the reply comes with
// the chat message event and with the queued prompt; null or absent when the text is none.
export type ApprovalReply = NonNullable<PayloadOf<"orlix:channel-message">["approval_reply"]>;

export type ApprovalDecision = "allow" | "deny" | "allow_session" | "always_allow" | "bypass_all";

export const APPROVAL_TIMEOUT_MS = 300_000;
export const CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

export const TEXT = {
  nothingWaiting: "There is nothing waiting for approval right now.",
  onlyAsker: "Only the person who asked can approve or deny that.",
  approvedSimilar:
    "Approved similar requests in this session. I'll keep going without asking again for this kind of action.",
  approved: "Approved. Finishing it now.",
  denied: "Okay, I won't do that.",
  desktopOnly: "This one can only be approved in Veldra Fenn on the computer.",
  timedOut: "That approval timed out. Ask again if you still want me to continue.",
};
export const notFoundText = (code: string) => `I couldn't find a pending approval with code ${code}.`;
export const desktopOnlyNotice = (title: string) =>
  `${fill(APPROVAL_TEXTS.needsApproval, { title: lowerFirst(title) })} Approve it in Veldra Fenn on your computer.`;

export interface ApprovalToolCall {
  id: string;
  name: string;
  input: Record<string, unknown>;
}

// The public form of a request.
export interface PendingApproval {
  id: string;
  code: string;
  sessionId: string;
  botId: string;
  conversationId: string | null;
  senderId: string;
  senderName: string;
  channelId: string;
  chatId: string;
  toolCall: ApprovalToolCall;
  descriptor: PermissionDescriptor;
  createdAt: number;
  expiresAt: number;
  // Only the desktop (or the local MCP server) may release it.
  desktopOnly: boolean;
}

interface StoredRequest extends PendingApproval {
  resolveDecision: (decision: ApprovalDecision) => void;
  onExpired?: (request: PendingApproval) => void;
  timer: unknown;
}

export interface ConsumeResult {
  handled: boolean;
  request: PendingApproval | null;
  response: string | null;
  decision: ApprovalDecision | null;
}

export interface RegistryClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
  randomBytes?(n: number): Uint8Array;
}

const realClock: RegistryClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>),
};

function lowerFirst(s: string): string {
  return s ? s[0].toLowerCase() + s.slice(1) : s;
}

export function newApprovalCode(bytes: Uint8Array): string {
  let code = "";
  for (let i = 0; i < 4; i++) code += CODE_ALPHABET[bytes[i] % 32];
  return code;
}

const toPublic = (r: StoredRequest): PendingApproval => {
  const { resolveDecision: _d, onExpired: _e, timer: _t, ...rest } = r;
  return { ...rest };
};

export class ChannelApprovalRegistry {
  private readonly requests = new Map<string, StoredRequest>();
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly clock: RegistryClock = realClock,
    private readonly sessions: SessionApprovals = sessionApprovals,
  ) {}

  create(p: {
    sessionId: string;
    botId: string;
    conversationId?: string | null;
    senderId: string;
    senderName: string;
    channelId: string;
    chatId: string;
    toolCall: ApprovalToolCall;
    descriptor: PermissionDescriptor;
    resolveDecision: (d: ApprovalDecision) => void;
    onExpired?: (r: PendingApproval) => void;
    timeoutMs?: number;
  }): PendingApproval {
    this.sweep();
    const id = crypto.randomUUID();
    const bytes = this.clock.randomBytes?.(4) ?? crypto.getRandomValues(new Uint8Array(4));
    let code = newApprovalCode(bytes);
    // Codes stay unique among open requests.
    for (let i = 0; i < 16 && [...this.requests.values()].some((r) => r.code === code); i++)
      code = newApprovalCode(crypto.getRandomValues(new Uint8Array(4)));
    const now = this.clock.now();
    const timeout = p.timeoutMs ?? APPROVAL_TIMEOUT_MS;
    const stored: StoredRequest = {
      id,
      code,
      sessionId: p.sessionId,
      botId: p.botId,
      conversationId: p.conversationId ?? null,
      senderId: p.senderId,
      senderName: p.senderName,
      channelId: p.channelId,
      chatId: p.chatId,
      toolCall: p.toolCall,
      descriptor: p.descriptor,
      createdAt: now,
      expiresAt: now + timeout,
      desktopOnly: p.descriptor.channelApprovalAllowed !== true,
      resolveDecision: p.resolveDecision,
      onExpired: p.onExpired,
      timer: null,
    };
    stored.timer = this.clock.setTimeout(() => this.expire(id), timeout);
    this.requests.set(id, stored);
    this.notify();
    return toPublic(stored);
  }

  private expire(id: string): void {
    const r = this.requests.get(id);
    if (!r) return;
    this.clock.clearTimeout(r.timer);
    this.requests.delete(id);
    this.notify();
    r.resolveDecision("deny");
    try {
      r.onExpired?.(toPublic(r));
    } catch {
      /* the expiry notice is best effort */
    }
  }

  // Requests past their expiry are refused even when their timer was held back.
  private sweep(): void {
    const now = this.clock.now();
    for (const r of [...this.requests.values()]) if (r.expiresAt <= now) this.expire(r.id);
  }

  resolve(id: string, decision: ApprovalDecision): PendingApproval | null {
    const r = this.requests.get(id);
    if (!r) return null;
    this.clock.clearTimeout(r.timer);
    this.requests.delete(id);
    this.notify();
    r.resolveDecision(decision);
    return toPublic(r);
  }

  resolveForSession(f: {
    sessionId: string;
    senderId?: string;
    ruleKey?: string;
    risk?: string;
    decision: ApprovalDecision;
  }): PendingApproval[] {
    this.sweep();
    const hits = [...this.requests.values()].filter(
      (r) =>
        r.sessionId === f.sessionId &&
        (f.senderId === undefined || r.senderId === f.senderId) &&
        (f.ruleKey === undefined || r.descriptor.ruleKey === f.ruleKey) &&
        (f.risk === undefined || r.descriptor.risk === f.risk),
    );
    return hits.map((r) => this.resolve(r.id, f.decision)).filter((r): r is PendingApproval => r !== null);
  }

  consumeBotCommand(a: {
    botId: string;
    senderId: string;
    channelId: string;
    chatId: string;
    reply: ApprovalReply | null | undefined;
  }): ConsumeResult {
    return this.consume(a, (r) => r.botId === a.botId && r.channelId === a.channelId && r.chatId === a.chatId);
  }

  consumeChannelCommand(a: {
    senderId: string;
    channelId: string;
    chatId: string;
    reply: ApprovalReply | null | undefined;
  }): ConsumeResult {
    return this.consume(a, (r) => r.channelId === a.channelId && r.chatId === a.chatId);
  }

  private consume(
    a: { senderId: string; reply: ApprovalReply | null | undefined },
    inScope: (r: StoredRequest) => boolean,
  ): ConsumeResult {
    const reply = a.reply;
    if (!reply) return { handled: false, request: null, response: null, decision: null };
    this.sweep();
    const answer = (
      response: string,
      request: PendingApproval | null = null,
      decision: ApprovalDecision | null = null,
    ): ConsumeResult => ({ handled: true, request, response, decision });
    const scope = this.ordered().filter(inScope);
    if (!scope.length) return answer(TEXT.nothingWaiting);
    const own = scope.filter((r) => r.senderId === a.senderId);
    const releasable = own.filter((r) => !r.desktopOnly);

    if (reply.code) {
      const r = scope.find((x) => x.code === reply.code);
      if (!r) return answer(notFoundText(reply.code));
      if (r.senderId !== a.senderId) return answer(TEXT.onlyAsker);
      return this.finish(r, reply.command === "deny" ? "deny" : "allow", reply.command === "approve-all");
    }
    if (!own.length) return answer(TEXT.onlyAsker);
    // Bare commands and "/approve-all" never touch requests that only the desktop may release.
    if (!releasable.length) return answer(TEXT.desktopOnly);
    if (reply.command === "approve-all") {
      const kind = releasable[0].descriptor;
      this.sessions.approveAll({
        sessionId: releasable[0].sessionId,
        requesterId: a.senderId,
        ruleKey: kind.ruleKey,
        risk: kind.risk,
      });
      const same = releasable.filter(
        (r) =>
          r.sessionId === releasable[0].sessionId &&
          r.descriptor.ruleKey === kind.ruleKey &&
          r.descriptor.risk === kind.risk,
      );
      for (const r of same) this.resolve(r.id, "allow");
      return answer(TEXT.approvedSimilar, toPublic(releasable[0]), "allow_session");
    }
    if (releasable.length > 1) {
      return answer(
        `You have more than one approval waiting. Reply with a code: ${releasable
          .slice(0, 3)
          .map((r) => `\`${r.code}\``)
          .join(", ")}.`,
      );
    }
    return this.finish(releasable[0], reply.command === "deny" ? "deny" : "allow", false);
  }

  private finish(r: StoredRequest, decision: "allow" | "deny", all: boolean): ConsumeResult {
    if (decision === "allow" && r.desktopOnly)
      return { handled: true, request: toPublic(r), response: TEXT.desktopOnly, decision: null };
    if (all && decision === "allow") {
      this.sessions.approveAll({
        sessionId: r.sessionId,
        requesterId: r.senderId,
        ruleKey: r.descriptor.ruleKey,
        risk: r.descriptor.risk,
      });
      const same = [...this.requests.values()].filter(
        (x) =>
          !x.desktopOnly &&
          x.sessionId === r.sessionId &&
          x.senderId === r.senderId &&
          x.descriptor.ruleKey === r.descriptor.ruleKey &&
          x.descriptor.risk === r.descriptor.risk,
      );
      for (const x of same) this.resolve(x.id, "allow");
      return { handled: true, request: toPublic(r), response: TEXT.approvedSimilar, decision: "allow_session" };
    }
    const done = this.resolve(r.id, decision);
    return { handled: true, request: done, response: decision === "allow" ? TEXT.approved : TEXT.denied, decision };
  }

  countForChannelSender(a: { senderId: string; channelId: string; chatId: string }): number {
    this.sweep();
    return [...this.requests.values()].filter(
      (r) => r.senderId === a.senderId && r.channelId === a.channelId && r.chatId === a.chatId,
    ).length;
  }

  private ordered(): StoredRequest[] {
    return [...this.requests.values()];
  }

  list(): PendingApproval[] {
    this.sweep();
    return this.ordered().reverse().map(toPublic);
  }

  listForBot(botId: string): PendingApproval[] {
    return this.list().filter((r) => r.botId === botId);
  }

  getById(id: string): PendingApproval | null {
    const r = this.requests.get(id);
    return r ? toPublic(r) : null;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private notify(): void {
    for (const fn of [...this.listeners]) {
      try {
        fn();
      } catch {
        /* a failing listener does not stop the others */
      }
    }
  }
}

// The one registry of the window, and the list the Agents view shows (newest first).
export const channelApprovals = new ChannelApprovalRegistry();
const pending = signal<PendingApproval[]>([]);
channelApprovals.subscribe(() => (pending.value = channelApprovals.list()));
export const pendingApprovals: ReadonlySignal<PendingApproval[]> = pending;

// The desktop's answer (the Agents view, a conversation's approval tool, the local MCP server).
// "always_allow" and "bypass_all" first store their rule for the request's conversation (or its
// agent); "allow_session" also releases the sender's similar requests of the session.
export async function resolvePendingApproval(
  id: string,
  decision: ApprovalDecision,
  deps: { db?: () => Promise<SqlRunner>; registry?: ChannelApprovalRegistry; sessions?: SessionApprovals } = {},
): Promise<PendingApproval | null> {
  const registry = deps.registry ?? channelApprovals;
  const r = registry.getById(id);
  if (!r) return null;
  const owner = r.conversationId ? { type: "conversation", id: r.conversationId } : { type: "bot", id: r.botId };
  if (decision === "always_allow" || decision === "bypass_all") {
    if (!deps.db) throw new Error("Saving the approval needs the database.");
    const db = await deps.db();
    if (decision === "always_allow") await persistPermissionApproval(db, { owner, ruleKey: r.descriptor.ruleKey });
    else await persistPermissionBypassApproval(db, { owner });
    return registry.resolve(id, decision);
  }
  if (decision === "allow_session") {
    (deps.sessions ?? sessionApprovals).approveAll({
      sessionId: r.sessionId,
      requesterId: r.senderId,
      ruleKey: r.descriptor.ruleKey,
      risk: r.descriptor.risk,
    });
    registry.resolveForSession({
      sessionId: r.sessionId,
      senderId: r.senderId,
      ruleKey: r.descriptor.ruleKey,
      risk: r.descriptor.risk,
      decision: "allow",
    });
    return r;
  }
  return registry.resolve(id, decision);
}

// ---- the message in the chat ----

function fill(text: string, values: Record<string, string>): string {
  return text.replace(/\{(\w+)\}/g, (all, key: string) => values[key] ?? all);
}

function fence(text: string): string {
  let longest = 0;
  for (const m of text.matchAll(/`+/g)) longest = Math.max(longest, m[0].length);
  const tick = "`".repeat(longest + 1);
  return `${tick}${text}${tick}`;
}

// The plain-text form, used when the approval row cannot be queued (the agents' wording of
// contract/approval-texts.json).
export function approvalFallbackText(p: ChannelApprovalPayload): string {
  const lines = [fill(APPROVAL_TEXTS.needsApproval, { title: lowerFirst(p.title) })];
  if (p.detail?.trim()) lines.push(fence(p.detail));
  const w = p.trigger_word?.trim() ? `${p.trigger_word.trim()} ` : "";
  const c = (cmd: string) => fence(`${w}${cmd}`);
  const commands = {
    approve: c("/approve"),
    approveAll: c("/approve-all"),
    deny: c("/deny"),
    approveCode: c(`/approve ${p.code}`),
    denyCode: c(`/deny ${p.code}`),
  };
  // A trigger word goes before every command; Discord without one answers mentions only.
  const mention = !w && p.platform === "discord";
  const t = APPROVAL_TEXTS;
  if (p.allow_bare_command) lines.push(fill(mention ? t.mentionBare : t.replyBare, commands));
  else
    lines.push(
      fill(mention ? t.mentionCoded : t.replyCoded, commands),
      fill(mention ? t.mentionApproveAllLine.agents : t.approveAllLine.agents, commands),
    );
  return lines.join("\n");
}

// Sends the request into its chat: the approval row, its plain-text form when that fails, or for
// a request only the desktop may release, a notice that says where to approve it.
export async function sendApprovalToChat(
  outbox: OutboxWriter,
  registry: ChannelApprovalRegistry,
  r: PendingApproval,
  binding: { platform: string | null; triggerWord: string | null },
  log: (message: string, context?: unknown) => void = () => {},
): Promise<void> {
  if (!r.channelId.trim() || !r.chatId.trim()) return;
  const row = { botId: r.botId, channelId: r.channelId, chatId: r.chatId, contextConversationId: r.conversationId };
  if (r.desktopOnly) {
    try {
      await queueChannelText(outbox, { ...row, text: desktopOnlyNotice(r.descriptor.title) });
    } catch (err) {
      log("[bot-processor] failed to notify channel about approval request", { error: String(err) });
    }
    return;
  }
  const payload: ChannelApprovalPayload = {
    title: r.descriptor.title,
    description: r.descriptor.description,
    detail: r.descriptor.detail?.trim() ? r.descriptor.detail : null,
    requester_id: r.senderId,
    code: r.code,
    allow_bare_command:
      registry.countForChannelSender({ senderId: r.senderId, channelId: r.channelId, chatId: r.chatId }) === 1,
    platform: binding.platform,
    trigger_word: binding.triggerWord,
  };
  try {
    if (await queueApprovalRequest(outbox, { ...row, request: payload })) return;
    throw new Error("the approval request has no title");
  } catch (err) {
    log("[bot-processor] failed to enqueue channel approval request", { error: String(err) });
  }
  try {
    await queueChannelText(outbox, { ...row, text: approvalFallbackText(payload) });
  } catch (err) {
    log("[bot-processor] failed to notify channel about approval request", { error: String(err) });
  }
}
