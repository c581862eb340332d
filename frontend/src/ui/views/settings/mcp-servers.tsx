// Settings → MCP servers: the configured servers with their connection state and tools; adding and
// editing stdio and HTTP servers (secret values go to the secret store), switching them on and off,
// reconnecting, removing, and the OAuth sign-in of HTTP servers that need one.
import { useEffect, useState } from "preact/hooks";
import type { AnswerOf } from "../../../contract";
import { errorText } from "../../../platform";
import {
  blankMcpServerForm,
  forgetMcpServer,
  loadMcpServers,
  mcpConnections,
  mcpServerForm,
  mcpServerFromForm,
  nameTaken,
  newMcpServerId,
  reconnectMcpServer,
  saveMcpServer,
  serverTarget,
  storeMcpServer,
  type McpServerConfig,
  type McpServerForm,
  type NamedValue,
} from "../../../tools";
import { useServices } from "../../context";

type Live = AnswerOf<"mcp_list_servers">[number];
type Tool = AnswerOf<"mcp_list_tools">[number][1];

interface Editing {
  id: string | null;
  form: McpServerForm;
}

function statusText(
  s: McpServerConfig,
  live: Live | undefined,
  problem: string | undefined,
  signedIn: boolean | undefined,
): string {
  if (live) return `Connected · ${live.tool_count === 1 ? "1 tool" : `${live.tool_count} tools`}`;
  if (s.enabled === false) return "Off";
  if (problem) return `Could not connect: ${problem}`;
  if (s.auth_type === "oauth" && s.transport === "http" && signedIn === false) return "Sign-in needed";
  return "Not connected";
}

