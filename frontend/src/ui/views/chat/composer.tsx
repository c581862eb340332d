// The composer and what sits on it: the slash palette, the command reply above the text field, the
// knowledge-source chooser and the send, queue and stop buttons.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { findBuiltin, type CommandReply } from "../../../commands";
import { errorText } from "../../../platform";
import {
  listGlobalShortcuts,
  listSkills,
  type KnowledgeScope,
  skillSourceLabel,
  type Shortcut,
  type Skill,
} from "../../../send";
import { savePreference } from "../../../shell";
import { useServices } from "../../context";
import { ScoutReviewDrawer, ScoutSummaryLine, ScoutSwitch, type ScoutSwitchValue } from "../agent-tools/scout";
import type { ChatController } from "./controller";
import { WorkspacePicker } from "./workspace-picker";
import { AttachmentChips, eventFiles, useComposerAttachments } from "./attachments";

export interface PaletteEntry {
  key: string;
  section: string;
  usage: string;
  name: string;
  description: string;
  hint?: string | null;
  label?: string | null;
  variant?: string | null;
  // Sent as soon as picked; otherwise the composer gets "/name ".
  runNow: boolean;
  extension?: boolean;
}

// The palette's entries for a typed "/" prefix, in their sections' order.
export function paletteEntries(
  chat: ChatController,
  shortcuts: Shortcut[],
  skills: Skill[],
  typed: string,
): PaletteEntry[] {
  const out: PaletteEntry[] = [];
  for (const c of chat.commands.visibleBuiltins())
    out.push({
      key: `b:${c.name}`,
      section: "Built in",
      usage: c.usage,
      name: c.name,
      description: c.description,
      hint: c.hint,
      runNow: c.runs === "now",
    });
  for (const e of chat.commands.syncOptions())
    out.push({
      key: `s:${e.name}`,
      section: "Data Sync",
      usage: e.usage,
      name: e.name,
      description: e.description,
      runNow: true,
    });
  for (const s of shortcuts)
    out.push({
      key: `k:${s.id ?? s.name}`,
      section: "My shortcuts",
      usage: `/${s.name}`,
      name: s.name,
      description: s.description,
      hint: s.input_hint,
      runNow: !s.input_hint,
    });
  for (const e of chat.extensions?.commands?.() ?? [])
    out.push({
      key: `e:${e.name}`,
      section: e.extensionName,
      usage: e.usage,
      name: e.name,
      description: e.description,
      runNow: true,
      extension: true,
    });
  for (const s of skills.filter((x) => x.userInvocable)) {
    const folder =
      s.dirPath
        .replace(/[\\/]+$/, "")
        .split(/[\\/]/)
        .pop() ?? "";
    out.push({
      key: `sk:${s.dirPath}`,
      section: "Skills",
      usage: `/${s.name}`,
      name: s.name,
      description: s.description,
      hint: s.argumentHint,
      label: skillSourceLabel(s.source),
      variant: folder && folder !== s.name ? folder : null,
      runNow: false,
    });
  }
  const q = typed.slice(1).trimStart().toLowerCase();
  if (/\s/.test(q)) {
    const name = findBuiltin(q.split(/\s/)[0])?.name;
    return out.filter((e) => e.section === "Built in" && e.name === name);
  }
  const alias = findBuiltin(q)?.name;
  return q
    ? out.filter((e) => e.name.toLowerCase().startsWith(q) || (e.section === "Built in" && e.name === alias))
    : out;
}

// The reply's text under its heading: a first line that repeats the heading is not shown twice.
export function replyBody(reply: Pick<CommandReply, "title" | "content">): string {
  const [first, ...rest] = reply.content.split("\n");
  return rest.length && first.trim() === reply.title.trim() ? rest.join("\n") : reply.content;
}

