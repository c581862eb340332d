// The user's MCP servers: rows of `mcp_servers` (the record without its id, name and switch in
// `transport_config`), with environment and header values only in the secret store. Settings, the
// agent's MCP tools and start-up all read and write this one list.
//
// MCP servers (`tools/mcp-servers.ts`): the user's servers are the rows of `mcp_servers`, read and
// written by the Settings page (`ui/views/settings/mcp-servers.tsx`), the agent's
// `install_mcp_server` family and start-up's "reconnect-mcp-servers" alike; environment and header
// values only in the secret store (`mcp_save_server_env_secrets` / `mcp_save_server_secrets`,
// written before the row), the row keeping `env_keys` and the `has_secure_*` marks that
// `mcp_connect` fills in from. The page shows live state from `mcp_list_servers`, tools from
// `mcp_list_tools` (read again whenever a connection start-up made settles, `mcpConnections`),
// and the OAuth sign-in (`mcp_oauth_*`); in the window the sign-in page opens
// through the shell module's opener (`desktop::open_with_desktop`, run on the main loop), headless
// through xdg-open. Approval cards of `install_mcp_server`/`configure_mcp_server` show the command
// line or address. Settings → Local MCP server calls `mcp_get_local_server_info` on opening (which
// starts the server) and shows the URL, the masked token and the header to copy.
import { asRecord, parseJson, type ArgsOf } from "../contract";
import { signal } from "@preact/signals";
import type { SqlRunner } from "../db";
import { errorText, type Transport } from "../platform";
import { commandLine } from "../permissions";

// A server as the back-end takes it; the page keeps it in the database without its secrets.
export type McpServerConfig = ArgsOf<"mcp_connect">["config"];

type Invoke = Pick<Transport, "invoke">;

export async function loadMcpServers(db: SqlRunner): Promise<McpServerConfig[]> {
  const rows = await db.select<{
    id: string;
    name: string;
    transport_type: string;
    transport_config: string;
    enabled: number;
  }>("SELECT id, name, transport_type, transport_config, enabled FROM mcp_servers ORDER BY created_at, id");
  return rows.map((r) => {
    let cfg: Record<string, unknown> = {};
    try {
      cfg = asRecord(parseJson(r.transport_config));
    } catch {
      /* an empty config */
    }
    return {
      command: "",
      args: [],
      env_keys: [],
      has_secure_env: false,
      ...cfg,
      env: {},
      headers: {},
      id: r.id,
      name: r.name,
      transport: r.transport_type === "http" ? "http" : "stdio",
      enabled: !!r.enabled,
    };
  });
}

// Writes the record without its secret values (they belong in the secret store).
export async function saveMcpServer(db: SqlRunner, c: McpServerConfig, insert: boolean): Promise<void> {
  const { id, name, enabled, env: _env, headers: _headers, ...rest } = c;
  const cfg = JSON.stringify(rest);
  if (insert) {
    await db.execute(
      "INSERT INTO mcp_servers (id, name, transport_type, transport_config, enabled) VALUES ($1, $2, $3, $4, $5)",
      [id, name, c.transport ?? "stdio", cfg, enabled === false ? 0 : 1],
    );
  } else {
    await db.execute(
      "UPDATE mcp_servers SET name = $1, transport_type = $2, transport_config = $3, enabled = $4, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = $5",
      [name, c.transport ?? "stdio", cfg, enabled === false ? 0 : 1, id],
    );
  }
}

export const nameTaken = (all: McpServerConfig[], name: string, exceptId?: string) =>
  all.some((s) => s.id !== exceptId && s.name.toLowerCase() === name.trim().toLowerCase());

// A new server's id, readable where it shows (tool names, approval cards): its name in lower-case
// ASCII letters and digits, numbered when taken.
export function newMcpServerId(name: string, all: readonly Pick<McpServerConfig, "id">[]): string {
  const base =
    name
      .normalize("NFKD")
      .replace(/[\u0300-\u036f]/g, "")
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, "-")
      .replace(/^-+|-+$/g, "")
      .slice(0, 40)
      .replace(/-+$/, "") || "server";
  const taken = new Set(all.map((s) => s.id));
  let id = base;
  for (let n = 2; taken.has(id); n++) id = `${base}-${n}`;
  return id;
}

