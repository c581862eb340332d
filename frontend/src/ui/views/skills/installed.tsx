// The installed skills: the list, and the selected skill's files, state, update status and removal.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../../platform";
import {
  describeInstalled,
  updateLine,
  type InstalledSkill,
  type SkillBundle,
  type UpdateStatus,
} from "../../../skills";
import type { SkillsShared } from "./shared";
import { localeDateTime } from "../../../intl";

export function InstalledTab(props: SkillsShared & { loaded: boolean }) {
  const { installed, loaded } = props;
  const [selected, setSelected] = useState<string | null>(null);
  const current = installed.find((s) => s.dirPath === selected) ?? null;
  if (loaded && !installed.length) {
    return (
      <p class="muted" id="skills-none">
        No skills are installed. Find one in the catalog.
      </p>
    );
  }
  return (
    <div class="row skills-layout">
      <ul class="list skills-installed">
        {installed.map((s) => {
          const d = describeInstalled(s);
          return (
            <li
              key={s.dirPath}
              data-skill-dir={s.dirPath}
              data-skill-name={d.name}
              data-enabled={String(s.enabled)}
              class={s.dirPath === selected ? "selected" : undefined}
            >
              <button type="button" onClick={() => setSelected(s.dirPath)}>
                {d.name}
              </button>
              <span class="badge">{d.scope}</span>
              {!s.enabled && <span class="badge">Disabled</span>}
              {d.description && <div class="muted">{d.description}</div>}
            </li>
          );
        })}
      </ul>
      {current && (
        <InstalledDetail key={current.dirPath} skill={current} {...props} onRemoved={() => setSelected(null)} />
      )}
    </div>
  );
}

function InstalledDetail(props: SkillsShared & { skill: InstalledSkill; onRemoved: () => void }) {
  const { skill, lib, run, reload, busy } = props;
  const d = describeInstalled(skill);
  const [bundle, setBundle] = useState<SkillBundle | null>(null);
  const [bundleError, setBundleError] = useState<string | null>(null);
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [confirming, setConfirming] = useState(false);

  useEffect(() => {
    let gone = false;
    lib.detail(skill.dirPath).then(
      (b) => !gone && setBundle(b),
      (err) => !gone && setBundleError(errorText(err)),
    );
    return () => {
      gone = true;
    };
  }, [lib, skill.dirPath, skill.skillContent, skill.updatedAt]);

  const toggle = () =>
    run(skill.enabled ? `Disabling ${d.name}…` : `Enabling ${d.name}…`, async () => {
      await lib.setEnabled(skill.dirPath, !skill.enabled);
      await reload();
      return skill.enabled ? `Disabled ${d.name}.` : `Enabled ${d.name}.`;
    });
  const check = () =>
    run(`Checking ${d.name} for updates…`, async () => {
      setStatus(await lib.updateStatus(skill.dirPath));
    });
  const update = () =>
    run(`Updating ${d.name}…`, async () => {
      const r = await lib.update(skill.dirPath);
      setStatus(r.status);
      await reload();
      if (!r.success) throw new Error(r.output);
      return `Updated ${d.name}.`;
    });
  const remove = () =>
    run(`Removing ${d.name}…`, async () => {
      await lib.remove(skill.dirPath);
      props.onRemoved();
      await reload();
      return `Removed ${d.name}.`;
    });
  const open = () => run(`Opening the folder of ${d.name}…`, () => lib.openFolder(skill.dirPath));

  const skillMd = bundle?.files.find((f) => f.path === "SKILL.md")?.content ?? skill.skillContent;
  return (
    <div class="skill-detail" data-skill-detail={skill.dirPath}>
      <h3>{d.name}</h3>
      {d.description && <p>{d.description}</p>}
      <p class="muted">
        {d.scope} · <code title={skill.dirPath}>{skill.dirPath}</code>
        {d.origin && (
          <>
            {" "}
            · from <span data-skill-origin>{d.origin}</span>
          </>
        )}
        {skill.updatedAt && <> · updated {localeDateTime(new Date(skill.updatedAt))}</>}
      </p>
      <div class="row">
        <button type="button" id="skill-toggle" disabled={!!busy} onClick={() => void toggle()}>
          {skill.enabled ? "Disable" : "Enable"}
        </button>
        <button type="button" id="skill-check-update" disabled={!!busy} onClick={() => void check()}>
          Check for updates
        </button>
        <button
          type="button"
          id="skill-update"
          disabled={!!busy || !status?.canUpdate || !status.updateAvailable}
          onClick={() => void update()}
        >
          Update
        </button>
        <button type="button" id="skill-open-folder" disabled={!!busy} onClick={() => void open()}>
          Open folder
        </button>
        {confirming ? (
          <>
            <span>Remove {d.name} and its folder?</span>
            <button
              type="button"
              id="skill-remove-confirm"
              class="primary"
              disabled={!!busy}
              onClick={() => void remove()}
            >
              Remove
            </button>
            <button type="button" onClick={() => setConfirming(false)}>
              Cancel
            </button>
          </>
        ) : (
          <button type="button" id="skill-remove" disabled={!!busy} onClick={() => setConfirming(true)}>
            Remove
          </button>
        )}
      </div>
      {status && (
        <div
          class="skill-update-status"
          id="skill-update-status"
          data-update-available={String(status.updateAvailable)}
        >
          <p>{updateLine(status)}</p>
          {status.changedFiles.length > 0 && (
            <ul class="skill-changes">
              {status.changedFiles.map((f) => (
                <li key={f}>
                  <code>{f}</code>
                </li>
              ))}
            </ul>
          )}
          {status.skillDiff && (
            <details>
              <summary>Changes to SKILL.md</summary>
              <pre class="skill-diff">{status.skillDiff}</pre>
            </details>
          )}
        </div>
      )}
      {bundleError && (
        <p class="error" role="alert">
          {bundleError}
        </p>
      )}
      {bundle && (
        <details>
          <summary>Files ({bundle.files.length})</summary>
          <ul class="skill-files">
            {bundle.files.map((f) => (
              <li key={f.path}>
                <code>{f.path}</code>{" "}
                <span class="muted">
                  {f.kind}
                  {f.size != null ? ` · ${f.size} bytes` : ""}
                </span>
              </li>
            ))}
          </ul>
        </details>
      )}
      <pre class="skill-md">{skillMd}</pre>
    </div>
  );
}
