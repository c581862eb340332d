// Playbooks: saved and built-in playbooks, the manifest editor, the run dialog with its inputs and
// dry-run preview, run settings and schedules.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../platform";
import {
  buildPlaybookBody,
  builtinPlaybooks,
  chatPlaybookDeps,
  normalizeManifest,
  PlaybookStore,
  playbooksChanged,
  playbookToOpen,
  readPlaybookFromSkillFolder,
  runPlaybook,
  savePlaybookAsSkill,
  validatePlaybookInputs,
  type Playbook,
  type PlaybookInput,
  type PlaybookManifest,
  type PlaybookRunDeps,
  type PlaybookScope,
} from "../../playbooks";
import { SkillsLibrary } from "../../skills";
import { PlaybookSchedules, type PlaybookSchedule, describeTrigger, taskRuntime } from "../../tasks";
import { useServices } from "../context";
import { folderInWords } from "./agents/label";
import { Markdown } from "./chat/markdown";
import { localeDateTime } from "../../intl";

const when = (iso: string | null) => (iso ? localeDateTime(new Date(iso)) : "—");

// Where an action's outcome shows: beside the buttons that started it.
type Place = "list" | "import" | "editor" | "detail" | "settings" | "schedules";
interface Outcome {
  at: Place;
  text: string;
  ok: boolean;
}
type Act = (work: () => Promise<unknown>, done: string | undefined, at: Place) => Promise<void>;

function OutcomeLine({ outcome, at }: { outcome: Outcome | null; at: Place }) {
  if (!outcome || outcome.at !== at) return null;
  return outcome.ok ? (
    <p class="muted" role="status" data-outcome={at}>
      {outcome.text}
    </p>
  ) : (
    <p class="error" role="alert" data-outcome={at}>
      {outcome.text}
    </p>
  );
}

interface Draft {
  id: string | null;
  name: string;
  description: string;
  scope: PlaybookScope;
  workspacePath: string;
  manifest: PlaybookManifest;
}

function draftOf(p: Playbook | null, workspacePath: string | null): Draft {
  if (!p) {
    return {
      id: null,
      name: "",
      description: "",
      scope: workspacePath ? "workspace" : "personal",
      workspacePath: workspacePath ?? "",
      manifest: normalizeManifest({}),
    };
  }
  return {
    id: p.builtin ? null : p.id,
    name: p.name,
    description: p.description,
    scope: p.scopeType,
    workspacePath: p.workspacePath ?? workspacePath ?? "",
    manifest: structuredClone(p.manifest),
  };
}

// The list in groups: the personal library, each folder's playbooks under the folder's name, then
// the built-ins.
function groupsOf(list: Playbook[], folder: (path: string) => string) {
  const groups: Array<{ key: string; label: string; title?: string; items: Playbook[] }> = [];
  const add = (key: string, label: string, p: Playbook, title?: string) => {
    const g = groups.find((x) => x.key === key);
    if (g) g.items.push(p);
    else groups.push({ key, label, title, items: [p] });
  };
  for (const p of list.filter((x) => !x.builtin && x.scopeType === "personal")) add("personal", "Personal", p);
  for (const p of list.filter((x) => !x.builtin && x.scopeType === "workspace")) {
    const path = p.workspacePath ?? "";
    add(`workspace:${path}`, folder(path), p, path);
  }
  for (const p of list.filter((x) => x.builtin)) add("builtin", "Built in", p);
  return groups;
}

