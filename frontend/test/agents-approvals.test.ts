// Approval requests of agents: chat replies, sender binding, desktop-only requests, expiry, the
// plain-text form of the approval message and the desktop's answers.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { SqlRunner } from "../src/db/session";
import type { PermissionDescriptor } from "../src/permissions/describe";
import { SessionApprovals } from "../src/permissions/session";
import {
  approvalFallbackText,
  ChannelApprovalRegistry,
  desktopOnlyNotice,
  resolvePendingApproval,
  sendApprovalToChat,
  TEXT,
  type ApprovalDecision,
  type ApprovalReply,
} from "../src/agents/approvals";
import type { ChannelApprovalPayload, OutboxWriter } from "../src/outbox";
import { approvalsRouter } from "../src/agents/routers";
import type { DispatchContext } from "../src/tools/dispatch";
import { FakeEnv, FakeTransport } from "./support/fake";

// Replies as the back-end reads them from the chat text (its reader has its own tests there).
const approve = (code: string | null = null): ApprovalReply => ({ command: "approve", code });
const approveAll = (): ApprovalReply => ({ command: "approve-all", code: null });
const deny = (code: string | null = null): ApprovalReply => ({ command: "deny", code });

const descriptor = (over: Partial<PermissionDescriptor> = {}): PermissionDescriptor => ({
  ruleKey: "email.draft",
  title: "Draft email",
  description: "Prepares an email without sending it.",
  detail: "ann@example.com",
  risk: "low",
  rememberLabel: "Allow Similar",
  allowLabel: "Allow Once",
  denyLabel: "Deny",
  channelApprovalAllowed: true,
  ...over,
});

function setup() {
  const env = new FakeEnv();
  const sessions = new SessionApprovals();
  const registry = new ChannelApprovalRegistry(
    { now: () => env.now(), setTimeout: (f, ms) => env.setTimeout(f, ms), clearTimeout: (id) => env.clearTimeout(id) },
    sessions,
  );
  const decisions: Record<string, ApprovalDecision[]> = {};
  const ask = (
    sender: string,
    over: Partial<PermissionDescriptor> = {},
    extra: { session?: string; timeoutMs?: number; onExpired?: () => void } = {},
  ) => {
    const r = registry.create({
      sessionId: extra.session ?? "s1",
      botId: "b1",
      conversationId: "c1",
      senderId: sender,
      senderName: sender.toUpperCase(),
      channelId: "tg",
      chatId: "42",
      toolCall: { id: "t", name: "email_draft", input: {} },
      descriptor: descriptor(over),
      timeoutMs: extra.timeoutMs,
      onExpired: extra.onExpired,
      resolveDecision: (d) => (decisions[r.id] ??= []).push(d),
    });
    return r;
  };
  const reply = (sender: string, typed: ApprovalReply | null) =>
    registry.consumeChannelCommand({ senderId: sender, channelId: "tg", chatId: "42", reply: typed });
  return { env, sessions, registry, decisions, ask, reply };
}

test("a message that is no approval reply is not handled; a reply with nothing waiting says so", () => {
  const { reply } = setup();
  assert.deepEqual(reply("ann", null), { handled: false, request: null, response: null, decision: null });
  assert.equal(reply("ann", approve()).response, TEXT.nothingWaiting);
});

test("codes use the 32-character alphabet and only the asker may answer", () => {
  const { registry, decisions, ask, reply } = setup();
  const r = ask("ann");
  assert.match(r.code, /^[A-HJ-NP-Z2-9]{4}$/);
  const other = reply("bob", deny());
  assert.equal(other.response, TEXT.onlyAsker);
  assert.equal(reply("bob", approve(r.code)).response, TEXT.onlyAsker);
  assert.equal(registry.list().length, 1, "the request stays open");
  assert.equal(reply("ann", approve("ZZZZ")).response, "I couldn't find a pending approval with code ZZZZ.");
  const done = reply("ann", approve(r.code));
  assert.deepEqual([done.response, done.decision, decisions[r.id]], [TEXT.approved, "allow", ["allow"]]);
  assert.equal(registry.list().length, 0);
});

