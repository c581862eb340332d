// Settings → Folders and network: the folders the tools and agents may reach, the blocked name
// patterns, and the network guard with its rule list.
import { useEffect, useState } from "preact/hooks";
import { errorText, pickFolder } from "../../../platform";
import {
  MANAGED_WORKSPACES,
  readMountAllowlist,
  saveMountAllowlist,
  withAllowedRoot,
  type MountAllowlist,
  GUARD_PRESETS,
  hostList,
  readNetworkGuard,
  refreshNetworkGuardBundle,
  saveNetworkGuard,
  type NetworkGuardConfig,
} from "../../../permissions";
import { useServices } from "../../context";
import { localeDate } from "../../../intl";

export const FOLDER_TEXTS = {
  missing: "That folder does not exist on this computer.",
  notFolder: "That path is a file, not a folder.",
  noDb: "The database is not open.",
};

// The folder of the agents' managed workspaces, which the back-end always adds to the list.
const isManagedRoot = (r: { description?: string | null }) => r.description === MANAGED_WORKSPACES;

export default function FoldersSettings() {
  return (
    <section class="view" data-view-title="Folders and network">
      <h2>Folders and network</h2>
      <AllowedFolders />
      <NetworkGuard />
    </section>
  );
}

function AllowedFolders() {
  const { shell, env, transport } = useServices();
  const [list, setList] = useState<MountAllowlist | null>(null);
  const [typed, setTyped] = useState("");
  const [readWrite, setReadWrite] = useState(true);
  const [patterns, setPatterns] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const show = (l: MountAllowlist) => {
    setList(l);
    setPatterns(l.blocked_patterns.join("\n"));
  };
  useEffect(() => {
    void readMountAllowlist(transport)
      .then(show)
      .catch((e) => setError(errorText(e)));
  }, [transport]);

  const save = async (next: MountAllowlist, done: string) => {
    setError(null);
    setStatus(null);
    setBusy(true);
    try {
      if (!shell.db) throw new Error(FOLDER_TEXTS.noDb);
      await saveMountAllowlist(shell.db, env, transport, next);
      show(await readMountAllowlist(transport));
      setStatus(done);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const add = async (path: string) => {
    if (!list || !path.trim()) return;
    setError(null);
    try {
      const st = await transport.invoke("workspace_path_status", { path: path.trim() });
      if (!st.exists) return setError(FOLDER_TEXTS.missing);
      if (!st.isDirectory) return setError(FOLDER_TEXTS.notFolder);
    } catch (err) {
      return setError(errorText(err));
    }
    await save(withAllowedRoot(list, path, readWrite), `Added ${path.trim()}.`);
    setTyped("");
  };
  const browse = async () => {
    try {
      const path = await pickFolder(transport, "Allow a folder");
      if (path) await add(path);
    } catch (err) {
      setError(errorText(err));
    }
  };
  const remove = (path: string) =>
    list &&
    void save({ ...list, allowed_roots: list.allowed_roots.filter((r) => r.path !== path) }, `Removed ${path}.`);
  const savePatterns = () =>
    list &&
    void save(
      {
        ...list,
        blocked_patterns: [
          ...new Set(
            patterns
              .split("\n")
              .map((p) => p.trim())
              .filter(Boolean),
          ),
        ],
      },
      "Blocked patterns saved.",
    );

  return (
    <div class="settings-section" id="allowed-folders">
      <h3>Allowed folders</h3>
      <p class="muted">The file tools, the shell and agents' containers reach only these folders.</p>
      {!list && !error && (
        <p class="muted" role="status">
          Loading…
        </p>
      )}
      {list && !list.allowed_roots.some((r) => !isManagedRoot(r)) && (
        <p class="muted" id="allowed-folders-none">
          No folder of yours is allowed: the tools reach only the agents' own folders.
        </p>
      )}
      {list && list.allowed_roots.length > 0 && (
        <ul class="allowed-roots">
          {list.allowed_roots.map((r) => (
            <li key={r.path} class="row" data-root-path={r.path} data-managed={isManagedRoot(r) || undefined}>
              <span class="root-path" title={r.path}>
                {r.path === "*" ? "Every folder" : r.path}
              </span>
              <span class="badge">{r.read_write ? "Read and write" : "Read only"}</span>
              {r.description && <span class="muted">{r.description}</span>}
              {/* The agents' own folders stay allowed whatever the list says. */}
              {!isManagedRoot(r) && (
                <button
                  type="button"
                  class="link"
                  aria-label={`Remove ${r.path}`}
                  disabled={busy}
                  onClick={() => remove(r.path)}
                >
                  Remove
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <form
        class="row"
        aria-label="Allow a folder"
        onSubmit={(e) => {
          e.preventDefault();
          void add(typed);
        }}
      >
        <button type="button" id="allowed-folder-browse" disabled={!list || busy} onClick={() => void browse()}>
          Add folder…
        </button>
        <input
          id="allowed-folder-path"
          aria-label="Folder path"
          placeholder="/home/me/project"
          value={typed}
          onInput={(e) => {
            setTyped((e.target as HTMLInputElement).value);
            setError(null);
          }}
        />
        <label class="checkbox">
          <input
            type="checkbox"
            id="allowed-folder-write"
            checked={readWrite}
            onChange={(e) => setReadWrite((e.target as HTMLInputElement).checked)}
          />{" "}
          Read and write
        </label>
        <button type="submit" id="allowed-folder-add" disabled={!list || busy || !typed.trim()}>
          Add
        </button>
      </form>
      <label class="field">
        Blocked patterns (one per line; matching files stay out of reach inside allowed folders)
        <textarea
          id="blocked-patterns"
          rows={5}
          spellcheck={false}
          value={patterns}
          onInput={(e) => setPatterns((e.target as HTMLTextAreaElement).value)}
        />
      </label>
      <button type="button" id="blocked-patterns-save" disabled={!list || busy} onClick={savePatterns}>
        Save patterns
      </button>
      {status && (
        <p class="muted" role="status" id="allowed-folders-status">
          {status}
        </p>
      )}
      {error && (
        <p class="error" role="alert" id="allowed-folders-error">
          {error}
        </p>
      )}
    </div>
  );
}

// The rule list as the window names things: the lists it holds ("easylist, fanboy-social", or
// "built in") and the day it was made; the revision stamps stay in the line's tooltip.
export function ruleListText(meta: { revision: string; updated_at: string; source: string }): string {
  const names = meta.source.startsWith("veldra-builtin")
    ? "built in"
    : [
        ...new Set(
          meta.revision
            .split("|")
            .map((r) => r.split(":")[0].trim())
            .filter(Boolean),
        ),
      ].join(", ") || meta.source;
  const when = new Date(meta.updated_at);
  return Number.isNaN(when.getTime()) ? `Rule list: ${names}.` : `Rule list: ${names}, updated ${localeDate(when)}.`;
}

function NetworkGuard() {
  const { shell, env, transport } = useServices();
  const [config, setConfig] = useState<NetworkGuardConfig | null>(null);
  const [deny, setDeny] = useState("");
  const [allow, setAllow] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const show = (c: NetworkGuardConfig) => {
    setConfig(c);
    setDeny(c.custom_deny_hosts.join("\n"));
    setAllow(c.custom_allow_hosts.join("\n"));
  };
  useEffect(() => {
    void readNetworkGuard(transport)
      .then(show)
      .catch((e) => setError(errorText(e)));
  }, [transport]);

  const run = async (work: () => Promise<string>) => {
    setError(null);
    setStatus(null);
    setBusy(true);
    try {
      if (!shell.db) throw new Error(FOLDER_TEXTS.noDb);
      setStatus(await work());
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const save = () =>
    config &&
    void run(async () => {
      await saveNetworkGuard(shell.db!, env, transport, {
        ...config,
        custom_deny_hosts: hostList(deny),
        custom_allow_hosts: hostList(allow),
      });
      show(await readNetworkGuard(transport));
      return "Network guard saved.";
    });
  const refresh = () =>
    void run(async () => {
      show(await refreshNetworkGuardBundle(shell.db!, env, transport));
      return "Rule list updated.";
    });
  const meta = config?.bundle_metadata;

  return (
    <div class="settings-section" id="network-guard">
      <h3>Network guard</h3>
      {!config && !error && (
        <p class="muted" role="status">
          Loading…
        </p>
      )}
      {config && (
        <>
          <label class="checkbox">
            <input
              type="checkbox"
              id="network-guard-enabled"
              checked={config.enabled}
              onChange={(e) => setConfig({ ...config, enabled: (e.target as HTMLInputElement).checked })}
            />{" "}
            Block hosts for the agents' web tools and containers
          </label>
          <label class="field">
            Rules
            <select
              id="network-guard-preset"
              value={config.preset_id}
              onChange={(e) => setConfig({ ...config, preset_id: (e.target as HTMLSelectElement).value })}
            >
              {GUARD_PRESETS.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.label}
                </option>
              ))}
              {!GUARD_PRESETS.some((p) => p.id === config.preset_id) && (
                <option value={config.preset_id}>{config.preset_id}</option>
              )}
            </select>
          </label>
          <label class="field">
            Always blocked hosts (one per line, *.example.com for a whole domain)
            <textarea
              id="network-guard-deny"
              rows={3}
              spellcheck={false}
              value={deny}
              onInput={(e) => setDeny((e.target as HTMLTextAreaElement).value)}
            />
          </label>
          <label class="field">
            Always allowed hosts
            <textarea
              id="network-guard-allow"
              rows={3}
              spellcheck={false}
              value={allow}
              onInput={(e) => setAllow((e.target as HTMLTextAreaElement).value)}
            />
          </label>
          <div class="row">
            <button type="button" class="primary" id="network-guard-save" disabled={busy} onClick={save}>
              Save
            </button>
            <button type="button" id="network-guard-refresh" disabled={busy} onClick={refresh}>
              {busy ? "Working…" : "Update the rule list"}
            </button>
          </div>
          <p
            class="muted"
            id="network-guard-bundle"
            title={meta ? `${meta.revision} (${meta.source}), ${meta.updated_at}` : undefined}
          >
            {meta ? ruleListText(meta) : "Rule list: the one built in"}
          </p>
        </>
      )}
      {status && (
        <p class="muted" role="status" id="network-guard-status">
          {status}
        </p>
      )}
      {error && (
        <p class="error" role="alert" id="network-guard-error">
          {error}
        </p>
      )}
    </div>
  );
}
