// Where a finished run goes: the destination list of a task, template rendering, and one
// recorded delivery attempt per destination.
import { textOf } from "../contract";
import { NOW_SQL, SqlSession, type Row, type SqlRunner } from "../db";
import { queueDeliveryText, type OutboxWriter } from "../outbox";
import type { Transport } from "../platform";
import type { ScheduledJobArtifact } from "./artifact";
import { notificationText } from "./notification-text";
import { isObject, parseJsonObject, type JsonObject } from "./records";

export type DestinationKind = "in_app" | "desktop_notification" | "channel" | "email" | "mcp_tool";

export interface Destination {
  id: string;
  jobId: string;
  kind: DestinationKind;
  config: JsonObject;
  enabled: boolean;
  position: number;
}

export interface DeliveryResult {
  destinationId: string;
  kind: DestinationKind;
  status: "delivered" | "queued" | "skipped" | "failed";
  error?: string;
}

// The outbox's own sender for messages no agent wrote.
export const OUTBOX_SYSTEM_BOT_ID = "__channel_system__";
const DEFAULT_CHANNEL_TEMPLATE = "{{title}}\n\n{{summary}}\n\n{{body_text}}";
const DEFAULT_EMAIL_SUBJECT = "{{title}}";
const DEFAULT_EMAIL_BODY = "{{summary}}\n\n{{body_text}}";
const DEFAULT_MCP_ARGS = { subject: "{{title}}", text: "{{body_text}}" };

function text(v: unknown): string {
  return typeof v === "string" ? v.trim() : "";
}
function addresses(v: unknown): string[] {
  const list = Array.isArray(v) ? v : typeof v === "string" ? v.split(/[,;]/) : [];
  return [...new Set(list.map(text).filter(Boolean))];
}

export function normalizeDestinationConfig(kind: DestinationKind, raw: unknown): JsonObject {
  const c = isObject(raw) ? raw : {};
  switch (kind) {
    case "channel":
      return {
        presetId: text(c.presetId) || text(c.targetId),
        template: text(c.template) ? String(c.template) : DEFAULT_CHANNEL_TEMPLATE,
      };
    case "email":
      return {
        accountId: text(c.accountId),
        to: addresses(c.to),
        cc: addresses(c.cc),
        bcc: addresses(c.bcc),
        subjectTemplate: text(c.subjectTemplate) ? String(c.subjectTemplate) : DEFAULT_EMAIL_SUBJECT,
        bodyTemplate: text(c.bodyTemplate) ? String(c.bodyTemplate) : DEFAULT_EMAIL_BODY,
        attachRunFiles: c.attachRunFiles === true,
        skipEmpty: c.skipEmpty !== false,
      };
    case "mcp_tool":
      return {
        serverId: text(c.serverId),
        toolName: text(c.toolName),
        argumentsTemplate: isObject(c.argumentsTemplate) ? c.argumentsTemplate : DEFAULT_MCP_ARGS,
      };
    default:
      return {};
  }
}

export function renderTemplate(template: string, artifact: ScheduledJobArtifact): string {
  const fields = artifact as unknown as Record<string, unknown>;
  return template.replace(/\{\{\s*([A-Za-z_]+)\s*\}\}/g, (_m, name: string) => {
    const v = fields[name.toLowerCase()];
    return typeof v === "string" ? v : "";
  });
}

function renderDeep(v: unknown, artifact: ScheduledJobArtifact): unknown {
  if (typeof v === "string") return renderTemplate(v, artifact);
  if (Array.isArray(v)) return v.map((x) => renderDeep(x, artifact));
  if (isObject(v)) return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, renderDeep(x, artifact)]));
  return v;
}

const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export interface ChannelRoute {
  id: string;
  name: string;
  channelId: string;
  channelName: string | null;
  platform: string;
  address: string;
}

