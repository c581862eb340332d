// The conversation view: conversations beside the open one, its messages streaming in, the
// permission card and questions of the running turn, the queue, the model picker and the composer.
//
// ui/views/chat/: the view. Markdown: `markdown.tsx` shows the text as it is until
// `markdown-render.tsx` — markdown-it tokens turned into elements, raw HTML off, no remote images,
// tables, math through `@mdit/plugin-tex` and KaTeX as MathML, code through highlight.js — has
// loaded; the renderer is fetched right after the first paint, KaTeX, the highlighter and each
// grammar (`grammars.ts`) on first use, so start-up does not carry them; the answer's text joins
// model steps as paragraphs, `joinStepText`.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { useComputed } from "@preact/signals";
import {
  SIDEBAR_DEFAULT,
  SIDEBAR_MIN,
  sidebarWidthAfterDrag,
  readSidebarWidth,
  saveSidebarWidth,
} from "../../../shell";
import { errorText } from "../../../platform";
import { RefreshCw } from "lucide-static";
import { useServices } from "../../context";
import { Icon } from "../../icons";
import { sortedRouterEntries, VIRTUAL_PROVIDER_ID } from "../../../send";
import { CHAT_LIST_ICONS, ChatListItem } from "./chat-list-item";
import { Composer } from "./composer";
import type { ChatController } from "./controller";
import { HandoffMenu } from "./handoff-menu";
import { SavePlaybookButton } from "./playbook-from-chat";
import { HistorySearch } from "./history-search";
import { TurnCheckpoint } from "./checkpoint";
import { ClarificationWizard, Message, PermissionCard, QueuePanel } from "./parts";
import type { OpenLink } from "./markdown-links";
import type { ConversationRow, AssistantStore, ConversationView, DisplayMessage } from "../../../turns";
import { memo } from "../../memo";
import { WindowedList, type WindowedListHandle } from "../../windowed-list";
import { FullPermissionCard } from "../agent-tools/permission-card";

type Shortcut = "enter" | "mod" | "ctrl" | "alt";

export function isSendKey(
  e: Pick<KeyboardEvent, "key" | "shiftKey" | "ctrlKey" | "metaKey" | "altKey" | "isComposing">,
  shortcut: Shortcut,
): boolean {
  if (e.key !== "Enter" || e.isComposing) return false;
  switch (shortcut) {
    case "enter":
      return !e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey;
    case "mod":
      return e.ctrlKey || e.metaKey;
    case "ctrl":
      return e.ctrlKey;
    case "alt":
      return e.altKey;
  }
}

