// Remote access from other devices: the relay link to paired phones, the direct connection (this
// computer as host, or a connection to another computer's host) and pairing with the companion
// application. One store per transport keeps the state the back-end's events feed.
import { signal } from "@preact/signals";
import type { AnswerOf, ArgsOf, PayloadOf } from "../contract";
import type { Transport, Unlisten } from "../platform/transport";
import { shownTime } from "../intl";

export type RelayStatus = "idle" | "connecting" | "connected" | "offline" | "error";
const RELAY_STATUSES: RelayStatus[] = ["idle", "connecting", "connected", "offline", "error"];
export type MobileDevice = NonNullable<ArgsOf<"remote_relay_connect">["input"]["mobileDevices"]>[number];

// A message from a paired phone, as the relay handed it over (an envelope).
export interface PhoneMessage {
  id: string;
  type: string;
  requestId: string | null;
  deviceId: string | null;
  text: string;
  raw: Record<string, unknown>;
  repliedWith?: string;
}

export interface DirectMessage {
  from: "them" | "me";
  data: string;
}

export interface DirectConnection {
  id: number;
  url?: string;
  messages: DirectMessage[];
  closed: boolean;
}

export type KeyPair = NonNullable<ArgsOf<"remote_relay_connect">["input"]["encryptionKeypair"]>;

export interface RelayForm {
  serverUrl: string;
  token: string;
  deviceId: string;
  name: string;
}

// The phones' messages kept on screen.
export const PHONE_MESSAGES_KEEP = 50;
export const DIRECT_MESSAGES_KEEP = 100;

const text = (v: unknown) => (typeof v === "string" ? v : "");

// What to show of a phone's envelope: its payload's text, else the payload as JSON.
export function phoneMessage(raw: Record<string, unknown>): PhoneMessage {
  const payload = raw.payload && typeof raw.payload === "object" ? (raw.payload as Record<string, unknown>) : {};
  const source = raw.source && typeof raw.source === "object" ? (raw.source as Record<string, unknown>) : {};
  return {
    id: text(raw.id) || `${Date.now()}-${Math.random()}`,
    type: text(raw.type),
    requestId: text(raw.requestId) || null,
    deviceId: text(source.deviceId) || null,
    text: typeof payload.text === "string" ? payload.text : JSON.stringify(payload),
    raw,
  };
}

// The reply envelope to a phone's message: addressed to the phone that sent it, answering its request.
export function replyEnvelope(to: PhoneMessage, reply: string, desktopId: string, now = Date.now()): Record<string, unknown> {
  const envelope: Record<string, unknown> = {
    v: 1,
    id: globalThis.crypto?.randomUUID?.() ?? `reply-${now}`,
    type: "chat.reply",
    ts: now,
    source: { role: "desktop", deviceId: desktopId },
    target: { role: "mobile", deviceId: to.deviceId ?? "" },
    payload: { text: reply },
  };
  if (to.requestId) envelope.requestId = to.requestId;
  return envelope;
}

const push = <T>(list: T[], item: T, keep: number) => [...list, item].slice(-keep);

// The times the page shows with a phone and a companion pairing code, as the window shows times.
export const phoneSeenText = (p: { status: string; lastSeenAt?: string | null }): string =>
  `${p.status}${p.lastSeenAt ? `, last seen ${shownTime(p.lastSeenAt)}` : ""}`;
export const pairingExpiryText = (expiresAt: string): string => `(expires ${shownTime(expiresAt)})`;

export class RemoteAccess {
  readonly relay = signal<{ status: RelayStatus; error: string | null }>({ status: "idle", error: null });
  readonly phones = signal<MobileDevice[]>([]);
  readonly phoneMessages = signal<PhoneMessage[]>([]);
  readonly hostPort = signal<number | null>(null);
  readonly hostAddresses = signal<AnswerOf<"remote_direct_host_addresses">>([]);
  readonly hostConnections = signal<DirectConnection[]>([]);
  readonly clientConnections = signal<DirectConnection[]>([]);
  private listening: Promise<Unlisten[]> | null = null;
  private keys: Promise<KeyPair> | null = null;
  private desktopId = "";

  constructor(private readonly transport: Transport) {}

