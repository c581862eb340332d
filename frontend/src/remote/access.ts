// Remote access from other devices: the relay link to paired phones, the direct connection (this
// computer as host, or a connection to another computer's host) and pairing with the companion
// application. One store per transport keeps the state the back-end's events feed.
import { signal } from "@preact/signals";
import { tryParseJson, type AnswerOf, type ArgsOf, type PayloadOf } from "../contract";
import type { Transport, Unlisten } from "../platform";
import { shownTime } from "../intl";
import { utf8Length } from "../text";
import { PairingTries, peerHost, type PairingClock } from "./pairing-tries";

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
  // Unique and growing within the store: the message's key on screen, and its age.
  seq: number;
  from: "them" | "me";
  data: string;
  // This computer's text: its number among the texts the page sent on the connection (the pairing's
  // included), in the order the back-end took them.
  n?: number;
  // This computer's text that the application dropped when the connection ended: it never left.
  notSent?: boolean;
}

export interface DirectConnection {
  id: number;
  // Client side: the address this computer connected to.
  url?: string;
  // Host side: the peer's address ("ip:port"), as the host saw it.
  address?: string | null;
  // Host side: the peer sent this computer's pairing code; its messages are taken from then on.
  // Client side: the host took the code this computer sent.
  paired?: boolean;
  // Host side: messages dropped before the peer sent the code. Client side: the host refused the code.
  dropped?: number;
  refused?: boolean;
  // Host side: pairing codes the peer sent (counted before each is compared).
  tries?: number;
  // The latest messages, at most DIRECT_MESSAGES_KEEP of them and DIRECT_CHARS_KEEP characters.
  messages: DirectMessage[];
  closed: boolean;
}

// ---- pairing between two computers running this application ----
// The host shows a code; a peer's messages are dropped until it has sent that code as its first
// word: the text {"type": PAIR_REQUEST, "code": …}. The host answers PAIR_ACCEPTED, sent with
// `paired: true` so that the back-end treats the connection as paired from then on (the full message
// size, no bound per address), or PAIR_REFUSED for a wrong code, after which the connection keeps its
// deadline (a person may type the code again). A connection has PAIR_TRIES tries, counted before each
// code is compared; after the last wrong one it is closed, and a code beyond them closes it
// uncompared. Failed tries are also counted per peer address (`PairingTries`): past its limits an
// address's comparisons wait, and a code whose wait would outlast its connection's deadline is
// answered at once, uncompared, with PAIR_REFUSED and the `reason` TOO_MANY_TRIES (a member peers
// that read only `type` pass over), and the connection is closed after that answer: no code of it
// could be compared before its deadline. A connection not paired within PAIRING_DEADLINE_MS, or that
// sends more than UNPAIRED_FRAMES texts before pairing, is closed. The back-end only pipes the texts;
// any WebSocket peer can connect, and one that knows the code can take part.
export const PAIR_REQUEST = "veldra-fenn.pair";
export const PAIR_ACCEPTED = "veldra-fenn.paired";
export const PAIR_REFUSED = "veldra-fenn.pair-refused";
export const TOO_MANY_TRIES = "too-many-tries";
export const PAIR_TRIES = 3;
export const UNPAIRED_FRAMES = 8;
export const PAIRING_DEADLINE_MS = 10_000;
// No letters or digits that read alike (0/O, 1/I/L): 31 signs, 8 of them, about 40 bits.
const CODE_ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

export function newPairingCode(
  random: (n: number) => Uint8Array = (n) => globalThis.crypto.getRandomValues(new Uint8Array(n)),
): string {
  const out: string[] = [];
  while (out.length < 8) {
    for (const b of random(16)) if (b < 248 && out.length < 8) out.push(CODE_ALPHABET[b % 31]);
  }
  return `${out.slice(0, 4).join("")}-${out.slice(4).join("")}`;
}

