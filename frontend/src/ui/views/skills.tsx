// Skills: the installed skills with their detail and updates, the skills catalog (search, details,
// installs, the provider key) and the catalog's sources.
import { useEffect, useMemo, useState } from "preact/hooks";
import { errorText } from "../../platform";
import { SkillsLibrary, type InstalledSkill } from "../../skills";
import { useServices } from "../context";
import { CatalogTab } from "./skills/catalog";
import { InstalledTab } from "./skills/installed";
import type { SkillsShared } from "./skills/shared";
import { SourcesTab } from "./skills/sources";

const TABS = { installed: "Installed", catalog: "Catalog", sources: "Sources" } as const;
type Tab = keyof typeof TABS;

export default function SkillsView() {
  const { transport, shell } = useServices();
  const workspace = shell.lastWorkspace.value;
  const lib = useMemo(() => new SkillsLibrary(transport, () => workspace), [transport, workspace]);
  const [tab, setTab] = useState<Tab>("installed");
  const [installed, setInstalled] = useState<InstalledSkill[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [intoWorkspace, setIntoWorkspace] = useState(false);

  const reload = async () => {
    try {
      setInstalled(await lib.installed());
    } catch (err) {
      setError(errorText(err));
    } finally {
      setLoaded(true);
    }
  };
  useEffect(() => {
    void reload();
  }, [lib]);

  // Long work (downloads, installs, updates) shows its progress line until it ends.
  const run = async (label: string, work: () => Promise<string | void>) => {
    setError(null);
    setNotice(null);
    setBusy(label);
    try {
      const done = await work();
      if (done) setNotice(done);
      return true;
    } catch (err) {
      setError(errorText(err));
      return false;
    } finally {
      setBusy(null);
    }
  };
  const installTarget = intoWorkspace && workspace ? { workspacePath: workspace } : {};
  const shared: SkillsShared = { lib, installed, reload, busy, run, installTarget };

  return (
    <section class="view skills-view" data-view-title="Skills">
      <h2>Skills</h2>
      <nav class="row skills-tabs" role="tablist" aria-label="Skills">
        {(Object.keys(TABS) as Tab[]).map((t) => (
          <button
            type="button"
            role="tab"
            key={t}
            id={`skills-tab-${t}`}
            aria-selected={tab === t}
            class={tab === t ? "primary" : undefined}
            onClick={() => setTab(t)}
          >
            {TABS[t]}
          </button>
        ))}
      </nav>
      {workspace && tab !== "installed" && (
        <label class="row">
          Install into
          <select
            id="skills-install-into"
            value={intoWorkspace ? "workspace" : "personal"}
            onChange={(e) => setIntoWorkspace((e.target as HTMLSelectElement).value === "workspace")}
          >
            <option value="personal">My skills (every chat)</option>
            <option value="workspace">This workspace ({workspace.split(/[\\/]/).filter(Boolean).pop()})</option>
          </select>
        </label>
      )}
      {busy && (
        <div class="row skills-progress" id="skills-progress" role="status">
          <progress aria-label={busy} />
          <span>{busy}</span>
        </div>
      )}
      {error && (
        <p class="error" role="alert" id="skills-error">
          {error}
        </p>
      )}
      {notice && (
        <p class="muted" role="status" id="skills-notice">
          {notice}
        </p>
      )}
      {tab === "installed" && <InstalledTab {...shared} loaded={loaded} />}
      {tab === "catalog" && <CatalogTab {...shared} />}
      {tab === "sources" && <SourcesTab {...shared} />}
    </section>
  );
}