// What an approval card or a list row shows for a server: its command line, or its URL.
export function serverTarget(c: Pick<McpServerConfig, "transport" | "command" | "args" | "url">): string {
  return c.transport === "http" ? (c.url ?? "") : commandLine(c.command ?? "", c.args ?? []);
}

// Connecting a server after a change: the old connection ends first. The tool list, or the error text.
export async function reconnectMcpServer(
  t: Invoke,
  c: McpServerConfig,
): Promise<{ tools: number } | { error: string }> {
  await t.invoke("mcp_disconnect", { serverId: c.id }).catch(() => {});
  try {
    const tools = await t.invoke("mcp_connect", { config: c });
    return { tools: tools.length };
  } catch (err) {
    return { error: errorText(err) };
  }
}

// Connections made outside the Settings page (start-up's reconnection), so the page follows them:
// the servers being connected, the last failure of each, and a count raised whenever one settles.
export const mcpConnections = {
  connecting: signal<ReadonlySet<string>>(new Set()),
  problems: signal<Readonly<Record<string, string>>>({}),
  settled: signal(0),
};

// Connects a server on the application's behalf, in view of the page; the failure's text, or null.
export async function connectInBackground(t: Invoke, c: McpServerConfig): Promise<string | null> {
  const { connecting, problems, settled } = mcpConnections;
  connecting.value = new Set([...connecting.value, c.id]);
  let problem: string | null = null;
  try {
    await t.invoke("mcp_connect", { config: c });
  } catch (err) {
    problem = errorText(err);
  }
  const rest = new Set(connecting.value);
  rest.delete(c.id);
  connecting.value = rest;
  const { [c.id]: _old, ...others } = problems.value;
  problems.value = problem === null ? others : { ...others, [c.id]: problem };
  settled.value++;
  return problem;
}

// ---- the editor's form ----

export interface NamedValue {
  name: string;
  value: string;
}

export interface McpServerForm {
  name: string;
  transport: "stdio" | "http";
  enabled: boolean;
  command: string;
  // One argument per line.
  args: string;
  cwd: string;
  env: NamedValue[];
  url: string;
  authType: "none" | "headers" | "oauth";
  headers: NamedValue[];
  oauthClientId: string;
}

export const blankMcpServerForm = (): McpServerForm => ({
  name: "",
  transport: "stdio",
  enabled: true,
  command: "",
  args: "",
  cwd: "",
  env: [],
  url: "",
  authType: "headers",
  headers: [],
  oauthClientId: "",
});

// The form of a stored server with the secret values loaded from the secret store.
export function mcpServerForm(
  c: McpServerConfig,
  env: Record<string, string>,
  headers: Record<string, string>,
): McpServerForm {
  const envNames = [...new Set([...(c.env_keys ?? []), ...Object.keys(env)])];
  return {
    name: c.name,
    transport: c.transport === "http" ? "http" : "stdio",
    enabled: c.enabled !== false,
    command: c.command ?? "",
    args: (c.args ?? []).join("\n"),
    cwd: c.cwd ?? "",
    env: envNames.map((name) => ({ name, value: env[name] ?? "" })),
    url: c.url ?? "",
    authType: c.auth_type ?? "headers",
    headers: Object.entries(headers).map(([name, value]) => ({ name, value })),
    oauthClientId: c.oauth_client_id ?? "",
  };
}

const ENV_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
const HEADER_NAME = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;

function pairs(list: NamedValue[], what: string, valid: RegExp): Record<string, string> | string {
  const out: Record<string, string> = {};
  for (const { name: raw, value } of list) {
    const name = raw.trim();
    if (!name && !value) continue;
    if (!name) return `A value of an ${what} has no name.`;
    if (!valid.test(name)) return `"${name}" is not a valid ${what} name.`;
    const twice =
      what === "header"
        ? Object.keys(out).some((k) => k.toLowerCase() === name.toLowerCase())
        : Object.hasOwn(out, name);
    if (twice) return `The ${what} "${name}" is given twice.`;
    out[name] = value;
  }
  return out;
}

