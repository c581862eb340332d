// Pieces of the conversation view: messages with their reasoning and tool cards, the permission
// card, the clarification wizard and the queue panel.
import { useContext, useState } from "preact/hooks";
import { missionControl } from "../../../mission";
import { Services } from "../../context";
import type {
  ClarificationQuestion,
  ClarificationRequest,
  ClarificationResponse,
  QueueSnapshot,
  DisplayMessage,
  PendingPermission,
  AnswerState,
  TimelineEntry,
  ToolCallRecord,
} from "../../../turns";
import { shownPrompt } from "../../../turns";
import { categoryName } from "../../../data-protection";
import { ProtectedText } from "../agent-tools/data-protection";
import { Markdown, StreamingMarkdown } from "./markdown";
import { type OpenLink } from "./markdown-links";
import { answerParts, FailureText } from "../../failure-text";
import { formatSize } from "../../../context";
import { resolveMcpToolName } from "../../../tool-core";

const STATUS_LABEL: Record<ToolCallRecord["status"], string> = {
  pending: "Waiting",
  executing: "Running",
  completed: "Done",
  failed: "Failed",
};

// What a refused call asked for, on one line: its command, path, address or query, else its input.
function refusedRequest(input: Record<string, unknown>): string {
  for (const k of ["command", "path", "file_path", "url", "query", "pattern"]) {
    const v = input[k];
    if (typeof v === "string" && v.trim()) return v.trim();
  }
  const all = JSON.stringify(input);
  return all === "{}" ? "" : all;
}

// A running spawn_subagent call whose subagent waits on the Mission Control board for a decision:
// what it waits for.
export function subagentWait(call: ToolCallRecord): string | null {
  if (call.name !== "spawn_subagent" || call.status !== "executing") return null;
  const mc = missionControl.value;
  void mc?.state.value;
  const card = mc?.board.liveCardForToolCall(call.id);
  return card?.status === "waiting_on_approval" ? card.nextAction : null;
}

// The wait of a subagent, with the way to the board that decides it.
export function SubagentWait({ waiting }: { waiting: string }) {
  const services = useContext(Services);
  return (
    <p class="tool-waiting" role="status">
      <span>{waiting}</span>
      {services && (
        <button type="button" class="link tool-open-board" onClick={() => services.shell.openView("mission-control")}>
          Open Mission Control
        </button>
      )}
    </p>
  );
}

export function ToolCard({ call }: { call: ToolCallRecord }) {
  const input = JSON.stringify(call.input ?? {}, null, 2);
  const denied = call.status === "failed" && call.metadata?.permissionDenied === true;
  const mcp = resolveMcpToolName(call.name);
  const refused = denied ? refusedRequest(call.input ?? {}) : "";
  const waiting = subagentWait(call);
  return (
    <details
      class={`tool-card tool-${denied ? "denied" : call.status}`}
      data-tool-id={call.id}
      data-status={denied ? "denied" : waiting ? "waiting_on_approval" : call.status}
      open={call.status === "executing" || call.status === "pending"}
    >
      <summary>
        <span class="tool-name" title={mcp ? call.name : undefined}>
          {mcp ? `${mcp.serverId} / ${mcp.toolName}` : call.name}
        </span>
        <span class="tool-status">
          {denied ? "Denied" : waiting ? "Waiting for approval" : STATUS_LABEL[call.status]}
        </span>
        {refused ? <code class="tool-refused">{refused}</code> : null}
      </summary>
      {waiting && <SubagentWait waiting={waiting} />}
      {input !== "{}" && <pre class="tool-input">{input}</pre>}
      {call.result !== undefined && call.result !== "" && (
        <pre class={call.isError ? "tool-output error" : "tool-output"}>{call.result}</pre>
      )}
    </details>
  );
}

// An error the turn appended to the answer, in plain words with the provider's own text after it.
function AnswerError({ text, provider }: { text: string; provider: string | null | undefined }) {
  return (
    <p class="answer-error" role="alert">
      <strong>Error: </strong>
      <FailureText text={text} provider={provider} />
    </p>
  );
}