export default function McpServersSettings() {
  const { shell, transport } = useServices();
  const db = shell.db;
  const [servers, setServers] = useState<McpServerConfig[]>([]);
  const [live, setLive] = useState<Live[]>([]);
  const [problems, setProblems] = useState<Record<string, string>>({});
  const [signedIn, setSignedIn] = useState<Record<string, boolean>>({});
  const [tools, setTools] = useState<{ id: string; list: Tool[] } | null>(null);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [signingIn, setSigningIn] = useState<string | null>(null);
  const [connecting, setConnecting] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const reload = async () => {
    if (!db) return;
    // Everything is read first, so the list never shows one server in two states at once.
    const all = await loadMcpServers(db);
    const connections = await transport.invoke("mcp_list_servers");
    const marks: Record<string, boolean> = {};
    for (const s of all.filter((x) => x.transport === "http" && x.auth_type === "oauth")) {
      marks[s.id] = await transport.invoke("mcp_oauth_has_credentials", { config: s }).catch((err) => {
        setProblems((p) => ({ ...p, [s.id]: errorText(err) }));
        return false;
      });
    }
    setServers(all);
    setLive(connections);
    setSignedIn(marks);
  };
  // Connections the application makes meanwhile (start-up's reconnection) show as they go: the
  // list is read again whenever one settles.
  const settled = mcpConnections.settled.value;
  useEffect(() => {
    void reload().catch((e) => setError(errorText(e)));
  }, [db, settled]);
  const connectingElsewhere = mcpConnections.connecting.value;
  const problemsElsewhere = mcpConnections.problems.value;

  // One action on a server at a time; its failure shows under the list.
  const act = async (id: string, work: () => Promise<void>) => {
    setError(null);
    setBusy(id);
    try {
      await work();
      await reload();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };
  const connect = async (c: McpServerConfig) => {
    setConnecting(c.id);
    const r = await reconnectMcpServer(transport, c).finally(() => setConnecting(null));
    // This outcome replaces what start-up's attempt left.
    const { [c.id]: _earlier, ...others } = mcpConnections.problems.value;
    mcpConnections.problems.value = others;
    setProblems((p) => {
      const { [c.id]: _old, ...rest } = p;
      return "error" in r ? { ...rest, [c.id]: r.error } : rest;
    });
  };

  const toggle = (s: McpServerConfig) =>
    act(s.id, async () => {
      const next = { ...s, enabled: s.enabled === false };
      await saveMcpServer(db!, next, false);
      if (next.enabled) await connect(next);
      else await transport.invoke("mcp_disconnect", { serverId: s.id });
    });
  const remove = (s: McpServerConfig) =>
    act(s.id, async () => {
      await forgetMcpServer(db!, transport, s);
      if (s.install_path) {
        const r = await transport.invoke("tool_uninstall_mcp_server", { input: { install_path: s.install_path } });
        if (!r.success) throw new Error(r.output || "The installed files could not be removed.");
      }
      if (tools?.id === s.id) setTools(null);
    });
  const showTools = (s: McpServerConfig) =>
    act(s.id, async () => {
      if (tools?.id === s.id) return setTools(null);
      const all = await transport.invoke("mcp_list_tools");
      setTools({ id: s.id, list: all.filter(([server]) => server === s.id).map(([, t]) => t) });
    });

  const signIn = async (s: McpServerConfig) => {
    setError(null);
    setSigningIn(s.id);
    try {
      // The back-end opens the sign-in page in the browser and connects once the tokens are stored.
      await transport.invoke("mcp_oauth_authorize", { config: s });
      await saveMcpServer(db!, { ...s, has_oauth_credentials: true }, false);
      setProblems(({ [s.id]: _old, ...rest }) => rest);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSigningIn(null);
      await reload().catch(() => {});
    }
  };
  const cancelSignIn = (s: McpServerConfig) =>
    void transport
      .invoke("mcp_oauth_cancel_authorization", { serverId: s.id })
      .catch((err) => setError(errorText(err)));
  const signOut = (s: McpServerConfig) =>
    act(s.id, async () => {
      await transport.invoke("mcp_oauth_disconnect", { serverId: s.id });
      await saveMcpServer(db!, { ...s, has_oauth_credentials: false }, false);
    });
  const forgetSignIn = (s: McpServerConfig) =>
    act(s.id, async () => {
      await transport.invoke("mcp_oauth_clear_credentials", { serverId: s.id });
      await saveMcpServer(db!, { ...s, has_oauth_credentials: false }, false);
    });

  const edit = (s: McpServerConfig) =>
    act(s.id, async () => {
      const env =
        s.has_secure_env || s.env_keys?.length
          ? await transport.invoke("mcp_load_server_env_secrets", { serverId: s.id })
          : {};
      const headers = s.has_secure_headers ? await transport.invoke("mcp_load_server_secrets", { serverId: s.id }) : {};
      setEditing({ id: s.id, form: mcpServerForm(s, env, headers) });
    });
  const save = async (e: Event) => {
    e.preventDefault();
    if (!editing || !db) return;
    const existing = servers.find((s) => s.id === editing.id);
    const draft = mcpServerFromForm(editing.form, existing?.id ?? newMcpServerId(editing.form.name, servers), existing);
    if (typeof draft === "string") return setError(draft);
    if (nameTaken(servers, draft.config.name, existing?.id))
      return setError(`An MCP server named "${draft.config.name}" already exists. Choose another name.`);
    await act(draft.config.id, async () => {
      await storeMcpServer(db, transport, draft, existing);
      setEditing(null);
      const oauthPending =
        draft.config.auth_type === "oauth" && draft.config.transport === "http" && !draft.config.has_oauth_credentials;
      if (draft.config.enabled !== false && !oauthPending) await connect(draft.config);
      else await transport.invoke("mcp_disconnect", { serverId: draft.config.id });
    });
  };

  const liveOf = (id: string) => live.find((l) => l.id === id);
  const isConnecting = (id: string) => connecting === id || (connectingElsewhere.has(id) && !liveOf(id));
  const problemOf = (id: string) => problems[id] ?? problemsElsewhere[id];
  return (
    <section class="view mcp-servers" data-view-title="MCP servers">
      <h2>MCP servers</h2>
      <p class="muted">Tools of the servers connected here are offered to the assistant and to agents.</p>
      {servers.length === 0 && (
        <p class="muted" id="mcp-servers-empty">
          No MCP servers are set up yet.
        </p>
      )}
      <ul class="list mcp-server-list">
        {servers.map((s) => {
          const l = liveOf(s.id);
          const oauth = s.transport === "http" && s.auth_type === "oauth";
          return (
            <li
              key={s.id}
              data-mcp-server-id={s.id}
              data-status={
                isConnecting(s.id) ? "connecting" : l ? "connected" : s.enabled === false ? "off" : "disconnected"
              }
            >
              <div class="row">
                <strong>{s.name}</strong>
                <span class="tag">{s.transport === "http" ? "HTTP" : "stdio"}</span>
                <span
                  class={`mcp-server-status ${problemOf(s.id) && !l && s.enabled !== false && !isConnecting(s.id) ? "error" : "muted"}`}
                  role="status"
                >
                  {isConnecting(s.id) ? "Connecting…" : statusText(s, l, problemOf(s.id), signedIn[s.id])}
                </span>
              </div>
              <code class="mcp-server-target">{serverTarget(s)}</code>
              {l?.compatibility_warning && <p class="warning">{l.compatibility_warning}</p>}
              {oauth && (
                <p class="muted mcp-server-signin">
                  {signingIn === s.id
                    ? "Waiting for the sign-in in your browser…"
                    : signedIn[s.id]
                      ? "Signed in."
                      : "Not signed in."}
                </p>
              )}
              <div class="row">
                <label class="row">
                  <input
                    type="checkbox"
                    class="mcp-server-enabled"
                    checked={s.enabled !== false}
                    disabled={busy === s.id}
                    onChange={() => void toggle(s)}
                  />{" "}
                  On
                </label>
                <button
                  type="button"
                  class="mcp-server-reconnect"
                  disabled={busy === s.id || s.enabled === false}
                  onClick={() => void act(s.id, () => connect(s))}
                >
                  Reconnect
                </button>
                <button type="button" class="mcp-server-tools" disabled={!l} onClick={() => void showTools(s)}>
                  {tools?.id === s.id ? "Hide tools" : "Tools"}
                </button>
                {oauth && signingIn !== s.id && !signedIn[s.id] && (
                  <button
                    type="button"
                    class="mcp-server-sign-in"
                    disabled={signingIn !== null}
                    onClick={() => void signIn(s)}
                  >
                    Sign in
                  </button>
                )}
                {oauth && signingIn === s.id && (
                  <button type="button" class="mcp-server-cancel-sign-in" onClick={() => cancelSignIn(s)}>
                    Cancel sign-in
                  </button>
                )}
                {oauth && signedIn[s.id] && (
                  <button type="button" class="mcp-server-sign-out" onClick={() => void signOut(s)}>
                    Sign out
                  </button>
                )}
                {oauth && signedIn[s.id] && (
                  <button type="button" class="mcp-server-forget-sign-in" onClick={() => void forgetSignIn(s)}>
                    Forget sign-in
                  </button>
                )}
                <button type="button" class="mcp-server-edit" onClick={() => void edit(s)}>
                  Edit
                </button>
                <button type="button" class="mcp-server-remove" onClick={() => void remove(s)}>
                  Remove
                </button>
              </div>
              {tools?.id === s.id && (
                <ul class="list mcp-tool-list">
                  {tools.list.length === 0 && <li class="muted">This server offers no tools.</li>}
                  {tools.list.map((t) => (
                    <li key={t.name} data-mcp-tool={t.name}>
                      <code>{t.name}</code>
                      {t.description && <span class="muted"> {t.description}</span>}
                    </li>
                  ))}
                </ul>
              )}
            </li>
          );
        })}
      </ul>
      {!editing && (
        <button
          type="button"
          id="mcp-server-add"
          onClick={() => {
            setError(null);
            setEditing({ id: null, form: blankMcpServerForm() });
          }}
        >
          Add MCP server
        </button>
      )}
      {editing && (
        <ServerForm
          editing={editing}
          onChange={(form) => setEditing({ ...editing, form })}
          onSave={(e) => void save(e)}
          onCancel={() => {
            setEditing(null);
            setError(null);
          }}
          busy={busy !== null}
        />
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

function ServerForm({
  editing,
  onChange,
  onSave,
  onCancel,
  busy,
}: {
  editing: Editing;
  onChange: (f: McpServerForm) => void;
  onSave: (e: Event) => void;
  onCancel: () => void;
  busy: boolean;
}) {
  const f = editing.form;
  const set = <K extends keyof McpServerForm>(k: K, v: McpServerForm[K]) => onChange({ ...f, [k]: v });
  const val = (e: Event) => (e.target as HTMLInputElement).value;
  return (
    <form class="mcp-server-form" onSubmit={onSave}>
      <h3>{editing.id ? "Edit MCP server" : "Add MCP server"}</h3>
      <label class="field">
        Name
        <input name="name" value={f.name} onInput={(e) => set("name", val(e))} />
      </label>
      <label class="field">
        Connection
        <select
          name="transport"
          value={f.transport}
          onChange={(e) => set("transport", val(e) as McpServerForm["transport"])}
        >
          <option value="stdio">A program on this computer (stdio)</option>
          <option value="http">A server on the network (HTTP)</option>
        </select>
      </label>
      {f.transport === "stdio" ? (
        <>
          <label class="field">
            Command
            <input name="command" value={f.command} spellcheck={false} onInput={(e) => set("command", val(e))} />
          </label>
          <label class="field">
            Arguments (one per line)
            <textarea name="args" rows={3} spellcheck={false} value={f.args} onInput={(e) => set("args", val(e))} />
          </label>
          <label class="field">
            Working folder (optional)
            <input name="cwd" value={f.cwd} onInput={(e) => set("cwd", val(e))} />
          </label>
          <Pairs title="Environment variables" what="env" list={f.env} onChange={(env) => set("env", env)} />
        </>
      ) : (
        <>
          <label class="field">
            URL
            <input
              name="url"
              value={f.url}
              spellcheck={false}
              placeholder="https://"
              onInput={(e) => set("url", val(e))}
            />
          </label>
          <label class="field">
            Authorization
            <select
              name="auth_type"
              value={f.authType}
              onChange={(e) => set("authType", val(e) as McpServerForm["authType"])}
            >
              <option value="none">None</option>
              <option value="headers">Headers</option>
              <option value="oauth">OAuth sign-in</option>
            </select>
          </label>
          {f.authType === "headers" && (
            <Pairs title="Headers" what="header" list={f.headers} onChange={(h) => set("headers", h)} />
          )}
          {f.authType === "oauth" && (
            <label class="field">
              OAuth client id (optional)
              <input name="oauth_client_id" value={f.oauthClientId} onInput={(e) => set("oauthClientId", val(e))} />
            </label>
          )}
        </>
      )}
      <label class="row">
        <input
          type="checkbox"
          name="enabled"
          checked={f.enabled}
          onChange={(e) => set("enabled", (e.target as HTMLInputElement).checked)}
        />{" "}
        On
      </label>
      <p class="muted">Values of environment variables and headers are kept in the system's secret store.</p>
      <div class="row">
        <button type="button" id="mcp-server-cancel" onClick={onCancel}>
          Cancel
        </button>
        <button type="submit" id="mcp-server-save" class="primary" disabled={busy}>
          Save
        </button>
      </div>
    </form>
  );
}

function Pairs({
  title,
  what,
  list,
  onChange,
}: {
  title: string;
  what: string;
  list: NamedValue[];
  onChange: (l: NamedValue[]) => void;
}) {
  const put = (i: number, k: keyof NamedValue, v: string) =>
    onChange(list.map((x, j) => (j === i ? { ...x, [k]: v } : x)));
  return (
    <fieldset class={`field mcp-pairs mcp-${what}`}>
      <legend>{title}</legend>
      {list.map((p, i) => (
        <div class="row" key={i} data-pair={i}>
          <input
            aria-label={`${title}: name`}
            class="pair-name"
            value={p.name}
            spellcheck={false}
            onInput={(e) => put(i, "name", (e.target as HTMLInputElement).value)}
          />
          <input
            aria-label={`${title}: value`}
            class="pair-value"
            type="password"
            autocomplete="off"
            value={p.value}
            onInput={(e) => put(i, "value", (e.target as HTMLInputElement).value)}
          />
          <button type="button" onClick={() => onChange(list.filter((_, j) => j !== i))}>
            Remove
          </button>
        </div>
      ))}
      <button type="button" class={`mcp-add-${what}`} onClick={() => onChange([...list, { name: "", value: "" }])}>
        {what === "env" ? "Add variable" : "Add header"}
      </button>
    </fieldset>
  );
}
