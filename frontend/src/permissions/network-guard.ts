// The network guard: which hosts the agents' web tools and containers may reach. The settings are
// stored in the `network_guard` setting (the start-up hands them to the back-end) and applied at once.
import { setSetting, type SqlRunner } from "../db";
import type { AnswerOf } from "../contract";
import type { Env, Transport } from "../platform";

export type NetworkGuardConfig = AnswerOf<"get_network_guard_config">;

// The bundle's presets and the list-only mode, as the settings offer them.
export const GUARD_PRESETS: ReadonlyArray<{ id: string; label: string }> = [
  { id: "recommended", label: "Recommended: block advertising and analytics" },
  { id: "privacy", label: "Privacy" },
  { id: "strict", label: "Strict: also block social widgets" },
  { id: "approved_only", label: "Approved only: allow just the hosts listed below" },
];

// One host per line or comma; blanks and repeats dropped.
export function hostList(text: string): string[] {
  return [
    ...new Set(
      text
        .split(/[\n,]/)
        .map((h) => h.trim())
        .filter(Boolean),
    ),
  ];
}

export function readNetworkGuard(transport: Transport): Promise<NetworkGuardConfig> {
  return transport.invoke("get_network_guard_config");
}

export async function saveNetworkGuard(
  db: SqlRunner,
  env: Env,
  transport: Transport,
  config: NetworkGuardConfig,
): Promise<void> {
  await setSetting(db, env, "network_guard", config);
  await transport.invoke("set_network_guard_config", { config });
}

// Downloads the newest rule bundle; the stored settings keep the bundle's details.
export async function refreshNetworkGuardBundle(
  db: SqlRunner,
  env: Env,
  transport: Transport,
): Promise<NetworkGuardConfig> {
  const result = await transport.invoke("refresh_network_guard_bundle");
  const config = { ...result.config, bundle_metadata: result.metadata };
  await setSetting(db, env, "network_guard", config);
  return config;
}