// A text of the answer: Markdown, its errors in plain words.
function AnswerText({
  id,
  text,
  open,
  streaming,
  provider,
}: {
  id: string;
  text: string;
  open: OpenLink;
  streaming: boolean;
  provider: string | null | undefined;
}) {
  const parts = answerParts(text);
  if (parts.length === 1 && !parts[0].error)
    return streaming ? (
      <StreamingMarkdown key={`${id}:live`} text={text} open={open} />
    ) : (
      <Markdown key={id} text={text} open={open} />
    );
  return (
    <>
      {parts.map((p, i) =>
        p.error ? (
          <AnswerError key={`${id}:error:${i}`} text={p.text} provider={provider} />
        ) : (
          p.text.trim() && <Markdown key={`${id}:${i}`} text={p.text} open={open} />
        ),
      )}
    </>
  );
}

// A streaming answer's texts keep their finished blocks and parse only the last one as text arrives.
function Timeline({
  entries,
  open,
  streaming,
  provider,
}: {
  entries: TimelineEntry[];
  open: OpenLink;
  streaming: boolean;
  provider: string | null | undefined;
}) {
  return (
    <>
      {entries.map((e) =>
        e.type !== "text" ? (
          <ToolCard key={e.id} call={e.toolCall} />
        ) : (
          <AnswerText key={e.id} id={e.id} text={e.content} open={open} streaming={streaming} provider={provider} />
        ),
      )}
    </>
  );
}

// A user message of an agent's chat: its sender apart from the text, a mail shown as a mail.
function AgentPrompt({ content }: { content: string }) {
  const shown = shownPrompt(content);
  return (
    <>
      {shown.sender && <span class="msg-sender">{shown.sender}</span>}
      {shown.mail && (
        <span class="msg-mail-head">
          <span class="msg-mail-subject">{shown.mail.subject || "(no subject)"}</span>
          {shown.mail.hasAttachments && <span class="muted"> · with attachments</span>}
        </span>
      )}
      <span class="msg-text">{shown.text}</span>
    </>
  );
}

export function Message({
  m,
  live,
  busy,
  open,
  agentChat = false,
}: {
  m: DisplayMessage;
  live: AnswerState | undefined;
  busy: boolean;
  open: OpenLink;
  // The message is of an agent's conversation, whose prompts may come from a chat network.
  agentChat?: boolean;
}) {
  if (m.role === "user") {
    const dp = m.dataProtection;
    return (
      <article class="msg msg-user" data-message-id={m.id} data-role="user" data-protection={dp?.state}>
        <div class="bubble">
          {dp?.meta?.changed && dp.meta.displayParts.length ? (
            <ProtectedText meta={dp.meta} />
          ) : agentChat ? (
            <AgentPrompt content={m.content} />
          ) : (
            m.content
          )}
        </div>
        {!!m.attachments?.length && (
          <ul class="msg-attachments" aria-label="Attachments">
            {m.attachments.map((a) => (
              <li key={a.id} class="attachment" data-attachment-id={a.id} data-kind={a.kind}>
                {a.filename} <span class="muted">{formatSize(a.sizeBytes)}</span>
              </li>
            ))}
          </ul>
        )}
        {dp && (
          <footer class="msg-meta">
            <span class="tag" data-tag="data-protection" role={dp.state === "checking" ? "status" : undefined}>
              {protectionLabel(dp)}
            </span>
          </footer>
        )}
      </article>
    );
  }
  const content = live?.content ?? m.content;
  const reasoning = live?.reasoning ?? m.reasoning ?? "";
  const timeline = live?.timeline ?? m.timeline ?? [];
  const entries: TimelineEntry[] = timeline.length
    ? timeline
    : content
      ? [{ id: `${m.id}:text:0`, type: "text", content }]
      : [];
  return (
    <article
      class="msg msg-assistant"
      data-message-id={m.id}
      data-role="assistant"
      data-streaming={live ? "true" : "false"}
    >
      {reasoning && (
        <details class="reasoning">
          <summary>Reasoning</summary>
          <div class="reasoning-text">{reasoning}</div>
        </details>
      )}
      <Timeline entries={entries} open={open} streaming={!!live} provider={m.providerName} />
      {live && busy && !content && !timeline.length && <p class="muted thinking">Thinking…</p>}
      <footer class="msg-meta">
        {m.model && (
          <span>
            {m.providerName ? `${m.providerName} · ` : ""}
            {m.model}
          </span>
        )}
        {m.routedBy && (
          <span class="tag" data-tag="routed" title={m.routedBy.reason}>
            Picked by {m.routedBy.entryLabel}
            {m.routedBy.usedFallback ? " (fallback)" : ""}
          </span>
        )}
        {m.memoryContext && m.memoryContext.packCount > 0 && (
          <span class="tag" data-tag="memory" title={m.memoryContext.packTitles.join(", ")}>
            {m.memoryContext.packCount === 1 ? "1 memory pack" : `${m.memoryContext.packCount} memory packs`}
          </span>
        )}
        {m.cancelled && (
          <span class="tag" data-tag="cancelled">
            Stopped
          </span>
        )}
        {m.recovered && (
          <span class="tag" data-tag="recovered">
            Unfinished answer recovered after a restart
          </span>
        )}
        {typeof m.durationMs === "number" && <span>{(m.durationMs / 1000).toFixed(1)} s</span>}
      </footer>
    </article>
  );
}

