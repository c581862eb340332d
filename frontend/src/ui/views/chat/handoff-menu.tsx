// The chat's handoff menu: "Hand off to agent" and "Create agent from chat".
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { buildHandoffWorkspaceAccess, handoffConversationToBot } from "../../../agents";
import { useServices } from "../../context";
import type { ChatController } from "./controller";
import {
  agentDisplayName,
  createAgentFromChat,
  handoffTargets,
  handOffToAgent,
  type HandoffDeps,
  type Outcome,
} from "./handoff";

export function HandoffMenu({
  chat,
  conversationId,
  hasMessages,
  busy,
}: {
  chat: ChatController;
  conversationId: string | null;
  hasMessages: boolean;
  busy: boolean;
}) {
  const { registry } = useServices();
  // The menu is open for one chat: a click on the button right after another chat was chosen opens
  // it for the chat now shown, and no later effect of the switch closes it again.
  const [openFor, setOpenFor] = useState<string | null>(null);
  const open = openFor !== null && openFor === conversationId;
  const setOpen = (value: boolean) => setOpenFor(value ? conversationId : null);
  const [working, setWorking] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const conv = chat.conversations.value.find((c) => c.id === conversationId) ?? null;

  useEffect(() => {
    if (open) void registry.loadAgents().catch(() => {});
  }, [open, registry]);
  useEffect(() => {
    setOutcome(null);
  }, [conversationId]);
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  // An open menu closes on Escape (the focus goes back to its button) and on a click outside it.
  useLayoutEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      setOpen(false);
      button.current?.focus();
    };
    const onPointer = (e: Event) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    // Taken before the shell's keys, so Escape closes the menu and stops no answer.
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("pointerdown", onPointer, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("pointerdown", onPointer, true);
    };
  }, [open]);

  if (!conversationId) return null;
  const notice = outcome && (
    <div class={outcome.ok ? "handoff-notice" : "handoff-notice error"} role={outcome.ok ? "status" : "alert"}>
      {outcome.title && <strong>{outcome.title}</strong>} {outcome.message}{" "}
      <button type="button" class="link handoff-notice-close" onClick={() => setOutcome(null)}>
        Dismiss
      </button>
    </div>
  );
  // A chat of an agent offers no handoff; the notice of the one just made stays, below the header
  // (there is no button left to hang it from).
  if (conv?.bot_id) return notice ? <div class="handoff handoff-alone">{notice}</div> : null;
  const deps: HandoffDeps = {
    db: () => chat.database(),
    registry,
    buildAccess: buildHandoffWorkspaceAccess,
    handoff: handoffConversationToBot,
  };
  const state = { conversationId, hasMessages, busy, selected: chat.choice.value };
  const targets = handoffTargets({ ...state, botId: conv?.bot_id ?? null }, registry.agents.value, registry);
  const run = async (work: () => Promise<Outcome>) => {
    setWorking(true);
    setOpen(false);
    const out = await work();
    // The list learns the chat's new agent before the notice invites the next message, so that
    // message goes to the agent and its turn shows in this chat.
    if (out.ok) await chat.refreshConversations();
    setWorking(false);
    setOutcome(out);
  };

  return (
    <div class="handoff" ref={box}>
      <button
        type="button"
        id="handoff-menu"
        ref={button}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={working}
        title="Hand this chat to an agent, or make an agent from it"
        onClick={() => setOpen(!open)}
      >
        Hand off
      </button>
      {open && (
        <div class="handoff-popup" role="menu">
          <div class="muted">Hand off to agent</div>
          {targets.map((a) => (
            <button
              type="button"
              role="menuitem"
              key={a.id}
              class="handoff-agent"
              data-agent-id={a.id}
              onClick={() => void run(() => handOffToAgent(deps, state, a.id))}
            >
              {agentDisplayName(a, registry)}
            </button>
          ))}
          {!targets.length && (
            <div class="muted">
              {hasMessages ? (busy ? "Wait for the answer to finish." : "No agents yet.") : "Send a message first."}
            </div>
          )}
          <button
            type="button"
            role="menuitem"
            id="handoff-create"
            onClick={() => void run(() => createAgentFromChat(deps, state))}
          >
            Create agent from chat
          </button>
        </div>
      )}
      {notice}
    </div>
  );
}