export function validateDestination(
  d: Pick<Destination, "kind" | "config" | "enabled">,
  ctx: { routes?: ChannelRoute[]; tools?: Array<{ serverId: string; toolName: string }> } = {},
): void {
  if (!d.enabled || d.kind === "in_app") return;
  const c = normalizeDestinationConfig(d.kind, d.config);
  if (d.kind === "channel") {
    if (!c.presetId) throw new Error("Remote route destinations need a route.");
    if (ctx.routes) {
      const r = ctx.routes.find((x) => x.id === c.presetId);
      if (!r) throw new Error(`The remote route "${textOf(c.presetId)}" is not currently configured.`);
      if (!r.channelName) throw new Error(`The remote route "${r.name}" needs its connection.`);
    }
  } else if (d.kind === "mcp_tool") {
    if (!c.serverId || !c.toolName) throw new Error("MCP destinations need a server and tool.");
    if (ctx.tools && !ctx.tools.some((t) => t.serverId === c.serverId && t.toolName === c.toolName)) {
      throw new Error(
        `The connected app destination "${textOf(c.serverId)} / ${textOf(c.toolName)}" is not currently available.`,
      );
    }
  } else if (d.kind === "email") {
    if (!c.accountId) throw new Error("Email destinations need a connected account.");
    const all = [...(c.to as string[]), ...(c.cc as string[]), ...(c.bcc as string[])];
    if ((c.to as string[]).length === 0 && all.length === 0)
      throw new Error("Email destinations need at least one recipient.");
    if (all.length > 50) throw new Error("Email destinations support up to 50 recipients.");
    if (!all.every((a) => EMAIL_RE.test(a) && a.split("@").length === 2))
      throw new Error("Enter valid email addresses for every recipient.");
  }
}

export function destinationLabel(d: Pick<Destination, "kind" | "config">, routes: ChannelRoute[] = []): string {
  const c = normalizeDestinationConfig(d.kind, d.config);
  switch (d.kind) {
    case "in_app":
      return "Saved to Inbox";
    case "desktop_notification":
      return "Desktop alert on this computer";
    case "channel": {
      const r = routes.find((x) => x.id === c.presetId);
      if (r) return `Remote Route · ${r.name} · ${r.channelName ?? "connection missing"}`;
      return `Remote Route · ${textOf(c.presetId || "route required")}`;
    }
    case "email": {
      const all = [...(c.to as string[]), ...(c.cc as string[]), ...(c.bcc as string[])];
      if (!all.length) return "Email · recipient required";
      return `Email · ${all[0]}${all.length > 1 ? ` and ${all.length - 1} more` : ""}`;
    }
    case "mcp_tool":
      return `MCP Tool · ${textOf(c.serverId || "server")} / ${textOf(c.toolName || "tool")}`;
  }
}

function rowToDestination(r: Row): Destination {
  const kind = r.kind as DestinationKind;
  return {
    id: String(r.id),
    jobId: String(r.job_id),
    kind,
    config: normalizeDestinationConfig(kind, parseJsonObject(r.config_json)),
    enabled: Number(r.enabled) === 1,
    position: Number(r.position ?? 0),
  };
}

// ---- the outside parties delivery talks to ----

export interface DeliveryPorts {
  // Desktop notifications: the permission state and the send.
  notifications?: {
    permission(): Promise<"granted" | "denied" | "unsupported">;
    notify(n: {
      title: string;
      body: string;
      largeBody?: string;
      summary?: string;
      autoCancel: true;
      extra: JsonObject;
    }): Promise<void>;
  };
  email?: {
    state(accountId: string): Promise<"not_installed" | "gone" | "no_send" | "not_ready" | "ready">;
    send(m: {
      accountId: string;
      to: string[];
      cc: string[];
      bcc: string[];
      subject: string;
      text: string;
      idempotencyKey: string;
    }): Promise<{
      messageId: string;
      duplicate: boolean;
      acceptedRecipientCount: number;
      rejectedRecipientCount: number;
    }>;
  };
  callTool?: (
    serverId: string,
    toolName: string,
    args: JsonObject,
  ) => Promise<{ isError: boolean; content: string; raw?: unknown }>;
  // The back-end's outbox, which writes the remote-route messages (default: the back-end of the
  // store's database session).
  outbox?: OutboxWriter;
  // The sender recorded on remote-route messages (default: the outbox's system sender).
  outboxBotId?: string;
  log?: (message: string) => void;
}

function safeJson(v: unknown): string {
  try {
    return JSON.stringify(v ?? null);
  } catch {
    return JSON.stringify({ value: String(v) });
  }
}

export class DeliveryStore {
  private readonly now: () => Date;
  private readonly newId: () => string;
  constructor(
    private readonly db: SqlRunner & { transaction?: <T>(body: (tx: SqlRunner) => Promise<T>) => Promise<T> },
    opts: { now?: () => Date; newId?: () => string } = {},
  ) {
    this.now = opts.now ?? (() => new Date());
    this.newId = opts.newId ?? (() => crypto.randomUUID());
  }

