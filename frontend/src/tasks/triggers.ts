// Connected-app ("extension") trigger intake: the trigger providers, the subscription rows, event
// validation, de-duplication, rate limiting, the polling pass, and one queued dispatch per
// accepted event.
import { textOf, type AnswerOf } from "../contract";
import { Validator, type Schema } from "@cfworker/json-schema";
import type { Row, SqlRunner } from "../db";
import type { Transport } from "../platform";
import { isObject, jsonDataOnly, parseJsonObject, type JsonObject } from "./records";

// ---- providers ----

export interface TriggerDefinition {
  id: string;
  name: string;
  description?: string;
  delivery: string[];
  configSchema?: Schema;
  eventSchema?: Schema;
  defaultPolicy?: { maxRunsPerHour?: number; notifyOnFailure?: boolean };
}

export interface TriggerProvider {
  id: string;
  name: string;
  description?: string;
  extensionId: string;
  extensionName: string;
  source: "manifest" | "runtime";
  triggers: TriggerDefinition[];
  // A runtime provider's check of one subscription (the extension runtime's trigger check).
  check?: (request: CheckRequest) => Promise<unknown>;
}

export const TRIGGER_RUNTIME_UNAVAILABLE = "Connected app trigger runtime is unavailable.";

export interface ExtensionInfo {
  id: string;
  name: string;
  active: boolean;
  permissions: string[];
  manifest?: {
    contributes?: { triggerProviders?: Array<Omit<TriggerProvider, "extensionId" | "extensionName" | "source">> };
  };
}

export const PROVIDERS_CHANGED_EVENT = "veldraorlix:extension-trigger-providers-changed";
export const SUBSCRIPTIONS_CHANGED_EVENT = "veldraorlix:extension-trigger-subscriptions-changed";
const PROVIDE_PERMISSION = "triggers.provide";

export const providerKey = (extensionId: string, providerId: string) => `${extensionId}:${providerId}`;

export type WindowEvent = (name: string, detail?: unknown) => void;

export class TriggerProviderRegistry {
  private readonly runtime = new Map<string, TriggerProvider>();
  private readonly listeners = new Set<() => void>();
  private announced = false;
  private cache: { runtimeVersion: number; extensions: ExtensionInfo[]; list: TriggerProvider[] } | null = null;
  private runtimeVersion = 0;
  constructor(private readonly windowEvent?: WindowEvent) {}

  register(
    extension: ExtensionInfo,
    provider: Omit<TriggerProvider, "extensionId" | "extensionName" | "source">,
  ): () => void {
    if (!extension.active || !extension.permissions.includes(PROVIDE_PERMISSION)) {
      throw new Error("This extension is not allowed to add task trigger sources.");
    }
    const key = providerKey(extension.id, provider.id);
    const entry: TriggerProvider = {
      ...provider,
      extensionId: extension.id,
      extensionName: extension.name,
      source: "runtime",
    };
    this.runtime.set(key, entry);
    this.changed();
    return () => {
      if (this.runtime.get(key) === entry) {
        this.runtime.delete(key);
        this.changed();
      }
    };
  }

  listRuntime(): TriggerProvider[] {
    return [...this.runtime.values()];
  }

  // Whether a registered provider can check subscriptions (the polling loop runs only then).
  canCheck(): boolean {
    return this.listRuntime().some((p) => typeof p.check === "function");
  }

  // Hands a subscription's check to the runtime provider that owns it.
  runCheck(request: CheckRequest): Promise<unknown> {
    const p = this.runtime.get(providerKey(request.subscription.extensionId, request.subscription.providerId));
    if (!p?.check) return Promise.reject(new Error(TRIGGER_RUNTIME_UNAVAILABLE));
    return p.check(request);
  }

  listManifest(extensions: ExtensionInfo[]): TriggerProvider[] {
    return extensions
      .filter((e) => e.active && e.permissions.includes(PROVIDE_PERMISSION))
      .flatMap((e) =>
        (e.manifest?.contributes?.triggerProviders ?? []).map((p) => ({
          ...p,
          extensionId: e.id,
          extensionName: e.name,
          source: "manifest" as const,
        })),
      );
  }

