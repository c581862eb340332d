// Connected-app ("extension") trigger intake: the trigger providers, event validation
// (`trigger-events.ts`), the subscription rows (`trigger-subscriptions.ts`), de-duplication and
// rate limiting with one queued dispatch per accepted event (`trigger-runs.ts`), and the polling
// pass and its loop.
import { type AnswerOf } from "../contract";
import type { SqlRunner } from "../db";
import type { Transport } from "../platform";
import type { Schema } from "@cfworker/json-schema";
import { parseJsonObject } from "./records";
import { nonBlank, parseTriggerEvent, UNUSABLE, validateAgainstSchema } from "./trigger-events";
import { DEFAULT_MAX_RUNS_PER_HOUR, TriggerRunQueue } from "./trigger-runs";
import {
  EMAIL_PROVIDER_ID,
  HEALTH_STATUSES,
  TriggerSubscriptions,
  type HealthStatus,
  type TriggerHealth,
  type TriggerSubscription,
  type WindowEvent,
} from "./trigger-subscriptions";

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
const PROVIDE_PERMISSION = "triggers.provide";

export const providerKey = (extensionId: string, providerId: string) => `${extensionId}:${providerId}`;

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

// ---- intake ----

export const MAX_EVENTS_PER_CHECK = 25;
export const CHECK_DEADLINE_MS = 30_000;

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
  // The subscription rows and the queue of accepted events' runs; callers read and change
  // subscriptions and count runs through these parts.
  readonly subscriptions: TriggerSubscriptions;
  readonly runs: TriggerRunQueue;
  constructor(
    db: SqlRunner,
    private readonly opts: TriggerIntakeOptions = {},
  ) {
    this.now = opts.now ?? (() => new Date());
    this.newId = opts.newId ?? (() => crypto.randomUUID());
    this.subscriptions = new TriggerSubscriptions(db, {
      now: this.now,
      windowEvent: opts.windowEvent,
      emailExtensionId: opts.emailExtensionId,
    });
    this.runs = new TriggerRunQueue(db, this.now);
  }

  async emit(input: {
    extensionId: string;
    event: unknown;
    triggerProviders: TriggerProvider[];
  }): Promise<EmissionResult> {
    const parsed = parseTriggerEvent(input.event);
    if ("error" in parsed) return { accepted: false, code: "schema_invalid", message: parsed.error };
    const event = parsed.event;
    const sub = await this.subscriptions.get(event.subscriptionId);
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
    const job = await this.runs.task(sub.taskId);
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
      await this.subscriptions.setHealth(sub.id, {
        status: "failing",
        checkedAt: this.now().toISOString(),
        message: UNUSABLE,
      });
      return { accepted: false, code: "schema_invalid", message: schemaError };
    }

    if (await this.runs.seen(sub.id, event.dedupeKey)) return { accepted: true, deduped: true };

    const policy = parseJsonObject(job.policy_json);
    const limit =
      typeof policy.maxRunsPerHour === "number" && policy.maxRunsPerHour > 0
        ? policy.maxRunsPerHour
        : (trigger.defaultPolicy?.maxRunsPerHour ?? DEFAULT_MAX_RUNS_PER_HOUR);
    if ((await this.runs.countRecentRuns(sub.taskId)) >= limit) {
      return {
        accepted: false,
        code: "rate_limited",
        message: "This trigger is running too often. Veldra will try again later.",
      };
    }

    const now = this.now();
    if (!(await this.runs.remember(sub.id, event.dedupeKey, now))) return { accepted: true, deduped: true };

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
    await this.runs.queue({
      runId,
      job,
      triggerEvent,
      summary: event.summary ?? event.title,
      dedupe: { subscriptionId: sub.id, dedupeKey: event.dedupeKey },
      now,
    });
    await this.subscriptions.recordEvent(sub.id, event.occurredAt);
    this.subscriptions.changed();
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
    for (const sub of await this.subscriptions.list({ delivery: "polling", enabled: true })) {
      if (this.subscriptions.checkedByBackEnd(sub)) continue;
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
          await this.subscriptions.recordFailedCheck(sub.id, failing, checkedAt);
          out.failed.push({ subscriptionId: sub.id, message: failing.message ?? UNUSABLE });
        } else {
          const cursorGiven =
            "nextCursor" in response && (response.nextCursor === null || nonBlank(response.nextCursor));
          const h = parseJsonObject(response.health);
          const health: TriggerHealth = HEALTH_STATUSES.includes(h.status as HealthStatus)
            ? ({ ...h, checkedAt } as TriggerHealth)
            : { status: "ready", checkedAt };
          await this.subscriptions.recordCheck(
            sub.id,
            cursorGiven ? { next: response.nextCursor } : null,
            health,
            checkedAt,
          );
        }
      } catch (err) {
        const message = err instanceof Error ? err.message : String(err);
        await this.subscriptions.recordFailedCheck(
          sub.id,
          { status: "failing", checkedAt, message: "This trigger could not be checked. Veldra will try again later." },
          checkedAt,
        );
        out.failed.push({ subscriptionId: sub.id, message });
      }
      this.subscriptions.changed();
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
    private readonly intake: Pick<TriggerIntake, "poll"> & {
      subscriptions: Pick<TriggerSubscriptions, "hasPollingSubscriptions">;
    },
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
      return await this.intake.subscriptions.hasPollingSubscriptions();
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
