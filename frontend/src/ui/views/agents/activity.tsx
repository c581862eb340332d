// What an agent is doing: start-up progress, its current and queued prompts, the messages of its
// chat (what reached it and the agent's answers), and the approvals waiting for the user.
import { type Agent, senderIdentity, stripChatAddress } from "../../../registry";

export interface StartupProgress {
  bot_id: string;
  stage: string;
  progress?: number | null;
  message: string;
  status: string;
}

export interface InboundMessage {
  channel_id?: string;
  platform?: string;
  chat_id?: string;
  sender?: string;
  sender_name?: string;
  prompt?: string;
  // An answer of the agent `bot_id` (Registry.noteAgentReply), not a message that reached the chat.
  from_agent?: boolean;
  bot_id?: string;
}

// A request to run a tool that waits for the user's answer.
export interface ApprovalItem {
  id: string;
  code: string;
  botId: string;
  senderName: string;
  toolCall: { name: string };
  descriptor: { title: string; description?: string; detail?: string };
  expiresAt: number;
  desktopOnly: boolean;
}
export type ApprovalAnswer = "allow" | "deny" | "always_allow";

export function asStartup(v: unknown): StartupProgress | null {
  if (!v || typeof v !== "object") return null;
  const p = v as Partial<StartupProgress>;
  return typeof p.bot_id === "string" && typeof p.stage === "string" ? (p as StartupProgress) : null;
}

export function StartupBar({ progress }: { progress: StartupProgress }) {
  const pct =
    typeof progress.progress === "number" ? Math.round(Math.min(1, Math.max(0, progress.progress)) * 100) : null;
  return (
    <div class="agent-startup" role="status" data-status={progress.status}>
      <span>{progress.message || progress.stage}</span>
      {pct !== null && (
        <progress max={100} value={pct}>
          {pct}%
        </progress>
      )}
      {progress.status === "failed" && <span class="error"> Start-up failed.</span>}
    </div>
  );
}

// The messages of the agent's chat and the agent's own answers, newest last.
export function agentMessages(a: Agent, inbound: unknown[]): InboundMessage[] {
  const b = a.channel_binding;
  if (!b) return [];
  const chat = stripChatAddress(b.platform, b.chat_id);
  return (inbound as InboundMessage[]).filter((m) => {
    if (!m) return false;
    if (m.from_agent) return m.bot_id === a.id;
    return (
      m.channel_id === b.channel_id &&
      (!m.chat_id || stripChatAddress(b.platform, m.chat_id) === chat || b.chat_id.endsWith("all-devices"))
    );
  });
}

export function ActivityPanel({
  agent,
  inbound,
  approvals,
  onDecide,
  now,
}: {
  agent: Agent;
  inbound: unknown[];
  approvals: ApprovalItem[];
  onDecide: (id: string, answer: ApprovalAnswer) => void;
  now: number;
}) {
  const messages = agentMessages(agent, inbound).slice(-20);
  const mine = approvals.filter((x) => x.botId === agent.id);
  return (
    <div class="agent-activity" data-agent-id={agent.id}>
      <ApprovalList items={mine} onDecide={onDecide} now={now} />
      {agent.current_prompt && (
        <p>
          <span class="muted">Working on:</span> {agent.current_prompt}
        </p>
      )}
      {agent.queued_prompt_previews?.length > 0 && (
        <div>
          <span class="muted">Queued</span>
          <ol>
            {agent.queued_prompt_previews.map((q, i) => (
              <li key={i}>{q}</li>
            ))}
          </ol>
        </div>
      )}
      {messages.length > 0 ? (
        <ul class="list agent-messages">
          {messages.map((m, i) => (
            <li key={i} class={m.from_agent ? "agent-reply" : undefined}>
              <strong>{m.from_agent ? agent.name || "Agent" : m.sender_name || m.sender || "Someone"}</strong>:{" "}
              {m.prompt}
            </li>
          ))}
        </ul>
      ) : (
        <p class="muted">No chat messages since the app started.</p>
      )}
    </div>
  );
}

export function ApprovalList({
  items,
  onDecide,
  now,
}: {
  items: ApprovalItem[];
  onDecide: (id: string, answer: ApprovalAnswer) => void;
  now: number;
}) {
  if (!items.length) return null;
  return (
    <ul class="list pending-approvals" aria-label="Waiting for approval">
      {items.map((x) => (
        <li key={x.id} class="pending-approval" data-approval-id={x.id} data-tool={x.toolCall.name}>
          <strong>{x.descriptor.title}</strong>
          <span class="muted approval-meta">
            Asked by {x.senderName || "someone"} · code {x.code}
            {x.expiresAt > now ? ` · ${Math.ceil((x.expiresAt - now) / 1000)} s left` : " · expired"}
          </span>
          {x.descriptor.description && <div>{x.descriptor.description}</div>}
          {x.descriptor.detail && <pre class="approval-detail">{x.descriptor.detail}</pre>}
          {x.desktopOnly && <div class="muted">This one can only be approved here.</div>}
          <div class="row">
            <button type="button" class="approval-allow primary" onClick={() => onDecide(x.id, "allow")}>
              Allow
            </button>
            <button type="button" class="approval-always" onClick={() => onDecide(x.id, "always_allow")}>
              Always allow
            </button>
            <button type="button" class="approval-deny" onClick={() => onDecide(x.id, "deny")}>
              Deny
            </button>
          </div>
        </li>
      ))}
    </ul>
  );
}

// The senders of the inbound messages, newest first, each once, as sender identities.
export function recentSenders(inbound: unknown[]): Array<{ identity: string; name: string }> {
  const out = new Map<string, string>();
  for (const m of [...(inbound as InboundMessage[])].reverse()) {
    if (m?.from_agent) continue;
    const identity = senderIdentity(m?.platform ?? "", m?.channel_id ?? "", m?.sender ?? "");
    if (identity && !out.has(identity)) out.set(identity, m.sender_name || m.sender || identity);
  }
  return [...out].map(([identity, name]) => ({ identity, name }));
}