  // Subscribes once to the relay and direct-connection events.
  start(): Promise<Unlisten[]> {
    this.listening ??= Promise.all([
      this.transport.listen("remote-relay:event", ({ payload }) => this.onRelayEvent(payload)),
      this.transport.listen("veldra-orlix-remote-host:message", ({ payload }) =>
        this.hostConnections.value = this.feed(this.hostConnections.value, payload.connectionId, { from: "them", data: payload.data })),
      this.transport.listen("veldra-orlix-remote-host:closed", ({ payload }) =>
        this.hostConnections.value = this.closed(this.hostConnections.value, payload.connectionId)),
      this.transport.listen("veldra-orlix-remote-client:message", ({ payload }) =>
        this.clientConnections.value = this.feed(this.clientConnections.value, payload.connectionId, { from: "them", data: payload.data }, false)),
      this.transport.listen("veldra-orlix-remote-client:closed", ({ payload }) =>
        this.clientConnections.value = this.closed(this.clientConnections.value, payload.connectionId)),
    ]);
    return this.listening;
  }

  onRelayEvent(p: PayloadOf<"remote-relay:event">): void {
    if (p.event === "status") {
      const status = (RELAY_STATUSES as string[]).includes(p.status) ? (p.status as RelayStatus) : "error";
      this.relay.value = { status, error: p.error ?? null };
    } else if (p.event === "mobile-devices-changed") {
      this.phones.value = p.mobileDevices;
    } else if (p.event === "message") {
      this.phoneMessages.value = push(this.phoneMessages.value, phoneMessage(p.message), PHONE_MESSAGES_KEEP);
    }
  }

  // ---- relay ----

  // The desktop's key pair for the phones' secure sessions, made once per run.
  private keyPair(makeKeys: () => Promise<KeyPair>): Promise<KeyPair> {
    this.keys ??= makeKeys().catch((err) => {
      this.keys = null;
      throw err;
    });
    return this.keys;
  }

  // `makeKeys` makes the desktop's X25519 key pair (base64url texts) the first time it is needed.
  async connectRelay(form: RelayForm, makeKeys: () => Promise<KeyPair>): Promise<void> {
    await this.start();
    const serverUrl = form.serverUrl.trim();
    const deviceId = form.deviceId.trim();
    if (!serverUrl) throw new Error("Enter the relay service address.");
    if (!form.token.trim()) throw new Error("Enter the relay access token.");
    if (!deviceId) throw new Error("Enter this computer's device id.");
    this.desktopId = deviceId;
    const status = await this.transport.invoke("remote_relay_connect", {
      input: {
        serverUrl,
        token: form.token.trim(),
        desktop: { deviceId, name: form.name.trim() || deviceId, online: true, enabled: true },
        mobileDevices: this.phones.value,
        encryptionKeypair: await this.keyPair(makeKeys),
        reason: "settings",
      },
    });
    this.setRelay(status);
  }

  async disconnectRelay(): Promise<void> {
    await this.transport.invoke("remote_relay_disconnect");
    this.relay.value = { status: "idle", error: null };
  }

  async wakeRelay(): Promise<void> {
    this.setRelay(await this.transport.invoke("remote_relay_wake", { reason: "settings" }));
  }

  setActivity(enabled: boolean): Promise<null> {
    return this.transport.invoke("remote_set_relay_activity_enabled", { enabled });
  }

  // Sends the reply to a phone's message; false when no socket was open to take it.
  async reply(to: PhoneMessage, reply: string): Promise<boolean> {
    const sent = await this.transport.invoke("remote_relay_send", { message: replyEnvelope(to, reply, this.desktopId) });
    if (sent) this.phoneMessages.value = this.phoneMessages.value.map((m) => (m === to ? { ...m, repliedWith: reply } : m));
    return sent;
  }

  private setRelay(s: AnswerOf<"remote_relay_wake">) {
    const status = (RELAY_STATUSES as string[]).includes(s.status) ? (s.status as RelayStatus) : "error";
    this.relay.value = { status, error: s.error };
  }

  // ---- direct connection: host ----

  async refreshHost(): Promise<void> {
    const [port, addresses] = await Promise.all([
      this.transport.invoke("remote_direct_host_status"),
      this.transport.invoke("remote_direct_host_addresses"),
    ]);
    this.hostPort.value = port;
    this.hostAddresses.value = addresses;
  }

  async startHost(port: number | null): Promise<number> {
    await this.start();
    const actual = await this.transport.invoke("remote_direct_host_start", { port });
    this.hostPort.value = actual;
    await this.refreshHost();
    return actual;
  }

