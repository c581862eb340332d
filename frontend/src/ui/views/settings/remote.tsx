// Phone and remote access in Settings: the relay link to paired phones with their messages and
// replies, the direct connection (this computer as host, or a connection to another computer), and
// pairing with the companion application.
import type { ReadonlySignal } from "@preact/signals";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { newDeviceKeyPair } from "../../../cloud";
import { errorText, type TimerId } from "../../../platform";
import {
  CompanionPairing,
  DIRECT_TOO_LONG,
  directTextFits,
  pairingExpiryText,
  phoneSeenText,
  remoteAccess,
  type DirectConnection,
  type DirectMessage,
  type RemoteAccess,
  type PhoneMessage,
  type RelayForm,
  readRelayForm,
  saveDirectSharing,
  saveRelayForm,
} from "../../../remote";
import { DIRECT_SHARING_PORT } from "../../../shell";
import { charLength, firstChars } from "../../../text";
import { useServices } from "../../context";
import { memo } from "../../memo";
import { rowLayout } from "./laid-out-rows";

// Where each address of this computer is reached from.
const ADDRESS_KIND: Record<string, string> = {
  lan: "on the local network",
  tailscale: "on your Tailscale network",
  hostname: "by this computer's name, on the local network",
};

const RELAY_TEXT = {
  idle: "Off",
  connecting: "Connecting…",
  connected: "Connected",
  offline: "Offline, trying again",
  error: "Error",
} as const;

// An action's error for the section it belongs to (and a way to take it back).
function useAction() {
  const [error, setError] = useState<string | null>(null);
  const act = async (action: () => Promise<unknown>) => {
    setError(null);
    try {
      await action();
    } catch (err) {
      setError(errorText(err));
    }
  };
  return [error, act, setError] as const;
}

export default function RemoteSettings() {
  const { transport } = useServices();
  const remote = remoteAccess(transport);
  useEffect(() => {
    void remote.start();
    void remote.refreshHost().catch(() => {});
  }, []);
  return (
    <section class="view remote-settings" data-view-title="Phone and Remote Access">
      <h2>Phone and Remote Access</h2>
      <Relay />
      <DirectHost />
      <DirectClient />
      <Companion />
    </section>
  );
}

function Relay() {
  const { transport, shell, env } = useServices();
  const remote = remoteAccess(transport);
  const relay = remote.relay.value;
  const [form, setForm] = useState<RelayForm>({ serverUrl: "", token: "", deviceId: "", name: "" });
  const [activity, setActivity] = useState(true);
  const [error, act] = useAction();
  useEffect(() => {
    const db = shell.db;
    if (!db) return;
    // The address and this computer's registration are kept; the token is asked for each time.
    void readRelayForm(db).then(
      (saved) => saved && setForm((f) => ({ ...f, ...saved, token: "" })),
      () => {},
    );
  }, []);
  const field = (k: keyof RelayForm, label: string, secret = false) => {
    const props = {
      name: `relay-${k}`,
      value: form[k],
      onInput: (e: Event) => setForm({ ...form, [k]: (e.target as HTMLInputElement).value }),
    };
    return (
      <label class="field">
        {label}
        {secret ? <input type="password" {...props} /> : <input type="text" {...props} />}
      </label>
    );
  };
  const connect = () =>
    act(async () => {
      await remote.connectRelay(form, newDeviceKeyPair);
      if (shell.db)
        await saveRelayForm(shell.db, env, {
          serverUrl: form.serverUrl.trim(),
          deviceId: form.deviceId.trim(),
          name: form.name.trim(),
        });
    });
  const on = relay.status === "connected" || relay.status === "connecting" || relay.status === "offline";
  return (
    <fieldset class="remote-relay">
      <legend>Phones (relay)</legend>
      <p id="relay-status" data-status={relay.status}>
        Relay: {RELAY_TEXT[relay.status]}
        {relay.error && <span class="error"> {relay.error}</span>}
      </p>
      {!on && (
        <>
          {field("serverUrl", "Relay service address")}
          {field("token", "Access token", true)}
          {field("deviceId", "This computer's device id")}
          {field("name", "This computer's name")}
        </>
      )}
      <div class="row">
        {on ? (
          <>
            <button type="button" id="relay-disconnect" onClick={() => void act(() => remote.disconnectRelay())}>
              Turn off
            </button>
            <button type="button" id="relay-wake" onClick={() => void act(() => remote.wakeRelay())}>
              Check connection
            </button>
          </>
        ) : (
          <button type="button" id="relay-connect" onClick={() => void connect()}>
            Turn on
          </button>
        )}
        <label>
          <input
            type="checkbox"
            id="relay-activity"
            checked={activity}
            onChange={(e) => {
              const enabled = (e.target as HTMLInputElement).checked;
              void act(async () => {
                await remote.setActivity(enabled);
                setActivity(enabled);
              });
            }}
          />{" "}
          Report activity to phones
        </label>
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <h4>Paired phones</h4>
      {remote.phones.value.length === 0 ? (
        <p class="muted">No phones are paired yet.</p>
      ) : (
        <ul class="list relay-phones">
          {remote.phones.value.map((p) => (
            <li key={p.id} data-phone-id={p.id}>
              {p.name} <span class="muted">{phoneSeenText(p)}</span>
            </li>
          ))}
        </ul>
      )}
      <h4>Messages from phones</h4>
      {remote.phoneMessages.value.length === 0 ? (
        <p class="muted">No messages yet.</p>
      ) : (
        <ul class="list relay-messages">
          {remote.phoneMessages.value.map((m) => (
            <PhoneMessageRow key={m.id} message={m} />
          ))}
        </ul>
      )}
    </fieldset>
  );
}