export default function PlaybooksView() {
  const { shell, chat, transport, env, registry } = useServices();
  const rt = taskRuntime.value;
  const workspacePath = shell.lastWorkspace.value;
  const [list, setList] = useState<Playbook[]>([]);
  const [selected, setSelected] = useState<string | null>(() => playbookToOpen.peek());
  const wanted = playbookToOpen.value;
  const [draft, setDraft] = useState<Draft | null>(null);
  const [filter, setFilter] = useState("");
  // The last action's outcome; the next action clears it.
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [importPath, setImportPath] = useState<string | null>(null);
  // The saved playbook whose name the editor's new playbook has, while the user decides.
  const [clash, setClash] = useState<Playbook | null>(null);
  const changed = playbooksChanged.value;
  const skills = new SkillsLibrary(transport);

  // Every saved playbook, each workspace playbook with its own folder; the built-ins for the
  // folder last chosen.
  const reload = async () => {
    if (!rt) return;
    try {
      const store = new PlaybookStore(rt.db);
      setList([...(await store.listEverySaved()), ...builtinPlaybooks(workspacePath || null)]);
    } catch (err) {
      setOutcome({ at: "list", text: errorText(err), ok: false });
    }
  };
  useEffect(() => {
    void reload();
  }, [rt, workspacePath, changed]);
  // A link to a playbook opens the view with it selected (and not hidden by a filter).
  useEffect(() => {
    if (!wanted) return;
    setSelected(wanted);
    setFilter("");
    setDraft(null);
    playbookToOpen.value = null;
  }, [wanted]);
  useEffect(() => {
    if (selected)
      document.querySelector(`[data-playbook-id="${CSS.escape(selected)}"]`)?.scrollIntoView({ block: "nearest" });
  }, [selected, list]);

  if (!rt) {
    return (
      <section class="view" data-view-title="Playbooks">
        <h2>Playbooks</h2>
        <p class="muted">Playbooks load once the app has finished starting.</p>
      </section>
    );
  }
  const store = new PlaybookStore(rt.db, { notifyScheduler: () => rt.wake() });
  const act: Act = async (work, done, at) => {
    setOutcome(null);
    try {
      await work();
      if (done) setOutcome({ at, text: done, ok: true });
      playbooksChanged.value++;
    } catch (err) {
      setOutcome({ at, text: errorText(err), ok: false });
    }
  };

  const current = list.find((p) => p.id === selected) ?? null;
  const folder = (path: string) =>
    folderInWords(path, { agents: registry.agents.list.value, known: registry }) || "A folder";
  const shown = list.filter(
    (p) => !filter.trim() || `${p.name} ${p.description}`.toLowerCase().includes(filter.trim().toLowerCase()),
  );
  // A new playbook under a name its library has already asks first; replacing updates that one.
  const saveDraft = async (d: Draft, replace: Playbook | null = null) => {
    setOutcome(null);
    try {
      const input = {
        id: replace?.id ?? d.id,
        name: d.name,
        description: d.description,
        scopeType: d.scope,
        workspacePath: d.scope === "workspace" ? d.workspacePath : null,
        manifest: d.manifest,
      };
      const existing = input.id ? null : await store.findSameName(input);
      if (existing) {
        setClash(existing);
        return;
      }
      const saved = await store.save(input);
      setClash(null);
      setDraft(null);
      setSelected(saved.id);
      setOutcome({ at: "editor", text: "Playbook saved", ok: true });
      playbooksChanged.value++;
    } catch (err) {
      setOutcome({ at: "editor", text: errorText(err), ok: false });
    }
  };

  const runDeps: PlaybookRunDeps | null = chat
    ? {
        ...chatPlaybookDeps({
          store: chat.store,
          db: async () => rt.db,
          providers: () => chat.providers.value,
          transport,
          env,
          selectConversation: (id) => {
            void chat.open(id);
            shell.openView(null);
          },
          onChanged: () => void playbooksChanged.value++,
        }),
        dataProtection: { transport, db: rt.db, env },
      }
    : null;

  return (
    <section class="view playbooks-view" data-view-title="Playbooks">
      <div class="row">
        <h2>Playbooks</h2>
        <button type="button" onClick={() => setDraft(draftOf(null, workspacePath))}>
          New playbook
        </button>
        <button type="button" id="playbook-import-open" onClick={() => setImportPath(importPath === null ? "" : null)}>
          Import a skill folder
        </button>
      </div>
      {importPath !== null && (
        <form
          class="row playbook-import"
          onSubmit={(e) => {
            e.preventDefault();
            void act(
              async () => {
                const read = await readPlaybookFromSkillFolder(skills, importPath);
                const saved = await store.save({ ...read, scopeType: "personal" });
                setSelected(saved.id);
                setImportPath(null);
              },
              "Imported the skill as a playbook",
              "import",
            );
          }}
        >
          <input
            id="playbook-import-path"
            aria-label="Skill folder"
            placeholder="Folder that holds a SKILL.md"
            value={importPath}
            onInput={(e) => setImportPath((e.target as HTMLInputElement).value)}
          />
          <button type="submit" id="playbook-import" disabled={!importPath.trim()}>
            Import
          </button>
        </form>
      )}
      <OutcomeLine outcome={outcome} at="import" />
      {/* A save after the editor closed (a success) shows above the list. */}
      {!draft && <OutcomeLine outcome={outcome} at="editor" />}
      <OutcomeLine outcome={outcome} at="list" />
      {/* A deleted playbook's detail is gone; its outcome shows here. */}
      {!list.some((p) => p.id === selected) && <OutcomeLine outcome={outcome} at="detail" />}
      {draft ? (
        <ManifestEditor
          draft={draft}
          outcome={outcome}
          clash={clash}
          onChange={(d) => {
            setDraft(d);
            setClash(null);
          }}
          onSave={() => void saveDraft(draft)}
          onReplace={() => clash && void saveDraft(draft, clash)}
          onCancel={() => {
            setDraft(null);
            setClash(null);
          }}
        />
      ) : (
        <div class="row playbooks-layout">
          <div class="playbook-list">
            <input
              type="search"
              aria-label="Filter playbooks"
              placeholder="Filter"
              value={filter}
              onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
            />
            {groupsOf(shown, folder).map((g) => (
              <div class="playbook-group" key={g.key} data-group={g.key}>
                <h4 title={g.title}>{g.label}</h4>
                <ul class="list">
                  {g.items.map((p) => (
                    <li key={p.id} data-playbook-id={p.id} class={p.id === selected ? "selected" : undefined}>
                      <button type="button" onClick={() => setSelected(p.id)}>
                        {p.name}
                      </button>{" "}
                      <span class="muted">
                        {p.builtin ? "Built in" : p.scopeType === "workspace" ? "Workspace" : "Personal"}
                        {p.lastRunAt ? ` · last run ${when(p.lastRunAt)}` : ""}
                      </span>
                      <div class="muted">{p.description}</div>
                    </li>
                  ))}
                </ul>
              </div>
            ))}
            {shown.length === 0 && list.length > 0 && filter.trim() && (
              <p class="muted" data-filter-empty>
                No playbooks match "{filter.trim()}".
              </p>
            )}
          </div>
          {current && (
            <PlaybookDetail
              key={current.id}
              playbook={current}
              store={store}
              rt={rt}
              runDeps={runDeps}
              providers={chat?.providers.value.map((p) => ({ id: p.id, name: p.name })) ?? []}
              models={chat?.models.modelCatalog() ?? []}
              defaultModel={chat?.choice.value ?? null}
              act={act}
              outcome={outcome}
              skills={skills}
              onEdit={() => setDraft(draftOf(current, workspacePath))}
              onDeleted={() => setSelected(null)}
            />
          )}
        </div>
      )}
    </section>
  );
}