  // Manifest and runtime providers merged by key (runtime wins), sorted by name, extension name, id.
  list(extensions: ExtensionInfo[]): TriggerProvider[] {
    if (this.cache && this.cache.runtimeVersion === this.runtimeVersion && this.cache.extensions === extensions)
      return this.cache.list;
    const merged = new Map<string, TriggerProvider>();
    for (const p of this.listManifest(extensions)) merged.set(providerKey(p.extensionId, p.id), p);
    for (const p of this.listRuntime()) merged.set(providerKey(p.extensionId, p.id), p);
    const list = [...merged.values()].sort(
      (a, b) =>
        a.name.localeCompare(b.name) || a.extensionName.localeCompare(b.extensionName) || a.id.localeCompare(b.id),
    );
    this.cache = { runtimeVersion: this.runtimeVersion, extensions, list };
    return list;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Announced once per turn of the event loop however many changes it held.
  private changed(): void {
    this.runtimeVersion++;
    if (this.announced) return;
    this.announced = true;
    queueMicrotask(() => {
      this.announced = false;
      for (const l of [...this.listeners]) l();
      this.windowEvent?.(PROVIDERS_CHANGED_EVENT);
    });
  }
}

// ---- events ----

export interface TriggerEvent {
  providerId: string;
  triggerId: string;
  subscriptionId: string;
  dedupeKey: string;
  occurredAt: string;
  receivedAt?: string;
  title: string;
  summary?: string;
  source?: { label: string; url: string };
  data: JsonObject;
  links?: Array<{ label: string; url: string }>;
}

export const MAX_EVENT_BYTES = 64 * 1024;
const UNUSABLE = "This trigger sent data Veldra could not use.";

const nonBlank = (v: unknown): v is string => typeof v === "string" && v.trim().length > 0;
const parseable = (v: unknown) => nonBlank(v) && !Number.isNaN(Date.parse(v));

// Checks and shapes one reported event; the error is the refusal's message.
export function parseTriggerEvent(raw: unknown): { event: TriggerEvent } | { error: string } {
  if (!isObject(raw)) return { error: "The trigger event is missing required fields." };
  const r = raw;
  const required = ["providerId", "triggerId", "subscriptionId", "dedupeKey", "title"].every((k) => nonBlank(r[k]));
  if (
    !required ||
    !parseable(r.occurredAt) ||
    (r.receivedAt !== undefined && !parseable(r.receivedAt)) ||
    !isObject(r.data)
  ) {
    return { error: "The trigger event is missing required fields." };
  }
  const data = jsonDataOnly(r.data) as JsonObject;
  const event: TriggerEvent = {
    providerId: String(r.providerId),
    triggerId: String(r.triggerId),
    subscriptionId: String(r.subscriptionId),
    dedupeKey: String(r.dedupeKey),
    occurredAt: String(r.occurredAt),
    title: String(r.title),
    data,
  };
  if (r.receivedAt !== undefined) event.receivedAt = textOf(r.receivedAt);
  if (nonBlank(r.summary)) event.summary = r.summary;
  if (isObject(r.source) && nonBlank(r.source.label) && nonBlank(r.source.url))
    event.source = { label: r.source.label, url: r.source.url };
  if (Array.isArray(r.links)) {
    event.links = r.links
      .filter((l): l is { label: string; url: string } => isObject(l) && nonBlank(l.label) && nonBlank(l.url))
      .slice(0, 10)
      .map((l) => ({ label: l.label, url: l.url }));
  }
  if (new TextEncoder().encode(JSON.stringify(event)).length > MAX_EVENT_BYTES)
    return { error: "The trigger event is too large." };
  return { event };
}

export function validateAgainstSchema(schema: Schema | undefined, value: unknown): string | null {
  if (!schema) return null;
  const result = new Validator(schema, "2020-12", false).validate(value);
  if (result.valid) return null;
  return result.errors[0]?.error || "The trigger event did not match its schema.";
}

// ---- subscriptions ----

export type HealthStatus = "ready" | "needs_setup" | "auth_expired" | "rate_limited" | "failing" | "paused";
const HEALTH_STATUSES: HealthStatus[] = ["ready", "needs_setup", "auth_expired", "rate_limited", "failing", "paused"];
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

export const DEDUPE_MINUTES = 10_080;
export const DEFAULT_MAX_RUNS_PER_HOUR = 20;
export const MAX_EVENTS_PER_CHECK = 25;
export const CHECK_DEADLINE_MS = 30_000;
export const EMAIL_PROVIDER_ID = "email";

export type EmissionResult =
  | { accepted: true; runId: string }
  | { accepted: true; deduped: true }
  | {
      accepted: false;
      code: "schema_invalid" | "subscription_disabled" | "permission_missing" | "rate_limited";
      message: string;
    };

export interface CheckRequest {
  subscription: TriggerSubscription;
  cursor: string | null;
  since: string | null;
  maxEvents: number;
  deadlineMs: number;
}

export interface TriggerIntakeOptions {
  now?: () => Date;
  newId?: () => string;
  windowEvent?: WindowEvent;
  // Hands a queued dispatch to the run processor (`scheduled-jobs:dispatch-ready`).
  announceDispatch?: (dispatchId: string) => void | Promise<void>;
  // The e-mail provider's extension id; its subscriptions are checked by the back-end.
  emailExtensionId?: string;
}

export class TriggerIntake {
  private readonly now: () => Date;
  private readonly newId: () => string;
  constructor(
    private readonly db: SqlRunner,
    private readonly opts: TriggerIntakeOptions = {},
  ) {
    this.now = opts.now ?? (() => new Date());
    this.newId = opts.newId ?? (() => crypto.randomUUID());
  }