const codeKey = (code: string) => code.toUpperCase().replace(/[^A-Z0-9]/g, "");

// A pairing request is a short object: a longer text, or one that does not start like an object, is
// not parsed (a stranger's flood of long texts costs no parse and no parse error).
const PAIR_REQUEST_MAX = 1024;

// The code of a pairing request, or null for any other text.
export function pairingCodeIn(data: string): string | null {
  if (data.length > PAIR_REQUEST_MAX || !/^\s*\{/.test(data)) return null;
  const v = tryParseJson(data) as { type?: unknown; code?: unknown } | null | undefined;
  return v && v.type === PAIR_REQUEST && typeof v.code === "string" ? v.code : null;
}

const pairingAnswer = (data: string): "accepted" | "refused" | null => {
  const t = (tryParseJson(data) as { type?: unknown } | null | undefined)?.type;
  return t === PAIR_ACCEPTED ? "accepted" : t === PAIR_REFUSED ? "refused" : null;
};

export type KeyPair = NonNullable<ArgsOf<"remote_relay_connect">["input"]["encryptionKeypair"]>;

export interface RelayForm {
  serverUrl: string;
  token: string;
  deviceId: string;
  name: string;
}

// The phones' messages kept on screen.
export const PHONE_MESSAGES_KEEP = 50;
// What the store keeps of the direct connections' texts, whatever peers send and however often they
// connect again: per connection its latest DIRECT_MESSAGES_KEEP messages within DIRECT_CHARS_KEEP
// characters (always its latest message), and of all connections together at most
// DIRECT_TEXT_KEEP characters, the oldest messages given up first. Characters are counted as
// UTF-16 units, never fewer than the characters they hold.
export const DIRECT_MESSAGES_KEEP = 100;
export const DIRECT_CHARS_KEEP = 1_000_000;
export const DIRECT_TEXT_KEEP = 32_000_000;
// Connections that ended kept on screen, the latest ones of each kind: strangers who connect again
// and again, or a paired device that does, grow neither the list nor the work each text costs.
export const ENDED_UNPAIRED_KEEP = 10;
export const ENDED_PAIRED_KEEP = 10;
// The largest text either end of a direct connection takes (UTF-8 bytes): a longer one is refused
// before it is sent, as the receiving end would close the connection over it.
export const DIRECT_MESSAGE_MAX_BYTES = 262_144;
export const DIRECT_TOO_LONG = "This message is too long for a direct connection (at most 256 KiB).";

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
export function replyEnvelope(
  to: PhoneMessage,
  reply: string,
  desktopId: string,
  now = Date.now(),
): Record<string, unknown> {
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

const textOf = (messages: DirectMessage[]) => messages.reduce((n, m) => n + m.data.length, 0);

// The list without its oldest ended connections, past ENDED_UNPAIRED_KEEP of those that ended
// unpaired and ENDED_PAIRED_KEEP of those that had paired.
function latestEnded(list: DirectConnection[]): DirectConnection[] {
  const drop = { paired: -ENDED_PAIRED_KEEP, unpaired: -ENDED_UNPAIRED_KEEP };
  for (const c of list) if (c.closed) drop[c.paired ? "paired" : "unpaired"]++;
  if (drop.paired <= 0 && drop.unpaired <= 0) return list;
  return list.filter((c) => !(c.closed && drop[c.paired ? "paired" : "unpaired"]-- > 0));
}

// Whether a direct connection carries `data` (three bytes at most for each UTF-16 unit: most texts
// need no count).
export const directTextFits = (data: string): boolean =>
  data.length * 3 <= DIRECT_MESSAGE_MAX_BYTES || utf8Length(data) <= DIRECT_MESSAGE_MAX_BYTES;

function sendable(data: string): void {
  if (!directTextFits(data)) throw new Error(DIRECT_TOO_LONG);
}

// The times the page shows with a phone and a companion pairing code, as the window shows times.
export const phoneSeenText = (p: { status: string; lastSeenAt?: string | null }): string =>
  `${p.status}${p.lastSeenAt ? `, last seen ${shownTime(p.lastSeenAt)}` : ""}`;
export const pairingExpiryText = (expiresAt: string): string => `(expires ${shownTime(expiresAt)})`;

type Side = "host" | "client";

// What the page sends on one connection, one after the other: the last send or close queued, the
// texts the back-end took, and, once the connection has ended, how many of them it wrote.
interface Outbox {
  tail: Promise<unknown>;
  taken: number;
  written: number | null;
}

export class RemoteAccess {
  readonly relay = signal<{ status: RelayStatus; error: string | null }>({ status: "idle", error: null });
  readonly phones = signal<MobileDevice[]>([]);
  readonly phoneMessages = signal<PhoneMessage[]>([]);
  readonly hostPort = signal<number | null>(null);
  readonly hostAddresses = signal<AnswerOf<"remote_direct_host_addresses">>([]);
  readonly hostConnections = signal<DirectConnection[]>([]);
  // The code peers send before their messages are taken; new at every start of the host.
  readonly hostCode = signal<string | null>(null);
  readonly clientConnections = signal<DirectConnection[]>([]);
  private listening: Promise<Unlisten[]> | null = null;
  private keys: Promise<KeyPair> | null = null;
  private desktopId = "";
  private readonly tries: PairingTries;
  // Host connections waiting for their pairing code: when they are closed, and the timer that does it.
  private readonly deadlines = new Map<number, { at: number; timer: unknown }>();
  // What the page sends on each connection, by side and id.
  private readonly outboxes = new Map<string, Outbox>();
  // Client connections the back-end has told of before their connect answered (its reader starts
  // first): their texts and close, kept as their rows will be, while a connect is on its way.
  private readonly unlisted = new Map<number, DirectConnection>();
  private connecting = 0;
  // The last message's sequence number, and the characters of all connections' kept messages.
  private seq = 0;
  private textKept = 0;
  // Connection records this task has made: nothing has drawn them yet (the page draws connections
  // at its frames, which come between tasks), so the task's further texts go into them in place,
  // and texts that arrive together cost their connection one new record and one store update. A
  // reader that keeps a record past its task sees it as it was at the end of that task.
  private readonly madeThisTask = new Set<DirectConnection>();

  constructor(
    private readonly transport: Transport,
    private readonly clock: PairingClock = {
      now: () => Date.now(),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
    },
  ) {
    this.tries = new PairingTries(clock);
  }

  // Subscribes once to the relay and direct-connection events.
  start(): Promise<Unlisten[]> {
    this.listening ??= Promise.all([
      this.transport.listen("remote-relay:event", ({ payload }) => this.onRelayEvent(payload)),
      this.transport.listen("veldra-orlix-remote-host:connected", ({ payload }) =>
        this.onHostConnected(payload.connectionId, payload.remoteAddress ?? null),
      ),
      this.transport.listen(
        "veldra-orlix-remote-host:message",
        ({ payload }) => void this.onHostMessage(payload.connectionId, payload.data),
      ),
      this.transport.listen("veldra-orlix-remote-host:closed", ({ payload }) => {
        this.hostEnded(payload.connectionId);
        this.written("host", payload.connectionId, payload.written);
      }),
      this.transport.listen("veldra-orlix-remote-client:message", ({ payload }) =>
        this.onClientMessage(payload.connectionId, payload.data),
      ),
      this.transport.listen("veldra-orlix-remote-client:closed", ({ payload }) => {
        this.clientEnded(payload.connectionId);
        this.written("client", payload.connectionId, payload.written);
      }),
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
    const sent = await this.transport.invoke("remote_relay_send", {
      message: replyEnvelope(to, reply, this.desktopId),
    });
    if (sent)
      this.phoneMessages.value = this.phoneMessages.value.map((m) => (m === to ? { ...m, repliedWith: reply } : m));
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
    // A host left running by an earlier page gets a code of its own (peers pair again).
    if (port !== null && !this.hostCode.value) this.hostCode.value = newPairingCode();
  }

  async startHost(port: number | null): Promise<number> {
    await this.start();
    const running = this.hostPort.value !== null;
    const actual = await this.transport.invoke("remote_direct_host_start", { port });
    if (!running || !this.hostCode.value) this.hostCode.value = newPairingCode();
    this.hostPort.value = actual;
    await this.refreshHost();
    return actual;
  }

  async stopHost(): Promise<void> {
    await this.transport.invoke("remote_direct_host_stop");
    this.hostPort.value = null;
    this.hostCode.value = null;
    for (const c of this.hostConnections.value) this.hostEnded(c.id);
  }

  // A peer that has not sent the code gets nothing from this computer. A text is listed once the
  // back-end has taken it.
  async hostSend(connectionId: number, data: string): Promise<void> {
    if (!this.hostConnections.value.find((c) => c.id === connectionId)?.paired)
      throw new Error("This device has not sent the pairing code yet.");
    sendable(data);
    await this.sendText("host", connectionId, data, undefined, (n, notSent) =>
      this.feed("host", connectionId, "me", data, n, notSent),
    );
  }

  onHostConnected(id: number, address: string | null): void {
    this.added("host", { id, address, paired: false, dropped: 0, tries: 0, messages: [], closed: false });
    this.awaitCode(id);
  }

  // A peer's text: taken once it has paired; before, only its pairing request is read. Nothing of a
  // closed connection is read.
  async onHostMessage(id: number, data: string): Promise<void> {
    const list = this.hostConnections.value;
    let c = list.find((x) => x.id === id);
    if (!c) {
      c = { id, address: null, paired: false, dropped: 0, tries: 0, messages: [], closed: false };
      this.hostConnections.value = [...list, c];
      this.awaitCode(id);
    }
    if (c.closed) return;
    if (c.paired) return this.feed("host", id, "them", data);
    const update = (p: Partial<DirectConnection>) =>
      (this.hostConnections.value = this.hostConnections.value.map((x) => (x.id === id ? { ...x, ...p } : x)));
    const dropped = c.dropped ?? 0;
    const tries = c.tries ?? 0;
    const code = pairingCodeIn(data);
    // A peer that writes on without pairing, or sends a code past its tries, is closed.
    if (dropped + tries >= UNPAIRED_FRAMES || (code !== null && tries >= PAIR_TRIES)) {
      update(code === null ? { dropped: dropped + 1 } : { tries: tries + 1 });
      return this.closeUnpaired(id);
    }
    if (code === null) return void update({ dropped: dropped + 1 });
    update({ tries: tries + 1 });
    const open = () => this.hostConnections.value.some((x) => x.id === id && !x.closed);
    const compare = () => {
      const expected = this.hostCode.value;
      return !!expected && codeKey(code) === codeKey(expected);
    };
    const deadline = this.deadlines.get(id)?.at ?? this.clock.now();
    const outcome = this.tries.attempt(id, peerHost(c.address), open, compare, deadline);
    // Settled before the next text is read when it was answered at once: a burst's later texts find
    // the tries spent.
    const right = outcome instanceof Promise ? await outcome : outcome;
    if (right === null) return;
    if (right === true) {
      update({ paired: true });
      this.clock.clearTimeout(this.deadlines.get(id)?.timer);
      this.deadlines.delete(id);
      await this.answerPeer(id, PAIR_ACCEPTED);
      return;
    }
    const refused = this.answerPeer(id, PAIR_REFUSED, right === "later" ? TOO_MANY_TRIES : undefined);
    // Closed after its last try, and after a try that no wait would let be compared in time.
    if (right === "later" || tries + 1 >= PAIR_TRIES) await this.closeUnpaired(id);
    await refused;
  }

  // The acceptance tells the back-end that the connection is paired.
  private answerPeer(id: number, type: string, reason?: string): Promise<unknown> {
    const data = JSON.stringify(reason ? { type, reason } : { type });
    return this.sendText("host", id, data, type === PAIR_ACCEPTED).catch(() => null);
  }

  // The connection is closed on this side at once (nothing more of it is read), then in the
  // back-end once the texts on their way to it are: the close is queued first, as marking the row
  // closed may let it leave the list.
  async hostClose(connectionId: number): Promise<void> {
    const closed = this.queueClose("host", connectionId);
    this.hostEnded(connectionId);
    await closed;
  }

  private closeUnpaired(id: number): Promise<void> {
    return this.hostClose(id).catch(() => {});
  }

  // A new host connection has PAIRING_DEADLINE_MS to pair.
  private awaitCode(id: number): void {
    this.clock.clearTimeout(this.deadlines.get(id)?.timer);
    const timer = this.clock.setTimeout(() => {
      this.deadlines.delete(id);
      const c = this.hostConnections.value.find((x) => x.id === id);
      if (c && !c.paired && !c.closed) void this.closeUnpaired(id);
    }, PAIRING_DEADLINE_MS);
    this.deadlines.set(id, { at: this.clock.now() + PAIRING_DEADLINE_MS, timer });
  }

  private hostEnded(id: number): void {
    this.clock.clearTimeout(this.deadlines.get(id)?.timer);
    this.deadlines.delete(id);
    this.markClosed("host", id);
    this.tries.gone(id);
  }

  // ---- direct connection: client ----

  // Connects to another computer; with the code that computer shows, the connection pairs first.
  // What the other computer sent before the connect answered is its row's from the start. A host
  // that has closed the connection before the pairing request reaches it refuses the request: the
  // connect succeeded, and its row says the connection is closed.
  async clientConnect(url: string, code = ""): Promise<number> {
    await this.start();
    this.connecting++;
    let id: number;
    try {
      id = await this.transport.invoke("remote_direct_client_connect", { url: url.trim() });
    } catch (err) {
      this.connectAnswered(null);
      throw err;
    }
    const held = this.connectAnswered(id);
    this.added("client", { messages: [], closed: false, ...held, id, url: url.trim() });
    if (code.trim() && !held?.closed)
      await this.sendText("client", id, JSON.stringify({ type: PAIR_REQUEST, code: code.trim() })).catch(() =>
        this.clientClose(id),
      );
    return id;
  }

  onClientMessage(id: number, data: string): void {
    const c = this.clientConnections.value.find((x) => x.id === id) ?? this.heldClient(id);
    if (!c) return;
    const answer = !c.paired ? pairingAnswer(data) : null;
    if (answer)
      return this.replace("client", c, { ...c, paired: answer === "accepted", refused: answer === "refused" });
    this.feed("client", id, "them", data);
  }

  // A text is listed once the back-end has taken it.
  async clientSend(connectionId: number, data: string): Promise<void> {
    sendable(data);
    await this.sendText("client", connectionId, data, undefined, (n, notSent) =>
      this.feed("client", connectionId, "me", data, n, notSent),
    );
  }

  async clientClose(connectionId: number): Promise<void> {
    await this.queueClose("client", connectionId);
    this.markClosed("client", connectionId);
  }

  // A client connection's read side has ended.
  private clientEnded(id: number): void {
    const held = this.clientConnections.value.some((x) => x.id === id) ? undefined : this.heldClient(id);
    if (held) this.unlisted.set(id, { ...held, closed: true });
    else this.markClosed("client", id);
  }

  // The record of a client connection not listed yet, while a connect is on its way.
  private heldClient(id: number): DirectConnection | undefined {
    if (this.connecting === 0) return undefined;
    let c = this.unlisted.get(id);
    if (!c) this.unlisted.set(id, (c = { id, messages: [], closed: false }));
    return c;
  }

  // A connect has answered with its connection's id, or failed: what was held for that id, if
  // anything. Once no connect is on its way, what is still held belongs to none of this page's.
  private connectAnswered(id: number | null): DirectConnection | undefined {
    this.connecting--;
    const held = id === null ? undefined : this.unlisted.get(id);
    if (id !== null) this.unlisted.delete(id);
    if (this.connecting === 0) {
      for (const c of this.unlisted.values()) this.textKept -= textOf(c.messages);
      this.unlisted.clear();
    }
    return held;
  }

  // ---- sending ----

  // The back-end runs each command by itself, so two sent together may swap: what the page sends on
  // a connection goes one text after the other (the pairing answers, the pairing request and the
  // user's texts), and its close after them. Each text the back-end takes gets the next number;
  // once the connection has ended, the back-end says how many of them it wrote, and those it took
  // past that were dropped unsent. `taken` has the text's number and whether it was dropped.
  private sendText(
    side: Side,
    id: number,
    data: string,
    paired?: boolean,
    taken?: (n: number, notSent: boolean) => void,
  ): Promise<void> {
    const box = this.outbox(side, id);
    const sent = box.tail.then(async () => {
      if (side === "client") await this.transport.invoke("remote_direct_client_send", { connectionId: id, data });
      else if (paired === undefined) await this.transport.invoke("remote_direct_host_send", { connectionId: id, data });
      else await this.transport.invoke("remote_direct_host_send", { connectionId: id, data, paired });
      const n = ++box.taken;
      taken?.(n, box.written !== null && n > box.written);
    });
    box.tail = sent.catch(() => {});
    return sent;
  }

  private queueClose(side: Side, id: number): Promise<void> {
    const box = this.outbox(side, id);
    const closed = box.tail.then(async () => {
      if (side === "host") await this.transport.invoke("remote_direct_host_close", { connectionId: id });
      else await this.transport.invoke("remote_direct_client_close", { connectionId: id });
    });
    box.tail = closed.catch(() => {});
    return closed;
  }

  private outbox(side: Side, id: number): Outbox {
    const key = `${side}:${id}`;
    let box = this.outboxes.get(key);
    if (!box) this.outboxes.set(key, (box = { tail: Promise.resolve(), taken: 0, written: null }));
    return box;
  }

  // The back-end wrote the connection's first `written` texts: those of its row past them are
  // marked not sent. A back-end that does not say marks nothing.
  private written(side: Side, id: number, written: number | null | undefined): void {
    const box = this.outboxes.get(`${side}:${id}`);
    if (!box || written === null || written === undefined) return;
    box.written = written;
    const c = this.connections(side).value.find((x) => x.id === id);
    const dropped = (m: DirectMessage) => m.n !== undefined && m.n > written && !m.notSent;
    if (!c?.messages.some(dropped)) return;
    this.replace(side, c, { ...c, messages: c.messages.map((m) => (dropped(m) ? { ...m, notSent: true } : m)) });
  }

  // ---- helpers ----

  private connections(side: Side) {
    return side === "host" ? this.hostConnections : this.clientConnections;
  }

  // A new connection, last in its list, in place of an earlier one of the same id; one that has
  // already ended may let the oldest ended ones go.
  private added(side: Side, c: DirectConnection): void {
    const store = this.connections(side);
    const earlier = store.value.find((x) => x.id === c.id);
    if (earlier) this.gone(side, earlier);
    this.listed(side, [...store.value.filter((x) => x !== earlier), c]);
  }

  // Replaces a connection's record where it is kept: in its list, or among those not listed yet.
  private replace(side: Side, c: DirectConnection, next: DirectConnection): void {
    if (side === "client" && this.unlisted.get(c.id) === c) this.unlisted.set(c.id, next);
    else this.connections(side).value = this.connections(side).value.map((x) => (x === c ? next : x));
  }

  // Appends a message to its connection within the connection's bounds, then keeps all connections
  // within DIRECT_TEXT_KEEP. A client connection is held while its connect is on its way, and its
  // texts dropped when none is; a text of a connection that has left its list is dropped.
  private feed(side: Side, id: number, from: DirectMessage["from"], data: string, n?: number, notSent?: boolean): void {
    const c =
      this.connections(side).value.find((x) => x.id === id) ?? (side === "client" ? this.heldClient(id) : undefined);
    if (!c) return;
    const message: DirectMessage = { seq: ++this.seq, from, data };
    if (n !== undefined) message.n = n;
    if (notSent) message.notSent = true;
    const next = this.madeThisTask.has(c) ? c : this.made({ ...c, messages: [...c.messages] });
    const messages = next.messages;
    const held = textOf(messages);
    messages.push(message);
    let chars = held + data.length;
    let drop = Math.max(0, messages.length - DIRECT_MESSAGES_KEEP);
    for (let i = 0; i < drop; i++) chars -= messages[i].data.length;
    while (chars > DIRECT_CHARS_KEEP && drop < messages.length - 1) chars -= messages[drop++].data.length;
    if (drop) messages.splice(0, drop);
    this.textKept += chars - held;
    if (next !== c) this.replace(side, c, next);
    this.keepTotal();
  }

  private made(c: DirectConnection): DirectConnection {
    if (this.madeThisTask.size === 0) queueMicrotask(() => this.madeThisTask.clear());
    this.madeThisTask.add(c);
    return c;
  }

  // Gives up the oldest messages of all connections until they hold DIRECT_TEXT_KEEP at most.
  private keepTotal(): void {
    while (this.textKept > DIRECT_TEXT_KEEP) {
      let oldest: { side: Side; c: DirectConnection } | null = null;
      const all: [Side, Iterable<DirectConnection>][] = [
        ["host", this.hostConnections.value],
        ["client", this.clientConnections.value],
        ["client", this.unlisted.values()],
      ];
      for (const [side, list] of all)
        for (const c of list)
          if (c.messages.length && (!oldest || c.messages[0].seq < oldest.c.messages[0].seq)) oldest = { side, c };
      if (!oldest) return;
      const { side, c } = oldest;
      this.textKept -= c.messages[0].data.length;
      if (this.madeThisTask.has(c)) c.messages.shift();
      else this.replace(side, c, this.made({ ...c, messages: c.messages.slice(1) }));
    }
  }

  // The connection marked closed; the oldest ended ones past their bounds leave the list.
  private markClosed(side: Side, id: number): void {
    const list = this.connections(side).value;
    if (list.some((c) => c.id === id && !c.closed))
      this.listed(
        side,
        list.map((c) => (c.id === id ? { ...c, closed: true } : c)),
      );
  }

  // The list without its oldest ended connections past their bounds.
  private listed(side: Side, list: DirectConnection[]): void {
    const next = latestEnded(list);
    if (next.length < list.length) {
      const kept = new Set(next);
      for (const c of list) if (!kept.has(c)) this.gone(side, c);
    }
    this.connections(side).value = next;
  }

  // A connection that leaves its list: its texts and its outbox are forgotten (what was queued on
  // it still goes, in its order, and a text taken after is listed nowhere).
  private gone(side: Side, c: DirectConnection): void {
    this.textKept -= textOf(c.messages);
    this.outboxes.delete(`${side}:${c.id}`);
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
      input: {
        action: "create",
        type: "openai",
        name: "Veldra Vonnic",
        api_key: g.token,
        base_url: g.runtimeBaseUrl.trim(),
        custom_models: [],
      },
    });
  }

  async cancel(): Promise<void> {
    const p = this.pending.value;
    if (!p) return;
    this.pending.value = null;
    await this.transport.invoke("vonnic_cancel_pairing", { sessionId: p.sessionId });
  }
}