function PhoneMessageRow({ message: m }: { message: PhoneMessage }) {
  const { transport } = useServices();
  const remote = remoteAccess(transport);
  const [reply, setReply] = useState("");
  const [error, act] = useAction();
  const name = remote.phones.value.find((p) => p.id === m.deviceId)?.name ?? m.deviceId ?? "A phone";
  const send = () =>
    act(async () => {
      if (!(await remote.reply(m, reply))) throw new Error("The relay is not connected; the reply was not sent.");
      setReply("");
    });
  return (
    <li data-message-id={m.id}>
      <span class="muted">{name}:</span> <span class="relay-message-text">{m.text}</span>
      {m.repliedWith !== undefined ? (
        <p class="muted relay-replied">Replied: {m.repliedWith}</p>
      ) : (
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            void send();
          }}
        >
          <input
            name="relay-reply"
            value={reply}
            placeholder="Reply"
            onInput={(e) => setReply((e.target as HTMLInputElement).value)}
          />
          <button type="submit" disabled={!reply.trim()}>
            Reply
          </button>
        </form>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </li>
  );
}

// A list of connections as drawn: a burst of texts changes it for each one (one or two in each of
// the page's tasks when a peer writes as fast as the page takes them), and it is drawn once a frame.
function useDrawnEachFrame<T>(store: ReadonlySignal<T>): T {
  const { env } = useServices();
  const [drawn, setDrawn] = useState(() => store.peek());
  // Subscribed as soon as it is drawn: a change meanwhile waits for no later effect.
  useLayoutEffect(() => {
    let frame: { id: TimerId } | null = null;
    const stop = store.subscribe(() => {
      frame ??= {
        id: env.requestFrame(() => {
          frame = null;
          setDrawn(store.peek());
        }),
      };
    });
    return () => {
      stop();
      if (frame) env.cancelFrame(frame.id);
    };
  }, [store]);
  return drawn;
}

// The element of a section whose texts' rows are laid out after each draw (see laid-out-rows.ts).
function useRowsLaidOut<T extends Element>() {
  const { env } = useServices();
  const ref = useRef<T>(null);
  const layout = useMemo(() => rowLayout(env, () => ref.current), [env]);
  useLayoutEffect(() => layout.drawn());
  useEffect(() => () => layout.stop(), [layout]);
  return ref;
}

// The state of a connection in words: a host's peer is waiting for its code until it pairs; a
// connection this computer made says what the other computer did with the code.
function connectionState(c: DirectConnection, side: "host" | "client"): string | null {
  if (side === "host") {
    if (c.paired) return "Paired";
    const dropped = c.dropped ? ` (${c.dropped === 1 ? "1 message" : `${c.dropped} messages`} dropped)` : "";
    return `Waiting for the pairing code${dropped}`;
  }
  return c.paired ? "Paired" : c.refused ? "The other computer did not accept the code" : null;
}

// A message's text is drawn up to its first DRAWN_CHARS characters; a longer one ends in "…" and
// says how many more characters it has.
export const DRAWN_CHARS = 2000;

// The drawn part of a long text as a string of its own: a part cut from a string may share the
// whole string's memory, which the row's text node would then hold as long as the engine keeps it.
const drawnPart = (text: string) => [...firstChars(text, DRAWN_CHARS)].join("");

// One message; drawn once (a connection's new message adds a row and leaves the others be), and
// again if it turns out the application dropped it when the connection ended.
const DirectText = memo(function DirectText({ m }: { m: DirectMessage }) {
  const more = m.data.length > DRAWN_CHARS ? charLength(m.data) - DRAWN_CHARS : 0;
  return (
    <li data-from={m.from} data-seq={m.seq} data-not-sent={m.notSent ? "true" : undefined}>
      <span class="muted">{m.from === "me" ? "You" : "They"}</span>
      {m.notSent && (
        <span class="error direct-not-sent" title="The connection ended before this message left this computer.">
          {" "}
          (not sent)
        </span>
      )}
      <span class="muted">:</span> {more > 0 ? drawnPart(m.data) : m.data}
      {more > 0 && <span class="muted direct-cut">… ({more.toLocaleString()} more characters)</span>}
    </li>
  );
});