  private changed(): void {
    this.opts.windowEvent?.(SUBSCRIPTIONS_CHANGED_EVENT);
  }

  async upsertSubscription(input: {
    id: string;
    taskId: string;
    extensionId: string;
    providerId: string;
    triggerId: string;
    config?: JsonObject;
    cursor?: string | null;
    enabled?: boolean;
  }): Promise<TriggerSubscription> {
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

  async list(
    filter: { extensionId?: string; providerId?: string; delivery?: string; enabled?: boolean } = {},
  ): Promise<TriggerSubscription[]> {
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

  async countRecentRuns(taskId: string): Promise<number> {
    const since = new Date(this.now().getTime() - 60 * 60_000).toISOString();
    const rows = await this.db.select<{ n: number }>(
      `SELECT count(*) AS n FROM scheduled_job_dispatches
       WHERE job_id = $1 AND origin_kind = 'extension.trigger' AND status <> 'cancelled' AND created_at >= $2`,
      [taskId, since],
    );
    return Number(rows[0]?.n ?? 0);
  }

  private async pruneDedupe(): Promise<void> {
    await this.db.execute("DELETE FROM extension_trigger_dedupe WHERE expires_at <= $1", [this.now().toISOString()]);
  }

  async emit(input: {
    extensionId: string;
    event: unknown;
    triggerProviders: TriggerProvider[];
  }): Promise<EmissionResult> {
    const parsed = parseTriggerEvent(input.event);
    if ("error" in parsed) return { accepted: false, code: "schema_invalid", message: parsed.error };
    const event = parsed.event;
    const sub = await this.get(event.subscriptionId);
    if (
      !sub ||
      sub.extensionId !== input.extensionId ||
      sub.providerId !== event.providerId ||
      sub.triggerId !== event.triggerId
    ) {
      return {
        accepted: false,
        code: "subscription_disabled",
        message: "This trigger is not connected to an enabled task.",
      };
    }
    if (!sub.enabled) return { accepted: false, code: "subscription_disabled", message: "This trigger is paused." };
    const jobs = await this.db.select("SELECT * FROM scheduled_jobs WHERE id = $1", [sub.taskId]);
    const job = jobs[0];
    if (!job || Number(job.enabled) !== 1 || job.trigger_kind !== "extension.trigger") {
      return { accepted: false, code: "subscription_disabled", message: "This task is paused or unavailable." };
    }
    const provider = input.triggerProviders.find(
      (p) => p.extensionId === input.extensionId && p.id === event.providerId,
    );
    const trigger = provider?.triggers.find((t) => t.id === event.triggerId);
    if (!provider || !trigger)
      return { accepted: false, code: "permission_missing", message: "This trigger source needs review." };

    const schemaError = validateAgainstSchema(trigger.eventSchema, event.data);
    if (schemaError) {
      await this.setHealth(sub.id, { status: "failing", checkedAt: this.now().toISOString(), message: UNUSABLE });
      return { accepted: false, code: "schema_invalid", message: schemaError };
    }

    await this.pruneDedupe();
    const known = await this.db.select(
      "SELECT 1 FROM extension_trigger_dedupe WHERE subscription_id = $1 AND dedupe_key = $2",
      [sub.id, event.dedupeKey],
    );
    if (known.length) return { accepted: true, deduped: true };

    const policy = parseJsonObject(job.policy_json);
    const limit =
      typeof policy.maxRunsPerHour === "number" && policy.maxRunsPerHour > 0
        ? policy.maxRunsPerHour
        : (trigger.defaultPolicy?.maxRunsPerHour ?? DEFAULT_MAX_RUNS_PER_HOUR);
    if ((await this.countRecentRuns(sub.taskId)) >= limit) {
      return {
        accepted: false,
        code: "rate_limited",
        message: "This trigger is running too often. Veldra will try again later.",
      };
    }

    const now = this.now();
    const remembered = await this.db.execute(
      "INSERT OR IGNORE INTO extension_trigger_dedupe (subscription_id, dedupe_key, received_at, expires_at) VALUES ($1, $2, $3, $4)",
      [sub.id, event.dedupeKey, now.toISOString(), new Date(now.getTime() + DEDUPE_MINUTES * 60_000).toISOString()],
    );
    if (remembered.rowsAffected === 0) return { accepted: true, deduped: true };

    const runId = this.newId();
    const triggerEvent = {
      kind: "extension.trigger",
      providerId: provider.id,
      providerName: provider.name,
      triggerId: trigger.id,
      triggerName: trigger.name,
      subscriptionId: sub.id,
      externalEvent: event,
      triggeredAt: now.toISOString(),
    };
    // One dispatch per task and slot: events of the same instant take the following milliseconds.
    const latest = await this.db.select<{ at: string | null }>(
      "SELECT MAX(scheduled_for) AS at FROM scheduled_job_dispatches WHERE job_id = $1 AND scheduled_for >= $2",
      [job.id, now.toISOString()],
    );
    const slot = latest[0]?.at ? new Date(Date.parse(latest[0].at) + 1).toISOString() : now.toISOString();
    try {
      await this.db.execute(
        `INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, resource_kind, resource_id, payload_json, origin_kind,
           trigger_kind, trigger_event_json, summary, scheduled_for, status, created_at, updated_at)
         VALUES ($1, $2, $3, $4, $5, $6, $7, 'extension.trigger', 'extension.trigger', $8, $9, $10, 'pending', $11, $11)`,
        [
          runId,
          job.id,
          job.label,
          job.job_kind,
          job.resource_kind ?? null,
          job.resource_id ?? null,
          job.payload_json ?? "{}",
          JSON.stringify(triggerEvent),
          event.summary ?? event.title,
          slot,
          now.toISOString(),
        ],
      );
    } catch (err) {
      // Forget the key so the provider's next report of this event is not lost.
      await this.db
        .execute("DELETE FROM extension_trigger_dedupe WHERE subscription_id = $1 AND dedupe_key = $2", [
          sub.id,
          event.dedupeKey,
        ])
        .catch(() => {});
      throw err;
    }
    await this.db.execute("UPDATE extension_trigger_subscriptions SET last_event_at = $2 WHERE id = $1", [
      sub.id,
      event.occurredAt,
    ]);
    this.changed();
    try {
      await this.opts.announceDispatch?.(runId);
    } catch {
      // The processor also picks pending dispatches up on its own pass.
    }
    return { accepted: true, runId };
  }

  // One polling pass over the enabled polling subscriptions.
  async poll(input: {
    runCheck: (req: CheckRequest) => Promise<unknown>;
    listProviders: () => TriggerProvider[] | Promise<TriggerProvider[]>;
  }): Promise<{ checked: number; emitted: number; failed: Array<{ subscriptionId: string; message: string }> }> {
    const out = { checked: 0, emitted: 0, failed: [] as Array<{ subscriptionId: string; message: string }> };
    const now = this.now();
    let providers: TriggerProvider[] | null = null;
    for (const sub of await this.list({ delivery: "polling", enabled: true })) {
      if (
        sub.providerId === EMAIL_PROVIDER_ID &&
        (!this.opts.emailExtensionId || sub.extensionId === this.opts.emailExtensionId)
      )
        continue;
      if (sub.health?.retryAfter && Date.parse(sub.health.retryAfter) > now.getTime()) continue;
      out.checked++;
      const checkedAt = this.now().toISOString();
      try {
        const response = parseJsonObject(
          await input.runCheck({
            subscription: sub,
            cursor: sub.cursor,
            since: sub.lastCheckedAt,
            maxEvents: MAX_EVENTS_PER_CHECK,
            deadlineMs: CHECK_DEADLINE_MS,
          }),
        );
        const rawEvents = Array.isArray(response.events) ? response.events : [];
        const valid: unknown[] = [];
        let invalid = 0;
        for (const e of rawEvents) {
          if ("event" in parseTriggerEvent(e)) {
            if (valid.length < MAX_EVENTS_PER_CHECK) valid.push(e);
          } else invalid++;
        }
        let failing: TriggerHealth | null = invalid ? { status: "failing", checkedAt, message: UNUSABLE } : null;
        for (const e of valid) {
          providers ??= await input.listProviders();
          const result = await this.emit({ extensionId: sub.extensionId, event: e, triggerProviders: providers });
          if (result.accepted) {
            if (!("deduped" in result)) out.emitted++;
          } else {
            failing = {
              status: result.code === "rate_limited" ? "rate_limited" : "failing",
              checkedAt,
              message: result.message || UNUSABLE,
            };
          }
        }
        if (failing) {
          await this.db.execute(
            "UPDATE extension_trigger_subscriptions SET health_json = $2, last_checked_at = $3, updated_at = $3 WHERE id = $1",
            [sub.id, JSON.stringify(failing), checkedAt],
          );
          out.failed.push({ subscriptionId: sub.id, message: failing.message ?? UNUSABLE });
        } else {
          const cursorGiven =
            "nextCursor" in response && (response.nextCursor === null || nonBlank(response.nextCursor));
          const h = parseJsonObject(response.health);
          const health: TriggerHealth = HEALTH_STATUSES.includes(h.status as HealthStatus)
            ? ({ ...h, checkedAt } as TriggerHealth)
            : { status: "ready", checkedAt };
          await this.db.execute(
            `UPDATE extension_trigger_subscriptions SET cursor = CASE WHEN $2 THEN $3 ELSE cursor END, health_json = $4,
               last_checked_at = $5, updated_at = $5 WHERE id = $1`,
            [sub.id, cursorGiven ? 1 : 0, cursorGiven ? response.nextCursor : null, JSON.stringify(health), checkedAt],
          );
        }
      } catch (err) {
        const message = err instanceof Error ? err.message : String(err);
        await this.db.execute(
          "UPDATE extension_trigger_subscriptions SET health_json = $2, last_checked_at = $3, updated_at = $3 WHERE id = $1",
          [
            sub.id,
            JSON.stringify({
              status: "failing",
              checkedAt,
              message: "This trigger could not be checked. Veldra will try again later.",
            }),
            checkedAt,
          ],
        );
        out.failed.push({ subscriptionId: sub.id, message });
      }
      this.changed();
    }
    return out;
  }
}

// ---- the e-mail provider ----

export interface WatchableAccount {
  id: string;
  address: string;
}

export function emailTriggerProvider(extensionPrefix: string, accounts: WatchableAccount[]): TriggerProvider | null {
  if (accounts.length === 0) return null;
  const common = {
    accountId: {
      type: "string",
      title: "Account",
      oneOf: accounts.map((a) => ({ const: a.id, title: a.address })),
      default: accounts[0].id,
    },
    folder: { type: "string", title: "Folder", default: "INBOX" },
  };
  const sender = (description: string) => ({ type: "string", title: "From", description });
  const subjectContains = { type: "string", title: "Subject contains" };
  const eventSchema: Schema = {
    type: "object",
    required: ["accountId", "folder", "messageKey", "sender", "subject"],
    properties: {
      accountId: { type: "string" },
      folder: { type: "string" },
      messageKey: { type: "string" },
      sender: { type: "string" },
      subject: { type: "string" },
      hasAttachments: { type: "boolean" },
      untrusted: { const: true },
    },
  };
  const trig = (
    id: string,
    name: string,
    description: string,
    required: string[],
    extra: Record<string, unknown> = {},
  ): TriggerDefinition => ({
    id,
    name,
    description,
    delivery: ["polling"],
    configSchema: { type: "object", required, properties: { ...common, ...extra } as Record<string, Schema> },
    eventSchema,
    defaultPolicy: { maxRunsPerHour: 20, notifyOnFailure: true },
  });
  return {
    id: EMAIL_PROVIDER_ID,
    name: "Email",
    description: "Start a task when matching email arrives.",
    extensionId: `${extensionPrefix}.email`,
    extensionName: "Email",
    source: "runtime",
    triggers: [
      trig("new_email", "New email", "Runs when a new email arrives.", ["accountId"]),
      trig(
        "new_email_from",
        "New email from",
        "Runs when email arrives from an address or domain.",
        ["accountId", "sender"],
        {
          sender: sender("Email address or domain."),
        },
      ),
      trig(
        "subject_contains",
        "Subject contains",
        "Runs when a new email subject contains specific text.",
        ["accountId", "subjectContains"],
        {
          subjectContains,
        },
      ),
      trig("email_with_attachments", "Email with attachments", "Runs when a new email has one or more attachments.", [
        "accountId",
      ]),
      trig("new_email_in_folder", "New email in folder", "Runs when a new email arrives in a mailbox folder.", [
        "accountId",
        "folder",
      ]),
      trig(
        "new_matching_email",
        "New email matching filters",
        "Runs when a new email matches all selected filters.",
        ["accountId"],
        {
          sender: sender("Email address or domain. Leave blank for anyone."),
          subjectContains,
          mustHaveAttachments: { type: "boolean", title: "Only email with attachments", default: false },
        },
      ),
    ],
  };
}

// ---- what the editor offers ----

// The maker's reverse-DNS prefix; the back-end's e-mail watcher uses the same one.
export const MAKER_PREFIX = "org.veldra";
export const EMAIL_EXTENSION_ID = `${MAKER_PREFIX}.email`;

type EmailStatus = AnswerOf<"email_service_status">;

// The accounts a trigger may watch: connection ready and the watch capability granted.
export function watchableAccounts(status: EmailStatus | null | undefined): WatchableAccount[] {
  if (!status?.installed) return [];
  return status.accounts
    .filter((a) => a.connection === "ready" && a.capabilities.includes("watch") && nonBlank(a.id))
    .map((a) => ({ id: a.id, address: nonBlank(a.address) ? a.address : a.id }));
}

// The providers a task may use now: the e-mail provider while the e-mail service can watch an
// account, and the registered ones. A failing e-mail status only leaves the e-mail provider out.
export async function offeredTriggerProviders(
  transport: Pick<Transport, "invoke">,
  registry: TriggerProviderRegistry,
  extensions: ExtensionInfo[] = [],
): Promise<TriggerProvider[]> {
  const status = await transport.invoke("email_service_status", {}).catch(() => null);
  const email = emailTriggerProvider(MAKER_PREFIX, watchableAccounts(status));
  const others = registry
    .list(extensions)
    .filter((p) => !(email && p.extensionId === email.extensionId && p.id === email.id));
  return email
    ? [email, ...others].sort(
        (a, b) =>
          a.name.localeCompare(b.name) || a.extensionName.localeCompare(b.extensionName) || a.id.localeCompare(b.id),
      )
    : others;
}

// ---- the polling loop ----

export const POLL_INTERVAL_MS = 60_000;
export const FIRST_POLL_DELAY_MS = 2_000;
export const MAX_POLL_BACKOFF_MS = 15 * 60_000;

export interface PollerTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

export interface PollerSource {
  // Whether some provider can run checks now.
  canCheck(): boolean;
  runCheck(request: CheckRequest): Promise<unknown>;
  listProviders(): TriggerProvider[] | Promise<TriggerProvider[]>;
}

export type PassResult = {
  checked: number;
  emitted: number;
  failed: Array<{ subscriptionId: string; message: string }>;
};

// Runs polling passes while a provider can run checks and an enabled polling subscription exists:
// the first soon after it is needed, then one a minute. A pass never overlaps the previous one;
// after a pass that failed throughout, the wait doubles (up to 15 minutes) until one succeeds.
export class TriggerPoller {
  private timer: unknown = null;
  private running: Promise<PassResult | null> | null = null;
  private activeFlag = false;
  private failures = 0;
  private refreshing: Promise<void> = Promise.resolve();
  constructor(
    private readonly intake: Pick<TriggerIntake, "poll" | "hasPollingSubscriptions">,
    private readonly timers: PollerTimers,
    private readonly source: PollerSource,
    private readonly opts: {
      // The extension event `tasks.triggers.checked`.
      publish?: (event: "tasks.triggers.checked", detail: { checked: number; emitted: number; failed: number }) => void;
      log?: (message: string, context?: unknown) => void;
    } = {},
  ) {}

  get active(): boolean {
    return this.activeFlag;
  }

  // The wait before the next pass.
  get nextDelay(): number {
    return Math.min(POLL_INTERVAL_MS * 2 ** this.failures, MAX_POLL_BACKOFF_MS);
  }

  private async wanted(): Promise<boolean> {
    if (!this.source.canCheck()) return false;
    try {
      return await this.intake.hasPollingSubscriptions();
    } catch (err) {
      this.opts.log?.("Extension trigger checks failed.", { error: String(err) });
      return this.activeFlag;
    }
  }

  // Starts or stops the loop after subscriptions or providers changed. Calls are serialised.
  refresh(): Promise<void> {
    this.refreshing = this.refreshing
      .then(async () => {
        const want = await this.wanted();
        if (want && !this.activeFlag) {
          this.activeFlag = true;
          this.failures = 0;
          this.schedule(FIRST_POLL_DELAY_MS);
        } else if (!want && this.activeFlag) {
          this.stop();
        }
      })
      .catch((err) => this.opts.log?.("Extension trigger checks failed.", { error: String(err) }));
    return this.refreshing;
  }

  stop(): void {
    this.activeFlag = false;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(ms: number): void {
    if (!this.activeFlag) return;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      void this.pass().then(async () => {
        if (!this.activeFlag || this.timer !== null) return;
        if (await this.wanted()) this.schedule(this.nextDelay);
        else this.stop();
      });
    }, ms);
  }

  // One pass, unless one is still running (then that one's result).
  pass(): Promise<PassResult | null> {
    if (this.running) return this.running;
    this.running = (async () => {
      try {
        const r = await this.intake.poll({
          runCheck: (req) => this.source.runCheck(req),
          listProviders: () => this.source.listProviders(),
        });
        if (r.emitted > 0 || r.failed.length > 0)
          this.opts.publish?.("tasks.triggers.checked", {
            checked: r.checked,
            emitted: r.emitted,
            failed: r.failed.length,
          });
        if (r.failed.length) this.opts.log?.("Extension trigger checks failed.", { failed: r.failed });
        this.failures = r.checked > 0 && r.failed.length >= r.checked ? Math.min(this.failures + 1, 10) : 0;
        return r;
      } catch (err) {
        this.failures = Math.min(this.failures + 1, 10);
        this.opts.log?.("Extension trigger checks failed.", { error: String(err) });
        return null;
      }
    })().finally(() => {
      this.running = null;
    });
    return this.running;
  }
}

// The runtime provider registry of this window: an extension platform registers its providers
// (with their `check`) here, and the task runtime's polling loop follows it.
export const triggerProviders = new TriggerProviderRegistry((name, detail) => {
  if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent(name, { detail }));
});