function ManifestEditor(props: {
  draft: Draft;
  outcome: Outcome | null;
  clash: Playbook | null;
  onChange: (d: Draft) => void;
  onSave: () => void;
  onReplace: () => void;
  onCancel: () => void;
}) {
  const d = props.draft;
  const m = d.manifest;
  const set = (patch: Partial<Draft>) => props.onChange({ ...d, ...patch });
  const setM = (patch: Partial<PlaybookManifest>) => set({ manifest: { ...m, ...patch } });
  const setInput = (i: number, patch: Partial<PlaybookInput>) =>
    setM({ inputs: m.inputs.map((x, j) => (j === i ? { ...x, ...patch } : x)) });
  const val = (e: Event) => (e.target as HTMLInputElement).value;
  const listField = (label: string, key: "approvals" | "guardrails" | "successCriteria" | "examples") => (
    <label class="field">
      {label} (one per line)
      <textarea value={m[key].join("\n")} onInput={(e) => setM({ [key]: val(e).split("\n") })} />
    </label>
  );
  const preview = buildPlaybookBody(
    d.name.trim() || "Untitled",
    d.description.trim(),
    normalizeManifest({ ...m, approvals: m.approvals, inputs: m.inputs }),
  );
  return (
    <form
      class="playbook-editor"
      onSubmit={(e) => {
        e.preventDefault();
        props.onSave();
      }}
    >
      <h3>{d.id ? "Edit playbook" : "New playbook"}</h3>
      <label class="field">
        Name
        <input value={d.name} onInput={(e) => set({ name: val(e) })} />
      </label>
      <label class="field">
        Description
        <input value={d.description} onInput={(e) => set({ description: val(e) })} />
      </label>
      <div class="row">
        <select aria-label="Scope" value={d.scope} onChange={(e) => set({ scope: val(e) as PlaybookScope })}>
          <option value="personal">Personal (everywhere)</option>
          <option value="workspace">This workspace folder</option>
        </select>
        {d.scope === "workspace" && (
          <input
            aria-label="Workspace folder"
            placeholder="Folder path"
            value={d.workspacePath}
            onInput={(e) => set({ workspacePath: val(e) })}
          />
        )}
      </div>
      <label class="field">
        Intent
        <textarea value={m.intentSummary} onInput={(e) => setM({ intentSummary: val(e) })} />
      </label>
      <label class="field">
        When to use
        <textarea value={m.whenToUse} onInput={(e) => setM({ whenToUse: val(e) })} />
      </label>
      <fieldset>
        <legend>Inputs</legend>
        {m.inputs.map((inp, i) => (
          <div class="row" data-input-row={i}>
            <input
              aria-label={`Input ${i + 1} key`}
              placeholder="key"
              value={inp.key}
              onInput={(e) => setInput(i, { key: val(e) })}
            />
            <input
              aria-label={`Input ${i + 1} label`}
              placeholder="Label"
              value={inp.label}
              onInput={(e) => setInput(i, { label: val(e) })}
            />
            <select
              aria-label={`Input ${i + 1} type`}
              value={inp.type}
              onChange={(e) => setInput(i, { type: val(e) as PlaybookInput["type"] })}
            >
              <option value="string">Text</option>
              <option value="path">Path</option>
              <option value="secret">Secret</option>
            </select>
            <label>
              <input
                type="checkbox"
                checked={inp.required}
                onChange={(e) => setInput(i, { required: (e.target as HTMLInputElement).checked })}
              />{" "}
              Required
            </label>
            <input
              aria-label={`Input ${i + 1} description`}
              placeholder="Description"
              value={inp.description}
              onInput={(e) => setInput(i, { description: val(e) })}
            />
            <button type="button" onClick={() => setM({ inputs: m.inputs.filter((_, j) => j !== i) })}>
              Remove
            </button>
          </div>
        ))}
        <button
          type="button"
          onClick={() =>
            setM({
              inputs: [
                ...m.inputs,
                {
                  key: "",
                  label: "",
                  type: "string",
                  required: true,
                  description: "",
                  placeholder: null,
                  defaultValue: null,
                },
              ],
            })
          }
        >
          Add input
        </button>
      </fieldset>
      <fieldset>
        <legend>Steps</legend>
        {m.steps.map((s, i) => (
          <div class="row">
            <input
              aria-label={`Step ${i + 1} title`}
              placeholder="Title"
              value={s.title}
              onInput={(e) => setM({ steps: m.steps.map((x, j) => (j === i ? { ...x, title: val(e) } : x)) })}
            />
            <input
              aria-label={`Step ${i + 1} detail`}
              placeholder="Detail"
              value={s.detail}
              onInput={(e) => setM({ steps: m.steps.map((x, j) => (j === i ? { ...x, detail: val(e) } : x)) })}
            />
            <button type="button" onClick={() => setM({ steps: m.steps.filter((_, j) => j !== i) })}>
              Remove
            </button>
          </div>
        ))}
        <button type="button" onClick={() => setM({ steps: [...m.steps, { title: "", detail: "" }] })}>
          Add step
        </button>
      </fieldset>
      {listField("Guardrails", "guardrails")}
      {listField("Manual checkpoints", "approvals")}
      {listField("Success criteria", "successCriteria")}
      {listField("Example invocations", "examples")}
      <details>
        <summary>Body preview</summary>
        <pre class="playbook-body">{preview}</pre>
      </details>
      <div class="row">
        <button type="submit">Save</button>
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
      {props.clash && (
        <p role="alertdialog" data-playbook-clash>
          A playbook named "{props.clash.name}" exists. Replace it?{" "}
          <button type="button" onClick={props.onReplace}>
            Replace
          </button>
        </p>
      )}
      <OutcomeLine outcome={props.outcome} at="editor" />
    </form>
  );
}