  async list(jobId: string): Promise<Destination[]> {
    const rows = await this.db.select(
      "SELECT * FROM scheduled_job_destinations WHERE job_id = $1 ORDER BY job_id, position, created_at",
      [jobId],
    );
    return rows.map(rowToDestination);
  }

  async routes(): Promise<ChannelRoute[]> {
    const rows = await this.db.select<Row>(
      `SELECT p.id, p.name, p.channel_id, p.platform, p.address, c.name AS channel_name
       FROM channel_presets p LEFT JOIN channels c ON c.id = p.channel_id`,
    );
    return rows.map((r) => ({
      id: String(r.id),
      name: String(r.name),
      channelId: String(r.channel_id),
      channelName: (r.channel_name as string | null) ?? null,
      platform: String(r.platform),
      address: String(r.address),
    }));
  }

  // Validates, then replaces the task's list in one transaction; the inbox always comes first.
  async replace(
    jobId: string,
    input: Array<Partial<Destination> & { kind: DestinationKind }>,
    ctx: Parameters<typeof validateDestination>[1] = {},
  ): Promise<Destination[]> {
    const list = input.filter((d) => d.kind !== "in_app");
    const inbox = input.find((d) => d.kind === "in_app");
    const all = [{ ...inbox, kind: "in_app" as const, enabled: true, config: {} }, ...list];
    for (const d of all)
      validateDestination({ kind: d.kind, config: d.config ?? {}, enabled: d.enabled !== false }, ctx);
    const write = async (tx: SqlRunner) => {
      await tx.execute("DELETE FROM scheduled_job_destinations WHERE job_id = $1", [jobId]);
      for (const [i, d] of all.entries()) {
        await tx.execute(
          `INSERT INTO scheduled_job_destinations (id, job_id, kind, config_json, enabled, position, created_at, updated_at)
           VALUES ($1, $2, $3, $4, $5, $6, ${NOW_SQL}, ${NOW_SQL})`,
          [
            d.id || this.newId(),
            jobId,
            d.kind,
            JSON.stringify(normalizeDestinationConfig(d.kind, d.config)),
            d.enabled === false ? 0 : 1,
            i,
          ],
        );
      }
    };
    if (this.db.transaction) await this.db.transaction(write);
    else await write(this.db);
    return this.list(jobId);
  }

  private async attempt(a: {
    dispatchId: string;
    d: Destination;
    status: string;
    error?: string | null;
    response?: unknown;
  }): Promise<string> {
    const id = this.newId();
    await this.db.execute(
      `INSERT INTO scheduled_job_delivery_attempts (id, dispatch_id, destination_id, destination_kind, status, error, response_json, delivered_at, created_at)
       VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)`,
      [
        id,
        a.dispatchId,
        a.d.id,
        a.d.kind,
        a.status,
        a.error ?? null,
        a.response === undefined ? null : safeJson(a.response),
        a.status === "delivered" ? this.now().toISOString() : null,
        this.now().toISOString(),
      ],
    );
    return id;
  }

  async attempts(dispatchId: string): Promise<
    Array<{
      id: string;
      destination_id: string;
      destination_kind: string;
      status: string;
      error: string | null;
      response_json: string | null;
    }>
  > {
    return this.db.select(
      "SELECT * FROM scheduled_job_delivery_attempts WHERE dispatch_id = $1 ORDER BY created_at, rowid",
      [dispatchId],
    );
  }