function ModelPicker({ chat }: { chat: ChatController }) {
  const providers = chat.providers.value;
  const choice = chat.choice.value;
  const value = choice ? `${choice.providerId}\u0000${choice.model}` : "";
  const routers = sortedRouterEntries(chat.extensions ?? {});
  if (!providers.length) return <p class="muted">Add a provider in Settings to start chatting.</p>;
  // The chat's model when its provider was removed: shown by name as unavailable, outside any group.
  const orphan =
    choice && choice.providerId !== VIRTUAL_PROVIDER_ID && !providers.some((p) => p.id === choice.providerId)
      ? choice.model
      : null;
  return (
    <div class="model-picker">
      <select
        aria-label="Model"
        id="model-picker"
        value={value}
        onChange={(e) => {
          const [pid, model] = (e.target as HTMLSelectElement).value.split("\u0000");
          if (pid && model) chat.models.choose(pid, model);
        }}
      >
        <option value="" disabled>
          Choose a model
        </option>
        {orphan && (
          <option value={value} data-missing="true" title="Its provider was removed">
            {`${orphan} (unavailable)`}
          </option>
        )}
        {routers.length > 0 && (
          <optgroup label="Model routers" data-provider-id={VIRTUAL_PROVIDER_ID}>
            {routers.map((r) => (
              <option
                key={r.id}
                value={`${VIRTUAL_PROVIDER_ID}\u0000${r.id}`}
                title={r.description || "Picks a model for each message"}
              >
                {r.label}
              </option>
            ))}
          </optgroup>
        )}
        {providers.map((p) => {
          const st = chat.modelLists.get(p.id)?.state.value;
          const models = st?.models ?? p.customModels.map((m) => m.modelId);
          // The chat's model when its provider does not offer it (any more): shown by name, so the
          // picker never stands empty, and marked once the provider's list is known.
          const missing =
            choice && choice.providerId === p.id && choice.model && !models.includes(choice.model)
              ? choice.model
              : null;
          return (
            <optgroup
              key={p.id}
              label={st && !st.isAvailable ? `${p.name} (unavailable)` : p.name}
              data-provider-id={p.id}
            >
              {missing && (
                <option value={`${p.id}\u0000${missing}`} data-missing="true">
                  {st?.isLoading ? missing : `${missing} (unavailable)`}
                </option>
              )}
              {models.map((m) => (
                <option key={m} value={`${p.id}\u0000${m}`}>
                  {m}
                </option>
              ))}
              {st?.isLoading && (
                <option disabled value="">
                  Loading models…
                </option>
              )}
              {st && !st.isAvailable && !models.length && (
                <option disabled value="">
                  Unavailable
                </option>
              )}
            </optgroup>
          );
        })}
      </select>
      <button
        type="button"
        title="Refresh the model lists"
        aria-label="Refresh the model lists"
        id="model-refresh"
        onClick={() => providers.forEach((p) => chat.models.refreshModels(p.id))}
      >
        <Icon svg={RefreshCw} />
        <span class="tool-label">Refresh</span>
      </button>
    </div>
  );
}

// The tokens the model read for the last request, of the room its prompt has: in words where the
// header has room, the numbers alone in a narrower one, the share of the room in the narrowest.
function ContextUsage({ used, room }: { used: number; room: number | null }) {
  const numbers = `${used.toLocaleString()}${room ? ` / ${room.toLocaleString()}` : ""}`;
  const share = room ? `${used > 0 && used < room / 100 ? "<1" : Math.round((used / room) * 100)}%` : numbers;
  return (
    <span
      class="context-usage"
      title={`Context: ${numbers} tokens. Tokens the model read for the last request, of the room the model has for the prompt`}
    >
      <span class="usage-numbers">
        <span class="usage-words">Context: </span>
        {numbers}
        <span class="usage-words"> tokens</span>
      </span>
      <span class="usage-share">{share}</span>
    </span>
  );
}

export default function ChatView() {
  const { chat } = useServices();
  if (!chat) return <p class="error">The conversation engine is not available.</p>;
  return <Chat chat={chat} />;
}

// The conversation list's width: the stored one (260 by default), kept between 200 pixels and a
// third of the window; a drag narrower than 140 pixels collapses the list until it is shown again.
function useSidebar(chat: ChatController) {
  const { env } = useServices();
  const [stored, setStored] = useState(SIDEBAR_DEFAULT);
  const [collapsed, setCollapsed] = useState(false);
  const [windowWidth, setWindowWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    let live = true;
    void chat
      .database()
      .then((db) => readSidebarWidth(db))
      .then((w) => {
        if (live && w !== null) setStored(w);
      })
      .catch(() => {});
    const onResize = () => setWindowWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    return () => {
      live = false;
      window.removeEventListener("resize", onResize);
    };
  }, [chat]);
  const width = Math.max(SIDEBAR_MIN, Math.min(stored, Math.floor(windowWidth / 3)));
  const startDrag = (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const handle = e.currentTarget as HTMLElement;
    const left = (handle.previousElementSibling as HTMLElement | null)?.getBoundingClientRect().left ?? 0;
    handle.setPointerCapture?.(e.pointerId);
    const move = (m: PointerEvent) => {
      const w = m.clientX - left;
      if (w >= SIDEBAR_MIN) setStored(Math.min(Math.round(w), Math.floor(window.innerWidth / 3)));
    };
    const up = (u: PointerEvent) => {
      handle.removeEventListener("pointermove", move);
      handle.removeEventListener("pointerup", up);
      const next = sidebarWidthAfterDrag(u.clientX - left, window.innerWidth);
      if (next === null) return setCollapsed(true);
      setStored(next);
      void chat
        .database()
        .then((db) => saveSidebarWidth(db, env, next))
        .catch(() => {});
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", up);
  };
  return { width, collapsed, show: () => setCollapsed(false), startDrag };
}

