// The work behind the start-up timetable's task names.
//
// Start-up policies (`shell/tasks.ts` "apply-security-policies"): the mount allowlist is sent at
// every start, from `mount_allowlist` or, unset, the default of every path (`*`, "Allow all paths
// (default)") with the default blocked names (`permissions/mount-allowlist.ts`). Settings → Folders
// and network (`ui/views/settings/folders.tsx`) edits both stored policies (`mount_allowlist`,
// `network_guard`): each change is written to its setting first, then handed to the back-end; a
// folder the user adds replaces the `*` default. The rule-list update stores the bundle's details
// with the guard's settings (`permissions/network-guard.ts`).
import { asRecord, parseJson, type ArgsOf } from "../contract";
import { getSetting, type SqlSession } from "../db";
import { mountAllowlistFromSetting } from "../permissions";
import { errorText, type Transport } from "../platform";
import { loadSenderGroups, pushSenderPolicy, type Registry } from "../registry";
import type { ShellLog, ShellState } from "./app-state";
import type { StartupTask } from "./startup";
import { remoteAccess } from "../remote";
import { connectInBackground } from "../tools";

export const DIRECT_SHARING_PORT = 39391;

interface McpServerRow {
  id?: string;
  name?: string;
  enabled?: boolean | number;
  // Stored as the back-end's server record.
  config?: ArgsOf<"mcp_connect">["config"] | null;
}

async function configuredMcpServers(db: SqlSession): Promise<McpServerRow[]> {
  try {
    const rows = await db.select<Record<string, unknown>>("SELECT * FROM mcp_servers");
    if (rows.length > 0)
      return rows.map((r) => {
        let config = r.config as McpServerRow["config"];
        if (typeof r.transport_config === "string") {
          // The table's form: the config without its id, name and switch.
          try {
            // Handed on as stored: the back-end checks the record when it connects.
            config = {
              ...asRecord(parseJson(r.transport_config)),
              id: r.id,
              name: r.name,
              transport: r.transport_type === "http" ? "http" : "stdio",
              enabled: !!r.enabled,
            } as McpServerRow["config"];
          } catch {
            config = null;
          }
        } else if (typeof r.config_json === "string") {
          try {
            config = parseJson(r.config_json) as McpServerRow["config"];
          } catch {
            config = null;
          }
        }
        return { id: r.id as string, name: r.name as string, enabled: r.enabled as number, config };
      });
  } catch {
    /* no table: the setting below */
  }
  const fromSetting = await getSetting<McpServerRow[]>(db, "mcp_servers").catch(() => null);
  return Array.isArray(fromSetting) ? fromSetting : [];
}

export function startupTasks(
  shell: ShellState,
  db: SqlSession,
  transport: Transport,
  registry: Registry,
  log: ShellLog,
): Record<string, StartupTask> {
  return {
    "enable-background-work": () => transport.invoke("sync_set_background_work_enabled", { enabled: true }),
    "load-conversations": async () => {
      shell.conversations.value = await db.select(
        "SELECT id, title, updated_at FROM conversations ORDER BY updated_at DESC LIMIT 200",
      );
    },
    "start-frontend-listeners": () => registry.startListeners(),
    "sync-sender-policy": async () => pushSenderPolicy(transport, await loadSenderGroups(db)),
    "restore-direct-sharing": async () => {
      if ((await getSetting(db, "veldra_orlix_remote_direct_sharing_enabled")) === true) {
        // The host's connections feed the remote-access store from the start, which makes the
        // host's pairing code.
        await remoteAccess(transport).startHost(DIRECT_SHARING_PORT);
      }
    },
    "apply-security-policies": async () => {
      const allowlist = mountAllowlistFromSetting(await getSetting(db, "mount_allowlist"));
      await transport.invoke("set_mount_allowlist", { allowlist });
      // Stored as the back-end's own record.
      const guard = await getSetting<ArgsOf<"set_network_guard_config">["config"]>(db, "network_guard");
      if (guard !== null) await transport.invoke("set_network_guard_config", { config: guard });
    },
    "discover-skills": () => transport.invoke("skills_list_installed", { workspacePath: shell.lastWorkspace.value }),
    "mark-skills-initialized": () => void (shell.flags.skillsInitialized.value = true),
    "mark-automation-ready": () => void (shell.flags.automationReady.value = true),
    "restore-bots": () => registry.agents.load(),
    "reconnect-channels": () => registry.reconnectChannels(),
    "mark-sync-ready": () => void (shell.flags.syncReady.value = true),
    "reconnect-mcp-servers": async () => {
      const servers = (await configuredMcpServers(db)).filter((s) => s.enabled !== false && s.enabled !== 0);
      // The Settings page shows these connections as they are made and when they settle.
      await Promise.all(
        servers.map(async (s) => {
          if (!s.config)
            return log.error(`[app] failed to reconnect MCP server '${s.name ?? s.id ?? ""}'`, {
              error: "its stored configuration is unreadable",
            });
          const problem = await connectInBackground(transport, s.config);
          if (problem !== null)
            log.error(`[app] failed to reconnect MCP server '${s.name ?? s.id ?? ""}'`, { error: problem });
        }),
      );
    },
    "connect-computer-use": async () => {
      if ((await getSetting(db, "computer_use_enabled")) !== true) return;
      await transport.invoke("computer_use_start_daemon").catch((err) => {
        log.error("[app] failed to start Computer Use", { error: errorText(err) });
      });
    },
  };
}
