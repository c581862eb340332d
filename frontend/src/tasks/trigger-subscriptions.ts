// The rows of extension trigger subscriptions: which task a connected app's trigger starts, with
// its config, cursor and health. Every change is announced to the window.
import type { Row, SqlRunner } from "../db";
import { parseJsonObject, type JsonObject } from "./records";
import { nonBlank, parseable } from "./trigger-events";

export type WindowEvent = (name: string, detail?: unknown) => void;

export const SUBSCRIPTIONS_CHANGED_EVENT = "veldraorlix:extension-trigger-subscriptions-changed";
export const EMAIL_PROVIDER_ID = "email";

// Whether the back-end's e-mail watcher checks subscriptions of this source (the page's polling
// leaves them); with `emailExtensionId`, only those of the e-mail provider's own extension.
export function checkedByEmailWatcher(
  source: { providerId: string; extensionId: string },
  emailExtensionId?: string,
): boolean {
  return source.providerId === EMAIL_PROVIDER_ID && (!emailExtensionId || source.extensionId === emailExtensionId);
}

export type HealthStatus = "ready" | "needs_setup" | "auth_expired" | "rate_limited" | "failing" | "paused";
export const HEALTH_STATUSES: HealthStatus[] = [
  "ready",
  "needs_setup",
  "auth_expired",
  "rate_limited",
  "failing",
  "paused",
];
export interface TriggerHealth {
  status: HealthStatus;
  checkedAt: string;
  message?: string;
  retryAfter?: string;
}

export interface TriggerSubscription {
  id: string;
  taskId: string;
  extensionId: string;
  providerId: string;
  triggerId: string;
  delivery: "polling";
  config: JsonObject;
  cursor: string | null;
  health: TriggerHealth | null;
  enabled: boolean;
  createdAt: string;
  updatedAt: string;
  lastCheckedAt: string | null;
  lastEventAt: string | null;
}

function rowToSubscription(r: Row): TriggerSubscription {
  const health = parseJsonObject(r.health_json);
  return {
    id: String(r.id),
    taskId: String(r.task_id),
    extensionId: String(r.extension_id),
    providerId: String(r.provider_id),
    triggerId: String(r.trigger_id),
    delivery: "polling",
    config: parseJsonObject(r.config_json),
    cursor: (r.cursor as string | null) ?? null,
    health: HEALTH_STATUSES.includes(health.status as HealthStatus) ? (health as unknown as TriggerHealth) : null,
    enabled: Number(r.enabled) === 1,
    createdAt: String(r.created_at),
    updatedAt: String(r.updated_at),
    lastCheckedAt: (r.last_checked_at as string | null) ?? null,
    lastEventAt: (r.last_event_at as string | null) ?? null,
  };
}

export interface SubscriptionInput {
  id: string;
  taskId: string;
  extensionId: string;
  providerId: string;
  triggerId: string;
  config?: JsonObject;
  cursor?: string | null;
  enabled?: boolean;
}

export type SubscriptionFilter = { extensionId?: string; providerId?: string; delivery?: string; enabled?: boolean };

export interface TriggerSubscriptionsOptions {
  now: () => Date;
  windowEvent?: WindowEvent;
  // The e-mail provider's extension id; its subscriptions are checked by the back-end.
  emailExtensionId?: string;
}

export class TriggerSubscriptions {
  private readonly now: () => Date;
  constructor(
    private readonly db: SqlRunner,
    private readonly opts: TriggerSubscriptionsOptions,
  ) {
    this.now = opts.now;
  }

  changed(): void {
    this.opts.windowEvent?.(SUBSCRIPTIONS_CHANGED_EVENT);
  }

  async upsertSubscription(input: SubscriptionInput): Promise<TriggerSubscription> {
    if (![input.id, input.taskId, input.extensionId, input.providerId, input.triggerId].every(nonBlank)) {
      throw new Error("Extension trigger subscriptions need task, extension, provider, and trigger IDs.");
    }
    const now = this.now().toISOString();
    await this.db.execute("DELETE FROM extension_trigger_subscriptions WHERE task_id = $1 AND id <> $2", [
      input.taskId,
      input.id,
    ]);
    await this.db.execute(
      `INSERT INTO extension_trigger_subscriptions (id, task_id, extension_id, provider_id, trigger_id, delivery, config_json, cursor, enabled, created_at, updated_at)
       VALUES ($1, $2, $3, $4, $5, 'polling', $6, $7, $8, $9, $9)
       ON CONFLICT(id) DO UPDATE SET task_id = excluded.task_id, extension_id = excluded.extension_id, provider_id = excluded.provider_id,
         trigger_id = excluded.trigger_id, config_json = excluded.config_json, cursor = COALESCE(excluded.cursor, cursor),
         enabled = excluded.enabled, updated_at = excluded.updated_at`,
      [
        input.id,
        input.taskId,
        input.extensionId,
        input.providerId,
        input.triggerId,
        JSON.stringify(input.config ?? {}),
        input.cursor ?? null,
        input.enabled === false ? 0 : 1,
        now,
      ],
    );
    const sub = await this.get(input.id);
    if (!sub) throw new Error("Failed to load extension trigger subscription.");
    this.changed();
    return sub;
  }

  async get(id: string): Promise<TriggerSubscription | null> {
    const rows = await this.db.select("SELECT * FROM extension_trigger_subscriptions WHERE id = $1", [id]);
    return rows.length ? rowToSubscription(rows[0]) : null;
  }