test("several open requests: a bare reply lists at most three codes; /approve-all releases the same kind for the session", () => {
  const { sessions, decisions, ask, reply } = setup();
  const a = ask("ann");
  const b = ask("ann");
  const c = ask("ann", { ruleKey: "email.send", risk: "high" });
  ask("ann");
  const listed = reply("ann", approve()).response!;
  assert.match(listed, /^You have more than one approval waiting\. Reply with a code: `\w{4}`, `\w{4}`, `\w{4}`\.$/);
  assert.ok(listed.includes(a.code) && listed.includes(b.code) && listed.includes(c.code));
  const all = reply("ann", approveAll());
  assert.deepEqual([all.response, all.decision], [TEXT.approvedSimilar, "allow_session"]);
  assert.deepEqual(decisions[a.id], ["allow"]);
  assert.deepEqual(decisions[b.id], ["allow"]);
  assert.equal(decisions[c.id], undefined, "another kind of request stays open");
  assert.ok(sessions.isApproved({ sessionId: "s1", requesterId: "ann", ruleKey: "email.draft", risk: "low" }));
  assert.ok(!sessions.isApproved({ sessionId: "s1", requesterId: "bob", ruleKey: "email.draft", risk: "low" }));
  assert.equal(reply("ann", deny(c.code)).response, TEXT.denied);
  assert.deepEqual(decisions[c.id], ["deny"]);
});

test("a request only the desktop may release is never released from the chat", async () => {
  const { registry, decisions, ask, reply } = setup();
  const shell = ask("ann", {
    ruleKey: "terminal.host.run",
    title: "Run a command",
    risk: "high",
    channelApprovalAllowed: false,
  });
  assert.equal(shell.desktopOnly, true);
  for (const input of [approve(shell.code), approve(), approveAll()]) {
    assert.equal(reply("ann", input).response, TEXT.desktopOnly, JSON.stringify(input));
  }
  assert.equal(decisions[shell.id], undefined);
  // Bare replies skip it when the sender has another request.
  const draft = ask("ann");
  assert.equal(reply("ann", approve()).response, TEXT.approved);
  assert.deepEqual(decisions[draft.id], ["allow"]);
  assert.equal(decisions[shell.id], undefined);
  // The desktop resolves it as usual.
  assert.equal((await resolvePendingApproval(shell.id, "allow", { registry }))?.id, shell.id);
  assert.deepEqual(decisions[shell.id], ["allow"]);
});

test("expiry refuses the request and reports it; a late reply finds nothing even when the timer was held back", async () => {
  const { env, registry, decisions, ask, reply } = setup();
  const expired: string[] = [];
  const r = ask("ann", {}, { timeoutMs: 2000, onExpired: () => expired.push(r.id) });
  await env.advance(1999);
  assert.equal(registry.list().length, 1);
  await env.advance(1);
  assert.deepEqual([decisions[r.id], expired], [["deny"], [r.id]]);
  assert.equal(reply("ann", approve(r.code)).response, TEXT.nothingWaiting);
  // A throttled timer: the clock passed the expiry but the timer has not fired yet.
  const late = ask("ann");
  env.time += 300_001;
  assert.equal(reply("ann", approve(late.code)).response, TEXT.nothingWaiting);
  assert.deepEqual(decisions[late.id], ["deny"]);
});