// A height for a message not drawn yet, from its text: only relative sizes matter (the list scales
// estimates by how the drawn messages compared with theirs).
function estimateMessage(m: DisplayMessage): number {
  const text = m.content;
  let lines = 0;
  for (let at = text.indexOf("\n"); at >= 0 && lines < 400; at = text.indexOf("\n", at + 1)) lines++;
  const wrapped = Math.ceil(text.length / 90);
  return m.role === "user"
    ? 56 + 22 * Math.max(1, wrapped)
    : 48 + 24 * (lines + wrapped) + (m.timeline?.length ?? 0) * 40;
}

const messageKey = (m: DisplayMessage) => m.id;

// One message with its turn's checkpoint. Only the answer being written follows the live copy, so
// a frame of a streaming answer draws that message alone.
const MessageRow = memo(function MessageRow({
  m,
  store,
  busy,
  open,
  conversationId,
  hit,
  agentChat,
}: {
  m: DisplayMessage;
  store: AssistantStore;
  busy: boolean;
  open: OpenLink;
  conversationId: string | null;
  hit: boolean;
  agentChat: boolean;
}) {
  const live = useComputed(() => store.live.value[m.id]).value;
  return (
    <div class={hit ? "msg-row hit" : "msg-row"}>
      <Message m={m} live={live} busy={busy} open={open} agentChat={agentChat} />
      {conversationId && m.role === "user" && (
        <TurnCheckpoint conversationId={conversationId} turnId={m.id} busy={busy} />
      )}
    </div>
  );
});

function Messages({
  chat,
  current,
  view,
  busy,
}: {
  chat: ChatController;
  current: string | null;
  view: ConversationView | null;
  busy: boolean;
}) {
  const { transport } = useServices();
  const store = chat.store;
  const list = useRef<HTMLDivElement>(null);
  const handle = useRef<WindowedListHandle | null>(null);
  const open = useCallback(
    (href: string) => void transport.invoke("plugin:shell|open", { path: href }).catch(() => {}),
    [transport],
  );
  const messages = view?.messages ?? [];
  const agentChat = !!chat.conversations.value.find((c) => c.id === current)?.bot_id;
  const wanted = chat.reveal.value;
  const reveal = wanted && wanted.conversationId === current ? wanted : null;
  // A prompt sent (or a chat opened) brings the end into view.
  const count = useRef({ id: current, n: messages.length });
  useEffect(() => {
    const was = count.current;
    count.current = { id: current, n: messages.length };
    if (was.id === current && messages.length > was.n && messages[messages.length - 1]?.role === "assistant")
      handle.current?.scrollToEnd();
  }, [current, messages]);
  return (
    <div class="messages" ref={list} data-assistant-state={view?.assistantState ?? "idle"}>
      {messages.length > 0 && (
        <WindowedList
          class="message-rows"
          items={messages}
          itemKey={messageKey}
          estimate={estimateMessage}
          scroller={list}
          stickToBottom
          resetKey={current}
          reveal={reveal}
          handle={handle}
          render={(m) => (
            <MessageRow
              m={m}
              store={store}
              busy={busy}
              open={open}
              conversationId={current}
              hit={reveal?.key === m.id}
              agentChat={agentChat}
            />
          )}
        />
      )}
      {!messages.length && (
        <div class="app-empty">
          <p>Ask anything to start a conversation.</p>
        </div>
      )}
    </div>
  );
}