  async deliver(
    input: { artifact: ScheduledJobArtifact; dispatchId: string; destinations: Destination[] },
    ports: DeliveryPorts,
  ): Promise<DeliveryResult[]> {
    const { artifact, dispatchId } = input;
    const needRoutes = input.destinations.some((d) => d.enabled && d.kind === "channel");
    const routes = needRoutes ? await this.routes() : [];
    const results: DeliveryResult[] = [];
    for (const d of input.destinations) {
      let attemptId: string | null = null;
      try {
        if (!d.enabled) {
          await this.attempt({
            dispatchId,
            d,
            status: "skipped",
            error: "The destination was disabled when the run completed.",
          });
          results.push({ destinationId: d.id, kind: d.kind, status: "skipped" });
          continue;
        }
        const c = d.config;
        switch (d.kind) {
          case "in_app":
            await this.attempt({
              dispatchId,
              d,
              status: "delivered",
              response: { conversationId: artifact.conversation_id, title: artifact.title },
            });
            results.push({ destinationId: d.id, kind: d.kind, status: "delivered" });
            break;
          case "desktop_notification": {
            const state = ports.notifications ? await ports.notifications.permission() : "unsupported";
            if (state === "unsupported") throw new Error("Desktop notifications are not available on this device.");
            if (state !== "granted")
              throw new Error("Allow desktop notifications for Veldra Fenn to use this destination.");
            const n = notificationText(artifact);
            const sent = {
              ...n,
              autoCancel: true as const,
              extra: {
                source: "scheduled_job",
                conversationId: artifact.conversation_id,
                dispatchId,
                destinationId: d.id,
              },
            };
            try {
              await ports.notifications!.notify(sent);
            } catch (err) {
              ports.log?.(`desktop alert failed: ${err instanceof Error ? err.message : String(err)}`);
              throw new Error("Couldn't deliver the desktop alert.");
            }
            await this.attempt({
              dispatchId,
              d,
              status: "delivered",
              response: { ...sent, conversationId: artifact.conversation_id },
            });
            results.push({ destinationId: d.id, kind: d.kind, status: "delivered" });
            break;
          }
          case "channel": {
            const presetId = textOf(c.presetId ?? "");
            if (!presetId) throw new Error("Remote route destinations need a route.");
            const route = routes.find((r) => r.id === presetId);
            if (!route) throw new Error(`The remote route "${presetId}" is not currently configured.`);
            if (!route.channelName) throw new Error(`The remote route "${route.name}" needs its connection.`);
            const message = renderTemplate(String(c.template), artifact).trim();
            if (!message) throw new Error("Remote route destinations rendered an empty message.");
            attemptId = await this.attempt({
              dispatchId,
              d,
              status: "queued",
              response: {
                presetId,
                channelId: route.channelId,
                chatId: route.address,
                conversationId: artifact.conversation_id,
                queued: true,
                text: message,
              },
            });
            const outbox = ports.outbox ?? (this.db instanceof SqlSession ? this.db.transport : null);
            if (!outbox) throw new Error("Remote route destinations could not queue the rendered message.");
            const queued = await queueDeliveryText(outbox, {
              botId: ports.outboxBotId ?? OUTBOX_SYSTEM_BOT_ID,
              channelId: route.channelId,
              chatId: route.address,
              text: message,
              deliveryAttemptId: attemptId,
              contextConversationId: artifact.conversation_id,
            });
            if (!queued.queued) throw new Error("Remote route destinations could not queue the rendered message.");
            results.push({ destinationId: d.id, kind: d.kind, status: "queued" });
            break;
          }
          case "email": {
            const to = c.to as string[];
            if (!c.accountId || ![...to, ...(c.cc as string[]), ...(c.bcc as string[])].length)
              throw new Error("Email destinations need an account and recipient.");
            const state = ports.email ? await ports.email.state(textOf(c.accountId)) : "not_installed";
            const skip = {
              not_installed: "Email is disabled. Enable it to resume this delivery.",
              gone: "The selected Email account is no longer connected.",
              no_send: "Sending is turned off for this Email account.",
              not_ready: "This Email account needs attention before delivery can resume.",
              ready: "",
            }[state];
            const subject = renderTemplate(String(c.subjectTemplate), artifact).trim();
            const body = renderTemplate(String(c.bodyTemplate), artifact).trim();
            const skipText = skip || (c.skipEmpty && !body ? "The task finished without anything to email." : "");
            if (skipText) {
              await this.attempt({ dispatchId, d, status: "skipped", error: skipText });
              results.push({ destinationId: d.id, kind: d.kind, status: "skipped", error: skipText });
              break;
            }
            const sent = await ports.email!.send({
              accountId: textOf(c.accountId),
              to,
              cc: c.cc as string[],
              bcc: c.bcc as string[],
              subject,
              text: body,
              idempotencyKey: `scheduled:${dispatchId}:${d.id}`,
            });
            await this.attempt({ dispatchId, d, status: "delivered", response: sent });
            results.push({ destinationId: d.id, kind: d.kind, status: "delivered" });
            break;
          }
          case "mcp_tool": {
            if (!c.serverId || !c.toolName) throw new Error("MCP destinations need a server and tool.");
            const args = renderDeep(c.argumentsTemplate, artifact);
            if (!isObject(args)) throw new Error("MCP destinations need a JSON object for arguments.");
            if (!ports.callTool)
              throw new Error(
                `The connected app destination "${textOf(c.serverId)} / ${textOf(c.toolName)}" is not currently available.`,
              );
            const res = await ports.callTool(textOf(c.serverId), textOf(c.toolName), args);
            if (res.isError) throw new Error(res.content || "The MCP tool reported an error.");
            await this.attempt({
              dispatchId,
              d,
              status: "delivered",
              response: {
                serverId: c.serverId,
                toolName: c.toolName,
                arguments: args,
                response: res.raw ?? res.content,
              },
            });
            results.push({ destinationId: d.id, kind: d.kind, status: "delivered" });
            break;
          }
        }
      } catch (err) {
        const error = err instanceof Error ? err.message : String(err);
        if (attemptId) {
          await this.db.execute(
            "UPDATE scheduled_job_delivery_attempts SET status = 'failed', error = $2 WHERE id = $1",
            [attemptId, error],
          );
        } else {
          await this.attempt({ dispatchId, d, status: "failed", error });
        }
        results.push({ destinationId: d.id, kind: d.kind, status: "failed", error });
      }
    }
    return results;
  }
}

