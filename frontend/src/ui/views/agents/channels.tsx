// Chat connections: add, edit (the token is never shown again), connect, disconnect, automatic
// connection, and WhatsApp pairing by QR code.
import { useState } from "preact/hooks";
import { errorText } from "../../../platform";
import type { Channel, Registry } from "../../../registry";
import { QrCode } from "./qr";

export const PLATFORMS: Array<[string, string]> = [
  ["telegram", "Telegram"],
  ["discord", "Discord"],
  ["whatsapp", "WhatsApp"],
  ["veldra_mobile", "Veldra Fenn mobile"],
];
export const platformLabel = (p: string) => PLATFORMS.find(([id]) => id === p)?.[1] ?? p;
const needsToken = (p: string) => p === "telegram" || p === "discord";

export function maskToken(token: string | null | undefined): string {
  return token ? "•••• set" : "not set";
}

export function channelState(c: Channel): string {
  if (c.pending) return c.platform === "whatsapp" ? "Waiting for pairing" : "Connecting…";
  if (c.connected) return c.bot_name ? `Connected as ${c.bot_name}` : "Connected";
  return "Not connected";
}

interface ChannelDraft {
  id: string | null;
  name: string;
  platform: string;
  token: string;
  hasToken: boolean;
  triggerWord: string;
}

// The token field starts empty when editing; leaving it empty keeps the stored token.
export function channelInput(d: ChannelDraft, stored: Channel | undefined) {
  const token = d.token.trim() !== "" ? d.token.trim() : (stored?.token ?? null);
  return {
    name: d.name.trim(),
    platform: d.platform,
    token: needsToken(d.platform) ? token : null,
    triggerWord: d.triggerWord.trim() || null,
  };
}

export function checkChannel(d: ChannelDraft): string | null {
  if (!d.name.trim()) return "Enter a name for this connection.";
  if (needsToken(d.platform) && !d.token.trim() && !d.hasToken)
    return `Enter the ${platformLabel(d.platform)} bot token.`;
  return null;
}