export function ReplyPanel({
  reply,
  onClose,
  onRun,
}: {
  reply: CommandReply;
  onClose: () => void;
  onRun?: (text: string) => void;
}) {
  return (
    <section
      class="command-reply"
      id="command-reply"
      aria-label={reply.title}
      data-command={reply.command}
      aria-busy={reply.isStreaming}
    >
      <header>
        <strong>{reply.title}</strong>
        {reply.isStreaming && <span class="muted"> Working…</span>}
        <button type="button" class="link" aria-label="Close" onClick={onClose}>
          ×
        </button>
      </header>
      {reply.prompt && <p class="muted">{reply.prompt}</p>}
      {replyBody(reply) && <pre class="command-reply-text">{replyBody(reply)}</pre>}
      {reply.error && (
        <p class="error" role="alert">
          {reply.error}
        </p>
      )}
      {reply.modelGroups?.map((g) => (
        <div key={g.providerId} class="model-group">
          <h4>
            {g.providerName} <span class="muted">({g.providerId})</span>
          </h4>
          <ul>
            {g.models.map((m) => (
              <li key={m.model}>
                <button
                  type="button"
                  class="link"
                  title={`Use ${m.providerId}:${m.model}`}
                  onClick={() =>
                    onRun?.(
                      m.optionNumber !== undefined
                        ? `/model use ${m.optionNumber}`
                        : `/model use ${m.providerId}:${m.model}`,
                    )
                  }
                >
                  {m.optionNumber !== undefined && <span class="option-number">{m.optionNumber}. </span>}
                  {m.displayName}
                </button>
                {m.displayName !== m.model && <span class="muted"> {m.model}</span>}
              </li>
            ))}
          </ul>
        </div>
      ))}
      {reply.skills && reply.skills.length > 0 && (
        <ul class="skills-list">
          {reply.skills.map((s) => (
            <li key={s.dirPath}>
              <strong>/{s.name}</strong> <span class="badge">{skillSourceLabel(s.source)}</span>
              {s.description && ` — ${s.description}`}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

// The knowledge-source chooser: one box per source, grouped by provider.
export function KnowledgeChooser({ chat }: { chat: ChatController }) {
  const open = chat.chooser.value;
  const [search, setSearch] = useState("");
  const [picked, setPicked] = useState<Record<string, Set<string>>>({});
  useEffect(() => {
    if (!open) return;
    setSearch("");
    setPicked(
      Object.fromEntries(
        open.request.providers.map((p) => [p.providerId, new Set(p.defaultSelections.map((d) => d.id))]),
      ),
    );
  }, [open]);
  if (!open) return null;
  const { request, answer } = open;
  const usable = (s: KnowledgeScope) => !s.disabled && s.status !== "unavailable";
  const q = search.trim().toLowerCase();
  const shown = request.providers.map((p) => ({
    ...p,
    scopes: p.scopes.filter((s) => !q || s.label.toLowerCase().includes(q)),
  }));
  const any = Object.values(picked).some((s) => s.size > 0);
  const toggle = (pid: string, id: string, on: boolean) => {
    const next = new Set(picked[pid] ?? []);
    if (on) next.add(id);
    else next.delete(id);
    setPicked({ ...picked, [pid]: next });
  };
  const result = (grant: "once" | "chat") =>
    answer({
      grant,
      selectedScopesByProviderId: Object.fromEntries(
        request.providers.map((p) => [
          p.providerId,
          p.scopes.filter((s) => picked[p.providerId]?.has(s.id)).map((s) => ({ id: s.id, label: s.label })),
        ]),
      ),
    });
  return (
    <div
      class="modal-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) answer(null);
      }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="knowledge-title"
        class="modal"
        id="knowledge-chooser"
        onKeyDown={(e) => {
          if (e.key === "Escape") answer(null);
        }}
      >
        <h2 id="knowledge-title">Choose knowledge sources</h2>
        <p>Veldra Fenn can use selected sources for this message.</p>
        <label>
          Search sources{" "}
          <input
            type="search"
            placeholder="Filter by wiki name"
            value={search}
            onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
          />
        </label>
        {search && (
          <button type="button" onClick={() => setSearch("")}>
            Clear search
          </button>
        )}
        {shown.every((p) => !p.scopes.length) && <p class="muted">No sources match your search.</p>}
        {shown.map((p) => {
          const enabled = p.scopes.filter(usable);
          const all = enabled.length > 0 && enabled.every((s) => picked[p.providerId]?.has(s.id));
          return (
            <fieldset key={p.providerId}>
              <legend>
                <label>
                  <input
                    type="checkbox"
                    checked={all}
                    disabled={!enabled.length}
                    onChange={(e) =>
                      setPicked({
                        ...picked,
                        [p.providerId]: new Set((e.target as HTMLInputElement).checked ? enabled.map((s) => s.id) : []),
                      })
                    }
                  />{" "}
                  {p.providerLabel}
                </label>
              </legend>
              {p.scopes.map((s) => (
                <label key={s.id} class="scope">
                  <input
                    type="checkbox"
                    disabled={!usable(s)}
                    checked={picked[p.providerId]?.has(s.id) ?? false}
                    onChange={(e) => toggle(p.providerId, s.id, (e.target as HTMLInputElement).checked)}
                  />
                  {s.label}
                  {s.sensitivity === "sensitive" && <span class="badge">Sensitive</span>}
                  {!usable(s) && s.disabledReason && <span class="muted"> {s.disabledReason}</span>}
                </label>
              ))}
            </fieldset>
          );
        })}
        <footer>
          <button type="button" onClick={() => answer(null)}>
            Cancel
          </button>
          {!any && (
            <button
              type="button"
              class="primary"
              id="send-without-sources"
              onClick={() => result(request.defaultGrant)}
            >
              Send without sources
            </button>
          )}
          {any && request.allowOnce && (
            <button type="button" onClick={() => result("once")}>
              Allow once
            </button>
          )}
          {any && request.allowChat && (
            <button type="button" class="primary" onClick={() => result("chat")}>
              Always in this chat
            </button>
          )}
        </footer>
      </div>
    </div>
  );
}

type SendKey = (e: KeyboardEvent) => boolean;

export function Composer({
  chat,
  busy,
  current,
  isSendKey,
}: {
  chat: ChatController;
  busy: boolean;
  current: string | null;
  isSendKey: SendKey;
}) {
  const store = chat.store;
  const { shell, env, transport } = useServices();
  const files = useComposerAttachments(transport);
  // "Review before sending" is a stored preference; the rest of the scout switch lives with the chat.
  const confirmPref = shell.preferences.value.contextScoutConfirmBeforeSend;
  useEffect(() => {
    if (chat.scout.value.confirmBeforeSend !== confirmPref)
      chat.scout.value = { ...chat.scout.value, confirmBeforeSend: confirmPref };
  }, [confirmPref, chat]);
  const languagesPref = shell.preferences.value.contextScoutLanguages;
  useEffect(() => {
    if (languagesPref.join() !== chat.scoutLanguages.value.join()) chat.scoutLanguages.value = [...languagesPref];
  }, [languagesPref, chat]);
  const setScout = (v: ScoutSwitchValue) => {
    chat.scout.value = v;
    const confirm = !!v.confirmBeforeSend;
    if (confirm === confirmPref || !shell.db) return;
    shell.preferences.value = { ...shell.preferences.value, contextScoutConfirmBeforeSend: confirm };
    void savePreference(shell.db, env, "contextScoutConfirmBeforeSend", confirm).catch(
      (e) => (chat.error.value = errorText(e)),
    );
  };
  const [draft, setDraft] = useState("");
  const [active, setActive] = useState(0);
  const [dismissed, setDismissed] = useState(false);
  const [shortcuts, setShortcuts] = useState<Shortcut[]>([]);
  const [skills, setSkills] = useState<Skill[]>([]);
  const field = useRef<HTMLTextAreaElement>(null);

  // A new chat hands the keys to the composer (once it is drawn).
  const focusWanted = chat.composerFocus.value;
  useEffect(() => {
    if (!focusWanted || focusWanted === chat.composerFocusDone) return;
    chat.composerFocusDone = focusWanted;
    field.current?.focus();
  }, [focusWanted, chat]);

  // A text an extension put back into the composer.
  const put = chat.composerText.value;
  useEffect(() => {
    if (!put) return;
    setDraft(put.text);
    chat.composerText.value = null;
  }, [put, chat]);

  // The palette shows while the command name is typed, and after a space for commands that take
  // an action (their hint stays in view).
  const firstWord = draft.slice(1).split(/\s/)[0].toLowerCase();
  const keepsOpen = /\s/.test(draft) && !/[\r\n]/.test(draft) && !!findBuiltin(firstWord)?.staysOpenOnSpace;
  const slashing = draft.startsWith("/") && (!/\s/.test(draft) || keepsOpen) && !dismissed;
  useEffect(() => {
    if (!slashing) return;
    let gone = false;
    void (async () => {
      try {
        const rows = await listGlobalShortcuts(await chat.store.deps.db());
        if (!gone) setShortcuts(rows);
      } catch {
        /* the palette shows the rest */
      }
      try {
        const list = await listSkills(chat.store.deps.transport, null, chat.includedSkills());
        if (!gone) setSkills(list);
      } catch {
        /* no skills offered */
      }
    })();
    return () => {
      gone = true;
    };
  }, [slashing, chat]);

  const entries = useMemo(
    () => (slashing ? paletteEntries(chat, shortcuts, skills, draft) : []),
    [slashing, chat, shortcuts, skills, draft, store.current.value],
  );
  useEffect(() => setActive(0), [draft]);

  const submit = async (text: string) => {
    // A queued prompt carries text only: while a turn runs the files wait in the composer.
    const queued = busy && !!current;
    const attachments = queued ? [] : files.list.map((w) => ({ ...w.attachment }));
    if (!text.trim() && !attachments.length) return;
    setDraft("");
    setDismissed(false);
    try {
      const ok = await chat.send(text, attachments.length ? { attachments } : {});
      // A refused send gives the text back (not when it waits in the scout review); the files stay.
      if (ok === false && !chat.composerText.value && !chat.scoutReview.value && !busy) setDraft((d) => d || text);
      if (ok !== false && attachments.length) files.clear();
    } catch (err) {
      chat.error.value = errorText(err);
      setDraft(text);
    }
  };

  const pick = (e: PaletteEntry) => {
    if (e.extension && chat.extensions?.activateCommand) {
      setDraft("");
      void chat.extensions.activateCommand(e.name, "");
      return;
    }
    if (e.runNow) return void submit(`/${e.name}`);
    setDraft(`/${e.name} `);
    field.current?.focus();
  };

  const reply = chat.commands.reply.value;
  const workspace = current
    ? (chat.conversations.value.find((c) => c.id === current)?.workspace_path ?? null)
    : chat.workspace.value;
  const review = chat.scoutReview.value;
  const scoutSummary = current ? chat.scoutSummaries.value[current] : undefined;
  const knowledge = chat.extensions?.knowledgeProviders?.().filter((p) => p.mode === "manual") ?? [];
  const enabledKnowledge = chat.pipeline.enabledKnowledge.get(current ?? "__new_chat__") ?? new Set<string>();
  const [, redraw] = useState(0);
  let lastSection = "";
  return (
    <div class="composer-area">
      {reply && (
        <ReplyPanel reply={reply} onClose={() => chat.commands.board.clear()} onRun={(text) => void submit(text)} />
      )}
      {entries.length > 0 && (
        <ul class="slash-palette" id="slash-palette" role="listbox" aria-label="Commands">
          {entries.flatMap((e, i) => {
            const head = e.section !== lastSection ? (lastSection = e.section) : null;
            return [
              head && (
                <li key={`h:${head}`} class="palette-section" role="presentation">
                  {head}
                </li>
              ),
              <li
                key={e.key}
                role="option"
                aria-selected={i === active}
                class={i === active ? "active" : ""}
                data-name={e.name}
                onMouseDown={(ev) => {
                  ev.preventDefault();
                  pick(e);
                }}
              >
                <span class="usage">/{e.name}</span>
                {e.hint && <span class="muted"> {e.hint}</span>}
                {e.label && <span class="badge">{e.label}</span>}
                {e.variant && <span class="badge">{e.variant}</span>}
                <span class="description"> {e.description}</span>
              </li>,
            ];
          })}
        </ul>
      )}
      {scoutSummary && <ScoutSummaryLine summary={scoutSummary} />}
      {review && review.conversationId === current && (
        <ScoutReviewDrawer
          key={`${review.conversationId}:${review.artifact.task}`}
          prompt={review.artifact.task}
          hits={review.artifact.hits}
          onSend={(prompt, paths) =>
            void chat.sendScoutReview(prompt, paths).catch((e) => (chat.error.value = errorText(e)))
          }
          onCancel={() => (chat.scoutReview.value = null)}
        />
      )}
      {chat.knowledgeBusy.value && (
        <p class="muted" role="status">
          Reading knowledge sources…
        </p>
      )}
      <div class="composer-tools row">
        <WorkspacePicker chat={chat} workspace={workspace} />
        {workspace && <ScoutSwitch value={chat.scout.value} onChange={setScout} />}
        {knowledge.map((p) => (
          <label key={p.id} class="checkbox" title={p.description}>
            <input
              type="checkbox"
              checked={enabledKnowledge.has(p.id)}
              onChange={(e) => {
                chat.pipeline.toggleKnowledgeProvider(p.id, (e.target as HTMLInputElement).checked);
                redraw((n) => n + 1);
              }}
            />
            {p.label}
          </label>
        ))}
      </div>
      <AttachmentChips
        list={files.list}
        busy={files.busy}
        error={files.error}
        onRemove={(id) => void files.remove(id)}
      />
      <form
        class="composer"
        onSubmit={(e) => {
          e.preventDefault();
          void submit(draft);
        }}
        onDragOver={(e) => {
          if (e.dataTransfer?.types?.includes("Files")) e.preventDefault();
        }}
        onDrop={(e) => {
          const dropped = eventFiles(e.dataTransfer);
          if (!dropped.length) return;
          e.preventDefault();
          void files.addFiles(dropped, "drop");
        }}
      >
        <button
          type="button"
          id="composer-attach"
          title="Attach files"
          aria-label="Attach files"
          onClick={() => void files.choose()}
        >
          Attach
        </button>
        <textarea
          id="composer"
          ref={field}
          aria-label="Message"
          placeholder={busy ? "Queue a message…" : "Message"}
          value={draft}
          onPaste={(e) => {
            const pasted = eventFiles(e.clipboardData);
            if (pasted.length) {
              e.preventDefault();
              void files.addFiles(pasted, "paste");
              return;
            }
            // Text pastes as text; a paste with neither may be an image the event does not carry.
            if (!e.clipboardData?.getData("text/plain")) void files.pasteClipboardImage();
          }}
          onInput={(e) => {
            setDraft((e.target as HTMLTextAreaElement).value);
            setDismissed(false);
          }}
          onKeyDown={(e) => {
            if (entries.length) {
              if (e.key === "ArrowDown" || e.key === "ArrowUp") {
                e.preventDefault();
                setActive((a) => (a + (e.key === "ArrowDown" ? 1 : entries.length - 1)) % entries.length);
                return;
              }
              if (e.key === "Escape") {
                e.preventDefault();
                setDismissed(true);
                return;
              }
              if (e.key === "Tab" || (isSendKey(e) && entries[active] && entries[active].name !== firstWord)) {
                e.preventDefault();
                pick(entries[active]);
                return;
              }
            }
            if (isSendKey(e)) {
              e.preventDefault();
              void submit(draft);
            }
          }}
        />
        {busy && current ? (
          <>
            <button type="submit" id="composer-queue" disabled={!draft.trim()}>
              Queue
            </button>
            <button type="button" id="composer-stop" onClick={() => store.cancelStream(current)}>
              Stop
            </button>
          </>
        ) : (
          <button
            type="submit"
            id="composer-send"
            class="primary"
            disabled={(!draft.trim() && !files.list.length) || files.busy}
          >
            Send
          </button>
        )}
      </form>
      <KnowledgeChooser chat={chat} />
    </div>
  );
}