export interface McpServerDraft {
  config: McpServerConfig;
  env: Record<string, string>;
  headers: Record<string, string>;
}

// The record and the secret maps a form describes, or the first problem with it. `existing` is the
// stored server being edited; its id, install folder and sign-in mark carry over.
export function mcpServerFromForm(f: McpServerForm, id: string, existing?: McpServerConfig): McpServerDraft | string {
  const name = f.name.trim();
  if (!name) return "Give the server a name.";
  const common = { id, name, enabled: f.enabled, install_path: existing?.install_path ?? null };
  if (f.transport === "stdio") {
    const command = f.command.trim();
    if (!command) return "Give the command that starts the server.";
    const env = pairs(f.env, "environment variable", ENV_NAME);
    if (typeof env === "string") return env;
    const keys = Object.keys(env).sort();
    return {
      config: {
        ...common,
        transport: "stdio",
        command,
        args: f.args
          .split("\n")
          .map((a) => a.trim())
          .filter(Boolean),
        cwd: f.cwd.trim() || null,
        env: {},
        env_keys: keys,
        has_secure_env: keys.length > 0,
        url: null,
        headers: {},
        has_secure_headers: false,
        auth_type: "headers",
        has_oauth_credentials: false,
        oauth_client_id: null,
      },
      env,
      headers: {},
    };
  }
  const url = f.url.trim();
  if (!url) return "An HTTP MCP server needs a URL.";
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return "The HTTP MCP server URL is invalid.";
  }
  if (parsed.protocol !== "https:" && parsed.protocol !== "http:") return "The HTTP MCP server URL is invalid.";
  const headers = f.authType === "headers" ? pairs(f.headers, "header", HEADER_NAME) : {};
  if (typeof headers === "string") return headers;
  const sameTarget = existing?.url === url && (existing?.oauth_client_id ?? "") === f.oauthClientId.trim();
  return {
    config: {
      ...common,
      transport: "http",
      command: "",
      args: [],
      cwd: null,
      env: {},
      env_keys: [],
      has_secure_env: false,
      url,
      headers: {},
      has_secure_headers: Object.keys(headers).length > 0,
      auth_type: f.authType,
      has_oauth_credentials: f.authType === "oauth" && sameTarget && existing?.has_oauth_credentials === true,
      oauth_client_id: f.authType === "oauth" ? f.oauthClientId.trim() || null : null,
    },
    env: {},
    headers,
  };
}

// Stores a server from the editor: secret values first (nothing is half saved when the secret
// store refuses), then the row.
export async function storeMcpServer(
  db: SqlRunner,
  t: Invoke,
  draft: McpServerDraft,
  existing?: McpServerConfig,
): Promise<void> {
  const id = draft.config.id;
  if (Object.keys(draft.env).length) await t.invoke("mcp_save_server_env_secrets", { serverId: id, env: draft.env });
  else if (existing?.has_secure_env || existing?.env_keys?.length)
    await t.invoke("mcp_delete_server_env_secrets", { serverId: id });
  if (Object.keys(draft.headers).length)
    await t.invoke("mcp_save_server_secrets", { serverId: id, headers: draft.headers });
  else if (existing?.has_secure_headers) await t.invoke("mcp_delete_server_secrets", { serverId: id });
  await saveMcpServer(db, draft.config, !existing);
}

// Removes a server: its connection, its secrets, its sign-in and its row. A managed install's
// files are removed by the caller that knows about them.
export async function forgetMcpServer(db: SqlRunner, t: Invoke, c: McpServerConfig): Promise<void> {
  await t.invoke("mcp_disconnect", { serverId: c.id }).catch(() => {});
  if (c.has_secure_env || c.env_keys?.length) await t.invoke("mcp_delete_server_env_secrets", { serverId: c.id });
  if (c.has_secure_headers) await t.invoke("mcp_delete_server_secrets", { serverId: c.id });
  if (c.auth_type === "oauth") await t.invoke("mcp_oauth_clear_credentials", { serverId: c.id });
  await db.execute("DELETE FROM mcp_servers WHERE id = $1", [c.id]);
}
