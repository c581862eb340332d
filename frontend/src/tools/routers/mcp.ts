// MCP management: installing, removing and configuring servers, beside the listing tools. A server
// is a row of `mcp_servers` (its config in `transport_config`, env values only in the secret store)
// and a connection in the back-end's MCP client.
import type { SqlRunner } from "../../db";
import { commandLine } from "../../permissions";
import { loadMcpServers, saveMcpServer as saveServer, type McpServerConfig } from "../mcp-servers";
import { mcpRouter, type DispatchContext, type FamilyRouter } from "../dispatch";
import { fail, ok, text } from "./common";

export const MCP_MANAGE_TOOLS = ["install_mcp_server", "uninstall_mcp_server", "configure_mcp_server"];

const envOf = (v: unknown): Record<string, string> | null => {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const out: Record<string, string> = {};
  for (const [k, x] of Object.entries(v as Record<string, unknown>))
    if (typeof x === "string" && k.trim()) out[k.trim()] = x;
  return Object.keys(out).length ? out : null;
};
const argsOf = (v: unknown): string[] | null =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : null;

// Connects a saved server; the tools it brings come with the next tool set.
async function connect(ctx: DispatchContext, c: McpServerConfig): Promise<string> {
  try {
    const tools = await ctx.transport.invoke("mcp_connect", { config: c });
    return `Connected; ${Array.isArray(tools) ? tools.length : 0} tools are available from the next turn.`;
  } catch (err) {
    return `Saved, but it could not connect: ${err instanceof Error ? err.message : String(err)}`;
  }
}

function findServer(all: McpServerConfig[], ref: string) {
  const r = ref.toLowerCase();
  return all.find((s) => s.id === ref) ?? all.find((s) => s.name.toLowerCase() === r);
}

export function mcpManageRouter(deps: { db: () => Promise<SqlRunner>; newId?: () => string }): FamilyRouter {
  const newId = deps.newId ?? (() => globalThis.crypto.randomUUID());
  return async (call, ctx) => {
    const i = call.input ?? {};
    const changed = { mcpToolsChanged: true };
    switch (call.name) {
      case "list_mcp_servers": {
        // The servers set up here or in Settings, with their live state; live connections made
        // elsewhere (computer use) too.
        const [configured, live] = await Promise.all([
          loadMcpServers(await deps.db()),
          ctx.transport.invoke("mcp_list_servers"),
        ]);
        const liveById = new Map(live.map((l) => [l.id, l]));
        const entry = (s: McpServerConfig) => {
          const l = liveById.get(s.id);
          liveById.delete(s.id);
          return {
            id: s.id,
            name: s.name,
            transport: s.transport ?? "stdio",
            enabled: s.enabled !== false,
            ...(s.transport === "http"
              ? { url: s.url ?? null }
              : { command: commandLine(s.command ?? "", s.args ?? []) }),
            connected: !!l,
            ...(l ? { tool_count: l.tool_count } : {}),
            ...(l?.compatibility_warning ? { compatibility_warning: l.compatibility_warning } : {}),
          };
        };
        const rows = configured.map(entry);
        for (const l of [...liveById.values()]) rows.push(entry(l));
        return ok(call.id, JSON.stringify(rows, null, 2));
      }
      case "install_mcp_server": {
        const env = envOf(i.env);
        const repository = text(i.repository);
        let config: McpServerConfig;
        let note: string;
        if (repository) {
          const r = await ctx.transport.invoke("tool_install_mcp_server_from_github", {
            input: { repo: repository, ...(text(i.name) ? { name: text(i.name) } : {}), ...(env ? { env } : {}) },
          });
          if (!r.server || !r.success) return fail(call.id, r.output || "The MCP server could not be installed.");
          config = { ...r.server, env: {} };
          note = r.output || `Installed ${config.name}.`;
        } else {
          const command = text(i.command);
          const name = text(i.name);
          if (!command || !name) return fail(call.id, "install_mcp_server requires repository, or name and command.");
          config = {
            id: newId(),
            name,
            transport: "stdio",
            enabled: true,
            command,
            args: argsOf(i.args) ?? [],
            env: {},
            env_keys: [],
            has_secure_env: false,
          };
          note = `Added the MCP server ${name}.`;
        }
        const db = await deps.db();
        if ((await loadMcpServers(db)).some((s) => s.name.toLowerCase() === config.name.toLowerCase()))
          return fail(call.id, `An MCP server named "${config.name}" already exists. Choose another name.`);
        if (env) {
          await ctx.transport.invoke("mcp_save_server_env_secrets", { serverId: config.id, env });
          config = { ...config, env_keys: Object.keys(env), has_secure_env: true };
        }
        await saveServer(db, config, true);
        return ok(call.id, `${note}\nServer id: ${config.id}\n${await connect(ctx, config)}`, changed);
      }
      case "uninstall_mcp_server":
      case "configure_mcp_server": {
        const ref = text(i.server_id);
        if (!ref) return fail(call.id, `${call.name} requires server_id.`);
        const db = await deps.db();
        const server = findServer(await loadMcpServers(db), ref);
        if (!server) return fail(call.id, `No MCP server "${ref}" is configured. Call list_mcp_servers to see them.`);
        await ctx.transport.invoke("mcp_disconnect", { serverId: server.id }).catch(() => {});
        if (call.name === "uninstall_mcp_server") {
          let removed = "";
          if (server.install_path) {
            const r = await ctx.transport.invoke("tool_uninstall_mcp_server", {
              input: { install_path: server.install_path },
            });
            if (!r.success) return fail(call.id, r.output || "The installed files could not be removed.");
            removed = r.output ? `\n${r.output}` : "";
          }
          if (server.has_secure_env || server.env_keys?.length)
            await ctx.transport.invoke("mcp_delete_server_env_secrets", { serverId: server.id }).catch(() => {});
          await db.execute("DELETE FROM mcp_servers WHERE id = $1", [server.id]);
          return ok(call.id, `Removed the MCP server ${server.name}.${removed}`, changed);
        }
        const args = argsOf(i.args);
        const next: McpServerConfig = {
          ...server,
          ...(typeof i.enabled === "boolean" ? { enabled: i.enabled } : {}),
          ...(args ? { args } : {}),
        };
        await saveServer(db, next, false);
        const state = next.enabled ? await connect(ctx, next) : "It is switched off and disconnected.";
        return ok(call.id, `Updated the MCP server ${next.name}. ${state}`, changed);
      }
    }
    return mcpRouter(call, ctx);
  };
}