export function ChannelsTab({ registry }: { registry: Registry }) {
  const [draft, setDraft] = useState<ChannelDraft | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [pairing, setPairing] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  const act = async (key: string, work: () => Promise<unknown>) => {
    setBusy(key);
    setError(null);
    try {
      await work();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };

  const save = () =>
    act("save", async () => {
      if (!draft) return;
      const problem = checkChannel(draft);
      if (problem) throw new Error(problem);
      const stored = registry.channels.list.value.find((c) => c.id === draft.id);
      const input = channelInput(draft, stored);
      if (draft.id) await registry.channels.update(draft.id, input);
      else await registry.channels.add(input);
      setDraft(null);
    });

  const connect = (c: Channel) =>
    act(`connect:${c.id}`, async () => {
      if (c.platform === "whatsapp") setPairing(c.id);
      await registry.channels.connect(c.id);
    });

  return (
    <div class="agents-channels">
      <div class="row">
        <h3>Connections</h3>
        <button
          type="button"
          id="channel-add"
          onClick={() =>
            setDraft({ id: null, name: "", platform: "telegram", token: "", hasToken: false, triggerWord: "" })
          }
        >
          Add connection
        </button>
      </div>
      {error && (
        <p class="error" role="alert" id="channels-error">
          {error}
        </p>
      )}
      {draft && (
        <form
          class="channel-form card"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <label class="field">
            Name
            <input
              name="channel_name"
              value={draft.name}
              onInput={(e) => setDraft({ ...draft, name: (e.target as HTMLInputElement).value })}
            />
          </label>
          <label class="field">
            Network
            <select
              name="channel_platform"
              value={draft.platform}
              disabled={draft.id !== null}
              onChange={(e) => setDraft({ ...draft, platform: (e.target as HTMLSelectElement).value })}
            >
              {PLATFORMS.map(([id, label]) => (
                <option key={id} value={id}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          {needsToken(draft.platform) && (
            <label class="field">
              Bot token
              <input
                name="channel_token"
                type="password"
                autocomplete="off"
                value={draft.token}
                placeholder={draft.hasToken ? "•••• set — leave empty to keep it" : ""}
                onInput={(e) => setDraft({ ...draft, token: (e.target as HTMLInputElement).value })}
              />
            </label>
          )}
          <label class="field">
            Trigger word (optional)
            <input
              name="channel_trigger"
              value={draft.triggerWord}
              onInput={(e) => setDraft({ ...draft, triggerWord: (e.target as HTMLInputElement).value })}
            />
          </label>
          <div class="row">
            <button type="button" onClick={() => setDraft(null)}>
              Cancel
            </button>
            <button type="submit" id="channel-save" class="primary" disabled={busy === "save"}>
              Save connection
            </button>
          </div>
        </form>
      )}
      <ul class="list channel-list">
        {registry.channels.list.value.map((c) => (
          <li key={c.id} data-channel-id={c.id} data-connected={c.connected ? "true" : "false"}>
            <div>
              <strong>{c.name}</strong> <span class="muted">{platformLabel(c.platform)}</span>
              {needsToken(c.platform) && <span class="muted"> · token {maskToken(c.token)}</span>}
              {c.trigger_word && <span class="muted"> · trigger “{c.trigger_word}”</span>}
            </div>
            <div class="channel-state">{channelState(c)}</div>
            {c.error && <div class="error">{c.error}</div>}
            <div class="row">
              <label class="toggle">
                <input
                  type="checkbox"
                  class="channel-auto"
                  checked={c.auto_connect_enabled}
                  onChange={(e) =>
                    void ((e.target as HTMLInputElement).checked
                      ? connect(c)
                      : act(`off:${c.id}`, () => registry.channels.disconnect(c.id)))
                  }
                />
                Connect automatically
              </label>
              {c.connected || c.pending ? (
                <button
                  type="button"
                  class="channel-disconnect"
                  onClick={() => void act(`off:${c.id}`, () => registry.channels.disconnect(c.id))}
                >
                  Disconnect
                </button>
              ) : (
                <button
                  type="button"
                  class="channel-connect"
                  disabled={busy === `connect:${c.id}`}
                  onClick={() => void connect(c)}
                >
                  Connect
                </button>
              )}
              {c.platform === "whatsapp" && c.pending && (
                <button type="button" onClick={() => setPairing(c.id)}>
                  Show QR code
                </button>
              )}
              <button
                type="button"
                class="channel-edit"
                onClick={() =>
                  setDraft({
                    id: c.id,
                    name: c.name,
                    platform: c.platform,
                    token: "",
                    hasToken: Boolean(c.token),
                    triggerWord: c.trigger_word ?? "",
                  })
                }
              >
                Edit
              </button>
              <button
                type="button"
                class="channel-remove"
                onClick={() => void act(`rm:${c.id}`, () => registry.removeChannel(c.id))}
              >
                Remove
              </button>
            </div>
          </li>
        ))}
      </ul>
      {!registry.channels.list.value.length && (
        <p class="muted">No connections yet. Add a Telegram or Discord bot, or pair WhatsApp.</p>
      )}
      {pairing && (
        <WhatsAppPairing
          channel={registry.channels.list.value.find((c) => c.id === pairing)}
          code={registry.channels.pairingCodes.value[pairing] ?? null}
          onClose={() => setPairing(null)}
        />
      )}
    </div>
  );
}

// Shows the newest pairing code of one WhatsApp channel until it connects or fails.
export function WhatsAppPairing({
  channel,
  code,
  onClose,
}: {
  channel: Channel | undefined;
  code: string | null;
  onClose: () => void;
}) {
  if (!channel) return null;
  // Over the page and in the middle of the window, however long the list of connections is.
  return (
    <div class="modal-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="modal dialog whatsapp-pairing" role="dialog" aria-modal="true" aria-label="Pair WhatsApp">
        <h3>Pair WhatsApp · {channel.name}</h3>
        {channel.connected ? (
          <p role="status">Paired. {channel.bot_name ? `Connected as ${channel.bot_name}.` : ""}</p>
        ) : channel.error ? (
          <p class="error">{channel.error}</p>
        ) : code ? (
          <>
            <QrCode text={code} label="WhatsApp pairing code" />
            <p class="muted">
              On your phone open WhatsApp, then Linked devices, then Link a device, and scan this code.
            </p>
          </>
        ) : (
          <p class="muted" role="status">
            Waiting for a code…
          </p>
        )}
        <div class="row">
          <button type="button" onClick={onClose}>
            {channel.connected ? "Done" : "Close"}
          </button>
        </div>
      </div>
    </div>
  );
}