  async list(filter: SubscriptionFilter = {}): Promise<TriggerSubscription[]> {
    const where: string[] = [];
    const values: unknown[] = [];
    const add = (sql: string, v: unknown) => {
      values.push(v);
      where.push(sql.replace("?", `$${values.length}`));
    };
    if (filter.extensionId !== undefined) add("extension_id = ?", filter.extensionId);
    if (filter.providerId !== undefined) add("provider_id = ?", filter.providerId);
    if (filter.delivery !== undefined) add("delivery = ?", filter.delivery);
    if (filter.enabled !== undefined) add("enabled = ?", filter.enabled ? 1 : 0);
    const rows = await this.db.select(
      `SELECT * FROM extension_trigger_subscriptions ${where.length ? "WHERE " + where.join(" AND ") : ""}
       ORDER BY COALESCE(last_checked_at, created_at) ASC`,
      values,
    );
    return rows.map(rowToSubscription);
  }

  async hasEnabledSubscriptions(): Promise<boolean> {
    return (await this.db.select("SELECT 1 FROM extension_trigger_subscriptions WHERE enabled = 1 LIMIT 1")).length > 0;
  }

  // Whether the polling loop has anything to check: an enabled polling subscription that is not
  // the e-mail provider's (the back-end's e-mail watcher checks those).
  async hasPollingSubscriptions(): Promise<boolean> {
    const rows = await this.db.select(
      `SELECT 1 FROM extension_trigger_subscriptions WHERE enabled = 1 AND delivery = 'polling'
         AND NOT (provider_id = $1 AND ($2 IS NULL OR extension_id = $2)) LIMIT 1`,
      [EMAIL_PROVIDER_ID, this.opts.emailExtensionId ?? null],
    );
    return rows.length > 0;
  }

  async setHealth(id: string, health: TriggerHealth): Promise<void> {
    await this.db.execute(
      "UPDATE extension_trigger_subscriptions SET health_json = $2, updated_at = $3 WHERE id = $1",
      [id, JSON.stringify(health), this.now().toISOString()],
    );
    this.changed();
  }

  // The health an extension reports for one of its subscriptions.
  async setProviderHealth(
    extensionId: string,
    update: { providerId: string; subscriptionId: string; health: Partial<TriggerHealth> },
  ): Promise<void> {
    if (!HEALTH_STATUSES.includes(update.health.status as HealthStatus))
      throw new Error("Trigger health updates need a supported status.");
    const sub = await this.get(update.subscriptionId);
    if (!sub || sub.extensionId !== extensionId || sub.providerId !== update.providerId) return;
    const health: TriggerHealth = { status: update.health.status as HealthStatus, checkedAt: this.now().toISOString() };
    if (nonBlank(update.health.message)) health.message = update.health.message;
    if (parseable(update.health.retryAfter)) health.retryAfter = update.health.retryAfter;
    await this.setHealth(sub.id, health);
  }

  // The trigger source of an extension became unavailable: its subscriptions and tasks pause.
  async pauseExtension(extensionId: string, health: { status: HealthStatus; message?: string }): Promise<void> {
    const now = this.now().toISOString();
    const subs = await this.list({ extensionId });
    const stored: TriggerHealth = {
      status: health.status,
      checkedAt: now,
      ...(health.message ? { message: health.message } : {}),
    };
    for (const s of subs) {
      await this.db.execute(
        "UPDATE extension_trigger_subscriptions SET enabled = 0, health_json = $2, updated_at = $3 WHERE id = $1",
        [s.id, JSON.stringify(stored), now],
      );
      await this.db.execute(
        "UPDATE scheduled_jobs SET enabled = 0, next_run_at = NULL, last_error = $2, updated_at = $3 WHERE id = $1",
        [s.taskId, health.message || "This task is paused because its trigger is unavailable.", now],
      );
    }
    if (subs.length) this.changed();
  }

  // Whether the back-end's e-mail watcher checks this subscription (the polling pass leaves it).
  checkedByBackEnd(sub: TriggerSubscription): boolean {
    return checkedByEmailWatcher(sub, this.opts.emailExtensionId);
  }

  // A check that failed: its health, the cursor kept.
  async recordFailedCheck(id: string, health: TriggerHealth, checkedAt: string): Promise<void> {
    await this.db.execute(
      "UPDATE extension_trigger_subscriptions SET health_json = $2, last_checked_at = $3, updated_at = $3 WHERE id = $1",
      [id, JSON.stringify(health), checkedAt],
    );
  }

  // A check that succeeded: its health, and the provider's next cursor when it gave one.
  async recordCheck(
    id: string,
    cursor: { next: unknown } | null,
    health: TriggerHealth,
    checkedAt: string,
  ): Promise<void> {
    await this.db.execute(
      `UPDATE extension_trigger_subscriptions SET cursor = CASE WHEN $2 THEN $3 ELSE cursor END, health_json = $4,
         last_checked_at = $5, updated_at = $5 WHERE id = $1`,
      [id, cursor ? 1 : 0, cursor ? cursor.next : null, JSON.stringify(health), checkedAt],
    );
  }

  async recordEvent(id: string, occurredAt: string): Promise<void> {
    await this.db.execute("UPDATE extension_trigger_subscriptions SET last_event_at = $2 WHERE id = $1", [
      id,
      occurredAt,
    ]);
  }
}