// The processor's delivery step: null when the task has no destinations.
export function deliverToTaskDestinations(store: DeliveryStore, ports: DeliveryPorts) {
  return async (input: {
    job: { id: string };
    dispatch: { id: string };
    artifact: ScheduledJobArtifact;
  }): Promise<DeliveryResult[] | null> => {
    const destinations = await store.list(input.job.id);
    if (!destinations.length) return null;
    return store.deliver({ artifact: input.artifact, dispatchId: input.dispatch.id, destinations }, ports);
  };
}

// Desktop alerts through the host's notification module (session-bus notification server).
export function hostNotifications(transport: Pick<Transport, "invoke">): NonNullable<DeliveryPorts["notifications"]> {
  return {
    async permission() {
      try {
        const state = await transport.invoke("plugin:notification|permission_state");
        return state === "granted" ? "granted" : state === "unsupported" ? "unsupported" : "denied";
      } catch {
        return "unsupported";
      }
    },
    async notify(n) {
      await transport.invoke("plugin:notification|notify", { options: n });
    },
  };
}

// A click on the alert of a run opens the run's conversation.
export const NOTIFICATION_ACTION_EVENT = "notification://action-performed";
export function conversationOfNotificationAction(payload: unknown): string | null {
  const p = isObject(payload) ? payload : {};
  const n = isObject(p.notification) ? p.notification : {};
  const extra = isObject(n.extra) ? n.extra : {};
  return extra.source === "scheduled_job" && typeof extra.conversationId === "string" ? extra.conversationId : null;
}

// E-mail delivery through the back-end e-mail service: the account's state from the service status,
// and the send with the destination's idempotency key (a retried delivery is a duplicate, not a
// second message).
// The e-mail accounts a task can deliver through: those allowed to send, by their shown name.
export async function sendingEmailAccounts(
  transport: Pick<Transport, "invoke">,
): Promise<Array<{ id: string; label: string }>> {
  const status = await transport.invoke("email_service_status", {});
  if (!status.installed) return [];
  return status.accounts
    .filter((a) => a.id && a.capabilities.includes("send"))
    .map((a) => ({
      id: a.id,
      label: a.displayName && a.address ? `${a.displayName} <${a.address}>` : a.displayName || a.address || a.id,
    }));
}

export function hostEmail(transport: Pick<Transport, "invoke">): NonNullable<DeliveryPorts["email"]> {
  return {
    async state(accountId) {
      const status = await transport.invoke("email_service_status", {});
      if (!status.installed) return "not_installed";
      const account = status.accounts.find((a) => a.id === accountId);
      if (!account) return "gone";
      if (!account.capabilities.includes("send")) return "no_send";
      return account.connection === "ready" ? "ready" : "not_ready";
    },
    async send(m) {
      const r = await transport.invoke("email_send", {
        request: {
          accountId: m.accountId,
          to: m.to,
          cc: m.cc,
          bcc: m.bcc,
          subject: m.subject,
          text: m.text,
          attachments: [],
          idempotencyKey: m.idempotencyKey,
        },
      });
      return {
        messageId: r.messageId ?? "",
        duplicate: r.status === "duplicate",
        acceptedRecipientCount: r.acceptedRecipients.length,
        rejectedRecipientCount: r.rejectedRecipients.length,
      };
    },
  };
}