function protectionLabel(dp: NonNullable<DisplayMessage["dataProtection"]>): string {
  switch (dp.state) {
    case "checking":
      return "Checking for personal data…";
    case "failed":
      return "Not sent";
    case "unchanged":
      return "No personal data found";
    case "protected": {
      const n = dp.meta?.spanCount ?? 0;
      const kinds = (dp.meta?.categories ?? []).map(categoryName).join(", ");
      return `Protected: ${n} ${n === 1 ? "item" : "items"} hidden${kinds ? ` (${kinds})` : ""}`;
    }
  }
}

export function PermissionCard({
  p,
  onDecide,
}: {
  p: PendingPermission;
  onDecide: (decision: "allow" | "deny") => void;
}) {
  return (
    <section class="permission-card" role="alertdialog" aria-label="Permission request" data-request-id={p.requestId}>
      <h4>{p.title}</h4>
      <p class="muted">The assistant wants to run this action.</p>
      <pre>{p.detail}</pre>
      <div class="row">
        <button type="button" id="permission-deny" onClick={() => onDecide("deny")}>
          Deny
        </button>
        <button type="button" id="permission-allow" class="primary" onClick={() => onDecide("allow")}>
          Allow once
        </button>
      </div>
    </section>
  );
}

export function ClarificationWizard({
  request,
  onSubmit,
  onCancel,
}: {
  request: ClarificationRequest;
  onSubmit: (r: ClarificationResponse) => void;
  onCancel: () => void;
}) {
  const [step, setStep] = useState(0);
  const [picked, setPicked] = useState<Record<string, string[]>>({});
  const [custom, setCustom] = useState<Record<string, string>>({});
  const [comment, setComment] = useState("");
  const q: ClarificationQuestion | undefined = request.questions[step];
  const last = step >= request.questions.length - 1;
  const toggle = (qq: ClarificationQuestion, id: string) =>
    setPicked((p) => {
      const cur = p[qq.id] ?? [];
      const next = qq.type === "single_choice" ? [id] : cur.includes(id) ? cur.filter((x) => x !== id) : [...cur, id];
      return { ...p, [qq.id]: next };
    });
  const submit = () =>
    onSubmit({
      requestId: request.id,
      answers: request.questions.map((qq) => ({
        questionId: qq.id,
        selectedOptionIds: picked[qq.id] ?? [],
        customAnswer: custom[qq.id]?.trim() || null,
      })),
      finalComment: comment.trim() || null,
    });
  if (!q) return null;
  return (
    <section class="clarification" aria-label="Questions from the assistant">
      <h4>{request.title}</h4>
      {request.description && <p class="muted">{request.description}</p>}
      <p class="muted">
        Question {step + 1} of {request.questions.length}
      </p>
      <fieldset>
        <legend>{q.title}</legend>
        {q.description && <p class="muted">{q.description}</p>}
        {q.options.map((o) => (
          <label key={o.id} class="option">
            <input
              type={q.type === "single_choice" ? "radio" : "checkbox"}
              name={q.id}
              checked={(picked[q.id] ?? []).includes(o.id)}
              onChange={() => toggle(q, o.id)}
            />
            {o.label}
            {o.recommended ? " (recommended)" : ""}
            {o.description && <span class="muted"> — {o.description}</span>}
          </label>
        ))}
        {q.allowCustomAnswer && (
          <input
            class="custom-answer"
            placeholder="Another answer"
            maxLength={500}
            value={custom[q.id] ?? ""}
            onInput={(e) => setCustom((c) => ({ ...c, [q.id]: (e.target as HTMLInputElement).value }))}
          />
        )}
      </fieldset>
      {last && request.allowFinalComment && (
        <textarea
          placeholder="Anything else? (optional)"
          maxLength={1000}
          value={comment}
          onInput={(e) => setComment((e.target as HTMLTextAreaElement).value)}
        />
      )}
      <div class="row">
        <button type="button" onClick={onCancel}>
          Stop
        </button>
        {step > 0 && (
          <button type="button" onClick={() => setStep(step - 1)}>
            Back
          </button>
        )}
        {last ? (
          <button type="button" class="primary" onClick={submit}>
            Send answers
          </button>
        ) : (
          <button type="button" class="primary" onClick={() => setStep(step + 1)}>
            Next
          </button>
        )}
      </div>
    </section>
  );
}