test("the plain-text approval message by platform and trigger word", () => {
  const base: ChannelApprovalPayload = {
    title: "Draft email",
    description: "",
    detail: null,
    requester_id: "ann",
    code: "AB2C",
    platform: "telegram",
    trigger_word: null,
    allow_bare_command: true,
  };
  const cases: Array<[Partial<ChannelApprovalPayload>, string]> = [
    [{}, "Needs approval to draft email.\nReply `/approve`, `/approve-all`, or `/deny`."],
    [
      { allow_bare_command: false },
      "Needs approval to draft email.\nReply `/approve AB2C` or `/deny AB2C`.\nUse `/approve-all` to approve similar requests in this session.",
    ],
    [
      { trigger_word: " @vf " },
      "Needs approval to draft email.\nReply `@vf /approve`, `@vf /approve-all`, or `@vf /deny`.",
    ],
    [
      { trigger_word: "@vf", allow_bare_command: false },
      "Needs approval to draft email.\nReply `@vf /approve AB2C` or `@vf /deny AB2C`.\nUse `@vf /approve-all` to approve similar requests in this session.",
    ],
    [
      { platform: "discord" },
      "Needs approval to draft email.\nReply by mentioning the agent with `/approve`, `/approve-all`, or `/deny`.",
    ],
    [
      { platform: "discord", allow_bare_command: false },
      "Needs approval to draft email.\nReply by mentioning the agent with `/approve AB2C` or `/deny AB2C`.\nUse the agent mention with `/approve-all` to approve similar requests in this session.",
    ],
    [
      { detail: "echo `x` ``y``" },
      "Needs approval to draft email.\n```echo `x` ``y`````\nReply `/approve`, `/approve-all`, or `/deny`.",
    ],
  ];
  for (const [over, want] of cases)
    assert.equal(approvalFallbackText({ ...base, ...over }), want, JSON.stringify(over));
});

class RecordingDb implements SqlRunner {
  executed: Array<{ sql: string; params: unknown[] }> = [];
  async select<T>(): Promise<T[]> {
    return [];
  }
  async execute(sql: string, params: unknown[] = []) {
    this.executed.push({ sql, params });
    return { rowsAffected: 1, lastInsertId: null };
  }
}

// The back-end's outbox command, recorded.
class RecordingOutbox {
  queued: Array<Record<string, unknown>> = [];
  failOn: RegExp | null = null;
  invoke = (async (_cmd: string, args: Record<string, unknown>) => {
    if (this.failOn?.test(JSON.stringify(args))) throw new Error("disk full");
    this.queued.push(args);
    return { id: "row", queued: true };
  }) as unknown as OutboxWriter["invoke"];
}

test("the approval row goes to the outbox; its plain-text form when that fails; a desktop-only notice otherwise", async () => {
  const { registry, ask } = setup();
  const outbox = new RecordingOutbox();
  const r = ask("ann");
  await sendApprovalToChat(outbox, registry, r, { platform: "telegram", triggerWord: null });
  const row = outbox.queued[0];
  assert.equal(row.kind, "approval_request");
  assert.deepEqual(row.approval, {
    title: "Draft email",
    description: "Prepares an email without sending it.",
    detail: "ann@example.com",
    requester_id: "ann",
    code: r.code,
    allow_bare_command: true,
    platform: "telegram",
    trigger_word: null,
  });
  assert.equal(row.contextConversationId, "c1");

  const failing = new RecordingOutbox();
  failing.failOn = /approval_request/;
  const logs: string[] = [];
  const second = ask("ann");
  await sendApprovalToChat(failing, registry, second, { platform: "telegram", triggerWord: null }, (m) => logs.push(m));
  assert.deepEqual(logs, ["[bot-processor] failed to enqueue channel approval request"]);
  assert.equal(failing.queued[0].kind, "message");
  assert.match(
    failing.queued[0].text as string,
    new RegExp(`Reply \`/approve ${second.code}\``),
    "two open requests: a code is needed",
  );

  const desk = new RecordingOutbox();
  const shell = ask("ann", { title: "Run a command", channelApprovalAllowed: false });
  await sendApprovalToChat(desk, registry, shell, { platform: "telegram", triggerWord: null });
  assert.deepEqual([desk.queued[0].text, desk.queued[0].kind], [desktopOnlyNotice("Run a command"), "message"]);
  assert.equal(
    desktopOnlyNotice("Run a command"),
    "Needs approval to run a command. Approve it in Veldra Fenn on your computer.",
  );
});