// The conversations beside the open one, drawn as they scroll into view.
function ChatList({ chat, current, width }: { chat: ChatController; current: string | null; width: number }) {
  const aside = useRef<HTMLElement>(null);
  const views = chat.store.views.value;
  return (
    <aside class="chat-list" aria-label="Conversations" style={{ width: `${width}px`, ...CHAT_LIST_ICONS }} ref={aside}>
      <button type="button" id="new-chat" class="primary" onClick={() => chat.newChat()}>
        New chat
      </button>
      <HistorySearch chat={chat} />
      <WindowedList
        tag="ul"
        items={chat.conversations.value}
        itemKey={conversationKey}
        estimate={estimateConversation}
        scroller={aside}
        wholeBlocks
        render={(c) => (
          <ChatListItem
            chat={chat}
            c={c}
            active={c.id === current}
            working={(views[c.id]?.assistantState ?? "idle") !== "idle"}
          />
        )}
      />
    </aside>
  );
}

const conversationKey = (c: ConversationRow) => c.id;
const estimateConversation = () => 32;

function Chat({ chat }: { chat: ChatController }) {
  const { shell } = useServices();
  const sidebar = useSidebar(chat);
  const store = chat.store;
  const current = store.current.value;
  const view = current ? store.conversations.view(current) : null;
  const busy = !!view && view.assistantState !== "idle";

  useEffect(() => void chat.viewOpened(), [chat]);
  useEffect(() => void chat.models.refreshProviders(), [chat, shell.providers.value]);

  const shortcut = shell.preferences.value.sendShortcut as Shortcut;
  const error = chat.error.value ?? view?.error ?? null;

  return (
    <div class="chat">
      {!sidebar.collapsed && <ChatList chat={chat} current={current} width={sidebar.width} />}
      {!sidebar.collapsed && (
        <div
          class="sidebar-resizer"
          role="separator"
          aria-orientation="vertical"
          aria-label="Resize the conversation list"
          onPointerDown={sidebar.startDrag}
        />
      )}
      <section class="chat-main">
        <header class="chat-head">
          {sidebar.collapsed && (
            <button type="button" id="show-conversations" onClick={sidebar.show}>
              Conversations
            </button>
          )}
          <ModelPicker chat={chat} />
          {view?.usage && <ContextUsage used={view.usage.inputTokens} room={view.promptBudgetTokens ?? null} />}
          {/* The chat's actions keep one place at the header's end, whatever the chat shows beside them. */}
          <div class="chat-actions">
            <HandoffMenu chat={chat} conversationId={current} hasMessages={!!view?.messages.length} busy={busy} />
            <SavePlaybookButton
              chat={chat}
              conversationId={current}
              hasMessages={!!view?.messages.length}
              busy={busy}
            />
          </div>
        </header>
        <Messages chat={chat} current={current} view={view} busy={busy} />
        {current &&
          view?.pendingPermission &&
          (view.pendingPermission.descriptor ? (
            <FullPermissionCard
              descriptor={view.pendingPermission.descriptor}
              requestId={view.pendingPermission.requestId}
              onChoice={(c) => store.resolvePermission(current, c)}
            />
          ) : (
            <PermissionCard p={view.pendingPermission} onDecide={(d) => store.resolvePermission(current, d)} />
          ))}
        {current && view?.pendingClarification && (
          <ClarificationWizard
            request={view.pendingClarification.request}
            onSubmit={(r) => store.resolveClarificationRequest(current, r)}
            onCancel={() => store.cancelStream(current)}
          />
        )}
        {current && view?.queue && (
          <QueuePanel
            snapshot={view.queue}
            onEdit={(id, text) =>
              void store.queue.update(current, id, text).catch((e) => store.setError(current, errorText(e)))
            }
            onDelete={(id) => void store.queue.remove(current, id).catch((e) => store.setError(current, errorText(e)))}
            onPromote={(id, mode) => void store.promote(current, id, mode)}
            onWithdraw={(id) =>
              void store.queue.cancelSteer(current, id).catch((e) => store.setError(current, errorText(e)))
            }
          />
        )}
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        <Composer chat={chat} busy={busy} current={current} isSendKey={(e) => isSendKey(e, shortcut)} />
      </section>
    </div>
  );
}
