// The catalog's sources: the built-in ones, and the user's GitHub repositories with the skills each holds.
import { useEffect, useState } from "preact/hooks";
import { sourceTarget, type CatalogDetail, type CatalogSource, type SourceSkills } from "../../../skills";
import type { SkillsShared } from "./shared";
import { SkillPreview } from "./preview";
import { localeDateTime } from "../../../intl";

interface SourceDraft {
  id: string | null;
  repo: string;
  label: string;
  sourceRef: string;
  enabled: boolean;
}
const blank: SourceDraft = { id: null, repo: "", label: "", sourceRef: "", enabled: true };
const repoOf = (s: CatalogSource) =>
  s.sourceOwner && s.sourceRepo ? `${s.sourceOwner}/${s.sourceRepo}` : (s.repoUrl ?? "");

export function SourcesTab(props: SkillsShared) {
  const { lib, run, busy } = props;
  const [sources, setSources] = useState<CatalogSource[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [draft, setDraft] = useState<SourceDraft | null>(null);
  const [skills, setSkills] = useState<SourceSkills | null>(null);

  const load = (refresh = false) =>
    run(refresh ? "Refreshing the sources…" : "Loading the sources…", async () => {
      setSources(await lib.sources(refresh));
    });
  useEffect(() => {
    void load();
  }, [lib]);

  const pick = (s: CatalogSource) => {
    setSelected(s.id);
    setDraft(null);
    setSkills(null);
    if (s.kind === "github_custom")
      void run(`Loading the skills of ${s.label}…`, async () => setSkills(await lib.sourceSkills(s.id)));
  };
  const save = (d: SourceDraft) =>
    run(`Reading ${d.repo.trim()} for skills…`, async () => {
      const saved = await lib.saveSource({
        repo: d.repo.trim(),
        ...(d.id ? { id: d.id } : {}),
        label: d.label.trim() || null,
        sourceRef: d.sourceRef.trim() || null,
        enabled: d.enabled,
      });
      setSources(await lib.sources());
      setSelected(saved.source.id);
      setSkills(saved);
      setDraft(null);
      return saved.lastError ? undefined : `Saved the source ${saved.source.label}.`;
    });
  const remove = (s: CatalogSource) =>
    run(`Removing ${s.label}…`, async () => {
      await lib.removeSource(s.id);
      setSources(await lib.sources());
      setSelected(null);
      setSkills(null);
      return `Removed the source ${s.label}.`;
    });

  const current = sources.find((s) => s.id === selected) ?? null;
  return (
    <div class="skills-sources">
      <div class="row">
        <button
          type="button"
          id="sources-add"
          disabled={!!busy}
          onClick={() => {
            setDraft({ ...blank });
            setSelected(null);
          }}
        >
          Add a GitHub source
        </button>
        <button type="button" id="sources-refresh" disabled={!!busy} onClick={() => void load(true)}>
          Refresh
        </button>
      </div>
      {draft && (
        <SourceForm
          draft={draft}
          busy={!!busy}
          onChange={setDraft}
          onSave={() => void save(draft)}
          onCancel={() => setDraft(null)}
        />
      )}
      <div class="row skills-layout">
        <ul class="list skills-source-list">
          {sources.map((s) => (
            <li
              key={s.id}
              data-source-id={s.id}
              data-source-kind={s.kind}
              class={s.id === selected ? "selected" : undefined}
            >
              <button type="button" onClick={() => pick(s)}>
                {s.label}
              </button>
              <span class="muted"> {s.name}</span>
              {!s.enabled && <span class="badge">Off</span>}
              {s.requiresAuth && (
                <span class="badge">{s.authStatus === "configured" ? "Key saved" : "Needs a key"}</span>
              )}
              {s.lastError && <div class="error">{s.lastError}</div>}
            </li>
          ))}
        </ul>
        {current && (
          <SourceDetail
            key={current.id}
            source={current}
            skills={skills}
            {...props}
            onEdit={() =>
              setDraft({
                id: current.id,
                repo: repoOf(current),
                label: current.label,
                sourceRef: current.sourceRef ?? "",
                enabled: current.enabled,
              })
            }
            onRemove={() => void remove(current)}
            onRefresh={() =>
              void run(`Reading ${current.label} for skills…`, async () => {
                const r = await lib.sourceSkills(current.id, true);
                setSkills(r);
                setSources(await lib.sources());
                return r.lastError
                  ? undefined
                  : `Found ${r.skills.length} ${r.skills.length === 1 ? "skill" : "skills"} in ${r.source.label}.`;
              })
            }
          />
        )}
      </div>
    </div>
  );
}

function SourceForm(props: {
  draft: SourceDraft;
  busy: boolean;
  onChange: (d: SourceDraft) => void;
  onSave: () => void;
  onCancel: () => void;
}) {
  const d = props.draft;
  const val = (e: Event) => (e.target as HTMLInputElement).value;
  return (
    <form
      class="skills-source-form"
      onSubmit={(e) => {
        e.preventDefault();
        props.onSave();
      }}
    >
      <h3>{d.id ? "Edit source" : "New source"}</h3>
      <label class="field">
        GitHub repository (owner/repo or its address)
        <input id="source-repo" value={d.repo} onInput={(e) => props.onChange({ ...d, repo: val(e) })} />
      </label>
      <label class="field">
        Label
        <input id="source-label" value={d.label} onInput={(e) => props.onChange({ ...d, label: val(e) })} />
      </label>
      <label class="field">
        Branch, tag or commit (optional)
        <input id="source-ref" value={d.sourceRef} onInput={(e) => props.onChange({ ...d, sourceRef: val(e) })} />
      </label>
      <label class="row">
        <input
          type="checkbox"
          id="source-enabled"
          checked={d.enabled}
          onChange={(e) => props.onChange({ ...d, enabled: (e.target as HTMLInputElement).checked })}
        />{" "}
        Enabled
      </label>
      <div class="row">
        <button type="submit" id="source-save" disabled={props.busy || !d.repo.trim()}>
          Save
        </button>
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function SourceDetail(
  props: SkillsShared & {
    source: CatalogSource;
    skills: SourceSkills | null;
    onEdit: () => void;
    onRemove: () => void;
    onRefresh: () => void;
  },
) {
  const { source, skills, lib, run, busy } = props;
  const [open, setOpen] = useState<{ path: string; detail: CatalogDetail } | null>(null);
  const custom = source.kind === "github_custom";
  return (
    <div class="skill-detail" data-source-detail={source.id}>
      <h3>{source.label}</h3>
      <p class="muted">
        {source.name}
        {source.baseUrl && (
          <>
            {" "}
            · <code>{source.baseUrl}</code>
          </>
        )}
        {source.repoUrl && (
          <>
            {" "}
            · <code>{source.repoUrl}</code>
          </>
        )}
        {source.sourceRef && <> · {source.sourceRef}</>}
        {source.lastSkillListSyncAt && <> · read {localeDateTime(new Date(source.lastSkillListSyncAt))}</>}
      </p>
      {!custom && <p class="muted">A built-in source; search it from the Catalog tab.</p>}
      {custom && (
        <div class="row">
          <button type="button" id="source-refresh-skills" disabled={!!busy} onClick={props.onRefresh}>
            Refresh skills
          </button>
          <button type="button" id="source-edit" disabled={!!busy} onClick={props.onEdit}>
            Edit
          </button>
          <button type="button" id="source-remove" disabled={!!busy} onClick={props.onRemove}>
            Remove
          </button>
        </div>
      )}
      {skills?.lastError && (
        <p class="error" role="alert">
          {skills.lastError}
        </p>
      )}
      {custom && skills && (
        <ul class="list source-skills">
          {skills.skills.length === 0 && <li class="muted">No skills found in this repository.</li>}
          {skills.skills.map((s) => (
            <li key={s.id} data-source-skill={s.skillPath}>
              <div class="row">
                <strong>{s.name}</strong> <code class="muted">{s.skillPath}</code>
                <button
                  type="button"
                  class="source-skill-details"
                  disabled={!!busy}
                  onClick={() =>
                    void run(`Reading ${s.name}…`, async () =>
                      setOpen({ path: s.skillPath, detail: await lib.sourceDetail(source, s) }),
                    )
                  }
                >
                  Details
                </button>
                <button
                  type="button"
                  class="source-skill-install"
                  disabled={!!busy}
                  onClick={() =>
                    void run(`Installing ${s.name} from ${source.label}…`, async () => {
                      const r = await lib.install({ ...sourceTarget(source, s), ...props.installTarget });
                      await props.reload();
                      if (!r.success) throw new Error(r.output);
                      return r.output;
                    })
                  }
                >
                  Install
                </button>
              </div>
              {open?.path === s.skillPath && <SkillPreview detail={open.detail} />}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