// One connection; drawn again only when it changed (a stranger's texts change only its own row).
const Conversation = memo(function Conversation({
  c,
  side,
  remote,
}: {
  c: DirectConnection;
  side: "host" | "client";
  remote: RemoteAccess;
}) {
  const send = (data: string) => (side === "host" ? remote.hostSend(c.id, data) : remote.clientSend(c.id, data));
  const close = () => (side === "host" ? remote.hostClose(c.id) : remote.clientClose(c.id));
  const [text, setText] = useState("");
  // A text over the direct message limit is refused at sending; the box says so as long as it holds
  // one. The engine's box keeps at most 524,288 characters, so a paste it cuts is always one.
  const [fits, setFits] = useState(true);
  const [error, act, setError] = useAction();
  const state = connectionState(c, side);
  const shownError = error ?? (fits ? null : DIRECT_TOO_LONG);
  // A host talks only with a peer that has paired.
  const talks = side === "client" || !!c.paired;
  return (
    <li data-connection-id={c.id} data-closed={String(c.closed)} data-paired={String(!!c.paired)}>
      <div class="row">
        <strong class="direct-peer">{c.url ?? c.address ?? `Connection ${c.id}`}</strong>
        {state && <span class="muted direct-state">{state}</span>}
        {c.closed ? (
          <span class="muted">Closed</span>
        ) : (
          <button type="button" class="direct-close" onClick={() => void act(close)}>
            Close
          </button>
        )}
      </div>
      <ul class="list direct-messages">
        {c.messages.map((m) => (
          <DirectText key={m.seq} m={m} />
        ))}
      </ul>
      {!c.closed && talks && (
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            void act(async () => {
              await send(text);
              setText("");
              setFits(true);
            });
          }}
        >
          <input
            name="direct-text"
            value={text}
            placeholder="Message"
            onInput={(e) => {
              const value = (e.target as HTMLInputElement).value;
              const now = directTextFits(value);
              setText(value);
              setFits(now);
              // Send's refusal of a text too long goes with it.
              if (now && error === DIRECT_TOO_LONG) setError(null);
            }}
          />
          <button type="submit" disabled={!text}>
            Send
          </button>
        </form>
      )}
      {shownError && (
        <p class="error" role="alert">
          {shownError}
        </p>
      )}
    </li>
  );
});

export function DirectHost() {
  const { transport, shell, env } = useServices();
  const remote = remoteAccess(transport);
  const port = remote.hostPort.value;
  const [wanted, setWanted] = useState(String(DIRECT_SHARING_PORT));
  const [error, act] = useAction();
  const remember = (on: boolean) => (shell.db ? saveDirectSharing(shell.db, env, on) : Promise.resolve());
  const start = () =>
    act(async () => {
      const n = wanted.trim() === "" ? null : Number(wanted);
      if (n !== null && (!Number.isInteger(n) || n < 0 || n > 65535))
        throw new Error("The port must be a whole number from 0 to 65535.");
      await remote.startHost(n);
      await remember(true);
    });
  const stop = () =>
    act(async () => {
      await remote.stopHost();
      await remember(false);
    });
  const code = remote.hostCode.value;
  const connections = useDrawnEachFrame(remote.hostConnections);
  const rows = useRowsLaidOut<HTMLFieldSetElement>();
  return (
    <fieldset class="remote-host" ref={rows}>
      <legend>Let other computers connect to this one</legend>
      <p id="direct-host-status" data-port={port ?? ""}>
        {port === null ? "Not sharing." : `Sharing on port ${port}.`}
      </p>
      {port === null ? (
        <p class="warning" id="direct-host-warning">
          While sharing is on, any device on the networks this computer is on can connect to it, without a password. A
          device that sends the pairing code shown here once sharing starts can send you messages, which show below and
          which you can answer; until then its messages are dropped, and a device that has not sent it within 10
          seconds, or after three wrong codes, is disconnected. No device can run anything on this computer or read its
          files this way.
        </p>
      ) : (
        code && (
          <p id="direct-host-code">
            Pairing code: <strong data-code={code}>{code}</strong>
            <span class="muted">
              {" "}
              Another computer with Veldra Fenn enters it when it connects. A new code is made each time sharing starts.
            </span>
          </p>
        )
      )}
      {port !== null && remote.hostAddresses.value.length > 0 && (
        <ul class="list direct-addresses">
          {remote.hostAddresses.value.map((a) => (
            <li key={a.address}>
              <code>
                ws://{a.address}:{port}/veldra-orlix-remote
              </code>{" "}
              <span class="muted">{ADDRESS_KIND[a.kind] ?? a.kind}</span>
            </li>
          ))}
        </ul>
      )}
      <div class="row">
        {port === null ? (
          <>
            <label>
              Port{" "}
              <input
                name="direct-port"
                size={6}
                value={wanted}
                onInput={(e) => setWanted((e.target as HTMLInputElement).value)}
              />
            </label>
            <button type="button" id="direct-host-start" onClick={() => void start()}>
              Start sharing
            </button>
          </>
        ) : (
          <button type="button" id="direct-host-stop" onClick={() => void stop()}>
            Stop sharing
          </button>
        )}
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <ul class="list direct-host-connections">
        {connections.map((c) => (
          <Conversation key={c.id} c={c} side="host" remote={remote} />
        ))}
      </ul>
    </fieldset>
  );
}