export function QueuePanel({
  snapshot,
  onEdit,
  onDelete,
  onPromote,
  onWithdraw,
}: {
  snapshot: QueueSnapshot;
  onEdit: (id: string, content: string) => void;
  onDelete: (id: string) => void;
  onPromote: (id: string, mode: "steer" | "interrupt") => void;
  onWithdraw: (id: string) => void;
}) {
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  if (!snapshot.queued.length && !snapshot.pending_steers.length) return null;
  return (
    <section class="queue-panel" aria-label="Queued prompts">
      {snapshot.pending_steers.map((s) => (
        <div class="queue-item steer" key={s.id} data-item-id={s.id}>
          <span class="tag">Guidance</span>
          <span class="queue-text">{s.content}</span>
          <button type="button" onClick={() => onWithdraw(s.id)}>
            Withdraw
          </button>
        </div>
      ))}
      {snapshot.queued.map((q) => (
        <div class="queue-item" key={q.id} data-item-id={q.id}>
          {editing?.id === q.id ? (
            <>
              <input
                value={editing.text}
                onInput={(e) => setEditing({ id: q.id, text: (e.target as HTMLInputElement).value })}
              />
              <button
                type="button"
                onClick={() => {
                  onEdit(q.id, editing.text);
                  setEditing(null);
                }}
              >
                Save
              </button>
              <button type="button" onClick={() => setEditing(null)}>
                Cancel
              </button>
            </>
          ) : (
            <>
              <span class="tag">Queued</span>
              <span class="queue-text">{q.content}</span>
              <button type="button" onClick={() => setEditing({ id: q.id, text: q.content })}>
                Edit
              </button>
              <button
                type="button"
                title="Send as guidance to the running turn"
                onClick={() => onPromote(q.id, "steer")}
              >
                Steer
              </button>
              <button
                type="button"
                title="Stop the running turn and send this next"
                onClick={() => onPromote(q.id, "interrupt")}
              >
                Interrupt
              </button>
              <button type="button" onClick={() => onDelete(q.id)}>
                Delete
              </button>
            </>
          )}
        </div>
      ))}
    </section>
  );
}
