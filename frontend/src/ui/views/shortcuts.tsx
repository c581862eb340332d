// Shortcuts: saved prompts typed as "/name" in the composer (global ones) or in a message to an
// agent (global ones and the agent's own); list, create, edit and delete.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../platform";
import { ShortcutStore, type SavedShortcut, type ShortcutDraft } from "../../shortcuts";
import { useServices } from "../context";
import { agentLabel } from "./agents/label";

const blank: ShortcutDraft = { id: null, botId: null, name: "", description: "", promptTemplate: "", inputHint: "" };

export default function ShortcutsView() {
  const { shell, registry } = useServices();
  const db = shell.db;
  // An agent by the name the window gives it everywhere (a nameless one by where it answers).
  const agentName = (id: string | null, stored: string | null) => {
    const a = registry.agents.list.value.find((x) => x.id === id);
    return a ? agentLabel(a, registry) : stored && stored !== id ? stored : "Unnamed agent";
  };
  const [list, setList] = useState<SavedShortcut[]>([]);
  const [agents, setAgents] = useState<Array<{ id: string; name: string }>>([]);
  const [draft, setDraft] = useState<ShortcutDraft | null>(null);
  const [confirm, setConfirm] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const store = db ? new ShortcutStore(db) : null;

  const reload = async () => {
    if (!store) return;
    try {
      const [rows, bots] = await Promise.all([store.list(), store.agents()]);
      setList(rows);
      setAgents(bots.map((b) => ({ id: b.id, name: agentName(b.id, b.name) })));
    } catch (err) {
      setError(errorText(err));
    }
  };
  useEffect(() => {
    void reload();
  }, [db]);

  if (!store) {
    return (
      <section class="view" data-view-title="Shortcuts">
        <h2>Shortcuts</h2>
        <p class="muted">Shortcuts load once the app has finished starting.</p>
      </section>
    );
  }
  const act = async (work: () => Promise<unknown>, done: string) => {
    setError(null);
    setNotice(null);
    try {
      await work();
      setNotice(done);
      await reload();
      return true;
    } catch (err) {
      setError(errorText(err));
      return false;
    }
  };
  const save = async (d: ShortcutDraft) => {
    if (await act(() => store.save(d), `Saved /${d.name.trim().replace(/^\/+/, "")}.`)) setDraft(null);
  };
  const edit = (s: SavedShortcut) =>
    setDraft({
      id: s.id,
      botId: s.botId,
      name: s.name,
      description: s.description,
      promptTemplate: s.promptTemplate,
      inputHint: s.inputHint ?? "",
    });

  return (
    <section class="view shortcuts-view" data-view-title="Shortcuts">
      <div class="row">
        <h2>Shortcuts</h2>
        <button type="button" id="shortcut-new" onClick={() => setDraft({ ...blank })}>
          New shortcut
        </button>
      </div>
      <p class="muted">
        Type "/" and a shortcut's name in the chat to send its prompt; text after the name is added as extra context.
      </p>
      {error && (
        <p class="error" role="alert" id="shortcut-error">
          {error}
        </p>
      )}
      {notice && (
        <p class="muted" role="status" id="shortcut-notice">
          {notice}
        </p>
      )}
      {draft && (
        <ShortcutForm
          draft={draft}
          agents={agents}
          onChange={setDraft}
          onSave={() => void save(draft)}
          onCancel={() => setDraft(null)}
        />
      )}
      {list.length === 0 ? (
        <p class="muted" id="shortcuts-none">
          No shortcuts are saved.
        </p>
      ) : (
        <ul class="list shortcut-list">
          {list.map((s) => (
            <li key={s.id} data-shortcut-id={s.id} data-shortcut-name={s.name}>
              <div class="row">
                <strong>/{s.name}</strong>
                <span class="badge">
                  {s.scopeType === "bot" ? `Agent: ${agentName(s.botId, s.botName)}` : "Everywhere"}
                </span>
                {s.inputHint && <span class="muted">{s.inputHint}</span>}
                <button type="button" class="shortcut-edit" onClick={() => edit(s)}>
                  Edit
                </button>
                {confirm === s.id ? (
                  <>
                    <button
                      type="button"
                      class="shortcut-delete-confirm primary"
                      onClick={() =>
                        void act(() => store.delete(s.id), `Deleted /${s.name}.`).then(() => setConfirm(null))
                      }
                    >
                      Delete
                    </button>
                    <button type="button" onClick={() => setConfirm(null)}>
                      Keep
                    </button>
                  </>
                ) : (
                  <button type="button" class="shortcut-delete" onClick={() => setConfirm(s.id)}>
                    Delete
                  </button>
                )}
              </div>
              <div class="muted">{s.description}</div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function ShortcutForm(props: {
  draft: ShortcutDraft;
  agents: Array<{ id: string; name: string }>;
  onChange: (d: ShortcutDraft) => void;
  onSave: () => void;
  onCancel: () => void;
}) {
  const d = props.draft;
  const val = (e: Event) => (e.target as HTMLInputElement).value;
  return (
    <form
      class="shortcut-form"
      onSubmit={(e) => {
        e.preventDefault();
        props.onSave();
      }}
    >
      <h3>{d.id ? "Edit shortcut" : "New shortcut"}</h3>
      <label class="field">
        Name (typed as /name)
        <input id="shortcut-name" value={d.name} onInput={(e) => props.onChange({ ...d, name: val(e) })} />
      </label>
      <label class="field">
        For
        <select
          id="shortcut-scope"
          value={d.botId ?? ""}
          onChange={(e) => props.onChange({ ...d, botId: val(e) || null })}
        >
          <option value="">Everywhere</option>
          {props.agents.map((a) => (
            <option key={a.id} value={a.id}>
              Agent: {a.name}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        Prompt
        <textarea
          id="shortcut-prompt"
          value={d.promptTemplate}
          onInput={(e) => props.onChange({ ...d, promptTemplate: val(e) })}
        />
      </label>
      <label class="field">
        Description (optional)
        <input
          id="shortcut-description"
          value={d.description}
          onInput={(e) => props.onChange({ ...d, description: val(e) })}
        />
      </label>
      <label class="field">
        Hint for extra text (optional)
        <input
          id="shortcut-hint"
          placeholder="<day>"
          value={d.inputHint}
          onInput={(e) => props.onChange({ ...d, inputHint: val(e) })}
        />
      </label>
      <div class="row">
        <button type="submit" id="shortcut-save">
          Save
        </button>
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}
