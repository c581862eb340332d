// What the Phone and Remote Access page keeps between visits.
import { getSetting, setSetting, type SqlRunner } from "../db";
import type { Env } from "../platform";

const SETTING_RELAY = "remote_relay_form";
const SETTING_DIRECT = "veldra_orlix_remote_direct_sharing_enabled";

// The relay's address and this computer's registration; the token is never kept.
export interface SavedRelayForm {
  serverUrl: string;
  deviceId: string;
  name: string;
}

export async function readRelayForm(db: SqlRunner): Promise<Partial<SavedRelayForm> | null> {
  return getSetting<Partial<SavedRelayForm>>(db, SETTING_RELAY);
}

export async function saveRelayForm(db: SqlRunner, env: Env, form: SavedRelayForm): Promise<void> {
  await setSetting(db, env, SETTING_RELAY, form);
}

export async function saveDirectSharing(db: SqlRunner, env: Env, on: boolean): Promise<void> {
  await setSetting(db, env, SETTING_DIRECT, on);
}