function PlaybookDetail(props: {
  playbook: Playbook;
  store: PlaybookStore;
  rt: NonNullable<typeof taskRuntime.value>;
  runDeps: PlaybookRunDeps | null;
  providers: Array<{ id: string; name: string }>;
  // Every provider's known models, as the chat offers them.
  models: Array<{ providerId: string; models: Array<{ model: string; displayName: string }> }>;
  defaultModel: { providerId: string; model: string } | null;
  act: Act;
  outcome: Outcome | null;
  skills: SkillsLibrary;
  onEdit: () => void;
  onDeleted: () => void;
}) {
  const p = props.playbook;
  const { transport } = useServices();
  const openLink = (href: string) => void transport.invoke("plugin:shell|open", { path: href }).catch(() => {});
  const [values, setValues] = useState<Record<string, string>>(() =>
    Object.fromEntries(p.manifest.inputs.map((i) => [i.key, i.defaultValue ?? ""])),
  );
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [preview, setPreview] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [target, setTarget] = useState(() => ({
    providerId: p.providerId ?? props.defaultModel?.providerId ?? "",
    model: p.model ?? props.defaultModel?.model ?? "",
  }));
  const [schedules, setSchedules] = useState<PlaybookSchedule[]>([]);
  const [cron, setCron] = useState("0 9 * * 1");
  const [runKind, setRunKind] = useState<"run" | "dry_run">("dry_run");
  const [skillNote, setSkillNote] = useState<string | null>(null);
  const scheduleStore = new PlaybookSchedules(props.rt.db, { notify: () => props.rt.wake() });
  const loadSchedules = async () => setSchedules(p.builtin ? [] : await scheduleStore.list(p.id).catch(() => []));
  useEffect(() => {
    void loadSchedules();
  }, [p.id, props.rt.runsChanged.value]);

  // A run's failure shows beside the Run and Dry run buttons; the next start clears it.
  const [runError, setRunError] = useState<string | null>(null);
  const start = async (mode: "run" | "dry_run") => {
    if (!props.runDeps) return;
    setRunError(null);
    const v = validatePlaybookInputs(p.manifest, values);
    setErrors(v.errorsByKey);
    if (!v.ok) return;
    const input = {
      playbook_id: p.id,
      mode,
      input_values: values,
      workspace_path: p.workspacePath ?? undefined,
      provider_id: target.providerId,
      model: target.model,
    };
    setBusy(true);
    setPreview(null);
    try {
      if (mode === "dry_run") {
        const r = await runPlaybook(props.runDeps, input);
        if (r.isError) throw new Error(r.content);
        setPreview(String((JSON.parse(r.content) as { preview?: unknown }).preview));
      } else {
        // The turn streams in the chat; the view does not wait for it to end.
        void runPlaybook(props.runDeps, input).then(
          (r) => {
            if (r.isError) setRunError(r.content);
          },
          (err) => setRunError(errorText(err)),
        );
      }
    } catch (err) {
      setRunError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const settings = (patch: Parameters<PlaybookStore["updateSettings"]>[1]) =>
    props.act(() => props.store.updateSettings(p.id, patch), "Settings saved", "settings");
  const copy = () =>
    props.act(
      () =>
        props.store.save({
          name: p.name,
          description: p.description,
          scopeType: p.scopeType,
          workspacePath: p.workspacePath,
          manifest: p.manifest,
          bodyMarkdown: p.bodyMarkdown,
        }),
      "Saved a copy",
      "detail",
    );
  const val = (e: Event) => (e.target as HTMLInputElement).value;
  // A provider's models; a chosen model it no longer lists stays offered.
  const modelsOf = (providerId: string, chosen: string) => {
    const listed = props.models.find((g) => g.providerId === providerId)?.models ?? [];
    return chosen && !listed.some((m) => m.model === chosen)
      ? [...listed, { model: chosen, displayName: chosen }]
      : listed;
  };

  // The override's model when its provider changes: the one kept for that provider, else the run's,
  // else the provider's first; a provider without a model clears the override.
  const overrideModelFor = (providerId: string): string | null => {
    if (!providerId) return null;
    if (p.providerId === providerId && p.model) return p.model;
    if (target.providerId === providerId && target.model) return target.model;
    return modelsOf(providerId, "")[0]?.model ?? null;
  };

  return (
    <div class="playbook-detail" data-playbook-detail={p.id}>
      <h3>{p.name}</h3>
      <p class="muted">{p.description}</p>
      <div class="row">
        <button
          type="button"
          id="playbook-save-as-skill"
          onClick={() =>
            void props.act(
              async () => {
                const r = await savePlaybookAsSkill(props.skills, p);
                setSkillNote(`Saved as the skill ${r.installedAs} in ${r.installDir}.`);
              },
              undefined,
              "detail",
            )
          }
        >
          Save as skill
        </button>
        {p.builtin ? (
          <button type="button" onClick={() => void copy()}>
            Save a copy
          </button>
        ) : (
          <>
            <button type="button" onClick={props.onEdit}>
              Edit
            </button>
            <button
              type="button"
              onClick={() =>
                void props.act(
                  async () => {
                    await props.store.delete(p.id);
                    props.onDeleted();
                  },
                  "Playbook deleted",
                  "detail",
                )
              }
            >
              Delete
            </button>
          </>
        )}
      </div>
      {skillNote && (
        <p class="muted" role="status" id="playbook-skill-note">
          {skillNote}
        </p>
      )}
      <OutcomeLine outcome={props.outcome} at="detail" />

      <fieldset class="playbook-run">
        <legend>Run</legend>
        {p.manifest.inputs.map((i) => (
          <label class="field" key={i.key}>
            {i.label}
            {i.required ? " *" : ""}
            {i.type === "secret" ? (
              <input
                type="password"
                aria-label={i.label}
                placeholder={i.placeholder ?? ""}
                value={values[i.key] ?? ""}
                onInput={(e) => setValues({ ...values, [i.key]: val(e) })}
              />
            ) : (
              <input
                type="text"
                aria-label={i.label}
                placeholder={i.placeholder ?? ""}
                value={values[i.key] ?? ""}
                onInput={(e) => setValues({ ...values, [i.key]: val(e) })}
              />
            )}
            <span class="muted">{i.description}</span>
            {errors[i.key] && <span class="error">{errors[i.key]}</span>}
          </label>
        ))}
        <div class="row">
          <select
            aria-label="Run provider"
            value={target.providerId}
            disabled={!!(p.providerId && p.model)}
            onChange={(e) => setTarget({ ...target, providerId: val(e) })}
          >
            <option value="">Provider…</option>
            {props.providers.map((x) => (
              <option value={x.id}>{x.name}</option>
            ))}
          </select>
          <select
            aria-label="Run model"
            value={target.model}
            disabled={!!(p.providerId && p.model)}
            onChange={(e) => setTarget({ ...target, model: val(e) })}
          >
            <option value="">Model…</option>
            {modelsOf(target.providerId, target.model).map((m) => (
              <option value={m.model}>{m.displayName}</option>
            ))}
          </select>
        </div>
        {!props.runDeps && <p class="muted">Runs need the chat; open it once to start.</p>}
        <div class="row">
          <button type="button" disabled={busy || !props.runDeps} onClick={() => void start("run")}>
            Run
          </button>
          <button type="button" disabled={busy || !props.runDeps} onClick={() => void start("dry_run")}>
            Dry run
          </button>
        </div>
        {runError && (
          <p class="error" role="alert" data-run-error>
            {runError}
          </p>
        )}
        {busy && <p class="muted">Preparing…</p>}
        {preview !== null && (
          <div class="playbook-preview" data-dry-run-preview>
            <h4>Dry-run preview</h4>
            <Markdown text={preview} open={openLink} />
          </div>
        )}
      </fieldset>

      {!p.builtin && (
        <fieldset>
          <legend>Settings</legend>
          <div class="row">
            <select
              aria-label="Model override provider"
              value={p.providerId ?? ""}
              onChange={(e) => void settings({ providerId: val(e) || null, model: overrideModelFor(val(e)) })}
            >
              <option value="">Use the chat's model</option>
              {props.providers.map((x) => (
                <option value={x.id}>{x.name}</option>
              ))}
            </select>
            <select
              aria-label="Model override"
              value={p.model ?? ""}
              disabled={!p.providerId}
              onChange={(e) => void settings({ providerId: val(e) ? p.providerId : null, model: val(e) || null })}
            >
              <option value="">{p.providerId ? "Model…" : "Choose a provider first"}</option>
              {modelsOf(p.providerId ?? "", p.model ?? "").map((m) => (
                <option value={m.model}>{m.displayName}</option>
              ))}
            </select>
          </div>
          <label>
            <input
              type="checkbox"
              checked={p.autoRefineEnabled}
              onChange={(e) => void settings({ autoRefineEnabled: (e.target as HTMLInputElement).checked })}
            />{" "}
            Auto refine
          </label>
          <label>
            <input
              type="checkbox"
              checked={p.dataProtectionEnabled}
              onChange={(e) => void settings({ dataProtectionEnabled: (e.target as HTMLInputElement).checked })}
            />{" "}
            Data protection
          </label>
          <label>
            <input
              type="checkbox"
              checked={p.dataProtectionToolOutputsEnabled}
              onChange={(e) =>
                void settings({ dataProtectionToolOutputsEnabled: (e.target as HTMLInputElement).checked })
              }
            />{" "}
            Data protection for tool outputs
          </label>
          <OutcomeLine outcome={props.outcome} at="settings" />
        </fieldset>
      )}

      {!p.builtin && (
        <fieldset>
          <legend>Schedules</legend>
          <ul class="list">
            {schedules.map((s) => (
              <li key={s.id} data-schedule-id={s.id}>
                <label>
                  <input
                    type="checkbox"
                    aria-label={`Enabled: ${s.label}`}
                    checked={s.enabled}
                    onChange={(e) =>
                      void props.act(
                        () =>
                          scheduleStore.setEnabled(s.id, (e.target as HTMLInputElement).checked).then(loadSchedules),
                        undefined,
                        "schedules",
                      )
                    }
                  />{" "}
                  {s.label}
                </label>{" "}
                <span class="muted">
                  {describeTrigger({ kind: "cron", expression: s.cron, timezone: "" })} ·{" "}
                  {s.runKind === "run" ? "Unattended run" : "Restricted run"} · next {when(s.nextRunAt)}
                </span>
                {s.lastError && <span class="error"> {s.lastError}</span>}
                <button
                  type="button"
                  onClick={() =>
                    void props.act(
                      () => scheduleStore.delete(s.id).then(loadSchedules),
                      "Schedule deleted",
                      "schedules",
                    )
                  }
                >
                  Delete
                </button>
              </li>
            ))}
          </ul>
          {p.manifest.inputs.some((i) => i.type === "secret") && (
            <p class="muted">Secret inputs are not saved with a schedule.</p>
          )}
          <div class="row">
            <input aria-label="Schedule cron" value={cron} onInput={(e) => setCron(val(e))} />
            <select
              aria-label="Schedule run kind"
              value={runKind}
              onChange={(e) => setRunKind(val(e) as "run" | "dry_run")}
            >
              <option value="dry_run">Restricted run (web only)</option>
              <option value="run">Unattended run (all tools)</option>
            </select>
            <button
              type="button"
              onClick={() =>
                void props.act(
                  () =>
                    scheduleStore
                      .save({
                        playbookId: p.id,
                        cron,
                        runKind,
                        inputValues: values,
                        providerId: target.providerId || null,
                        model: target.model || null,
                      })
                      .then(loadSchedules),
                  "Schedule saved",
                  "schedules",
                )
              }
            >
              Add schedule
            </button>
          </div>
          <OutcomeLine outcome={props.outcome} at="schedules" />
        </fieldset>
      )}

      <details>
        <summary>Playbook body</summary>
        <pre class="playbook-body">{p.bodyMarkdown}</pre>
      </details>
    </div>
  );
}