test("desktop answers: always-allow saves the rule for the conversation; allow-session releases the sender's similar requests", async () => {
  const { registry, sessions, decisions, ask } = setup();
  const db = new RecordingDb();
  const a = ask("ann");
  await resolvePendingApproval(a.id, "always_allow", { registry, db: async () => db, sessions });
  assert.deepEqual(decisions[a.id], ["always_allow"]);
  assert.match(db.executed[0].sql, /INSERT INTO permission_rules/);
  assert.deepEqual(db.executed[0].params.slice(1, 5), ["conversation", "c1", "email.draft", "allow"]);

  const b = ask("ann");
  const c = ask("ann");
  const bob = ask("bob");
  await resolvePendingApproval(b.id, "allow_session", { registry, sessions });
  assert.deepEqual([decisions[b.id], decisions[c.id], decisions[bob.id]], [["allow"], ["allow"], undefined]);
  assert.ok(sessions.isApproved({ sessionId: "s1", requesterId: "ann", ruleKey: "email.draft", risk: "low" }));
  assert.equal(await resolvePendingApproval("missing", "allow", { registry }), null);
});

test("the approvals tool lists pending requests and answers one, never from the turn that waits for it", async () => {
  const { registry, decisions, ask } = setup();
  const router = approvalsRouter({
    db: async () => {
      throw new Error("unused");
    },
    approvals: registry,
  });
  const ctx = { transport: new FakeTransport(), flags: {} } as unknown as DispatchContext;
  const call = (name: string, input: Record<string, unknown> = {}, c: DispatchContext = ctx) =>
    router({ id: "t1", name, input }, c);
  assert.equal((await call("list_pending_approvals"))?.content, "No approval requests are waiting.");
  const r = ask("ann");
  const listed = JSON.parse((await call("list_pending_approvals"))!.content);
  assert.deepEqual(
    [
      listed.approvals[0].id,
      listed.approvals[0].code,
      listed.approvals[0].sender,
      listed.approvals[0].chat_approval_allowed,
    ],
    [r.id, r.code, "ANN", true],
  );
  assert.equal((await call("respond_pending_approval", { approval_id: r.id, decision: "maybe" }))?.isError, true);
  const own = await call(
    "respond_pending_approval",
    { approval_id: r.id, decision: "allow" },
    { ...ctx, sessionId: "s1" },
  );
  assert.deepEqual([own?.isError, decisions[r.id]], [true, undefined]);
  const done = await call(
    "respond_pending_approval",
    { approval_id: r.id, decision: "deny" },
    { ...ctx, sessionId: "other" },
  );
  assert.deepEqual([done?.content, decisions[r.id]], ["Denied: Draft email.", ["deny"]]);
  assert.equal(
    (await call("respond_pending_approval", { approval_id: r.id, decision: "deny" }))?.content,
    `No pending approval with id ${r.id}.`,
  );
  assert.equal(await call("list_bots"), null);

  // An agent's turn never releases what only the desktop may release; a desktop chat may.
  const agentDb = {
    select: async (_sql: string, v?: unknown[]) => [{ bot_id: v?.[0] === "agent-chat" ? "b9" : null }],
    execute: async () => ({ rowsAffected: 0 }),
  };
  const guarded = approvalsRouter({ db: async () => agentDb as never, approvals: registry });
  const shell = ask("ann", { title: "Run a command", channelApprovalAllowed: false });
  const fromAgent = await guarded(
    { id: "t2", name: "respond_pending_approval", input: { approval_id: shell.id, decision: "allow" } },
    { ...ctx, conversationId: "agent-chat" },
  );
  assert.deepEqual([fromAgent?.isError, fromAgent?.content, decisions[shell.id]], [true, TEXT.desktopOnly, undefined]);
  const fromDesk = await guarded(
    { id: "t3", name: "respond_pending_approval", input: { approval_id: shell.id, decision: "allow" } },
    { ...ctx, conversationId: "desk-chat" },
  );
  assert.deepEqual([fromDesk?.isError, decisions[shell.id]], [false, ["allow"]]);
});
