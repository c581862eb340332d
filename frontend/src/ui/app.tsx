// The root component: the error screen, onboarding or the main shell, by phase.
//
// Views: `ui/views/agents/` (agents, connections with masked tokens and WhatsApp pairing QR drawn
// locally, remote routes, sender groups, activity and pending approvals), `ui/views/chat/handoff*`
// (hand a chat to an agent, create an agent from a chat), `ui/views/playbooks.tsx`,
// `ui/views/mission-control.tsx`, `ui/views/memory.tsx` (Memory Bank), `ui/views/tasks.tsx` with
// the connected-app trigger editor (`tasks/trigger-form.ts`); its Inbox entries open the run's
// result and its conversation (`tasks/runtime.ts` `requestedConversation`, also set by a run's
// desktop alert), times in one form (`formatTaskTime`), providers by name.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../platform";
import { VIEW_TITLES, type ViewId, matchShortcut } from "../shell";
import { useServices } from "./context";
import { CONVERSATIONS_ICON, Icon, VIEW_ICONS } from "./icons";
import { VIEW_MODULES } from "./views";
import ChatView from "./views/chat/chat-view";
import { blankProvider, ProviderForm, providerInput, type ProviderDraft } from "./views/provider-settings";

function TitleBar({ title }: { title: string }) {
  const { transport } = useServices();
  return (
    <header
      class="app-titlebar"
      data-drag-region=""
      onMouseDown={(e) => {
        if (e.button !== 0 || e.detail > 1) return;
        void transport.invoke("plugin:window|start_dragging").catch(() => {});
      }}
      onDblClick={() => void transport.invoke("plugin:window|internal_toggle_maximize").catch(() => {})}
    >
      <span class="app-title">{title}</span>
    </header>
  );
}

export function ErrorScreen() {
  const { shell } = useServices();
  const text = shell.startupError.value ?? "";
  return (
    <main class="app-main" data-phase="error">
      <TitleBar title="Veldra Fenn" />
      <section class="app-empty" role="alert">
        <h1>Veldra Fenn couldn't finish starting</h1>
        <p class="error-text">{text}</p>
        <div class="row">
          <button type="button" onClick={() => void navigator.clipboard?.writeText(text).catch(() => {})}>
            Copy error
          </button>
          <button type="button" class="primary" onClick={() => void shell.retry()}>
            Try again
          </button>
        </div>
      </section>
    </main>
  );
}

// The first provider, with the form Settings uses (every kind, its name, key, address and models,
// and a connection test); or skipped, to add one later.
export function Onboarding() {
  const { shell, transport } = useServices();
  const [draft] = useState(blankProvider);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const add = async (f: ProviderDraft) => {
    setBusy(true);
    setError(null);
    try {
      await transport.invoke("app_configure_provider", { input: providerInput(f) });
      await shell.finishOnboarding();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <main class="app-main" data-phase="onboarding">
      <TitleBar title="Welcome" />
      <section class="onboarding">
        <h1>Welcome to Veldra Fenn</h1>
        <p class="muted">Add the model provider you want to use first. You can add more later in Settings.</p>
        <ProviderForm
          draft={draft}
          onSubmit={(f) => void add(f)}
          submitId="onboarding-add"
          submitLabel="Add provider"
          busy={busy}
        />
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        <div class="row">
          <button
            type="button"
            id="onboarding-skip"
            disabled={busy}
            onClick={() => void shell.finishOnboarding().catch((err) => setError(errorText(err)))}
          >
            Skip for now
          </button>
        </div>
      </section>
    </main>
  );
}

function LazyView({ id }: { id: ViewId }) {
  const [view, setView] = useState<{ id: ViewId; C: ComponentType } | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setError(null);
    VIEW_MODULES[id]().then(
      (m) => live && setView({ id, C: m.default }),
      (err) => live && setError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [id]);
  if (error) return <p class="error">{error}</p>;
  if (!view || view.id !== id) return <p class="muted">Loading…</p>;
  return <view.C />;
}

export function MainShell() {
  const { shell } = useServices();
  const active = shell.activeView.value;
  const [collapsed, setCollapsed] = useState(false);
  useKeyboard(() => setCollapsed((c) => !c));
  return (
    <main class="app-main" data-phase="main">
      <TitleBar title={shell.title.value} />
      <div class="app-body">
        {!collapsed && (
          <nav class="sidebar" aria-label="Views">
            <button
              type="button"
              class={active === null ? "nav active" : "nav"}
              title="Conversations"
              onClick={() => shell.openView(null)}
            >
              <Icon svg={CONVERSATIONS_ICON} />
              <span class="nav-label">Conversations</span>
            </button>
            {(Object.keys(VIEW_TITLES) as ViewId[])
              .filter((v) => v !== "extension-full-view")
              .map((v) => (
                <button
                  type="button"
                  key={v}
                  data-view={v}
                  class={active === v ? "nav active" : "nav"}
                  title={VIEW_TITLES[v]}
                  onClick={() => shell.openView(v)}
                >
                  <Icon svg={VIEW_ICONS[v]} />
                  <span class="nav-label">{VIEW_TITLES[v]}</span>
                </button>
              ))}
          </nav>
        )}
        <section class="content">{active ? <LazyView id={active} /> : <ChatView />}</section>
      </div>
    </main>
  );
}

// The shell's key table (shell/shortcuts.ts) on the window. A key a control has already handled
// (the palette's or a menu's Escape) is left to it.
function useKeyboard(toggleSidebar: () => void) {
  const { shell, zoom, chat } = useServices();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const action = matchShortcut(e);
      if (!action) return;
      if (action === "cancelAnswer") {
        // Escape is only taken while there is an answer to stop, as the Stop button does.
        const id = chat?.store.current.value;
        if (!chat || !id || shell.activeView.value !== null || !chat.store.isBusy(id)) return;
        e.preventDefault();
        chat.store.cancelStream(id);
        return;
      }
      e.preventDefault();
      switch (action) {
        case "toggleSettings":
          shell.openView(shell.activeView.value === "settings" ? null : "settings");
          break;
        case "toggleExtensions":
          shell.openView(shell.activeView.value === "extensions" ? null : "extensions");
          break;
        case "backToApp":
          shell.openView(null);
          break;
        case "newConversation":
          // A new conversation in the conversation view, with the composer taking the keys.
          shell.openView(null);
          chat?.newChat();
          break;
        case "toggleSidebar":
          toggleSidebar();
          break;
        case "actualSize":
        case "zoomIn":
        case "zoomOut":
          void zoom?.request(action);
          break;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [shell, zoom, chat, toggleSidebar]);
}

export function App() {
  const { shell } = useServices();
  useEffect(() => {
    void shell.initialize(0);
  }, [shell]);
  const phase = shell.phase.value;
  useEffect(() => {
    if (phase !== "loading") document.documentElement.dataset.booted = phase;
  }, [phase]);
  if (phase === "loading") return null;
  if (phase === "error") return <ErrorScreen />;
  if (phase === "onboarding") return <Onboarding />;
  return <MainShell />;
}