function DirectClient() {
  const { transport } = useServices();
  const remote = remoteAccess(transport);
  const [url, setUrl] = useState("");
  const [code, setCode] = useState("");
  const [error, act] = useAction();
  const connections = useDrawnEachFrame(remote.clientConnections);
  const rows = useRowsLaidOut<HTMLFieldSetElement>();
  return (
    <fieldset class="remote-client" ref={rows}>
      <legend>Connect to another computer</legend>
      <form
        class="row direct-client-form"
        onSubmit={(e) => {
          e.preventDefault();
          void act(() => remote.clientConnect(url, code));
        }}
      >
        <input
          name="direct-url"
          size={44}
          value={url}
          placeholder="ws://192.168.1.20:39391/veldra-orlix-remote"
          aria-label="Address"
          onInput={(e) => setUrl((e.target as HTMLInputElement).value)}
        />
        <input
          name="direct-code"
          size={11}
          value={code}
          placeholder="Pairing code"
          aria-label="Pairing code"
          title="The code the other computer shows while it shares"
          onInput={(e) => setCode((e.target as HTMLInputElement).value)}
        />
        <button type="submit" id="direct-client-connect" disabled={!url.trim()}>
          Connect
        </button>
      </form>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <ul class="list direct-client-connections">
        {connections.map((c) => (
          <Conversation key={c.id} c={c} side="client" remote={remote} />
        ))}
      </ul>
    </fieldset>
  );
}

function Companion() {
  const { transport } = useServices();
  const pairing = useMemo(() => new CompanionPairing(transport), [transport]);
  const [baseUrl, setBaseUrl] = useState("");
  const [waiting, setWaiting] = useState(false);
  const [providerSaved, setProviderSaved] = useState(false);
  const [error, act] = useAction();
  const runtime = pairing.runtime.value;
  const pending = pairing.pending.value;
  const grant = pairing.grant.value;
  const pair = () =>
    act(async () => {
      setWaiting(true);
      setProviderSaved(false);
      try {
        await pairing.pair(baseUrl || null);
      } finally {
        setWaiting(false);
      }
    });
  return (
    <fieldset class="remote-companion">
      <legend>Veldra Vonnic</legend>
      <label class="field">
        Address (empty for this computer's Veldra Vonnic)
        <input
          name="vonnic-url"
          value={baseUrl}
          placeholder="http://127.0.0.1:3939"
          onInput={(e) => setBaseUrl((e.target as HTMLInputElement).value)}
        />
      </label>
      <div class="row">
        <button type="button" id="vonnic-detect" onClick={() => void act(() => pairing.detect(baseUrl || null))}>
          Look for Veldra Vonnic
        </button>
        {pending ? (
          <button type="button" id="vonnic-cancel" onClick={() => void act(() => pairing.cancel())}>
            Cancel
          </button>
        ) : (
          <button type="button" id="vonnic-pair" disabled={waiting} onClick={() => void pair()}>
            Connect
          </button>
        )}
      </div>
      {runtime && (
        <p id="vonnic-runtime">
          Found {runtime.name} {runtime.version} ({runtime.platform}).
        </p>
      )}
      {pending && (
        <p id="vonnic-code">
          Confirm this code in Veldra Vonnic: <strong data-code={pending.code}>{pending.code}</strong>
          <span class="muted"> {pairingExpiryText(pending.expiresAt)}</span>
        </p>
      )}
      {grant && <p id="vonnic-paired">Connected to Veldra Vonnic at {grant.runtimeBaseUrl.trim()}.</p>}
      {grant &&
        (providerSaved ? (
          <p class="muted" id="vonnic-provider-saved">
            Veldra Vonnic is added to the model providers.
          </p>
        ) : (
          <button
            type="button"
            id="vonnic-use"
            onClick={() =>
              void act(async () => {
                await pairing.useForModels();
                setProviderSaved(true);
              })
            }
          >
            Use for models
          </button>
        ))}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </fieldset>
  );
}