  async stopHost(): Promise<void> {
    await this.transport.invoke("remote_direct_host_stop");
    this.hostPort.value = null;
    this.hostConnections.value = this.hostConnections.value.map((c) => ({ ...c, closed: true }));
  }

  async hostSend(connectionId: number, data: string): Promise<void> {
    await this.transport.invoke("remote_direct_host_send", { connectionId, data });
    this.hostConnections.value = this.feed(this.hostConnections.value, connectionId, { from: "me", data });
  }

  async hostClose(connectionId: number): Promise<void> {
    await this.transport.invoke("remote_direct_host_close", { connectionId });
    this.hostConnections.value = this.closed(this.hostConnections.value, connectionId);
  }

  // ---- direct connection: client ----

  async clientConnect(url: string): Promise<number> {
    await this.start();
    const id = await this.transport.invoke("remote_direct_client_connect", { url: url.trim() });
    this.clientConnections.value = [...this.clientConnections.value.filter((c) => c.id !== id), { id, url: url.trim(), messages: [], closed: false }];
    return id;
  }

  async clientSend(connectionId: number, data: string): Promise<void> {
    await this.transport.invoke("remote_direct_client_send", { connectionId, data });
    this.clientConnections.value = this.feed(this.clientConnections.value, connectionId, { from: "me", data }, false);
  }

  async clientClose(connectionId: number): Promise<void> {
    await this.transport.invoke("remote_direct_client_close", { connectionId });
    this.clientConnections.value = this.closed(this.clientConnections.value, connectionId);
  }

  // ---- helpers ----

  // Appends a message to its connection; a host connection is known from its first message.
  private feed(list: DirectConnection[], id: number, m: DirectMessage, create = true): DirectConnection[] {
    if (!list.some((c) => c.id === id)) return create ? [...list, { id, messages: [m], closed: false }] : list;
    return list.map((c) => (c.id === id ? { ...c, messages: push(c.messages, m, DIRECT_MESSAGES_KEEP) } : c));
  }

  private closed(list: DirectConnection[], id: number): DirectConnection[] {
    return list.map((c) => (c.id === id ? { ...c, closed: true } : c));
  }
}

const stores = new WeakMap<Transport, RemoteAccess>();

// The one store of a transport.
export function remoteAccess(transport: Transport): RemoteAccess {
  let s = stores.get(transport);
  if (!s) stores.set(transport, (s = new RemoteAccess(transport)));
  return s;
}

// ---- companion pairing ----

export type Pairing = AnswerOf<"vonnic_create_pairing_request">;
export type PairingGrant = AnswerOf<"vonnic_finish_pairing">;

export class CompanionPairing {
  readonly runtime = signal<AnswerOf<"vonnic_detect_runtime"> | null>(null);
  readonly pending = signal<Pairing | null>(null);
  readonly grant = signal<PairingGrant | null>(null);
  constructor(private readonly transport: Transport) {}

  async detect(baseUrl: string | null): Promise<void> {
    this.runtime.value = null;
    this.runtime.value = await this.transport.invoke("vonnic_detect_runtime", { baseUrl: baseUrl?.trim() || null });
  }

  // Asks the companion for a pairing request, shows its code as soon as it arrives, then waits for
  // the companion's user to decide.
  async pair(baseUrl: string | null): Promise<PairingGrant> {
    this.grant.value = null;
    const request = await this.transport.invoke("vonnic_create_pairing_request", { baseUrl: baseUrl?.trim() || null });
    this.pending.value = request;
    try {
      const grant = await this.transport.invoke("vonnic_finish_pairing", { sessionId: request.sessionId });
      this.grant.value = grant;
      return grant;
    } finally {
      if (this.pending.value?.sessionId === request.sessionId) this.pending.value = null;
    }
  }

  // The granted runtime as an OpenAI-compatible model provider with the granted token.
  async useForModels(): Promise<void> {
    const g = this.grant.value;
    if (!g) throw new Error("Connect to Veldra Vonnic first.");
    await this.transport.invoke("app_configure_provider", {
      input: { action: "create", type: "openai", name: "Veldra Vonnic", api_key: g.token, base_url: g.runtimeBaseUrl.trim(), custom_models: [] },
    });
  }

  async cancel(): Promise<void> {
    const p = this.pending.value;
    if (!p) return;
    this.pending.value = null;
    await this.transport.invoke("vonnic_cancel_pairing", { sessionId: p.sessionId });
  }
}
